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
    // Queues a node's page request for the process thread past the queue's
    // bound (the caller holds its site lock, which the program's threads may
    // be waiting for). 0, or -1 with the request still the caller's.
    virtual int SendGetPageToEngine(stChechHealthParam_t* pRequest) = 0;
    // Queues a node event for the program without waiting.
    virtual void SendNodeEvent(uint32_t uiEventCode, int32_t nResult,
                               const stNodeEventInfo_t* pInfo) = 0;

protected:
    ~ISGParsingTask() = default;
};

}  // namespace siftery
