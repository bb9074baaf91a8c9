// The asynchronous message thread over the headless dispatcher: the test's
// thread is the user-interface thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "quaverly/engineclient/TAsyncMsgProcessThread.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "support/TestTiming.h"

namespace {

// What the messages leave behind for the test to check. It must outlive them, since even their
// destructors write to it. The freed count is atomic because it is polled while the message thread
// runs.
struct Journal {
    std::mutex lock;
    std::vector<int> processed;
    std::vector<std::thread::id> processThreads;
    std::vector<std::thread::id> inThreadThreads;
    std::atomic<int> freed{0};
};

class RecordingMsg : public TAsyncMsg {
public:
    RecordingMsg(Journal& AJournal, int AId, bool AThrow = false)
        : m_Journal(AJournal), m_nId(AId), m_bThrow(AThrow) {}
    // Counts each message that goes away, whether it was processed, failed or never taken.
    ~RecordingMsg() override { ++m_Journal.freed; }
    void ProcessInThread() override {
        std::lock_guard<std::mutex> guard(m_Journal.lock);
        m_Journal.inThreadThreads.push_back(std::this_thread::get_id());
    }
    void Process() override {
        // Throws before anything is recorded, so a failing message is missing from processed but
        // still counted in freed.
        if (m_bThrow) throw std::runtime_error("message failed");
        std::lock_guard<std::mutex> guard(m_Journal.lock);
        m_Journal.processed.push_back(m_nId);
        m_Journal.processThreads.push_back(std::this_thread::get_id());
    }

private:
    Journal& m_Journal;
    int m_nId;
    bool m_bThrow;
};

struct MessageThread : ::testing::Test {
    TQueuedDispatcher dispatcher;
    Journal journal;
    void SetUp() override { qvtest::InstallLogCapture(); }
    void TearDown() override { qvtest::RemoveLogCapture(); }

    // Serves hand-overs, as the user-interface thread's loop would, until n
    // messages have been freed.
    bool ServeUntilFreed(int n) {
        // The message thread waits for its hand-overs to be served, so merely polling the count
        // would never see it rise. Each round serves first and then compares.
        return qvtest::WaitUntil([&] {
            dispatcher.ServePending();
            return journal.freed == n;
        });
    }
};

TEST_F(MessageThread, MessagesCompleteInPostingOrderOnTheUserInterfaceThread) {
    TAsyncMsgProcessThread thread(dispatcher);
    // Posting before the start is allowed; the messages wait in the queue until the thread runs.
    for (int i = 1; i <= 3; ++i) thread.PostMsg(std::make_unique<RecordingMsg>(journal, i));
    thread.Start();
    ASSERT_TRUE(ServeUntilFreed(3));
    thread.Stop();
    EXPECT_EQ(journal.processed, (std::vector<int>{1, 2, 3}));
    for (std::thread::id id : journal.processThreads) EXPECT_EQ(id, std::this_thread::get_id());
    ASSERT_EQ(journal.inThreadThreads.size(), 3u);
    // Each message has two steps: ProcessInThread runs on the message thread, Process on the
    // user-interface thread.
    for (std::thread::id id : journal.inThreadThreads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(qvtest::LogHas("Start to work <TAsyncMsgProcessThread.Execute>"));
    EXPECT_TRUE(qvtest::LogHas("worker stopped <TAsyncMsgProcessThread.Execute>"));
    EXPECT_TRUE(qvtest::LogHas("Stop successfuly <TAsyncMsgProcessThread.Stop>"));
}

TEST_F(MessageThread, StopsWhenIdleAndWhenNeverStarted) {
    {
        TAsyncMsgProcessThread thread(dispatcher);
        thread.Start();
        // Waits for the idle line, so that Stop has to wake a thread that is waiting for input.
        ASSERT_TRUE(qvtest::WaitUntil([] {
            return qvtest::LogHas(
                "No more msg to process, wait for input <TAsyncMsgProcessThread.Execute>");
        }));
        thread.Stop();
        EXPECT_TRUE(thread.Finished());
    }
    {
        TAsyncMsgProcessThread thread(dispatcher);
        // With no thread running there is nothing to wait for, so Stop must return at once and
        // still leave the object finished.
        thread.Stop();
        EXPECT_TRUE(thread.Finished());
    }
    EXPECT_EQ(journal.freed, 0);
}

TEST_F(MessageThread, LeftoverMessagesAreFreedUnprocessed) {
    {
        TAsyncMsgProcessThread thread(dispatcher);
        thread.PostMsg(std::make_unique<RecordingMsg>(journal, 1));
        thread.Stop();  // never started: the stop comes before any message is taken
        // A stopped thread still accepts messages and queues them, and both are freed only when
        // the thread object goes out of scope.
        thread.PostMsg(std::make_unique<RecordingMsg>(journal, 2));
        EXPECT_EQ(thread.QueuedCount(), 2u);
        EXPECT_EQ(journal.freed, 0);
    }
    EXPECT_EQ(journal.freed, 2);
    EXPECT_TRUE(journal.processed.empty());
    EXPECT_TRUE(journal.inThreadThreads.empty());
}

TEST_F(MessageThread, ADelayedMessageJoinsTheQueueWhenDueAndOneNotYetDueIsFreedAtTheEnd) {
    {
        TAsyncMsgProcessThread thread(dispatcher);
        thread.Start();
        // An hour is far beyond the test's run time, so this message is never due and must be
        // freed by the thread object's destructor.
        thread.PostMsgAfter(std::make_unique<RecordingMsg>(journal, 1), std::chrono::hours(1));
        thread.PostMsgAfter(std::make_unique<RecordingMsg>(journal, 2),
                            std::chrono::milliseconds(50));
        thread.PostMsg(std::make_unique<RecordingMsg>(journal, 3));
        // Message 3 is ready at once and message 2 after 50 milliseconds, so these are the two
        // freed here, in that order.
        ASSERT_TRUE(ServeUntilFreed(2));
        thread.PostMsg(std::make_unique<RecordingMsg>(journal, 4));
        ASSERT_TRUE(ServeUntilFreed(3));
        EXPECT_EQ(journal.processed, (std::vector<int>{3, 2, 4}));
        // Message 1 is still held for later, yet the count is 0: a delayed message counts as
        // queued only once it is due.
        EXPECT_EQ(thread.QueuedCount(), 0u);
        thread.Stop();
    }
    EXPECT_EQ(journal.freed, 4);
    EXPECT_EQ(journal.processed.size(), 3u);
}

TEST_F(MessageThread, FailingMessageIsLoggedAndTheNextOneStillRuns) {
    TAsyncMsgProcessThread thread(dispatcher);
    thread.PostMsg(std::make_unique<RecordingMsg>(journal, 1, true));
    thread.PostMsg(std::make_unique<RecordingMsg>(journal, 2));
    thread.Start();
    // The failed message is freed as well, so two is the right number to wait for although only
    // one gets processed.
    ASSERT_TRUE(ServeUntilFreed(2));
    thread.Stop();
    EXPECT_EQ(journal.processed, (std::vector<int>{2}));
    EXPECT_TRUE(qvtest::LogHas(
        "(GUI) Catched a exception: message failed <TAsyncMsgProcessThread.Execute>"));
    EXPECT_EQ(thread.FatalError(), "");
}

TEST_F(MessageThread, StopWaitsForTheMessageInProgressWhileServingItsHandOver) {
    TAsyncMsgProcessThread thread(dispatcher);
    thread.PostMsg(std::make_unique<RecordingMsg>(journal, 1));
    thread.PostMsg(std::make_unique<RecordingMsg>(journal, 2));
    thread.Start();
    // The first message's hand-over is waiting for this thread.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return dispatcher.PendingCount() == 1; }));
    // The message thread cannot finish before its hand-over is served, and this thread is the one
    // that serves it, so Stop must do so while waiting. Message 1 completes, and message 2 is left
    // in the queue untaken.
    thread.Stop();
    EXPECT_EQ(journal.processed, (std::vector<int>{1}));
    EXPECT_EQ(thread.QueuedCount(), 1u);
}

}  // namespace
