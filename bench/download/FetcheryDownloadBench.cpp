// Downloads one URL with libfetchery.so, bound through dlopen as the program
// binds it, and prints one line of figures for bench/download/run.sh:
//
//   fetchery conns=N wall_s=W cpu_s=C engine_cpu_s=E driver_cpu_s=D maxrss_kb=R bytes=B stop=S
//
// (S is "none" when no stop event came.)
//
// wall_s runs from the task's submission to its stop event (104); cpu_s and
// maxrss_kb are the whole process's (getrusage self, every engine thread), as
// /usr/bin/time reports them for curl and aria2c; engine_cpu_s leaves out the
// main thread (the driver, which waits in GuiResponse), driver_cpu_s is that thread. bytes is the size of the
// target file after the stop. Exit 0 only when the task stopped with 304
// (file complete); otherwise the line is still printed, followed by a reason on
// stderr, and the exit code is 2 (1 for usage or set-up errors).

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "FetcheryApi.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kFileComplete = 304;
constexpr uint32_t kGuiTaskId = 1;

struct SLib {
    void* pHandle = nullptr;
    decltype(&GuiInitService) InitService = nullptr;
    decltype(&GuiStartService) StartService = nullptr;
    decltype(&GuiStopService) StopService = nullptr;
    decltype(&GuiCleanupService) CleanupService = nullptr;
    decltype(&GuiResponse) Response = nullptr;
    decltype(&GuiNewAndStartTask) NewAndStartTask = nullptr;
    decltype(&GuiStopTask) StopTask = nullptr;
    decltype(&GuiGetTaskProgressInfo) GetProgress = nullptr;
    decltype(&CalculateSHA) Sha1 = nullptr;
    decltype(&SetLogLevel) SetLevel = nullptr;
};

template <typename T>
bool Bind(void* pHandle, T& fn, const char* szName) {
    fn = reinterpret_cast<T>(dlsym(pHandle, szName));
    if (fn == nullptr) std::fprintf(stderr, "fetchery_download_bench: %s not exported\n", szName);
    return fn != nullptr;
}

bool Load(const std::string& strPath, SLib& lib) {
    lib.pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.pHandle == nullptr) {
        std::fprintf(stderr, "fetchery_download_bench: cannot load %s: %s\n", strPath.c_str(),
                     dlerror());
        return false;
    }
    void* h = lib.pHandle;
    return Bind(h, lib.InitService, "GuiInitService") &&
           Bind(h, lib.StartService, "GuiStartService") &&
           Bind(h, lib.StopService, "GuiStopService") &&
           Bind(h, lib.CleanupService, "GuiCleanupService") &&
           Bind(h, lib.Response, "GuiResponse") &&
           Bind(h, lib.NewAndStartTask, "GuiNewAndStartTask") &&
           Bind(h, lib.StopTask, "GuiStopTask") &&
           Bind(h, lib.GetProgress, "GuiGetTaskProgressInfo") &&
           Bind(h, lib.Sha1, "CalculateSHA") && Bind(h, lib.SetLevel, "SetLogLevel");
}

// Copies into a fixed GBK field; the benchmark's paths and URLs are ASCII.
bool CopyField(char* pDst, size_t nSize, const std::string& strSrc, const char* szWhat) {
    if (strSrc.size() >= nSize) {
        std::fprintf(stderr, "fetchery_download_bench: %s longer than %zu bytes\n", szWhat,
                     nSize - 1);
        return false;
    }
    std::memcpy(pDst, strSrc.c_str(), strSrc.size() + 1);
    return true;
}

void Usage() {
    std::fprintf(
        stderr,
        "usage: fetchery_download_bench [--lib libfetchery.so] [--limit seconds]\n"
        "                               [--work folder] [--dg-server port [--groups n]]\n"
        "                               URL TARGET_DIR FILE_NAME CONNS\n"
        "  --work holds the engine's seed folder and log (default: TARGET_DIR/.fetchery)\n"
        "  --dg-server: a DG server on 127.0.0.1 that names mirrors of URL (dg_test_peer);\n"
        "    the task then also fetches from up to n of them (default 5), CONNS each\n");
}

struct SArgs {
    std::string strLib = FETCHERY_SO_PATH;
    std::string strWork;
    std::string strUrl;
    std::string strTargetDir;
    std::string strFileName;
    uint32_t uiConns = 0;
    unsigned nLimitSeconds = 600;
    uint16_t usDGPort = 0;
    uint32_t uiGroups = 5;
};

bool ParseArgs(int argc, char** argv, SArgs& a) {
    int nPos = 0;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if ((s == "--dg-server" || s == "--groups") && i + 1 < argc) {
            char* pEnd = nullptr;
            const char* szValue = argv[++i];
            unsigned long n = std::strtoul(szValue, &pEnd, 10);
            if (pEnd == szValue || *pEnd != '\0' || n == 0) return false;
            if (s == "--dg-server") {
                if (n > 65535) return false;
                a.usDGPort = static_cast<uint16_t>(n);
            } else {
                if (n > 50) return false;
                a.uiGroups = static_cast<uint32_t>(n);
            }
            continue;
        }
        if ((s == "--lib" || s == "--limit" || s == "--work") && i + 1 < argc) {
            std::string v = argv[++i];
            if (s == "--lib") a.strLib = v;
            if (s == "--work") a.strWork = v;
            if (s == "--limit") {
                char* pEnd = nullptr;
                unsigned long n = std::strtoul(v.c_str(), &pEnd, 10);
                if (pEnd == v.c_str() || *pEnd != '\0' || n == 0 || n > 86400) return false;
                a.nLimitSeconds = static_cast<unsigned>(n);
            }
            continue;
        }
        switch (nPos++) {
            case 0:
                a.strUrl = s;
                break;
            case 1:
                a.strTargetDir = s;
                break;
            case 2:
                a.strFileName = s;
                break;
            case 3: {
                char* pEnd = nullptr;
                unsigned long n = std::strtoul(s.c_str(), &pEnd, 10);
                // The engine replaces 0 and anything above 1,000 by 5.
                if (pEnd == s.c_str() || *pEnd != '\0' || n == 0 || n > 1000) return false;
                a.uiConns = static_cast<uint32_t>(n);
                break;
            }
            default:
                return false;
        }
    }
    if (nPos != 4) return false;
    if (a.strWork.empty()) a.strWork = a.strTargetDir + "/.fetchery";
    return true;
}

uint64_t FileSize(const std::string& strPath) {
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool WaitForStopEvent(SLib& lib, Clock::time_point deadline, int32_t& nTaskID,
                      uint32_t& uiTaskSeq, int32_t& nStop, std::string& strWhy);

uint16_t FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t usPort = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        usPort = ntohs(addr.sin_port);
    ::close(fd);
    return usPort;
}

// The DG client is signed on once the server answered a heartbeat; the log
// (still at full level then) says so.
bool WaitForSignOn(const std::string& strLog, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        std::ifstream in(strLog, std::ios::binary);
        std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (strText.find("HeartbeatInterval(") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits in GuiResponse until the task's stop event or the deadline; at the
// deadline a watchdog stops the service, which lets the wait go.
// Returns true when event 104 arrived; its code goes to nStop.
bool WaitForStop(SLib& lib, Clock::time_point deadline, int32_t& nTaskID, uint32_t& uiTaskSeq,
                 int32_t& nStop, std::string& strWhy) {
    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mtx);
        if (!cv.wait_until(lock, deadline, [&] { return bDone; })) lib.StopService();
    });
    bool bStopped = WaitForStopEvent(lib, deadline, nTaskID, uiTaskSeq, nStop, strWhy);
    {
        std::lock_guard<std::mutex> lock(mtx);
        bDone = true;
    }
    cv.notify_one();
    watchdog.join();
    return bStopped;
}

bool WaitForStopEvent(SLib& lib, Clock::time_point deadline, int32_t& nTaskID,
                      uint32_t& uiTaskSeq, int32_t& nStop, std::string& strWhy) {
    while (Clock::now() < deadline) {
        stEventOutputInfo_t out{};
        lib.Response(&out, sizeof(out), 1);
        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) continue;
        if (out.nReturnCode == FETCHERY_NOT_RUNNING || out.nReturnCode == FETCHERY_FAIL) {
            strWhy = "GuiResponse returned " + std::to_string(out.nReturnCode);
            return false;
        }
        if (out.uiGUITaskID != kGuiTaskId) continue;
        switch (out.uiEventCode) {
            case ET_CREATE_AND_START_OK:
            case ET_CREATE_AND_START_RSP:
            case ET_CREATE_TASK_RSP:
                if (out.nReturnCode != 0) {
                    strWhy =
                        "the engine refused the task with code " + std::to_string(out.nReturnCode);
                    nStop = out.nReturnCode;
                    return false;
                }
                nTaskID = out.nTaskID;
                uiTaskSeq = out.uiTaskSeq;
                break;
            case ET_STOP_TASK_RSP:
                nStop = out.nReturnCode;
                return true;
            default:
                break;
        }
    }
    strWhy = "no stop event within the time limit";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    SArgs a;
    if (!ParseArgs(argc, argv, a)) {
        Usage();
        return 1;
    }
    SLib lib;
    if (!Load(a.strLib, lib)) return 1;

    stServiceProviderCfg_t cfg{};
    cfg.LogLevel = 1;  // errors only: the log writer must not weigh on the figures
    if (!CopyField(cfg.LogFileName, sizeof(cfg.LogFileName), a.strWork + "/engine.log",
                   "log file name") ||
        !CopyField(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), a.strWork + "/Seed", "seed folder"))
        return 1;
    if (mkdir(a.strWork.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "fetchery_download_bench: cannot create %s: %s\n", a.strWork.c_str(),
                     std::strerror(errno));
        return 1;
    }

    // The record is 109 KiB: keep it off the stack.
    auto* pTask = new stTaskInfo_t{};
    stTaskBasicProfile_t& b = pTask->stBasicProfile;
    b.uiGUITaskID = kGuiTaskId;
    b.uiConnectTimeout = 30;
    b.eTaskType = DG_TASKTYPE_URL;
    bool bFields =
        CopyField(b.sOriginalURL, sizeof(b.sOriginalURL), a.strUrl, "URL") &&
        CopyField(b.sTargetFilePath, sizeof(b.sTargetFilePath), a.strTargetDir, "target folder") &&
        CopyField(b.sTargetFileName, sizeof(b.sTargetFileName), a.strFileName, "file name");
    // The URL subtask's group is the one that fetches a plain HTTP URL; its
    // limit is the task's connection count.
    pTask->stURLSubtaskProfile.uiMaxConnections = a.uiConns;
    pTask->stURLSubtaskProfile.uiRetryTimes = 3;
    pTask->stURLSubtaskProfile.bStartUrlSubtask = 1;
    if (a.usDGPort != 0) {
        // Mirrors from the DG server: one group per mirror, CONNS connections each.
        std::snprintf(cfg.ServerIP, sizeof(cfg.ServerIP), "127.0.0.1");
        cfg.ServerPort = a.usDGPort;
        cfg.RecvUdpPort = FreeUdpPort();
        cfg.ServerTimeout = 5;
        cfg.LogLevel = 7;  // until signed on, see WaitForSignOn
        stTRNSubtaskProfile_t& t = pTask->stTRNSubtaskProfile;
        t.bP2SPMode = 1;
        t.bExtraSourceMode = 1;
        t.uiMaxConnGroups = a.uiGroups;
        t.uiGroupMaxConnections = a.uiConns;
        t.uiGroupRetryTimes = 3;
        lib.Sha1(reinterpret_cast<const uint8_t*>(a.strUrl.data()),
                 static_cast<uint32_t>(a.strUrl.size()), b.ucOriginalURLKey);
    }
    if (!bFields) {
        delete pTask;
        return 1;
    }

    lib.InitService();
    if (lib.StartService(&cfg, sizeof(cfg)) != 0) {
        std::fprintf(stderr, "fetchery_download_bench: GuiStartService failed (log: %s)\n",
                     cfg.LogFileName);
        delete pTask;
        return 1;
    }

    if (a.usDGPort != 0) {
        if (!WaitForSignOn(cfg.LogFileName, Clock::now() + 10s)) {
            std::fprintf(stderr, "fetchery_download_bench: no answer from the DG server on port %u\n",
                         a.usDGPort);
            lib.StopService();
            lib.CleanupService();
            delete pTask;
            return 1;
        }
        lib.SetLevel(1);
    }

    const Clock::time_point start = Clock::now();
    int32_t nTaskID = 0;
    uint32_t uiTaskSeq = 0;
    int32_t nStop = -1;
    std::string strWhy;
    bool bStopped = false;
    int32_t nQueued = lib.NewAndStartTask(pTask, sizeof(stTaskInfo_t));
    delete pTask;
    if (nQueued != 0) {
        strWhy = "GuiNewAndStartTask returned " + std::to_string(nQueued);
    } else {
        bStopped = WaitForStop(lib, start + std::chrono::seconds(a.nLimitSeconds), nTaskID,
                               uiTaskSeq, nStop, strWhy);
    }
    const double dWall = std::chrono::duration<double>(Clock::now() - start).count();

    // A task still running is stopped and given a moment to report; the
    // service stop below ends it in any case.
    if (!bStopped && nTaskID != 0) {
        lib.StopTask(nTaskID, uiTaskSeq, kGuiTaskId);
        std::string strIgnored;
        int32_t nLate = -1;
        WaitForStop(lib, Clock::now() + 5s, nTaskID, uiTaskSeq, nLate, strIgnored);
    }
    lib.StopService();
    lib.CleanupService();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double dCpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // The main thread is the driver (and the calls it makes into the API);
    // every other thread of the process belongs to the engine.
    timespec tsMain{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &tsMain);
    const double dDriverCpu = static_cast<double>(tsMain.tv_sec) + tsMain.tv_nsec / 1e9;
    const uint64_t nBytes = FileSize(a.strTargetDir + "/" + a.strFileName);

    const std::string strStop = bStopped ? std::to_string(nStop) : std::string("none");
    std::printf(
        "fetchery%s conns=%u wall_s=%.3f cpu_s=%.3f engine_cpu_s=%.3f driver_cpu_s=%.3f "
        "maxrss_kb=%ld bytes=%llu stop=%s\n",
        a.usDGPort != 0 ? "+mirrors" : "", a.uiConns, dWall, dCpu, dCpu - dDriverCpu, dDriverCpu, ru.ru_maxrss,
        static_cast<unsigned long long>(nBytes), strStop.c_str());
    std::fflush(stdout);

    if (bStopped && nStop == kFileComplete) return 0;
    if (bStopped) strWhy = "the task stopped with code " + std::to_string(nStop) + ", not 304";
    std::fprintf(stderr, "fetchery_download_bench: task did not finish: %s (engine log: %s)\n",
                 strWhy.c_str(), cfg.LogFileName);
    return 2;
}
