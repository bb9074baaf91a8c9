/*
 * Keeps a small table of name and value texts and moves it to and from repeated nested items of
 * one tag. Each addition searches by name first, so a repeated name reuses its slot and the later
 * value replaces the earlier one, in SetPropValue as well as in parsing. Messages and error texts
 * belong to the owning content.
 */
#include "CKRSPropInfoList.h"

#include <cstring>

#include "NestReader.h"

// The result points into the list's own array, so Clear wipes the item a caller still holds.
PropInfo* CKRSPropInfoList::FindPropItem(const char* szName) {
    if (szName == nullptr) return nullptr;
    for (uint32_t i = 0; i < m_uiCount; ++i)
        if (TextEqualNoCase(m_aItems[i].PropName, szName)) return &m_aItems[i];
    return nullptr;
}

PropInfo* CKRSPropInfoList::AddPropItem(const char* szName) {
    if (szName == nullptr) return nullptr;
    // The name is cut before the search so that it is compared in its stored form: two
    // 40-character names with the same first 32 characters share one item.
    char szCut[KRS_PROPNAME_MAX + 1];
    CopyText(szCut, szName, KRS_PROPNAME_MAX);
    PropInfo* pItem = FindPropItem(szCut);
    if (pItem != nullptr) return pItem;
    // Tested after the search, so a full list still accepts a name it already holds.
    if (m_uiCount >= CAPACITY) return nullptr;
    pItem = &m_aItems[m_uiCount++];
    *pItem = PropInfo();
    CopyText(pItem->PropName, szCut, KRS_PROPNAME_MAX);
    return pItem;
}

PropInfo* CKRSPropInfoList::SetPropValue(const char* szName, const char* szValue) {
    PropInfo* pItem = AddPropItem(szName);
    if (pItem != nullptr) CopyText(pItem->PropValue, szValue, KRS_PROPVALUE_MAX);
    return pItem;
}

void CKRSPropInfoList::Clear() {
    m_uiCount = 0;
    for (PropInfo& item : m_aItems) item = PropInfo();
}

int CKRSPropInfoList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    // A tag that does not occur skips the loop and gives an empty list with success.
    while (nFound == 0) {
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        char szPropName[KRS_PROPNAME_MAX + 1];
        if (!ReadNestText(sub, 1, szPropName, KRS_PROPNAME_MAX)) {
            pOwner->SetErrorText("Parse szPropName fail");
            return -1;
        }
        PropInfo* pPropInfoItem = AddPropItem(szPropName);
        if (pPropInfoItem == nullptr) {
            pOwner->SetErrorText("AddPropItem(%s) fail in ParseForNestTag", szPropName);
            return -1;
        }
        // The value goes straight into the list's item, so a failure here leaves the new name in
        // the list.
        if (!ReadNestText(sub, 2, pPropInfoItem->PropValue, KRS_PROPVALUE_MAX)) {
            pOwner->SetErrorText("Parse pPropInfoItem->PropValue fail");
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CKRSPropInfoList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const PropInfo& item = m_aItems[i];
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagValue(1, TextLength(item.PropName, KRS_PROPNAME_MAX), item.PropName) !=
            0) {
            pOwner->SetErrorText("Build PropInfo[%u].PropName fail", i);
            return -1;
        }
        if (msg.SetNestTagValue(2, TextLength(item.PropValue, KRS_PROPVALUE_MAX), item.PropValue) !=
            0) {
            pOwner->SetErrorText("Build PropInfo[%u].PropValue fail", i);
            return -1;
        }
    }
    return 0;
}
