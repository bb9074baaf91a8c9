#pragma once
// CKRSSubGuideCatList: a Kestrum list of fixed capacity.
// Each element is one nest item carrying the field's tag; ParseForNestTag and
// BuildForNestTag read and write them through the owning content's items and
// leave their failure text in the owner's error text. Texts are cut to their
// limits when added. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

struct SubGuideCategoryItem {
    uint32_t ActionType = 0;
    uint32_t OrderIndex = 0xffffffffu;
    char CategoryName[65] = {};
    uint32_t ChildType = 0;
};

class CKRSSubGuideCatList {
public:
    static const uint32_t CAPACITY = KRS_MAX_SUBCATEGORY;
    SubGuideCategoryItem* AddItem(uint32_t uiActionType, uint32_t uiOrderIndex,
                                  const char* szCategoryName, uint32_t uiChildType);
    uint32_t GetCount() const { return m_uiCount; }
    SubGuideCategoryItem* GetItem(uint32_t uiIndex) {
        return uiIndex < m_uiCount ? &m_aItems[uiIndex] : nullptr;
    }
    void Clear();
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;

private:
    uint32_t m_uiCount = 0;
    SubGuideCategoryItem m_aItems[CAPACITY];
};
