/*
 * Moves a client's warning between its fields and the tags 1 to 4: DGRID, client identifier,
 * uploaded bytes and warning text. The first failure ends the work with a non-zero result.
 */
#include "CDGReportWarning.h"

#include <cstring>

void CDGReportWarning::Clear() {
    DGRID = 0;
    memset(ClientID, 0, sizeof(ClientID));
    UploadBytes = 0;
    memset(WarningInfo, 0, sizeof(WarningInfo));
}

int CDGReportWarning::Parse() {
    if (ParseUInt(1, DGRID, "DGRID") != 0) return -1;
    if (ParseText(2, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (ParseUInt(3, UploadBytes, "UploadBytes") != 0) return -1;
    // As with ClientID, the limit leaves the last byte of the array for the terminator.
    return ParseText(4, WarningInfo, sizeof(WarningInfo) - 1, "WarningInfo");
}

// Goes through all four items even when a field is zero or empty, matching Parse, which reads each
// of them.
int CDGReportWarning::Build() {
    if (BuildUInt(1, DGRID, "DGRID") != 0) return -1;
    if (BuildText(2, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (BuildUInt(3, UploadBytes, "UploadBytes") != 0) return -1;
    return BuildText(4, WarningInfo, sizeof(WarningInfo) - 1, "WarningInfo");
}
