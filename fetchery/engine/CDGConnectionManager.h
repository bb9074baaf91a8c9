#pragma once
// The table that gives every logic connection its identity (connection ID
// 1..1,000, connection sequence number) and owns the logic connections. Made,
// initialised and finalised by the provider; used on the process thread.
//
// This is the table and its counters; logic connections are added on top of it.

#include <cstdint>

#include "include/FetcheryApi.h"

class CDGLogicConnection;

class CDGConnectionManager {
public:
    enum { MAX_CONN_NUM = 1000 };

    CDGConnectionManager();
    ~CDGConnectionManager();

    // Resets the counters. Always 0.
    int init(const stServiceProviderCfg_t& stCfg);
    // Resets the counters; connections still in the table stay until destruction.
    void fini();

    int32_t GetConnectionCount() const { return m_nConnCount; }

private:
    int32_t m_nNextFreeID = 1;
    uint32_t m_uiNextConnSeq = 1;
    int32_t m_nConnCount = 0;
    CDGLogicConnection* m_pConnection[MAX_CONN_NUM + 1] = {};
};
