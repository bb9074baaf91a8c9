#pragma once
// CKRSMTUPackageManager: gathers received MTU packages per request until a
// message is whole. A group is the packages sharing the key "<request ID>@
// <identify text or NULL>"; it lives for `lifetime` seconds from the arrival
// of its present first package. Released packages are kept for reuse.
//
// Received datagrams are outside input, so the manager holds at most
// MTU_MAX_GROUPS incomplete groups (the least recently changed one is dropped
// for a new one) and at most MTU_MAX_GROUP_PACKAGES packages per group, and
// drops a group whose payloads would not fit the caller's buffer; each drop
// writes a log line.
//
// Not locked: both clients call it from their process thread only.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "CKRSMTUPackage.h"

const uint32_t MTU_MAX_GROUPS = 256;
const uint32_t MTU_MAX_GROUP_PACKAGES = 32;

class CKRSMTUPackageManager {
public:
    CKRSMTUPackageManager(uint32_t uiBucketCount, uint32_t uiLifetime);
    virtual ~CKRSMTUPackageManager();
    CKRSMTUPackageManager(const CKRSMTUPackageManager&) = delete;
    CKRSMTUPackageManager& operator=(const CKRSMTUPackageManager&) = delete;

    static bool IsMTUPackage(const uint8_t* pData, uint32_t uiLength) {
        return ::IsMTUPackage(pData, uiLength);
    }

    // Stores one received package. When its group is complete, writes the
    // whole message into pOut and returns true. *puiOutLength: in, the size
    // of pOut; out, the message length (set only on true). pOut may be the
    // buffer that holds the datagram.
    bool Mediate(const char* szIdentify, const uint8_t* pData, uint32_t uiLength, uint8_t* pOut,
                 uint32_t* puiOutLength);
    // Releases every group whose time is up (now >= expiry of its first package).
    void CheckTimeOut();

    uint32_t GetGroupCount() const { return uint32_t(m_Groups.size()); }
    uint32_t GetFreeCount() const { return uint32_t(m_FreeList.size()); }

protected:
    // The current time in whole seconds.
    virtual int64_t GetCurrentTime() = 0;
    // One text line.
    virtual void Log(const char* /*szLine*/) {}

private:
    struct stGroup_t {
        std::string strKey;
        CKRSMTUPackage* pFirst;
        uint32_t uiCount;
        uint32_t uiBytes;
    };
    using GroupList = std::list<stGroup_t>;

    void LogF(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
    CKRSMTUPackage* NewPackage(uint32_t uiSequence, bool bLast, const uint8_t* pPayload,
                               uint32_t uiPayloadLength, int64_t nNow);
    void ReleaseGroup(GroupList::iterator itGroup);

    uint32_t m_uiLifetime;
    std::unordered_map<std::string, GroupList::iterator> m_Map;
    GroupList m_Groups;  // most recently changed last
    std::vector<CKRSMTUPackage*> m_FreeList;
};
