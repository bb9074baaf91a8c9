/*
 * Holds one message block and, when the message is too long for a single datagram, the package
 * blocks it is cut into. SplitToMTUPackages takes each package block through
 * CreateNewKRSMTUPkgBuffer and keeps it in m_Packages. The destructor gives all of them back, each
 * to the pool it came from.
 */
#include "CServerTalkMsg.h"

#include "DGEvent.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "protocol/MTUPackage.h"

CServerTalkMsg::CServerTalkMsg(ACE_Message_Block* pBlock, int nMsgPoolID, int nPkgPoolID)
    : m_pBlock(pBlock), m_nMsgPoolID(nMsgPoolID), m_nPkgPoolID(nPkgPoolID) {
    m_Packages.reserve(8);
}

CServerTalkMsg::~CServerTalkMsg() {
    for (ACE_Message_Block* p : m_Packages) GiveEventElement(p, m_nPkgPoolID);
    GiveEventElement(m_pBlock, m_nMsgPoolID);
}

ACE_Message_Block* CServerTalkMsg::CreateNewKRSMTUPkgBuffer() {
    void* pCell = MemPoolNew(m_nPkgPoolID);
    if (pCell == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) memory KRS MTU pkg Pool is full<CKRSServerTalkMsg::CreateNewKRSMTUPkgBuffer>");
        return nullptr;
    }
    // The pool cell holds a pointer to the block, not the block itself.
    ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(pCell);
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) memory DG message Pool is override<CKRSServerTalkMsg::CreateNewKRSMTUPkgBuffer>");
        return nullptr;
    }
    pBlock->reset();
    return pBlock;
}

int CServerTalkMsg::SplitToMTUPackages(uint32_t uiRequestID) {
    const uint32_t uiLength = static_cast<uint32_t>(m_pBlock->length());
    if (!m_Packages.empty() || !NeedSplitToMTUPackages(uiLength)) return 0;
    const uint8_t* pNext = reinterpret_cast<const uint8_t*>(m_pBlock->rd_ptr());
    uint32_t uiRemaining = uiLength;
    bool bLast = false;
    for (uint32_t uiSequence = 1; !bLast; ++uiSequence) {
        ACE_Message_Block* pPkg = CreateNewKRSMTUPkgBuffer();
        if (pPkg == nullptr) return -1;
        // Stored before it is filled, so the destructor returns the block even if a later one
        // cannot be had.
        m_Packages.push_back(pPkg);
        uint32_t uiPkgLength = 0;
        BuildMTUPackage(&pNext, &uiRemaining, uiRequestID, uiSequence, &bLast,
                        reinterpret_cast<uint8_t*>(pPkg->base()), &uiPkgLength);
        // The package was written through a raw pointer, which leaves the block's positions
        // untouched.
        pPkg->rd_ptr(pPkg->base());
        pPkg->wr_ptr(pPkg->base() + uiPkgLength);
    }
    return 0;
}
