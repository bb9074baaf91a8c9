// The HTTP group's tick, driven by hand: each connection's read budget is
// renewed before the connection's own timer pass.

#include <gtest/gtest.h>

#include <cstring>

#include "../engine/SocketTestSupport.h"
#include "CDGConnectionManager.h"
#include "httpconngroup/CDGHttpGroupStates.h"
#include "httpconngroup/CDGHttpLogicConnGroup.h"
#include "httpconnection/CDGHttpLogicConnection.h"

using namespace sockettest;

namespace {

// Records, at its timer pass, whether the body state would start a read:
// no read pending and the budget not spent.
class CTickProbe : public CDGHttpLogicConnection {
public:
    int ProcessEvent(uint32_t uiCode, void* /*pValue*/) override {
        if (uiCode == ET_TIMER) {
            ++m_nTicks;
            m_bWouldRead = !IsReadPending() && !m_bReadLimited;
        }
        return 0;
    }
    int ProcessEvent(uint32_t uiCode) override { return ProcessEvent(uiCode, nullptr); }
    int m_nTicks = 0;
    bool m_bWouldRead = false;
};

class CProbeGroup : public CDGHttpLogicConnGroup {
public:
    CDGLogicConnection* CreateLogicConnection() override { return new CTickProbe(); }
};

}  // namespace

TEST(CDGHttpGroupTick, ConnectionThatSpentItsBudgetReadsAgainInTheSameTick) {
    CLogCapture log;
    CDGConnectionManager manager;
    stServiceProviderCfg_t cfg{};
    manager.init(cfg);
    CProbeGroup group;
    stConnGroupInfo_t info{};
    info.nGroupID = 1;
    info.uiGroupSeq = 1;
    info.eSubTaskType = DG_SUBTASK_TYPE_URL;
    info.uiMaxConnections = 2;
    std::strcpy(info.sURL, "http://127.0.0.1/a.mp3");
    info.pUrlAddress = new url_addr();
    ASSERT_TRUE(info.pUrlAddress->ParseUrl(info.sURL, 0));
    info.uiConnectTimeout = 30;
    stProxyProfile_t proxy{};
    int nTask = 0;
    group.SetBelongTaskInfo(3, 11, &proxy);
    ASSERT_EQ(group.init(info, reinterpret_cast<IDGConnTask*>(&nTask)), 0);
    group.SetConnectionManager(&manager);
    group.SetState(CDGHttpGroupStateTable::STATE_GETDATA);

    auto* pSpent = static_cast<CTickProbe*>(manager.CreateConnection(&group));
    ASSERT_NE(pSpent, nullptr);
    pSpent->m_uiReadLimitLeft = 0;
    pSpent->m_bReadLimited = 1;
    pSpent->m_uiRecvDataBytes = CDGHttpLogicConnection::READ_LIMIT_PER_TICK;

    stEventElement_t tick{};
    tick.uiEventCode = ET_TIMER;
    ASSERT_EQ(group.ProcessTimerEvent(&tick), 0);
    EXPECT_EQ(pSpent->m_nTicks, 1);
    EXPECT_TRUE(pSpent->m_bWouldRead);
    // The bytes of the past tick still reach the group's counters once.
    EXPECT_EQ(group.m_uiRecvDataBytes, uint32_t(CDGHttpLogicConnection::READ_LIMIT_PER_TICK));
    EXPECT_EQ(pSpent->m_uiReadLimitLeft, uint32_t(CDGHttpLogicConnection::READ_LIMIT_PER_TICK));

    manager.DeleteConnection(pSpent->GetConnID(), pSpent->GetConnSeq(), nullptr);
    group.fini();
}
