#pragma once
// Base of the peer messages 1004 to 1006, which share their first four fields.

#include <cstdint>

#include "CDGPeerMsg.h"

// 1004 and 1006 share their layout.
class CDGPeerPieceMsg : public CDGPeerMsg {
public:
    uint32_t GetDGRID() const { return GetU32(1); }
    void SetDGRID(uint32_t v) { SetU32(1, v); }
    uint32_t GetCheckPieceID() const { return GetU32(2); }
    void SetCheckPieceID(uint32_t v) { SetU32(2, v); }
    uint32_t GetTransferPieceID() const { return GetU32(3); }
    void SetTransferPieceID(uint32_t v) { SetU32(3, v); }

protected:
    CDGPeerPieceMsg(uint32_t uiCmd, const stField_t* pFields, uint32_t uiCount)
        : CDGPeerMsg(uiCmd, pFields, uiCount) {}
};
