#pragma once
// The content of the Kestrum command 121; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSSubCategoryRsp.h"

class CKRSQuerySubGuideCatRsp : public CKRSSubCategoryRsp {
public:
    CKRSQuerySubGuideCatRsp() : CKRSSubCategoryRsp(121) {}
};
