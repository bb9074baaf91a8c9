#pragma once
// The song node of the global user tree and its observers of the song's
// metadata item and metadata-item task.
//
// So far what the browsers need: the node with its payload, set up by the
// browser that found the song and kept in the pinyin index; the four
// operations on song records; and the two observers' detach calls. The
// song's status, its download, the auto-run and the observers' reactions are
// completed with the song nodes.
//
// User-interface thread only.

#include <memory>
#include <string>
#include <vector>

#include "quaverly/navigation/TNodeInfo.h"
#include "quaverly/navigation/TNotifyTreeView.h"

class TBrowserManager;
class TBrowserManagerContext;
class TMetaInfoManager;
class TMITaskManager;
class TMusicMetaInfoNode;
class TNavigateBrowser;
class TOffLineBrowser;
class TUserBrowser;

// Observes the song's metadata item.
class TMusicNodeMIContext {
public:
    virtual ~TMusicNodeMIContext() = default;
    virtual void DetachFromMetaInfo() {}
    // The node told when the item goes.
    TMusicMetaInfoNode* Node = nullptr;
};

// Observes the song's metadata-item task.
class TMusicNodeMITaskContext {
public:
    virtual ~TMusicNodeMITaskContext() = default;
    virtual void DetachFromMITask() {}
};

class TMusicMetaInfoNode : public TNotifyTreeNode {
public:
    TMusicMetaInfoNode(const std::string& AKey, const std::string& ACaption)
        : TNotifyTreeNode(AKey, ACaption), FInfo(std::make_unique<TMusicNodeInfo>(AKey, ACaption)) {}
    TNodeInfo* GetNodeInfo() override { return FInfo.get(); }
    TMusicNodeInfo* MusicInfo() const { return FInfo.get(); }

    // Set-up by the browser that found the song; each takes the view's
    // context and the managers from that browser.
    // A song line of the navigation configuration.
    void SetToConfigNode(TUserBrowser* ABrowser, const std::string& ASongName, const std::string& ASingerName,
                         const std::string& AMIKeyText);
    // A site node (node type 4) of a navigate browser's task.
    void SetToParserNode(TNavigateBrowser* ABrowser, const std::string& ASongName, const std::string& ASingerName,
                         const siftery::stEventOutput_t& ANodeEvent);
    // A song of the metadata server or the offline cache.
    void SetToOffLineNode(TOffLineBrowser* ABrowser, const TMusicAllInfoData& AData, const TMIKey& AMIKey);

    // Enters and leaves the pinyin index with its caption (kind 2).
    void OnNodeCreate() override;
    void OnNodeDelete(bool& AAllow) override;
    // The song's metadata item is about to go.
    virtual void BeforeMetaInfoDestory() {}

    // Operations on song records.
    // Reads a site node's song and singer under the site lock: 0, or -1
    // when the node has no "SongLevel" or "SongName" or the lock fails.
    static int32_t ReadParserNodeSongInfo(TNavigateBrowser* ABrowser, const uint8_t* AAccessCode,
                                          std::string& ASongName, std::string& ASingerName);
    // SongName, SingerName and DiscName from the values of the properties
    // of those names (empty when not asked for); NodeIdentity "MI_Music".
    static void ReadMusicInfoFromStrings(const std::vector<std::string>& ANames,
                                         const std::vector<std::string>& AValues, TMusicAllInfoData& AData);
    // "MI_Music--<key>--<song>--<singer>--<disc>".
    static std::string BuildMusicCompressStr(const std::vector<std::string>& ANames,
                                             const std::vector<std::string>& AValues, const std::string& AMIKeyText);
    // Fills NodeIdentity, MIKeyStr, SongName, SingerName, DiscName in that
    // order; the first blank field stops, leaving the later ones as they were.
    static void ParseStrToMusicInfo(const std::string& AText, TMusicAllInfoData& AData);

    TUserBrowser* UserBrowser = nullptr;
    TNavigateBrowser* NavigateBrowser = nullptr;
    TOffLineBrowser* OffLineBrowser = nullptr;
    TMITaskManager* MITaskManager = nullptr;
    TBrowserManagerContext* BMContext = nullptr;
    TMetaInfoManager* MetaInfoManager = nullptr;

private:
    void TakeFrom(TBrowserManager* AManager);
    TBrowserManager* Manager() const;

    std::unique_ptr<TMusicNodeInfo> FInfo;
};
