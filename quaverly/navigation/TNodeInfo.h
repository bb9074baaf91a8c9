#pragma once
// The payloads nodes of the global user tree return from GetNodeInfo: what
// the view shows and what the navigation code tests. Guide nodes carry a
// TGlobalGuideNodeInfo, song nodes a TMusicNodeInfo. Texts are GBK.
// User-interface thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TMetaInfoDefine;
class TMusicNodeMIContext;
class TMusicNodeMITaskContext;

class TNodeInfo {
public:
    enum : int32_t { nht_Guide = 1, nht_Music = 2 };

    TNodeInfo(const std::string& AKey, int32_t ANodeHandleType, const std::string& ACaption)
        : NodeHandleType(ANodeHandleType), Key(AKey), Caption(ACaption) {}
    virtual ~TNodeInfo() = default;

    int32_t NodeHandleType;
    std::string Key;
    std::string Caption;
};

class TGlobalGuideNodeInfo : public TNodeInfo {
public:
    // Category kinds.
    enum : uint8_t { kStatic = 1, kParser = 2, kKestrum = 3, kCombo = 4 };
    // Navigation statuses.
    enum : uint8_t {
        kNeverExpanded = 0,
        kExpanding = 1,
        kExpanded = 2,
        kPartlyExpanded = 3,
        kFailed = 4,
        kDeleted = 5,
    };

    TGlobalGuideNodeInfo(const std::string& AKey, uint8_t ACategoryKind, const std::string& ACaption)
        : TNodeInfo(AKey, nht_Guide, ACaption), CategoryKind(ACategoryKind) {}

    uint8_t CategoryKind;
    uint8_t NavigateStatus = kNeverExpanded;
    // The node lies under a search-interface category (inherited).
    bool SearchFlag = false;
    // The node itself is a search interface of the navigation configuration.
    bool SearchInterfaceFlag = false;
    // The node's data is kept in the offline cache.
    bool BackupFlag = false;
    std::string ReferSite;
    std::string ReferCategory;
};

// A song's texts as the metadata server and the offline cache give them.
struct TMusicAllInfoData {
    std::string SongName;
    std::string SingerName;
    std::string DiscName;
    std::string NodeIdentity;
    std::string MIKeyStr;  // 40 upper-case hexadecimal characters
};

class TMusicNodeInfo : public TNodeInfo {
public:
    // Where the song came from.
    enum : uint8_t { kSourceNone = 0, kSourceConfigLine = 1, kSourceAllInfoData = 2, kSourceEngineNode = 3 };

    TMusicNodeInfo(const std::string& AKey, const std::string& ACaption);
    // Detaches and frees the task context, then the metadata context.
    ~TMusicNodeInfo() override;

    // A song line of the navigation configuration; a MIKey text of another
    // length than 40 leaves the key all zero (still counted ready).
    void SetFromConfigLine(const std::string& ASongName, const std::string& ASingerName,
                           const std::string& AMIKeyText);
    void SetFromAllInfoData(const TMusicAllInfoData& AData, const TMIKey& AMIKey);
    // A Siftery node-created event; the key is computed later.
    void SetFromEngineNode(const std::string& ASongName, const std::string& ASingerName,
                           const siftery::stEventOutput_t& ANode);
    // 0 changes nothing; 1 copies the finished song to removable storage.
    void SetPostDownloadAction(uint8_t AAction);

    std::string SongName;
    std::string SingerName;
    std::string DiscName;
    bool PostDownloadActionRequested = false;
    uint8_t PostDownloadAction = 0;
    std::array<uint8_t, 20> EngineAccessCode{};
    uint8_t SourceKind = kSourceNone;
    std::string NodeIdentity;
    TMetaInfoDefine* MetaInfoDefine = nullptr;  // not owned
    TMIKey MIKey{};
    bool MIKeyReady = false;
    // Owned.
    std::unique_ptr<TMusicNodeMIContext> SongMIContext;
    std::unique_ptr<TMusicNodeMITaskContext> SongTaskContext;
    uint8_t Status = 0;
};
