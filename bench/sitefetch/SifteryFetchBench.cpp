// Pages per second of Siftery's page fetch at 1, 20 and 200 concurrent
// fetches against a loopback nginx, beside `curl --parallel` fetching the
// same pages with the same concurrency. Prints one line per tool and
// concurrency: pages, wall seconds, pages per second, CPU seconds.
//
//   siftery_fetch_bench [--pages N] [--size BYTES] [--conc "1 20 200"]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CSGTaskManager.h"
#include "CSifteryProvider.h"
#include "ChechHealthParam.h"
#include "support/CNginxFixture.h"
#include "support/TempDir.h"

namespace {

using namespace siftery;
using Clock = std::chrono::steady_clock;

// Adds user and system time, both totals so far, so callers subtract two readings: 2 s user, 1 s
// system and 500000 microseconds in all give 3.5. RUSAGE_CHILDREN covers only children that have
// been waited for.
double CpuSeconds(int nWho) {
    rusage ru{};
    getrusage(nWho, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts answered pages and keeps the window of outstanding requests full.
class CPump : public ISGPageReceiver {
public:
    // Takes over the request and deletes it, so nothing may touch it after this call. The counters
    // change under m_mutex because RunSiftery reads them under the same lock.
    void PageReady(stChechHealthParam_t* pRequest) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nDone;
            // A page without a body is a failure even with result code 0. Failures count in
            // m_nDone too, or the run would wait for them forever.
            if (pRequest->nResultCode != 0 || pRequest->pPageBody == nullptr) ++m_nFailed;
            else m_nBytes += pRequest->pPageBody->length() - 1;
        }
        delete pRequest;
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nDone = 0;
    size_t m_nFailed = 0;
    uint64_t m_nBytes = 0;
};

struct SResult {
    double dWall = 0;
    double dCpu = 0;
    size_t nFailed = 0;
};

SResult RunSiftery(CSifteryProvider* pProvider, const std::vector<std::string>& vecUrls, int nConc) {
    // Each call takes the next number, 1, 2 and 3 for the default list, so the tasks of one
    // process do not share an id.
    static uint32_t uiGUI = 1;
    stTaskInfo_t info{};
    info.stTaskBasicProfile.uiGUITaskID = uiGUI++;
    std::snprintf(info.stTaskBasicProfile.sParserGlobalName, 64, "checkhealth");
    std::snprintf(info.stTaskBasicProfile.sParserFileName, 64, "checkhealth.psr");
    info.stTaskBasicProfile.eTaskType = SG_TASKTYPE_CHECKHEALTH;
    info.stDirectSubtaskProfile.nMaxConnPerGroup = nConc;
    info.stDirectSubtaskProfile.nRetryTimes = 3;
    pProvider->GuiNewTask(&info, true);
    stEventOutput_t out{};
    // Events of other types are dropped until the creation is answered; that answer carries the
    // ids needed for sending and deleting.
    for (;;) {
        pProvider->GuiResponse(&out, 1);
        if (out.EventType == ET_CREATE_AND_START_RSP) break;
    }
    // Copied because the wait for the deletion reuses out and overwrites it.
    const int32_t nTask = out.nTaskID;
    const uint32_t uiSeq = out.uiTaskSeq;
    const uint32_t uiTaskGUI = out.uiGUITaskID;

    CPump pump;
    // Allocates a request that PageReady later frees. On a nonzero result the same request is
    // offered again, yielding in between, so a URL is not skipped.
    auto submit = [&](const std::string& strUrl) {
        auto* pRequest = new stChechHealthParam_t();
        pRequest->SetURL(strUrl.c_str());
        pRequest->szHostName[0] = pRequest->szFailInfo[0] = '\0';
        pRequest->pReceiver = &pump;
        while (pProvider->GetTaskManager()->SendGetPageToEngine(nTask, uiSeq, uiTaskGUI, pRequest, true) != 0)
            std::this_thread::yield();
    };
    // Read once the task exists, so that its creation is not measured.
    const double dCpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    size_t nSent = 0;
    // Outstanding requests stay at the concurrency, so that none waits in the
    // task's queue and the group always has work for every connection.
    for (; nSent < vecUrls.size() && nSent < static_cast<size_t>(nConc); ++nSent) submit(vecUrls[nSent]);
    std::unique_lock<std::mutex> lock(pump.m_mutex);
    while (pump.m_nDone < vecUrls.size()) {
        pump.m_cv.wait(lock);
        // The difference is the number outstanding: with nConc 20, 25 sent and 7 done leave 18, so
        // two more go out.
        while (nSent < vecUrls.size() && nSent - pump.m_nDone < static_cast<size_t>(nConc)) {
            // PageReady needs this mutex, and submit may spin for a while, so holding it here
            // would stall the deliveries.
            lock.unlock();
            submit(vecUrls[nSent++]);
            lock.lock();
        }
    }
    SResult r;
    r.dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.dCpu = CpuSeconds(RUSAGE_SELF) - dCpu0;
    r.nFailed = pump.m_nFailed;
    lock.unlock();
    // Deleted after both measurements. Waiting for the answer lets the task end before curl is
    // timed.
    pProvider->GuiDeleteTask(nTask, uiSeq, uiTaskGUI, 0, true);
    for (;;) {
        pProvider->GuiResponse(&out, 1);
        if (out.EventType == ET_STOP_AND_DELETE_RSP || out.EventType == ET_DELETE_TASK_RSP) break;
    }
    return r;
}

// One curl process fetches the whole list from a config file. The time runs from the fork to the
// reaped child, so curl's own startup is in its figures.
SResult RunCurl(const std::string& strDir, const std::vector<std::string>& vecUrls, int nConc) {
    const std::string strConfig = strDir + "/curl.cfg";
    {
        // The block closes the file, and so flushes it, before curl reads it.
        std::ofstream cfg(strConfig);
        // curl applies an output to a single URL, so each URL needs its own or its page would go
        // to standard output.
        for (const std::string& strUrl : vecUrls) cfg << "url = \"" << strUrl << "\"\noutput = \"/dev/null\"\n";
    }
    // The children's total grows when a child is reaped, so the difference taken after waitpid is
    // this curl's alone.
    const double dCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // curl draws its parallel progress meter even when silent.
        freopen("/dev/null", "w", stderr);
        const std::string strMax = std::to_string(nConc);
        execlp("curl", "curl", "--parallel", "--parallel-max", strMax.c_str(), "--silent", "-K",
               strConfig.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, so its output is not printed twice.
        _exit(127);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    SResult r;
    r.dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.dCpu = CpuSeconds(RUSAGE_CHILDREN) - dCpu0;
    // The exit status does not say how many pages failed, so any failure counts as all of them.
    r.nFailed = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0 ? 0 : vecUrls.size();
    return r;
}

void Print(const char* szTool, int nConc, size_t nPages, const SResult& r) {
    std::printf("%-8s conc=%-4d pages=%zu failed=%zu wall_s=%.3f pages_per_s=%.0f cpu_s=%.3f\n", szTool,
                nConc, nPages, r.nFailed, r.dWall, nPages / r.dWall, r.dCpu);
}

}  // namespace

int main(int argc, char** argv) {
    size_t nPages = 4000;
    size_t nSize = 20000;
    std::string strConc = "1 20 200";
    // Options come in pairs; an unknown pair is skipped, and so is a last option without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pages") == 0) nPages = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--size") == 0) nSize = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--conc") == 0) strConc = argv[i + 1];
    }
    qvtest::TempDir dir;
    const std::string strRoot = dir / "www";
    std::system(("mkdir -p " + strRoot).c_str());
    // 100 distinct pages, fetched round-robin.
    for (int i = 0; i < 100; ++i) {
        std::ofstream page(strRoot + "/page" + std::to_string(i) + ".html", std::ios::binary);
        // The loop leaves room for the 14 bytes of closing tags and may overshoot by part of a
        // paragraph: for size 20000, page 0 gets 1537 paragraphs of 13 bytes and ends at 20007
        // bytes.
        std::string strBody = "<html><body>";
        while (strBody.size() + 15 < nSize) strBody += "<p>song " + std::to_string(i) + "</p>";
        page << strBody << "</body></html>";
    }
    qvtest::CNginxFixture nginx;
    if (nginx.Start(strRoot) != qvtest::EFixtureStart::Started) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.Error().c_str());
        return 2;
    }
    std::vector<std::string> vecUrls;
    for (size_t i = 0; i < nPages; ++i) vecUrls.push_back(nginx.Url("/page" + std::to_string(i % 100) + ".html"));

    stSifteryProviderCfg_t cfg{};
    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "siftery.log").c_str());
    cfg.LogLevel = 1;
    cfg.EventPoolSize = 8000;
    CSifteryProvider* pProvider = CSifteryProvider::Instance();
    if (pProvider->init(&cfg) != 0 || pProvider->start() != 0) {
        std::fprintf(stderr, "Siftery did not start\n");
        return 2;
    }
    std::istringstream conc(strConc);
    int nConc = 0;
    // Stops at the first word that is not a number.
    while (conc >> nConc) {
        const SResult s = RunSiftery(pProvider, vecUrls, nConc);
        Print("siftery", nConc, nPages, s);
        const SResult c = RunCurl(dir.path(), vecUrls, nConc);
        Print("curl", nConc, nPages, c);
        // Below 1 means Siftery took less than curl. The check avoids dividing by a CPU time of
        // zero.
        std::printf("ratio    conc=%-4d wall siftery/curl=%.2f cpu siftery/curl=%.2f\n", nConc,
                    s.dWall / c.dWall, c.dCpu > 0 ? s.dCpu / c.dCpu : 0.0);
        std::fflush(stdout);
    }
    pProvider->stop();
    pProvider->cleanup();
    return 0;
}
