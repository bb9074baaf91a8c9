#pragma once
// One metadata item filed under a category: key, action, order and at most
// three properties. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "PropInfo.h"

struct SubMetaInfoItem {
    uint32_t ActionType = 3;
    uint32_t OrderIndex = 0xffffffffu;
    uint8_t MetaInfoKey[KRS_KEY_SIZE] = {};
    PropInfo m_aPropInfo[KRS_MAX_SUBMETAINFO_PROPNUM];
    uint32_t m_uiPropCount = 0;

    // Appends a property (a repeated name makes a second one); null when 3
    // are held.
    PropInfo* AddPropInfo(const char* szName);
    // The first property with the name, ASCII letters compared without case.
    PropInfo* FindPropInfo(const char* szName);
};
