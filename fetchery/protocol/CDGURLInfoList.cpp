/*
 * Reads and writes a repeated nest item, one per URL entry, with URL under tag 1 and an optional
 * RefURL under tag 2. Parsing walks the owner's items of the same tag and fills each new list
 * element in place; building writes the elements in list order.
 */
#include "CDGURLInfoList.h"

#include <cstring>

#include "NestReader.h"

int CDGURLInfoList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    // When the tag is absent the loop is skipped and the result is 0 with an empty list.
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    while (nFound == 0) {
        CDGURLInfo* pURLInfo = AddItem();
        // A full list fails the whole parse instead of dropping the surplus. Elements added before
        // any failure stay in the list, so the return value must be checked before the list is
        // used.
        if (pURLInfo == nullptr) {
            pOwner->SetErrorText("Add CDGURLInfo fail in ParseForNestTag");
            return -1;
        }
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        if (!ReadNestText(sub, 1, pURLInfo->URL, sizeof(pURLInfo->URL) - 1)) {
            pOwner->SetErrorText("Parse pURLInfo->URL fail");
            return -1;
        }
        uint32_t uiRefLength = 0;
        // The call with a null value pointer just tests for presence: a missing RefURL is
        // accepted, but one that is present and unreadable is an error.
        if (sub.GetByTag(2, &uiRefLength, nullptr) == 0 &&
            !ReadNestText(sub, 2, pURLInfo->RefURL, sizeof(pURLInfo->RefURL) - 1)) {
            pOwner->SetErrorText("Parse pURLInfo->RefURL fail");
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CDGURLInfoList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const CDGURLInfo& item = m_aItems[i];
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagValue(1, uint32_t(strnlen(item.URL, sizeof(item.URL) - 1)), item.URL) !=
            0) {
            pOwner->SetErrorText("Build URL(%u) fail", i);
            return -1;
        }
        // An empty RefURL is left out, which matches the optional read in ParseForNestTag. URL is
        // written even when empty, because the parser requires it.
        if (item.RefURL[0] != '\0' &&
            msg.SetNestTagValue(2, uint32_t(strnlen(item.RefURL, sizeof(item.RefURL) - 1)),
                                item.RefURL) != 0) {
            pOwner->SetErrorText("Build RefURL(%u) fail", i);
            return -1;
        }
    }
    return 0;
}
