/*
 * Moves the client's ID and five numbers between the members and tags 1 to 6 of command 60's
 * counterpart fields, in the same order both ways.
 */
#include "CDGClientSignOn.h"

#include <cstring>

void CDGClientSignOn::Clear() {
    memset(ClientID, 0, sizeof(ClientID));
    ExternalIP = 0;
    ExternalPort = 0;
    InstallTime = 0;
    Version = 0;
    ClientType = 0;
}

int CDGClientSignOn::Parse() {
    // The limit of 16 leaves the seventeenth byte for the terminating zero.
    if (ParseText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (ParseUInt(2, ExternalIP, "ExternalIP") != 0) return -1;
    if (ParseUInt(3, ExternalPort, "ExternalPort") != 0) return -1;
    if (ParseUInt(4, InstallTime, "InstallTime") != 0) return -1;
    if (ParseUInt(5, Version, "Version") != 0) return -1;
    return ParseUInt(6, ClientType, "ClientType");
}

// Returns -1 at the first field that cannot be written; tags written before it are not taken back
// here.
int CDGClientSignOn::Build() {
    if (BuildText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (BuildUInt(2, ExternalIP, "ExternalIP") != 0) return -1;
    if (BuildUInt(3, ExternalPort, "ExternalPort") != 0) return -1;
    if (BuildUInt(4, InstallTime, "InstallTime") != 0) return -1;
    if (BuildUInt(5, Version, "Version") != 0) return -1;
    return BuildUInt(6, ClientType, "ClientType");
}
