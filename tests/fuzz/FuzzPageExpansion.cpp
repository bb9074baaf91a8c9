// Fetched pages through a site's page expansion, as the parsing connector
// hands them to the nodes that asked for them: charset detection and the
// unifying conversion, the site's HTML filters, the kinds' expressions, the
// filter and unique checks, the variables that name children and build their
// URLs (song-URL decoding included), meta refresh, next pages (one fetched
// already, the bound on an expansion's pages), the regex alarm, failed pages
// and pages that found the worker's queue full, requests the engine cannot
// take (its event pool full), the bounds on one page's children and regex
// work (a filter or charset test cut off), the store's bound of size, and the
// order in which nodes finish. Each page reaches its node through the
// connector's own hand-over (CParsingConnector::HandPageToNode).
//
// Input: byte 0 picks one of five fixed rule sets (the project's fixture site
// among them); then pages separated by NUL bytes, each after one control
// byte: bits 0-3 pick the node that gets it among those waiting for a page,
// bit 4 first starts the expansion of a node picked by bits 5-7 (among all),
// bits 5-6 of the page's own use: 0 the page came, 1 and 2 it failed (codes
// 103, 104), 3 it came but its event found the worker's queue full: it waits
// beside the queue and reaches its node before the next page does, after any
// expansion that page's control byte starts (which may destroy its node or
// start it again); bit 7 without bit 4: the engine takes no request while
// the page is handled (a next page, a redirect, a child's).
//
// Checks beyond the sanitizers: a node waiting for a page has one request
// whose URL fits its field; every node's record reads with terminated texts;
// the store reads back as the tree that was made, node for node.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CNodeRuntimeInfo.h"
#include "CParsingConnector.h"
#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "ChechHealthParam.h"
#include "FuzzQuietLog.h"
#include "siftery/parsing/ParsingTestUtil.h"
#include "support/TempDir.h"

using namespace siftery;

namespace {

void Check(bool b) {
    if (!b) __builtin_trap();
}

// Categories over several pages, songs, mirrors and checked URLs.
const char kListSite[] =
    "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
    "[SysHTMLFilter]\nFilterRegex0=<!--ad-->.*?<!--/ad-->\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
    "GuideURL=http://s.example/list/index.html\nChild0=Cat\n"
    "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
    "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\n"
    "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
    "NextPageURLVar=$FFmtURL(X1)\nRegion=n\n"
    "GuideURL=%s\nGuideURLVar=$FFmtURL(V1)\nFilterCondition=V2!=Ads,V1!=\"#\"\n"
    "UniqueVar=V1\nAutoAction=FALSE\nAction=Expand\nInfo0=%MatchCount,Number\n"
    "Info1=%PageCount,Page\nChild0=Song\n"
    "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\nGuideURL=http://s.example/song/%s\n"
    "GuideURLVar=$FHttpEncode(V1)\nAutoAction=TRUE\nAction=Expand\n"
    "Info0=parent.info[Number],CatNumber\nChild0=Mirror\nChild1=Url\n"
    "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<mirror>([^<]*)</mirror>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
    "AutoAction=TRUE\nAction=Expand\nChild0=Url\n"
    "[Url]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
    "AutoAction=TRUE\nAction=CheckHealth\n";

// The same with a unifying charset, a region of four and the regex alarm.
const char kUnifyExtra[] = "UnifiedPageCharset=TRUE\n";

// Songs with download points checked against rules, and encoded song URLs.
const char kSongSite[] =
    "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
    "[DecodeQuendalURL]\nRegEx=var f=(?<Factor>\\d+);var u=\"(?<EncodeUrl>[^\"]*)\";"
    "var k=(?<S1>\\d+),(?<P1>\\d+),(?<Q1>\\d+),(?<S2>\\d+),(?<P2>\\d+),(?<Q2>\\d+),"
    "(?<S3>\\d+),(?<P3>\\d+),(?<Q3>\\d+),(?<C>\\d+);\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
    "GuideURL=http://s.example/\nChild0=Song\n"
    "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<s>([^<]*)</s>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n"
    "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=Song\nInfo0=V1,Title\n"
    "MetaInfoRule0=[Song].Info[Title]=nothing\n"
    "MetaInfoRule1=,[Dp].Info[Kind]=mp3,[Song].Info[Title]<<parent.info[Title]\n"
    "MetaInfoRule2=*\nChild0=Dp\nChild1=Enc\n"
    "[Dp]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<dp>([^<]*)\\.(\\w+)</dp>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n"
    "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=dp\n"
    "CheckMetaInfoRule=TRUE\nInfo0=V2,Kind\nInfo1=[Dp].Info[Kind],Again\n"
    "[Enc]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<enc>([^<]*)</enc>\nRegion=n\nGuideURL=%s\nGuideURLVar=$FDecodeQuendalSURL(V0)\n"
    "AutoAction=TRUE\nAction=CheckHealth\n";

// Items whose expression looks to the page's end for a close at every match.
const char kItemSite[] =
    "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
    "GuideURL=http://s.example/\nChild0=Item\n"
    "[Item]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<li>(?:(.*)</li>)?\nRegion=n\nUniqueVar=V1\nAutoAction=FALSE\nAction=Expand\n";

struct SSite {
    std::unique_ptr<CSiteConfigInfo> pConfig;
    std::string strIdentify;
};

qvtest::TempDir* g_pDir = nullptr;
std::vector<SSite>* g_pSites = nullptr;

std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void AddSite(const std::string& strRules, const char* szIdentify) {
    SSite site;
    site.pConfig = qvtest::LoadSite(g_pDir->path(), strRules, szIdentify);
    if (!site.pConfig) {
        std::fprintf(stderr, "the rule set of %s does not load\n", szIdentify);
        std::abort();
    }
    site.strIdentify = szIdentify;
    g_pSites->push_back(std::move(site));
}

// What a kind learns from pages starts afresh with every run.
void ForgetPages(CNodeConfigInfo* p) {
    if (p == nullptr) return;
    p->m_uiRegexExceptionCount = 0;
    p->m_ucPageCharsetKnown = 0;
    p->m_bPageCharsetIsUTF8 = 0;
    for (uint32_t i = 0; i < p->GetChildCount(); ++i) ForgetPages(p->GetChild(i));
}

// Nodes waiting for a page that has not come back yet.
std::vector<CNodeRuntimeInfo*> Waiting(CSiteRuntimeInfo& tree) {
    std::vector<CNodeRuntimeInfo*> v;
    for (uint32_t i = 0; i < tree.GetNodeCount(); ++i) {
        CNodeRuntimeInfo* p = tree.GetNodeAt(i);
        if (p->GetCurStatus() == PG_NS_GETPAGE && p->GetPageContext() != nullptr) v.push_back(p);
    }
    return v;
}

// A page's event as the worker handles it: to the node that holds its
// request, or freed with the event when none does.
void Deliver(CSiteRuntimeInfo& tree, CParsingWorkerContext& worker, stChechHealthParam_t* pPage) {
    CParsingEvent ev = {};
    ev.m_uiEventType = PE_PAGE_READY;
    std::memcpy(ev.m_AccessCode, pPage->AccessCode, SG_ACCESS_CODE_LEN);
    ev.m_pPageRequest = pPage;
    worker.ClearCurPage();
    CParsingConnector::HandPageToNode(&tree, &ev, &worker);
    worker.ClearCurPage();
    delete ev.m_pPageRequest;
}

void CheckRecord(CNodeRuntimeInfo* p, stNodeRuntimeInfo_t& r) {
    if (p->GetNodeInfo(&r) != 0) return;
    Check(std::memchr(r.szName, 0, sizeof r.szName) != nullptr);
    Check(std::memchr(r.GuideURL, 0, sizeof r.GuideURL) != nullptr);
    Check(r.uiInfoNum <= 10);
    for (uint32_t i = 0; i < r.uiInfoNum; ++i)
        Check(std::memchr(r.InfoValue[i], 0, sizeof r.InfoValue[i]) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pDir = new qvtest::TempDir();
    g_pSites = new std::vector<SSite>();
    AddSite(kListSite, "ExpSite");
    std::string strUnify = kListSite;
    strUnify.insert(strUnify.find("RootNode=Root\n") + 14, kUnifyExtra);
    const std::string strRegion = "Region=n\nGuideURL=%s\nGuideURLVar=$FFmtURL(V1)";
    strUnify.replace(strUnify.find(strRegion), 8,
                     "Region=4\nAlarmRegexException=TRUE\nRegexExceptionLimitTime=2\n");
    AddSite(strUnify, "ExpSite");
    AddSite(ReadText(QV_FUZZ_SOURCE_DIR "/tests/siftery/rules/data/fixture_site.ini"), "FixtureMusic");
    AddSite(kSongSite, "ExpSite");
    AddSite(kItemSite, "ExpSite");
    std::atexit([] {
        delete g_pSites;
        delete g_pDir;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SSite& site = (*g_pSites)[data[0] % g_pSites->size()];
    ForgetPages(site.pConfig->GetRootNode());
    const std::string strStore = *g_pDir / "run.sri";
    std::remove(strStore.c_str());
    CSiteRuntimeInfoFile store(strStore, site.pConfig.get(), 3600);
    // Room for the root, 63 nodes and half another: three full pages fill it.
    store.SetMaxStoreSize(SRI_FILE_HEADER_SIZE + (4 * 64 + 2) * SRI_BLOCK_SIZE);
    if (store.Open() != 0) __builtin_trap();
    qvtest::CRecordingOwner owner;
    auto pTree = std::make_unique<CSiteRuntimeInfo>(&owner, site.pConfig.get(), &store);
    // One worker for the process, as a parsing thread keeps one for every
    // tree it serves: compiling its expression was a quarter of a run.
    static CParsingWorkerContext& worker = *[] {
        auto* p = new CParsingWorkerContext;
        if (p->Init() != 0) __builtin_trap();
        // Low enough for a page within the input's length to pass them.
        p->m_uiMaxNodesPerPage = 24;
        p->m_llPageWork = 20000;
        p->m_uiMaxPagesPerExpansion = 4;
        return p;
    }();
    worker.ClearCurPage();
    auto expand = [&](CNodeRuntimeInfo* p) {
        CParsingEvent ev = {};
        ev.m_uiEventType = PE_EXPAND;
        std::memcpy(ev.m_AccessCode, p->GetAccessCode(), SG_ACCESS_CODE_LEN);
        p->ExpandNode(&ev, &worker);
    };
    CNodeRuntimeInfo* pRoot = pTree->CreateRootNodeRuntimeInstance(nullptr, &worker);
    if (pRoot == nullptr) __builtin_trap();
    expand(pRoot);

    stNodeRuntimeInfo_t record;
    // Requests handed back to the nodes; the others sent are still the
    // engine's at the end.
    std::vector<stChechHealthParam_t*> vAnswered;
    // Pages back whose events wait beside the worker's queue, oldest first.
    std::vector<stChechHealthParam_t*> vHeld;
    size_t at = 1;
    while (at < size) {
        // The page's NUL is looked for past its control byte, which may be 0.
        const void* pNul = std::memchr(data + at + 1, 0, size - at - 1);
        const size_t end = pNul ? size_t(static_cast<const uint8_t*>(pNul) - data) : size;
        const uint8_t ucControl = data[at];
        const std::string strPage(reinterpret_cast<const char*>(data + at + 1),
                                  end > at ? end - at - 1 : 0);
        at = end + 1;
        owner.m_bRefusePages = false;
        if (ucControl & 0x10) {
            CNodeRuntimeInfo* p = pTree->GetNodeAt((ucControl >> 5) % pTree->GetNodeCount());
            if (p->GetCurStatus() != PG_NS_GETPAGE) expand(p);
        }
        owner.m_bRefusePages = (ucControl & 0x90) == 0x80;
        for (stChechHealthParam_t* pHeld : vHeld) Deliver(*pTree, worker, pHeld);
        vHeld.clear();
        std::vector<CNodeRuntimeInfo*> waiting = Waiting(*pTree);
        if (waiting.empty()) continue;
        CNodeRuntimeInfo* pNode = waiting[(ucControl & 0x0F) % waiting.size()];
        stChechHealthParam_t* pPage = pNode->GetPageContext();
        Check(std::strlen(pPage->GetURL()) <= SG_URL_MAX_LEN);
        const unsigned uUse = (ucControl >> 5) & 3;
        vAnswered.push_back(pPage);
        // As the engine answers it.
        pPage->nResultCode = uUse == 1 ? 103 : uUse == 2 ? 104 : 0;
        pPage->pPageBody = new ACE_Message_Block(strPage.size() + 1);
        std::memcpy(pPage->pPageBody->wr_ptr(), strPage.data(), strPage.size());
        pPage->pPageBody->wr_ptr(strPage.size());
        if (uUse == 3)
            vHeld.push_back(pPage);
        else
            Deliver(*pTree, worker, pPage);
    }
    owner.m_bRefusePages = false;
    for (stChechHealthParam_t* pHeld : vHeld) Deliver(*pTree, worker, pHeld);
    for (uint32_t i = 0; i < pTree->GetNodeCount(); ++i) CheckRecord(pTree->GetNodeAt(i), record);
    // Requests still out belong to the engine, whether their node still
    // waits for them or let them go (abandoned, or dropped by a failed
    // expansion, whose answer the node then refuses): they are freed after
    // the tree. A node never frees one of them, so an address is out at
    // most once.
    std::map<stChechHealthParam_t*, int> out;
    for (stChechHealthParam_t* p : owner.m_vPages) ++out[p];
    for (stChechHealthParam_t* p : vAnswered) --out[p];
    for (CNodeRuntimeInfo* p : Waiting(*pTree)) Check(out[p->GetPageContext()] == 1);
    const uint32_t uiNodes = pTree->GetNodeCount();
    pTree.reset();
    for (const auto& [p, n] : out) {
        Check(n == 0 || n == 1);
        if (n == 1) delete p;
    }
    // Read again as at the next start: a node whose making failed half way
    // (a full store) left nothing behind.
    store.Close();
    Check(store.Open() == 0);
    CSiteRuntimeInfo again(&owner, site.pConfig.get(), &store);
    Check(again.RebuildNodeRuntimeInfoFromStorage() == 0);
    Check(again.GetNodeCount() == uiNodes);
    return 0;
}
