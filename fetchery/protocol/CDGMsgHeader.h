#pragma once
// The header of a DG message: field 2 defaults to 272.

#include "CMsgHeader.h"

class CDGMsgHeader : public CMsgHeader {
public:
    CDGMsgHeader() : CMsgHeader(272) {}
};
