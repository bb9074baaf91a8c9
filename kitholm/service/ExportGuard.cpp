/*
 * Checks the size of a caller's record and brackets the library's life, with ACE started first and
 * closed after the log writer.
 */
#include "service/ExportGuard.h"

#include <ace/Init_ACE.h>

#include "log/CLogger.h"

namespace kitholm {

// Only an exact match passes; a larger size is refused too.
int32_t VerifySize(uint32_t uiGiven, uint32_t uiSize, const char* szFormat, int32_t failure) {
    if (uiGiven == uiSize) return 0;
    KH_LOG(LOG_LEVEL_ERR, szFormat, uiGiven, uiSize);
    return failure;
}

CLibraryLifetime::CLibraryLifetime() {
    ACE::init();
}

void CLibraryLifetime::ServiceCleanedUp() {
    if (m_bLogWriterStarted) CLogger::Instance()->EndWorker();
}

CLibraryLifetime::~CLibraryLifetime() {
    if (m_bLogWriterStarted) CLogger::Instance()->Stop();
    ACE::fini();
}

}  // namespace kitholm
