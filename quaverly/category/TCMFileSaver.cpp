#include "quaverly/category/TCMFileSaver.h"

#include <utility>

TCMFileSaver::TCMFileSaver(std::string AFolder) : m_pState(std::make_shared<TState>(std::move(AFolder))) {}

TCMFileSaver::~TCMFileSaver() {
    Finish(std::chrono::milliseconds::max());
}

void TCMFileSaver::SubmitAsync(TFiles AFiles) {
    if (AFiles.empty()) return;
    TState& s = *m_pState;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Stop) return;
        for (auto& [sName, data] : AFiles) s.Pending[sName] = std::move(data);
        if (!m_Thread.joinable()) m_Thread = std::thread(&TCMFileSaver::Run, m_pState);
    }
    s.Wake.notify_all();
}

void TCMFileSaver::WaitIdle() {
    TState& s = *m_pState;
    std::unique_lock<std::mutex> guard(s.Lock);
    s.Idle.wait(guard, [&s] { return s.Pending.empty() && !s.Writing; });
}

bool TCMFileSaver::Finish(std::chrono::milliseconds ABound) {
    TState& s = *m_pState;
    {
        std::unique_lock<std::mutex> guard(s.Lock);
        s.Stop = true;
        s.Wake.notify_all();
        if (!m_Thread.joinable()) return true;
        const auto ended = [&s] { return s.Ended; };
        if (ABound == std::chrono::milliseconds::max())
            s.Idle.wait(guard, ended);
        else if (!s.Idle.wait_for(guard, ABound, ended)) {
            // The thread holds the state; the process's end cuts it.
            m_Thread.detach();
            return false;
        }
    }
    m_Thread.join();
    return true;
}

std::vector<TCMFileFailure> TCMFileSaver::TakeFailed() {
    std::lock_guard<std::mutex> guard(m_pState->Lock);
    return std::exchange(m_pState->Failed, {});
}

uint64_t TCMFileSaver::BytesWritten() const {
    std::lock_guard<std::mutex> guard(m_pState->Lock);
    return m_pState->Bytes;
}

void TCMFileSaver::Run(const std::shared_ptr<TState>& AState) {
    TState& s = *AState;
    std::unique_lock<std::mutex> guard(s.Lock);
    for (;;) {
        // What is pending at the stop is still written: it is the last save.
        s.Wake.wait(guard, [&s] { return s.Stop || !s.Pending.empty(); });
        if (s.Pending.empty()) break;
        TFiles files = std::exchange(s.Pending, {});
        s.Writing = true;
        guard.unlock();
        TCMFileBatch batch(s.Folder);
        for (auto& [sName, data] : files) {
            if (data)
                batch.Put(sName, std::move(*data));
            else
                batch.Delete(sName);
        }
        std::vector<TCMFileFailure> failed;
        batch.Commit(&failed);
        guard.lock();
        s.Bytes += batch.BytesWritten();
        s.Failed.insert(s.Failed.end(), failed.begin(), failed.end());
        s.Writing = false;
        if (s.Pending.empty()) s.Idle.notify_all();
    }
    s.Ended = true;
    s.Idle.notify_all();
}
