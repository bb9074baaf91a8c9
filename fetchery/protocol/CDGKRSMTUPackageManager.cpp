/*
 * Gives the reassembler the system time in whole seconds and a log output.
 */
#include "CDGKRSMTUPackageManager.h"

#include <ctime>

#include "log/CLogger.h"

int64_t CDGKRSMTUPackageManager::GetCurrentTime() {
    return int64_t(time(nullptr));
}

void CDGKRSMTUPackageManager::Log(const char* szLine) {
    // The line goes in as an argument, so a percent sign in it is not read as a format.
    KH_LOG(LOG_LEVEL_MSG, "%s", szLine);
}
