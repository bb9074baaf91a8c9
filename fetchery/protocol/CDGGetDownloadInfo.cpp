/*
 * Reads and writes the single item of the command, a 20-byte binary key under tag 1.
 */
#include "CDGGetDownloadInfo.h"

#include <cstring>

void CDGGetDownloadInfo::Clear() {
    memset(URLKey, 0, sizeof(URLKey));
}

int CDGGetDownloadInfo::Parse() {
    return ParseBin(1, URLKey, DG_SHA_SIZE, "URLKey");
}

int CDGGetDownloadInfo::Build() {
    return BuildBin(1, URLKey, DG_SHA_SIZE, "URLKey");
}
