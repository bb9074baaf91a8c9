#pragma once
// The content of the Kestrum command 11; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSErrorCodeRsp.h"

class CKRSRegisterMIInfoRsp : public CKRSErrorCodeRsp {
public:
    CKRSRegisterMIInfoRsp() : CKRSErrorCodeRsp(11) {}
};
