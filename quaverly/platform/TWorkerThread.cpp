/*
 * Carries a worker from Start through Execute to Join. One mutex guards the flags and the error
 * text, and m_Changed is signalled under it when termination is requested or the run ends. WaitFor
 * waits for m_bFinished while serving hand-overs and only then joins.
 */
#include "quaverly/platform/TWorkerThread.h"

#include <exception>
#include <stdexcept>

TWorkerThread::TWorkerThread(TSyncDispatcher& ADispatcher) : m_Dispatcher(ADispatcher) {}

TWorkerThread::~TWorkerThread() {
    TerminateAndJoin();
}

void TWorkerThread::TerminateAndJoin() {
    Terminate();
    Join();
}

void TWorkerThread::Start() {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_bStarted) return;
    m_bStarted = true;
    // Run needs this lock to finish, so m_Thread is set before m_bFinished can be.
    m_Thread = std::thread([this] { Run(); });
}

void TWorkerThread::Run() {
    std::string error;
    try {
        Execute();
    } catch (const std::exception& e) {
        error = e.what();
        // An empty text would read as no error, so an exception without a message gets a word.
        if (error.empty()) error = "exception";
    } catch (...) {
        error = "unknown exception";
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    m_sFatalError = error;
    m_bFinished = true;
    m_Changed.notify_all();
}

void TWorkerThread::Terminate() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bTerminated = true;
        m_Changed.notify_all();
    }
    // Called without the lock, since an override may call Terminated, which takes it.
    TerminatedSet();
}

bool TWorkerThread::Terminated() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bTerminated;
}

bool TWorkerThread::Started() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bStarted;
}

bool TWorkerThread::Finished() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bFinished;
}

std::string TWorkerThread::FatalError() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_sFatalError;
}

void TWorkerThread::WaitFor() {
    if (!Started()) return;
    // The slices bound how long a finished thread goes unnoticed; a
    // hand-over wakes the wait at once.
    constexpr std::chrono::milliseconds kSlice{5};
    while (!Finished()) {
        if (m_Dispatcher.IsMainThread()) {
            m_Dispatcher.ServePending();
            m_Dispatcher.WaitForWork(kSlice);
        } else {
            std::unique_lock<std::mutex> guard(m_Lock);
            m_Changed.wait_for(guard, kSlice, [&] { return m_bFinished; });
        }
    }
    Join();
}

void TWorkerThread::Join() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Taking the handle out under the lock lets only one caller join it; joining with the lock
        // held would block Run at its last step.
        thread.swap(m_Thread);
    }
    if (thread.joinable()) thread.join();
}

void TWorkerThread::Synchronize(const std::function<void()>& AProc) {
    m_Dispatcher.Synchronize(AProc);
}

bool TWorkerThread::SleepUnlessTerminated(std::chrono::milliseconds ADuration) {
    std::unique_lock<std::mutex> guard(m_Lock);
    // A flag set before the call counts too: it returns false without sleeping.
    return !m_Changed.wait_for(guard, ADuration, [&] { return m_bTerminated; });
}
