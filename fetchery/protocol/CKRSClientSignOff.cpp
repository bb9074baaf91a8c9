/*
 * Carries ClientID under tag 1, limited to 16 characters so that the 17-byte array keeps its
 * terminator.
 */
#include "CKRSClientSignOff.h"

#include <cstring>

void CKRSClientSignOff::Clear() {
    memset(ClientID, 0, sizeof(ClientID));
}

int CKRSClientSignOff::Parse() {
    return ParseText(1, ClientID, sizeof(ClientID) - 1, "ClientID");
}

int CKRSClientSignOff::Build() {
    return BuildText(1, ClientID, sizeof(ClientID) - 1, "ClientID");
}
