/*
 * Wraps one POSIX descriptor: Open obtains it, the transfer methods loop over the system calls
 * until all bytes are moved or an error or end of file stops them, and Close or the destructor
 * gives it back. Read and Write move the shared file position, while ReadAt, WriteAt and WriteAtV
 * leave it alone. A closed handle is marked by -1, on which transfers return 0 and the other
 * operations -1. The write hook is shared by all handles of the process.
 */
#include "CDGFileHandle.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFile.h"

CDGFileHandle::~CDGFileHandle() {
    Close();
}

// Closes the current file first, so even a failed Open leaves the earlier file closed. Path()
// changes only on success and then keeps its value after Close.
int CDGFileHandle::Open(const std::string& sGbkPath, EOpen eMode) {
    Close();
    switch (eMode) {
        case EXISTING_FILE: {
            // Not blocking on a pipe put at the name; a regular file ignores it.
            m_nFd = kitholm::OpenFile(sGbkPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
            struct stat st {};
            // The type is checked on the open descriptor, not on the name, so the file checked is
            // the file used even if the name is replaced meanwhile.
            if (m_nFd >= 0 && (::fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode))) {
                Close();
                // Set after Close, which restores the earlier errno and would leave a stale reason
                // here.
                errno = EINVAL;
            }
            break;
        }
        case NEW_FILE:
            m_nFd = kitholm::OpenFile(sGbkPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            break;
        case FRESH_FILE:
            m_nFd = kitholm::CreateFreshFile(sGbkPath, O_RDWR);
            break;
    }
    if (m_nFd < 0) return -1;
    m_sPath = sGbkPath;
    return 0;
}

void CDGFileHandle::Close() {
    if (m_nFd >= 0) {
        // close may change errno; keeping it lets a caller clean up and still see why the earlier
        // call failed.
        const int nErrno = errno;
        ::close(m_nFd);
        errno = nErrno;
    }
    m_nFd = -1;
}

// A position behind the end is accepted by lseek; the file grows only when something is written
// there.
int64_t CDGFileHandle::Seek(uint64_t uiOffset) {
    if (m_nFd < 0) return -1;
    return ::lseek(m_nFd, static_cast<off_t>(uiOffset), SEEK_SET);
}

int64_t CDGFileHandle::Tell() const {
    if (m_nFd < 0) return -1;
    return ::lseek(m_nFd, 0, SEEK_CUR);
}

int CDGFileHandle::Stat(struct stat* pSt) const {
    return m_nFd >= 0 && ::fstat(m_nFd, pSt) == 0 ? 0 : -1;
}

int64_t CDGFileHandle::Size() const {
    struct stat st;
    if (m_nFd < 0 || ::fstat(m_nFd, &st) != 0) return -1;
    return st.st_size;
}

size_t CDGFileHandle::Read(void* pBuf, size_t n) {
    size_t uiDone = 0;
    while (m_nFd >= 0 && uiDone < n) {
        ssize_t r = ::read(m_nFd, static_cast<char*>(pBuf) + uiDone, n - uiDone);
        // A signal before any byte was moved is no failure, so the call is repeated. A result of 0
        // means end of file and ends the loop with a short count.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uiDone += static_cast<size_t>(r);
    }
    return uiDone;
}

namespace {
// Atomic because one thread may set the hook while others are writing.
std::atomic<CDGFileHandle::WriteHook> g_pfnWriteHook{nullptr};
}

void CDGFileHandle::SetWriteHook(WriteHook pfnHook) {
    g_pfnWriteHook = pfnHook;
}

size_t CDGFileHandle::Write(const void* pBuf, size_t n) {
    // Loaded once into a local, so a hook reset to null between the test and the call does no
    // harm.
    if (WriteHook pfnHook = g_pfnWriteHook.load()) pfnHook(m_sPath);
    size_t uiDone = 0;
    while (m_nFd >= 0 && uiDone < n) {
        ssize_t r = ::write(m_nFd, static_cast<const char*>(pBuf) + uiDone, n - uiDone);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uiDone += static_cast<size_t>(r);
    }
    return uiDone;
}

size_t CDGFileHandle::ReadAt(void* pBuf, size_t n, uint64_t uiOffset) {
    size_t uiDone = 0;
    while (m_nFd >= 0 && uiDone < n) {
        // The offset advances with uiDone, because pread does not move the file position.
        ssize_t r = ::pread(m_nFd, static_cast<char*>(pBuf) + uiDone, n - uiDone,
                            static_cast<off_t>(uiOffset + uiDone));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uiDone += static_cast<size_t>(r);
    }
    return uiDone;
}

size_t CDGFileHandle::WriteAt(const void* pBuf, size_t n, uint64_t uiOffset) {
    if (WriteHook pfnHook = g_pfnWriteHook.load()) pfnHook(m_sPath);
    size_t uiDone = 0;
    while (m_nFd >= 0 && uiDone < n) {
        ssize_t r = ::pwrite(m_nFd, static_cast<const char*>(pBuf) + uiDone, n - uiDone,
                             static_cast<off_t>(uiOffset + uiDone));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uiDone += static_cast<size_t>(r);
    }
    return uiDone;
}

size_t CDGFileHandle::WriteAtV(const struct iovec* pSpans, int nSpans, uint64_t uiOffset) {
    if (WriteHook pfnHook = g_pfnWriteHook.load()) pfnHook(m_sPath);
    constexpr int kMaxSpans = 16;
    // Too many spans are refused as a whole: nothing is written and the result is 0, as with a
    // failed write.
    if (nSpans <= 0 || nSpans > kMaxSpans) return 0;
    struct iovec spans[kMaxSpans];
    size_t uiTotal = 0;
    // A copy, since a short write shifts the spans and the caller's array is const.
    for (int i = 0; i < nSpans; ++i) {
        spans[i] = pSpans[i];
        uiTotal += pSpans[i].iov_len;
    }
    size_t uiDone = 0;
    int nFirst = 0;
    while (m_nFd >= 0 && uiDone < uiTotal) {
        ssize_t r = ::pwritev(m_nFd, spans + nFirst, nSpans - nFirst,
                              static_cast<off_t>(uiOffset + uiDone));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uiDone += static_cast<size_t>(r);
        // A short write: go on from the first byte not yet written.
        size_t uiSkip = static_cast<size_t>(r);
        // With spans of 4 and 6 bytes and 5 written, the first is passed and uiSkip falls to 1;
        // the second then starts one byte further on with 5 left. The >= also passes a span that
        // ended exactly here, and empty ones.
        while (nFirst < nSpans && uiSkip >= spans[nFirst].iov_len)
            uiSkip -= spans[nFirst++].iov_len;
        if (nFirst < nSpans) {
            spans[nFirst].iov_base = static_cast<char*>(spans[nFirst].iov_base) + uiSkip;
            spans[nFirst].iov_len -= uiSkip;
        }
    }
    return uiDone;
}

int CDGFileHandle::SyncData() {
    if (m_nFd < 0) return -1;
    return kitholm::SyncFileData(m_nFd) ? 0 : -1;
}

// The duplicate stays open after Close but shares the file position with the original.
// Close-on-exec keeps it from leaking into a started program.
int CDGFileHandle::DuplicateDescriptor() const {
    if (m_nFd < 0) return -1;
    return ::fcntl(m_nFd, F_DUPFD_CLOEXEC, 0);
}

// A greater length extends the file with zero bytes; the current position does not move.
int CDGFileHandle::Truncate(uint64_t uiLength) {
    if (m_nFd < 0) return -1;
    return ::ftruncate(m_nFd, static_cast<off_t>(uiLength)) == 0 ? 0 : -1;
}
