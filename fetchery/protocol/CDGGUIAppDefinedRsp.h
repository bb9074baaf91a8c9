#pragma once
// The content of the DG command 101; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGErrorCodeRsp.h"

class CDGGUIAppDefinedRsp : public CDGErrorCodeRsp {
public:
    CDGGUIAppDefinedRsp() : CDGErrorCodeRsp(101) {}
};
