/*
 * Ties one site's rule configuration, node tree and store file together and stands between the
 * program and the parsing worker. Commands are queued as events; the worker later brings them to
 * ProcessParsingEvent under the site lock, and the handlers answer through the owner task with
 * page requests and node events. The site lock serialises work on the tree, while m_SiteReadMutex
 * keeps Close from removing it under a reader; where both are needed the site lock is taken first.
 * Inside a worker event, node events are collected until the site lock is let go, and pages beyond
 * a bound wait in a queue.
 */
#include "CParsingConnector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include <ace/Guard_T.h>
#include <ace/Thread.h>

#include "CNodeRuntimeInfo.h"
#include "CParsingEvent.h"
#include "CParsingWorkerContext.h"
#include "CSGParsingManager.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "ChechHealthParam.h"
#include "RuleText.h"
#include "log/CLogger.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"

namespace siftery {

namespace {

bool IsAllZero(const uint8_t* p) {
    for (uint32_t i = 0; i < SG_ACCESS_CODE_LEN; ++i)
        if (p[i] != 0) return false;
    return true;
}

// This pattern marks the upgrade check's request: CheckPSRUpgradeReq fills the code with it, and
// ProcessPageReadyEvent tests for it, as that page belongs to no node.
bool IsAllFF(const uint8_t* p) {
    for (uint32_t i = 0; i < SG_ACCESS_CODE_LEN; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Cuts the text to fit and always ends it: with a size of 4, "abcdef" becomes "abc". The size must
// be at least 1, or uiDestSize - 1 wraps. A null source leaves the destination as it was, so its
// earlier content remains.
void CopyField(char* pDest, size_t uiDestSize, const char* pszSrc) {
    if (pszSrc == nullptr) return;
    size_t n = strnlen(pszSrc, uiDestSize - 1);
    std::memcpy(pDest, pszSrc, n);
    pDest[n] = '\0';
}

// The upgrade URL of a site on the update host: "http://" host
// "/psr_upgrade/" identity ".psr", the identity percent-encoded. Empty when
// the host is empty or the URL would pass 1,024 characters.
std::string BuildPSRUpgradeURL(const std::string& strHost, const std::string& strSiteIdentify) {
    if (strHost.empty()) return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string strURL = "http://" + strHost + "/psr_upgrade/";
    for (char ch : strSiteIdentify) {
        // Without the cast a byte above 0x7F could be negative where char is signed, and c >> 4
        // would then index before kHex.
        unsigned char c = static_cast<unsigned char>(ch);
        bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
        if (bPlain) {
            strURL += ch;
        } else {
            strURL += '%';
            // The high half goes first: 0xB5 gives 11 and 5, so "%B5".
            strURL += kHex[c >> 4];
            strURL += kHex[c & 15];
        }
    }
    strURL += ".psr";
    // The length is tested on the finished URL, since encoding can make each byte of the identity
    // three characters long.
    if (strURL.size() > SG_URL_MAX_LEN) return std::string();
    return strURL;
}

}  // namespace

// Accepts 1 to 128 bytes. The scan stops at 130, so an unterminated or very long string is not
// read further, and 129 or more is refused. Two dots in a row are refused anywhere in the name, so
// "a..b" fails as well.
bool IsSafeSiteIdentify(const char* sz) {
    if (sz == nullptr || sz[0] == '\0') return false;
    size_t n = strnlen(sz, 130);
    if (n > 128) return false;
    const std::string_view name(sz, n);
    if (!kitholm::IsBareName(name)) return false;
    // Control bytes are never the second byte of a character.
    for (unsigned char c : name)
        if (kitholm::IsControlByte(c)) return false;
    return name.find("..") == std::string_view::npos;
}

// A program holds the site lock across a few reads; this is many times that.
std::atomic<uint32_t> CParsingConnector::s_uiSiteLockWaitMs{10000};
// Read afresh for each page, so a new value counts from the next request on. Lowering it below the
// number of pages already out recalls none of them; new pages wait until enough have come back.
std::atomic<uint32_t> CParsingConnector::s_uiMaxPagesOut{CParsingConnector::kMaxPagesOut};

// Opens nothing. Without an owner task SendGetPageEvent and SendNodeEvent return -1, and without a
// manager Open fails.
CParsingConnector::CParsingConnector(ISGParsingTask* pOwnerTask, CSGParsingManager* pManager)
    : m_pOwnerTask(pOwnerTask), m_pManager(pManager) {}

CParsingConnector::~CParsingConnector() {
    Close();
}

// Builds the configuration, then the store, then the tree, because each later object is given
// pointers to the earlier ones. A failure returns -1 and may leave the configuration or the store
// in place; Close frees them, as it looks at all three pointers. A second Open on an open
// connector returns 0 without comparing its arguments.
int CParsingConnector::Open(const char* szSiteIdentify, const char* szRuleFileName,
                            int32_t eStartupType) {
    if (m_pSiteRuntimeInfo) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Parsing connector(%s) already opened, return RTN_SUCCESS "
               "<CParsingConnector::Open>",
               m_strSiteIdentify.c_str());
        return 0;
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) pszSiteIdentify=%s  pszSiteCfgFileName=%s vStartupType=%d "
           "<CParsingConnector::Open>",
           szSiteIdentify ? szSiteIdentify : "", szRuleFileName ? szRuleFileName : "",
           eStartupType);
    if (m_pManager == nullptr || szRuleFileName == nullptr) return -1;
    // The identity names the store file and travels in the upgrade URL.
    if (!IsSafeSiteIdentify(szSiteIdentify)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) SiteIdentify %s is not a valid name <CParsingConnector::Open>",
               szSiteIdentify ? szSiteIdentify : "");
        return -1;
    }
    m_pSiteConfigInfo.reset(new (std::nothrow) CSiteConfigInfo(szSiteIdentify, eStartupType));
    if (!m_pSiteConfigInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't allocate memory for m_pSiteConfigInfo<CParsingConnector::Open>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA, "(PM) Create CSiteConfigInfo successfully <CParsingConnector::Open>");
    if (m_pSiteConfigInfo->LoadFromFile(szRuleFileName) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pSiteConfigInfo can't LoadFromFile(%s) <CParsingConnector::Open>",
               szRuleFileName);
        return -1;
    }
    // The name is checked again after loading because m_strSiteIdentify is taken from the
    // configuration, not from the argument, and that is the name which goes into the upgrade URL.
    if (!IsSafeSiteIdentify(m_pSiteConfigInfo->GetSiteIdentify().c_str())) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) SiteIdentify %s is not a valid name <CParsingConnector::Open>",
               m_pSiteConfigInfo->GetSiteIdentify().c_str());
        return -1;
    }
    std::string strDir = m_pManager->GetDataDir() + "/sgdata/";
    ::mkdir(strDir.c_str(), 0755);
    // For the identity "abc" this gives sgdata/abc.sri under the data directory, or
    // sgdata/abc.bsri when the startup type is 1.
    std::string strPath = strDir + szSiteIdentify + (eStartupType == 1 ? ".bsri" : ".sri");
    // Only the backup file has to exist beforehand; for the other startup types a missing file is
    // left to the store's Open.
    if (eStartupType == 1 && ::access(strPath.c_str(), F_OK) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) backup sri file %s is missing <CParsingConnector::Open>",
               strPath.c_str());
        return -1;
    }
    m_pSiteRuntimeStorage.reset(new (std::nothrow) CSiteRuntimeInfoFile(
        strPath, m_pSiteConfigInfo.get(), m_pManager->GetSriFileExpireTime()));
    if (!m_pSiteRuntimeStorage || m_pSiteRuntimeStorage->Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pSiteRuntimeStorage->Open() failed <CParsingConnector::Open>");
        return -1;
    }
    // The tree is rebuilt in a local pointer, because a non-null m_pSiteRuntimeInfo is what
    // IsOpen, the node reads and ProcessParsingEvent take as open. A half-built tree is therefore
    // never published.
    std::unique_ptr<CSiteRuntimeInfo> pTree(new (std::nothrow) CSiteRuntimeInfo(
        this, m_pSiteConfigInfo.get(), m_pSiteRuntimeStorage.get()));
    if (!pTree || pTree->RebuildNodeRuntimeInfoFromStorage() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pSiteRuntimeInfo->RebuildNodeRuntimeInfoFromStorage() failed "
               "<CParsingConnector::Open>");
        return -1;
    }
    m_pSiteRuntimeInfo = std::move(pTree);
    m_strSiteIdentify = m_pSiteConfigInfo->GetSiteIdentify();
    KH_LOG(LOG_LEVEL_STA, "(PM) Parsing connector(%s) open successfully <CParsingConnector::Open>",
           m_strSiteIdentify.c_str());
    return 0;
}

// Takes the site lock with a time limit and then the write side of m_SiteReadMutex, which waits
// for the node reads in progress even when the site lock was not obtained. A second call finds
// nothing left and returns without touching either lock.
void CParsingConnector::Close() {
    // Open and Close alone change what is open, and never at once: no lock
    // is needed to see it.
    if (!m_pSiteRuntimeInfo && !m_pSiteRuntimeStorage && !m_pSiteConfigInfo &&
        m_pCheckPSRUpgradeContext == nullptr)
        return;
    // A program that holds the site lock is in the middle of its reads: they
    // end first. One that never gives it back does not hold up the task's
    // delete, nor the service's stop, for ever.
    const uint32_t uiWaitMs = s_uiSiteLockWaitMs.load();
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const bool bLocked = m_SiteInfoMutex.AcquireUntil(std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(uiWaitMs));
    if (!bLocked)
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Parsing connector(%s) closes without its site lock, which the program "
               "did not give back within %u ms <CParsingConnector::Close>",
               m_strSiteIdentify.c_str(), uiWaitMs);
    {
        ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_SiteReadMutex);
        // A page still out (the upgrade check's, or a node's) is the event's
        // that brings it back: the worker, finding no site for it (the
        // connector is unregistered), frees it, perhaps already (while the
        // program held the lock just taken). It is let go of untouched.
        m_pCheckPSRUpgradeContext = nullptr;
        if (m_pSiteRuntimeInfo) {
            // A node whose page still sits in m_WaitingPages lets go of it here too; the queue
            // below is then the one place that deletes that request.
            for (uint32_t i = 0; i < m_pSiteRuntimeInfo->GetNodeCount(); ++i) {
                CNodeRuntimeInfo* pNode = m_pSiteRuntimeInfo->GetNodeAt(i);
                if (pNode->GetCurStatus() == PG_NS_GETPAGE) pNode->SetPageContext(nullptr);
            }
        }
        // The store and the tree hold the configuration; it goes last.
        m_pSiteRuntimeInfo.reset();
        m_pSiteRuntimeStorage.reset();
        m_pSiteConfigInfo.reset();
        // Never sent: nobody else holds them.
        for (stChechHealthParam_t* p : m_WaitingPages) delete p;
        m_WaitingPages.clear();
        // These pointers serve for counting only, so clearing the set frees no request.
        m_PagesOut.clear();
    }
    // Released only if the timed wait got it; otherwise the lock still belongs to the program's
    // thread.
    if (bLocked) m_SiteInfoMutex.Release();
}

// ---------------------------------------------------------------------------
// Commands: each only queues an event.

int CParsingConnector::CreateRootNode(const char* pszInputVar) {
    // An all-zero code asks for the root: ProcessExpandEvent creates it, or reports it again when
    // there is one. The return value speaks for the expand event alone, not for the upgrade check.
    static const uint8_t kZero[SG_ACCESS_CODE_LEN] = {};
    // The request itself is made on the worker, where its answer is handled:
    // the record is then only ever touched under the site lock. A check that
    // cannot be queued does not hold up the root.
    if (!m_pManager->GetUpdateHost().empty()) m_pManager->PutEventForCheckPSRUpgrade(this);
    return m_pManager->PutEventForExpand(this, kZero, pszInputVar);
}

// The result says only whether the event was queued. What becomes of the node is reported later by
// node events, and a code that matches no node is answered by AnswerGoneNode.
int CParsingConnector::ExpandNode(const uint8_t* pAccessCode, const char* pszInputVar) {
    if (pAccessCode == nullptr) return -1;
    return m_pManager->PutEventForExpand(this, pAccessCode, pszInputVar);
}

int CParsingConnector::WalkAllNodeChild(const uint8_t* pAccessCode) {
    if (pAccessCode == nullptr) return -1;
    return m_pManager->PutEventForWalkAllNodeChild(this, pAccessCode);
}

// ProcessParsingEvent also answers this command when the parent does not exist, with
// ET_MANUAL_CREATE_CHILD_ACTIONED and result -1, so a caller can wait for that event.
int CParsingConnector::ManualCreateChild(const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                                         const char* pszInputVar) {
    if (pAccessCode == nullptr) return -1;
    return m_pManager->PutEventForManualCreateChild(this, pAccessCode, pszChildNodeCfgID,
                                                    pszInputVar);
}

// Shares its queueing call and its handler with ManualDestroyAllChildNode; the event type alone
// tells the two commands apart.
int CParsingConnector::ManualDestroyNode(const uint8_t* pAccessCode) {
    return m_pManager->PutEventForManualDestroyRuntimeNode(this, pAccessCode,
                                                           PE_MANUAL_DESTROY_NODE);
}

int CParsingConnector::ManualDestroyAllChildNode(const uint8_t* pAccessCode) {
    return m_pManager->PutEventForManualDestroyRuntimeNode(this, pAccessCode,
                                                           PE_MANUAL_DESTROY_ALL_CHILD);
}

int CParsingConnector::PageReady(stChechHealthParam_t* pRequest) {
    if (pRequest == nullptr) return -1;
    // Queued for the worker, or kept for it when its queue cannot take the
    // page now: either way the request is the parsing manager's from here.
    return m_pManager->PutEventForPageReady(this, pRequest);
}

// ---------------------------------------------------------------------------
// Site lock and node reads

void CParsingConnector::LockSiteInfo() {
    // Waits without a limit, unlike Close. The holder must give the lock back with UnLockSiteInfo,
    // and soon, because the worker handles no event of this site meanwhile.
    m_SiteInfoMutex.Acquire();
}

void CParsingConnector::UnLockSiteInfo() {
    m_SiteInfoMutex.Release();
}

// The guard keeps Close from resetting the pointer during the test. The answer can be out of date
// as soon as it is returned, so the node reads test the pointer again under their own guard.
bool CParsingConnector::IsOpen() {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_SiteReadMutex);
    return m_pSiteRuntimeInfo != nullptr;
}

// The caller must have checked that the tree exists and that the code is not null. The returned
// pointer belongs to the tree and may be used only while the caller's lock keeps the tree in
// place. szCaller serves the log text only.
CNodeRuntimeInfo* CParsingConnector::FindNodeLogged(const uint8_t* pAccessCode,
                                                    const char* szCaller) {
    CNodeRuntimeInfo* pNode = m_pSiteRuntimeInfo->GetNodeByAccessCode(pAccessCode);
    if (pNode == nullptr)
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't get pNodeRuntimeInfo by AccessCode(%s) <CParsingConnector::%s>",
               AccessCodeToHex(pAccessCode).c_str(), szCaller);
    return pNode;
}

// False stands for several cases: not the root, no such node, no open site or a null code.
bool CParsingConnector::IsRootNode(const uint8_t* pAccessCode) {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> readGuard(m_SiteReadMutex);
    if (pAccessCode == nullptr || !m_pSiteRuntimeInfo) return false;
    CNodeRuntimeInfo* pNode = FindNodeLogged(pAccessCode, "GetNodeRuntimeInfoByAccessCode");
    if (pNode == nullptr) return false;
    return pNode->IsRoot();
}

// The node fills pOut while the read guard is still held, because Close destroys the tree under
// the write side of the same mutex.
int CParsingConnector::GetNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode,
                                                      stNodeRuntimeInfo_t* pOut) {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> readGuard(m_SiteReadMutex);
    if (pOut == nullptr || pAccessCode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pszNodeRuntimeInfo is NULL "
               "<CParsingConnector::GetNodeRuntimeInfoByAccessCode>");
        return -1;
    }
    if (!m_pSiteRuntimeInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSiteRuntimeInfo is NULL "
               "<CParsingConnector::GetNodeRuntimeInfoByAccessCode>");
        return -1;
    }
    CNodeRuntimeInfo* pNode = FindNodeLogged(pAccessCode, "GetNodeRuntimeInfoByAccessCode");
    if (pNode == nullptr) return -1;
    return pNode->GetNodeInfo(pOut);
}

// An unknown parent and an index without a child both give -1; only the log tells them apart.
int CParsingConnector::GetChildNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode,
                                                           uint32_t uiIndex,
                                                           stNodeRuntimeInfo_t* pOut) {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> readGuard(m_SiteReadMutex);
    if (pOut == nullptr || pAccessCode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pszNodeRuntimeInfo is NULL "
               "<CParsingConnector::GetChildNodeRuntimeInfoByAccessCode>");
        return -1;
    }
    if (!m_pSiteRuntimeInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSiteRuntimeInfo is NULL "
               "<CParsingConnector::GetChildNodeRuntimeInfoByAccessCode>");
        return -1;
    }
    CNodeRuntimeInfo* pNode = FindNodeLogged(pAccessCode, "GetChildNodeRuntimeInfoByAccessCode");
    if (pNode == nullptr) return -1;
    CNodeRuntimeInfo* pChild = pNode->GetChildNode(uiIndex);
    if (pChild == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't get pChildNodeRuntimeInfo by AccessCode(%s) uiIndex "
               "<CParsingConnector::GetChildNodeRuntimeInfoByAccessCode>",
               AccessCodeToHex(pAccessCode).c_str());
        return -1;
    }
    return pChild->GetNodeInfo(pOut);
}

// Looks for the variable's name in the node's configuration and, for some metadata kinds, in those
// of its ancestors, nearest first. The first node that declares the name decides, even if its
// value is empty. To spare repeated reads of one node, the last node info stays in
// m_stCachedNodeInfo, and a caller reuses it by passing back the serial it got from its previous
// call.
int CParsingConnector::GetNodeRuntimeInfoVarByName(const uint8_t* pAccessCode,
                                                   const char* pszVarName, char* pBuffer,
                                                   uint32_t uiBufferLength, uint32_t* puiSerial) {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> readGuard(m_SiteReadMutex);
    if (pAccessCode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pcNodeRuntimeAccessCode is NULL "
               "<CParsingConnector::GetNodeRuntimeInfoVarByName>");
        return -1;
    }
    if (!m_pSiteRuntimeInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSiteRuntimeInfo is NULL "
               "<CParsingConnector::GetNodeRuntimeInfoVarByName>");
        return -1;
    }
    if (uiBufferLength == 0 || pBuffer == nullptr || pszVarName == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, uiInfoValueBufSize is zero "
               "<CParsingConnector::GetNodeRuntimeInfoVarByName>");
        return -1;
    }
    CNodeRuntimeInfo* pNode = FindNodeLogged(pAccessCode, "GetNodeRuntimeInfoVarByName");
    if (pNode == nullptr) return -1;
    for (CNodeRuntimeInfo* p = pNode; p != nullptr; p = p->GetParentNode()) {
        CNodeConfigInfo* pCfg = p->GetConfigInfo();
        if (pCfg == nullptr) break;
        uint32_t uiNum = pCfg->GetInfoNum();
        // The same index is used for the value in InfoValue, so SG_NODE_INFO_NUM caps it whatever
        // count the configuration reports.
        for (uint32_t i = 0; i < uiNum && i < SG_NODE_INFO_NUM; ++i) {
            if (!siftery_rules::EqualNoCase(pCfg->GetInfoName(i), pszVarName)) continue;
            // With the cached serial at 7, a caller that passes 7 and asks for the same node is
            // served from the cache and gets 8 back. Another caller still holding 7 no longer
            // matches, so the info is read again for it.
            const uint32_t uiGiven = puiSerial != nullptr ? *puiSerial : UINT32_MAX;
            if (uiGiven != m_uiCachedNodeInfoSerial ||
                std::memcmp(m_stCachedNodeInfo.AccessCode, p->GetAccessCode(),
                            SG_ACCESS_CODE_LEN) != 0) {
                if (p->GetNodeInfo(&m_stCachedNodeInfo) != 0) {
                    // The buffer may be half filled now. UINT32_MAX is a serial that is never
                    // handed out, so no serial from an earlier call can match this content.
                    m_uiCachedNodeInfoSerial = UINT32_MAX;
                    return -1;
                }
            }
            ++m_uiCachedNodeInfoSerial;
            // Steps over UINT32_MAX, which marks the cache as not valid for any returned serial:
            // 4294967294 is followed by 0.
            if (m_uiCachedNodeInfoSerial == UINT32_MAX) m_uiCachedNodeInfoSerial = 0;
            if (puiSerial != nullptr) *puiSerial = m_uiCachedNodeInfoSerial;
            CopyField(pBuffer, uiBufferLength, m_stCachedNodeInfo.InfoValue[i]);
            return 0;
        }
        // Only the metadata kinds below a MetaInfo node read their ancestors' values.
        if (pCfg->GetNodeMetaInfoType() <= SG_NMT_METAINFO || p->GetParentNode() == nullptr) {
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) cant't find iInfoVarIndex by %s , m_NodeMetaInfoType = %d "
                   "<CParsingConnector::GetNodeRuntimeInfoVarByName>",
                   pszVarName, pCfg->GetNodeMetaInfoType());
            return -1;
        }
    }
    return -1;
}

// Runs on the caller's thread instead of being queued, so its result is the real outcome. A closed
// site or a null argument gives -1.
int CParsingConnector::SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pCfgInfo) {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s, starting dynamic config NodeConfig "
           "<CParsingConnector::SetDynamicNodeConfigInfo>",
           m_strSiteIdentify.c_str());
    int nResult = -1;
    {
        // The site lock keeps the change out of a running worker event and the read guard keeps
        // Close away. They are taken in the same order as in Close; the other way round the two
        // could wait for each other.
        CSiteInfoLockGuard guard(this);
        ACE_Read_Guard<ACE_RW_Thread_Mutex> readGuard(m_SiteReadMutex);
        if (m_pSiteConfigInfo && pCfgInfo != nullptr)
            nResult = m_pSiteConfigInfo->SetDynamicNodeConfigInfo(pCfgInfo);
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) dynamic config NodeConfig with return = %d "
           "<CParsingConnector::SetDynamicNodeConfigInfo>",
           nResult);
    return nResult;
}

// ---------------------------------------------------------------------------
// Event dispatch (worker thread, site lock held)

bool CParsingConnector::NodeTookPageRequest(CNodeRuntimeInfo* pNode,
                                            stChechHealthParam_t* pRequest) {
    // Back out for a next page or a redirect: the answered request was freed then.
    if (pNode->GetCurStatus() == PG_NS_GETPAGE) return true;
    // True makes HandPageToNode clear the event's pointer. The node has given up the request
    // through ReleasePageRequest, and a second delete at the end of ProcessParsingEvent would
    // follow otherwise.
    if (pNode->GetPageContext() == pRequest) {
        pNode->ReleasePageRequest();
        return true;
    }
    // The node no longer refers to the request, so it stays with the event, which deletes it.
    return false;
}

// Chooses the handler by event type, then settles two things for every type: a page request that
// nobody took is deleted, and waiting pages are sent if there is room. A handler that keeps or
// frees the request must therefore set pEvent->m_pPageRequest to null. With no open site or no
// worker context no handler runs and the result is -1, but the request is still freed.
int CParsingConnector::ProcessParsingEvent(CParsingEvent* pEvent,
                                           CParsingWorkerContext* pWorkerContext) {
    if (pEvent == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pParsingEvent is "
               "NULL<CParsingConnector::ProcessParsingEvent>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Connector(%s) deal with parsing event %d <CParsingWorkerThread::svc>",
           pEvent->m_szSiteIdentify, static_cast<int>(pEvent->m_uiEventType));
    int nResult = -1;
    if (!m_pSiteRuntimeInfo || pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext or pParsingEvent is "
               "NULL<CParsingConnector::ProcessParsingEvent>");
    } else {
        switch (pEvent->m_uiEventType) {
            case PE_EXPAND:
                nResult = ProcessExpandEvent(pEvent, pWorkerContext);
                break;
            case PE_PAGE_READY:
                // Back: it no longer counts among the site's pages out.
                m_PagesOut.erase(pEvent->m_pPageRequest);
                // The page was taken out of the count before this call, so a node that asks for
                // its next page while handling this one finds the place free. Erasing a page that
                // was never counted does nothing.
                nResult = ProcessPageReadyEvent(pEvent, pWorkerContext);
                break;
            case PE_MANUAL_CREATE_CHILD:
                nResult = m_pSiteRuntimeInfo->ProcessManualCreateChildEvent(pEvent, pWorkerContext);
                // The tree answers for a node it has; for one it has not the
                // asker would wait for ever.
                if (m_pSiteRuntimeInfo->GetNodeByAccessCode(pEvent->m_AccessCode) == nullptr)
                    AnswerGoneNode(ET_MANUAL_CREATE_CHILD_ACTIONED, pEvent->m_AccessCode, 1,
                                   "ProcessParsingEvent");
                break;
            case PE_WALK_ALL_NODE_CHILD:
                nResult = m_pSiteRuntimeInfo->ProcessWalkAllNodeChildEvent(pEvent, pWorkerContext);
                break;
            case PE_MANUAL_DESTROY_NODE:
            case PE_MANUAL_DESTROY_ALL_CHILD:
                nResult = m_pSiteRuntimeInfo->ProcessManualDestroyNodeEvent(pEvent, pWorkerContext);
                break;
            case PE_CHECK_PSR_UPGRADE:
                nResult = CheckPSRUpgradeReq();
                break;
            default:
                break;
        }
    }
    if (pEvent->m_pPageRequest != nullptr) {
        delete pEvent->m_pPageRequest;
        pEvent->m_pPageRequest = nullptr;
    }
    // Comes after the handler, since a page that came back has just made room and the handler may
    // have queued or abandoned pages.
    if (m_pSiteRuntimeInfo && pWorkerContext != nullptr) SendWaitingPages(pWorkerContext);
    return nResult;
}

// Three cases: a known node is expanded; an all-zero code without a matching node means the root,
// which is reported or created; any other code is answered as a node that is gone.
int CParsingConnector::ProcessExpandEvent(CParsingEvent* pEvent,
                                          CParsingWorkerContext* pWorkerContext) {
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Expand node by access code=%s <CParsingConnector::ProcessExpandEvent>",
           AccessCodeToHex(pEvent->m_AccessCode).c_str());
    CNodeRuntimeInfo* pNode = m_pSiteRuntimeInfo->GetNodeByAccessCode(pEvent->m_AccessCode);
    if (pNode != nullptr) {
        m_pSiteRuntimeInfo->NoteOpened(pNode);
        if (pNode->ExpandNode(pEvent, pWorkerContext) == 0) return 0;
        // The code is set before the event is made because OnRuntimeNodeActioned turns
        // SG_PG_EXPANDFAIL into the result -1. The expand objects go last, since that event can
        // still read the URL from the node's page context.
        pNode->SetExpandResultCode(SG_PG_EXPANDFAIL);
        pNode->SendActionFinishedEvent(false);
        pNode->ReleaseExpandObjects();
        return -1;
    }
    if (IsAllZero(pEvent->m_AccessCode)) {
        if (CNodeRuntimeInfo* pRoot = m_pSiteRuntimeInfo->GetRootNodeRuntimeInfo()) {
            // A repeated request for the root is answered with another created event for the
            // existing node, so the asker gets its answer and no second root arises.
            OnRuntimeNodeCreated(pRoot);
            return 0;
        }
        if (m_pSiteRuntimeInfo->CreateRootNodeRuntimeInstance(pEvent->m_pszInputVar,
                                                              pWorkerContext) == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't create root run time instance "
                   "<CParsingConnector::ProcessExpandEvent>");
            return -1;
        }
        return 0;
    }
    KH_LOG(LOG_LEVEL_ERR, "(PM) can't find a matched node <CParsingConnector::ProcessExpandEvent>");
    // The nodes the program may name after they are gone are the songs of a
    // list let go to make room: the answer names the node as a song, as a
    // download's task looks for it.
    AnswerGoneNode(ET_RUNTIME_NODE_ACTIONED, pEvent->m_AccessCode, SG_NMT_METAINFO,
                   "ProcessExpandEvent");
    return -1;
}

// Builds the answer from the code alone, as there is no node to ask. Zeroing the shared structure
// first removes what the previous event left in it, and the parent's code and the name stay empty.
void CParsingConnector::AnswerGoneNode(uint32_t uiEventCode, const uint8_t* pAccessCode,
                                       int32_t nNodeType, const char* szTag) {
    std::memset(&m_stNodeEventInfo, 0, sizeof(m_stNodeEventInfo));
    m_stNodeEventInfo.NodeType = nNodeType;
    std::memcpy(m_stNodeEventInfo.AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    if (nNodeType == SG_NMT_METAINFO)
        std::memcpy(m_stNodeEventInfo.MetaInfoAccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    SendNodeEvent(uiEventCode, -1, &m_stNodeEventInfo, szTag);
}

// Returns 1 when a node handled the page, -1 when a node took it and failed, and 0 when no node
// was given it. After 1 or -1 the request may already be freed, so callers must not read it then;
// after 0 it is still the event's.
int CParsingConnector::HandPageToNode(CSiteRuntimeInfo* pTree, CParsingEvent* pEvent,
                                      CParsingWorkerContext* pWorkerContext) {
    stChechHealthParam_t* pRequest = pEvent->m_pPageRequest;
    if (pRequest->bAbandoned) return 0;
    // A page answers the node that holds its request, not another of that
    // AccessCode: a sibling of the same name, a node made again since, or
    // one read from the store by a site opened again while the page was on
    // its way.
    CNodeRuntimeInfo* pNode = pTree->GetNodeByAccessCode(pEvent->m_AccessCode);
    // The search over all nodes runs only if the node found by code holds another request. If
    // nobody holds this one, it is marked abandoned, and ProcessPageReadyEvent then drops it
    // quietly instead of logging an unmatched page.
    if (pNode != nullptr && pNode->GetPageContext() != pRequest) {
        pNode = nullptr;
        for (uint32_t i = 0; i < pTree->GetNodeCount() && pNode == nullptr; ++i)
            if (pTree->GetNodeAt(i)->GetPageContext() == pRequest) pNode = pTree->GetNodeAt(i);
        if (pNode == nullptr) pRequest->bAbandoned = true;
    }
    if (pNode == nullptr) return 0;
    int nResult = pNode->ProcessGetPageReady(pRequest, pWorkerContext);
    // Ownership is settled for success and failure alike, before the failure steps release the
    // node's objects. From here pRequest may point to freed memory.
    if (NodeTookPageRequest(pNode, pRequest)) pEvent->m_pPageRequest = nullptr;
    if (nResult == 0) return 1;
    pNode->SetExpandResultCode(SG_PG_EXPANDFAIL);
    pNode->SendActionFinishedEvent(false);
    pNode->ReleaseExpandObjects();
    return -1;
}

int CParsingConnector::ProcessPageReadyEvent(CParsingEvent* pEvent,
                                             CParsingWorkerContext* pWorkerContext) {
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Expand node by access code=%s <CParsingConnector::ProcessPageReadyEvent>",
           AccessCodeToHex(pEvent->m_AccessCode).c_str());
    stChechHealthParam_t* pRequest = pEvent->m_pPageRequest;
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext or pParsingEvent is "
               "NULL<CParsingConnector::ProcessPageReadyEvent>");
        return -1;
    }
    const int nHanded = HandPageToNode(m_pSiteRuntimeInfo.get(), pEvent, pWorkerContext);
    // Only a 0 goes on, and that is what makes it right to read pRequest below: no node has had
    // the chance to free it.
    if (nHanded != 0) return nHanded > 0 ? 0 : -1;
    if (pRequest->bAbandoned) {
        // Its node was destroyed (or replaced) while the page was on its way,
        // or a later upgrade check replaced this one.
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) The node already deleted by manually, ignore the event "
               "<CParsingConnector::ProcessPageReadyEvent>");
        return 0;
    }
    // The pointer has to match as well as the code, so that only the answer to the current upgrade
    // check is used. CheckPSRUpgradeRsp takes the request over from m_pCheckPSRUpgradeContext and
    // frees it; the event therefore gives up its pointer first.
    if (IsAllFF(pEvent->m_AccessCode) && pRequest == m_pCheckPSRUpgradeContext) {
        pEvent->m_pPageRequest = nullptr;
        return CheckPSRUpgradeRsp();
    }
    KH_LOG(LOG_LEVEL_ERR,
           "(PM) can't find a matched node <CParsingConnector::ProcessPageReadyEvent>");
    return -1;
}

// ---------------------------------------------------------------------------
// Up-calls

int CParsingConnector::SendGetPageEvent(stChechHealthParam_t* pRequest) {
    // A return of 0 means that the request was taken, whether sent or put in the queue. On -1 it
    // still belongs to the caller, as CheckPSRUpgradeReq shows by deleting it.
    if (m_pOwnerTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pServiceProvider is "
               "NULL<CParsingConnector::SendGetPageEvent>");
        return -1;
    }
    // Past the bound the page waits for one of the site's pages out to come
    // back; its node waits for it as for a page on its way.
    if (InWorkerEvent() && m_PagesOut.size() >= s_uiMaxPagesOut.load()) {
        // With the bound at 2 and two pages out, a third request lands here and 0 is returned.
        // Outside a worker event nothing is queued, since only the worker empties this queue.
        try {
            m_WaitingPages.push_back(pRequest);
        } catch (const std::bad_alloc&) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) no memory to keep the page %s <CParsingConnector::SendGetPageEvent>",
                   pRequest->GetURL());
            return -1;
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) %s has %u pages out, the page %s waits for one of them "
               "<CParsingConnector::SendGetPageEvent>",
               m_strSiteIdentify.c_str(), static_cast<uint32_t>(m_PagesOut.size()),
               pRequest->GetURL());
        return 0;
    }
    return SendToEngine(pRequest) ? 0 : -1;
}

// False leaves the request with the caller. True means that the engine has it, and it must not be
// touched as if it were still owned here.
bool CParsingConnector::SendToEngine(stChechHealthParam_t* pRequest) {
    // Never waits with the site lock held: the program's threads may be
    // waiting for it while the process thread waits for them. On a full
    // pool the worker lets the lock go until there is room, and sends under
    // the lock again, since the answer may come back at once.
    int nRtn = m_pOwnerTask->SendGetPageToEngine(pRequest);
    // Loops because the room seen by WaitForEventRoom can be used up by another thread before the
    // next try. A thread that is not in a worker event, or one whose site lock is already paused,
    // gets the first answer as it is.
    while (nRtn == ISGParsingTask::SEND_NO_ROOM && InWorkerEvent() && !m_bSiteLockPaused) {
        bool bRoom;
        {
            // The inner block ends the pause, and with it takes the site lock back, before the
            // send is tried again. Pausing also sends the collected node events.
            CSiteLockPause pause(this);
            bRoom = WaitForEventRoom();
        }
        // The service is stopping or the site is being released. nRtn is still SEND_NO_ROOM, so
        // the function returns false.
        if (!bRoom) break;
        nRtn = m_pOwnerTask->SendGetPageToEngine(pRequest);
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) SendGetPageEvent to engine iRtn=%d <CParsingConnector::SendGetPageEvent>", nRtn);
    if (nRtn != ISGParsingTask::SEND_OK) return false;
    // Its answer is counted back by the worker, which holds the site lock
    // again by then (or it is another site's, or the site is gone).
    if (InWorkerEvent()) {
        try {
            // The request's address is the key that the PE_PAGE_READY case erases when the page
            // comes back.
            m_PagesOut.insert(pRequest);
        } catch (const std::bad_alloc&) {
            // Not counted: the bound is passed by one.
        }
    }
    return true;
}

// Sends the oldest waiting pages first until the queue is empty or the bound is reached. With a
// bound of 4 and 3 pages out, one page that is sent and counted ends the loop.
void CParsingConnector::SendWaitingPages(CParsingWorkerContext* pWorkerContext) {
    // A refused page handled below may ask for another page: that one waits
    // its turn in this loop.
    if (m_bSendingWaitingPages) return;
    m_bSendingWaitingPages = true;
    while (!m_WaitingPages.empty() && m_PagesOut.size() < s_uiMaxPagesOut.load()) {
        stChechHealthParam_t* pRequest = m_WaitingPages.front();
        // Taken off the queue before it is sent, so that Close can never delete a request which
        // the engine already has.
        m_WaitingPages.pop_front();
        // Its node went (or began again) while it waited.
        if (pRequest->bAbandoned) {
            // Deleted here because an abandoned request has no node left that would free it, and
            // it was never sent.
            delete pRequest;
            continue;
        }
        if (SendToEngine(pRequest)) continue;
        // The engine refuses it: it comes back failed, as a page that could
        // not be fetched, and its node ends (or goes on) as with any such page.
        pRequest->nResultCode = SG_PAGE_NOT_QUEUED;
        // The event is local and handled directly by ProcessPageReadyEvent, not through
        // ProcessParsingEvent: the page was never counted as out, and the rest of the queue is
        // already this loop's work.
        CParsingEvent ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.m_uiEventType = PE_PAGE_READY;
        std::memcpy(ev.m_AccessCode, pRequest->AccessCode, SG_ACCESS_CODE_LEN);
        ev.m_pPageRequest = pRequest;
        pWorkerContext->ClearCurPage();
        ProcessPageReadyEvent(&ev, pWorkerContext);
        pWorkerContext->ClearCurPage();
        // Null if the node or the upgrade check took the request, and deleting null does nothing;
        // otherwise this is its last owner.
        delete ev.m_pPageRequest;
    }
    m_bSendingWaitingPages = false;
}

// Inside a worker event the event is put in a list, and SendPendingNodeEvents passes the list on
// in the same order. On other threads it is sent at once with a single try.
int CParsingConnector::SendNodeEvent(uint32_t uiEventCode, int32_t nResult,
                                     const stNodeEventInfo_t* pInfo, const char* szTag) {
    if (m_pOwnerTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pServiceProvider is NULL<CParsingConnector::%s>", szTag);
        return -1;
    }
    // The worker's events wait until it lets the site lock go: a full pool
    // then makes it wait for the program, which may itself be waiting for
    // the site lock.
    if (InWorkerEvent()) {
        try {
            m_vPendingNodeEvents.push_back({uiEventCode, nResult, pInfo != nullptr, {}});
        } catch (const std::bad_alloc&) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) no memory for node event %u <CParsingConnector::%s>",
                   uiEventCode, szTag);
            return -1;
        }
        // The content is copied because callers pass m_stNodeEventInfo, which the next node event
        // overwrites. bHasInfo keeps an event without info distinct from one whose info is all
        // zero.
        if (pInfo != nullptr) m_vPendingNodeEvents.back().stInfo = *pInfo;
        return 0;
    }
    // Only the worker changes a tree, inside an event; another thread must
    // not wait for the program, whose reading may wait for that thread.
    if (!m_pOwnerTask->SendNodeEvent(uiEventCode, nResult, pInfo))
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Memory Event Pool is full, node event %u is lost <CParsingConnector::%s>",
               uiEventCode, szTag);
    // A full pool is only logged, so 0 does not prove that the event arrived.
    return 0;
}

// True only for the thread that is handling an event of this connector; a program thread calling
// in at the same time gets false. The acquire load pairs with the release store in
// BeginWorkerEvent, so the thread id read after it is the one stored for this event.
bool CParsingConnector::InWorkerEvent() const {
    return m_bWorkerEvent.load(std::memory_order_acquire) &&
           ACE_OS::thr_equal(ACE_Thread::self(), m_WorkerThread.load(std::memory_order_relaxed));
}

// The thread id is stored before the flag. The other way round, a reader could see the flag set
// together with the id of an earlier event.
void CParsingConnector::BeginWorkerEvent() {
    m_bRoomWaitLogged = false;
    m_WorkerThread.store(ACE_Thread::self(), std::memory_order_relaxed);
    m_bWorkerEvent.store(true, std::memory_order_release);
}

// The old thread id may stay, because InWorkerEvent does not look at it while the flag is false.
void CParsingConnector::EndWorkerEvent() {
    m_bWorkerEvent.store(false, std::memory_order_release);
}

// Does nothing outside a worker event or when the lock is already paused, so a nested pause does
// not release the lock twice.
void CParsingConnector::PauseSiteLock() {
    if (!InWorkerEvent() || m_bSiteLockPaused) return;
    m_bSiteLockPaused = true;
    UnLockSiteInfo();
    // Sent after the unlock, because sending may wait for the program to read its events, and the
    // program may need the site lock to get that far.
    SendPendingNodeEvents();
}

void CParsingConnector::ResumeSiteLock() {
    if (!InWorkerEvent() || !m_bSiteLockPaused) return;
    // Behind the program's reads that asked before: each holds it for one read.
    m_SiteInfoMutex.Acquire();
    // Cleared only once the lock is held again, so the flag never claims a held lock while the
    // worker is still waiting for it.
    m_bSiteLockPaused = false;
}

// Polls once a millisecond and must be called with the site lock released. True means that there
// was room at the moment of the test, so callers have to try again and not count on it. False
// means giving up, because of a stop or a release.
bool CParsingConnector::WaitForEventRoom() {
    while (!m_pOwnerTask->HasEventRoom()) {
        if (m_bReleasing || m_pManager->IsStopping()) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s stops waiting for room in the event pool, the service stops or the "
                   "site is released <CParsingConnector::WaitForEventRoom>",
                   m_strSiteIdentify.c_str());
            return false;
        }
        // Once an event: a page of thousands of nodes waits at every node.
        if (!m_bRoomWaitLogged) {
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) %s waits for the program to read its events, the rest of the event "
                   "pool is the engine's <CParsingConnector::WaitForEventRoom>",
                   m_strSiteIdentify.c_str());
            m_bRoomWaitLogged = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends the collected events in the order they were made, so the program sees a node's events in
// sequence. With no owner task i stays 0, and the whole list is reported as unsent and dropped.
void CParsingConnector::SendPendingNodeEvents() noexcept {
    size_t i = 0;
    const size_t n = m_vPendingNodeEvents.size();
    if (m_pOwnerTask != nullptr) {
        for (; i < n; ++i) {
            const stPendingNodeEvent_t& e = m_vPendingNodeEvents[i];
            bool bSent;
            // Retries the same event as long as waiting brings room, and never skips one. If the
            // third of 5 events is given up, i is 2 and the log reports 3 events not sent.
            while (!(bSent = m_pOwnerTask->SendNodeEvent(e.uiEventCode, e.nResult,
                                                         e.bHasInfo ? &e.stInfo : nullptr)) &&
                   WaitForEventRoom()) {
            }
            if (!bSent) break;
        }
    }
    if (i < n)
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %u node events of %s are not sent <CParsingConnector::SendPendingNodeEvents>",
               static_cast<uint32_t>(n - i), m_strSiteIdentify.c_str());
    // Unsent events are dropped here as well. clear() keeps the capacity, which is why a large
    // buffer needs the swap that follows.
    m_vPendingNodeEvents.clear();
    // A walk of a big node leaves a big buffer: it is not kept for the next event.
    if (m_vPendingNodeEvents.capacity() > 256)
        std::vector<stPendingNodeEvent_t>().swap(m_vPendingNodeEvents);
}

// Zeroes the shared structure and sets the type, the identity and the codes of the related
// metadata nodes. Callers have to set the name, the rule index, the node's own code and its
// parent's afterwards, since this call wipes them.
void CParsingConnector::FillNodeEventInfo(CNodeRuntimeInfo* pNode) {
    stNodeEventInfo_t& st = m_stNodeEventInfo;
    std::memset(&st, 0, sizeof(st));
    CNodeConfigInfo* pCfg = pNode->GetConfigInfo();
    int32_t nType = 0;
    // The root gets 0, a manually generated node 1, and any other node its configured metadata
    // type. Without a configuration the type also stays 0, a value the branches that use pCfg must
    // not match.
    if (!pNode->IsRoot() && pCfg != nullptr)
        nType = pCfg->GetNodeGenerateType() == SG_NGT_MANUAL ? 1 : pCfg->GetNodeMetaInfoType();
    st.NodeType = nType;
    if (nType == SG_NMT_METAINFO) {
        std::memcpy(st.MetaInfoAccessCode, pNode->GetAccessCode(), SG_ACCESS_CODE_LEN);
        CopyField(st.Identify, 257, pCfg->GetMetaInfoTypeID().c_str());
    } else if (nType >= SG_NMT_METAPROPERTY && nType <= SG_NMT_METADOWNLOADURL) {
        // When there is no such ancestor the code stays all zero. The range test above relies on
        // the order of the SG_NMT values.
        if (CNodeRuntimeInfo* pMeta = pNode->FindMetaInfoAncestor())
            std::memcpy(st.MetaInfoAccessCode, pMeta->GetAccessCode(), SG_ACCESS_CODE_LEN);
        if (nType == SG_NMT_METADOWNLOADPOINT) {
            std::memcpy(st.DPAccessCode, pNode->GetAccessCode(), SG_ACCESS_CODE_LEN);
            CopyField(st.Identify, 257, pCfg->GetMIDownloadPointIdentify().c_str());
        } else if (nType != SG_NMT_METAPROPERTY) {
            // Nodes of the other types in the range report the download point above them, with its
            // code and identity. If there is none, both stay empty.
            if (CNodeRuntimeInfo* pDP = pNode->FindDownloadPointAncestor()) {
                std::memcpy(st.DPAccessCode, pDP->GetAccessCode(), SG_ACCESS_CODE_LEN);
                if (pDP->GetConfigInfo() != nullptr)
                    CopyField(st.Identify, 257,
                              pDP->GetConfigInfo()->GetMIDownloadPointIdentify().c_str());
            }
        }
    }
}

// Reads m_stNodeEventInfo, so it belongs after the structure is filled. The early return saves
// building four hex strings when the level is off.
void CParsingConnector::LogNodeEvent(const char* szTag, int nResult) {
    if (!CLogger::Instance()->NeedLog(LOG_LEVEL_MSG)) return;
    const stNodeEventInfo_t& st = m_stNodeEventInfo;
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) NodeCreateEvent information <CParsingConnector::%s>\n nNodeType=%d\n "
           "nReturnCode=%d\n ParentAccessCode=%s\n AccessCode=%s\n MetaInfoAccessCode=%s\n "
           "DPAccessCode=%s\n Identify=%s",
           szTag, st.NodeType, nResult, AccessCodeToHex(st.ParentAccessCode).c_str(),
           AccessCodeToHex(st.AccessCode).c_str(), AccessCodeToHex(st.MetaInfoAccessCode).c_str(),
           AccessCodeToHex(st.DPAccessCode).c_str(), st.Identify);
}

namespace {

// For a chain A, Link, B the parent reported for B is A. Without a non-Link ancestor the parent
// code kept in the node itself is used.
void FillParentAndSelf(stNodeEventInfo_t& st, CNodeRuntimeInfo* pNode) {
    // The program's tree skips Link nodes.
    if (CNodeRuntimeInfo* pAncestor = pNode->FindNonLinkAncestor())
        std::memcpy(st.ParentAccessCode, pAncestor->GetAccessCode(), SG_ACCESS_CODE_LEN);
    else
        std::memcpy(st.ParentAccessCode, pNode->GetParentAccessCode(), SG_ACCESS_CODE_LEN);
    std::memcpy(st.AccessCode, pNode->GetAccessCode(), SG_ACCESS_CODE_LEN);
}

}  // namespace

int CParsingConnector::OnRuntimeNodeCreated(CNodeRuntimeInfo* pNode) {
    if (pNode == nullptr) return -1;
    FillNodeEventInfo(pNode);
    // m_stCachedNodeInfo is also used as work space here. The serial is reset before the content
    // changes, so a reader's older serial cannot match the new content.
    m_uiCachedNodeInfoSerial = UINT32_MAX;
    if (pNode->GetNodeInfo(&m_stCachedNodeInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) GetNodeInfo() failed <CParsingConnector::OnRuntimeNodeCreated>");
        // No created event is sent in this case, unlike in OnRuntimeNodeActioned and
        // OnRuntimeNodeReleased, which send theirs even if the info cannot be read.
        return -1;
    }
    m_stNodeEventInfo.MetaInfoRuleIndex = m_stCachedNodeInfo.iMetaInfoRuleIndex;
    CopyField(m_stNodeEventInfo.NodeName, sizeof(m_stNodeEventInfo.NodeName),
              m_stCachedNodeInfo.szName);
    FillParentAndSelf(m_stNodeEventInfo, pNode);
    LogNodeEvent("OnRuntimeNodeCreated", 0);
    return SendNodeEvent(ET_RUNTIME_NODE_CREATED, 0, &m_stNodeEventInfo, "OnRuntimeNodeCreated");
}

// Reports the end of a node's action. A failed read of the node info turns the result into -1 but
// does not hold the event back, so whoever waits for the node still gets an answer.
int CParsingConnector::OnRuntimeNodeActioned(CNodeRuntimeInfo* pNode) {
    if (pNode == nullptr) return -1;
    FillNodeEventInfo(pNode);
    int nResult = pNode->GetExpandResultCode() == SG_PG_EXPANDFAIL ? -1 : 0;
    CNodeConfigInfo* pCfg = pNode->GetConfigInfo();
    const uint32_t uiHealth = pNode->GetHealthIndex();
    // Index 0 is left out along with anything past the table, so HealthInfo stays empty for those.
    if (pCfg != nullptr && pCfg->GetAction() == SG_NA_CHECKHEALTH && uiHealth != 0 &&
        uiHealth < SG_HEALTH_WORD_NUM) {
        std::string strHealth = g_szHealthWords[uiHealth];
        if (stChechHealthParam_t* pPage = pNode->GetPageContext()) {
            std::string strWithURL = strHealth + ";" + pPage->szNodeURL;
            // The URL is added only if word, semicolon, URL and terminator all fit; otherwise the
            // word goes alone instead of with a shortened URL.
            if (strWithURL.size() < sizeof(m_stNodeEventInfo.HealthInfo)) strHealth = strWithURL;
        }
        CopyField(m_stNodeEventInfo.HealthInfo, sizeof(m_stNodeEventInfo.HealthInfo),
                  strHealth.c_str());
    }
    m_uiCachedNodeInfoSerial = UINT32_MAX;
    if (pNode->GetNodeInfo(&m_stCachedNodeInfo) == 0) {
        m_stNodeEventInfo.MetaInfoRuleIndex = m_stCachedNodeInfo.iMetaInfoRuleIndex;
        CopyField(m_stNodeEventInfo.NodeName, sizeof(m_stNodeEventInfo.NodeName),
                  m_stCachedNodeInfo.szName);
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) GetNodeInfo() failed <CParsingConnector::OnRuntimeNodeCreated>");
        nResult = -1;
    }
    FillParentAndSelf(m_stNodeEventInfo, pNode);
    LogNodeEvent("OnRuntimeNodeActioned", nResult);
    SendNodeEvent(ET_RUNTIME_NODE_ACTIONED, nResult, &m_stNodeEventInfo, "OnRuntimeNodeActioned");
    // Returns 0 even if the event could not be sent; for a non-null node the outcome travels only
    // in the event's result.
    return 0;
}

// Sets the type to 1 directly and reads no node info, so name, rule index and identity stay empty
// and the readers' cached info remains valid.
int CParsingConnector::OnManualCreateChildActioned(CNodeRuntimeInfo* pNode, int nResult) {
    if (pNode == nullptr) return -1;
    std::memset(&m_stNodeEventInfo, 0, sizeof(m_stNodeEventInfo));
    m_stNodeEventInfo.NodeType = 1;
    FillParentAndSelf(m_stNodeEventInfo, pNode);
    LogNodeEvent("OnManualCreateChildActioned", nResult);
    return SendNodeEvent(ET_MANUAL_CREATE_CHILD_ACTIONED, nResult, &m_stNodeEventInfo,
                         "OnManualCreateChildActioned");
}

// Has to be called while the node still exists, because its info, code and ancestors are read
// here. If the info cannot be read, the event goes out without a name.
int CParsingConnector::OnRuntimeNodeReleased(CNodeRuntimeInfo* pNode) {
    if (pNode == nullptr) return -1;
    FillNodeEventInfo(pNode);
    m_uiCachedNodeInfoSerial = UINT32_MAX;
    if (pNode->GetNodeInfo(&m_stCachedNodeInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) GetNodeInfo() failed <CParsingConnector::OnRuntimeNodeReleased>");
    } else {
        m_stNodeEventInfo.MetaInfoRuleIndex = m_stCachedNodeInfo.iMetaInfoRuleIndex;
        CopyField(m_stNodeEventInfo.NodeName, sizeof(m_stNodeEventInfo.NodeName),
                  m_stCachedNodeInfo.szName);
    }
    FillParentAndSelf(m_stNodeEventInfo, pNode);
    LogNodeEvent("OnRuntimeNodeReleased", 0);
    return SendNodeEvent(ET_RUNTIME_NODE_RELEASED, 0, &m_stNodeEventInfo, "OnRuntimeNodeReleased");
}

// Runs on the worker through PE_CHECK_PSR_UPGRADE, and its answer comes back through
// ProcessPageReadyEvent to CheckPSRUpgradeRsp.
int CParsingConnector::CheckPSRUpgradeReq() {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s, send check PSR upgrade info request <CParsingConnector::CheckPSRUpgradeReq>",
           m_strSiteIdentify.c_str());
    // An earlier request still out is given up: its answer is dropped when it
    // comes, and cannot be taken for this one's.
    if (m_pCheckPSRUpgradeContext != nullptr) {
        // Only marked, not deleted: the request is still held by the engine or by the waiting
        // queue, and is freed when it comes back or its turn comes.
        m_pCheckPSRUpgradeContext->bAbandoned = true;
        m_pCheckPSRUpgradeContext = nullptr;
    }
    const std::string strURL = BuildPSRUpgradeURL(m_pManager->GetUpdateHost(), m_strSiteIdentify);
    if (strURL.empty()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, no upgrade URL can be made <CParsingConnector::CheckPSRUpgradeReq>",
               m_strSiteIdentify.c_str());
        return -1;
    }
    auto* pRequest = new (std::nothrow) stChechHealthParam_t();
    if (pRequest == nullptr) return -1;
    std::memset(pRequest->AccessCode, 0xFF, SG_ACCESS_CODE_LEN);
    pRequest->szHostName[0] = '\0';
    pRequest->szFailInfo[0] = '\0';
    pRequest->SetURL(strURL.c_str());
    pRequest->uiReqFlag = 0;
    // Stored before sending, because the answer is recognised by comparing it with this pointer.
    // If the request is refused, the pointer is cleared again before the delete.
    m_pCheckPSRUpgradeContext = pRequest;
    int nRtn = SendGetPageEvent(pRequest);
    if (nRtn != 0) {
        m_pCheckPSRUpgradeContext = nullptr;
        delete pRequest;
    }
    return nRtn;
}

int CParsingConnector::CheckPSRUpgradeRsp() {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s, check PSR upgrade info response <CParsingConnector::CheckPSRUpgradeRsp>",
           m_strSiteIdentify.c_str());
    if (m_pCheckPSRUpgradeContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, Defensive code check, m_pCheckPSRUpgradeContext is NULL "
               "<CParsingConnector::CheckPSRUpgradeRsp>",
               m_strSiteIdentify.c_str());
        return -1;
    }
    // The local owner frees the request on every way out, and clearing the member straight after
    // leaves Close and the next check no pointer to freed memory.
    std::unique_ptr<stChechHealthParam_t> pRequest(m_pCheckPSRUpgradeContext);
    m_pCheckPSRUpgradeContext = nullptr;
    KH_LOG(LOG_LEVEL_STA, "(PM) server return code is %d <CParsingConnector::CheckPSRUpgradeRsp>",
           pRequest->nResultCode);
    if (pRequest->nResultCode != SG_PAGE_OK) return -1;
    // An answer without a body is a failed check.
    const ACE_Message_Block* pBody = pRequest->pPageBody;
    // A length of 1 counts as no body, just like a text that begins with a zero byte.
    if (pBody == nullptr || pBody->base() == nullptr || pBody->length() <= 1 ||
        pBody->base()[0] == '\0' || !m_pSiteConfigInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, the upgrade answer has no body <CParsingConnector::CheckPSRUpgradeRsp>",
               m_strSiteIdentify.c_str());
        return -1;
    }
    bool bUpgraded = false;
    int nResult = m_pSiteConfigInfo->CheckPSRUpgrade(pBody->base(), pBody->length(), bUpgraded);
    // Both conditions are needed: a check can succeed without an upgrade, and the program is then
    // told nothing.
    if (nResult == 0 && bUpgraded) OnSGSiteCfgFileUpgrade();
    return nResult;
}

// Concerns the site and not a node, so it passes no info; SendNodeEvent keeps that as a null
// pointer up to the owner task.
int CParsingConnector::OnSGSiteCfgFileUpgrade() {
    return SendNodeEvent(ET_SITE_CFG_FILE_UPGRADED, 0, nullptr, "OnSGSiteCfgFileUpgrade");
}

int CParsingConnector::OnSGSiteRegexExceptionAlarm() {
    return SendNodeEvent(ET_REGEX_EXCEPTION_ALARM, 0, nullptr, "OnSGSiteRegexExceptionAlarm");
}

}  // namespace siftery
