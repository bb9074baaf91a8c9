#pragma once
// The content of the Kestrum command 161; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSSubCategoryRsp.h"

class CKRSQuerySubSysCatRsp : public CKRSSubCategoryRsp {
public:
    CKRSQuerySubSysCatRsp() : CKRSSubCategoryRsp(161) {}
};
