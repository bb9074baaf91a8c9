#pragma once
// What a page connection or connection group needs of the task it fetches
// for, and how a connection finds that task. CSGTask and CSGTaskManager
// implement these; the connection layers see nothing else of the task layer.
//
// Process thread only.

#include <cstdint>

#include "SifteryApi.h"

class url_addr;

namespace siftery {

class CSGConnectionManager;
struct stChechHealthParam_t;

class ISGConnTask {
public:
    virtual int32_t GetTaskID() const = 0;
    virtual uint32_t GetTaskSeq() const = 0;
    // The proxy the task's pages go through, inside the task's record.
    virtual const stProxyProfile_t& GetProxyProfile() const = 0;
    // The table the task's connections are made in.
    virtual CSGConnectionManager* GetConnectionManager() = 0;
    // The URL object the subtask of this type parses its requests' URLs
    // into; null for another type.
    virtual url_addr* GetUrlAddressPointer(int32_t eSubtaskType) = 0;
    // Queues a request again for the subtask (a redirect at the tail, a
    // retry at the head); never waits. A refused one is delivered as failed.
    virtual void PushGetPageEvent(stChechHealthParam_t* pRequest, bool bAtHead) = 0;
    // Hands a finished request up: 0 when the task took it, -1 when it
    // stays with the caller.
    virtual int ProcessGetPageResult(stChechHealthParam_t* pRequest) = 0;

protected:
    ~ISGConnTask() = default;
};

class ISGConnTaskFinder {
public:
    // The task of a connection's parent record, or null when it is gone.
    virtual ISGConnTask* FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq) = 0;

protected:
    ~ISGConnTaskFinder() = default;
};

}  // namespace siftery
