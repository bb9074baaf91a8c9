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
    // engine holds it until it comes back as a PageReady event. 0 or -1.
    virtual int SendGetPageEvent(stChechHealthParam_t* pRequest) = 0;
    // Event 109.
    virtual int OnRuntimeNodeCreated(CNodeRuntimeInfo* pNode) = 0;
    // Event 110.
    virtual int OnRuntimeNodeActioned(CNodeRuntimeInfo* pNode) = 0;
    // Event 114 with the creation's result.
    virtual int OnManualCreateChildActioned(CNodeRuntimeInfo* pNode, int nResult) = 0;
    // Event 117.
    virtual int OnSGSiteRegexExceptionAlarm() = 0;
};

}  // namespace siftery
