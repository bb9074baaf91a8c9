#include "quaverly/metadata/TRecordReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/PlatformFile.h"

namespace {

// A reader wakes the load, and the load the readers, in batches of this many
// files: a wake is a system call, the files are small.
constexpr size_t kWakeBatch = 16;

}  // namespace

TRecordReadAhead::TRecordReadAhead(const std::vector<std::string>& APaths, int AThreads, size_t AWindow)
    : m_Paths(APaths), m_Slots(AWindow > 0 ? AWindow : 1) {
    const size_t nThreads = AThreads > 0 ? static_cast<size_t>(AThreads) : 1;
    try {
        m_Readers.reserve(nThreads);
        for (size_t t = 0; t < nThreads; ++t) m_Readers.emplace_back([this, t, nThreads] { Read(t, nThreads); });
    } catch (...) {
        // Without all its readers some files would never come: the load reads them all itself.
        m_bFailed = true;
    }
}

TRecordReadAhead::~TRecordReadAhead() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bStop.store(true);
    }
    m_ReaderWake.notify_all();
    for (std::thread& t : m_Readers) t.join();
}

bool TRecordReadAhead::Get(size_t AIndex, const char*& AData, size_t& ASize) {
    if (m_bFailed) return false;
    TSlot& slot = m_Slots[AIndex % m_Slots.size()];
    if (slot.Holds.load(std::memory_order_acquire) != AIndex + 1) {
        std::unique_lock<std::mutex> lock(m_Lock);
        // Readers held back by a batch not yet announced must not wait for it.
        if (m_nReadersWaiting.load() > 0) m_ReaderWake.notify_all();
        m_bLoadWaiting.store(true);
        m_LoadWake.wait(lock, [&] { return slot.Holds.load() == AIndex + 1; });
        m_bLoadWaiting.store(false);
    }
    AData = slot.Data.get();
    ASize = slot.Size;
    return slot.Ok;
}

void TRecordReadAhead::Done(size_t AIndex) {
    m_nDone.store(AIndex + 1);
    if ((AIndex + 1) % kWakeBatch == 0 && m_nReadersWaiting.load() > 0) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_ReaderWake.notify_all();
    }
}

void TRecordReadAhead::Read(size_t AFirst, size_t AStep) {
    const size_t nWindow = m_Slots.size();
    for (size_t i = AFirst; i < m_Paths.size() && !m_bStop.load(); i += AStep) {
        // The buffer of file i is free once the load is through with file i - window.
        if (m_nDone.load() + nWindow <= i) {
            std::unique_lock<std::mutex> lock(m_Lock);
            m_nReadersWaiting.fetch_add(1);
            m_ReaderWake.wait(lock, [&] { return m_bStop.load() || m_nDone.load() + nWindow > i; });
            m_nReadersWaiting.fetch_sub(1);
            if (m_bStop.load()) break;
        }
        TSlot& slot = m_Slots[i % nWindow];
        slot.Ok = ReadFile(m_Paths[i], slot);
        slot.Holds.store(i + 1);
        if (m_bLoadWaiting.load()) {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_LoadWake.notify_one();
        }
    }
}

bool TRecordReadAhead::ReadFile(const std::string& APath, TSlot& ASlot) {
    ASlot.Size = 0;
    int fd = -1;
    try {
        fd = kitholm::OpenFile(APath, O_RDONLY);
    } catch (...) {
        return false;
    }
    if (fd < 0) return false;
    bool bOk = true;
    for (;;) {
        if (ASlot.Capacity - ASlot.Size < 4096) {
            const size_t nNew = ASlot.Capacity < 8192 ? 8192 : 2 * ASlot.Capacity;
            std::unique_ptr<char[]> p(new (std::nothrow) char[nNew]);
            if (!p) {
                bOk = false;
                break;
            }
            if (ASlot.Size > 0) std::memcpy(p.get(), ASlot.Data.get(), ASlot.Size);
            ASlot.Data = std::move(p);
            ASlot.Capacity = nNew;
        }
        const ssize_t n = ::read(fd, ASlot.Data.get() + ASlot.Size, ASlot.Capacity - ASlot.Size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bOk = false;
        if (n <= 0) break;
        ASlot.Size += static_cast<size_t>(n);
    }
    ::close(fd);
    return bOk;
}
