#include "quaverly/category/TCMFileSaver.h"

#include <utility>

#include "quaverly/category/CategoryFiles.h"

TCMFileSaver::TCMFileSaver(std::string AFolder) : m_sFolder(std::move(AFolder)) {}

TCMFileSaver::~TCMFileSaver() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bStop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
}

void TCMFileSaver::SubmitAsync(TFiles AFiles) {
    if (AFiles.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (auto& [sName, data] : AFiles) m_Pending[sName] = std::move(data);
        if (!m_Thread.joinable()) m_Thread = std::thread(&TCMFileSaver::Run, this);
    }
    m_Wake.notify_all();
}

void TCMFileSaver::WaitIdle() {
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Idle.wait(guard, [this] { return m_Pending.empty() && !m_bWriting; });
}

std::vector<std::string> TCMFileSaver::TakeFailed() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return std::exchange(m_Failed, {});
}

uint64_t TCMFileSaver::BytesWritten() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nBytes;
}

void TCMFileSaver::Run() {
    std::unique_lock<std::mutex> guard(m_Lock);
    for (;;) {
        // What is pending at the stop is still written: it is the last save.
        m_Wake.wait(guard, [this] { return m_bStop || !m_Pending.empty(); });
        if (m_Pending.empty()) break;
        TFiles files = std::exchange(m_Pending, {});
        m_bWriting = true;
        guard.unlock();
        TCMFileBatch batch(m_sFolder);
        for (auto& [sName, data] : files) {
            if (data)
                batch.Put(sName, std::move(*data));
            else
                batch.Delete(sName);
        }
        std::vector<std::string> failed;
        batch.Commit(&failed);
        guard.lock();
        m_nBytes += batch.BytesWritten();
        m_Failed.insert(m_Failed.end(), failed.begin(), failed.end());
        m_bWriting = false;
        if (m_Pending.empty()) m_Idle.notify_all();
    }
    m_Idle.notify_all();
}
