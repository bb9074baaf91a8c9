/*
 * Keeps a small array of items and carries it as repeated nest items with tags 1 to 4 inside.
 * AddDPItem is the one way the count grows, and parsing uses it too, so the capacity check holds
 * for received items as well.
 */
#include "CKRSDPItemList.h"

#include <cstring>

#include "NestReader.h"

DPItem* CKRSDPItemList::AddDPItem(const char* szName, uint32_t uiFileSize, const char* szFileType,
                                  const char* szFileURL) {
    if (m_uiCount >= CAPACITY) return nullptr;
    // The returned pointer leads into the array itself, so later changes through it alter the
    // list, and Clear resets what it points to. The slot is reset first because GetItem also lets
    // callers write to slots beyond the count.
    DPItem* pItem = &m_aItems[m_uiCount++];
    *pItem = DPItem();
    CopyText(pItem->AttachFileName, szName, sizeof(pItem->AttachFileName) - 1);
    pItem->FileSize = uiFileSize;
    CopyText(pItem->FileType, szFileType, sizeof(pItem->FileType) - 1);
    CopyText(pItem->FileURL, szFileURL, sizeof(pItem->FileURL) - 1);
    return pItem;
}

void CKRSDPItemList::Clear() {
    m_uiCount = 0;
    // All slots are reset, not just the counted ones, because GetItem hands out any slot below the
    // capacity.
    for (DPItem& item : m_aItems) item = DPItem();
}

int CKRSDPItemList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    while (nFound == 0) {
        CMessage sub;
        AttachNest(sub, uiLength, pValue, aEmpty);
        // The name is read into a local buffer before an item is taken, so a bad name adds nothing
        // and the error for a full list can quote it.
        char szAttachFileName[33];
        if (!ReadNestText(sub, 1, szAttachFileName, 32)) {
            pOwner->SetErrorText("Parse szAttachFileName fail");
            return -1;
        }
        // Takes the slot with empty values, which the reads below then fill in place. If one of
        // them fails, the item stays counted but incomplete.
        DPItem* pDPItem = AddDPItem(szAttachFileName, 0, "", "");
        if (pDPItem == nullptr) {
            pOwner->SetErrorText("AddDPItem(%s) fail in ParseForNestTag", szAttachFileName);
            return -1;
        }
        if (sub.GetUIntValueByTag(2, &pDPItem->FileSize) != 0) {
            pOwner->SetErrorText("Parse pDPItem->FileSize fail");
            return -1;
        }
        if (!ReadNestText(sub, 3, pDPItem->FileType, sizeof(pDPItem->FileType) - 1)) {
            pOwner->SetErrorText("Parse pDPItem->FileType fail");
            return -1;
        }
        if (!ReadNestText(sub, 4, pDPItem->FileURL, sizeof(pDPItem->FileURL) - 1)) {
            pOwner->SetErrorText("Parse pDPItem->FileURL fail");
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CKRSDPItemList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const DPItem& item = m_aItems[i];
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        // The limits 32, 8 and 300 here and below are the array sizes of DPItem less the
        // terminator; change them together with the struct.
        if (msg.SetNestTagValue(1, TextLength(item.AttachFileName, 32), item.AttachFileName) != 0) {
            pOwner->SetErrorText("Build DPItem[%u].AttachFileName fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(2, item.FileSize) != 0) {
            pOwner->SetErrorText("Build DPItem(%u).FileSize fail", i);
            return -1;
        }
        if (msg.SetNestTagValue(3, TextLength(item.FileType, 8), item.FileType) != 0) {
            pOwner->SetErrorText("Build DPItem[%u].FileType fail", i);
            return -1;
        }
        if (msg.SetNestTagValue(4, TextLength(item.FileURL, 300), item.FileURL) != 0) {
            pOwner->SetErrorText("Build DPItem[%u].FileURL fail", i);
            return -1;
        }
    }
    return 0;
}
