#pragma once
// The content of the Kestrum command KRS_OP_ADRREPORT; fields in tag order. Used on one thread at a
// time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSADRReport : public CKRSMsgContent {
public:
    CKRSADRReport() : CKRSMsgContent(KRS_OP_ADRREPORT) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ADRContent[513];
};
