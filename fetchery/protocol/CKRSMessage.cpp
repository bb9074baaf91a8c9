/*
 * Ties the Kestrum commands to the common envelope. The constructors hand CMsgEnvelope a table
 * with the magic number, a name and two factories, through which header and content objects can be
 * made without the envelope naming the Kestrum classes.
 */
#include "CKRSMessage.h"

#include <new>

#include "KRSCommands.h"

namespace {
CMsgHeader* NewKRSHeader() {
    return new (std::nothrow) CKRSMsgHeader();
}

// Passes on NewContent's result as a CMsgContent pointer, so that both factories in the table
// return base types.
CMsgContent* NewKRSContent(uint32_t uiCmd) {
    return CKRSMessage::NewContent(uiCmd);
}

// Both constructors pass this one constant, so it must stay unchanged while messages exist.
const stMsgFamily_t kKRSFamily = {KRS_MSG_MAGIC, "CKRSMessage", NewKRSHeader, NewKRSContent};
}  // namespace

CKRSMessage::CKRSMessage(uint32_t uiCapacity) : CMsgEnvelope(kKRSFamily, uiCapacity) {}

// Works on a buffer supplied by the caller instead of just a capacity; the family table is the
// same.
CKRSMessage::CKRSMessage(uint8_t* pBuffer, uint32_t uiCapacity)
    : CMsgEnvelope(kKRSFamily, pBuffer, uiCapacity) {}

// Creates the content object for a command number; the caller receives a plain new object and has
// to delete it. Requests use multiples of ten and their responses the number one higher, such as
// 70 and 71. A new command needs its case here, with the number its class passes to its base.
CKRSMsgContent* CKRSMessage::NewContent(uint32_t uiCmd) {
    switch (uiCmd) {
        case 10:
            return new (std::nothrow) CKRSRegisterMIInfo();
        case 11:
            return new (std::nothrow) CKRSRegisterMIInfoRsp();
        case 60:
            return new (std::nothrow) CKRSClientSignOn();
        case 61:
            return new (std::nothrow) CKRSClientSignOnRsp();
        case 70:
            return new (std::nothrow) CKRSClientHeartBeat();
        case 71:
            return new (std::nothrow) CKRSClientHeartBeatRsp();
        case 80:
            return new (std::nothrow) CKRSClientSignOff();
        case 81:
            return new (std::nothrow) CKRSClientSignOffRsp();
        case 100:
            return new (std::nothrow) CKRSQueryMIPropInfo();
        case 101:
            return new (std::nothrow) CKRSQueryMIPropInfoRsp();
        case 110:
            return new (std::nothrow) CKRSQueryMIDPInfo();
        case 111:
            return new (std::nothrow) CKRSQueryMIDPInfoRsp();
        case 120:
            return new (std::nothrow) CKRSQuerySubGuideCat();
        case 121:
            return new (std::nothrow) CKRSQuerySubGuideCatRsp();
        case 130:
            return new (std::nothrow) CKRSModifySubGuideCat();
        case 131:
            return new (std::nothrow) CKRSModifySubGuideCatRsp();
        case 140:
            return new (std::nothrow) CKRSQuerySubMetaInfo();
        case 141:
            return new (std::nothrow) CKRSQuerySubMetaInfoRsp();
        case 150:
            return new (std::nothrow) CKRSModifySubMetaInfo();
        case 151:
            return new (std::nothrow) CKRSModifySubMetaInfoRsp();
        case 160:
            return new (std::nothrow) CKRSQuerySubSysCat();
        case 161:
            return new (std::nothrow) CKRSQuerySubSysCatRsp();
        case 170:
            return new (std::nothrow) CKRSADRReport();
        case 171:
            return new (std::nothrow) CKRSADRReportRsp();
        default:
            // Null also results when memory runs out in a case above, so the caller cannot tell an
            // unknown command from a failed allocation.
            return nullptr;
    }
}
