#pragma once
// CDGPeerMsg: base of the peer messages (commands 1000 to 1007) carried in the DG envelope. They
// do not copy values: Parse leaves each field as a pointer into the received
// buffer (which must outlive the object), and Format (the envelope's in-place
// mode) writes the item heads and leaves pointers to the value areas for the
// caller to fill. 32-bit fields are big-endian; the resource record and bit
// maps are the images of PeerImages.h. Used on one thread at a time.

#include <cstddef>
#include <cstdint>

#include "CDGMsgContent.h"

const uint32_t PEER_CLIENTID_SIZE = 17;
const uint32_t PEER_TRANSFER_DATA_SIZE = 131072;

// Base: a fixed table of fields (tag = index + 1).
class CDGPeerMsg : public CDGMsgContent {
public:
    struct stField_t {
        const char* szName;
        uint32_t uiSize;
    };

    int Format() override;
    int Parse() override;
    int Build() override { return 0; }
    void Clear() override;

    // The client identifier text in the buffer, or null when absent.
    const char* GetClientID() const { return reinterpret_cast<const char*>(m_apField[0]); }
    // Copies at most 16 characters of the text into the formatted area.
    void SetClientID(const char* szClientID);

protected:
    CDGPeerMsg(uint32_t uiCmd, const stField_t* pFields, uint32_t uiFieldCount);
    // Formats the value areas that hold images (1001 only).
    virtual void InitFormattedAreas() {}
    uint32_t GetU32(uint32_t uiIndex) const;
    void SetU32(uint32_t uiIndex, uint32_t uiValue);
    uint8_t* Field(uint32_t uiIndex) const { return m_apField[uiIndex]; }

private:
    static const uint32_t kMaxFields = 5;
    const stField_t* m_pFields;
    uint32_t m_uiFieldCount;
    uint8_t* m_apField[kMaxFields] = {};
};

// The number of fields of a table.
template <size_t N>
constexpr uint32_t PeerFieldCount(const CDGPeerMsg::stField_t (&)[N]) {
    return uint32_t(N);
}
