#pragma once
// The header of a Kestrum message: field 2 defaults to 256.

#include "CMsgHeader.h"

class CKRSMsgHeader : public CMsgHeader {
public:
    CKRSMsgHeader() : CMsgHeader(256) {}
};
