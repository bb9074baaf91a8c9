/*
 * Ties the general message envelope to the DG protocol. Both constructors hand the envelope the
 * same constant family record, whose two functions create DG headers and contents, so the envelope
 * itself needs no knowledge of the DG classes. NewContent holds the table from command code to
 * class; it serves the family record as well as callers without a message object.
 */
#include "CDGMessage.h"

#include <new>

#include "DGCommands.h"
#include "DGPeerMessages.h"

namespace {
// Returns null instead of throwing when memory runs out.
CMsgHeader* NewDGHeader() {
    return new (std::nothrow) CDGMsgHeader();
}

// Brings NewContent to the signature the family record needs; the returned pointer converts to the
// base class.
CMsgContent* NewDGContent(uint32_t uiCmd) {
    return CDGMessage::NewContent(uiCmd);
}

// The static_casts in GetHeader, GetContent and CreateContent rely on these two functions making
// DG types, so a replacement must derive from CDGMsgHeader or CDGMsgContent.
const stMsgFamily_t kDGFamily = {DG_MSG_MAGIC, "CDGMessage", NewDGHeader, NewDGContent};
}  // namespace

CDGMessage::CDGMessage(uint32_t uiCapacity) : CMsgEnvelope(kDGFamily, uiCapacity) {}

CDGMessage::CDGMessage(uint8_t* pBuffer, uint32_t uiCapacity)
    : CMsgEnvelope(kDGFamily, pBuffer, uiCapacity) {}

// The caller owns the result. Null means either a code without a case or a failed allocation, and
// the two look the same here. For example 90 has a case but 91 has none, so 91 gives null. A new
// command class can be created by its code only once it has a case here.
CDGMsgContent* CDGMessage::NewContent(uint32_t uiCmd) {
    switch (uiCmd) {
        case 10:
            return new (std::nothrow) CDGRegisterDGI();
        case 11:
            return new (std::nothrow) CDGRegisterDGIRsp();
        case 20:
            return new (std::nothrow) CDGRegisterURLMapping();
        case 21:
            return new (std::nothrow) CDGRegisterURLMappingRsp();
        case 30:
            return new (std::nothrow) CDGGetDownloadInfo();
        case 31:
            return new (std::nothrow) CDGGetDownloadInfoRsp();
        case 40:
            return new (std::nothrow) CDGQueryURLs();
        case 41:
            return new (std::nothrow) CDGQueryURLsRsp();
        case 50:
            return new (std::nothrow) CDGQueryPeers();
        case 51:
            return new (std::nothrow) CDGQueryPeersRsp();
        case 60:
            return new (std::nothrow) CDGClientSignOn();
        case 61:
            return new (std::nothrow) CDGClientSignOnRsp();
        case 70:
            return new (std::nothrow) CDGClientHeartBeat();
        case 71:
            return new (std::nothrow) CDGClientHeartBeatRsp();
        case 80:
            return new (std::nothrow) CDGClientSignOff();
        case 81:
            return new (std::nothrow) CDGClientSignOffRsp();
        case 90:
            return new (std::nothrow) CDGReportWarning();
        case 100:
            return new (std::nothrow) CDGGUIAppDefinedReq();
        case 101:
            return new (std::nothrow) CDGGUIAppDefinedRsp();
        case 1000:
            return new (std::nothrow) CDGPeerMsg1000();
        case 1001:
            return new (std::nothrow) CDGPeerMsg1001();
        case 1002:
            return new (std::nothrow) CDGPeerMsg1002();
        case 1003:
            return new (std::nothrow) CDGPeerMsg1003();
        case 1004:
            return new (std::nothrow) CDGPeerMsg1004();
        case 1005:
            return new (std::nothrow) CDGPeerMsg1005();
        case 1006:
            return new (std::nothrow) CDGPeerMsg1006();
        case 1007:
            return new (std::nothrow) CDGPeerMsg1007();
        default:
            return nullptr;
    }
}
