/*
 * Gives the time in whole seconds and passes finished text lines to the log.
 */
#include "CMyCKRSMTUPackageManager.h"

#include <ctime>

#include "log/CLogger.h"

int64_t CMyCKRSMTUPackageManager::GetCurrentTime() {
    return int64_t(time(nullptr));
}

void CMyCKRSMTUPackageManager::Log(const char* szLine) {
    KH_LOG(LOG_LEVEL_MSG, "%s", szLine);
}
