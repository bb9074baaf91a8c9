#pragma once
// The one connection group of a direct subtask: turns each page request
// into an HTTP connection, up to a maximum at a time, and decides what
// follows each connection's result: retry, follow a redirect, read the body,
// or hand the request back to the task. Every request it takes goes back to
// the task exactly once, or into the task's queue again. Process thread only.

#include <cstdint>
#include <string>

#include "CSGLogicConnGroup.h"

namespace siftery {

class CSGHttpGroupState;
class CSGHttpLogicConnection;

class CSGHttpLogicConnGroup : public CSGLogicConnGroup {
public:
    // Group results, and the stop codes of HandleConnectionStop.
    enum {
        GROUP_STOPPED_CODE = 501,
        GROUP_PAGE_DONE_CODE = 502,
        GROUP_RETRIES_USED_CODE = 503,
        CONN_RESULT_CONNECT_FAIL = 601,
    };

    CSGHttpLogicConnGroup();
    ~CSGHttpLogicConnGroup() override;

    int init(const stConnGroupInfo_t& stInfo, ISGConnTask* pTask) override;
    // Deletes the connections still in the list; their requests go back.
    void fini() override;
    int ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    int HandleConnectionStop(CSGLogicConnection* pConn, int nCode) override;
    CSGLogicConnection* CreateLogicConnection() override;
    int IsConnectionFull() override;
    void AddConnection(CSGLogicConnection* pConn) override { AddToGroupLink(pConn); }
    int RemoveConnection(int32_t nConnID, uint32_t uiConnSeq) override;
    void ReleaseConnection(CSGLogicConnection* pConn) override;

    void AddToGroupLink(CSGLogicConnection* pConn);
    int HandleConnectionRetry(CSGLogicConnection* pConn, bool bCounted);
    // Gives a request back to the task with `nResultCode` (0 keeps its own).
    void HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode);
    void SetState(CSGHttpGroupState* pState) { m_pState = pState; }

private:
    CSGHttpGroupState* m_pState = nullptr;
};

// The target of a Location against the URL that answered with it: an
// absolute URL stays, anything else is resolved by RFC 3986 (scheme, host
// and a non-default port of the base kept). Empty when the base has no
// "scheme://" or the result passes 1,024 bytes.
std::string ResolveRedirectUrl(const std::string& strBase, const std::string& strLocation);

}  // namespace siftery
