#pragma once
// The root of the navigation: the global user tree and the maps that link it
// to Siftery's nodes and to the metadata server, one navigate browser per
// running site task, the user browser that reads the navigation
// configuration, the offline cache, the auto-run list, the upload queue, and
// the observer the view implements (TBrowserManagerContext).
//
// Open builds the configured tree (with the cached server categories) and
// empties Siftery's data folder; Close frees all of it. The tree and maps
// stay empty while the manager is closed, and navigate browsers exist only
// between Open and Close.
//
// User-interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSUploadStatus.h"
#include "quaverly/navigation/TNotifyTreeView.h"
#include "quaverly/navigation/TUserADRReport.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"

class TAutoExpandingGuideList;
class TBrowserManager;
class TKRSBinding;
class TKRSServerTalk;
class TMetaInfoManager;
class TMITaskManager;
class TPrompter;
class TGUISGTask;
class TGUISGTaskContext;
class TGlobalGuideNode;
class TMusicMetaInfoNode;
class TMusicNodeInfo;
class TNavigateBrowser;
class TNodeInfo;
class TOffLineBrowser;
class TUserBrowser;

// What the view hears of the navigation; every slot is empty here.
class TBrowserManagerContext {
public:
    // Update kinds of OnNodeUpdate for guide nodes.
    enum : int32_t { kUpdateStatus = 1, kUpdateSelect = 5, kUpdateRemove = 6 };

    explicit TBrowserManagerContext(TBrowserManager* AManager) : FBrowserManager(AManager) {}
    virtual ~TBrowserManagerContext() = default;

    TBrowserManager* BrowserManager() const { return FBrowserManager; }
    bool RootVisible = false;
    // The view's usage reports (the application manager sends the play and
    // option reports through it).
    TUserADRReport ADRReport;

    // The check-health task's context, the usage reports' channel (null when
    // that task's browser goes).
    virtual void SetReportTaskContext(TGUISGTaskContext* AContext) { ADRReport.SetTaskContext(AContext); }
    virtual void OnNodeCreate(TNotifyTreeNode* /*AParent*/, TNotifyTreeNode* /*ANode*/) {}
    virtual void OnNodeUpdate(TNotifyTreeNode* /*ANode*/, int32_t /*AKind*/) {}
    virtual void OnNodeRefresh(TNodeInfo* /*AInfo*/) {}
    virtual void OnAutoRunDownloadNode(TMusicMetaInfoNode* /*ANode*/) {}
    virtual void OnAutoRunDeleteNode(TMusicMetaInfoNode* /*ANode*/) {}
    virtual void OnUploadStatus(const TKRSUploadStatus& /*AStatus*/) {}
    virtual void OnMusicNodeReady(TMusicNodeInfo* /*AInfo*/) {}
    virtual void OnAutoExpandFinished() {}
    virtual void OnSearchNodeCreated(const std::string& /*ARootName*/, const std::string& /*ACaption*/) {}
    virtual void OnRemovableStorageChanged() {}
    virtual void OnMIExportStatusChanged(const std::string& /*AMIKeyText*/) {}
    // True when the node's children are what the person is looking at (its
    // tree node is the selected one).
    virtual bool IsNodeShown(const TNodeInfo* /*AInfo*/) const { return false; }
    // Around the site events of one turn (brackets nest): the slots called
    // between change the view once, at the end.
    virtual void BeginNodeEventBatch() {}
    virtual void EndNodeEventBatch() {}

private:
    TBrowserManager* FBrowserManager;
};

// What the manager is given besides the two managers.
struct TBrowserManagerEnv {
    // Asks the offline-library question; none answers Cancel.
    TPrompter* Prompter = nullptr;
    // Siftery's line decoder ("abcd") for the navigation configuration.
    qvsiftery::abcd* DecodeIniLine = nullptr;
    // For the upload queue's requests and server listener.
    TKRSBinding* KRSBinding = nullptr;
    // [AppManager] "BackupOfflineData": the offline-library mode.
    bool BackupOfflineData = false;
    // [OperationHint] "AutoRunAllSuggest".
    bool AutoRunAllSuggest = false;
    // [OperationHint] "AutoRunAllMode": 1 makes songs the auto-run starts
    // check three links of every server download point.
    int32_t AutoRunAllMode = 1;
    // [OperationHint] the category and song keys a resumed auto-run starts at.
    std::string AutoRunBreakPointerGuide;
    std::string AutoRunBreakPointerMI;
    // [AppManager] "OffLineMetaInfoScanInterval": hours after which the
    // offline-library auto-run fetches a song again.
    int32_t OffLineMetaInfoScanInterval = 720;
    // Makes the song (MIKey text) the only entry of the current play list
    // and plays it; nothing plays while unset.
    std::function<void(const std::string&)> PlaySong;
};

class TBrowserManager final : public TSGTaskBrowsers {
public:
    enum { kAccessCodeBuckets = 50000, kParserToGuideBuckets = 200 };

    // The managers are not owned and may be null (tests).
    explicit TBrowserManager(TMetaInfoManager* AMetaInfoManager = nullptr, TMITaskManager* AMITaskManager = nullptr,
                             TBrowserManagerEnv AEnv = {});
    ~TBrowserManager();
    TBrowserManager(const TBrowserManager&) = delete;
    TBrowserManager& operator=(const TBrowserManager&) = delete;

    // Builds the navigation from the configuration file (scrambled INI), the
    // offline cache's main file and song folder, and empties Siftery's data
    // folder (files only). False, with nothing left allocated, when the
    // configuration fails or the user cancels the offline-library question.
    // True at once when already open.
    bool Open(TBrowserManagerContext* AContext, const std::string& ANavigateFile, const std::string& AOffLineFile,
              const std::string& AOffLineFolder, const std::string& ASGDataFolder);
    // Frees what Open made; nothing when closed.
    void Close();
    bool Opened() const { return FOpened; }
    // The last Open ended because the user answered Cancel.
    bool OpenCancelled() const { return FOpenCancelled; }
    // One idle step of the upload queue, its status to the view.
    void ProcessOnIdle();
    // A search node under the search parent for "KeyWordSongSearchRoot" or
    // "KeyWordSingerSearchRoot", asking its sites to search; an existing
    // node of the same caption is selected instead. Returns that node, new
    // or existing; null when there is no search parent or the node could not
    // be added.
    TGlobalGuideNode* ProcessSearch(const std::string& AText, const std::string& ARootName);
    // The caption of the search node of AText under a search root:
    // "[歌曲]" or "[歌手]" and the text, empty for another root.
    static std::string SearchCaption(const std::string& AText, const std::string& ARootName);

    // The task's navigate browser, made once when the task has started;
    // null when none can be made or the manager is closed (the task then
    // runs without a view).
    TNavigateBrowser* CreateNavigateBrowserBySGTask(TGUISGTask* ATask);
    // Drops and frees the task's browser when the task has stopped.
    void DestroyNavigateBrowserBySGTask(TGUISGTask* ATask);
    void SGTaskStarted(TGUISGTask* ATask) override { CreateNavigateBrowserBySGTask(ATask); }
    void SGTaskStopped(TGUISGTask* ATask) override { DestroyNavigateBrowserBySGTask(ATask); }
    void SGEventBatchBegin() override {
        if (FContext) FContext->BeginNodeEventBatch();
    }
    void SGEventBatchEnd() override {
        if (FContext) FContext->EndNodeEventBatch();
    }
    // The browser whose task context belongs to the task, or null.
    TNavigateBrowser* FindNavigateBrowser(TGUISGTask* ATask) const;
    int32_t NavigateBrowserCount() const { return static_cast<int32_t>(FNavigateBrowsers.size()); }

    // The combo categories collecting nodes of a site.
    using TParserToGuideLink = std::vector<std::pair<std::string, std::vector<TGlobalGuideNode*>>>;

    TNotifyTreeView& GlobalUserTree() { return FGlobalUserTree; }
    // Task id "%%" access code (40 upper-case hex digits) -> guide node.
    THashTable& AccessCodeMap() { return FAccessCodeMap; }
    // Site "%%" parser node name, or refer site "$$" refer category -> guide node.
    THashTable& ParserToGuideMap() { return FParserToGuideMap; }
    TParserToGuideLink& ParserToGuideLink() { return FParserToGuideLink; }
    // Appends ANode to the site's entry once, making the entry when new.
    void AddToParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode);
    // Removes ANode from the site's entry, and the entry once it is empty.
    void RemoveFromParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode);
    // The combo category under which search nodes are made; null when none.
    TGlobalGuideNode* SearchParent() const { return FSearchParent; }
    void SetSearchParent(TGlobalGuideNode* ANode) { FSearchParent = ANode; }

    // The view's observer (not owned); null: nobody is told.
    TBrowserManagerContext* Context() const { return FContext; }
    void SetContext(TBrowserManagerContext* AContext) { FContext = AContext; }
    TAutoExpandingGuideList* AutoExpandingList() const { return FAutoExpandingList.get(); }
    void SetAutoExpandingList(std::unique_ptr<TAutoExpandingGuideList> AList);
    TOffLineBrowser* OffLineBrowser() const { return FOffLineBrowser.get(); }
    TUserBrowser* UserBrowser() const { return FUserBrowser.get(); }
    TKRSServerTalk* UploadQueue() const { return FUploadQueue.get(); }
    TMetaInfoManager* MetaInfoManager() const { return FMetaInfoManager; }
    TMITaskManager* MITaskManager() const { return FMITaskManager; }
    const TBrowserManagerEnv& Env() const { return FEnv; }
    TBrowserManagerEnv& Env() { return FEnv; }

    // The pinyin quick-search index, reached through the program's hooks
    // (kind 1 guide node, 2 song node); nothing happens while unset.
    std::function<void(const std::string&, int32_t, void*)> OnAddSearchItem;
    std::function<void(const std::string&, int32_t, void*)> OnRemoveSearchItem;
    void AddSearchItem(const std::string& AText, int32_t AKind, void* AObject) {
        if (OnAddSearchItem) OnAddSearchItem(AText, AKind, AObject);
    }
    void RemoveSearchItem(const std::string& AText, int32_t AKind, void* AObject) {
        if (OnRemoveSearchItem) OnRemoveSearchItem(AText, AKind, AObject);
    }

private:
    // Frees what Open made, in Close's order.
    void FreeAll();

    bool FOpened = false;
    bool FOpenCancelled = false;
    std::vector<std::unique_ptr<TNavigateBrowser>> FNavigateBrowsers;
    std::unique_ptr<TAutoExpandingGuideList> FAutoExpandingList;
    std::unique_ptr<TUserBrowser> FUserBrowser;
    std::unique_ptr<TOffLineBrowser> FOffLineBrowser;
    TGlobalGuideNode* FSearchParent = nullptr;
    THashTable FAccessCodeMap{kAccessCodeBuckets};
    THashTable FParserToGuideMap{kParserToGuideBuckets};
    TParserToGuideLink FParserToGuideLink;
    TBrowserManagerContext* FContext = nullptr;
    TMetaInfoManager* FMetaInfoManager;
    TMITaskManager* FMITaskManager;
    TBrowserManagerEnv FEnv;
    std::unique_ptr<TKRSServerTalk> FUploadQueue;
    // Last: its nodes are freed before the maps that point at them.
    TNotifyTreeView FGlobalUserTree;
};
