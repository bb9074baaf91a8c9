// The logic connection and group bases: identities and ID texts, the group's
// list, its stop rule, the connection table's counters and the state-table
// framework every machine is built on.

#include <gtest/gtest.h>

#include <memory>

#include "CDGConnectionManager.h"
#include "CDGLogicConnGroup.h"
#include "SocketTestSupport.h"
#include "connection/CStateTable.h"

using namespace sockettest;

namespace {

// A connection whose answer to stop is scripted: non-zero stops at once, 0
// reports later.
class CScriptedConnection : public CDGLogicConnection {
public:
    int ProcessEvent(uint32_t uiCode) override {
        // Stop requests are counted so that a test can tell whether the group asked this
        // connection at all.
        if (uiCode == STOP_TASK) ++m_nStops;
        return uiCode == STOP_TASK ? m_nStopAnswer : 0;
    }
    int m_nStopAnswer = CONN_STOPPED;
    int m_nStops = 0;
};

class CScriptedGroup : public CDGLogicConnGroup {
public:
    // Add casts what CreateConnection returns to CScriptedConnection, which holds only as long as
    // this factory makes that type.
    CDGLogicConnection* CreateLogicConnection() override { return new CScriptedConnection(); }
};

// Gives each test a fresh connection table and one group of at most five connections. The group
// and its connections keep pointers to m_proxy, so it has to live as long as they do. Tests that
// need other limits set up further groups with Init and must clean those up themselves, since
// TearDown finishes m_group alone.
class CDGLogicConnGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        stServiceProviderCfg_t cfg{};
        m_manager.init(cfg);
        Init(m_group, 1, DG_SUBTASK_TYPE_URL, 5);
    }
    void Init(CScriptedGroup& group, int32_t nGroupID, int32_t eKind, uint32_t uiMax) {
        stConnGroupInfo_t info{};
        info.nGroupID = nGroupID;
        info.uiGroupSeq = 1;
        info.eSubTaskType = eKind;
        info.uiMaxConnections = uiMax;
        info.uiRetryTimes = 3;
        std::strcpy(info.sURL, "http://example.invalid/a.mp3");
        // The tests never delete this record themselves; they call fini on the groups set up with
        // one.
        info.pUrlAddress = new url_addr();
        info.uiConnectTimeout = 30;
        group.SetBelongTaskInfo(3, 11, &m_proxy);
        // The task is the address of a plain int: CreateConnection refuses a null task, and these
        // tests have no real one to give.
        ASSERT_EQ(group.init(info, reinterpret_cast<IDGConnTask*>(&m_nTask)), 0);
        group.SetConnectionManager(&m_manager);
    }
    // Returns null when the manager refuses, for a full group, a full table or a missing task, so
    // callers that expect success have to check. The answer is set after creation because the
    // factory takes no arguments.
    CScriptedConnection* Add(CScriptedGroup& group, int nStopAnswer) {
        auto* p = static_cast<CScriptedConnection*>(m_manager.CreateConnection(&group));
        if (p != nullptr) p->m_nStopAnswer = nStopAnswer;
        return p;
    }
    void TearDown() override {
        for (int i = 1; i <= CDGConnectionManager::MAX_CONN_NUM; ++i) {
            stConnParent_t st;
            // A connection is found only by its exact ID and sequence, so both are tried.
            // Sequences grow with creations, and up to 63 covers the few connections a test leaves
            // behind. The test that fills the table goes far beyond that and deletes its own.
            for (uint32_t s = 1; s < 64; ++s)
                if (m_manager.GetConnectionParentInfo(i, s, &st) == 0)
                    m_manager.DeleteConnection(i, s, nullptr);
        }
        m_group.fini();
    }

    CLogCapture m_log;
    CDGConnectionManager m_manager;
    CScriptedGroup m_group;
    stProxyProfile_t m_proxy{};
    int m_nTask = 0;
};

// The two known kinds print as SK1 and SK2. Kind 5 is neither, so its texts fall back to SK0 and
// the group logs the unexpected kind, which the last check looks for.
TEST_F(CDGLogicConnGroupTest, IdentityTextsFollowTaskSubtaskGroupAndConnection) {
    struct {
        int32_t nTask, eKind, nGroup, nConn;
        const char* szConn;
        const char* szGroup;
    } cases[] = {
        {3, DG_SUBTASK_TYPE_URL, 1, 7, "(ETK3,SK1,GP1,CN7)", "(ETK3,SK1,GP1)"},
        {7, DG_SUBTASK_TYPE_TRN, 3, 12, "(ETK7,SK2,GP3,CN12)", "(ETK7,SK2,GP3)"},
        {300, 5, 50, 1000, "(ETK300,SK0,GP50,CN1000)", "(ETK300,SK0,GP50)"},
    };
    url_addr url;
    for (const auto& c : cases) {
        CDGLogicConnection conn;
        stConnInfo_t st = MakeConnInfo(&url, c.nConn, 1);
        st.stParent.nTaskID = c.nTask;
        st.stParent.eSubTaskType = c.eKind;
        st.stParent.nGroupID = c.nGroup;
        ASSERT_EQ(conn.init(st), 0);
        // A connection's text is built by this separate call after init, whereas the group below
        // has its text after init without one.
        conn.BuildConnIDPrintInfo();
        EXPECT_STREQ(conn.GetIDText(), c.szConn);

        CScriptedGroup group;
        stConnGroupInfo_t info{};
        info.nGroupID = c.nGroup;
        info.eSubTaskType = c.eKind;
        info.pUrlAddress = new url_addr();
        group.SetBelongTaskInfo(c.nTask, 1, nullptr);
        ASSERT_EQ(group.init(info, nullptr), 0);
        EXPECT_STREQ(group.GetIDText(), c.szGroup);
        group.fini();
    }
    EXPECT_TRUE(
        m_log.Contains("Defence Code Check, unexpect subtasktype 5 in "
                       "<CDGLogicConnGroup::BuildGroupIDPrintInfo>"));
}

TEST_F(CDGLogicConnGroupTest, RecordsWithoutParsedUrlAreRefused) {
    CDGLogicConnection conn;
    EXPECT_EQ(conn.init(MakeConnInfo(nullptr, 1, 1)), -1);
    EXPECT_TRUE(m_log.Contains(
        "Defence Code Check, m_stConnInfo.pUrlAddress is null in CDGLogicConnection::init."));
    CScriptedGroup group;
    stConnGroupInfo_t info{};
    // The null task is not what is refused here: the identity test passes one too and init returns
    // 0. It is the zeroed record's null pUrlAddress.
    EXPECT_EQ(group.init(info, nullptr), -1);
    EXPECT_TRUE(m_log.Contains(
        "Defence Code Check, m_stConnGroupInfo.pUrlAddress is null in CDGLogicConnGroup::init."));
}

TEST_F(CDGLogicConnGroupTest, NewConnectionCarriesGroupRecordAndParent) {
    CScriptedConnection* p = Add(m_group, CONN_STOPPED);
    ASSERT_NE(p, nullptr);
    const stConnInfo_t& st = p->m_stConnInfo;
    EXPECT_EQ(st.nConnID, 1);
    EXPECT_EQ(st.uiConnSeq, 1u);
    EXPECT_EQ(st.uiReservedMarker, static_cast<uint32_t>(DG_CONNINFO_MARKER));
    EXPECT_STREQ(st.sURL, "http://example.invalid/a.mp3");
    EXPECT_EQ(st.pstProxyInfo, &m_proxy);
    EXPECT_EQ(st.uiConnectTimeout, 30u);
    // The connection shares the group's parsed address, as it does the proxy record, instead of
    // having a copy. Both must therefore outlive the connection.
    EXPECT_EQ(st.pUrlAddress, m_group.m_stConnGroupInfo.pUrlAddress);
    stConnParent_t parent{};
    ASSERT_EQ(m_manager.GetConnectionParentInfo(1, 1, &parent), 0);
    EXPECT_EQ(parent.nTaskID, 3);
    EXPECT_EQ(parent.uiTaskSeq, 11u);
    EXPECT_EQ(parent.eSubTaskType, DG_SUBTASK_TYPE_URL);
    EXPECT_EQ(parent.nGroupID, 1);
    // The ID alone is not enough: slot 1 is in use, but with sequence 1, so asking for sequence 2
    // fails.
    EXPECT_EQ(m_manager.GetConnectionParentInfo(1, 2, &parent), -1);
    EXPECT_EQ(m_group.m_nConnCounts, 1);
    EXPECT_TRUE(
        m_log.Contains("(ETK3,SK1,GP1,CN1) being created successfully and come to Init status"));
    EXPECT_TRUE(
        m_log.Contains("Status Info, Connection(1, 1) is created by Connection Manager Success!"));
}

TEST_F(CDGLogicConnGroupTest, FullGroupAndMissingTaskCreateNothing) {
    CScriptedGroup small;
    // With a limit of one, the second Add is refused by the group although the table has plenty of
    // room.
    Init(small, 2, DG_SUBTASK_TYPE_TRN, 1);
    ASSERT_NE(Add(small, CONN_STOPPED), nullptr);
    EXPECT_EQ(Add(small, CONN_STOPPED), nullptr);
    EXPECT_EQ(small.m_nConnCounts, 1);

    CScriptedGroup orphan;
    Init(orphan, 3, DG_SUBTASK_TYPE_TRN, 2);
    // Cleared after init, so that the refusal comes from CreateConnection and not from setting up
    // the group.
    orphan.m_pBelongTask = nullptr;
    EXPECT_EQ(Add(orphan, CONN_STOPPED), nullptr);
    EXPECT_TRUE(m_log.Contains(
        "Defence Code Check, m_pBelongTask is null in CDGConnectionManager::CreateConnection"));
    // The one connection is the first of small; neither refused creation took up a slot.
    EXPECT_EQ(m_manager.GetConnectionCount(), 1);
    // small and orphan are locals, so their connection and their records have to go before the
    // test returns; TearDown would come too late.
    m_manager.DeleteConnection(1, 1, &small);
    small.fini();
    orphan.fini();
}

TEST_F(CDGLogicConnGroupTest, GroupStopRuleLetsTheLastConnectionDecide) {
    // 501 with others left: go on with them.
    CScriptedConnection* a = Add(m_group, 0);
    CScriptedConnection* b = Add(m_group, 0);
    ASSERT_TRUE(a && b);
    // The result 0 means the group goes on: a is taken off the list, and b is not even asked to
    // stop.
    EXPECT_EQ(m_group.HandleConnectionStop(a, GRP_STOP_RETRY), 0);
    EXPECT_EQ(m_group.m_nConnCounts, 1);
    EXPECT_EQ(b->m_nStops, 0);
    EXPECT_TRUE(m_log.Contains("There is still have 1 connection in group(1)"));
    EXPECT_TRUE(m_log.Contains("--------- Group(1) Detail Report Start ---------"));
    // The last one with 501: the group reports 501.
    EXPECT_EQ(m_group.HandleConnectionStop(b, GRP_STOP_RETRY), GRP_STOP_RETRY);
    EXPECT_EQ(m_group.m_nConnCounts, 0);
    // Nothing left and no reason: internal failure.
    EXPECT_EQ(m_group.HandleConnectionStop(nullptr, -2), -1);
    EXPECT_TRUE(
        m_log.Contains("Defence Code Check, m_nStopReason is invalid in "
                       "CDGLogicConnGroup::HandleConnectionStop."));
}

// Three connections show both outcomes. a reports the stop, and d, which stops at once, goes in
// both cases. If b stops at once too, the group is finished and returns the request code. If b
// answers 0, the group returns 0 and keeps b until it reports for itself.
TEST_F(CDGLogicConnGroupTest, OtherCodesStopTheRestAtOnceOrWaitForTheSlowOne) {
    struct {
        int nOtherAnswer;
        int nExpected;
    } cases[] = {{CONN_STOPPED, GRP_STOP_REQUEST}, {0, 0}};
    for (const auto& c : cases) {
        CScriptedConnection* a = Add(m_group, 0);
        CScriptedConnection* b = Add(m_group, c.nOtherAnswer);
        CScriptedConnection* d = Add(m_group, CONN_STOPPED);
        ASSERT_TRUE(a && b && d);
        EXPECT_EQ(m_group.HandleConnectionStop(a, GRP_STOP_REQUEST), c.nExpected);
        if (c.nOtherAnswer == 0) {
            EXPECT_EQ(b->m_nStops, 1);  // otherwise deleted already
        }
        // The reason is kept in the group even while it still waits for b.
        EXPECT_EQ(m_group.m_nStopReason, GRP_STOP_REQUEST);
        // The ones that stopped at once are gone, the waiting one stays.
        EXPECT_EQ(m_group.m_nConnCounts, c.nOtherAnswer == 0 ? 1 : 0);
        if (c.nOtherAnswer == 0) {
            // Its later result decides.
            EXPECT_EQ(m_group.HandleConnectionStop(b, CONN_STOPPED), CONN_STOPPED);
        }
        // Both cases run on the same group, so the first has to leave it empty for the counts of
        // the second to hold.
        EXPECT_EQ(m_group.m_nConnCounts, 0);
    }
}

TEST_F(CDGLogicConnGroupTest, RemovingAnUnknownConnectionKeepsTheList) {
    CScriptedConnection* a = Add(m_group, 0);
    CScriptedConnection* b = Add(m_group, 0);
    ASSERT_TRUE(a && b);
    // The ID exists but the sequence is one too high, so nothing may be unlinked and the count
    // stays at 2.
    EXPECT_EQ(m_group.RemoveConnection(a->GetConnID(), a->GetConnSeq() + 1), -1);
    EXPECT_TRUE(m_log.Contains("Connection cann't be found in list. it's internal error."));
    EXPECT_EQ(m_group.m_nConnCounts, 2);
    // Head and tail stay right when the tail goes.
    EXPECT_EQ(m_group.m_pConnListTail, a);
    ASSERT_EQ(m_manager.DeleteConnection(a->GetConnID(), a->GetConnSeq(), &m_group), 0);
    EXPECT_EQ(m_group.m_pConnListHead, b);
    EXPECT_EQ(m_group.m_pConnListTail, b);
    // The same pair a second time finds slot 1 empty. The call with (2, 9) below finds slot 2 in
    // use under another sequence and must leave b alone; the two log texts tell these cases apart.
    EXPECT_EQ(m_manager.DeleteConnection(1, 1, &m_group), -1);
    EXPECT_TRUE(m_log.Contains("Connection has been delete. ConnectionID 1 "));
    EXPECT_EQ(m_manager.DeleteConnection(2, 9, &m_group), -1);
    EXPECT_TRUE(m_log.Contains("Connection has been delete.ConnSeq is mismatch. ConnectionID 2 "));
}

TEST_F(CDGLogicConnGroupTest, ReCreatingUnderOldIdentityKeepsCounters) {
    CScriptedConnection* a = Add(m_group, 0);
    ASSERT_NE(a, nullptr);
    Add(m_group, 0);
    // Both counters are read before the deletion, so the comparisons below cover the deletion and
    // the re-creation together: neither may move what the next ordinary connection gets.
    const int32_t nNextID = m_manager.GetNextFreeID();
    const uint32_t uiNextSeq = m_manager.GetNextConnSeq();
    ASSERT_EQ(m_manager.DeleteConnection(1, 1, &m_group), 0);
    CDGLogicConnection* again = m_manager.CreateConnection(&m_group, 1, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetConnID(), 1);
    EXPECT_EQ(again->GetConnSeq(), 1u);
    EXPECT_EQ(m_manager.GetNextFreeID(), nNextID);
    EXPECT_EQ(m_manager.GetNextConnSeq(), uiNextSeq);
    // A live identity is never overwritten; bad identities are refused.
    EXPECT_EQ(m_manager.CreateConnection(&m_group, 1, 1), nullptr);
    // Valid IDs run from 1 to 1000. 0 and 1001 lie just outside, and each is refused with its own
    // message.
    EXPECT_EQ(m_manager.CreateConnection(&m_group, 0, 4), nullptr);
    EXPECT_TRUE(m_log.Contains("Defence Code Check, v_nConnID = 0 or v_uiConnSeq = 0"));
    EXPECT_EQ(m_manager.CreateConnection(&m_group, 1001, 4), nullptr);
    EXPECT_TRUE(m_log.Contains("Defence Code Check, v_nConnID > MaxConns"));
}

TEST_F(CDGLogicConnGroupTest, TableFullThenDeleteGivesFreedIdANewSequence) {
    CScriptedGroup big;
    // A group of its own is needed because m_group's limit of 5 would stop the loop long before
    // the table is full.
    Init(big, 4, DG_SUBTASK_TYPE_URL, 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_NE(Add(big, 0), nullptr) << i;
    // 0 says that no ID is left, which cannot be mistaken for a slot since IDs start at 1.
    EXPECT_EQ(m_manager.GetNextFreeID(), 0);
    EXPECT_EQ(Add(big, 0), nullptr);
    EXPECT_TRUE(
        m_log.Contains("Create a new connection failed for connection full! max connections 1000"));
    // Deleting the last-created connection must not bring back its exact pair.
    ASSERT_EQ(m_manager.DeleteConnection(1000, 1000, &big), 0);
    CDGLogicConnection* p = Add(big, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetConnID(), 1000);
    // The thousand creations used sequences 1 to 1000 and the refused one used none, so the freed
    // ID comes back with 1001. Whoever still holds the old pair (1000, 1000) then gets null
    // instead of the new connection.
    EXPECT_EQ(p->GetConnSeq(), 1001u);
    EXPECT_EQ(m_manager.GetConnection(1000, 1000), nullptr);
    EXPECT_EQ(m_manager.GetConnection(0, 1), nullptr);
    EXPECT_TRUE(m_log.Contains("ConnectionManager process an invalid connection id!"));
    // Each slot's sequence equals its ID except for the last, which was made anew with 1001. The
    // connections go before fini because big is a local and TearDown would not reach these
    // sequences.
    for (int i = 1; i <= 1000; ++i)
        m_manager.DeleteConnection(i, i == 1000 ? 1001 : static_cast<uint32_t>(i), &big);
    EXPECT_EQ(m_manager.GetConnectionCount(), 0);
    big.fini();
}

// A two-state machine on the state framework, as the kinds build theirs.
class CToyState;
class CToyConnection : public CDGLogicConnection {
public:
    // Points at a state shared by all owners, so a connection must never delete it.
    CToyState* m_pCurState = nullptr;
};
// States keep no data about a connection; the owner comes in with each call. transition is called
// on the state to be entered, with the index of the state being left, and answers 0 or -1.
class CToyState {
public:
    virtual ~CToyState() = default;
    virtual int service(CToyConnection* pOwner, uint32_t uiCode) = 0;
    virtual int transition(int nFrom, CToyConnection* pOwner) = 0;
};
class CToyStateInit;
class CToyStateRunning;
// Declared ahead because the states take their names from the table, while the table needs the
// complete state types.
kitholm::CStateTable<CToyState, 2>& ToyTable();

class CToyStateInit : public CToyState {
public:
    int service(CToyConnection*, uint32_t) override { return 0; }
    int transition(int nFrom, CToyConnection* pOwner) override {
        // Checked before the owner is touched, so a refused change leaves its current state as it
        // was.
        if (nFrom != 1) {
            KH_LOG(LOG_LEVEL_ERR, "%s can not change from %s to CToyStateInit", pOwner->GetIDText(),
                   ToyTable().GetName(nFrom));
            return -1;
        }
        pOwner->m_pCurState = this;
        pOwner->LogStateChange(ToyTable().GetName(nFrom), ToyTable().GetName(0));
        return 0;
    }
};
class CToyStateRunning : public CToyState {
public:
    int service(CToyConnection*, uint32_t) override { return 0; }
    int transition(int nFrom, CToyConnection* pOwner) override {
        if (nFrom != 0) {
            KH_LOG(LOG_LEVEL_ERR, "%s can not change from %s to CToyStateRunning",
                   pOwner->GetIDText(), ToyTable().GetName(nFrom));
            return -1;
        }
        pOwner->m_pCurState = this;
        pOwner->LogStateChange(ToyTable().GetName(nFrom), ToyTable().GetName(1));
        return 0;
    }
};
kitholm::CStateTable<CToyState, 2>& ToyTable() {
    // Built once, at the first call. The state constructors must not call ToyTable, since entering
    // this initialization again from within itself is undefined; transition may, as it runs later.
    static kitholm::CStateTable<CToyState, 2> table = [] {
        kitholm::CStateTable<CToyState, 2> t;
        // The indexes 0 and 1 are repeated as literals in the two transition methods, so changing
        // the order here means changing them there.
        t.Set(0, "CToyStateInit", kitholm::StateInstance<CToyStateInit>());
        t.Set(1, "CToyStateRunning", kitholm::StateInstance<CToyStateRunning>());
        return t;
    }();
    return table;
}

TEST_F(CDGLogicConnGroupTest, StatesAreSharedSingletonsAndRefuseBadTransitions) {
    auto& table = ToyTable();
    EXPECT_EQ(table.Find("CToyStateRunning"), kitholm::StateInstance<CToyStateRunning>());
    EXPECT_EQ(table.Find("nothing"), nullptr);
    EXPECT_STREQ(table.GetName(1), "CToyStateRunning");
    // Index 7 is past the two states, yet GetName must still return a usable string, because the
    // refusal messages print it with %s.
    EXPECT_STREQ(table.GetName(7), "");
    EXPECT_EQ(table.IndexOf(table.GetState(1)), 1);

    url_addr url;
    CToyConnection a, b;
    ASSERT_EQ(a.init(MakeConnInfo(&url, 7, 1)), 0);
    ASSERT_EQ(b.init(MakeConnInfo(&url, 8, 1)), 0);
    a.BuildConnIDPrintInfo();
    b.BuildConnIDPrintInfo();
    // The first state is assigned directly: the transition of CToyStateInit accepts nothing but a
    // change from state 1.
    a.m_pCurState = b.m_pCurState = table.GetState(0);
    ASSERT_EQ(table.GetState(1)->transition(0, &a), 0);
    // One instance serves both owners; only a's current state moved.
    EXPECT_EQ(a.m_pCurState, table.GetState(1));
    EXPECT_EQ(b.m_pCurState, table.GetState(0));
    EXPECT_TRUE(m_log.Contains("(ETK3,SK1,GP1,CN7) change from CToyStateInit to CToyStateRunning"));
    // Running -> Running is not a transition of this machine.
    EXPECT_EQ(table.GetState(1)->transition(1, &a), -1);
    EXPECT_TRUE(m_log.Contains(
        "(ETK3,SK1,GP1,CN7) can not change from CToyStateRunning to CToyStateRunning"));
    EXPECT_EQ(a.m_pCurState, table.GetState(1));
}

}  // namespace
