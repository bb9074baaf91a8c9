#pragma once
// The content of the Kestrum command 171; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSErrorCodeRsp.h"

class CKRSADRReportRsp : public CKRSErrorCodeRsp {
public:
    CKRSADRReportRsp() : CKRSErrorCodeRsp(171) {}
};
