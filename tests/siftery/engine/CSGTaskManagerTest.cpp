// The event pool as the task manager shares it out: site parsing, which
// waits for room itself, may fill no more than three quarters of it with
// events the program has not read; the rest stays for the engine's own
// answers and page requests, so that a page of thousands of nodes never
// starves the fetch of its own next page.

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "CSGConnectionManager.h"
#include "CSGParsingManager.h"
#include "CSGTaskManager.h"
#include "ChechHealthParam.h"
#include "ISGEventLoop.h"
#include "SGEvent.h"
#include "asynch/CAsynchIOService.h"
#include "memory/CMemoryManager.h"

namespace {

using namespace siftery;

// The process thread's queues with a program that reads nothing: output
// events stay, holding their pool events.
class CUnreadLoop final : public ISGEventLoop {
public:
    explicit CUnreadLoop(int nPoolID) : m_nPoolID(nPoolID) {}
    ~CUnreadLoop() {
        for (ACE_Message_Block* pmb : m_vOutput) {
            FreeEventPayload(EventOf(pmb));
            GiveEvent(pmb, m_nPoolID);
        }
        ACE_Message_Block* pmb = nullptr;
        while (kitholm::TakeHeadWithin(&m_queue, &pmb, 0) == 0) {
            delete static_cast<stChechHealthParam_t*>(EventOf(pmb)->pData);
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
        m_vOutput.push_back(pmb);
        return 0;
    }
    int PutOutputEventForced(ACE_Message_Block* pmb) override { return PutOutputEvent(pmb); }
    size_t GetOutputEventCount() override { return m_vOutput.size(); }

    std::vector<ACE_Message_Block*> m_vOutput;

private:
    kitholm::MessageQueue m_queue;
    int m_nPoolID;
};

TEST(CSGTaskManagerPool, SiteParsingLeavesAQuarterOfThePoolToTheEngine) {
    const int nPoolID = CMemoryManager::Instance()->CreatePool(
        "Standard Event Pool", 64, sizeof(stStdEvent_t), nullptr, true, true);
    ASSERT_GT(nPoolID, 0);
    {
        CUnreadLoop loop{nPoolID};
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
        EXPECT_EQ(manager.SendGetPageToEngine(1, 1, 9, pRequest, false, true), 0);
        manager.fini();
        service.Close();
    }
    CMemoryManager::Instance()->ReleasePool(nPoolID);
}

}  // namespace
