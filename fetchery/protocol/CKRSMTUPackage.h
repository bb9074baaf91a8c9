#pragma once
// One received MTU package held by the reassembler. It owns its 1,024-byte
// payload buffer for its whole life; cleared packages are reused.

#include <cstdint>

#include "MTUPackage.h"

struct CKRSMTUPackage {
    CKRSMTUPackage() : m_pBuffer(new uint8_t[MTU_PACKAGE_SIZE]) {}
    ~CKRSMTUPackage() { delete[] m_pBuffer; }
    CKRSMTUPackage(const CKRSMTUPackage&) = delete;
    CKRSMTUPackage& operator=(const CKRSMTUPackage&) = delete;

    // Empties everything but the buffer.
    void Clear() {
        m_uiPayloadLength = 0;
        m_uiPackageSequence = 0;
        m_bIsLastPackage = false;
        m_nExpireTime = 0;
        m_pNext = nullptr;
    }

    uint8_t* m_pBuffer;
    uint32_t m_uiPayloadLength = 0;
    uint32_t m_uiPackageSequence = 0;
    bool m_bIsLastPackage = false;
    int64_t m_nExpireTime = 0;
    CKRSMTUPackage* m_pNext = nullptr;  // next of the group, ascending sequence
};
