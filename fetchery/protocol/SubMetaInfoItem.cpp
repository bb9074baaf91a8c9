/*
 * Fills a fixed array of properties from the front and searches only the filled part, so the
 * earliest of several equal names is found.
 */
#include "SubMetaInfoItem.h"

PropInfo* SubMetaInfoItem::AddPropInfo(const char* szName) {
    if (m_uiPropCount >= KRS_MAX_SUBMETAINFO_PROPNUM) return nullptr;
    // The slot is reset before it is named, so its value starts empty.
    PropInfo* pItem = &m_aPropInfo[m_uiPropCount++];
    *pItem = PropInfo();
    CopyText(pItem->PropName, szName, KRS_PROPNAME_MAX);
    return pItem;
}

PropInfo* SubMetaInfoItem::FindPropInfo(const char* szName) {
    if (szName == nullptr) return nullptr;
    for (uint32_t i = 0; i < m_uiPropCount; ++i)
        if (TextEqualNoCase(m_aPropInfo[i].PropName, szName)) return &m_aPropInfo[i];
    return nullptr;
}
