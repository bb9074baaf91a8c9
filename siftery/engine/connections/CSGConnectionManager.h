#pragma once
// The table of up to 1,000 page connections (ids 1..1000, a sequence number
// that rises with every new connection): creates them for their group,
// owns them and deletes them. Owned by the service provider; every call
// runs on the process thread (init and fini on the program thread while no
// engine thread runs).

#include <cstdint>

#include "CSGLogicConnection.h"
#include "SGConnParent.h"
#include "connection/CConnectionManager.h"

namespace siftery {

class CSGLogicConnGroup;
class CSGConnector;

class CSGConnectionManager final
    : public kitholm::CConnectionManager<CSGLogicConnection, CSGLogicConnGroup, SG_MAX_CONN_NUM>,
      public ISGConnectionParentLookup {
public:
    enum { RESULT_TABLE_FULL = 612, RESULT_GROUP_FULL = 613 };

    CSGConnectionManager();
    ~CSGConnectionManager();

    int init(const stSifteryProviderCfg_t& stCfg);
    void fini();
    // What every new connection is handed: the way to its task and the connector.
    void SetEnvironment(ISGConnTaskFinder* pTaskFinder, CSGConnector* pConnector) {
        m_pTaskFinder = pTaskFinder;
        m_pConnector = pConnector;
    }

    // A new connection for one request under the next free id; null with
    // *pnResult 612 (no id free), 613 (group full), -1 (init failed or no
    // task) or 0 (no object).
    CSGLogicConnection* CreateConnection(CSGLogicConnGroup* pGroup, stChechHealthParam_t* pRequest,
                                         int* pnResult);
    // Re-creates a connection under the id and sequence number of `stInfo`,
    // keeping its request and retry times.
    CSGLogicConnection* CreateConnection(CSGLogicConnGroup* pGroup, const stConnInfo_t& stInfo,
                                         int* pnResult);
    int GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq,
                                stConnParent_t* pParent) override;
    // The live connection of the pair; a parked one counts as gone.
    CSGLogicConnection* GetConnection(int32_t nConnID, uint32_t uiConnSeq);
    // Deletes a connection its group lets go. One with a read or write still
    // outstanding leaves the group at once but is parked: its operations are
    // cancelled and it is deleted when their completions have come, so the
    // I/O thread never fills a freed buffer.
    void ReleaseConnection(CSGLogicConnection* pConn, CSGLogicConnGroup* pGroup);
    // A completion for a parked connection: taken, and the connection deleted
    // once nothing is outstanding. True when the event was such a completion.
    bool ReapParked(stStdEvent_t* pEvent);

private:
    CSGLogicConnection* MakeConnection(CSGLogicConnGroup* pGroup, stConnInfo_t& stInfo,
                                       int* pnResult);

    ISGConnTaskFinder* m_pTaskFinder = nullptr;
    CSGConnector* m_pConnector = nullptr;
};

}  // namespace siftery
