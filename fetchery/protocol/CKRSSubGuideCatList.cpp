/*
 * Keeps category items in a fixed array and moves them to and from repeated nested items of one
 * tag, each with four fields in tags 1 to 4. Parsing reads a whole item into locals and then
 * passes it to AddItem, so the capacity rule sits in one place. The owning content supplies the
 * message and receives the error texts.
 */
#include "CKRSSubGuideCatList.h"

#include <cstring>

#include "NestReader.h"

// Appends without looking for an equal item, unlike CKRSPropInfoList, so repeated categories stay
// separate and keep their order. Null means the list is full and nothing was changed.
SubGuideCategoryItem* CKRSSubGuideCatList::AddItem(uint32_t uiActionType, uint32_t uiOrderIndex,
                                                   const char* szCategoryName,
                                                   uint32_t uiChildType) {
    if (m_uiCount >= CAPACITY) return nullptr;
    SubGuideCategoryItem* pItem = &m_aItems[m_uiCount++];
    pItem->ActionType = uiActionType;
    pItem->OrderIndex = uiOrderIndex;
    CopyText(pItem->CategoryName, szCategoryName, sizeof(pItem->CategoryName) - 1);
    pItem->ChildType = uiChildType;
    return pItem;
}

void CKRSSubGuideCatList::Clear() {
    m_uiCount = 0;
    for (SubGuideCategoryItem& item : m_aItems) item = SubGuideCategoryItem();
}

int CKRSSubGuideCatList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    // Parsing replaces the old content. After a failure the list holds the items read before the
    // bad one.
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    // Declared outside the loop so that it outlives each sub message it is handed to.
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    while (nFound == 0) {
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        uint32_t vActionType = 0;
        uint32_t uiOrderIndex = 0;
        uint32_t uiChildType = 0;
        // Holds 64 characters and the closing null, matching the limit given to ReadNestText.
        char szCategoryName[65];
        if (sub.GetUIntValueByTag(1, &vActionType) != 0) {
            pOwner->SetErrorText("Parse vActionType fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(2, &uiOrderIndex) != 0) {
            pOwner->SetErrorText("Parse uiOrderIndex fail");
            return -1;
        }
        if (!ReadNestText(sub, 3, szCategoryName, 64)) {
            pOwner->SetErrorText("Parse szCategoryName fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(4, &uiChildType) != 0) {
            pOwner->SetErrorText("Parse uiChildType fail");
            return -1;
        }
        // Reached only when the four fields were read, so a broken item never takes a slot. One
        // item beyond the capacity fails the whole parse instead of being dropped.
        if (AddItem(vActionType, uiOrderIndex, szCategoryName, uiChildType) == nullptr) {
            pOwner->SetErrorText("AddItem(%u,%s) fail in ParseForNestTag", uiOrderIndex,
                                 szCategoryName);
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CKRSSubGuideCatList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const SubGuideCategoryItem& item = m_aItems[i];
        // Each item gets its own nest tag before its fields are set; the fields would otherwise
        // have no item of their own. An empty list writes nothing and succeeds.
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagUIntValue(1, item.ActionType) != 0 ||
            msg.SetNestTagUIntValue(2, item.OrderIndex) != 0) {
            pOwner->SetErrorText("Build SubGuideCategoryItem[%u].OrderIndex fail", i);
            return -1;
        }
        // TextLength is given the same limit of 64 that parsing uses, so a name built here fits
        // when read back.
        if (msg.SetNestTagValue(3, TextLength(item.CategoryName, 64), item.CategoryName) != 0) {
            pOwner->SetErrorText("Build SubGuideCategoryItem[%u].CategoryName fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(4, item.ChildType) != 0) {
            pOwner->SetErrorText("Build SubGuideCategoryItem[%u].ChildType fail", i);
            return -1;
        }
    }
    return 0;
}
