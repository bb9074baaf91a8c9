/*
 * Reads and writes a list as repeated nest items, each carrying DGRID under tag 1 and Action under
 * tag 2. Parsing and building both keep the order of the elements and stop at the first failure.
 */
#include "CDGUpdateDGIList.h"

#include <cstring>

#include "NestReader.h"

int CDGUpdateDGIList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    // Any nonzero result of the search ends the loop as the normal end of the list, so no element
    // at all also gives 0.
    while (nFound == 0) {
        CDGUpdateDGIInfo* pUpdateDGIInfo = AddItem();
        if (pUpdateDGIInfo == nullptr) {
            pOwner->SetErrorText("Add CDGUpdateDGIInfo fail in ParseForNestTag");
            return -1;
        }
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        // The element is already in the list at this point. If DGRID or Action fails, it stays
        // there partly filled, and the caller must go by the -1.
        if (sub.GetUIntValueByTag(1, &pUpdateDGIInfo->DGRID) != 0) {
            pOwner->SetErrorText("Parse pUpdateDGIInfo->DGRID fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(2, &pUpdateDGIInfo->Action) != 0) {
            pOwner->SetErrorText("Parse pUpdateDGIInfo->Action fail");
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CDGUpdateDGIList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const CDGUpdateDGIInfo& item = m_aItems[i];
        // Each element opens its own nest before its two values, so two elements give two separate
        // items with the same tag.
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagUIntValue(1, item.DGRID) != 0) {
            pOwner->SetErrorText("Build DGRID(%u) fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(2, item.Action) != 0) {
            pOwner->SetErrorText("Build Action(%u) fail", i);
            return -1;
        }
    }
    return 0;
}
