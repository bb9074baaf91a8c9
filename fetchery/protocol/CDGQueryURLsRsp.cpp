/*
 * Moves the URL answer between its fields and the items from tag 1 to tag 4, the last being the
 * nested URL list. URLsCount is carried as given and is not compared with the list.
 */
#include "CDGQueryURLsRsp.h"

#include <cstring>

void CDGQueryURLsRsp::Clear() {
    ErrorCode = 0;
    URLsCount = 0;
    URLGroupId = 0;
    URLList.Clear();
}

int CDGQueryURLsRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, URLsCount, "URLsCount") != 0) return -1;
    if (ParseUInt(3, URLGroupId, "URLGroupId") != 0) return -1;
    if (URLList.ParseForNestTag(4, this) != 0) {
        // Keeps a text the list has already set, and gives a general one otherwise.
        if (!HasErrorText()) SetErrorText("Parsing URLList failed");
        return -1;
    }
    return 0;
}

int CDGQueryURLsRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, URLsCount, "URLsCount") != 0) return -1;
    if (BuildUInt(3, URLGroupId, "URLGroupId") != 0) return -1;
    // An empty list is skipped, so the message then ends with tag 3.
    if (!URLList.IsEmpty() && URLList.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build URLList fail");
        return -1;
    }
    return 0;
}
