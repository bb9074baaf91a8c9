#pragma once
// What a site's parsing connector needs of the task that owns it: the
// task's record, the way its nodes' page requests enter the page-fetch
// engine and the way node events reach the program. CSGTask implements it;
// site parsing sees nothing else of the task layer.

#include <cstdint>

#include "SifteryApi.h"

namespace siftery {

struct stChechHealthParam_t;

class ISGParsingTask {
public:
    // Process thread.
    virtual const stTaskBasicProfile_t& GetBasicProfile() const = 0;
    // What a send to the engine came to.
    enum { SEND_OK = 0, SEND_NO_ROOM = 1, SEND_FAILED = -1 };

    // Queues a node's page request for the process thread past the queue's
    // bound, without waiting (the caller holds its site lock, which the
    // program's threads may be waiting for). SEND_OK: the engine holds it
    // now; SEND_NO_ROOM: the engine's event pool is full (logged), the caller
    // may wait for room and try again; SEND_FAILED. The request stays the
    // caller's unless SEND_OK.
    virtual int SendGetPageToEngine(stChechHealthParam_t* pRequest) = 0;
    // Queues a node event for the program without waiting; false, with
    // nothing queued or logged, when the engine's event pool is full (the
    // caller waits for room and tries again).
    virtual bool SendNodeEvent(uint32_t uiEventCode, int32_t nResult,
                               const stNodeEventInfo_t* pInfo) = 0;
    // Any thread: true when the engine's event pool has a free event now. A
    // probe: the next send may still find none.
    virtual bool HasEventRoom() = 0;

protected:
    ~ISGParsingTask() = default;
};

}  // namespace siftery
