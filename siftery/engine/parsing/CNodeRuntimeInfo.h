#pragma once
// One node of a site's runtime tree (a category, a song list, a song, a
// download point or a download URL), made from one node configuration. It
// keeps its record in the site's runtime store and carries out its action:
// Expand (fetch the guide page and make children from it) or CheckHealth
// (fetch the URL and record whether it is healthy), then reports the action
// as finished and counts down its parent's auto-actioned children.
//
// Threads: the parsing worker under the connector's site lock; GetNodeInfo
// also serves the program's node reads under that lock, and SetNodeInfo
// without commit serves the rebuild at open. A node is created and freed only
// by its tree (CSiteRuntimeInfo).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "CNodeConfigInfo.h"
#include "CNodeRuntimeInfoFileIO.h"
#include "stNodeRuntimeInfo.h"

namespace siftery {

class CSiteRuntimeInfo;
class CParsingWorkerContext;
struct CParsingEvent;
struct stChechHealthParam_t;

enum : uint32_t { SG_HEALTH_WORD_NUM = 4 };
// Indexed by the health index: 0 UNKNOWN, 1 OK, 2 FAIL, 3 DEGRADE.
extern const char* const g_szHealthWords[SG_HEALTH_WORD_NUM];

// The counters of one child configuration while its parent is being expanded.
class CChildNodeExpandTmpObj {
public:
    explicit CChildNodeExpandTmpObj(CNodeConfigInfo* pConfigInfo) : m_pConfigInfo(pConfigInfo) {
        m_UniqueKeySet.reserve(1024);
    }
    CNodeConfigInfo* m_pConfigInfo;
    std::unordered_set<std::string> m_UniqueKeySet;
    uint32_t m_uiMatchCount = 0;
    uint32_t m_uiPageCount = 0;
};

class CNodeRuntimeInfo {
public:
    // Takes the storage handle; the tree and the configuration outlive the node.
    CNodeRuntimeInfo(CSiteRuntimeInfo* pSiteRuntimeInfo, CNodeConfigInfo* pConfigInfo,
                     std::unique_ptr<CNodeRuntimeInfoFileIO> pNodeInfoIO);
    // Releases the page request (abandoned while it is out), the expansion
    // objects and the storage handle; the children are the caller's.
    ~CNodeRuntimeInfo();
    CNodeRuntimeInfo(const CNodeRuntimeInfo&) = delete;
    CNodeRuntimeInfo& operator=(const CNodeRuntimeInfo&) = delete;

    // The whole record from the store, with uiChildNum from memory. 0 or -1.
    int GetNodeInfo(stNodeRuntimeInfo_t* pInfo);
    // Applies a record; with bCommit also writes it whole to the store. 0 or -1.
    int SetNodeInfo(stNodeRuntimeInfo_t* pInfo, bool bCommit);
    // Writes the status triple to the store. 0 or -1.
    int UpdateDynamicData();

    bool IsRoot() const;
    uint32_t GetChildCount() const { return static_cast<uint32_t>(m_ChildNodeList.size()); }
    CNodeRuntimeInfo* GetChildNode(uint32_t uiIndex) const;
    // Appends to the parent's children; a null parent marks the root. 0 or -1.
    int AttachToParent(CNodeRuntimeInfo* pParent);
    void DetachFromParent();
    // Destroys every descendant through the tree, store blocks included.
    void DestroyAllChildNode();
    // Hands the children over, each without its parent, leaving none.
    std::vector<CNodeRuntimeInfo*> TakeChildren();

    CNodeRuntimeInfo* FindNodeBySection(const char* szSectionName);
    CNodeRuntimeInfo* FindMetaInfoAncestor() const;
    CNodeRuntimeInfo* FindDownloadPointAncestor() const;
    CNodeRuntimeInfo* FindNonLinkAncestor() const;

    // The action protocol, each 0 or -1.
    int ExpandNode(CParsingEvent* pParsingEvent, CParsingWorkerContext* pWorkerContext);
    int ProcessGetPage(const char* pszURL, uint32_t uiRegFlag,
                       CParsingWorkerContext* pWorkerContext);
    int ProcessGetPageReady(stChechHealthParam_t* pPage, CParsingWorkerContext* pWorkerContext);
    // Builds children from a page (page expansion).
    int ProcessExpanding(stChechHealthParam_t* pPage, CParsingWorkerContext* pWorkerContext);
    int ProcessCheckHealth(stChechHealthParam_t* pPage, CParsingWorkerContext* pWorkerContext);
    int ProcessReExpand(CParsingWorkerContext* pWorkerContext);
    int SendActionFinishedEvent(bool bUpdateStore);

    // True when the node's action is under way and its waiting parent's
    // countdown still holds it.
    bool IsAwaitedByParent() const;
    // The node's action was given up (the program reset or destroyed it):
    // its parent counts it down as a failed child now, and its own later
    // finish, should the program expand it again, does not count a second time.
    void SetCountedDown() { m_bCountedDown = true; }
    // A waiting node counts down a child whose action was given up, and
    // finishes once none is left.
    void CountDownGivenUpChild();

    // Drops the page request: abandoned while it is out, freed otherwise.
    void ReleasePageRequest();
    // Forgets the page request without freeing it (its event frees it), the
    // input variable, the expansion counters and its fetched pages.
    void ReleaseExpandObjects();
    // The counters of one child configuration, made on first use; null without memory.
    CChildNodeExpandTmpObj* GetChildNodeExpandTmpObj(CNodeConfigInfo* pChildConfig);
    CChildNodeExpandTmpObj* FindChildNodeExpandTmpObj(const CNodeConfigInfo* pChildConfig) const;
    // Gives every auto-actioned child (Manual ones too unless skipped) an
    // Expand through the worker's spare event; stops at the first that cannot
    // start, after lowering the countdown for it. szTag names the caller in the log.
    int StartAutoActionChildren(CParsingWorkerContext* pWorkerContext, bool bSkipManual,
                                const char* szTag);

    CNodeRuntimeInfo* GetParentNode() const { return m_pParentNode; }
    CNodeConfigInfo* GetConfigInfo() const { return m_pConfigInfo; }
    CSiteRuntimeInfo* GetSiteRuntimeInfo() const { return m_pSiteRuntimeInfo; }
    CNodeRuntimeInfoFileIO* GetNodeInfoIO() const { return m_pNodeInfoIO.get(); }
    stChechHealthParam_t* GetPageContext() const { return m_pGetPageContext; }
    void SetPageContext(stChechHealthParam_t* pPage) { m_pGetPageContext = pPage; }
    const char* GetInputVar() const {
        return m_pszInputVar.empty() ? nullptr : m_pszInputVar.c_str();
    }
    uint32_t GetCurStatus() const { return m_CurStatus; }
    void SetCurStatus(uint32_t uiStatus) { m_CurStatus = uiStatus; }
    uint32_t GetExpandResultCode() const { return m_ExpandResultCode; }
    void SetExpandResultCode(uint32_t uiResult) { m_ExpandResultCode = uiResult; }
    uint32_t GetChildAutoActionNum() const { return m_uiChildAutoActionNum; }
    void SetChildAutoActionNum(uint32_t n) { m_uiChildAutoActionNum = n; }
    uint32_t GetRedirectCount() const { return m_uiRedirectCount; }
    void SetRedirectCount(uint32_t n) { m_uiRedirectCount = n; }
    const uint8_t* GetAccessCode() const { return m_AccessCode; }
    const uint8_t* GetParentAccessCode() const { return m_ParentAccessCode; }
    uint32_t GetHealthIndex() const { return m_uiHealthIndex; }

    // The node's slot in its tree's registry; kept by the tree alone.
    uint32_t m_uiRegistryIndex = 0;
    // When the program last opened this song list (the tree's count of
    // openings), 0 when it is not among the lists the tree may let go of;
    // kept by the tree alone.
    uint64_t m_uiOpenedSerial = 0;

private:
    int ProcessInit2GetPage(CParsingEvent* pParsingEvent, CParsingWorkerContext* pWorkerContext);
    // Notes a page the expansion asks for or was answered from; szURL is
    // taken as the engine fetches it when bAsFetched, else put in that form
    // first. True when the page was not noted before.
    bool NoteExpansionPage(const char* szURL, bool bAsFetched);
    // Ends an expansion: releases its objects, then starts the auto-actioned
    // children or, with none, finishes the node.
    int FinishExpanding(CParsingWorkerContext* pWorkerContext);

    CNodeRuntimeInfo* m_pParentNode = nullptr;
    std::vector<CNodeRuntimeInfo*> m_ChildNodeList;
    CNodeConfigInfo* m_pConfigInfo;
    CSiteRuntimeInfo* m_pSiteRuntimeInfo;
    std::unique_ptr<CNodeRuntimeInfoFileIO> m_pNodeInfoIO;
    stChechHealthParam_t* m_pGetPageContext = nullptr;
    uint32_t m_uiRedirectCount = 0;
    std::string m_pszInputVar;
    uint32_t m_uiChildAutoActionNum = 0;
    std::vector<std::unique_ptr<CChildNodeExpandTmpObj>> m_ChildNodeExpandTmpObjList;
    // The expansion's pages, as the engine fetches their URLs: those asked
    // for and those the answers came from (after HTTP redirects). A next page
    // among them is not asked for again.
    std::unordered_set<std::string> m_ExpansionPageSet;
    // Pages the expansion was answered with.
    uint32_t m_uiExpansionPageNum = 0;
    uint32_t m_CurStatus = PG_NS_NEW;
    uint32_t m_ExpandResultCode = SG_PG_EXPANDFAIL;
    uint8_t m_AccessCode[SG_ACCESS_CODE_LEN] = {};
    uint8_t m_ParentAccessCode[SG_ACCESS_CODE_LEN] = {};
    uint32_t m_uiHealthIndex = 0;
    // The parent's countdown no longer holds this node: it finished, failed
    // to start or was given up since the parent started it. Each start by the
    // parent is counted down once, however often the program acts on the node.
    bool m_bCountedDown = false;
};

}  // namespace siftery
