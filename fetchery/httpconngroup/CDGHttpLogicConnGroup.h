#pragma once
// An HTTP connection group: downloads one HTTP URL for a subtask through its
// HTTP logic connections. The first connection's response head gives the file
// size ("getinfofirst"); then the group opens its full number of connections.
// The group decides when a failed connection is restarted and when the whole
// group ends, and answers its owner with the group codes (501..508, -1).
//
// Created, initialised, driven and deleted by its subtask; process thread only.

#include <cstdint>

#include "CDGStateConnGroup.h"

class CDGHttpLogicConnection;
class CDGHttpGroupStateTable;

// The two-word event a group state's service receives.
struct stHttpGroupEvent_t {
    uint32_t uiCode;
    void* pEventBody;
};

class CDGHttpLogicConnGroup
    : public CDGStateConnGroup<CDGHttpLogicConnGroup, stHttpGroupEvent_t, CDGHttpGroupStateTable> {
public:
    CDGHttpLogicConnGroup();
    ~CDGHttpLogicConnGroup() override;

    // Base init, then Init state, flow from the record's flow flag. 0 or the
    // base's code.
    int init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask) override;
    // Base fini (frees the URL object); connections must be gone already.
    void fini() override;
    // Deletes `pConn` (when given) and decides the group's stop code.
    int HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) override;
    // A new HTTP logic connection, owned by the caller; null without memory.
    CDGLogicConnection* CreateLogicConnection() override;

    // Replaces a failed connection by a new one under the same identity,
    // handing its piece over (except in a chunked group). Group code.
    int HandleConnectionRetry(CDGLogicConnection* pConn, bool bCounted);

    uint8_t m_bChunked = 0;
    // The state from which this group last entered GetDataOk (a start there
    // goes back to it). Kept per group: groups of different tasks interleave.
    int32_t m_nGetDataOkFrom = -1;
};
