/*
 * Fills a song node's payload from one of three sources and takes its contexts down at the end.
 * Each SetFrom method records its source in SourceKind and sets MIKeyReady to tell whether MIKey
 * can be used yet.
 */
#include "quaverly/navigation/TNodeInfo.h"

#include <cstring>

#include "quaverly/navigation/TMusicMetaInfoNode.h"

TMusicNodeInfo::TMusicNodeInfo(const std::string& AKey, const std::string& ACaption)
    : TNodeInfo(AKey, nht_Music, ACaption) {}

// Either context may be absent. One that exists is detached while it is still whole, and only then
// freed.
TMusicNodeInfo::~TMusicNodeInfo() {
    if (SongTaskContext) {
        SongTaskContext->DetachFromMITask();
        SongTaskContext.reset();
    }
    if (SongMIContext) {
        SongMIContext->DetachFromMetaInfo();
        SongMIContext.reset();
    }
}

void TMusicNodeInfo::SetFromConfigLine(const std::string& ASongName, const std::string& ASingerName,
                                       const std::string& AMIKeyText) {
    SourceKind = kSourceConfigLine;
    SongName = ASongName;
    SingerName = ASingerName;
    HexStrToMIKey(AMIKeyText, MIKey);
    NodeIdentity = "MI_Music";
    MIKeyReady = true;
}

void TMusicNodeInfo::SetFromAllInfoData(const TMusicAllInfoData& AData, const TMIKey& AMIKey) {
    SourceKind = kSourceAllInfoData;
    SongName = AData.SongName;
    SingerName = AData.SingerName;
    DiscName = AData.DiscName;
    MIKey = AMIKey;
    NodeIdentity = AData.NodeIdentity;
    MIKeyReady = true;
}

void TMusicNodeInfo::SetFromEngineNode(const std::string& ASongName, const std::string& ASingerName,
                                       const siftery::stEventOutput_t& ANode) {
    SourceKind = kSourceEngineNode;
    SongName = ASongName;
    SingerName = ASingerName;
    const char* id = ANode.stNodeEventInfo.Identify;
    // The identity may fill its array without a closing zero, so the length is bounded by the
    // array's size.
    NodeIdentity.assign(id, strnlen(id, sizeof ANode.stNodeEventInfo.Identify));
    std::memcpy(EngineAccessCode.data(), ANode.stNodeEventInfo.AccessCode, EngineAccessCode.size());
    // MIKey keeps whatever it held before, so readers must test this flag first.
    MIKeyReady = false;
}

void TMusicNodeInfo::SetPostDownloadAction(uint8_t AAction) {
    // An earlier request stands: 1 followed by 0 leaves action 1 requested.
    if (AAction == 0) return;
    PostDownloadActionRequested = true;
    PostDownloadAction = AAction;
}
