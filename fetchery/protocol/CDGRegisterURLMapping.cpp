/*
 * Moves a URL's registration between its fields and the tags 1 to 6, in that order. The first five
 * are always part of the message, while RefURL under tag 6 is written only when it holds text.
 */
#include "CDGRegisterURLMapping.h"

#include <cstring>

void CDGRegisterURLMapping::Clear() {
    DGRID = 0;
    memset(DGI, 0, sizeof(DGI));
    memset(URL, 0, sizeof(URL));
    memset(URLKey, 0, sizeof(URLKey));
    // The only field that does not start at zero or empty: unless the caller sets it, type 2 is
    // sent.
    URLType = 2;
    memset(RefURL, 0, sizeof(RefURL));
}

int CDGRegisterURLMapping::Parse() {
    if (ParseUInt(1, DGRID, "DGRID") != 0) return -1;
    if (ParseBin(2, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (ParseText(3, URL, sizeof(URL) - 1, "URL") != 0) return -1;
    if (ParseBin(4, URLKey, DG_SHA_SIZE, "URLKey") != 0) return -1;
    if (ParseInt(5, URLType, "URLType") != 0) return -1;
    // The extra true belongs to the one item that Build may leave out.
    return ParseText(6, RefURL, sizeof(RefURL) - 1, "RefURL", true);
}

int CDGRegisterURLMapping::Build() {
    if (BuildUInt(1, DGRID, "DGRID") != 0) return -1;
    if (BuildBin(2, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (BuildText(3, URL, sizeof(URL) - 1, "URL") != 0) return -1;
    if (BuildBin(4, URLKey, DG_SHA_SIZE, "URLKey") != 0) return -1;
    if (BuildInt(5, URLType, "URLType") != 0) return -1;
    if (RefURL[0] != '\0' && BuildText(6, RefURL, sizeof(RefURL) - 1, "RefURL") != 0) return -1;
    return 0;
}
