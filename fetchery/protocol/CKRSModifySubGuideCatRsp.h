#pragma once
// The content of the Kestrum command 131; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSErrorCodeRsp.h"

class CKRSModifySubGuideCatRsp : public CKRSErrorCodeRsp {
public:
    CKRSModifySubGuideCatRsp() : CKRSErrorCodeRsp(131) {}
};
