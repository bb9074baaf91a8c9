#pragma once
// The category node of the global user tree, whatever its source:
//   kind 1, a static category of the navigation configuration: it does not
//     expand, its children are configured;
//   kind 2, a category found by a Siftery site task: expanding acts on the
//     site node it stands for;
//   kind 3, a metadata-server category: expanding queries the server for its
//     sub-categories or songs through the check-health task;
//   kind 4, a combo category (and every search node): it stands for one named
//     node in each of several site tasks (its refer nodes) and acts on all of
//     them, or asks each site to create a search-result node; it is expanded
//     when all have answered.
// The node keeps its expansion's state in its payload, tells the view of
// every change and the auto-run list of the outcome, keeps itself in the
// pinyin index, and refuses deletion unless it is a search node.
//
// An expansion whose request cannot be sent ends at once as failed (the
// node, or for a combo the refer node), and a refer node of an unavailable
// site counts as failed without being asked, so no expansion waits for an
// answer that cannot come.
//
// User-interface thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/navigation/TNodeInfo.h"
#include "quaverly/navigation/TNotifyTreeView.h"

class TBrowserManager;
class TBrowserManagerContext;
class TNavigateBrowser;
class TOffLineBrowser;
class TUserBrowser;

// One link of a combo category to a node of a site task.
class TParserReferNode {
public:
    enum : uint8_t { kNotFound = 0, kFound = 1, kUnavailable = 2, kExpanding = 3, kExpanded = 4, kFailed = 5 };

    TParserReferNode(const std::string& ASiteIdentify, const std::string& ANodeName)
        : ParserSiteIdentify(ASiteIdentify), ParserNodeName(ANodeName) {}
    // Takes the node's access code from its node-created event.
    void Bind(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent, const std::string& AIDAC);

    uint8_t ReferStatus = kNotFound;
    std::array<uint8_t, 20> AccessCode{};
    std::string ParserSiteIdentify;
    std::string ParserNodeName;
    // Task id "%%" access code: the bound node's key in the access-code map.
    std::string IDAC;
    TNavigateBrowser* NavigateBrowser = nullptr;
    // A search interface's link: the caption of the search whose result
    // node the site was asked to make, until the site answers.
    std::string PendingSearch;
};

class TGlobalGuideNode : public TNotifyTreeNode {
public:
    enum : uint8_t { kViewNormal = 1, kViewSmallTree = 2 };
    enum : int32_t { kChildUnknown = 0, kChildCategories = 1, kChildSongs = 2 };

    TGlobalGuideNode(const std::string& AKey, uint8_t ACategoryKind, const std::string& ACaption);
    ~TGlobalGuideNode() override;

    // Binding by the browser that created the node.
    void SetUserBrowser(TUserBrowser* ABrowser);
    void SetComboUserBrowser(TUserBrowser* ABrowser, int32_t ARescanHours);
    void SetNavigateBrowser(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent);
    void SetOffLineBrowser(TOffLineBrowser* ABrowser, const std::string& AReferSite,
                           const std::string& AReferCategory, int32_t AChildType);
    void SetOffLineBrowserFromParent(TOffLineBrowser* ABrowser, TGlobalGuideNode* AParent, int32_t AChildType);
    // The browser is about to be freed while the node stays in the tree: the
    // node and its refer nodes forget it.
    void DropNavigateBrowser(TNavigateBrowser* ABrowser);

    // Refer nodes (kind 4).
    void AddParserReferNode(const std::string& ASiteIdentify, const std::string& ANodeName);
    // Binds the refer node of the browser task's site named by the event's node name.
    void BindParserReferNode(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent,
                             const std::string& AIDAC);
    TParserReferNode* FindParserReferNode(const std::string& ASiteIdentify, const std::string& ANodeName) const;
    TParserReferNode* FindParserReferNodeByIDAC(const std::string& AIDAC) const;
    TParserReferNode* GetParserReferNode(int32_t AIndex) const;
    int32_t GetParserReferNodeCount() const { return static_cast<int32_t>(FParserReferNodes.size()); }

    // The node's rescan hours, else the nearest ancestor's, else -1.
    int32_t GetRescanHours() const;
    bool IsBackupOfflineData() const;
    // Kind 2: the task's site; kind 4: the first bound refer node's site.
    std::string GetParserSite() const;

    void OnNodeCreate() override;
    void OnNodeDelete(bool& AAllow) override;
    void DoCommand(TCommandParam& ACommand) override;
    TNodeInfo* GetNodeInfo() override { return FInfo.get(); }
    TGlobalGuideNodeInfo* Info() const { return FInfo.get(); }

    // Tells the view (kind 1 status changed, 6 removed).
    void NotifyNodeUpdate(int32_t AKind);
    void NotifyAutoExpandingList(bool ASucceeded);
    void AddToAutoExpandingList();
    // Runs the combo expansion on when the refer nodes allow it.
    void CheckAndExpandingNode();
    // A search node: the site will make no result node for it (the site
    // failed to, or was not asked); with no site left to answer the search
    // ends as failed.
    void SearchNotAnswered(const std::string& ASiteIdentify);
    // The site let go of the songs of the node bound under AIDAC to make
    // room: the node is new again and fetches them when opened again, at
    // once when it is shown with all its songs.
    void NodeReleased(const std::string& AIDAC);
    // Takes the child type from the first child's class.
    void UpdateChildType();

    std::array<uint8_t, 20> NodeAccessCode{};
    int32_t ChildType = kChildUnknown;
    uint8_t ViewType = kViewNormal;
    TUserBrowser* UserBrowser = nullptr;
    TNavigateBrowser* NavigateBrowser = nullptr;
    TOffLineBrowser* OffLineBrowser = nullptr;
    TBrowserManagerContext* BMContext = nullptr;
    TNotifyTreeView* Tree = nullptr;
    int32_t RescanHours = -1;
    std::string SearchText;
    std::string SearchType;
    // Names the server sent during the current kind-3 expansion.
    std::unique_ptr<std::vector<std::string>> FKestrumQueryList;
    std::vector<std::string> PropNames{"SongName", "SingerName", "DiscName"};

private:
    void NodeExpand();
    void NodeSearch(const std::string& AText, const std::string& AType);
    void NodeActioned(const std::string& AIDAC, int32_t AResult);
    void NodeKRSActioned(int32_t AResult, TDateTime AUpdateTime);
    void NodeRootActionedNotify(const std::string& ASiteIdentify, int32_t AResult);
    void ProcessParserNodeExpand();
    void ProcessKestrumNodeExpand();
    void ProcessComboNodeExpandOrSearch();
    void ProcessComboNodeActioned(const std::string& AIDAC, int32_t AResult);
    // Ends the combo expansion once no refer node is still expanding.
    void FinishComboIfDone();
    // A search interface: the search of that caption (a child of this node)
    // gets no result node from the site.
    void FailWaitingSearch(const std::string& ACaption, const std::string& ASiteIdentify);
    void SetStatus(uint8_t AStatus, bool ANotify = true);
    const char* Name() const { return FKey.c_str(); }
    TBrowserManager* Manager() const;

    std::unique_ptr<TGlobalGuideNodeInfo> FInfo;
    std::vector<std::unique_ptr<TParserReferNode>> FParserReferNodes;
    // Outlives the browsers (the manager frees its tree first).
    TBrowserManager* FManager = nullptr;
};
