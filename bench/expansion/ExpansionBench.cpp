// Pages per second of the page expansion: one list page of 300 songs, each
// child named, URL-resolved and sized through the variable language, checked
// by a filter and a unique key and written to the runtime store; beside it
// the scan of the same page by the same expression alone, the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "ChechHealthParam.h"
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

struct CSetup {
    CSetup() {
        CLogger::Instance()->SetLogLevel(1);
        char szDir[] = "/dev/shm/expbenchXXXXXX";
        m_strDir = mkdtemp(szDir) ? szDir : "/tmp";
        m_pSite = qvtest::LoadSite(m_strDir, Rules(), "Bench");
        if (!m_pSite) std::abort();
        m_pStore =
            std::make_unique<CSiteRuntimeInfoFile>(m_strDir + "/Bench.sri", m_pSite.get(), 3600);
        if (m_pStore->Open() != 0) std::abort();
        m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
        if (m_worker.Init() != 0) std::abort();
        m_pRoot = m_pTree->CreateRootNodeRuntimeInstance(nullptr, &m_worker);
        m_strPage = Page();
    }
    ~CSetup() {
        m_pTree.reset();
        m_pStore.reset();
        std::string strCmd = "rm -rf '" + m_strDir + "'";
        if (std::system(strCmd.c_str()) != 0) {
        }
    }
    // One expansion: the root's children are destroyed, its page requested and answered.
    void ExpandOnce() {
        m_pRoot->SetCurStatus(PG_NS_NEW);
        CParsingEvent ev = {};
        ev.m_uiEventType = PE_EXPAND;
        if (m_pRoot->ExpandNode(&ev, &m_worker) != 0) std::abort();
        stChechHealthParam_t* pPage = m_pRoot->GetPageContext();
        pPage->pPageBody = new ACE_Message_Block(m_strPage.size() + 1);
        std::memcpy(pPage->pPageBody->wr_ptr(), m_strPage.data(), m_strPage.size());
        m_worker.ClearCurPage();
        if (m_pRoot->ProcessGetPageReady(pPage, &m_worker) != 0) std::abort();
        m_worker.ClearCurPage();
        delete pPage;
        m_owner.m_vEvents.clear();
        m_owner.m_vPages.clear();
    }
    std::string m_strDir;
    std::unique_ptr<CSiteConfigInfo> m_pSite;
    std::unique_ptr<CSiteRuntimeInfoFile> m_pStore;
    qvtest::CRecordingOwner m_owner;
    std::unique_ptr<CSiteRuntimeInfo> m_pTree;
    CParsingWorkerContext m_worker;
    CNodeRuntimeInfo* m_pRoot = nullptr;
    std::string m_strPage;
};

void BM_ExpandListPage(benchmark::State& state) {
    CSetup setup;
    for (auto _ : state) setup.ExpandOnce();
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

}  // namespace

BENCHMARK_MAIN();
