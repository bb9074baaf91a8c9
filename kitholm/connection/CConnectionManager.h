#pragma once
// The engine-neutral part of an engine's connection manager: the identity
// table of up to N logic connections, their ownership, the look-up by
// (ID, sequence) with its error lines, and deleting a connection.
//
// How an engine plugs in: its thin manager (CDGConnectionManager,
// CSGConnectionManager) derives from CConnectionManager<Conn, Group, N> and
// adds what differs: building a connection's information record from its
// group (then AddConnection or AddConnectionAt), and dispatching socket
// events from its event record. `Conn` needs GetConnSeq() and fini();
// `Group` needs RemoveConnection(id, sequence). The template's log lines are
// the ones both engines write.
//
// Every call runs on the engine's process thread.

#include <cstdint>

#include "connection/CConnectionTable.h"
#include "log/CLogger.h"

namespace kitholm {

template <class Conn, class Group, int32_t N>
class CConnectionManager {
public:
    enum { MAX_CONN_NUM = N };

    CConnectionManager() = default;
    // Finalises and deletes every connection still in the table.
    ~CConnectionManager() {
        for (int32_t i = 1; i <= N; ++i) {
            Conn* pConn = m_table.Remove(i);
            if (pConn == nullptr) continue;
            pConn->fini();
            delete pConn;
        }
    }
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    // The connection named by the pair, or null (stale pairs are logged).
    Conn* GetConnection(int32_t nConnID, uint32_t uiConnSeq) {
        if (!m_table.IsValidID(nConnID)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "ConnectionManager process an invalid connection id!,ConnectionID = %d, "
                   "ConnectionSequence = %d",
                   nConnID, uiConnSeq);
            return nullptr;
        }
        Conn* pConn = m_table.At(nConnID);
        if (pConn == nullptr) return nullptr;
        if (pConn->GetConnSeq() != uiConnSeq) {
            KH_LOG(LOG_LEVEL_ERR,
                   "ConnectionManager process an invalid connection event!,ConnectionID = %d, "
                   "ConnectionSequence = %d",
                   nConnID, uiConnSeq);
            return nullptr;
        }
        return pConn;
    }

    // Removes the connection from its group, finalises and deletes it. 0 or -1.
    int DeleteConnection(int32_t nConnID, uint32_t uiConnSeq, Group* pGroup) {
        Conn* pConn = m_table.At(nConnID);
        if (pConn == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "Connection has been delete. ConnectionID %d ", nConnID);
            return -1;
        }
        if (pConn->GetConnSeq() != uiConnSeq) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Connection has been delete.ConnSeq is mismatch. ConnectionID %d ", nConnID);
            return -1;
        }
        if (pGroup != nullptr) pGroup->RemoveConnection(nConnID, uiConnSeq);
        m_table.Remove(nConnID);
        pConn->fini();
        delete pConn;
        KH_LOG(LOG_LEVEL_MSG, "Connection Manager Delete Connection(%d, %d) Over!", nConnID,
               uiConnSeq);
        return 0;
    }

    void FindNextFreeID() { m_table.FindNextFreeID(); }
    int32_t GetConnectionCount() const { return m_table.Count(); }
    int32_t GetNextFreeID() const { return m_table.NextFreeID(); }
    uint32_t GetNextConnSeq() const { return m_table.NextConnSeq(); }

protected:
    // Counters back to start, with the engine's init or finalize line.
    void ResetTable(bool bInit) {
        m_table.Reset();
        if (bInit)
            KH_LOG(LOG_LEVEL_STA, "(CM)Connection Manager initialize Successfully");
        else
            KH_LOG(LOG_LEVEL_STA, "(CM)Connection Manager finalize successfully");
    }
    // True (with the error line) when no ID is free for a new connection.
    bool RefuseWhenFull() const {
        if (!m_table.IsFull()) return false;
        KH_LOG(LOG_LEVEL_ERR,
               "Create a new connection failed for connection full! max connections %d", N);
        return true;
    }
    // Puts a made connection under the next identity / an identity it had,
    // and logs its creation. -1 when the slot is taken.
    int AddConnection(Conn* pConn, int32_t nConnID, uint32_t uiConnSeq) {
        if (m_table.AddNew(pConn) != 0) return -1;
        LogCreated(nConnID, uiConnSeq);
        return 0;
    }
    int AddConnectionAt(Conn* pConn, int32_t nConnID, uint32_t uiConnSeq) {
        if (m_table.AddAt(nConnID, pConn) != 0) return -1;
        LogCreated(nConnID, uiConnSeq);
        return 0;
    }

    CConnectionTable<Conn, N> m_table;

private:
    static void LogCreated(int32_t nConnID, uint32_t uiConnSeq) {
        KH_LOG(LOG_LEVEL_STA,
               "Status Info, Connection(%d, %d) is created by Connection Manager Success!",
               nConnID, uiConnSeq);
    }
};

}  // namespace kitholm
