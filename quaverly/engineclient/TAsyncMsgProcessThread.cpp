/*
 * Runs posted messages one after another on a worker thread, handing the second half of each to
 * the user-interface thread through Synchronize. Posting fills either a ready queue or a map
 * ordered by due time; the worker moves due entries to the ready queue whenever it takes a
 * message, and sleeps when nothing is ready. FLock guards both containers and the two flags, and
 * is never held while a message runs, so a message may itself post more.
 */
#include "quaverly/engineclient/TAsyncMsgProcessThread.h"

#include <exception>

#include "quaverly/engineclient/EngineLog.h"

namespace {

void LogException(const char* AWhat) {
    WriteLogFmt(1, "(GUI) Catched a exception: %s <TAsyncMsgProcessThread.Execute>", AWhat);
}

}  // namespace

TAsyncMsgProcessThread::TAsyncMsgProcessThread(TSyncDispatcher& ADispatcher)
    : TWorkerThread(ADispatcher) {}

TAsyncMsgProcessThread::~TAsyncMsgProcessThread() {
    // The worker uses the lock, queue and map of this object, so it has to be gone before they are
    // cleared and destroyed.
    if (Started() && !Finished()) Stop();
    TerminateAndJoin();
    std::lock_guard<std::mutex> guard(FLock);
    FQueue.clear();
    FDelayed.clear();
}

void TAsyncMsgProcessThread::PostMsg(std::unique_ptr<TAsyncMsg> AMsg) {
    if (!AMsg) return;
    std::lock_guard<std::mutex> guard(FLock);
    FQueue.push_back(std::move(AMsg));
    FEventSet = true;
    FEvent.notify_all();
}

void TAsyncMsgProcessThread::PostMsgAfter(std::unique_ptr<TAsyncMsg> AMsg,
                                          std::chrono::milliseconds ADelay) {
    if (!AMsg) return;
    std::lock_guard<std::mutex> guard(FLock);
    // The map is ordered by due time, and entries with equal times keep their posting order.
    FDelayed.emplace(std::chrono::steady_clock::now() + ADelay, std::move(AMsg));
    // A wait armed for a later time must look again.
    FEventSet = true;
    FEvent.notify_all();
}

void TAsyncMsgProcessThread::QueueDueMsgs() {
    const auto now = std::chrono::steady_clock::now();
    // With entries due at 10, 20 and 30 ms and the clock at 20 ms, the first two are queued in
    // that order and the third stays as the next time to wake.
    while (!FDelayed.empty() && FDelayed.begin()->first <= now) {
        FQueue.push_back(std::move(FDelayed.begin()->second));
        FDelayed.erase(FDelayed.begin());
    }
}

size_t TAsyncMsgProcessThread::QueuedCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FQueue.size();
}

void TAsyncMsgProcessThread::Stop() {
    WriteLog(2, "Try to stop <TAsyncMsgProcessThread.Stop>");
    // The flag goes first: a thread that was never started then ends
    // without taking a message, instead of racing its own stop.
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
        FEventSet = true;
        FEvent.notify_all();
    }
    Start();
    WriteLog(2, "Wait for thread exit <TAsyncMsgProcessThread.Stop>");
    WaitFor();
    WriteLog(2, "Stop successfuly <TAsyncMsgProcessThread.Stop>");
}

std::unique_ptr<TAsyncMsg> TAsyncMsgProcessThread::TakeMsg() {
    std::lock_guard<std::mutex> guard(FLock);
    QueueDueMsgs();
    if (FQueue.empty()) {
        // Cleared under the same lock that found the queue empty. A post arriving later sets the
        // flag again, so the wait in Execute returns at once instead of missing it.
        FEventSet = false;
        return nullptr;
    }
    std::unique_ptr<TAsyncMsg> msg = std::move(FQueue.front());
    FQueue.pop_front();
    return msg;
}

void TAsyncMsgProcessThread::Execute() {
    WriteLog(2, "Start to work <TAsyncMsgProcessThread.Execute>");
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FStop) break;
        }
        std::unique_ptr<TAsyncMsg> msg = TakeMsg();
        if (!msg) {
            std::unique_lock<std::mutex> guard(FLock);
            if (FStop) break;
            // The lock is released for the log call. A post or stop in that gap sets FEventSet,
            // which the wait below tests before sleeping.
            guard.unlock();
            WriteLog(2, "No more msg to process, wait for input <TAsyncMsgProcessThread.Execute>");
            guard.lock();
            // With a delayed message pending, the sleep ends at the earliest due time even if
            // nobody signals; the next TakeMsg then finds it due.
            if (FDelayed.empty())
                FEvent.wait(guard, [&] { return FEventSet; });
            else
                FEvent.wait_until(guard, FDelayed.begin()->first, [&] { return FEventSet; });
            FEventSet = false;
            continue;
        }
        try {
            msg->ProcessInThread();
            // The lambda only borrows the message: msg keeps ownership until this pass of the loop
            // ends, after Process has returned. If ProcessInThread throws, Process is skipped for
            // that message.
            TAsyncMsg* pMsg = msg.get();
            Synchronize([pMsg] { pMsg->Process(); });
        } catch (const std::exception& e) {
            LogException(e.what());
        } catch (...) {
            LogException("unknown");
        }
    }
    WriteLog(2, "worker stopped <TAsyncMsgProcessThread.Execute>");
}
