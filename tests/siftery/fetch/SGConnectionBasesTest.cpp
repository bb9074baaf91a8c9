// The shared parts of Siftery's page connections and groups: the group's
// list and its stop-all rule, the identification texts, refused state
// changes and the direct subtask's connection limit.

#include <gtest/gtest.h>

#include "CSGConnectionManager.h"
#include "CSGLogicConnGroup.h"
#include "CSGTask.h"
#include "CSGTaskManager.h"
#include "directsubtask/CSGDirectSubtask.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "httpconnection/CSGHttpStates.h"

namespace {

using namespace siftery;

// Stops at once (607) or waits for a pending operation (0).
class CStubConnection : public CSGLogicConnection {
public:
    // Only the stop request gets the configurable answer; other events return 0.
    int ProcessEvent(uint32_t uiEventCode, stStdEvent_t*) override {
        return uiEventCode == ET_STOP_TASK_REQ ? m_nStopAnswer : 0;
    }
    int m_nStopAnswer = 607;
};

class CStubGroup : public CSGLogicConnGroup {
public:
    CSGLogicConnection* CreateLogicConnection() override { return new CStubConnection(); }
};

// Members are destroyed in reverse order, so the group goes before the task and the two managers
// it points to.
struct SGConnectionBases : ::testing::Test {
    CSGTaskManager taskManager;
    CSGConnectionManager manager;
    CSGTask task;
    CStubGroup group;

    void SetUp() override {
        manager.SetEnvironment(&taskManager, nullptr);
        group.m_pBelongTask = &task;
        group.m_pConnManager = &manager;
        // The subtask type and group number set here reappear as SK1 and GP1 in the identification
        // texts.
        group.m_stConnGroupInfo = stConnGroupInfo_t{1, 1, SG_SUBTASK_DIRECT, 20, 3, 0, 90};
    }
    CStubConnection* Add() {
        // Starts at a value that is not a success, so a CreateConnection that leaves it untouched
        // is noticed.
        int nResult = -99;
        // The cast holds because CStubGroup makes CStubConnection objects and nothing else.
        auto* p = static_cast<CStubConnection*>(manager.CreateConnection(&group, nullptr, &nResult));
        EXPECT_EQ(nResult, 0);
        return p;
    }
};

// After the three Adds the list runs c, b, a. The test then removes the tail, the head and the
// last one, so each end is moved once and the list finally becomes empty.
TEST_F(SGConnectionBases, NewConnectionsGoToTheHeadAndRemovalKeepsTheTail) {
    CStubConnection* a = Add();
    CStubConnection* b = Add();
    CStubConnection* c = Add();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(group.m_pHead, c);
    EXPECT_EQ(group.m_pTail, a);
    EXPECT_EQ(group.GetConnectionCount(), 3);
    EXPECT_STREQ(a->GetIDInfo(), "(ETK0,SK1,GP1,CN1)");
    // Removing the tail leaves it on the middle one.
    ASSERT_EQ(manager.DeleteConnection(a->GetConnID(), a->GetConnSeq(), &group), 0);
    EXPECT_EQ(group.m_pTail, b);
    ASSERT_EQ(manager.DeleteConnection(c->GetConnID(), c->GetConnSeq(), &group), 0);
    EXPECT_EQ(group.m_pHead, b);
    // With one connection left, head and tail have to be the same object.
    EXPECT_EQ(group.m_pTail, b);
    ASSERT_EQ(manager.DeleteConnection(b->GetConnID(), b->GetConnSeq(), &group), 0);
    EXPECT_EQ(group.m_pHead, nullptr);
    EXPECT_EQ(group.m_pTail, nullptr);
    EXPECT_EQ(group.GetConnectionCount(), 0);
    // Removing from the empty list is an error and not a silent success.
    EXPECT_EQ(group.RemoveConnection(1, 1), -1);
}

TEST_F(SGConnectionBases, StopAllAnswersTheCodeOnlyWhenEveryConnectionStopped) {
    Add();
    Add();
    // Both stubs answer 607, so the group reports the code it was given and is empty afterwards.
    EXPECT_EQ(group.StopAllConnections(501), 501);
    EXPECT_EQ(group.GetConnectionCount(), 0);
    Add();
    CStubConnection* pWaiting = Add();
    pWaiting->m_nStopAnswer = 0;
    // One of two connections still waits. The result is 0, the stopped one is removed and the
    // waiting one stays in the list.
    EXPECT_EQ(group.StopAllConnections(501), 0);
    EXPECT_EQ(group.GetConnectionCount(), 1);
    EXPECT_EQ(group.m_pHead, pWaiting);
    // The reason is kept in the group while a connection is still pending.
    EXPECT_EQ(group.m_nStopReason, 501);
}

TEST_F(SGConnectionBases, IdentityTextsNameAnUnknownSubtaskTypeSK0) {
    group.m_stConnGroupInfo.eSubTaskType = 0;
    // The text is stored, not made on demand, so it has to be rebuilt after the type has changed.
    group.BuildGroupIDPrintInfo();
    EXPECT_STREQ(group.GetIDInfo(), "(ETK0,SK0,GP1)");
    CStubConnection* p = Add();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->GetIDInfo(), "(ETK0,SK0,GP1,CN1)");
}

TEST_F(SGConnectionBases, StaleAndOutOfRangeIdentitiesFindNothing) {
    CStubConnection* p = Add();
    stConnParent_t stParent{};
    EXPECT_EQ(manager.GetConnectionParentInfo(p->GetConnID(), p->GetConnSeq(), &stParent), 0);
    EXPECT_EQ(stParent.nGroupID, 1);
    // The same index with the next sequence number has to miss, or an old identity could reach a
    // newer connection.
    EXPECT_EQ(manager.GetConnectionParentInfo(p->GetConnID(), p->GetConnSeq() + 1, &stParent), -1);
    EXPECT_EQ(manager.GetConnection(0, 1), nullptr);
    EXPECT_EQ(manager.GetConnection(1001, 1), nullptr);
    // A re-creation under a live identity is refused.
    int nResult = 0;
    // Passes the identity of p, which still exists; the result has to be null and not a second
    // connection.
    EXPECT_EQ(manager.CreateConnection(&group, p->m_stConnInfo, &nResult), nullptr);
}

TEST(SGHttpStates, ATransitionFromAStateNotAcceptedLeavesTheConnectionAlone) {
    CSGHttpLogicConnection conn;
    conn.SetState(GetHttpState(SG_HTTP_STATE_INIT), "STATE_INIT");
    // For each of these targets a transition from INIT is refused. State pointer and state name
    // are both checked, since they are set together and must not drift apart.
    for (int nTo : {SG_HTTP_STATE_INIT, SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READBODY,
                    SG_HTTP_STATE_READBODYOK, SG_HTTP_STATE_DELETING, SG_HTTP_STATE_CHUNK,
                    SG_HTTP_STATE_READHEAD}) {
        EXPECT_EQ(GetHttpState(nTo)->transition(SG_HTTP_STATE_INIT, &conn), -1) << nTo;
        EXPECT_EQ(conn.m_pState, GetHttpState(SG_HTTP_STATE_INIT));
        EXPECT_STREQ(conn.m_szStateName, "STATE_INIT");
    }
    EXPECT_EQ(GetHttpState(SG_HTTP_STATE_READHEAD)->service(nullptr, ET_SCHEDULE_TIMEUP, nullptr), -1);
    EXPECT_STREQ(GetHttpStateName(SG_HTTP_STATE_CHUNK), "CSGHttpStateChunk");
}

TEST(SGDirectSubtask, ConnectionLimitsOutsideOneToAThousandBecomeTwenty) {
    // Covers zero, a value above the range and a negative one. Each round uses a new task because
    // init writes the corrected limit into the task's record.
    for (int32_t nMax : {0, 5000, -3}) {
        CSGTask task;
        task.GetTaskInfo().stDirectSubtaskProfile.nMaxConnPerGroup = nMax;
        CSGDirectSubtask subtask;
        subtask.init(&task);  // no connection manager: refused after the correction
        EXPECT_EQ(task.GetTaskInfo().stDirectSubtaskProfile.nMaxConnPerGroup, 20) << nMax;
    }
    CSGTask task;
    // 1000 is the upper end of the accepted range and has to stay as it is.
    task.GetTaskInfo().stDirectSubtaskProfile.nMaxConnPerGroup = 1000;
    CSGDirectSubtask subtask;
    subtask.init(&task);
    EXPECT_EQ(task.GetTaskInfo().stDirectSubtaskProfile.nMaxConnPerGroup, 1000);
}

}  // namespace
