// Fetchery's event thread over a scripted event source, and over the real
// library for the stop sequence. The test's thread is the user-interface thread.

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "quaverly/engineclient/EngineExportTypes.h"
#include "quaverly/engineclient/TguiDGEventProcessThread.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

// Events as GuiResponse gives them: a fetch failure writes only the result
// word and leaves the rest of the record as it was.
class ScriptedSource {
public:
    // Adds one scripted fetch. A code of 0 stands for a fetch that fails with AResult; any other
    // code is a real event, and AResult is then the event's own result.
    void Push(int32_t AResult, uint32_t ACode, uint32_t AGUITaskID = 0) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Script.push_back({AResult, ACode, AGUITaskID});
        m_Changed.notify_all();
    }
    // Plays GuiResponse on the event thread. The wait argument is ignored: the call blocks until
    // an entry is there, so a script must end with something that ends the loop, or the thread
    // stays in here.
    int32_t operator()(stEventOutputInfo_t* AOut, uint32_t /*ASize*/, int32_t /*AWait*/) {
        std::unique_lock<std::mutex> guard(m_Lock);
        // Counted before the wait, so a test that sees the count rise knows the thread has entered
        // the fetch, even if no entry has arrived.
        ++m_nFetches;
        m_Changed.wait(guard, [&] { return !m_Script.empty(); });
        Entry e = m_Script.front();
        m_Script.pop_front();
        AOut->nReturnCode = e.result;
        if (e.code == 0) return e.result;  // nothing fetched
        AOut->uiEventCode = e.code;
        AOut->uiGUITaskID = e.guiTaskID;
        AOut->nTaskID = 5;
        AOut->uiTaskSeq = 6;
        // A fetched event returns 0 whatever result its record carries. Only this return value
        // tells a failed fetch from an event that reports a failure.
        return 0;
    }
    int Fetches() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_nFetches;
    }

private:
    struct Entry {
        int32_t result;
        uint32_t code;
        uint32_t guiTaskID;
    };
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<Entry> m_Script;
    int m_nFetches = 0;
};

// The task manager's side; runs on the user-interface thread only.
struct RecordingManager : TDGTaskEventTarget {
    std::vector<uint32_t> codes;
    std::vector<int32_t> results;
    std::vector<std::thread::id> threads;
    // Zero-based position of the event whose handling throws; -1 matches none.
    int nThrowAt = -1;
    void OnProcessDGTaskGUIEvent(uint32_t AEventCode, int32_t AResult,
                                 stEventOutputInfo_t& AEvent) override {
        EXPECT_EQ(AEvent.uiEventCode, AEventCode);
        codes.push_back(AEventCode);
        results.push_back(AResult);
        threads.push_back(std::this_thread::get_id());
        // The event has been recorded by now, so a throwing call still shows in codes. The cast
        // keeps the comparison with -1 signed.
        if (nThrowAt == static_cast<int>(codes.size()) - 1)
            throw std::runtime_error("handler broke");
    }
};

// The event thread works on references to these members, so it must be gone before the fixture is.
// The tests see to that by holding it in a local variable.
struct EventThread : ::testing::Test {
    TQueuedDispatcher dispatcher;
    ScriptedSource source;
    RecordingManager manager;
    std::vector<uint32_t> krsCodes;
    std::vector<uint32_t> krsRefs;

    void SetUp() override { qvtest::InstallLogCapture(); }
    void TearDown() override { qvtest::RemoveLogCapture(); }

    // Builds the thread with the scripted source in place of GuiResponse and a recorder for the
    // metadata server's events. Everything else goes to manager.
    std::unique_ptr<TguiDGEventProcessThread> MakeThread(bool ASuspended = false) {
        return std::make_unique<TguiDGEventProcessThread>(
            &manager, ASuspended, dispatcher,
            [this](stEventOutputInfo_t* p, uint32_t n, int32_t w) { return source(p, n, w); },
            [this](stEventOutputInfo_t& e) {
                EXPECT_TRUE(dispatcher.IsMainThread());
                krsCodes.push_back(e.uiEventCode);
                krsRefs.push_back(e.uiGUITaskID);
            });
    }
};

TEST_F(EventThread, RoutesMetadataServerCodesApartAndEndsAtServiceStop) {
    // The codes sit on both sides of the limits: 1000 to 1099 belong to the metadata server, while
    // 999 and 1100 go to the task manager. Each reference is its code plus one, so the two cannot
    // be confused.
    for (uint32_t code : {1000u, 999u, 1004u, 1100u, 1099u}) source.Push(0, code, code + 1);
    source.Push(0, ET_SERVICE_STOP);
    source.Push(0, 101);  // never fetched
    auto thread = MakeThread();
    // The handlers must run on this thread, and nothing else here serves the dispatcher, so
    // WaitFor has to serve hand-overs while it waits. A plain join would leave both threads
    // waiting for each other.
    thread->WaitFor();
    EXPECT_EQ(krsCodes, (std::vector<uint32_t>{1000, 1004, 1099}));
    EXPECT_EQ(krsRefs, (std::vector<uint32_t>{1001, 1005, 1100}));
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{999, 1100}));
    for (std::thread::id id : manager.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // Five events and the service stop make six fetches; the stop itself reaches neither receiver,
    // and the seventh entry stays in the script.
    EXPECT_EQ(source.Fetches(), 6);
}

TEST_F(EventThread, ANotRunningServiceEndsTheLoopWithoutDispatchingTheStaleRecord) {
    source.Push(0, ET_START_TASK_RSP, 7);
    source.Push(FETCHERY_NOT_RUNNING, 0);
    source.Push(0, ET_STOP_TASK_RSP, 7);  // never fetched: the loop does not spin on
    auto thread = MakeThread();
    thread->WaitFor();
    // The failed fetch left the start event in the record, so dispatching without looking at the
    // fetch result would have listed that code twice.
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{ET_START_TASK_RSP}));
    EXPECT_EQ(source.Fetches(), 2);
    EXPECT_TRUE(qvtest::LogHas(
        "(GUI)GuiResponse failed(101), event thread ends <TguiDGEventProcessThread.Execute>"));
}

// The engine answers -1 for one bad element of its event pool while it runs:
// the events behind it must still reach the program.
TEST_F(EventThread, AFetchThatFailsWhileTheServiceRunsIsLoggedAndTheEventsAfterItArrive) {
    source.Push(0, ET_START_TASK_RSP, 7);
    source.Push(FETCHERY_FAIL, 0);
    source.Push(0, ET_STOP_TASK_RSP, 7);
    source.Push(0, ET_KRS_MSG_RESPONSE, 12);
    source.Push(0, ET_SERVICE_STOP);
    auto thread = MakeThread();
    thread->WaitFor();
    // The failed fetch's record, still the start's, was not dispatched again.
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{ET_START_TASK_RSP, ET_STOP_TASK_RSP}));
    EXPECT_EQ(krsRefs, (std::vector<uint32_t>{12}));
    EXPECT_EQ(source.Fetches(), 5);
    EXPECT_TRUE(qvtest::LogHas(
        "(GUI)GuiResponse failed(-1), fetching goes on <TguiDGEventProcessThread.Execute>"));
}

// A task that stops with -1 hands out an event whose own result is -1: it is
// an event like any other, and the ones after it still arrive.
TEST_F(EventThread, AnEventWhoseOwnResultLooksLikeAFetchFailureIsDispatchedAndTheLoopGoesOn) {
    // The results repeat values that mean trouble when a fetch returns them. The loop has to judge
    // the fetch by its return value and pass the event's own result on unchanged.
    source.Push(-1, ET_STOP_TASK_RSP, 8);
    source.Push(101, ET_START_TASK_RSP, 9);
    source.Push(GUIFETCH_OUTPUTQUEUE, ET_FILEINFO_COME, 9);
    source.Push(304, ET_STOP_TASK_RSP, 9);
    source.Push(0, ET_SERVICE_STOP);
    auto thread = MakeThread();
    thread->WaitFor();
    EXPECT_EQ(manager.codes,
              (std::vector<uint32_t>{ET_STOP_TASK_RSP, ET_START_TASK_RSP, ET_FILEINFO_COME, ET_STOP_TASK_RSP}));
    EXPECT_EQ(manager.results, (std::vector<int32_t>{-1, 101, GUIFETCH_OUTPUTQUEUE, 304}));
}

TEST_F(EventThread, HandlerExceptionIsLoggedAndTheNextEventFetched) {
    manager.nThrowAt = 0;
    source.Push(0, ET_START_TASK_RSP);
    source.Push(0, ET_STOP_TASK_RSP);
    source.Push(0, ET_SERVICE_STOP);
    auto thread = MakeThread();
    thread->WaitFor();
    // The second event arrives although handling the first one threw.
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{ET_START_TASK_RSP, ET_STOP_TASK_RSP}));
    EXPECT_TRUE(qvtest::LogHas(
        "(GUI) Catched a exception: handler broke <TguiDGEventProcessThread.Execute>"));
    // The exception is caught around the single event and does not count as the end of the thread,
    // so no fatal error is kept.
    EXPECT_EQ(thread->FatalError(), "");
}

TEST_F(EventThread, EmptyOutputQueueIsLoggedAndFetchingGoesOn) {
    // An empty queue is a failed fetch too, but it has a log line of its own and does not end the
    // loop.
    source.Push(GUIFETCH_OUTPUTQUEUE, 0);
    source.Push(0, ET_FILEINFO_COME);
    source.Push(0, ET_SERVICE_STOP);
    auto thread = MakeThread();
    thread->WaitFor();
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{ET_FILEINFO_COME}));
    EXPECT_TRUE(qvtest::LogHas(
        "(GUI)EventInfo is GUIFETCH_OUTPUTQUEUE fail! <TguiDGEventProcessThread.Execute>"));
}

TEST_F(EventThread, TerminationIsSeenAtTheNextEventWhichIsNotDispatched) {
    // Created suspended, so that the state before the start can be checked without a race.
    auto thread = MakeThread(true);
    EXPECT_FALSE(thread->Started());
    thread->Start();
    // Waits until the thread is inside the fetch, so the termination below reaches a thread that
    // cannot look at its flag.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return source.Fetches() == 1; }));
    thread->Terminate();
    // Terminate does not wake a blocked fetch; this event does. The flag is checked before the
    // event is handed on, so the manager gets nothing.
    source.Push(0, ET_STOP_TASK_RSP);
    thread->WaitFor();
    EXPECT_TRUE(manager.codes.empty());
}

// Fetchery itself, bound by name as the program binds it.
struct RealFetchery {
    // Must stay the first member: the function pointers below are initialised after it and look
    // their names up through it. RTLD_LOCAL keeps the library's names out of the lookups of other
    // libraries.
    void* pHandle = dlopen(FETCHERY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    template <typename T>
    T* Fn(const char* AName) {
        // With no handle each pointer becomes null, which SetUp then reports instead of a test
        // calling through it.
        return reinterpret_cast<T*>(pHandle ? dlsym(pHandle, AName) : nullptr);
    }
    qvfetchery::GuiStartService* StartService = Fn<qvfetchery::GuiStartService>("GuiStartService");
    qvfetchery::GuiStopService* StopService = Fn<qvfetchery::GuiStopService>("GuiStopService");
    qvfetchery::GuiCleanupService* CleanupService =
        Fn<qvfetchery::GuiCleanupService>("GuiCleanupService");
    qvfetchery::GuiResponse* Response = Fn<qvfetchery::GuiResponse>("GuiResponse");
    qvfetchery::GuiStartTask* StartTask = Fn<qvfetchery::GuiStartTask>("GuiStartTask");
};

struct EventThreadOnFetchery : EventThread {
    RealFetchery lib;
    qvtest::TempDir dir;
    void SetUp() override {
        EventThread::SetUp();
        ASSERT_NE(lib.pHandle, nullptr) << dlerror();
        ASSERT_TRUE(lib.StartService && lib.StopService && lib.CleanupService && lib.Response &&
                    lib.StartTask);
        stServiceProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    }
    void TearDown() override {
        // Null when the library could not be loaded, in which case there is no service to stop.
        // The tests stop the service themselves; stopping here as well covers one that ended
        // before its own stop.
        if (lib.CleanupService) {
            lib.StopService();
            lib.CleanupService();
        }
        EventThread::TearDown();
    }
    std::unique_ptr<TguiDGEventProcessThread> MakeRealThread() {
        return std::make_unique<TguiDGEventProcessThread>(
            &manager, false, dispatcher,
            [this](stEventOutputInfo_t* p, uint32_t n, int32_t w) { return lib.Response(p, n, w); },
            [this](stEventOutputInfo_t& e) { krsCodes.push_back(e.uiEventCode); });
    }
};

TEST_F(EventThreadOnFetchery, ThreeMoveStopCompletesWithAHandOverInFlight) {
    auto thread = MakeRealThread();
    // A start of an unknown task is answered with event 103.
    ASSERT_EQ(lib.StartTask(300, 1, 999), 0);
    // One pending hand-over means the event thread has fetched the answer and is waiting for this
    // thread, which deliberately does not serve it yet.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return dispatcher.PendingCount() == 1; }));
    // The three steps belong in this order. Terminate sets the flag, stopping the service releases
    // a thread that is blocked in a fetch, and WaitFor serves the waiting hand-over. The answer
    // fetched before the termination is therefore still delivered.
    thread->Terminate();
    EXPECT_EQ(lib.StopService(), 0);
    thread->WaitFor();
    EXPECT_EQ(manager.codes, (std::vector<uint32_t>{ET_START_TASK_RSP}));
    EXPECT_EQ(manager.results, (std::vector<int32_t>{FETCHERY_NO_SUCH_TASK}));
}

TEST_F(EventThreadOnFetchery, ServiceStopReleasesAnIdleThread) {
    auto thread = MakeRealThread();
    // Without Terminate, the service stop alone has to bring the thread out of its fetch and end
    // its loop.
    EXPECT_EQ(lib.StopService(), 0);
    thread->WaitFor();
    EXPECT_TRUE(manager.codes.empty());
    EXPECT_TRUE(krsCodes.empty());
}

}  // namespace
