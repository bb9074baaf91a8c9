/*
 * Holds SubMetaInfoItem records in a fixed array and converts them to and from repeated nest items
 * of the owner's m_Msg. Inside a nest, child 1 is the action type, 2 the order index, 3 the key,
 * and each child 4 is itself a run of items with a property name (1) and value (2). Parsing
 * empties the list and then refills it through AddItem, so a failure midway leaves the items read
 * up to that point. Building walks the array in order and appends to whatever the owner's message
 * already holds.
 */
#include "CKRSSubMetaInfoList.h"

#include <cstring>

#include "NestReader.h"

SubMetaInfoItem* CKRSSubMetaInfoList::AddItem(const uint8_t* pMetaInfoKey, uint32_t uiActionType,
                                              uint32_t uiOrderIndex) {
    // A full list refuses the item and stays as it was; ParseForNestTag turns that null into a
    // parse failure instead of dropping the surplus.
    if (m_uiCount >= CAPACITY) return nullptr;
    SubMetaInfoItem* pItem = &m_aItems[m_uiCount++];
    *pItem = SubMetaInfoItem();
    // A given key must supply KRS_KEY_SIZE readable bytes; with null the key keeps the default of
    // a fresh item.
    if (pMetaInfoKey != nullptr) memcpy(pItem->MetaInfoKey, pMetaInfoKey, KRS_KEY_SIZE);
    pItem->ActionType = uiActionType;
    pItem->OrderIndex = uiOrderIndex;
    return pItem;
}

void CKRSSubMetaInfoList::Clear() {
    m_uiCount = 0;
    for (SubMetaInfoItem& item : m_aItems) item = SubMetaInfoItem();
}

// A message without uiTag is no error: the loop is skipped and the list ends up empty with result
// 0.
int CKRSSubMetaInfoList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    while (nFound == 0) {
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        uint32_t vActionType = 0;
        uint32_t uiOrderIdx = 0;
        uint8_t tmpMIKey[KRS_KEY_SIZE] = {};
        // Each lookup by tag starts again at the beginning of the nest, so the children may come
        // in any order, and all three of tags 1 to 3 must be present.
        if (sub.GetUIntValueByTag(1, &vActionType) != 0) {
            pOwner->SetErrorText("Parse vActionType fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(2, &uiOrderIdx) != 0) {
            pOwner->SetErrorText("Parse uiOrderIdx fail");
            return -1;
        }
        // This is the buffer size going in, so a longer key fails. A shorter one is accepted and
        // its tail stays zero, because tmpMIKey starts zeroed.
        uint32_t uiKeySize = KRS_KEY_SIZE;
        if (sub.GetStrValueByTag(3, &uiKeySize, tmpMIKey) != 0) {
            pOwner->SetErrorText("Parse tmpMIKey fail");
            return -1;
        }
        SubMetaInfoItem* pSubItem = AddItem(tmpMIKey, vActionType, uiOrderIdx);
        if (pSubItem == nullptr) {
            pOwner->SetErrorText("AddItem() fail in ParseForNestTag");
            return -1;
        }
        uint32_t uiPropLength = 0;
        uint8_t* pPropValue = nullptr;
        // Properties are optional: with no child 4 the item is kept with none.
        int nProp = sub.GetByTag(4, &uiPropLength, &pPropValue);
        while (nProp == 0) {
            CMessage prop;
            uint8_t aPropEmpty[8] = {};
            AttachNest(prop, uiPropLength, pPropValue, aPropEmpty);
            char szPropName[KRS_PROPNAME_MAX + 1];
            if (!ReadNestText(prop, 1, szPropName, KRS_PROPNAME_MAX)) {
                pOwner->SetErrorText("get PropInfo.PropName fail in ParseForNestTag");
                return -1;
            }
            PropInfo* pProp = pSubItem->AddPropInfo(szPropName);
            if (pProp == nullptr) {
                pOwner->SetErrorText("get PropInfo, pSubItem->AddPropInfo fail in ParseForNestTag");
                return -1;
            }
            // The value goes straight into the record that AddPropInfo returned, which is why the
            // name has to be read and added first.
            if (!ReadNestText(prop, 2, pProp->PropValue, KRS_PROPVALUE_MAX)) {
                pOwner->SetErrorText("get PropInfo.PropValue fail in ParseForNestTag");
                return -1;
            }
            nProp = sub.GetNextBySameTag(4, &uiPropLength, &pPropValue);
        }
        // The children were searched through sub, which has its own cursor, so m_Msg still stands
        // on the current nest. Another lookup on m_Msg inside the loop would make this call
        // continue from the wrong place.
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CKRSSubMetaInfoList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const SubMetaInfoItem& item = m_aItems[i];
        // This opens the nest that the SetNestTagValue calls below extend; a top-level write in
        // between would close it and make them fail.
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagUIntValue(1, item.ActionType) != 0) {
            pOwner->SetErrorText("Build SubMetaInfoItem[%u].ActionType fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(2, item.OrderIndex) != 0) {
            pOwner->SetErrorText("Build SubMetaInfoItem[%u].OrderIndex fail", i);
            return -1;
        }
        if (msg.SetNestTagValue(3, KRS_KEY_SIZE, item.MetaInfoKey) != 0) {
            pOwner->SetErrorText("Build SubMetaInfoItem[%u].MetaInfoKey fail", i);
            return -1;
        }
        for (uint32_t j = 0; j < item.m_uiPropCount; ++j) {
            const PropInfo& prop = item.m_aPropInfo[j];
            uint8_t aPropBuffer[512];
            // CMessage tracks one open nest only, so the inner level is encoded in a message of
            // its own and then copied in as child 4. The two heads take 16 of the 512 bytes,
            // leaving 496 for name and value together.
            CMessage propMsg;
            propMsg.SetBuffer(sizeof(aPropBuffer), aPropBuffer);
            if (propMsg.SetTagValue(1, TextLength(prop.PropName, KRS_PROPNAME_MAX),
                                    prop.PropName) != 0) {
                pOwner->SetErrorText("Build SubMetaInfoItem[%u].PropInfo[%u].PropName failed", i,
                                     j);
                return -1;
            }
            if (propMsg.SetTagValue(2, TextLength(prop.PropValue, KRS_PROPVALUE_MAX),
                                    prop.PropValue) != 0) {
                pOwner->SetErrorText("Build SubMetaInfoItem[%u].PropInfo[%u].PropValue failed", i,
                                     j);
                return -1;
            }
            if (msg.SetNestTagValue(4, uint32_t(propMsg.GetLength()), aPropBuffer) != 0) {
                pOwner->SetErrorText("Build SubMetaInfoItem[%u].PropInfo fail", i);
                return -1;
            }
        }
    }
    return 0;
}
