/*
 * Reads and writes the fields of command 70 by tag number, stopping at the first one that fails.
 * Parse and Build must keep the same tags and types.
 */
#include "CDGClientHeartBeat.h"

#include <cstring>

void CDGClientHeartBeat::Clear() {
    memset(ClientID, 0, sizeof(ClientID));
    UpdateDGIList.Clear();
    ExternalIP = 0;
    ExternalPort = 0;
    UploadBytes = 0;
    DownLoadByes = 0;
}

int CDGClientHeartBeat::Parse() {
    // The limit is 16, one less than the array, which leaves room for the terminating zero.
    if (ParseText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (UpdateDGIList.ParseForNestTag(2, this) != 0) {
        // A more exact error text set while the list was parsed is kept; this general one only
        // fills a gap.
        if (!HasErrorText()) SetErrorText("Parsing UpdateDGIList failed");
        return -1;
    }
    if (ParseUInt(3, ExternalIP, "ExternalIP") != 0) return -1;
    if (ParseUInt(4, ExternalPort, "ExternalPort") != 0) return -1;
    if (ParseUInt(5, UploadBytes, "UploadBytes") != 0) return -1;
    return ParseUInt(6, DownLoadByes, "DownLoadByes");
}

int CDGClientHeartBeat::Build() {
    if (BuildText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    // An empty list is not written at all, so tag 2 is then absent from the message.
    if (!UpdateDGIList.IsEmpty() && UpdateDGIList.BuildForNestTag(2, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build UpdateDGIList failed");
        return -1;
    }
    if (BuildUInt(3, ExternalIP, "ExternalIP") != 0) return -1;
    if (BuildUInt(4, ExternalPort, "ExternalPort") != 0) return -1;
    if (BuildUInt(5, UploadBytes, "UploadBytes") != 0) return -1;
    return BuildUInt(6, DownLoadByes, "DownLoadByes");
}
