// The headless dispatcher, the worker-thread base and the scripted prompter.
// The test's thread is the user-interface thread.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/platform/TWorkerThread.h"
#include "support/TestTiming.h"

namespace {

// Runs the callable it was given as the worker's Execute and hands it the thread itself, so each
// test can write its worker inline. The using-declarations let that callable, which is no member,
// call the base's sleep and hand-over.
class LambdaThread : public TWorkerThread {
public:
    LambdaThread(TSyncDispatcher& ADispatcher, std::function<void(LambdaThread&)> ABody)
        : TWorkerThread(ADispatcher), m_Body(std::move(ABody)) {}
    // The join belongs here and not only in the base: m_Body is destroyed once this destructor
    // ends, and a thread still inside Execute would go on using it.
    ~LambdaThread() override { TerminateAndJoin(); }
    using TWorkerThread::SleepUnlessTerminated;
    using TWorkerThread::Synchronize;

protected:
    void Execute() override { m_Body(*this); }

private:
    std::function<void(LambdaThread&)> m_Body;
};

TEST(TQueuedDispatcher, HandOverRunsOnTheMainThreadAndCarriesExceptionsBack) {
    TQueuedDispatcher dispatcher;
    std::thread::id ranOn;
    std::string caught;
    LambdaThread thread(dispatcher, [&](LambdaThread& self) {
        self.Synchronize([&] { ranOn = std::this_thread::get_id(); });
        try {
            // Thrown on the test's thread while WaitFor serves the hand-over, it has to come out
            // of Synchronize on the worker, where the catch takes it.
            self.Synchronize([] { throw std::runtime_error("from the main thread"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    thread.Start();
    thread.WaitFor();  // serves both hand-overs while it waits
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(caught, "from the main thread");
    EXPECT_EQ(dispatcher.PendingCount(), 0u);
}

TEST(TQueuedDispatcher, OnTheMainThreadAHandOverRunsAtOnce) {
    TQueuedDispatcher dispatcher;
    int n = 0;
    // No worker exists and nothing has served a queue yet, so n is 1 only if the callable ran
    // inside this call.
    dispatcher.Synchronize([&] { ++n; });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(dispatcher.ServePending(), 0);
}

// Without an event loop, a serving of hand-overs is the loop's turn: it runs
// the posts queued when it began, and a post one of them queues waits for
// the next turn.
TEST(TQueuedDispatcher, APostRunsAtTheNextServingAndOneItQueuesAtTheOneAfter) {
    TQueuedDispatcher dispatcher;
    std::vector<std::string> order;
    LambdaThread thread(dispatcher, [&](LambdaThread& self) {
        dispatcher.Post([&] {
            order.push_back("first");
            dispatcher.Post([&] { order.push_back("second"); });
        });
        // Queued after the post, so once this hand-over shows as pending the post is in place too;
        // the worker then stays blocked here until the test serves it.
        self.Synchronize([&] { order.push_back("hand-over"); });
    });
    thread.Start();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return dispatcher.PendingCount() == 1; }));
    EXPECT_EQ(dispatcher.PostedCount(), 1u);
    // Two ran: the hand-over, ahead of the post although queued later, and "first". "second" was
    // queued during this serving and is left for the next.
    EXPECT_EQ(dispatcher.ServePending(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"hand-over", "first"}));
    EXPECT_EQ(dispatcher.ServePending(), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"hand-over", "first", "second"}));
    thread.WaitFor();
}

TEST(TWorkerThread, EscapingExceptionBecomesTheFatalErrorAndNeverLeavesTheThread) {
    TQueuedDispatcher dispatcher;
    LambdaThread thread(dispatcher, [](LambdaThread&) { throw std::runtime_error("broken"); });
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.FatalError(), "broken");
}

TEST(TWorkerThread, TerminateCutsASleepShortAndANeverStartedThreadNeedsNoWait) {
    TQueuedDispatcher dispatcher;
    std::atomic<bool> sleeping{false};
    bool bSleptFully = true;
    LambdaThread thread(dispatcher, [&](LambdaThread& self) {
        sleeping = true;
        // An hour outlasts the test, so only Terminate can end the sleep in time. The flag is set
        // just before it, so Terminate may come before the sleep begins and must still cut it.
        bSleptFully = self.SleepUnlessTerminated(std::chrono::hours(1));
    });
    thread.Start();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return sleeping.load(); }));
    thread.Terminate();
    thread.WaitFor();
    EXPECT_FALSE(bSleptFully);

    LambdaThread idle(dispatcher, [](LambdaThread&) {});
    idle.WaitFor();
    EXPECT_FALSE(idle.Started());
}

TEST(TScriptedPrompter, AnswersInOrderThenTheDefaultAndKeepsEveryQuestion) {
    TScriptedPrompter prompter(IDNO);
    prompter.AddAnswer(IDYES);
    // The one scripted answer is used up here; the next call finds none left and gets the
    // constructor's IDNO.
    EXPECT_EQ(prompter.MessageBox("\xCE\xCA", "cap", MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(prompter.MessageBox("again", "cap", MB_YESNO), IDNO);
    auto prompts = prompter.Prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].Text, "\xCE\xCA");
    EXPECT_EQ(prompts[0].Flags, static_cast<uint32_t>(MB_YESNO | MB_ICONQUESTION));
}

}  // namespace
