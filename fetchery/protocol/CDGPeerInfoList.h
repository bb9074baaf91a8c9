#pragma once
// CDGPeerInfoList: a DG list of fixed capacity.
// Each list element is one nest item of the owning content; ParseForNestTag
// and BuildForNestTag read and write them through the owner's items and leave
// their failure text in the owner's error text. Used on one thread at a time.

#include <cstdint>

#include "CDGFixedList.h"
#include "CMsgContent.h"

struct CDGPeerInfo {
    uint32_t ExternalIP = 0;
    uint32_t ExternalPort = 0;
    uint32_t NATType = 0;
};

class CDGPeerInfoList : public CDGFixedList<CDGPeerInfo, 25> {
public:
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;
};
