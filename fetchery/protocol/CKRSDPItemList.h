#pragma once
// CKRSDPItemList: a Kestrum list of fixed capacity.
// Each element is one nest item carrying the field's tag; ParseForNestTag and
// BuildForNestTag read and write them through the owning content's items and
// leave their failure text in the owner's error text. Texts are cut to their
// limits when added. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

struct DPItem {
    char AttachFileName[33] = {};
    uint32_t FileSize = 0;
    char FileType[9] = {};
    char FileURL[301] = {};
};

class CKRSDPItemList {
public:
    static const uint32_t CAPACITY = KRS_MAX_DPITEM;
    // Appends an item; null when 3 are held.
    DPItem* AddDPItem(const char* szName, uint32_t uiFileSize, const char* szFileType,
                      const char* szFileURL);
    uint32_t GetCount() const { return m_uiCount; }
    // Null when the index is not below the capacity.
    DPItem* GetItem(uint32_t uiIndex) { return uiIndex < CAPACITY ? &m_aItems[uiIndex] : nullptr; }
    void Clear();
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;

private:
    uint32_t m_uiCount = 0;
    DPItem m_aItems[CAPACITY];
};
