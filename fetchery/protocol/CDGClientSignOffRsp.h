#pragma once
// The content of the DG command 81; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGErrorCodeRsp.h"

class CDGClientSignOffRsp : public CDGErrorCodeRsp {
public:
    CDGClientSignOffRsp() : CDGErrorCodeRsp(81) {}
};
