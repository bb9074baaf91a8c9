#pragma once
// CKRSPropInfoList: a Kestrum list of fixed capacity.
// Each element is one nest item carrying the field's tag; ParseForNestTag and
// BuildForNestTag read and write them through the owning content's items and
// leave their failure text in the owner's error text. Texts are cut to their
// limits when added. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "PropInfo.h"

// PropInfo list of at most 6 distinct names (letter case ignored).
class CKRSPropInfoList {
public:
    static const uint32_t CAPACITY = KRS_MAX_MIPROPNUM;
    // The item of the name, or a new one; null when full and the name is new.
    PropInfo* AddPropItem(const char* szName);
    PropInfo* SetPropValue(const char* szName, const char* szValue);
    PropInfo* FindPropItem(const char* szName);
    uint32_t GetCount() const { return m_uiCount; }
    PropInfo* GetItem(uint32_t uiIndex) {
        return uiIndex < m_uiCount ? &m_aItems[uiIndex] : nullptr;
    }
    void Clear();
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;

private:
    uint32_t m_uiCount = 0;
    PropInfo m_aItems[CAPACITY];
};
