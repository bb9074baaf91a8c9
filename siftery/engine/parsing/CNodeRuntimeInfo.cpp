/*
 * Drives one node of a runtime tree through its action, which is either expanding a page into
 * child nodes or checking a page's health. ExpandNode looks at the current status and usually
 * sends a page request; ProcessGetPageReady later takes the answer and runs the action;
 * SendActionFinishedEvent settles the final status, stores it, tells the tree owner and counts the
 * node off at its parent. A parent with auto-actioned children finishes when
 * m_uiChildAutoActionNum drops to zero, so that count must be set before the children are started.
 * The status also decides who frees the page request, which makes the order of status changes and
 * release calls matter.
 */
#include "CNodeRuntimeInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "CParsingEvent.h"
#include "CParsingWorkerContext.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "IRuntimeTreeOwner.h"
#include "ChechHealthParam.h"
#include "RuleText.h"
#include "log/CLogger.h"

namespace siftery {

namespace {

// The kind's switch is 0 when its nodes are actioned automatically.
bool IsAutoAction(const CNodeConfigInfo* pConfig) {
    // A node without configuration is never auto-actioned, so callers can pass the pointer
    // unchecked.
    return pConfig != nullptr && pConfig->GetAutoAction() == 0;
}

}  // namespace

// The order is fixed: SetNodeInfo stores the index of the matching word and falls back to 0, while
// ProcessCheckHealth picks entries 1, 2 and 3 by number.
const char* const g_szHealthWords[SG_HEALTH_WORD_NUM] = {"UNKNOWN", "OK", "FAIL", "DEGRADE"};

// The node takes ownership of the storage object only; the site and configuration pointers are
// kept raw and are not deleted in the destructor, so both must outlive their use here.
CNodeRuntimeInfo::CNodeRuntimeInfo(CSiteRuntimeInfo* pSiteRuntimeInfo, CNodeConfigInfo* pConfigInfo,
                                   std::unique_ptr<CNodeRuntimeInfoFileIO> pNodeInfoIO)
    : m_pConfigInfo(pConfigInfo),
      m_pSiteRuntimeInfo(pSiteRuntimeInfo),
      m_pNodeInfoIO(std::move(pNodeInfoIO)) {}

CNodeRuntimeInfo::~CNodeRuntimeInfo() {
    // Must come first: ReleaseExpandObjects sets m_pGetPageContext to null without freeing it, so
    // in the other order the request would be neither deleted nor marked abandoned.
    ReleasePageRequest();
    ReleaseExpandObjects();
}

int CNodeRuntimeInfo::GetNodeInfo(stNodeRuntimeInfo_t* pInfo) {
    if (!m_pNodeInfoIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pNodeInfoIO is NULL <CNodeRuntimeInfo::GetNodeInfo>");
        return -1;
    }
    if (pInfo == nullptr || m_pNodeInfoIO->ReadNodeInfo(pInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read node runtime info into storage failed <CNodeRuntimeInfo::GetNodeInfo>");
        return -1;
    }
    // The live child count replaces whatever the storage returned, so the caller sees the tree as
    // it is in memory.
    pInfo->uiChildNum = GetChildCount();
    return 0;
}

// With bCommit the record is written before any member changes, so a failed write leaves the
// node's own state as it was. Without bCommit the record is only copied into the node and storage
// is not touched.
int CNodeRuntimeInfo::SetNodeInfo(stNodeRuntimeInfo_t* pInfo, bool bCommit) {
    if (!m_pNodeInfoIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pNodeInfoIO is NULL <CNodeRuntimeInfo::SetNodeInfo>");
        return -1;
    }
    if (pInfo == nullptr) return -1;
    if (bCommit) {
        pInfo->uiChildNum = GetChildCount();
        if (m_pNodeInfoIO->WriteNodeInfo(pInfo) != 0) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) write node runtime info into storage failed <CNodeRuntimeInfo::SetNodeInfo>");
            return -1;
        }
    }
    m_CurStatus = pInfo->CurStatus;
    std::memcpy(m_AccessCode, pInfo->AccessCode, SG_ACCESS_CODE_LEN);
    std::memcpy(m_ParentAccessCode, pInfo->ParentAccessCode, SG_ACCESS_CODE_LEN);
    m_ExpandResultCode = pInfo->ExpandResultCode;
    // The field may fill its array without a terminator, hence the bounded length. An empty word
    // keeps the previous health index, a word not in the table gives 0, and "FAIL" gives 2.
    size_t nLen = strnlen(pInfo->szHealthState, sizeof(pInfo->szHealthState));
    if (nLen > 0) {
        std::string_view word(pInfo->szHealthState, nLen);
        m_uiHealthIndex = 0;
        for (uint32_t i = 0; i < SG_HEALTH_WORD_NUM; ++i)
            if (siftery_rules::EqualNoCase(word, g_szHealthWords[i])) m_uiHealthIndex = i;
    }
    return 0;
}

int CNodeRuntimeInfo::UpdateDynamicData() {
    if (!m_pNodeInfoIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pNodeInfoIO is NULL <CNodeRuntimeInfo::SetNodeInfo>");
        return -1;
    }
    // Hands over the node itself instead of a record, so the caller need not read or fill an
    // stNodeRuntimeInfo_t first.
    return m_pNodeInfoIO->WriteNodeInfo(this);
}

// Judged from the stored parent access code and not from m_pParentNode, so detaching a node does
// not turn it into a root.
bool CNodeRuntimeInfo::IsRoot() const {
    for (uint8_t b : m_ParentAccessCode)
        if (b != 0) return false;
    return true;
}

CNodeRuntimeInfo* CNodeRuntimeInfo::GetChildNode(uint32_t uiIndex) const {
    if (uiIndex >= m_ChildNodeList.size()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, uiIndex=%u is not valid<CNodeRuntimeInfo::GetChildNode>",
               uiIndex);
        return nullptr;
    }
    return m_ChildNodeList[uiIndex];
}

// Does not remove the node from an earlier parent's list and does not look for duplicates, so a
// node must be detached before it is attached again. A null parent only clears the link.
int CNodeRuntimeInfo::AttachToParent(CNodeRuntimeInfo* pParent) {
    if (pParent == nullptr) {
        m_pParentNode = nullptr;
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Attach for ROOT runtime node<CNodeRuntimeInfo::AttachToParent>");
        return 0;
    }
    pParent->m_ChildNodeList.push_back(this);
    m_pParentNode = pParent;
    return 0;
}

// Only unlinks; the node is not destroyed and its own children stay attached to it. Without a
// parent the call changes nothing.
void CNodeRuntimeInfo::DetachFromParent() {
    if (m_pParentNode != nullptr) {
        // By identity: a sibling with the same name is another node.
        auto& list = m_pParentNode->m_ChildNodeList;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    m_pParentNode = nullptr;
}

void CNodeRuntimeInfo::DestroyAllChildNode() {
    std::vector<CNodeRuntimeInfo*> children;
    // The list is emptied before the walk, so a change to m_ChildNodeList while a child is being
    // destroyed cannot upset the iteration.
    children.swap(m_ChildNodeList);
    for (CNodeRuntimeInfo* pChild : children) {
        // Grandchildren go first, while their parent still exists. The parent link is then cleared
        // so that destroying the child cannot reach back to this node through it.
        pChild->DestroyAllChildNode();
        pChild->m_pParentNode = nullptr;
        m_pSiteRuntimeInfo->DestroyRuntimeInstance(pChild);
    }
}

// Unlike DestroyAllChildNode, this keeps the children alive and leaves them parentless, so the
// caller must attach or destroy them.
std::vector<CNodeRuntimeInfo*> CNodeRuntimeInfo::TakeChildren() {
    std::vector<CNodeRuntimeInfo*> children;
    children.swap(m_ChildNodeList);
    for (CNodeRuntimeInfo* pChild : children) pChild->m_pParentNode = nullptr;
    return children;
}

// The search starts at the node itself and climbs, so the nearest match wins. Nodes without
// configuration are passed over and do not end the climb.
CNodeRuntimeInfo* CNodeRuntimeInfo::FindNodeBySection(const char* szSectionName) {
    if (szSectionName == nullptr) return nullptr;
    for (CNodeRuntimeInfo* p = this; p != nullptr; p = p->m_pParentNode)
        if (p->m_pConfigInfo != nullptr &&
            siftery_rules::EqualNoCase(p->m_pConfigInfo->GetSectionNameText(), szSectionName))
            return p;
    return nullptr;
}

namespace {

// Tests pFrom too. The finders below pass m_pParentNode, which keeps the node itself out of the
// result and gives null for a node without a parent.
template <typename Pred>
CNodeRuntimeInfo* FindAncestor(CNodeRuntimeInfo* pFrom, Pred pred) {
    for (CNodeRuntimeInfo* p = pFrom; p != nullptr; p = p->GetParentNode())
        if (p->GetConfigInfo() != nullptr && pred(p->GetConfigInfo()->GetNodeMetaInfoType()))
            return p;
    return nullptr;
}

}  // namespace

CNodeRuntimeInfo* CNodeRuntimeInfo::FindMetaInfoAncestor() const {
    return FindAncestor(m_pParentNode, [](int32_t t) { return t == SG_NMT_METAINFO; });
}

CNodeRuntimeInfo* CNodeRuntimeInfo::FindDownloadPointAncestor() const {
    return FindAncestor(m_pParentNode, [](int32_t t) { return t == SG_NMT_METADOWNLOADPOINT; });
}

// Skips a run of links: for a link whose parent is a link under a metainfo node, the result is the
// metainfo node.
CNodeRuntimeInfo* CNodeRuntimeInfo::FindNonLinkAncestor() const {
    return FindAncestor(m_pParentNode, [](int32_t t) { return t != SG_NMT_LINK; });
}

// A return of 0 means the action was started, is already under way or has finished; the status
// tells which. The argument and manual-type checks come before any state change, so a refused call
// leaves the node untouched.
int CNodeRuntimeInfo::ExpandNode(CParsingEvent* pParsingEvent,
                                 CParsingWorkerContext* pWorkerContext) {
    if (pParsingEvent == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pParsingEvent is NULL<CNodeRuntimeInfo::ExpandNode>");
        return -1;
    }
    if (pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext is NULL<CNodeRuntimeInfo::ExpandNode>");
        return -1;
    }
    if (m_pConfigInfo != nullptr && m_pConfigInfo->GetNodeGenerateType() == SG_NGT_MANUAL) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the Node's generate type is manual, we can't support it in expand method "
               "<CNodeRuntimeInfo::ExpandNode>");
        return -1;
    }
    // Resetting to new sends the node through the page request again instead of ProcessReExpand.
    // The result code starts as failed, so a finish that comes before any result is set ends in
    // PG_NS_FAILED.
    if (m_CurStatus == PG_NS_ACTIONED && m_ExpandResultCode == SG_PG_PARTLY) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) The node has actioned, but it's partly expanded, now re-expand it "
               "<CNodeRuntimeInfo::ExpandNode>");
        m_CurStatus = PG_NS_NEW;
        m_ExpandResultCode = SG_PG_EXPANDFAIL;
        DestroyAllChildNode();
    }
    KH_LOG(LOG_LEVEL_MSG, "(PM) Expand a node with status=%d <CNodeRuntimeInfo::ExpandNode>",
           static_cast<int>(m_CurStatus));
    int nRet = 0;
    switch (m_CurStatus) {
        // A page is already on its way, so a repeated expand succeeds without sending a second
        // request.
        case PG_NS_GETPAGE:
            break;
        case PG_NS_ACTIONED:
            // Partly expanded nodes were reset above, so the children found here are kept and
            // actioned again without fetching the page.
            nRet = ProcessReExpand(pWorkerContext);
            if (nRet != 0) m_CurStatus = PG_NS_FAILED;
            break;
        case PG_NS_NEW:
        case PG_NS_FAILED:
            nRet = ProcessInit2GetPage(pParsingEvent, pWorkerContext);
            break;
        case PG_NS_PROCESSING:
            // Between events a node is processing only while it waits for its
            // auto-actioned children: while one of them is still under way the
            // action is too, as with a page on its way, and failing it here
            // would report it finished twice. With none left it never finishes.
            if (m_uiChildAutoActionNum > 0 &&
                std::any_of(m_ChildNodeList.begin(), m_ChildNodeList.end(),
                            [](const CNodeRuntimeInfo* p) { return p->IsAwaitedByParent(); }))
                break;
            if (m_uiChildAutoActionNum > 0)
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) the node waits for %u children of which none is under way, it "
                       "fails <CNodeRuntimeInfo::ExpandNode>",
                       m_uiChildAutoActionNum);
            // With the count at zero, a child that still finishes later can no longer finish this
            // node, because SendActionFinishedEvent requires a count above zero.
            m_uiChildAutoActionNum = 0;
            m_CurStatus = PG_NS_FAILED;
            nRet = -1;
            break;
        default:  // a value no state has
            m_CurStatus = PG_NS_FAILED;
            nRet = -1;
            break;
    }
    KH_LOG(LOG_LEVEL_MSG, "(PM) node new status=%d, return code=%d <CNodeRuntimeInfo::ExpandNode>",
           static_cast<int>(m_CurStatus), nRet);
    return nRet;
}

int CNodeRuntimeInfo::ProcessInit2GetPage(CParsingEvent* pParsingEvent,
                                          CParsingWorkerContext* pWorkerContext) {
    // A null input keeps the value already stored, which is the case for the zeroed events that
    // StartAutoActionChildren sends.
    if (pParsingEvent->m_pszInputVar != nullptr) m_pszInputVar = pParsingEvent->m_pszInputVar;
    DestroyAllChildNode();
    stNodeRuntimeInfo_t* pInfo = &pWorkerContext->m_stNodeInfo;
    if (GetNodeInfo(pInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't read runtime node information from "
               "storage<CNodeRuntimeInfo::ProcessInit2GetPage>");
        return -1;
    }
    int32_t nAction = m_pConfigInfo ? m_pConfigInfo->GetAction() : 0;
    uint32_t uiFlag;
    // The flag goes into the request and also tells ProcessGetPage whether missing child
    // configurations make the fetch pointless: 0 for expanding, 1 for a health check.
    if (nAction == SG_NA_EXPAND) {
        uiFlag = 0;
    } else if (nAction == SG_NA_CHECKHEALTH) {
        uiFlag = 1;
    } else {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't support action %d<CNodeRuntimeInfo::ProcessInit2GetPage>",
               nAction);
        m_CurStatus = PG_NS_FAILED;
        return -1;
    }
    // The record buffer is reused by whatever the request does: keep the URL.
    char szURL[sizeof(pInfo->GuideURL)];
    std::memcpy(szURL, pInfo->GuideURL, sizeof(szURL));
    // Ends the copy even when the stored URL fills the whole field; in that case its last byte is
    // lost.
    szURL[sizeof(szURL) - 1] = '\0';
    if (uiFlag == 0) {
        // The record of visited pages restarts with the guide URL, so pages noted by an earlier
        // expansion do not carry over.
        m_ExpansionPageSet.clear();
        m_uiExpansionPageNum = 0;
        NoteExpansionPage(szURL, false);
    }
    int nRet = ProcessGetPage(szURL, uiFlag, pWorkerContext);
    if (nRet != 0) m_CurStatus = PG_NS_FAILED;
    // The old count belonged to the children destroyed above.
    m_uiChildAutoActionNum = 0;
    return nRet;
}

int CNodeRuntimeInfo::ProcessGetPage(const char* pszURL, uint32_t uiRegFlag,
                                     CParsingWorkerContext* /*pWorkerContext*/) {
    if (m_pConfigInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check,m_pConfigInfo is "
               "NULL<CNodeRuntimeInfo::ProcessInit2GetPage>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG, "(PM) pszURL=%s, uiRegFlag=%u  <CNodeRuntimeInfo::ProcessGetPage>",
           pszURL ? pszURL : "", uiRegFlag);
    // An expansion with no child configurations has nothing to create, so the node finishes at
    // once without a request. A health check needs the page itself and goes on.
    if (m_pConfigInfo->GetChildCount() == 0 && uiRegFlag == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) There has no child node need to created, so return action finished "
               "event<CNodeRuntimeInfo::ProcessGetPage>");
        return SendActionFinishedEvent(true);
    }
    auto* pRequest = new (std::nothrow) stChechHealthParam_t();
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Get page for url failed<CNodeRuntimeInfo::ProcessInit2GetPage>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) m_pGetPageContext address is =0x%x,pPageHeader=0x%x,pPageBody=0x%x  "
           "<CNodeRuntimeInfo::ProcessGetPage>",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pRequest)), 0u, 0u);
    std::memcpy(pRequest->AccessCode, m_AccessCode, SG_ACCESS_CODE_LEN);
    pRequest->szHostName[0] = '\0';
    pRequest->szFailInfo[0] = '\0';
    pRequest->SetURL(pszURL);
    pRequest->uiReqFlag = uiRegFlag;
    // The answered page (of a next page or a redirect) is let go only once
    // the new request is out: a request that cannot be sent fails the node
    // with the answered page where it was, so its holder frees it once.
    if (m_pSiteRuntimeInfo->GetPageForURL(pRequest) != 0) {
        // After a refusal the request still belongs to this method, so GetPageForURL must not keep
        // the pointer when it returns nonzero.
        delete pRequest;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Get page for url failed<CNodeRuntimeInfo::ProcessInit2GetPage>");
        return -1;
    }
    // Must run before the status becomes PG_NS_GETPAGE, since in that status ReleasePageRequest
    // marks the old request abandoned instead of deleting it.
    ReleasePageRequest();
    m_pGetPageContext = pRequest;
    m_CurStatus = PG_NS_GETPAGE;
    return 0;
}

// Takes the answer to the request sent by ProcessGetPage. The page stays with its holder on
// failure: the error paths that clean up use ReleaseExpandObjects, which forgets the pointer.
// ReleasePageRequest would delete the page here, as the status is already PG_NS_FAILED.
int CNodeRuntimeInfo::ProcessGetPageReady(stChechHealthParam_t* pPage,
                                          CParsingWorkerContext* pWorkerContext) {
    if (pPage == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeGetPageContext is "
               "NULL<CNodeRuntimeInfo::ProcessGetPageReady>");
        return -1;
    }
    if (pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext is "
               "NULL<CNodeRuntimeInfo::ProcessGetPageReady>");
        return -1;
    }
    if (m_CurStatus != PG_NS_GETPAGE) {
        uint32_t uiWas = m_CurStatus;
        m_CurStatus = PG_NS_FAILED;
        ReleaseExpandObjects();
        KH_LOG(
            LOG_LEVEL_STA,
            "(PM) current status(%d) is not PG_NS_GETPAGE<CNodeRuntimeInfo::ProcessGetPageReady>",
            static_cast<int>(uiWas));
        return -1;
    }
    // The context borrows the page and its body text, so both pointers are good only as long as
    // pPage lives.
    pWorkerContext->m_pCurPage = pPage;
    pWorkerContext->m_pszCurPageText = pPage->GetBody();
    int32_t nAction = m_pConfigInfo ? m_pConfigInfo->GetAction() : 0;
    if (nAction == SG_NA_EXPAND) {
        if (ProcessExpanding(pPage, pWorkerContext) != 0) {
            m_CurStatus = PG_NS_FAILED;
            ReleaseExpandObjects();
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) ProcessExpanding() failed<CNodeRuntimeInfo::ProcessGetPageReady>");
            return -1;
        }
    } else if (nAction == SG_NA_CHECKHEALTH) {
        if (ProcessCheckHealth(pPage, pWorkerContext) != 0) {
            m_CurStatus = PG_NS_FAILED;
            ReleaseExpandObjects();
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) ProcessCheckHealth() failed<CNodeRuntimeInfo::ProcessGetPageReady>");
            return -1;
        }
    } else {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't support action %d<CNodeRuntimeInfo::ProcessGetPageReady>",
               nAction);
        m_CurStatus = PG_NS_FAILED;
        return -1;
    }
    return 0;
}

int CNodeRuntimeInfo::ProcessCheckHealth(stChechHealthParam_t* pPage,
                                         CParsingWorkerContext* pWorkerContext) {
    m_CurStatus = PG_NS_PROCESSING;
    stNodeRuntimeInfo_t* pInfo = &pWorkerContext->m_stNodeInfo;
    if (GetNodeInfo(pInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Can't read NodeInfo<CNodeRuntimeInfo::ProcessCheckHealth>");
        return -1;
    }
    pInfo->CurStatus = PG_NS_PROCESSING;
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) CheckHealth for %s , return code is %d<CNodeRuntimeInfo::ProcessCheckHealth>",
           pPage->GetURL(), pPage->nResultCode);
    // Any result other than OK or degraded counts as a failure. A degraded page gives entry 3,
    // "DEGRADE", which SetNodeInfo below turns into health index 3.
    const char* szWord = pPage->nResultCode == SG_PAGE_OK         ? g_szHealthWords[1]
                         : pPage->nResultCode == SG_PAGE_DEGRADED ? g_szHealthWords[3]
                                                                  : g_szHealthWords[2];
    // The copy below brings no terminator, so the field is cleared first. Without that, "OK"
    // written over "DEGRADE" would read "OKGRADE".
    std::memset(pInfo->szHealthState, 0, sizeof(pInfo->szHealthState));
    std::memcpy(pInfo->szHealthState, szWord, std::strlen(szWord));
    // This also copies the record's result code into the node, so the code for the finished check
    // has to be set after this call.
    if (SetNodeInfo(pInfo, true) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Can't set NodeInfo<CNodeRuntimeInfo::ProcessCheckHealth>");
        return -1;
    }
    // A health check is a leaf action: it never expands anything.
    m_ExpandResultCode = SG_PG_PARTLY;
    // With the partly code the finish ends in PG_NS_ACTIONED and skips the test for missing
    // children. The next ExpandNode then finds an actioned, partly expanded node and runs the
    // check again.
    return SendActionFinishedEvent(true);
}

// The caller must set m_uiChildAutoActionNum first, because a child can finish inside its own
// ExpandNode call and count itself off. ExpandNode refuses manual nodes, so bSkipManual passes
// them over. The first child that fails ends the walk, and later siblings are not started.
int CNodeRuntimeInfo::StartAutoActionChildren(CParsingWorkerContext* pWorkerContext,
                                              bool bSkipManual, const char* szTag) {
    CParsingEvent& ev = pWorkerContext->m_stSpareEvent;
    CSiteConfigInfo* pSite = m_pSiteRuntimeInfo->GetSiteConfigInfo();
    // The children list can change under a child's own finish: walk a copy.
    std::vector<CNodeRuntimeInfo*> children = m_ChildNodeList;
    for (uint32_t i = 0; i < children.size(); ++i) {
        CNodeRuntimeInfo* pChild = children[i];
        if (!IsAutoAction(pChild->m_pConfigInfo) ||
            (bSkipManual && pChild->m_pConfigInfo->GetNodeGenerateType() == SG_NGT_MANUAL))
            continue;
        // Refilled for each child, because the event is shared through the context and a child
        // that re-expands its own children overwrites it.
        std::memset(&ev, 0, sizeof(ev));
        ev.m_uiEventType = PE_EXPAND;
        if (pSite != nullptr)
            std::snprintf(ev.m_szSiteIdentify, sizeof(ev.m_szSiteIdentify), "%s",
                          pSite->GetSiteIdentify().c_str());
        std::memcpy(ev.m_AccessCode, pChild->m_AccessCode, SG_ACCESS_CODE_LEN);
        // Opens a new round for this child; the flag may still be set from an earlier action, and
        // its finish would then not be counted.
        pChild->m_bCountedDown = false;
        if (pChild->ExpandNode(&ev, pWorkerContext) != 0) {
            // A failed return does not prove that the child is uncounted: its finish may have
            // taken the count to zero, and the error may come from this node's own finish. The
            // flag tells the two apart, and setting it afterwards keeps a late finish from
            // counting twice.
            if (m_uiChildAutoActionNum > 0 && !pChild->m_bCountedDown) --m_uiChildAutoActionNum;
            pChild->m_bCountedDown = true;
            KH_LOG(LOG_LEVEL_ERR, "(PM) can't auto expand child node %u<CNodeRuntimeInfo::%s>", i,
                   szTag);
            return -1;
        }
    }
    return 0;
}

// Announces the existing children to the owner again and restarts the auto-actioned ones. With
// three children of which two are auto-actioned, the count starts at 2 and the second finish ends
// this node's action.
int CNodeRuntimeInfo::ProcessReExpand(CParsingWorkerContext* pWorkerContext) {
    IRuntimeTreeOwner* pOwner = m_pSiteRuntimeInfo->GetOwnerConnector();
    uint32_t uiAuto = 0;
    for (CNodeRuntimeInfo* pChild : m_ChildNodeList) {
        if (pOwner != nullptr) pOwner->OnRuntimeNodeCreated(pChild);
        if (IsAutoAction(pChild->m_pConfigInfo)) ++uiAuto;
    }
    m_uiChildAutoActionNum = uiAuto;
    // No child would ever count down to zero, so the node must finish here; it does so without a
    // store write.
    if (uiAuto == 0) return SendActionFinishedEvent(false);
    return StartAutoActionChildren(pWorkerContext, false, "ProcessReExpand");
}

// The order is result code, status, store, owner, parent. A failed store write returns before the
// owner is told and before the parent's count drops. The chain can climb several levels, and an
// error from a parent's finish comes back through the child's return value.
int CNodeRuntimeInfo::SendActionFinishedEvent(bool bUpdateStore) {
    // Fully expanded with child configurations but no child nodes means nothing was created. For
    // example, two child configurations and an empty list turn the result into a failure, and the
    // status follows.
    if (m_ExpandResultCode == SG_PG_EXPANDED && m_pConfigInfo != nullptr &&
        m_pConfigInfo->GetChildCount() > 0 && m_ChildNodeList.empty()) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) The runtimenode has child confignode, but child runtimenode is zero, adjust "
               "ExpandResultCode to  SG_PG_EXPANDFAIL<CNodeRuntimeInfo::SendActionFinishedEvent>");
        m_ExpandResultCode = SG_PG_EXPANDFAIL;
    }
    m_CurStatus = m_ExpandResultCode == SG_PG_EXPANDFAIL ? PG_NS_FAILED : PG_NS_ACTIONED;
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) The runtimenode m_CurStatus=%d, m_ExpandResultCode=%d "
           "<CNodeRuntimeInfo::SendActionFinishedEvent>",
           static_cast<int>(m_CurStatus), static_cast<int>(m_ExpandResultCode));
    if (bUpdateStore && UpdateDynamicData() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Update dynamic data failed, m_CurStatus=%d, m_ExpandResultCode=%d "
               "<CNodeRuntimeInfo::SendActionFinishedEvent>",
               static_cast<int>(m_CurStatus), static_cast<int>(m_ExpandResultCode));
        return -1;
    }
    // The node's members are still used after this call, so the owner must not destroy the node
    // from inside it.
    if (IRuntimeTreeOwner* pOwner = m_pSiteRuntimeInfo->GetOwnerConnector())
        pOwner->OnRuntimeNodeActioned(this);
    if (m_pParentNode != nullptr) {
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Parent Node m_uiChildAutoActionNum=%u "
               "<CNodeRuntimeInfo::SendActionFinishedEvent>",
               m_pParentNode->m_uiChildAutoActionNum);
        // A child counts whether it succeeded or failed, but once per round. With a parent count
        // of 2, the first finish leaves 1 and the second reaches 0 and finishes the parent.
        if (!m_bCountedDown && IsAutoAction(m_pConfigInfo) &&
            m_pParentNode->m_uiChildAutoActionNum > 0) {
            m_bCountedDown = true;
            if (--m_pParentNode->m_uiChildAutoActionNum == 0)
                return m_pParentNode->SendActionFinishedEvent(true);
        }
    }
    return 0;
}

// True while this child's finish can still bring its waiting parent forward. ExpandNode asks it of
// each child to tell a real wait from one that would never end; a child that is new, failed or
// actioned does not count as under way.
bool CNodeRuntimeInfo::IsAwaitedByParent() const {
    return m_pParentNode != nullptr && !m_bCountedDown && IsAutoAction(m_pConfigInfo) &&
           (m_CurStatus == PG_NS_GETPAGE || m_CurStatus == PG_NS_PROCESSING) &&
           m_pParentNode->m_CurStatus == PG_NS_PROCESSING &&
           m_pParentNode->m_uiChildAutoActionNum > 0;
}

// Called on the parent, for a child that will send no finish of its own. The child is not known
// here, so the caller must make sure it has not been counted already. At a count of zero nothing
// happens, which prevents a second finish.
void CNodeRuntimeInfo::CountDownGivenUpChild() {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) a child given up counts as failed, m_uiChildAutoActionNum=%u "
           "<CNodeRuntimeInfo::CountDownGivenUpChild>",
           m_uiChildAutoActionNum);
    if (m_uiChildAutoActionNum > 0 && --m_uiChildAutoActionNum == 0) SendActionFinishedEvent(true);
}

// The status decides ownership, so call this before changing it. While a page is awaited, the
// request is only flagged and left to its holder; in any other status it belongs to the node and
// is deleted.
void CNodeRuntimeInfo::ReleasePageRequest() {
    if (m_pGetPageContext == nullptr) return;
    if (m_CurStatus == PG_NS_GETPAGE) {
        // The page-fetch engine still holds it; its PageReady is dropped.
        m_pGetPageContext->bAbandoned = true;
    } else {
        delete m_pGetPageContext;
    }
    m_pGetPageContext = nullptr;
}

// Drops the page pointer without freeing it. Where the node still has to let go of the request,
// ReleasePageRequest must come first, as in the destructor. The stored input is cleared too, so a
// later expansion has it only if its event brings it again.
void CNodeRuntimeInfo::ReleaseExpandObjects() {
    m_pGetPageContext = nullptr;
    m_pszInputVar.clear();
    m_ChildNodeExpandTmpObjList.clear();
    m_ExpansionPageSet.clear();
    m_uiExpansionPageNum = 0;
}

// Matches by configuration address, not by name. The list keeps ownership of the object returned.
CChildNodeExpandTmpObj* CNodeRuntimeInfo::FindChildNodeExpandTmpObj(
    const CNodeConfigInfo* pChildConfig) const {
    for (const auto& p : m_ChildNodeExpandTmpObjList)
        if (p->m_pConfigInfo == pChildConfig) return p.get();
    return nullptr;
}

// Creates the object on first use, so one child configuration has one object during an expansion.
// The pointer stays good while the list grows, because the list holds pointers to the objects, but
// it ends with ReleaseExpandObjects. Null means that memory ran out.
CChildNodeExpandTmpObj* CNodeRuntimeInfo::GetChildNodeExpandTmpObj(CNodeConfigInfo* pChildConfig) {
    if (CChildNodeExpandTmpObj* p = FindChildNodeExpandTmpObj(pChildConfig)) return p;
    auto p = std::unique_ptr<CChildNodeExpandTmpObj>(new (std::nothrow)
                                                         CChildNodeExpandTmpObj(pChildConfig));
    if (!p) return nullptr;
    m_ChildNodeExpandTmpObjList.push_back(std::move(p));
    return m_ChildNodeExpandTmpObjList.back().get();
}

}  // namespace siftery
