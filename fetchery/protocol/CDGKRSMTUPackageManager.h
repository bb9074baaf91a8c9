#pragma once
// The DG client's MTU reassembler: system clock, lines to the engine log at
// the message level. Runs on the process thread.

#include "CKRSMTUPackageManager.h"

class CDGKRSMTUPackageManager : public CKRSMTUPackageManager {
public:
    CDGKRSMTUPackageManager(uint32_t uiBucketCount = 100, uint32_t uiLifetime = 60)
        : CKRSMTUPackageManager(uiBucketCount, uiLifetime) {}

protected:
    int64_t GetCurrentTime() override;
    void Log(const char* szLine) override;
};
