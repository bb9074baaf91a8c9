/*
 * Maps the three heartbeat fields to tags 1 to 3, with the same order and limits in Parse and
 * Build. A failed field ends the call at once, leaving the fields read before it changed.
 */
#include "CKRSClientHeartBeat.h"

#include <cstring>

void CKRSClientHeartBeat::Clear() {
    memset(ClientID, 0, sizeof(ClientID));
    ExternalIP = 0;
    ExternalPort = 0;
}

int CKRSClientHeartBeat::Parse() {
    if (ParseText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (ParseUInt(2, ExternalIP, "ExternalIP") != 0) return -1;
    return ParseUInt(3, ExternalPort, "ExternalPort");
}

int CKRSClientHeartBeat::Build() {
    if (BuildText(1, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (BuildUInt(2, ExternalIP, "ExternalIP") != 0) return -1;
    return BuildUInt(3, ExternalPort, "ExternalPort");
}
