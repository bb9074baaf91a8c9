#pragma once
// What a pending request of either server client carries besides its
// message: the pool block it was built into, its tick and resend counts, the
// keys its answer is routed by, and the MTU packages it was cut into.
//
// A request owns its message block and its package blocks; deleting it gives
// all of them back to their pools. Process thread only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ace/Message_Block.h>

class CServerTalkMsg {
public:
    // `pBlock` comes from the message pool `nMsgPoolID`; packages are taken
    // from `nPkgPoolID`.
    CServerTalkMsg(ACE_Message_Block* pBlock, int nMsgPoolID, int nPkgPoolID);
    virtual ~CServerTalkMsg();
    CServerTalkMsg(const CServerTalkMsg&) = delete;
    CServerTalkMsg& operator=(const CServerTalkMsg&) = delete;

    ACE_Message_Block* MessageBlock() const { return m_pBlock; }

    // A package block with its read and write positions at its start, or
    // null (logged) when the package pool is empty.
    ACE_Message_Block* CreateNewKRSMTUPkgBuffer();
    // Cuts the built message (the block's data) into packages unless it fits
    // one datagram or is cut already. -1 when no package block was left.
    int SplitToMTUPackages(uint32_t uiRequestID);
    size_t GetPackageCount() const { return m_Packages.size(); }
    ACE_Message_Block* GetPackage(size_t i) const { return m_Packages[i]; }

    // The built message: header tag 3, header tag 5, total length.
    virtual uint32_t GetRequestID() const = 0;
    virtual uint32_t GetCommand() const = 0;
    virtual uint32_t GetLength() const = 0;

    uint32_t m_uiTickCount = 0;
    uint32_t m_uiResendCount = 0;
    uint8_t m_URLKey[20] = {};
    uint32_t m_uiTaskIndex = 0;
    uint32_t m_uiTaskSeq = 0;

private:
    ACE_Message_Block* m_pBlock;
    int m_nMsgPoolID;
    int m_nPkgPoolID;
    std::vector<ACE_Message_Block*> m_Packages;
};
