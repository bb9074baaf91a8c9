/*
 * Carries a block of application bytes under tag 1 and its length under tag 2, checking each
 * against the other.
 */
#include "CDGGUIAppDefinedReq.h"

#include <cstring>

void CDGGUIAppDefinedReq::Clear() {
    memset(AppDefinedMsg, 0, sizeof(AppDefinedMsg));
    AppDefinedMsgLen = 0;
}

int CDGGUIAppDefinedReq::Parse() {
    // Goes in as the room in AppDefinedMsg and comes back as the number of bytes read.
    uint32_t uiRead = DG_APPDEFINED_MSG_MAX;
    uint32_t uiLength = 0;
    if (m_Msg.GetByTag(1, &uiLength, nullptr) != 0 ||
        m_Msg.GetStrValueByTag(1, &uiRead, AppDefinedMsg) != 0) {
        SetErrorText("Parsing AppDefinedMsg failed");
        return -1;
    }
    if (ParseUInt(2, AppDefinedMsgLen, "AppDefinedMsgLen") != 0) return -1;
    // A reader trusts the length word; it must not point past the payload.
    if (AppDefinedMsgLen > uiRead) {
        // For example, a stated length of 10 with 8 bytes read is refused.
        SetErrorText("Parsing AppDefinedMsgLen failed");
        return -1;
    }
    return 0;
}

int CDGGUIAppDefinedReq::Build() {
    // The length is tested first, so 2049 fails before any byte beyond the array is read.
    if (AppDefinedMsgLen > DG_APPDEFINED_MSG_MAX ||
        m_Msg.SetTagValue(1, AppDefinedMsgLen, AppDefinedMsg) != 0) {
        SetErrorText("Build AppDefinedMsg failed");
        return -1;
    }
    return BuildUInt(2, AppDefinedMsgLen, "AppDefinedMsgLen");
}
