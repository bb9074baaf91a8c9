// The site-task manager over the real Siftery: one task per rule file and the
// check-health task, their starts, the dispatch of events to the contexts of
// the task each event names, the preferred-file rules, and the event thread.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "SiteTaskFixture.h"
#include "platform/CodePage.h"
#include "quaverly/siteclient/TGUISGProcessThread.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/engineclient/UtilityRoutines.h"

using namespace qvtest;

namespace {

siftery::stEventOutput_t Event(uint32_t AType, uint32_t ASlot, int32_t AResult = 0, const char* AName = "") {
    siftery::stEventOutput_t e{};
    e.EventType = AType;
    e.uiGUITaskID = ASlot;
    e.nReturnCode = AResult;
    std::snprintf(e.stNodeEventInfo.NodeName, sizeof e.stNodeEventInfo.NodeName, "%s", AName);
    return e;
}

using SGTaskManagerTest = SiteTaskFixture;

}  // namespace

TEST_F(SGTaskManagerTest, RuleFilesBecomeSiteTasksInNameOrderAndTheCheckHealthTaskFollows) {
    WriteSite("a.psr", "SiteA");
    WriteSite("B.PSR", "SiteB");
    std::filesystem::create_directories(ParserDir + "/x.psr");
    ASSERT_TRUE(WriteSiteRuleFile(ParserDir + "/notes.txt", Site->Rules("Other")));
    MakeManager();
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    ASSERT_EQ(Manager->CreateKestrumSearchTask(), 0);
    EXPECT_EQ(Manager->TaskCount(), 3);
    EXPECT_TRUE(Prompter.Prompts().empty());
    struct Want {
        int32_t Slot;
        const char* Identify;
        std::string File;
        int32_t Type;
    } wants[] = {{1, "SiteA", ParserDir + "/a.psr", 1},
                 {2, "SiteB", ParserDir + "/B.PSR", 1},
                 {3, "checkhealth", "checkhealth.psr", 2}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.Slot);
        TGUISGTask* task = Manager->FindTask(w.Slot, w.Slot);
        ASSERT_NE(task, nullptr);
        const TGUISGTaskRecord& r = task->Record();
        const siftery::stTaskBasicProfile_t& b = r.TaskInfo.stTaskBasicProfile;
        EXPECT_EQ(r.Status, TGUISGTask::STATUS_STOPPED);
        EXPECT_EQ(b.uiGUITaskID, static_cast<uint32_t>(w.Slot));
        EXPECT_STREQ(b.sParserGlobalName, w.Identify);
        EXPECT_EQ(std::string(b.sParserFileName), w.File);
        EXPECT_EQ(b.eTaskType, w.Type);
        EXPECT_EQ(b.uiConnTimeOut, 90u);
        EXPECT_EQ(r.TaskInfo.stDirectSubtaskProfile.nMaxConnPerGroup, 10);
        EXPECT_EQ(r.TaskInfo.stDirectSubtaskProfile.nRetryTimes, 3);
        EXPECT_EQ(b.nTaskID, 0);
        EXPECT_EQ(task->Name(), "(GUI)(GUISGTASK:" + std::to_string(w.Slot) + "," + std::to_string(w.Slot) + ")");
    }
    EXPECT_EQ(Manager->CurrentSlot(), 4);
    EXPECT_EQ(Manager->FindTask(1, 2), nullptr);
    EXPECT_EQ(Manager->FindTask(0, 0), nullptr);
    EXPECT_EQ(Manager->FindTask(1001, 1), nullptr);
    EXPECT_EQ(Manager->GetTaskBySlot(2), Manager->FindTask(2, 2));

    // A filter loads only the file of that name, whatever its case.
    MakeManager("b.psr");
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    EXPECT_EQ(Manager->TaskCount(), 1);
    EXPECT_EQ(Manager->FindTask(1, 1)->SiteIdentify(), "SiteB");
}

TEST_F(SGTaskManagerTest, AFolderWithoutRuleFilesOrWithOnlyUnreadableOnesFailsWithItsMessage) {
    MakeManager();
    EXPECT_EQ(Manager->LoadFromFile(), -1);
    ASSERT_EQ(Prompter.Prompts().size(), 1u);
    EXPECT_EQ(Prompter.Prompts()[0].Text, Gbk("搜索引擎解析器目录下没有解析器配置文件！"));
    EXPECT_EQ(Prompter.Prompts()[0].Caption, Gbk("系统"));

    // Files whose site identity cannot be read are skipped.
    std::ofstream(ParserDir + "/broken.psr") << "not a rule file";
    std::ofstream(ParserDir + "/empty.psr");
    MakeManager();
    EXPECT_EQ(Manager->LoadFromFile(), -1);
    EXPECT_EQ(Manager->TaskCount(), 0);
    ASSERT_EQ(Prompter.Prompts().size(), 2u);
    EXPECT_EQ(Prompter.Prompts()[1].Text, Gbk("搜索引擎解析器目录下解析器配置文件都加载失败！"));
}

TEST_F(SGTaskManagerTest, StartedTasksGetTheirRulesAndEventsReachTheirOwnContextsInOrder) {
    StartService();
    WriteSite("a.psr", "SiteA");
    WriteSite("b.psr", "SiteB");
    MakeManager();
    Manager->PreferredRules = [] {
        return std::vector<std::string>{Gbk("高质量的MP3文件"), Gbk("没有这条"), Gbk("任意质量RM文件")};
    };
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    ASSERT_EQ(Manager->CreateKestrumSearchTask(), 0);
    std::vector<std::string> log;
    TRecordingContext a1(Manager->FindTask(1, 1), log, "a1"), a2(Manager->FindTask(1, 1), log, "a2");
    TRecordingContext b(Manager->FindTask(2, 2), log, "b"), health(Manager->FindTask(3, 3), log, "h");
    ASSERT_EQ(Manager->StartAllTask(), 0);
    EXPECT_EQ(Calls().NewAndStart, 3);
    // A second start while the first is outstanding sends nothing.
    ASSERT_EQ(Manager->StartAllTask(), 0);
    EXPECT_EQ(Calls().NewAndStart, 3);
    ASSERT_TRUE(PumpUntil([&] { return CountEvents(siftery::ET_CREATE_AND_START_RSP) == 3; }));
    for (int32_t slot = 1; slot <= 3; ++slot) {
        TGUISGTask* task = Manager->FindTask(slot, slot);
        EXPECT_EQ(task->Status(), TGUISGTask::STATUS_RUNNING);
        EXPECT_FALSE(task->Pending());
        EXPECT_GT(task->Record().TaskInfo.stTaskBasicProfile.nTaskID, 0);
    }
    // The two site tasks got the rules; the check-health task none.
    ASSERT_EQ(Calls().Rules.size(), 2u);
    for (const auto& [gui, info] : Calls().Rules) {
        EXPECT_NE(gui, 3u);
        EXPECT_STREQ(info.szMetaInfoTypeID, "MI_Music");
        ASSERT_EQ(info.uiMetaInfoRuleNum, 2u);
        EXPECT_EQ(std::string(info.szMetaInfoRules[0]), MIRuleGroup()[0].RuleText);
        EXPECT_EQ(std::string(info.szMetaInfoRules[1]), MIRuleGroup()[14].RuleText);
    }
    std::vector<std::string> starts(log.begin(), log.end());
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"a1:0", "a2:0", "b:0", "h:0"}));

    // Hand-made events: registration order, only the named task, an empty
    // slot and slot 0 reach nobody, 116 is refused, a failed node action
    // (its own -1) is still delivered.
    log.clear();
    Manager->ProcessSGEvent(Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, "n1"));
    Manager->ProcessSGEvent(Event(siftery::ET_RUNTIME_NODE_ACTIONED, 2, -1, "n2"));
    Manager->ProcessSGEvent(Event(siftery::ET_MANUAL_CREATE_CHILD_ACTIONED, 1, 0));
    siftery::stEventOutput_t health118 = Event(siftery::ET_CHECK_HEALTH_RSP, 3, 0);
    health118.stNodeEventInfo.UserValue = 77;
    Manager->ProcessSGEvent(health118);
    Manager->ProcessSGEvent(Event(siftery::ET_RUNTIME_NODE_CREATED, 4, 0, "nobody"));
    Manager->ProcessSGEvent(Event(siftery::ET_RUNTIME_NODE_CREATED, 0, 0, "nobody"));
    Manager->ProcessSGEvent(Event(siftery::ET_MANUAL_DESTROY_NODE_RSP, 1));
    EXPECT_EQ(log, (std::vector<std::string>{"a1:2:n1", "a2:2:n1", "b:3:n2=-1", "a1:4:0", "a2:4:0", "h:9:77=0"}));

    // Answers in the wrong state are refused: a second create-and-start for
    // a running task, a stop-and-delete for a stopped one.
    log.clear();
    Manager->ProcessSGEvent(Event(siftery::ET_CREATE_AND_START_RSP, 1, 0));
    EXPECT_TRUE(log.empty());
    Manager->ProcessSGEvent(Event(siftery::ET_STOP_AND_DELETE_RSP, 2, siftery::SG_NO_SUCH_TASK));
    EXPECT_EQ(Manager->FindTask(2, 2)->Status(), TGUISGTask::STATUS_STOPPED);
    EXPECT_TRUE(log.empty());  // stopped, but only a 0 goes on to the stop steps
    Manager->ProcessSGEvent(Event(siftery::ET_STOP_AND_DELETE_RSP, 2, 0));
    EXPECT_TRUE(log.empty());
    Manager->ProcessSGEvent(Event(siftery::ET_STOP_AND_DELETE_RSP, 1, 0));
    EXPECT_EQ(log, (std::vector<std::string>{"a1:1", "a2:1"}));

    // A context that leaves during a broadcast is not called after it left.
    log.clear();
    a1.OnEvent = [&] { Manager->FindTask(1, 1)->RemoveContext(&a2); };
    Manager->ProcessSGEvent(Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, "n3"));
    EXPECT_EQ(log, (std::vector<std::string>{"a1:2:n3"}));
    a1.OnEvent = nullptr;
}

TEST_F(SGTaskManagerTest, RuleNamesTranslateInNameOrderAndUnknownNamesAddNothing) {
    siftery::stDynamicNodeConfigInfo_t info{};
    GetRealRulesFromRuleGroup({Gbk("任意质量RM文件"), Gbk("高质量的MP3文件"), "MP3"}, info);
    ASSERT_EQ(info.uiMetaInfoRuleNum, 2u);
    EXPECT_STREQ(info.szMetaInfoRules[0], "[SongMirror].Info[FileFormat]=RM");
    EXPECT_STREQ(info.szMetaInfoRules[1],
                 "$Ffksize([SongMirror].Info[FileSize])>=3072,$Ffksize([SongMirror].Info[FileSize])<=8192,"
                 "[SongMirror].Info[FileFormat]=MP3");
    ASSERT_EQ(MIRuleGroup().size(), 15u);
    EXPECT_EQ(MIRuleGroup()[11].RuleName, Gbk("低质量的所有格式文件"));
    EXPECT_EQ(MIRuleGroup()[11].RuleText, "$Ffksize([SongMirror].Info[FileSize])<1024");
    EXPECT_EQ(MIRuleGroup()[13].RuleText, "[SongMirror].Info[FileFormat]=WMA");
    // Never more than the record holds.
    std::vector<std::string> many(12, Gbk("低质量的RM文件"));
    GetRealRulesFromRuleGroup(many, info);
    EXPECT_EQ(info.uiMetaInfoRuleNum, 10u);
}

namespace {

// GuiResponse played from a script; each call takes the next record.
struct TScript {
    std::mutex Lock;
    std::deque<siftery::stEventOutput_t> Items;
    int Calls = 0;
    void operator()(siftery::stEventOutput_t* AOut, uint32_t, int32_t) {
        std::lock_guard<std::mutex> guard(Lock);
        ++Calls;
        if (Items.empty()) {
            std::memset(AOut, 0, sizeof *AOut);
            AOut->EventType = siftery::ET_SERVICE_STOP;
            return;
        }
        *AOut = Items.front();
        Items.pop_front();
    }
};

}  // namespace

TEST_F(SGTaskManagerTest, TheEventThreadDropsHeartbeatsWaitsOnEmptyFetchesAndEndsAtStopOrNotRunning) {
    WriteSite("a.psr", "SiteA");
    MakeManager();
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    std::vector<std::string> log;
    TRecordingContext ctx(Manager->FindTask(1, 1), log, "a");
    struct Case {
        const char* Name;
        std::vector<siftery::stEventOutput_t> Script;
        std::vector<std::string> Heard;
        int Calls;
    };
    siftery::stEventOutput_t none{};
    none.nReturnCode = siftery::GUIFETCH_OUTPUTQUEUE_FAIL;
    siftery::stEventOutput_t notRunning{};
    notRunning.nReturnCode = siftery::SG_NOT_RUNNING;
    siftery::stEventOutput_t failed{};
    failed.nReturnCode = -1;
    const Case cases[] = {
        {"stop event",
         {Event(siftery::ET_HEARTBEAT, 1), Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, "x"), none, failed,
          Event(siftery::ET_RUNTIME_NODE_ACTIONED, 1, -1, "x"), Event(siftery::ET_SERVICE_STOP, 0),
          Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, "after")},
         {"a:2:x", "a:3:x=-1"},
         6},
        {"not running", {notRunning, Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, "after")}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        log.clear();
        TQueuedDispatcher dispatcher;
        auto script = std::make_shared<TScript>();
        script->Items.assign(c.Script.begin(), c.Script.end());
        TGUISGProcessThread thread(Manager.get(), true, dispatcher,
                                   [script](siftery::stEventOutput_t* o, uint32_t n, int32_t w) { (*script)(o, n, w); });
        EXPECT_TRUE(log.empty());
        thread.Start();
        thread.WaitFor();
        EXPECT_EQ(log, c.Heard);
        EXPECT_EQ(script->Calls, c.Calls);
    }
}

namespace {

// GuiResponse with the engine's queue behind it: a call waits until an event
// is given (or the stop, which is then the answer).
struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<siftery::stEventOutput_t> Items;
    bool Stop = false;
    int Calls = 0;
    void operator()(siftery::stEventOutput_t* AOut, uint32_t, int32_t) {
        std::unique_lock<std::mutex> guard(Lock);
        ++Calls;
        Changed.wait(guard, [&] { return !Items.empty() || Stop; });
        if (Items.empty()) {
            std::memset(AOut, 0, sizeof *AOut);
            AOut->EventType = siftery::ET_SERVICE_STOP;
            return;
        }
        *AOut = Items.front();
        Items.pop_front();
    }
    void Give(int AFirst, int ACount) {
        std::lock_guard<std::mutex> guard(Lock);
        for (int i = AFirst; i < AFirst + ACount; ++i)
            Items.push_back(
                Event(siftery::ET_RUNTIME_NODE_CREATED, 1, 0, ("n" + std::to_string(i)).c_str()));
        Changed.notify_all();
    }
    void Finish() {
        std::lock_guard<std::mutex> guard(Lock);
        Stop = true;
        Changed.notify_all();
    }
    // Every event given is taken and the next call waits.
    bool Drained() {
        std::lock_guard<std::mutex> guard(Lock);
        return Items.empty();
    }
    int CallsNow() {
        std::lock_guard<std::mutex> guard(Lock);
        return Calls;
    }
};

// Notes the brackets the manager puts around a turn's events in the same log.
class TBatchBrowsers : public TSGTaskBrowsers {
public:
    explicit TBatchBrowsers(std::vector<std::string>& ALog) : m_Log(ALog) {}
    void SGTaskStarted(TGUISGTask*) override {}
    void SGTaskStopped(TGUISGTask*) override {}
    void SGEventBatchBegin() override { m_Log.push_back("["); }
    void SGEventBatchEnd() override { m_Log.push_back("]"); }

private:
    std::vector<std::string>& m_Log;
};

}  // namespace

// The events the thread takes reach their tasks at the user-interface
// thread's turns: each turn what is waiting, in order, as one batch the
// views hear of once, never more than a turn's bound, the rest at the next
// turn. The queue has a bound the thread waits at, so the engine waits for
// the program; past the stop nothing fetched is lost.
TEST_F(SGTaskManagerTest, TheEventThreadHandsEventsOverInBoundedTurnsInTheirOrder) {
    WriteSite("a.psr", "SiteA");
    MakeManager();
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    std::vector<std::string> log;
    TRecordingContext ctx(Manager->FindTask(1, 1), log, "a");
    TBatchBrowsers browsers(log);
    Manager->SetBrowserManager(&browsers);
    TQueuedDispatcher dispatcher;
    auto gate = std::make_shared<TGate>();
    TGUISGProcessThread thread(
        Manager.get(), true, dispatcher,
        [gate](siftery::stEventOutput_t* o, uint32_t n, int32_t w) { (*gate)(o, n, w); });
    const int kMax = static_cast<int>(TGUISGProcessThread::kMaxQueued);
    thread.Start();
    // However the test ends, the thread ends first, its last events served.
    struct TEnd {
        std::function<void()> Run;
        ~TEnd() { Run(); }
    } end{[&] {
        thread.Terminate();
        gate->Finish();
        thread.WaitFor();
    }};

    // More than the queue holds: the thread takes its bound and one more,
    // which waits for room.
    const int nFirst = kMax + 500;
    gate->Give(0, nFirst);
    ASSERT_TRUE(WaitUntil([&] {
        return thread.QueuedCount() == TGUISGProcessThread::kMaxQueued &&
               gate->CallsNow() == kMax + 1;
    }));
    EXPECT_EQ(dispatcher.PostedCount(), 1u) << "one turn asked for";
    EXPECT_TRUE(log.empty());

    // The turns: each a bracket of the events next in order. A turn the
    // thread asked for while the turn before ran may find that one took all.
    std::vector<std::string> want;
    for (int i = 0; i < nFirst; ++i) want.push_back("a:2:n" + std::to_string(i));
    std::vector<std::string> heard;
    int nTurns = 0;
    while (heard.size() < want.size()) {
        ASSERT_TRUE(WaitUntil([&] { return dispatcher.PostedCount() > 0; })) << heard.size();
        log.clear();
        ASSERT_EQ(dispatcher.ServePosted(), 1);
        if (log.empty()) continue;
        ++nTurns;
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.front(), "[");
        EXPECT_EQ(log.back(), "]");
        EXPECT_LE(log.size() - 2, TGUISGProcessThread::kMaxPerTurn);
        heard.insert(heard.end(), log.begin() + 1, log.end() - 1);
    }
    EXPECT_EQ(heard, want);
    EXPECT_GE(nTurns, 2) << "a turn takes no more than its bound";
    EXPECT_TRUE(gate->Drained());

    // The queue full again, the stop: what was fetched before it reaches its
    // task, whether the wait runs the turn asked for or the hand-over the
    // thread ends with takes it.
    gate->Give(nFirst, kMax + 1);
    ASSERT_TRUE(WaitUntil([&] {
        return thread.QueuedCount() == TGUISGProcessThread::kMaxQueued &&
               gate->CallsNow() == nFirst + kMax + 1;
    }));
    log.clear();
    end.Run();
    want.clear();
    for (int i = nFirst; i < nFirst + kMax + 1; ++i) want.push_back("a:2:n" + std::to_string(i));
    heard.clear();
    int nDepth = 0;
    for (const std::string& line : log) {
        if (line == "[" || line == "]") {
            nDepth += line == "[" ? 1 : -1;
            EXPECT_TRUE(nDepth == 0 || nDepth == 1);
            continue;
        }
        EXPECT_EQ(nDepth, 1) << "outside a batch: " << line;
        heard.push_back(line);
    }
    EXPECT_EQ(nDepth, 0);
    EXPECT_EQ(heard, want);
    // A turn still posted finds nothing left.
    log.clear();
    dispatcher.ServePosted();
    EXPECT_TRUE(log.empty());
}
