// Pages per second of the page expansion: one list page of 300 songs, each
// child named, URL-resolved and sized through the variable language, checked
// by a filter and a unique key and written to the runtime store; beside it
// the scan of the same page by the same expression alone, the floor. Then a
// category of 1,000 songs over ten linked pages, pages and nodes per second,
// with the case-insensitive matching pause as the engine has it and switched off.
// Then what a chain of pages of 5,000 songs leaves in the site's store. Last,
// one page whose scan costs the square of its length, at 4, 40 and 400 KB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "ChechHealthParam.h"
#include "CRegexpThrottle.h"
#include "ParsingTestUtil.h"
#include "log/CLogger.h"

using namespace siftery;

namespace {

const char kRegex[] = "<tr><td><a href=\"([^\"]*)\">(.*?)</a></td><td>([^<]*)</td></tr>";

std::string Rules() {
    return std::string(
               "[System]\nSiteIdentify=Bench\nVersion=1\nRootNode=Root\n"
               "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
               "GuideURL=http://s.example/list/index.html\nChild0=Song\n"
               "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=$FTrimHTML(V2)\n"
               "NodeGenerateType=Normal\nRegEx=") +
           kRegex +
           "\nRegion=n\nGuideURL=%s\nGuideURLVar=$FFmtURL(V1)\nFilterCondition=V2!=x\n"
           "UniqueVar=V1\nAutoAction=FALSE\nAction=Expand\nInfo0=$FFKSize(V3),Size\n"
           "Info1=%MatchCount,Number\nChild0=Leaf\n"
           "[Leaf]\nRuntimeNodeName=leaf\nNodeGenerateType=Normal\nAction=Expand\n";
}

std::string Page() {
    std::string s = "<html><head><title>list</title></head><body><table>\n";
    for (int i = 0; i < 300; ++i)
        s += "<tr><td><a href=\"../song/" + std::to_string(i) + ".html\"><b>Song number " +
             std::to_string(i) + "</b>&nbsp;(live)</a></td><td>" + std::to_string(i % 9 + 1) +
             ".5MB</td></tr>\n<tr><td class=\"pad\">" + std::string(80, '.') + "</td></tr>\n";
    return s + "</table></body></html>";
}

// One expansion after another of the root over its pages: `vPages[i]` answers
// the URL ending in "p<i>.html" (the first page whatever its URL).
struct CSetup {
    explicit CSetup(const std::string& strRules = Rules(),
                    std::vector<std::string> vPages = {Page()})
        : m_vPages(std::move(vPages)) {
        CLogger::Instance()->SetLogLevel(1);
        char szDir[] = "/dev/shm/expbenchXXXXXX";
        m_strDir = mkdtemp(szDir) ? szDir : "/tmp";
        m_pSite = qvtest::LoadSite(m_strDir, strRules, "Bench");
        if (!m_pSite) std::abort();
        m_pStore =
            std::make_unique<CSiteRuntimeInfoFile>(m_strDir + "/Bench.sri", m_pSite.get(), 3600);
        if (m_pStore->Open() != 0) std::abort();
        m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
        if (m_worker.Init() != 0) std::abort();
        m_pRoot = m_pTree->CreateRootNodeRuntimeInstance(nullptr, &m_worker);
    }
    ~CSetup() {
        m_pTree.reset();
        m_pStore.reset();
        std::string strCmd = "rm -rf '" + m_strDir + "'";
        if (std::system(strCmd.c_str()) != 0) {
        }
    }
    // One expansion: the root's children are destroyed, its pages requested
    // and answered one after the other until it asks for no further page.
    // 0, or -1 when a page failed the expansion.
    int ExpandOnce() {
        m_pRoot->SetCurStatus(PG_NS_NEW);
        CParsingEvent ev = {};
        ev.m_uiEventType = PE_EXPAND;
        if (m_pRoot->ExpandNode(&ev, &m_worker) != 0) std::abort();
        int nResult = 0;
        for (bool bFirst = true; m_pRoot->GetCurStatus() == PG_NS_GETPAGE; bFirst = false) {
            stChechHealthParam_t* pPage = m_pRoot->GetPageContext();
            const std::string& strPage = m_vPages[bFirst ? 0 : PageIndex(pPage->GetURL())];
            ++m_uiPagesRead;
            pPage->pPageBody = new ACE_Message_Block(strPage.size() + 1);
            std::memcpy(pPage->pPageBody->wr_ptr(), strPage.data(), strPage.size());
            m_worker.ClearCurPage();
            nResult = m_pRoot->ProcessGetPageReady(pPage, &m_worker);
            m_worker.ClearCurPage();
            // Back in GETPAGE the root freed the answered request itself.
            if (m_pRoot->GetCurStatus() != PG_NS_GETPAGE) delete pPage;
            if (nResult != 0) {
                m_pRoot->ReleaseExpandObjects();
                break;
            }
        }
        m_owner.m_vEvents.clear();
        m_owner.m_vPages.clear();
        return nResult;
    }
    size_t PageIndex(const char* szURL) const {
        const char* p = std::strrchr(szURL, 'p');
        size_t n = p ? std::strtoul(p + 1, nullptr, 10) : 0;
        if (n >= m_vPages.size()) std::abort();
        return n;
    }
    std::string m_strDir;
    std::unique_ptr<CSiteConfigInfo> m_pSite;
    std::unique_ptr<CSiteRuntimeInfoFile> m_pStore;
    qvtest::CRecordingOwner m_owner;
    std::unique_ptr<CSiteRuntimeInfo> m_pTree;
    CParsingWorkerContext m_worker;
    CNodeRuntimeInfo* m_pRoot = nullptr;
    std::vector<std::string> m_vPages;
    // Pages answered over all expansions.
    uint64_t m_uiPagesRead = 0;
};

void BM_ExpandListPage(benchmark::State& state) {
    CSetup setup;
    for (auto _ : state)
        if (setup.ExpandOnce() != 0) std::abort();
    if (setup.m_pRoot->GetChildCount() != 300) state.SkipWithError("wrong child count");
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandListPage)->Unit(benchmark::kMicrosecond);

void BM_ScanListPageOnly(benchmark::State& state) {
    std::string strPage = Page();
    CRegexpObj regex(kRegex, RX_DOT_NEWLINE | RX_FOLD_CASE);
    CRegexpContext context;
    for (auto _ : state) {
        regex.BeginScan(strPage.c_str(), -1, &context);
        int n = 0;
        while (regex.Match(&context).Found()) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanListPageOnly)->Unit(benchmark::kMicrosecond);

// A category of songs, 100 a page, each page linking to the next; a song is
// a MetaInfo node with its singer and size as Info values.
const char kSongRegex[] =
    "<li class=\"song\"><a href=\"([^\"]*)\" title=\"[^\"]*\">([^<]*)</a>"
    "<span class=\"singer\">([^<]*)</span><span class=\"size\">([^<]*)</span></li>";

std::string CategoryRules() {
    return std::string(
               "[System]\nSiteIdentify=Bench\nVersion=1\nRootNode=Cat\n"
               "[Cat]\nRuntimeNodeName=category\nNodeGenerateType=Normal\nAction=Expand\n"
               "GuideURL=http://s.example/cat/p0.html\nChild0=Song\n"
               "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=$FTrimHTML(V2)\n"
               "NodeGenerateType=MultiPage\nRegEx=") +
           kSongRegex +
           "\nRegion=n\nGuideURL=%s\nGuideURLVar=$FFmtURL(V1)\n"
           "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
           "NextPageURLVar=$FFmtURL(X1)\nUniqueVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=Song\nInfo0=V3,Singer\n"
           "Info1=$FFKSize(V4),Size\nChild0=Mirror\n"
           "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<mirror>([^<]*)</mirror>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=Expand\n";
}

enum { kCategoryPages = 10, kSongsPerPage = 100 };

std::vector<std::string> CategoryPages(int nPages = kCategoryPages,
                                       int nSongsPerPage = kSongsPerPage) {
    std::vector<std::string> v;
    for (int p = 0; p < nPages; ++p) {
        std::string s = "<html><head><title>Category page " + std::to_string(p) +
                        "</title></head><body><div id=\"nav\">" + std::string(2000, ' ') +
                        "</div><ul>\n";
        for (int i = 0; i < nSongsPerPage; ++i) {
            const std::string n = std::to_string(p * nSongsPerPage + i);
            s += "<li class=\"song\"><a href=\"/song/" + n + ".html\" title=\"Listen to song " + n +
                 "\">Song title number " + n + "</a><span class=\"singer\">Singer " +
                 std::to_string(i % 37) + "</span><span class=\"size\">" +
                 std::to_string(i % 9 + 1) + ".2MB</span></li>\n<li class=\"pad\">" +
                 std::string(120, '.') + "</li>\n";
        }
        s += "</ul>";
        if (p + 1 < nPages) s += "<a class=\"next\" href=\"p" + std::to_string(p + 1) + ".html\">";
        v.push_back(s + "</body></html>");
    }
    return v;
}

// arg 1: the engine's pause (5 ms per 500 equal byte pairs); arg 0: off.
void BM_ExpandCategoryOf1000Songs(benchmark::State& state) {
    CRegexpThrottle::PauseHook pOld =
        CRegexpThrottle::SetPauseHook(state.range(0) ? &CRegexpThrottle::SleepPause : nullptr);
    CSetup setup(CategoryRules(), CategoryPages());
    for (auto _ : state)
        if (setup.ExpandOnce() != 0) std::abort();
    CRegexpThrottle::SetPauseHook(pOld);
    if (setup.m_pRoot->GetChildCount() != kCategoryPages * kSongsPerPage)
        state.SkipWithError("wrong child count");
    const double dIterations = static_cast<double>(state.iterations());
    state.counters["pages/s"] =
        benchmark::Counter(dIterations * kCategoryPages, benchmark::Counter::kIsRate);
    state.counters["nodes/s"] = benchmark::Counter(dIterations * kCategoryPages * kSongsPerPage,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandCategoryOf1000Songs)
    ->ArgName("pause")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A category of `range(0)` pages of 5,000 songs each (a page's bound of
// nodes), each page linking to the next: what one expansion leaves in the
// site's runtime store (16 KiB a node), in MB, with the pages it read and the
// nodes it made, and whether it failed on the store's bound of size.
void BM_ExpandChainOfPagesOf5000Songs(benchmark::State& state) {
    const int nPages = static_cast<int>(state.range(0));
    // The matching pause would only stretch the run: the store is the figure.
    CRegexpThrottle::PauseHook pOld = CRegexpThrottle::SetPauseHook(nullptr);
    CSetup setup(CategoryRules(), CategoryPages(nPages, 5000));
    int nResult = 0;
    for (auto _ : state) nResult = setup.ExpandOnce();
    CRegexpThrottle::SetPauseHook(pOld);
    state.counters["pages"] = static_cast<double>(setup.m_uiPagesRead);
    state.counters["nodes"] = setup.m_pRoot->GetChildCount();
    state.counters["store_MB"] = static_cast<double>(setup.m_pStore->GetFileSize()) / 1e6;
    state.counters["failed"] = nResult != 0 ? 1 : 0;
}
BENCHMARK(BM_ExpandChainOfPagesOf5000Songs)
    ->ArgName("pages")
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A page that costs a scan the square of its length: every "<li>" starts a
// match whose optional group runs to the page's end in search of a "</li>"
// it never finds, one "<li>" after another. The unique key keeps one child,
// so that the time is the scan's. Seconds for one page of `range(0)` KB.
void BM_ExpandPageOfUnclosedItems(benchmark::State& state) {
    const std::string strRules =
        "[System]\nSiteIdentify=Bench\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://s.example/list/index.html\nChild0=Item\n"
        "[Item]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<li>(?:(.*)</li>)?\nRegion=n\nUniqueVar=V0\nAutoAction=FALSE\n"
        "Action=Expand\n";
    std::string strPage;
    for (int64_t i = 0; i < state.range(0) * 256; ++i) strPage += "<li>";
    CSetup setup(strRules, {strPage});
    int nResult = 0;
    for (auto _ : state) nResult = setup.ExpandOnce();
    state.counters["failed"] = nResult != 0 ? 1 : 0;
}
BENCHMARK(BM_ExpandPageOfUnclosedItems)
    ->ArgName("KB")
    ->Arg(4)
    ->Arg(40)
    ->Arg(400)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
