#pragma once
// The content of the DG command 21; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGErrorCodeRsp.h"

class CDGRegisterURLMappingRsp : public CDGErrorCodeRsp {
public:
    CDGRegisterURLMappingRsp() : CDGErrorCodeRsp(21) {}
};
