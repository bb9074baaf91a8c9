/*
 * Commits batches of file changes on one worker thread, with a locked TState between it and the
 * callers. SubmitAsync merges files into Pending and wakes Run, which takes the whole map, commits
 * it without the lock, then records the outcome and signals Idle. The waiting methods sleep on
 * Idle. Finish sets Stop, after which Run writes what is still pending and ends.
 */
#include "quaverly/category/TCMFileSaver.h"

#include <utility>

TCMFileSaver::TCMFileSaver(std::string AFolder) : m_pState(std::make_shared<TState>(std::move(AFolder))) {}

TCMFileSaver::~TCMFileSaver() {
    Finish(std::chrono::milliseconds::max());
}

uint64_t TCMFileSaver::SubmitAsync(TFiles AFiles) {
    if (AFiles.empty()) return 0;
    TState& s = *m_pState;
    uint64_t nTurn = 0;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Stop) return 0;
        for (auto& [sName, data] : AFiles) s.Pending[sName] = std::move(data);
        // Started under the lock, so two first submissions cannot both start a thread. It gets its
        // own shared_ptr and does not touch the saver.
        if (!m_Thread.joinable()) m_Thread = std::thread(&TCMFileSaver::Run, m_pState);
        // Run cannot take the files before the lock is released, so the number holds: with turn 3
        // being written, Taken is 3 and these files belong to turn 4.
        nTurn = s.Taken + 1;
    }
    s.Wake.notify_all();
    return nTurn;
}

void TCMFileSaver::WaitIdle() {
    TState& s = *m_pState;
    std::unique_lock<std::mutex> guard(s.Lock);
    s.Idle.wait(guard, [&s] { return s.Pending.empty() && !s.Writing; });
}

bool TCMFileSaver::WaitForTurn(uint64_t ATurn, std::chrono::milliseconds ABound) {
    TState& s = *m_pState;
    std::unique_lock<std::mutex> guard(s.Lock);
    const auto over = [&s, ATurn] { return s.Done >= ATurn || s.Ended; };
    // The maximum is handled apart because wait_for would add it to the current time and overflow.
    if (ABound == std::chrono::milliseconds::max())
        s.Idle.wait(guard, over);
    else
        s.Idle.wait_for(guard, ABound, over);
    return s.Done >= ATurn;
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
    // Leaves the list empty, so a failure is handed out once.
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
        // Files submitted during the write collect in the emptied map and form the next turn.
        TFiles files = std::exchange(s.Pending, {});
        const uint64_t nTurn = ++s.Taken;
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
        for (TCMFileFailure& f : failed) f.Turn = nTurn;
        guard.lock();
        s.Bytes += batch.BytesWritten();
        s.Failed.insert(s.Failed.end(), failed.begin(), failed.end());
        s.Writing = false;
        s.Done = nTurn;
        // A command may wait for this turn while later files are pending.
        s.Idle.notify_all();
    }
    s.Ended = true;
    s.Idle.notify_all();
}
