/*
 * Puts messages back together from packages that may arrive out of order or twice. Mediate checks
 * a datagram, finds its group through m_Map, links a copy into the group's chain by sequence and
 * joins the payloads once the chain is whole. Each map entry is an iterator into m_Groups, so the
 * two must change together. A package belongs either to one group's chain or to m_FreeList, and
 * ReleaseGroup moves it across. Mediate does not look at expiry times, so CheckTimeOut must be
 * called as well.
 */
#include "CKRSMTUPackageManager.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"

CKRSMTUPackageManager::CKRSMTUPackageManager(uint32_t uiBucketCount, uint32_t uiLifetime)
    : m_uiLifetime(uiLifetime), m_Map(uiBucketCount) {}

CKRSMTUPackageManager::~CKRSMTUPackageManager() {
    for (stGroup_t& group : m_Groups) {
        CKRSMTUPackage* p = group.pFirst;
        while (p != nullptr) {
            CKRSMTUPackage* pNext = p->m_pNext;
            delete p;
            p = pNext;
        }
    }
    for (CKRSMTUPackage* p : m_FreeList) delete p;
}

// Lines longer than 255 characters are cut to fit the buffer.
void CKRSMTUPackageManager::LogF(const char* szFormat, ...) {
    char szLine[256];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szLine, sizeof(szLine), szFormat, args);
    va_end(args);
    Log(szLine);
}

// Takes a package from the free list before allocating one, and returns null when allocation
// fails. The payload must not exceed MTU_PACKAGE_SIZE, which Mediate checks before calling.
CKRSMTUPackage* CKRSMTUPackageManager::NewPackage(uint32_t uiSequence, bool bLast,
                                                  const uint8_t* pPayload, uint32_t uiPayloadLength,
                                                  int64_t nNow) {
    CKRSMTUPackage* p = nullptr;
    if (!m_FreeList.empty()) {
        p = m_FreeList.back();
        m_FreeList.pop_back();
    } else {
        // Datagrams arrive on the process thread: no exception may leave here.
        try {
            p = new CKRSMTUPackage();
        } catch (...) {
            return nullptr;
        }
    }
    p->Clear();
    p->m_nExpireTime = nNow + m_uiLifetime;
    p->m_bIsLastPackage = bLast;
    p->m_uiPackageSequence = uiSequence;
    p->m_uiPayloadLength = uiPayloadLength;
    if (uiPayloadLength > 0) memcpy(p->m_pBuffer, pPayload, uiPayloadLength);
    return p;
}

void CKRSMTUPackageManager::ReleaseGroup(GroupList::iterator itGroup) {
    // The map entry goes first, because its key is read from the list node erased at the end. The
    // iterator passed in is invalid afterwards.
    m_Map.erase(itGroup->strKey);
    CKRSMTUPackage* p = itGroup->pFirst;
    while (p != nullptr) {
        CKRSMTUPackage* pNext = p->m_pNext;
        p->Clear();
        m_FreeList.push_back(p);
        p = pNext;
    }
    m_Groups.erase(itGroup);
}

bool CKRSMTUPackageManager::Mediate(const char* szIdentify, const uint8_t* pData, uint32_t uiLength,
                                    uint8_t* pOut, uint32_t* puiOutLength) {
    if (pData == nullptr || pOut == nullptr || puiOutLength == nullptr) return false;
    // Must come before the subtraction, which is unsigned and would wrap for a shorter datagram.
    if (uiLength < MTU_PACKAGE_HEAD_SIZE) return false;
    const uint32_t uiPayloadLength = uiLength - MTU_PACKAGE_HEAD_SIZE;
    if (uiPayloadLength > MTU_PACKAGE_SIZE) return false;
    const uint32_t uiOutSize = *puiOutLength;
    const uint32_t uiRequestID = ReadU32BE(pData + 4);
    const uint32_t uiWord = ReadU32BE(pData + 8);
    // The lowest bit marks the last package and the other 31 bits are the sequence: a word of 7
    // gives sequence 3 with bLast true.
    const uint32_t uiSequence = uiWord / 2;
    const bool bLast = (uiWord & 1) != 0;
    const uint8_t* pPayload = pData + MTU_PACKAGE_HEAD_SIZE;

    char szKey[64];
    snprintf(szKey, sizeof(szKey), "%u@%s", uiRequestID,
             szIdentify != nullptr ? szIdentify : "NULL");
    LogF("szIdentify=%s uiRequestID=%u uiPackageSequence=%u bIsLastPackage=%d", szKey, uiRequestID,
         uiSequence, bLast ? 1 : 0);

    const int64_t nNow = GetCurrentTime();
    GroupList::iterator itGroup;
    auto itMap = m_Map.find(szKey);
    if (itMap != m_Map.end()) {
        itGroup = itMap->second;
        CKRSMTUPackage* pPrev = nullptr;
        CKRSMTUPackage* pCur = itGroup->pFirst;
        while (pCur != nullptr && pCur->m_uiPackageSequence < uiSequence) {
            pPrev = pCur;
            pCur = pCur->m_pNext;
        }
        // A duplicate's payload is ignored, but it renews the expiry of the held package and the
        // group's place in the list. It cannot complete a group, since a whole one is released as
        // soon as its final piece arrives.
        if (pCur != nullptr && pCur->m_uiPackageSequence == uiSequence) {
            pCur->m_nExpireTime = nNow + m_uiLifetime;
            m_Groups.splice(m_Groups.end(), m_Groups, itGroup);
            return false;
        }
        // The sum is taken in 64 bits so it cannot wrap. With a 4096-byte buffer and 3500 bytes
        // held, a payload of 1024 makes 4524 and drops the whole group.
        if (itGroup->uiCount >= MTU_MAX_GROUP_PACKAGES ||
            uint64_t(itGroup->uiBytes) + uiPayloadLength > uiOutSize) {
            LogF("MTU group %s dropped: more than %u packages or %u bytes", szKey,
                 MTU_MAX_GROUP_PACKAGES, uiOutSize);
            ReleaseGroup(itGroup);
            return false;
        }
        CKRSMTUPackage* pNew = NewPackage(uiSequence, bLast, pPayload, uiPayloadLength, nNow);
        if (pNew == nullptr) {
            return false;
        }
        if (pCur == nullptr) Log("Append to tail");
        // Links the package between pPrev and pCur: with 1 and 3 held, 2 goes between them.
        // Nothing in the group was changed before this, so a failed allocation leaves it intact.
        pNew->m_pNext = pCur;
        if (pPrev == nullptr)
            itGroup->pFirst = pNew;
        else
            pPrev->m_pNext = pNew;
        ++itGroup->uiCount;
        itGroup->uiBytes += uiPayloadLength;
        // Moves the group to the end as the latest changed; splice keeps iterators valid, so the
        // map entry still fits.
        m_Groups.splice(m_Groups.end(), m_Groups, itGroup);
    } else {
        if (uiPayloadLength > uiOutSize) {
            LogF("MTU group %s dropped: more than %u bytes", szKey, uiOutSize);
            return false;
        }
        if (m_Groups.size() >= MTU_MAX_GROUPS) {
            LogF("MTU group %s dropped: more than %u incomplete groups",
                 m_Groups.front().strKey.c_str(), MTU_MAX_GROUPS);
            // The front is the group changed longest ago. Releasing it before NewPackage lets its
            // packages be reused at once.
            ReleaseGroup(m_Groups.begin());
        }
        CKRSMTUPackage* pNew = NewPackage(uiSequence, bLast, pPayload, uiPayloadLength, nNow);
        if (pNew == nullptr) {
            return false;
        }
        m_Groups.push_back(stGroup_t{szKey, pNew, 1, uiPayloadLength});
        itGroup = std::prev(m_Groups.end());
        m_Map.emplace(szKey, itGroup);
    }

    // Sequences must run from 1 without a gap: 1, 2, 3 with a last flag is whole, while 2, 3 fails
    // at once because 1 was expected.
    bool bGap = false;
    bool bEnd = false;
    uint32_t uiExpected = 0;
    for (CKRSMTUPackage* p = itGroup->pFirst; p != nullptr; p = p->m_pNext) {
        LogF("pCurMTUPackage->m_uiPackageSequence=%u", p->m_uiPackageSequence);
        if (p->m_uiPackageSequence != uiExpected + 1) bGap = true;
        uiExpected = p->m_uiPackageSequence;
        if (p->m_bIsLastPackage) bEnd = true;
    }
    if (bGap || !bEnd) {
        return false;
    }

    // The joined size was checked against uiOutSize when this package was added. All payloads are
    // copies by now, so writing over the datagram's own buffer does no harm.
    uint32_t uiTotal = 0;
    for (CKRSMTUPackage* p = itGroup->pFirst; p != nullptr; p = p->m_pNext) {
        memcpy(pOut + uiTotal, p->m_pBuffer, p->m_uiPayloadLength);
        uiTotal += p->m_uiPayloadLength;
    }
    *puiOutLength = uiTotal;
    ReleaseGroup(itGroup);
    return true;
}

void CKRSMTUPackageManager::CheckTimeOut() {
    const int64_t nNow = GetCurrentTime();
    for (auto it = m_Groups.begin(); it != m_Groups.end();) {
        auto itNext = std::next(it);
        // The lowest sequence held decides. With a lifetime of 10, package 3 at time 100 expires
        // at 110, but if package 1 arrives at 105 the group lasts until 115. List order therefore
        // does not follow expiry, and all groups are visited.
        if (nNow >= it->pFirst->m_nExpireTime) ReleaseGroup(it);
        it = itNext;
    }
}
