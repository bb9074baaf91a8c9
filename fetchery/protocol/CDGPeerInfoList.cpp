/*
 * Keeps a peer list as repeated nest items under one tag, one item for each peer, with the
 * address, port and NAT type under the inner tags 1 to 3. Parsing walks through the owner's items
 * of that tag, and building adds to the owner's message in list order.
 */
#include "CDGPeerInfoList.h"

#include <cstring>

#include "NestReader.h"

// A missing tag is no error: the loop does not start and the list stays empty. After a failure the
// entries read so far remain, and the last one may be only partly filled.
int CDGPeerInfoList::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    uint8_t aEmpty[8] = {};
    int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
    while (nFound == 0) {
        // A null entry fails the whole parse instead of cutting the list short.
        CDGPeerInfo* pPeerInfo = AddItem();
        if (pPeerInfo == nullptr) {
            pOwner->SetErrorText("Add CDGPeerInfo fail in ParseForNestTag");
            return -1;
        }
        CMessage sub;
        // The value of a nest item is itself a sequence of tagged items, so a second message
        // object is attached to it for reading.
        AttachNest(sub, uiLength, pValue, aEmpty);
        if (sub.GetUIntValueByTag(1, &pPeerInfo->ExternalIP) != 0) {
            pOwner->SetErrorText("Parse pPeerInfo->ExternalIP fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(2, &pPeerInfo->ExternalPort) != 0) {
            pOwner->SetErrorText("Parse pPeerInfo->ExternalPort fail");
            return -1;
        }
        if (sub.GetUIntValueByTag(3, &pPeerInfo->NATType) != 0) {
            pOwner->SetErrorText("Parse pPeerInfo->NATType fail");
            return -1;
        }
        nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
    }
    return 0;
}

int CDGPeerInfoList::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    for (uint32_t i = 0; i < m_uiCount; ++i) {
        const CDGPeerInfo& item = m_aItems[i];
        // Opens the item for this peer. It has to come before the three values, which go into the
        // nest item opened last.
        if (msg.SetNestTag(uiTag) != 0) {
            pOwner->SetErrorText("Build for nest tag %u", uiTag);
            return -1;
        }
        if (msg.SetNestTagUIntValue(1, item.ExternalIP) != 0) {
            pOwner->SetErrorText("Build ExternalIP(%u) fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(2, item.ExternalPort) != 0) {
            pOwner->SetErrorText("Build ExternalPort(%u) fail", i);
            return -1;
        }
        if (msg.SetNestTagUIntValue(3, item.NATType) != 0) {
            pOwner->SetErrorText("Build NATType(%u) fail", i);
            return -1;
        }
    }
    return 0;
}
