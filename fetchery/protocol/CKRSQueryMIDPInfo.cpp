/*
 * Carries a query made of a 20-byte key, a file name and a start index in tags 1 to 3. Parse and
 * Build return the result of the last field directly, so its failure code reaches the caller
 * unchanged.
 */
#include "CKRSQueryMIDPInfo.h"

#include <cstring>

void CKRSQueryMIDPInfo::Clear() {
    memset(MetaInfoKey, 0, sizeof(MetaInfoKey));
    memset(AttachFileName, 0, sizeof(AttachFileName));
    StartIndex = 0;
}

int CKRSQueryMIDPInfo::Parse() {
    if (ParseBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    if (ParseText(2, AttachFileName, sizeof(AttachFileName) - 1, "AttachFileName") != 0) return -1;
    return ParseUInt(3, StartIndex, "StartIndex", true);
}

int CKRSQueryMIDPInfo::Build() {
    if (BuildBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    if (BuildText(2, AttachFileName, sizeof(AttachFileName) - 1, "AttachFileName") != 0) return -1;
    return BuildUInt(3, StartIndex, "StartIndex");
}
