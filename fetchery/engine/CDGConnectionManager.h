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
#include "connection/CConnectionTable.h"
#include "include/FetcheryApi.h"

class CDGLogicConnGroup;

class CDGConnectionManager {
public:
    enum { MAX_CONN_NUM = 1000 };

    CDGConnectionManager();
    // Finalises and deletes every connection still in the table.
    ~CDGConnectionManager();

    // Resets the counters. Always 0.
    int init(const stServiceProviderCfg_t& stCfg);
    // Resets the counters; connections still in the table stay until destruction.
    void fini();

    // The connection named by the pair, or null (stale pairs are logged).
    CDGLogicConnection* GetConnection(int32_t nConnID, uint32_t uiConnSeq);
    // A new connection of the group's kind under the next free ID, created,
    // initialised and added to the group; null when the table or the group
    // is full or the connection cannot be made. Owned by the manager.
    CDGLogicConnection* CreateConnection(CDGLogicConnGroup* pGroup);
    // Re-creates a connection under an identity the group used before (its
    // connection retry); the caller has deleted the old one.
    CDGLogicConnection* CreateConnection(CDGLogicConnGroup* pGroup, int32_t nConnID,
                                         uint32_t uiConnSeq);
    // Removes the connection from its group, finalises and deletes it. 0 or -1.
    int DeleteConnection(int32_t nConnID, uint32_t uiConnSeq, CDGLogicConnGroup* pGroup);
    // Copies the connection's parent record. 0, or -1 when the pair names none.
    int GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq, stConnParent_t* pParent);
    void FindNextFreeID() { m_table.FindNextFreeID(); }

    // Socket completions 201, 203, 204 for the connection they name: handed
    // to its entry points, which pass on only what it waits for. The result
    // is the connection's return code; 0 when the pair names no connection.
    int DispatchSocketEvent(stEventElement_t* pElement);

    int32_t GetConnectionCount() const { return m_table.Count(); }
    int32_t GetNextFreeID() const { return m_table.NextFreeID(); }
    uint32_t GetNextConnSeq() const { return m_table.NextConnSeq(); }

private:
    CDGLogicConnection* MakeConnection(CDGLogicConnGroup* pGroup, int32_t nConnID,
                                       uint32_t uiConnSeq);

    kitholm::CConnectionTable<CDGLogicConnection, MAX_CONN_NUM> m_table;
};
