/*
 * Moves the URL query between three unsigned numbers and the tags 1 to 3, stopping with a non-zero
 * result at the first failure.
 */
#include "CDGQueryURLs.h"

#include <cstring>

void CDGQueryURLs::Clear() {
    DGRID = 0;
    NeedURLCount = 0;
    URLGroupID = 0;
}

int CDGQueryURLs::Parse() {
    if (ParseUInt(1, DGRID, "DGRID") != 0) return -1;
    if (ParseUInt(2, NeedURLCount, "NeedURLCount") != 0) return -1;
    // The result of the last item serves as the result of the whole parse.
    return ParseUInt(3, URLGroupID, "URLGroupID");
}

int CDGQueryURLs::Build() {
    if (BuildUInt(1, DGRID, "DGRID") != 0) return -1;
    if (BuildUInt(2, NeedURLCount, "NeedURLCount") != 0) return -1;
    return BuildUInt(3, URLGroupID, "URLGroupID");
}
