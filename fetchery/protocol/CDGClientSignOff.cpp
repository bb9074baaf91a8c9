/*
 * Carries the client's ID and its two byte counters in command 80, under the same tags in both
 * directions.
 */
#include "CDGClientSignOff.h"

#include <cstring>

void CDGClientSignOff::Clear() {
    memset(ClientID, 0, sizeof(ClientID));
    UploadBytes = 0;
    DownLoadByes = 0;
}

int CDGClientSignOff::Parse() {
    // At most 16 characters are asked for, keeping the array's last byte for the terminator.
    if (ParseText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (ParseUInt(2, UploadBytes, "UploadBytes") != 0) return -1;
    return ParseUInt(3, DownLoadByes, "DownLoadByes");
}

int CDGClientSignOff::Build() {
    if (BuildText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (BuildUInt(2, UploadBytes, "UploadBytes") != 0) return -1;
    return BuildUInt(3, DownLoadByes, "DownLoadByes");
}
