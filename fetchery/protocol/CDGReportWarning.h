#pragma once
// The content of the DG command 90; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGReportWarning : public CDGMsgContent {
public:
    CDGReportWarning() : CDGMsgContent(90) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t DGRID;
    char ClientID[17];
    uint32_t UploadBytes;
    char WarningInfo[3000];
};
