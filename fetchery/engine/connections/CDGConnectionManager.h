#pragma once
// The table that gives every logic connection its identity (connection ID
// 1..1,000, connection sequence number) and owns the logic connections. Made,
// initialised and finalised by the provider; every call runs on the process
// thread.
//
// The sequence number moves on with every new connection, so a freed ID never
// comes back under a pair it had before: a completion still carrying the old
// pair finds nothing and is dropped.

#include <cstdint>

#include "CDGLogicConnection.h"
#include "connection/CConnectionManager.h"
#include "FetcheryApi.h"

class CDGLogicConnGroup;
class IDGConnTaskFinder;
class CDGConnector;

class CDGConnectionManager
    : public kitholm::CConnectionManager<CDGLogicConnection, CDGLogicConnGroup, 1000> {
public:
    CDGConnectionManager();
    // Finalises and deletes every connection still in the table.
    ~CDGConnectionManager();

    // Resets the counters and keeps what every new connection is handed: the
    // finder of its task (the task manager) and the engine's connector.
    // Always 0.
    int init(const stServiceProviderCfg_t& stCfg, IDGConnTaskFinder* pTaskFinder = nullptr,
             CDGConnector* pConnector = nullptr);
    // Resets the counters; connections still in the table stay until destruction.
    void fini();

    // GetConnection (stale pairs are logged) and DeleteConnection (from its
    // group, finalised and deleted; 0 or -1) are kitholm's.
    // A new connection of the group's kind under the next free ID, created,
    // initialised and added to the group; null when the table or the group
    // is full or the connection cannot be made. Owned by the manager.
    CDGLogicConnection* CreateConnection(CDGLogicConnGroup* pGroup);
    // Re-creates a connection under an identity the group used before (its
    // connection retry); the caller has deleted the old one.
    CDGLogicConnection* CreateConnection(CDGLogicConnGroup* pGroup, int32_t nConnID,
                                         uint32_t uiConnSeq);
    // Copies the connection's parent record. 0, or -1 when the pair names none.
    int GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq, stConnParent_t* pParent);

    // Socket completions 201, 203, 204 for the connection they name: handed
    // to its entry points, which pass on only what it waits for. The result
    // is the connection's return code; 0 when the pair names no connection.
    int DispatchSocketEvent(stEventElement_t* pElement);

private:
    CDGLogicConnection* MakeConnection(CDGLogicConnGroup* pGroup, int32_t nConnID,
                                       uint32_t uiConnSeq);

private:
    IDGConnTaskFinder* m_pTaskFinder = nullptr;
    CDGConnector* m_pConnector = nullptr;
};
