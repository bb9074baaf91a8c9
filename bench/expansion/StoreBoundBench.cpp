// Site parsing past its store's bound in the running engine: a loopback site
// of --lists categories of --songs songs each (one page each), the store's
// bound lowered through SIFTERY_SRI_MAX_BYTES to hold the songs of --room
// lists, and the lists opened one after the other, so that each one past the
// room lets the list opened longest ago go. The driver plays the program as
// the site-lock bench does (every node announced is read under the site
// lock) and prints per list opened: its wall time, the longest and the
// 99th-percentile wait for the site lock, the songs announced, whether it
// ended listed (result 0), the lists let go meanwhile (events 119) and the
// store's size afterwards.
//
//   expansion_store_bound_bench [--lists 4] [--songs 5000] [--room 2]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CRegexpThrottle.h"
#include "EngineDriver.h"
#include "support/CMusicSite.h"
#include "support/CScriptedHttpServer.h"
#include "support/TempDir.h"

using namespace siftery;
using benchdriver::Clock;
using benchdriver::NextEvent;

namespace {

std::string Rules(const std::string& strBase) {
    return "[System]\nSiteIdentify=BoundBench\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=" +
           strBase +
           "/index.html\nChild0=Cat\n"
           "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\nGuideURL=%s\n"
           "GuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\nMetaInfoNodeType=Guide\n"
           "Child0=Song\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<li class=\"song\"><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=MI_Music\nInfo0=V2,SongName\n"
           "Info1=V3,SingerName\n";
}

std::string ListPage(const std::string& strBase, int nList, int nSongs) {
    std::string s = "<html><body><ul>\n";
    for (int i = 0; i < nSongs; ++i)
        s += "<li class=\"song\"><a href=\"" + strBase + "/song/" + std::to_string(nList) + "-" +
             std::to_string(i) + ".html\">Song " + std::to_string(nList) + "-" + std::to_string(i) +
             "</a><b>Singer " + std::to_string(i % 97) + "</b></li>\n";
    return s + "</ul></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
    int nLists = 4, nSongs = 5000, nRoom = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lists") == 0) nLists = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--songs") == 0) nSongs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--room") == 0) nRoom = std::atoi(argv[i + 1]);
    }
    // The store is the figure, not the matching.
    CRegexpThrottle::SetPauseHook(nullptr);
    qvtest::CScriptedHttpServer server;
    if (!server.Start()) std::abort();
    const std::string strBase = "http://127.0.0.1:" + std::to_string(server.Port());
    std::string strIndex;
    for (int n = 0; n < nLists; ++n) {
        const std::string strName = "L" + std::to_string(n);
        strIndex +=
            "<a class=\"cat\" href=\"" + strBase + "/" + strName + ".html\">" + strName + "</a>\n";
        server.SetRoute("/" + strName + ".html",
                        qvtest::HtmlResponse(ListPage(strBase, n, nSongs)));
    }
    server.SetRoute("/index.html", qvtest::HtmlResponse(strIndex));
    // A node is four blocks of 4,116 bytes after the 4,264-byte header.
    const uint64_t uiBound = 4264 + uint64_t(1 + nLists + nRoom * nSongs + nSongs / 2) * 4 * 4116;
    setenv("SIFTERY_SRI_MAX_BYTES", std::to_string(uiBound).c_str(), 1);
    std::printf("lists=%d songs=%d room=%d bound_mb=%.1f\n", nLists, nSongs, nRoom,
                uiBound / 1048576.0);

    qvtest::TempDir dir("/dev/shm");
    if (!dir.ok() || chdir(dir.path().c_str()) != 0) std::abort();
    const std::string strRules = dir / "BoundBench.psr";
    if (!qvtest::WriteSiteRuleFile(strRules, Rules(strBase))) std::abort();
    CSifteryProvider* pProvider = CSifteryProvider::Instance();
    const benchdriver::STask task = benchdriver::StartParsingTask(pProvider, "BoundBench", strRules);
    const int32_t nTask = task.nTask;
    const uint32_t uiSeq = task.uiSeq;
    stEventOutput_t out{};

    // Opens a node and plays the program until its end event: the waits for
    // the site lock, the songs announced, the lists let go.
    std::map<std::string, std::vector<uint8_t>> mCodes;
    auto Open = [&](const uint8_t* pCode, const char* szName) {
        std::vector<double> vWaits;
        int nSongEvents = 0, nResult = 1;
        std::string strReleased;
        const Clock::time_point start = Clock::now();
        if (pProvider->GuiEventHandle(pCode ? ET_DOACTION_NODE_REQ : ET_CREATE_ROOT_NODE_REQ, nTask,
                                      uiSeq, 7, pCode, nullptr) != 0)
            std::abort();
        while (NextEvent(pProvider, &out, std::chrono::seconds(60))) {
            const std::string strNode = out.stNodeEventInfo.NodeName;
            if (out.EventType == ET_RUNTIME_NODE_RELEASED) strReleased += strNode + " ";
            if (out.EventType == ET_RUNTIME_NODE_ACTIONED && strNode == szName) {
                nResult = out.nReturnCode;
                break;
            }
            if (out.EventType != ET_RUNTIME_NODE_CREATED) continue;
            mCodes[strNode].assign(out.stNodeEventInfo.AccessCode,
                                   out.stNodeEventInfo.AccessCode + SG_ACCESS_CODE_LEN);
            if (pCode == nullptr) break;  // the root announced
            ++nSongEvents;
            const Clock::time_point t0 = Clock::now();
            if (pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, true) != 0) continue;
            vWaits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            stNodeRuntimeInfo_t record{};
            pProvider->GuiTaskGetNodeInfo(nTask, uiSeq, 7, out.stNodeEventInfo.AccessCode, &record);
            pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, false);
        }
        if (pCode == nullptr || std::strcmp(szName, "root") == 0) return;
        std::sort(vWaits.begin(), vWaits.end());
        struct stat st {};
        stat("sgdata/BoundBench.sri", &st);
        std::printf(
            "open=%s expand_ms=%.0f max_lock_wait_ms=%.1f p99_lock_wait_ms=%.2f songs=%d "
            "result=%d released=%s store_mb=%.1f\n",
            szName, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
            vWaits.empty() ? 0.0 : vWaits.back(),
            vWaits.empty() ? 0.0 : vWaits[vWaits.size() * 99 / 100], nSongEvents, nResult,
            strReleased.empty() ? "-" : strReleased.c_str(), st.st_size / 1048576.0);
        std::fflush(stdout);
    };
    Open(nullptr, "root");
    Open(mCodes["root"].data(), "root");
    // Each list twice around: every opening past the room lets one go.
    for (int nTurn = 0; nTurn < 2; ++nTurn)
        for (int n = 0; n < nLists; ++n) {
            const std::string strName = "L" + std::to_string(n);
            Open(mCodes[strName].data(), strName.c_str());
        }
    pProvider->stop();
    pProvider->cleanup();
    if (chdir("/") != 0) std::abort();
    server.Stop();
    return 0;
}
