#pragma once
// An FTP connection group: downloads one FTP URL for a subtask through its
// FTP logic connections, as the HTTP group does for an HTTP URL. The first
// connection learns the file size with SIZE ("getinfofirst"); then the group
// opens its full number of connections. It restarts failed connections,
// decides when the group ends, and answers its owner with 0, 501, 503, 505,
// 506 or -1.
//
// Created, initialised, driven and deleted by its subtask; process thread only.

#include <cstdint>

#include "CDGStateConnGroup.h"

class CDGFtpLogicConnection;
class CDGFtpGroupStateTable;

// The two-word event a group state's service receives.
struct stFtpGroupEvent_t {
    uint32_t uiCode;
    void* pEventBody;
};

class CDGFtpLogicConnGroup
    : public CDGStateConnGroup<CDGFtpLogicConnGroup, stFtpGroupEvent_t, CDGFtpGroupStateTable> {
public:
    CDGFtpLogicConnGroup();
    ~CDGFtpLogicConnGroup() override;

    // Base init, then Init state, flow from the record's flow flag. 0 or the base's code.
    int init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask) override;
    void fini() override;
    // Deletes `pConn` (when given) and decides the group's stop code.
    int HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) override;
    // A new FTP logic connection, owned by the caller; null without memory.
    CDGLogicConnection* CreateLogicConnection() override;

    // Replaces a failed connection by a new one under the same identity and
    // flow mode, while the retry budget lasts. Group code.
    int HandleConnectionRetry(CDGLogicConnection* pConn);
    // Marks `pConn` as without a piece: 506 once no connection has one, else 0.
    int HandleNewPieceFail(CDGLogicConnection* pConn) override;
    // A connection has piece work until it found none.
    bool HasPieceWork(CDGLogicConnection* pConn) override;
};
