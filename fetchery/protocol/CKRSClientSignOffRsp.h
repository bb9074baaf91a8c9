#pragma once
// The content of the Kestrum command 81; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSErrorCodeRsp.h"

class CKRSClientSignOffRsp : public CKRSErrorCodeRsp {
public:
    CKRSClientSignOffRsp() : CKRSErrorCodeRsp(81) {}
};
