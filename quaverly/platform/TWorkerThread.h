#pragma once
// A worker thread in the shape the program's threads are described in:
// created suspended, started once (a subclass that is created running calls
// Start at the end of its own constructor), asked to terminate, and waited
// for by its owner. Execute runs on the thread; Synchronize hands work to the
// user-interface thread through the dispatcher and waits for it.
//
// The owner on the user-interface thread waits with WaitFor, which keeps
// serving hand-overs while it waits: a thread blocked in Synchronize would
// otherwise never end. No exception leaves the thread: one that escapes
// Execute is kept as the thread's fatal error text.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "quaverly/platform/TSyncDispatcher.h"

class TWorkerThread {
public:
    // The dispatcher is not owned and must outlive the thread.
    explicit TWorkerThread(TSyncDispatcher& ADispatcher);
    // The owner has waited for the thread; a subclass's destructor calls
    // TerminateAndJoin before its members go.
    virtual ~TWorkerThread();

    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    // Starts a suspended thread; nothing when it was started before.
    void Start();
    // Sets the terminate flag and wakes SleepUnlessTerminated; any thread.
    void Terminate();
    bool Terminated() const;
    bool Started() const;
    bool Finished() const;

    // User-interface thread: waits until Execute has returned, serving
    // hand-overs in short slices meanwhile; returns at once for a thread never started.
    void WaitFor();

    // Text of an exception that escaped Execute, empty when none did.
    std::string FatalError() const;

protected:
    // Runs on the thread.
    virtual void Execute() = 0;
    // Called by Terminate after the flag is set, on the terminating thread,
    // so a subclass can wake a wait of its own.
    virtual void TerminatedSet() {}

    // Runs AProc on the user-interface thread and waits; rethrows its exception.
    void Synchronize(const std::function<void()>& AProc);
    // Sleeps up to ADuration; returns early (false) once termination is requested.
    bool SleepUnlessTerminated(std::chrono::milliseconds ADuration);

    TSyncDispatcher& Dispatcher() const { return m_Dispatcher; }

    // Terminates and joins without serving hand-overs: for destructors, once
    // the owner has waited (a thread inside Synchronize would never return).
    void TerminateAndJoin();

private:
    void Run();
    void Join();

    TSyncDispatcher& m_Dispatcher;
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::thread m_Thread;
    bool m_bStarted = false;
    bool m_bTerminated = false;
    bool m_bFinished = false;
    std::string m_sFatalError;
};
