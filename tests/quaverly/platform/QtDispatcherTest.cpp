// The Qt dispatcher: a worker's hand-over runs on the application's thread,
// from the event loop or from the waiting helper, and waiting delivers
// nothing else of that thread's events.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "quaverly/platform/TQtDispatcher.h"
#include "quaverly/platform/TWorkerThread.h"
#include "support/TestTiming.h"

namespace {

class LambdaThread : public TWorkerThread {
public:
    LambdaThread(TSyncDispatcher& ADispatcher, std::function<void(LambdaThread&)> ABody)
        : TWorkerThread(ADispatcher), m_Body(std::move(ABody)) {}
    ~LambdaThread() override { TerminateAndJoin(); }
    using TWorkerThread::Synchronize;

protected:
    void Execute() override { m_Body(*this); }

private:
    std::function<void(LambdaThread&)> m_Body;
};

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "quaverly_platform_qt_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

TEST(TQtDispatcher, WaitingServesHandOversButNoOtherEvent) {
    App();
    TQtDispatcher dispatcher;
    EXPECT_TRUE(dispatcher.IsMainThread());
    bool bOtherEventRan = false;
    QObject other;
    QMetaObject::invokeMethod(
        &other, [&] { bOtherEventRan = true; }, Qt::QueuedConnection);

    std::thread::id ranOn;
    std::string caught;
    LambdaThread thread(dispatcher, [&](LambdaThread& self) {
        self.Synchronize([&] { ranOn = std::this_thread::get_id(); });
        try {
            self.Synchronize([] { throw std::runtime_error("handler failed"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(caught, "handler failed");
    EXPECT_FALSE(bOtherEventRan);
    QCoreApplication::processEvents();
    EXPECT_TRUE(bOtherEventRan);
}

TEST(TQtDispatcher, EventLoopServesHandOversToo) {
    App();
    TQtDispatcher dispatcher;
    std::atomic<int> n{0};
    LambdaThread thread(dispatcher, [&](LambdaThread& self) {
        for (int i = 0; i < 3; ++i) self.Synchronize([&] { ++n; });
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    thread.Start();
    QCoreApplication::exec();
    thread.WaitFor();
    EXPECT_EQ(n, 3);
}

// A post from a worker runs on the loop, not in the waiting helper; one it
// queues while it runs waits for the loop's next turn, after the events
// queued before it (the window's own among them).
TEST(TQtDispatcher, APostRunsAtALoopTurnAndOneItQueuesAtTheNext) {
    App();
    TQtDispatcher dispatcher;
    std::vector<std::string> order;
    QObject other;
    LambdaThread thread(dispatcher, [&](LambdaThread&) {
        dispatcher.Post([&] {
            EXPECT_TRUE(dispatcher.IsMainThread());
            order.push_back("first");
            QMetaObject::invokeMethod(
                &other, [&] { order.push_back("other"); }, Qt::QueuedConnection);
            dispatcher.Post([&] { order.push_back("second"); });
        });
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(order.empty()) << "the waiting helper runs no post";
    QCoreApplication::processEvents();
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "other", "second"}));
}

}  // namespace
