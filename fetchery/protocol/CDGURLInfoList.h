#pragma once
// CDGURLInfoList: a DG list of fixed capacity.
// Each list element is one nest item of the owning content; ParseForNestTag
// and BuildForNestTag read and write them through the owner's items and leave
// their failure text in the owner's error text. Used on one thread at a time.

#include <cstdint>

#include "CDGFixedList.h"
#include "CMsgContent.h"

struct CDGURLInfo {
    char URL[301] = {};
    char RefURL[301] = {};
};

class CDGURLInfoList : public CDGFixedList<CDGURLInfo, 7> {
public:
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;
};
