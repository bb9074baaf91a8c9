// A task's progress as the task manager's clock makes it: each of the direct
// subtask's traffic counters goes into a ring of its own each tick, and its
// field is the average over the last five ticks. The test plays both the
// process thread and the clock, so no second is waited for. And the event
// pool as the task manager shares it out: site parsing, which waits for room
// itself, fills no more than three quarters of it with events the program
// has not read, so that a page of thousands of nodes never starves the
// engine's own answers and the fetch of its next page.

#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "CSGConnectionManager.h"
#include "CSGLogicConnection.h"
#include "CSGParsingManager.h"
#include "CSGTask.h"
#include "CSGTaskManager.h"
#include "ChechHealthParam.h"
#include "ISGEventLoop.h"
#include "SGEvent.h"
#include "asynch/CAsynchIOService.h"
#include "directsubtask/CSGDirectSubtask.h"
#include "memory/CMemoryManager.h"

namespace {

using namespace siftery;

// The process thread's queues as the task manager's connector sees them.
// Output events are read at once, or, with bUnread, kept unread (holding
// their pool events) until the loop goes.
class CIdleLoop final : public ISGEventLoop {
public:
    explicit CIdleLoop(int nPoolID, bool bUnread = false)
        : m_nPoolID(nPoolID), m_bUnread(bUnread) {}
    ~CIdleLoop() {
        for (ACE_Message_Block* pmb : m_vOutput) {
            FreeEventPayload(EventOf(pmb));
            GiveEvent(pmb, m_nPoolID);
        }
        ACE_Message_Block* pmb = nullptr;
        while (kitholm::TakeHeadWithin(&m_queue, &pmb, 0) == 0) {
            FreeEventPayload(EventOf(pmb));
            GiveEvent(pmb, m_nPoolID);
        }
    }
    kitholm::MessageQueue* GetEventQueue() override { return &m_queue; }
    bool IsLoopRunning() const override { return true; }
    bool IsLoopThread() const override { return true; }
    int PutEvent(ACE_Message_Block* pmb) override { return kitholm::PutTailForced(&m_queue, pmb); }
    int PutEventNoWait(ACE_Message_Block* pmb) override { return PutEvent(pmb); }
    int PutEventForced(ACE_Message_Block* pmb) override { return PutEvent(pmb); }
    int PutOutputEvent(ACE_Message_Block* pmb) override {
        if (m_bUnread) {
            m_vOutput.push_back(pmb);
        } else {
            FreeEventPayload(EventOf(pmb));
            GiveEvent(pmb, m_nPoolID);
        }
        return 0;
    }
    int PutOutputEventForced(ACE_Message_Block* pmb) override { return PutOutputEvent(pmb); }
    size_t GetOutputEventCount() override { return m_vOutput.size(); }

    std::vector<ACE_Message_Block*> m_vOutput;

private:
    kitholm::MessageQueue m_queue;
    int m_nPoolID;
    bool m_bUnread;
};

struct CSGTaskClock : ::testing::Test {
    const int nPoolID = CMemoryManager::Instance()->CreatePool(
        "Standard Event Pool", 64, sizeof(stStdEvent_t), nullptr, true, true);
    CIdleLoop loop{nPoolID};
    kitholm::CAsynchIOService service;
    CSGConnectionManager connections;
    CSGParsingManager parsing;
    CSGTaskManager manager;
    int32_t nTask = 0;
    uint32_t uiSeq = 0;
    static constexpr uint32_t kGUI = 9;

    void SetUp() override {
        ASSERT_GT(nPoolID, 0);
        ASSERT_EQ(service.Open(64), 0);
        stSifteryProviderCfg_t cfg{};
        ASSERT_EQ(manager.init(cfg, nPoolID, &loop, &service, &connections, &parsing), 0);
        stTaskInfo_t info{};
        stTaskBasicProfile_t& basic = info.stTaskBasicProfile;
        basic.uiGUITaskID = kGUI;
        std::snprintf(basic.sParserGlobalName, sizeof(basic.sParserGlobalName), "checkhealth");
        std::snprintf(basic.sParserFileName, sizeof(basic.sParserFileName), "checkhealth.psr");
        basic.eTaskType = SG_TASKTYPE_CHECKHEALTH;
        ASSERT_EQ(manager.NewTask(&info), 0);
        nTask = basic.nTaskID;
        uiSeq = basic.uiTaskSeq;
        ASSERT_EQ(manager.StartTask(nTask, uiSeq, kGUI), 0);
    }
    void TearDown() override {
        manager.fini();
        service.Close();
        CMemoryManager::Instance()->ReleasePool(nPoolID);
    }

    // One second: the subtask counted these bytes, then the clock ticked.
    void Second(uint32_t uiSent, uint32_t uiHead, uint32_t uiBody) {
        uint32_t* puiCounters = manager.FindTask(nTask, uiSeq)->GetDirectSubtask()->GetCounters();
        puiCounters[SG_COUNTER_SENT] += uiSent;
        puiCounters[SG_COUNTER_HEAD] += uiHead;
        puiCounters[SG_COUNTER_BODY] += uiBody;
        stStdEvent_t tick{};
        tick.uiEventCode = ET_SCHEDULE_TIMEUP;
        manager.ProcessTimeUp(&tick);
    }
    stTaskProgressInfo_t Progress() {
        stTaskProgressInfo_t p{};
        EXPECT_EQ(manager.GetTaskProgressInfo(nTask, uiSeq, kGUI, &p), 0);
        return p;
    }
};

TEST_F(CSGTaskClock, EachCounterIsAveragedOverTheLastFiveSecondsInItsOwnField) {
    // Steady traffic each second: 1,000 body bytes, 300 head bytes, 100 sent.
    const uint32_t uiBodyAverages[] = {200, 400, 600, 800, 1000, 1000, 1000};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i + 1);
        Second(100, 300, 1000);
        const stTaskProgressInfo_t p = Progress();
        EXPECT_EQ(p.uiRecvBodySpeed, uiBodyAverages[i]);
        EXPECT_EQ(p.uiRecvHeadSpeed, uiBodyAverages[i] * 3 / 10);
        EXPECT_EQ(p.uiSendSpeed, uiBodyAverages[i] / 10);
        EXPECT_EQ(p.uiReserved, 0u);
        EXPECT_EQ(p.nTaskStatus, SG_TASK_RUNNING);
    }
    // The traffic ends: each second the oldest one leaves the average.
    for (uint32_t uiLeft : {800u, 600u, 400u, 200u, 0u}) {
        SCOPED_TRACE(uiLeft);
        Second(0, 0, 0);
        const stTaskProgressInfo_t p = Progress();
        EXPECT_EQ(p.uiRecvBodySpeed, uiLeft);
        EXPECT_EQ(p.uiRecvHeadSpeed, uiLeft * 3 / 10);
        EXPECT_EQ(p.uiSendSpeed, uiLeft / 10);
    }
    // A burst in one second reads as a fifth of it for five seconds, its
    // remainder dropped, and not at all in the sixth.
    Second(0, 0, 4999);
    for (int i = 0; i < 4; ++i) Second(0, 0, 0);
    EXPECT_EQ(Progress().uiRecvBodySpeed, 999u);
    Second(0, 0, 0);
    EXPECT_EQ(Progress().uiRecvBodySpeed, 0u);
}

TEST(CSGTaskManagerPool, SiteParsingLeavesAQuarterOfThePoolToTheEngine) {
    const int nPoolID = CMemoryManager::Instance()->CreatePool(
        "Standard Event Pool", 64, sizeof(stStdEvent_t), nullptr, true, true);
    ASSERT_GT(nPoolID, 0);
    {
        CIdleLoop loop{nPoolID, true};
        kitholm::CAsynchIOService service;
        ASSERT_EQ(service.Open(64), 0);
        CSGConnectionManager connections;
        CSGParsingManager parsing;
        CSGTaskManager manager;
        stSifteryProviderCfg_t cfg{};
        cfg.EventPoolSize = 64;
        ASSERT_EQ(manager.init(cfg, nPoolID, &loop, &service, &connections, &parsing), 0);

        stNodeEventInfo_t info{};
        int nSent = 0;
        while (manager.HasEventRoom() &&
               manager.TryGuiEventResponse(ET_RUNTIME_NODE_CREATED, 0, 1, 1, 9, &info))
            ++nSent;
        EXPECT_EQ(nSent, 48);
        EXPECT_FALSE(manager.TryGuiEventResponse(ET_RUNTIME_NODE_CREATED, 0, 1, 1, 9, &info));

        // The engine's own answers and page requests still find events.
        manager.GuiEventResponse(ET_STOP_TASK_RSP, 0, 1, 1, 9, nullptr);
        EXPECT_EQ(loop.m_vOutput.size(), 49u);
        auto* pRequest = new stChechHealthParam_t();
        pRequest->SetURL("http://127.0.0.1/next.html");
        pRequest->bReleaseWhenDropped = true;  // the loop's drain frees it
        EXPECT_EQ(manager.SendGetPageToEngine(1, 1, 9, pRequest, false, true), 0);
        manager.fini();
        service.Close();
    }
    CMemoryManager::Instance()->ReleasePool(nPoolID);
}

}  // namespace
