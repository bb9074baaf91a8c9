/*
 * Converts the five header numbers to and from tagged items, with tag n standing for the n-th
 * field in both directions. Build writes to a destination given by the caller, while BuildInPlace
 * rewrites the place m_Msg is already attached to; both go through WriteItems. Each of these
 * operations empties the error before it starts.
 */
#include "CMsgHeader.h"

#include <cstdio>

#include "ByteOrder.h"

namespace {
const uint32_t kHeaderItemsLength = 60;
}

CMsgHeader::CMsgHeader(uint32_t uiField2Default)
    : m_uiHeaderField2(uiField2Default), m_uiField2Default(uiField2Default) {}

CMsgHeader::~CMsgHeader() = default;

// Leaves m_Msg and m_pLengthWord alone, so a header attached for in-place building stays attached.
void CMsgHeader::Clear() {
    m_uiHeaderField1 = 1;
    m_uiHeaderField2 = m_uiField2Default;
    RequestID = 0;
    m_uiHeaderField4 = 0;
    m_CmdOperationCode = 0;
    m_uiErrorCode = 0;
    m_szErrorText[0] = '\0';
}

// Fields are stored as they are read. If tag 3 is missing, fields 1 and 2 already hold new values
// while the other three keep their old ones.
int CMsgHeader::Parse(uint32_t uiLength, uint8_t* pBytes) {
    m_uiErrorCode = 0;
    m_szErrorText[0] = '\0';
    if (m_Msg.init(uiLength, pBytes) != 0) {
        m_uiErrorCode = 13;
        return -1;
    }
    uint32_t* apField[5] = {&m_uiHeaderField1, &m_uiHeaderField2, &RequestID, &m_uiHeaderField4,
                            &m_CmdOperationCode};
    for (uint32_t uiTag = 1; uiTag <= 5; ++uiTag) {
        if (m_Msg.GetUIntValueByTag(uiTag, apField[uiTag - 1]) != 0) {
            m_uiErrorCode = 6;
            snprintf(m_szErrorText, sizeof(m_szErrorText), "Parsing %d failed", int(uiTag));
            return -1;
        }
    }
    return 0;
}

int CMsgHeader::WriteItems() {
    const uint32_t auiField[5] = {m_uiHeaderField1, m_uiHeaderField2, RequestID, m_uiHeaderField4,
                                  m_CmdOperationCode};
    for (uint32_t uiTag = 1; uiTag <= 5; ++uiTag) {
        if (m_Msg.SetTagUIntValue(uiTag, auiField[uiTag - 1]) != 0) {
            m_uiErrorCode = uiTag == 1 ? 7 : 6;
            snprintf(m_szErrorText, sizeof(m_szErrorText), "Build %d failed", int(uiTag));
            return -1;
        }
    }
    return 0;
}

// *puiRoom goes in as the space available and changes only on success, so after a failure it still
// holds that space.
int CMsgHeader::Build(uint32_t* puiRoom, uint8_t* pDest) {
    m_uiErrorCode = 0;
    m_szErrorText[0] = '\0';
    if (puiRoom == nullptr || m_Msg.SetBuffer(*puiRoom, pDest) != 0) {
        m_uiErrorCode = 13;
        return -1;
    }
    if (WriteItems() != 0) return -1;
    *puiRoom = uint32_t(m_Msg.GetLength());
    return 0;
}

int CMsgHeader::BuildInPlace() {
    m_uiErrorCode = 0;
    m_szErrorText[0] = '\0';
    // Starts again at the first item, so that a repeated call overwrites the items instead of
    // adding to them.
    m_Msg.Reset();
    if (WriteItems() != 0) return -1;
    if (m_pLengthWord != nullptr) WriteU32BE(m_pLengthWord, kHeaderItemsLength);
    return 0;
}
