/*
 * Copies the SiteIdentify value of a rule file's System section into the caller's buffer. The file
 * is imported into a heap local to the call, and each step needs the one before it. A failure at
 * any step is logged and returns -1 with the buffer unchanged.
 */
#include "SGSiteIdentify.h"

#include <algorithm>
#include <cstring>

#include <ace/Configuration.h>

#include "CRuleFileHeap.h"
#include "log/CLogger.h"

int SGGetSiteIdentifyFromPsrFile(const char* szPsrFileName, char* szSiteIdentify,
                                 uint32_t uiszSiteIdentifyBufLen) {
    if (uiszSiteIdentifyBufLen == 0 || szSiteIdentify == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) defensive code check, uiszSiteIdentifyBufLen(%u) too small "
               "<SGGetSiteIdentifyFromPsrFile>",
               uiszSiteIdentifyBufLen);
        return -1;
    }
    CRuleFileHeap heap;
    if (heap.Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open config object <SGGetSiteIdentifyFromPsrFile>");
        return -1;
    }
    if (heap.Import(szPsrFileName) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open %s <SGGetSiteIdentifyFromPsrFile>",
               szPsrFileName ? szPsrFileName : "(null)");
        return -1;
    }
    ACE_Configuration_Section_Key system;
    // The 0 asks for no creation, so a file lacking the section fails here.
    if (heap.open_section(heap.root_section(), "System", 0, system) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't find system section in %s <SGGetSiteIdentifyFromPsrFile>",
               szPsrFileName);
        return -1;
    }
    ACE_TString value;
    if (heap.get_string_value(system, "SiteIdentify", value) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't find %s in system section <SGGetSiteIdentifyFromPsrFile>",
               "SiteIdentify");
        return -1;
    }
    // One byte is kept for the terminator: a 20-character value in a 16-byte buffer is cut to 15
    // characters, still with result 0. Size 0 was refused above, so the subtraction can't wrap.
    size_t nCopy = std::min<size_t>(std::strlen(value.c_str()), uiszSiteIdentifyBufLen - 1);
    std::memset(szSiteIdentify, 0, uiszSiteIdentifyBufLen);
    std::memcpy(szSiteIdentify, value.c_str(), nCopy);
    return 0;
}
