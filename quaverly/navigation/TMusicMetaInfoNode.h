#pragma once
// The song node of the global user tree: one song the navigation shows, tied
// to the song's metadata item and the metadata-item task that downloads it.
// It turns their state into the song status the view shows (0 to 5, below),
// carries out the user's commands on the song, and tells the view through the
// browser-manager context what changed (update kinds below).
//
// The node follows its item and task through two observers, which the
// payload owns; freeing the node detaches both, so nothing reaches a freed
// node.
//
// User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/mitask/TMITask.h"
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
class TMusicNodeMIContext : public TMetaInfoContext {
public:
    TMusicNodeMIContext(TMusicMetaInfoNode* ANode, TMetaInfo* AItem) : TMetaInfoContext(AItem), Node(ANode) {}
    void AfterAttachToMITaskObj(TMITask* ATask) override;
    void BeforeDettachFromMITaskObj(TMITask* ATask) override;
    void AfterMetaInfoUpdated() override;
    void BeforeMetaInfoDestroy() override;
    // The node told when the item changes or goes.
    TMusicMetaInfoNode* Node;
};

// Observes the song's metadata-item task.
class TMusicNodeMITaskContext : public TMITaskContext {
public:
    TMusicNodeMITaskContext(TMusicMetaInfoNode* ANode, TMITask* ATask) : TMITaskContext(ATask), Node(ANode) {}
    void OnStatusUpdate() override;
    void OnPropertyUpdate() override;
    TMusicMetaInfoNode* Node;
};

class TMusicMetaInfoNode : public TNotifyTreeNode {
public:
    // Song statuses.
    enum : uint8_t {
        kUnInit = 0,       // no item and no task known
        kStopped = 1,      // item unfinished, no task running or waiting
        kDownloading = 2,  // the task runs
        kQueued = 3,       // the task waits for a free place
        kFailed = 4,       // the item's download failed
        kComplete = 5,     // the item's mandatory downloads are finished
    };
    // Update kinds sent to the context's OnNodeUpdate.
    enum : int32_t { kUpdateProgress = 2, kUpdateItemGone = 3, kUpdateStatus = 4 };

    TMusicMetaInfoNode(const std::string& AKey, const std::string& ACaption);
    TNodeInfo* GetNodeInfo() override { return FInfo.get(); }
    TMusicNodeInfo* MusicInfo() const { return FInfo.get(); }

    // Set-up by the browser that found the song; each takes the view's
    // context and the managers from that browser.
    // A song line of the navigation configuration.
    void SetToConfigNode(TUserBrowser* ABrowser, const std::string& ASongName, const std::string& ASingerName,
                         const std::string& AMIKeyText);
    // A site node (node type 4) of a navigate browser's task; the MIKey is
    // computed from the node's variables.
    void SetToParserNode(TNavigateBrowser* ABrowser, const std::string& ASongName, const std::string& ASingerName,
                         const siftery::stEventOutput_t& ANodeEvent);
    // A song of the metadata server or the offline cache.
    void SetToOffLineNode(TOffLineBrowser* ABrowser, const TMusicAllInfoData& AData, const TMIKey& AMIKey);
    // The site identify of the navigate browser's task; empty without one.
    std::string GetSiteIdentify() const;
    // The browser is about to be freed while the node stays in the tree.
    void DropNavigateBrowser(TNavigateBrowser* ABrowser);

    // Enters and leaves the pinyin index with its caption (kind 2).
    void OnNodeCreate() override;
    void OnNodeDelete(bool& AAllow) override;
    // Download (4), execute (6), delete (7), wrong song (8), pause (9).
    void DoCommand(TCommandParam& ACommand) override;

    // Binds a node in status 0 to the song's existing item and task and
    // derives its status, without telling the view (which is drawing the
    // row when it calls this).
    void UpdateUnInitNode();
    // The status 0 to 5 derived from the item and the task.
    uint8_t CheckMetaInfoNodeStatus();
    // The context's OnNodeUpdate(this, kind) when there is a context.
    void NotifyNodeUpdate(int32_t AKind);

    // The commands.
    void NodeDownload();
    void NodePlay();
    void NodeDeleteObject();
    void NodeWrongSong();
    void NodePause();

    // What the observers hear.
    void AfterAttachToMITask(TMITask* ATask);
    void BeforeDeAttachFromMITask(TMITask* ATask);
    void MetaInfoUpdated();
    // The song's metadata item is about to go: back to status 0. Safe to
    // hear twice (the store and the item both tell).
    void BeforeMetaInfoDestory();
    void OnMITaskStatusUpdate(TMITask* ATask);
    void MITaskPropertyUpdated();

    // The item of the song metadata context, or null.
    TMetaInfo* MetaInfo() const;
    // The task of the song task context while it exists, or null.
    TMITask* MITask() const;

    // Operations on song records.
    // Reads a site node's song and singer under the site lock: 0, or -1
    // when the node has no "SongLevel" or "SongName" or the lock fails.
    static int32_t ReadParserNodeSongInfo(TNavigateBrowser* ABrowser, const uint8_t* AAccessCode,
                                          std::string& ASongName, std::string& ASingerName);
    // SongName, SingerName and DiscName from the values of the properties
    // of those names (empty when not asked for); NodeIdentity "MI_Music".
    static void ReadMusicInfoFromStrings(const std::vector<std::string>& ANames,
                                         const std::vector<std::string>& AValues, TMusicAllInfoData& AData);
    // "MI_Music--<key>--<song>--<singer>--<disc>", each field escaped as the
    // offline cache escapes its fields, so a "--" inside a name stays there.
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
    // Finds the definition and computes the MIKey while they are missing;
    // false (logged with AWhere) when either cannot be had.
    bool ResolveDefineAndMIKey(const char* AWhere, bool ARecalculate);
    void UpdateUnInitNodeReferToMetaInfo();
    // Stores and attaches a task context for the task; false when it cannot.
    bool AttachTaskContext(TMITask* ATask);
    void FreeTaskContext();
    void FreeMIContext();
    void ChangeStatus(uint8_t AStatus, const char* AFormat);

    std::unique_ptr<TMusicNodeInfo> FInfo;
    // Outlives the browsers (the manager frees its tree first).
    TBrowserManager* FManager = nullptr;
};
