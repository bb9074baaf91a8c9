// How long the program's node reads wait for the site lock while a page of
// thousands of songs expands in the running engine. A loopback site serves
// one list page; the driver plays the program: it fetches the engine's
// events one by one and, for each node announced, takes the site lock, reads
// the node and lets the lock go, as the navigation page does for every row it
// adds. Each run is a fresh service, task and store. Prints per run the
// expansion's wall time, the longest and the 99th-percentile wait for the
// lock, the reads made and the song events that reached the program.
//
//   expansion_site_lock_bench [--songs 5000] [--runs 5] [--pause 1] [--readers 0]
//                             [--release 0]
//
// --pause 0 switches the case-insensitive matching pause off. --readers N
// adds N program threads that read the site in a loop while the page
// expands (take the lock, read the root, let it go), and prints the longest
// of their waits too. --release 1 deletes the site's task once half the
// songs are announced and prints how long the delete took to be answered.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using benchdriver::WaitEvent;

namespace {

std::string Rules(const std::string& strBase) {
    return "[System]\nSiteIdentify=LockBench\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=" +
           strBase +
           "/list.html\nChild0=Song\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
           "RegEx=<li class=\"song\"><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
           "NextPageURLVar=X1\nAutoAction=FALSE\nAction=Expand\nMetaInfoNodeType=MetaInfo\n"
           "MetaInfoTypeID=MI_Music\nInfo0=V2,SongName\nInfo1=V3,SingerName\nChild0=Mirror\n"
           "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<mirror href=\"([^\"]*)\">([^<]*)</mirror>\nRegion=n\nGuideURL=%s\n"
           "GuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=SongDownloadURL\n";
}

std::string ListPage(const std::string& strBase, int nSongs) {
    std::string s = "<html><head><title>songs</title></head><body><ul>\n";
    for (int i = 0; i < nSongs; ++i)
        s += "<li class=\"song\"><a href=\"" + strBase + "/song/" + std::to_string(i) +
             ".html\">Song number " + std::to_string(i) + "</a><b>Singer " +
             std::to_string(i % 97) + "</b></li>\n";
    return s + "</ul></body></html>";
}

struct SResult {
    double dExpandMs = 0;
    double dMaxWaitMs = 0;
    double dP99WaitMs = 0;
    size_t uiReads = 0;
    int nSongEvents = 0;
    bool bFinished = false;
    // The loop readers: their reads and longest wait.
    size_t uiLoopReads = 0;
    double dLoopMaxWaitMs = 0;
    // From the delete to its answer; negative when not asked for.
    double dReleaseMs = -1;
};

// A program thread reading the site in a loop until told to stop.
struct SLoopReader {
    std::thread thread;
    size_t uiReads = 0;
    double dMaxWaitMs = 0;
};

SResult RunOnce(const std::string& strRuleFile, int nSongs, int nReaders, bool bRelease) {
    SResult r;
    CSifteryProvider* pProvider = CSifteryProvider::Instance();
    const benchdriver::STask task = benchdriver::StartParsingTask(pProvider, "LockBench", strRuleFile);
    const int32_t nTask = task.nTask;
    const uint32_t uiSeq = task.uiSeq;
    stEventOutput_t out{};
    if (pProvider->GuiEventHandle(ET_CREATE_ROOT_NODE_REQ, nTask, uiSeq, 7, nullptr, nullptr) !=
            0 ||
        !WaitEvent(pProvider, ET_RUNTIME_NODE_CREATED, &out))
        std::abort();
    uint8_t rootCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rootCode, out.stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);

    std::atomic<bool> bStopReaders{false};
    std::vector<SLoopReader> vReaders(static_cast<size_t>(nReaders));
    for (SLoopReader& reader : vReaders)
        reader.thread = std::thread([&, pReader = &reader] {
            stNodeRuntimeInfo_t record{};
            while (!bStopReaders.load(std::memory_order_relaxed)) {
                const Clock::time_point t0 = Clock::now();
                if (pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, true) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                pReader->dMaxWaitMs =
                    std::max(pReader->dMaxWaitMs,
                             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                pProvider->GuiTaskGetNodeInfo(nTask, uiSeq, 7, rootCode, &record);
                pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, false);
                ++pReader->uiReads;
            }
        });

    std::vector<double> vWaits;
    const Clock::time_point start = Clock::now();
    if (pProvider->GuiEventHandle(ET_DOACTION_NODE_REQ, nTask, uiSeq, 7, rootCode, nullptr) != 0)
        std::abort();
    Clock::time_point last = start;
    Clock::time_point released{};
    // A page whose end event was lost (a full pool before the worker waited
    // for room) ends when nothing has come for a while.
    while (NextEvent(pProvider, &out, std::chrono::seconds(5))) {
        last = Clock::now();
        if (out.EventType == ET_DELETE_TASK_RSP) {
            r.dReleaseMs = std::chrono::duration<double, std::milli>(last - released).count();
            break;
        }
        if (out.EventType == ET_RUNTIME_NODE_ACTIONED &&
            std::memcmp(out.stNodeEventInfo.AccessCode, rootCode, SG_ACCESS_CODE_LEN) == 0) {
            r.bFinished = true;
            if (!bRelease) break;
        }
        if (out.EventType != ET_RUNTIME_NODE_CREATED) continue;
        if (bRelease && ++r.nSongEvents == nSongs / 2) {
            released = Clock::now();
            if (pProvider->GuiDeleteTask(nTask, uiSeq, 7, 0, false) != 0) std::abort();
            continue;
        }
        if (!bRelease) ++r.nSongEvents;
        const Clock::time_point t0 = Clock::now();
        if (pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, true) != 0) continue;
        vWaits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        stNodeRuntimeInfo_t record{};
        pProvider->GuiTaskGetNodeInfo(nTask, uiSeq, 7, out.stNodeEventInfo.AccessCode, &record);
        pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 7, false);
    }
    bStopReaders = true;
    for (SLoopReader& reader : vReaders) {
        reader.thread.join();
        r.uiLoopReads += reader.uiReads;
        r.dLoopMaxWaitMs = std::max(r.dLoopMaxWaitMs, reader.dMaxWaitMs);
    }
    r.dExpandMs = std::chrono::duration<double, std::milli>(last - start).count();
    r.uiReads = vWaits.size();
    if (!vWaits.empty()) {
        std::sort(vWaits.begin(), vWaits.end());
        r.dMaxWaitMs = vWaits.back();
        r.dP99WaitMs = vWaits[vWaits.size() * 99 / 100];
    }
    pProvider->stop();
    pProvider->cleanup();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int nSongs = 5000, nRuns = 5, nPause = 1, nReaders = 0, nRelease = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--songs") == 0) nSongs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) nRuns = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--pause") == 0) nPause = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--readers") == 0) nReaders = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--release") == 0) nRelease = std::atoi(argv[i + 1]);
    }
    CRegexpThrottle::SetPauseHook(nPause ? &CRegexpThrottle::SleepPause : nullptr);
    qvtest::CScriptedHttpServer server;
    if (!server.Start()) std::abort();
    const std::string strBase = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::string strPage = ListPage(strBase, nSongs);
    server.SetRoute("/list.html", qvtest::HtmlResponse(strPage));
    std::printf("songs=%d page_kb=%zu pause=%d readers=%d release=%d\n", nSongs,
                strPage.size() / 1024, nPause, nReaders, nRelease);
    for (int i = 0; i < nRuns; ++i) {
        qvtest::TempDir dir("/dev/shm");
        if (!dir.ok() || chdir(dir.path().c_str()) != 0) std::abort();
        const std::string strRules = dir / "LockBench.psr";
        if (!qvtest::WriteSiteRuleFile(strRules, Rules(strBase))) std::abort();
        const SResult r = RunOnce(strRules, nSongs, nReaders, nRelease != 0);
        std::printf(
            "run=%d expand_ms=%.0f max_lock_wait_ms=%.1f p99_lock_wait_ms=%.2f reads=%zu "
            "song_events=%d finished=%d",
            i + 1, r.dExpandMs, r.dMaxWaitMs, r.dP99WaitMs, r.uiReads, r.nSongEvents,
            r.bFinished ? 1 : 0);
        if (nReaders > 0)
            std::printf(" loop_reads=%zu loop_max_lock_wait_ms=%.1f", r.uiLoopReads,
                        r.dLoopMaxWaitMs);
        if (nRelease != 0) std::printf(" release_ms=%.0f", r.dReleaseMs);
        std::printf("\n");
        std::fflush(stdout);
        if (chdir("/") != 0) std::abort();
    }
    server.Stop();
    return 0;
}
