#pragma once
// CKRSSubMetaInfoList: a Kestrum list of fixed capacity.
// Each element is one nest item carrying the field's tag; ParseForNestTag and
// BuildForNestTag read and write them through the owning content's items and
// leave their failure text in the owner's error text. Texts are cut to their
// limits when added. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "SubMetaInfoItem.h"

class CKRSSubMetaInfoList {
public:
    static const uint32_t CAPACITY = KRS_MAX_SUBMETAINFO;
    // Appends an item with no properties; null when 15 are held.
    SubMetaInfoItem* AddItem(const uint8_t* pMetaInfoKey, uint32_t uiActionType,
                             uint32_t uiOrderIndex);
    uint32_t GetCount() const { return m_uiCount; }
    SubMetaInfoItem* GetItem(uint32_t uiIndex) {
        return uiIndex < m_uiCount ? &m_aItems[uiIndex] : nullptr;
    }
    void Clear();
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;

private:
    uint32_t m_uiCount = 0;
    SubMetaInfoItem m_aItems[CAPACITY];
};
