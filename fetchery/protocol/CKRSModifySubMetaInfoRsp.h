#pragma once
// The content of the Kestrum command 151; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSErrorCodeRsp.h"

class CKRSModifySubMetaInfoRsp : public CKRSErrorCodeRsp {
public:
    CKRSModifySubMetaInfoRsp() : CKRSErrorCodeRsp(151) {}
};
