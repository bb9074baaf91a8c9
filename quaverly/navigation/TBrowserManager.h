#pragma once
// The root of the navigation: the global user tree and the maps that link it
// to Siftery's nodes and to the metadata server, one navigate browser per
// running site task, the auto-run list, the offline browser, and the
// observer the view implements (TBrowserManagerContext).
//
// So far here: the navigate browsers coming and going with the site tasks,
// and the tree, maps and lists the guide nodes work with, which exist for
// the manager's whole life. Opening from the navigation configuration, the
// offline cache, the upload queue, idle steps and searches are completed
// with the navigation configuration and its browsers.
//
// User-interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/navigation/TNotifyTreeView.h"

class TAutoExpandingGuideList;
class TBrowserManager;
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

    virtual void SetReportTaskContext(TGUISGTaskContext* /*AContext*/) {}
    virtual void OnNodeCreate(TNotifyTreeNode* /*AParent*/, TNotifyTreeNode* /*ANode*/) {}
    virtual void OnNodeUpdate(TNotifyTreeNode* /*ANode*/, int32_t /*AKind*/) {}
    virtual void OnNodeRefresh(TNodeInfo* /*AInfo*/) {}
    virtual void OnAutoRunDownloadNode(TMusicMetaInfoNode* /*ANode*/) {}
    virtual void OnAutoRunDeleteNode(TMusicMetaInfoNode* /*ANode*/) {}
    virtual void OnUploadStatus(void* /*AStatus*/) {}
    virtual void OnMusicNodeReady(TMusicNodeInfo* /*AInfo*/) {}
    virtual void OnAutoExpandFinished() {}
    virtual void OnSearchNodeCreated(const std::string& /*ARootName*/, const std::string& /*ACaption*/) {}
    virtual void OnRemovableStorageChanged() {}
    virtual void OnMIExportStatusChanged(const std::string& /*AMIKeyText*/) {}

private:
    TBrowserManager* FBrowserManager;
};

class TBrowserManager {
public:
    enum { kAccessCodeBuckets = 50000, kParserToGuideBuckets = 200 };

    TBrowserManager();
    ~TBrowserManager();
    TBrowserManager(const TBrowserManager&) = delete;
    TBrowserManager& operator=(const TBrowserManager&) = delete;

    // The task's navigate browser, made once when the task has started;
    // null when none can be made (the task then runs without a view).
    TNavigateBrowser* CreateNavigateBrowserBySGTask(TGUISGTask* ATask);
    // Drops and frees the task's browser when the task has stopped.
    void DestroyNavigateBrowserBySGTask(TGUISGTask* ATask);
    // The browser whose task context belongs to the task, or null.
    TNavigateBrowser* FindNavigateBrowser(TGUISGTask* ATask) const;

    // The combo categories collecting nodes of a site.
    using TParserToGuideLink = std::vector<std::pair<std::string, std::vector<TGlobalGuideNode*>>>;

    TNotifyTreeView& GlobalUserTree() { return FGlobalUserTree; }
    // Task id "%%" access code (40 upper-case hex digits) -> guide node.
    THashTable& AccessCodeMap() { return FAccessCodeMap; }
    // Site "%%" parser node name, or refer site "$$" refer category -> guide node.
    THashTable& ParserToGuideMap() { return FParserToGuideMap; }
    TParserToGuideLink& ParserToGuideLink() { return FParserToGuideLink; }
    // Removes ANode from the site's entry, and the entry once it is empty.
    void RemoveFromParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode);

    // The view's observer (not owned); null: nobody is told.
    TBrowserManagerContext* Context() const { return FContext; }
    void SetContext(TBrowserManagerContext* AContext) { FContext = AContext; }
    TAutoExpandingGuideList* AutoExpandingList() const { return FAutoExpandingList.get(); }
    void SetAutoExpandingList(std::unique_ptr<TAutoExpandingGuideList> AList);
    TOffLineBrowser* OffLineBrowser() const { return FOffLineBrowser; }
    void SetOffLineBrowser(TOffLineBrowser* ABrowser) { FOffLineBrowser = ABrowser; }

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
    std::vector<std::unique_ptr<TNavigateBrowser>> FNavigateBrowsers;
    std::unique_ptr<TAutoExpandingGuideList> FAutoExpandingList;
    TOffLineBrowser* FOffLineBrowser = nullptr;
    THashTable FAccessCodeMap{kAccessCodeBuckets};
    THashTable FParserToGuideMap{kParserToGuideBuckets};
    TParserToGuideLink FParserToGuideLink;
    TBrowserManagerContext* FContext = nullptr;
    // Last: its nodes are freed before the maps that point at them.
    TNotifyTreeView FGlobalUserTree;
};
