#pragma once
// What a site's runtime tree and its nodes need of the parsing connector
// that owns them: the page requests going out and the node events going to
// the program. The connector implements it; the tree never sees the
// connector's own header.
//
// Threads: called on the parsing worker under the site lock.

#include <cstdint>

namespace siftery {

class CNodeRuntimeInfo;
struct stChechHealthParam_t;

class IRuntimeTreeOwner {
public:
    virtual ~IRuntimeTreeOwner() = default;
    // Hands a node's page request to the page-fetch engine; on success the
    // engine holds it until it comes back as a PageReady event (or the site
    // keeps it until it has room to ask for it, and the node waits for it
    // all the same). 0 or -1.
    virtual int SendGetPageEvent(stChechHealthParam_t* pRequest) = 0;
    // Event 109.
    virtual int OnRuntimeNodeCreated(CNodeRuntimeInfo* pNode) = 0;
    // Event 110.
    virtual int OnRuntimeNodeActioned(CNodeRuntimeInfo* pNode) = 0;
    // Event 114 with the creation's result.
    virtual int OnManualCreateChildActioned(CNodeRuntimeInfo* pNode, int nResult) = 0;
    // Event 119: the node's children were let go to make room in the store;
    // the node is new again and fetches them afresh when it is opened again.
    virtual int OnRuntimeNodeReleased(CNodeRuntimeInfo* pNode) = 0;
    // Event 117.
    virtual int OnSGSiteRegexExceptionAlarm() = 0;

    // For the parsing worker, which holds the site lock for the event it
    // handles: lets the lock go while it scans a page (nothing the program
    // reads changes meanwhile) and sends the node events made so far, then
    // takes the lock back. Any other caller holds the lock on: nothing
    // happens.
    virtual void PauseSiteLock() {}
    virtual void ResumeSiteLock() {}
};

// The site lock let go by the parsing worker for its scope (see PauseSiteLock).
class CSiteLockPause {
public:
    explicit CSiteLockPause(IRuntimeTreeOwner* pOwner) : m_pOwner(pOwner) {
        if (m_pOwner != nullptr) m_pOwner->PauseSiteLock();
    }
    ~CSiteLockPause() {
        if (m_pOwner != nullptr) m_pOwner->ResumeSiteLock();
    }
    CSiteLockPause(const CSiteLockPause&) = delete;
    CSiteLockPause& operator=(const CSiteLockPause&) = delete;

private:
    IRuntimeTreeOwner* m_pOwner;
};

}  // namespace siftery
