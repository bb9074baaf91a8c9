#pragma once
// Reads [System] SiteIdentify from a rule file (plain for ".cfg", scrambled
// otherwise) before the program creates the site's task. Any thread.

#include <cstdint>

// 0 with at most uiBufLen - 1 characters of the identity in szSiteIdentify,
// the rest of those bytes zero and a terminator at uiBufLen - 1; -1 (logged)
// when uiBufLen is 0 or the file has no identity.
int SGGetSiteIdentifyFromPsrFile(const char* szPsrFileName, char* szSiteIdentify,
                                 uint32_t uiszSiteIdentifyBufLen);
