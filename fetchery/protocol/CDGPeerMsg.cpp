/*
 * Drives the peer messages from a table of field names and sizes that each subclass passes in.
 * Parse or Format fills m_apField with pointers into the message buffer, and the accessors then
 * work on those bytes directly. While a pointer is null, GetU32 gives 0 and the setters do
 * nothing.
 */
#include "CDGPeerMsg.h"

#include <cstring>

#include "ByteOrder.h"

namespace {
// Bytes in front of each value: 4 for the tag and 4 for the length.
const uint32_t kHeadSize = 8;
}  // namespace

// The table is kept by pointer, so it must outlive the object. It needs at least one entry, the
// client identifier, and at most kMaxFields.
CDGPeerMsg::CDGPeerMsg(uint32_t uiCmd, const stField_t* pFields, uint32_t uiFieldCount)
    : CDGMsgContent(uiCmd), m_pFields(pFields), m_uiFieldCount(uiFieldCount) {}

void CDGPeerMsg::Clear() {
    for (uint32_t i = 0; i < kMaxFields; ++i) m_apField[i] = nullptr;
}

int CDGPeerMsg::Parse() {
    for (uint32_t i = 0; i < m_uiFieldCount; ++i) {
        uint32_t uiLength = 0;
        uint8_t* pValue = nullptr;
        const stField_t& field = m_pFields[i];
        // Only a field of 131072 bytes must match in length exactly; the others may be longer than
        // the table says. A 4-byte field fails with length 3 but passes with length 6.
        bool bExact = field.uiSize == PEER_TRANSFER_DATA_SIZE;
        if (m_Msg.GetByTag(i + 1, &uiLength, &pValue) != 0 || uiLength < field.uiSize ||
            (bExact && uiLength != field.uiSize)) {
            SetErrorText("Parsing %s failed", field.szName);
            return -1;
        }
        m_apField[i] = pValue;
    }
    // The identifier is read as text: terminate it in place.
    m_apField[0][PEER_CLIENTID_SIZE - 1] = '\0';
    return 0;
}

int CDGPeerMsg::Format() {
    uint64_t uiTotal = 0;
    const uint64_t uiRoom = uint64_t(m_Msg.GetBufferLength());
    for (uint32_t i = 0; i < m_uiFieldCount; ++i) {
        const stField_t& field = m_pFields[i];
        // Counts heads and values together: message 1000 needs (8 + 17) + (8 + 4) = 37 bytes.
        uiTotal += kHeadSize + field.uiSize;
        if (uiTotal > uiRoom) {
            SetErrorText("Format %s failed", field.szName);
            return -1;
        }
        uint8_t* p = m_Msg.GetWritePointer();
        uint32_t uiTag = i + 1;
        // Tag and length are stored in the byte order of the machine, unlike the 32-bit values,
        // which SetU32 writes big-endian.
        memcpy(p, &uiTag, 4);
        memcpy(p + 4, &field.uiSize, 4);
        memset(p + kHeadSize, 0, field.uiSize);
        if (m_Msg.FinishTagValue() != 0) {
            SetErrorText("Format %s failed", field.szName);
            return -1;
        }
        m_apField[i] = p + kHeadSize;
    }
    // Must come last, because the overrides write through the field pointers set in the loop.
    InitFormattedAreas();
    return 0;
}

void CDGPeerMsg::SetClientID(const char* szClientID) {
    if (m_apField[0] == nullptr || szClientID == nullptr) return;
    size_t n = strnlen(szClientID, PEER_CLIENTID_SIZE - 1);
    // Clearing all 17 bytes ends the text and removes the rest of a longer earlier one.
    memset(m_apField[0], 0, PEER_CLIENTID_SIZE);
    memcpy(m_apField[0], szClientID, n);
}

// The index counts from 0, so tag 2 is index 1.
uint32_t CDGPeerMsg::GetU32(uint32_t uiIndex) const {
    return m_apField[uiIndex] == nullptr ? 0 : ReadU32BE(m_apField[uiIndex]);
}

void CDGPeerMsg::SetU32(uint32_t uiIndex, uint32_t uiValue) {
    if (m_apField[uiIndex] != nullptr) WriteU32BE(m_apField[uiIndex], uiValue);
}
