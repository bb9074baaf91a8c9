// Site-rule files of unusual shapes, loaded as the engine loads a site's rule
// file: one section of many keys, many sections of one key, and the first
// shape scrambled as the upgrade server sends it (loaded from the disk, and
// offered as the upgrade of a site of a lower Version). Each load runs in a
// process of its own, so that its peak RSS is its own.
//
//   bench_rule_file [--only text] [KiB...]
//
// (sizes default to 64 128 256 512 KiB of plain text; --only runs the shapes
// whose name holds the text)
//
// Then the largest files the reader's bounds accept, shaped to be as slow as
// they can: these must load.
//
// Prints, per shape and size, the milliseconds of the load and the CPU time
// it took (best of three; one run for loads over ten seconds), the
// microseconds per KiB (flat when the
// load is linear in the file's size), the peak RSS and whether it loaded.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CEncodedIniImpExp.h"
#include "CRuleFileHeap.h"
#include "CSiteConfigInfo.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHead[] =
    "[System]\nSiteIdentify=B\nVersion=1\nRootNode=R\n"
    "[R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n";

std::string OneSectionOfKeys(size_t nBytes) {
    std::string s = kHead;
    s += "[Keys]\n";
    for (size_t i = 0; s.size() < nBytes; ++i) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "Key%07zu=value %zu\n", i, i);
        s += sz;
    }
    return s;
}

std::string ManySections(size_t nBytes) {
    std::string s = kHead;
    for (size_t i = 0; s.size() < nBytes; ++i) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "[S%07zu]\nK=%zu\n", i, i);
        s += sz;
    }
    return s;
}

// Files at the bounds a rule file is held to: as many keys and sections as
// it may have, named so that the heap's maps put them all in one bucket (its
// hash puts a name in one of a value map's 16 buckets by its last byte, and in
// one of the section index's 1,024 by its last three).
std::string KeysAtTheBound(size_t nBytes) {
    std::string s = kHead;
    for (size_t nSection = 0; s.size() < nBytes; ++nSection) {
        s += "[K" + std::to_string(nSection) + "]\n";
        for (size_t i = 0; i < RULE_FILE_MAX_KEYS_PER_SECTION && s.size() < nBytes; ++i)
            s += "k" + std::to_string(i) + "x=1\n";
    }
    return s;
}

std::string SectionsAtTheBound(size_t nBytes) {
    std::string s = kHead;
    const size_t nSections = RULE_FILE_MAX_SECTIONS - 2;
    const size_t nPer = (nBytes - s.size()) / nSections;
    for (size_t nSection = 0; nSection < nSections; ++nSection) {
        const size_t nStart = s.size();
        s += "[S" + std::to_string(nSection) + "xyz]\n";
        for (size_t i = 0; s.size() - nStart + 8 < nPer; ++i)
            s += "k" + std::to_string(i) + "x=1\n";
    }
    return s;
}

// Node sections as sites write them, as many as the bounds let through, each
// filled with expressions up to the text's bound.
std::string NodeSectionsAtTheBound(size_t nBytes) {
    std::string s = kHead;
    const size_t nSections = RULE_FILE_MAX_SECTIONS - 2;
    const size_t nPer = (nBytes - s.size()) / nSections;
    for (size_t n = 0; n < nSections; ++n) {
        const size_t nStart = s.size();
        const std::string strN = std::to_string(n);
        s += "[Song" + strN +
             "]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\n"
             "NodeGenerateType=MultiPage\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
             "Action=Expand\nMetaInfoNodeType=MetaInfo\nChild0=Song" +
             std::to_string(n + 1) + "\n";
        for (int i = 0; s.size() - nStart + 80 < nPer; ++i)
            s += "Info" + std::to_string(i) + "=<li class=\"song" + strN +
                 "\"><a href=\"([^\"]*)\">([^<]*)</a></li>,Title\n";
    }
    return s;
}

// One key written again and again with values of changing length.
std::string OneKeyRewritten(size_t nBytes) {
    std::string s = kHead;
    s += "[Keys]\n";
    for (size_t i = 0; s.size() + 64 < nBytes; ++i) s += "a=" + std::string(i % 50, 'v') + "\n";
    return s;
}

std::string Scramble(const std::string& strText) {
    std::string strOut;
    std::vector<char> vBuf(ENCODED_INI_ENCODED_LINE_SIZE);
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        nEnd = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        EncodeIniLine(strText.data() + nStart, static_cast<int>(nEnd - nStart), vBuf.data(),
                      static_cast<int>(vBuf.size()));
        strOut += vBuf.data();
        strOut += '\n';
        nStart = nEnd;
    }
    return strOut;
}

struct SResult {
    double fMs = 0;
    double fCpuMs = 0;  // the process's CPU time over the same span
    int nResult = -1;
};

double CpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// In a child: one load of the file, or its offer as an upgrade of the site
// whose rule file is strLocal.
SResult RunOnce(const std::string& strFile, const std::string& strLocal, bool bUpgrade) {
    SResult r;
    if (bUpgrade) {
        std::string strBody;
        {
            FILE* p = std::fopen(strFile.c_str(), "rb");
            if (p == nullptr) return r;
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) strBody.append(buf, n);
            std::fclose(p);
        }
        // Each run upgrades the site from Version 1.
        const std::string strHead = Scramble(kHead);
        CSiteConfigInfo site("B", 0);
        if (!kitholm::WriteFileAtomic(strLocal, strHead.data(), strHead.size()) ||
            site.LoadFromFile(strLocal.c_str()) != 0)
            return r;
        bool bUpgraded = false;
        const auto t0 = Clock::now();
        const double fCpu0 = CpuMs();
        r.nResult = site.CheckPSRUpgrade(strBody.c_str(), strBody.size() + 1, bUpgraded);
        r.fMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        r.fCpuMs = CpuMs() - fCpu0;
        if (r.nResult == 0 && !bUpgraded) r.nResult = 1;
        return r;
    }
    CSiteConfigInfo site("B", 0);
    const auto t0 = Clock::now();
    const double fCpu0 = CpuMs();
    r.nResult = site.LoadFromFile(strFile.c_str());
    r.fMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.fCpuMs = CpuMs() - fCpu0;
    return r;
}

// The load in a fresh process (this program again, with "--child"): its
// time, result and peak RSS in KiB.
SResult RunInChild(const char* szSelf, const std::string& strFile, const std::string& strLocal,
                   bool bUpgrade, long& lMaxRssKb) {
    int fds[2];
    SResult r;
    lMaxRssKb = 0;
    if (::pipe(fds) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl(szSelf, szSelf, "--child", strFile.c_str(), strLocal.c_str(), bUpgrade ? "1" : "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0 || ::read(fds[0], &r, sizeof r) != sizeof r) r = SResult();
    ::close(fds[0]);
    int nStatus = 0;
    struct rusage ru {};
    if (pid > 0) ::wait4(pid, &nStatus, 0, &ru);
    lMaxRssKb = ru.ru_maxrss;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        CLogger::Instance()->SetLogFile("/dev/null", 1);
        CLogger::Instance()->Stop();
        SResult r = RunOnce(argv[2], argv[3], argv[4][0] == '1');
        return ::write(STDOUT_FILENO, &r, sizeof r) == sizeof r ? 0 : 1;
    }
    std::vector<size_t> sizes;
    const char* szOnly = "";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            szOnly = argv[++i];
        else
            sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {64, 128, 256, 512};
    const std::string dir =
        std::filesystem::temp_directory_path() / ("qvbench-rule-file-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string strLocal = dir + "/local.psr";
    struct SShape {
        const char* szName;
        std::string (*make)(size_t);
        bool bScrambled;
        bool bUpgrade;
    };
    // The shapes that once took seconds to minutes, at the sizes asked for.
    const SShape grown[] = {
        {"one section of keys, plain", OneSectionOfKeys, false, false},
        {"many sections, plain", ManySections, false, false},
        {"one section of keys, scrambled", OneSectionOfKeys, true, false},
        {"one section of keys, scrambled upgrade", OneSectionOfKeys, true, true},
    };
    // The largest files the bounds let through: these must load, quickly.
    const SShape bound[] = {
        {"node sections at the bound, plain", NodeSectionsAtTheBound, false, false},
        {"node sections at the bound, scrambled", NodeSectionsAtTheBound, true, false},
        {"keys at the bound, plain", KeysAtTheBound, false, false},
        {"sections at the bound, plain", SectionsAtTheBound, false, false},
        {"one key rewritten, plain", OneKeyRewritten, false, false},
        {"keys at the bound, scrambled", KeysAtTheBound, true, false},
        {"sections at the bound, scrambled", SectionsAtTheBound, true, false},
        {"sections at the bound, scrambled upgrade", SectionsAtTheBound, true, true},
    };
    std::printf("%-42s %8s %9s %9s %9s %8s %9s  %s\n", "shape", "text KiB", "file KiB", "ms",
                "cpu ms", "us/KiB", "peak MiB", "result");
    auto run = [&](const SShape& shape, size_t nBytes) {
        if (std::strstr(shape.szName, szOnly) == nullptr) return;
        std::string strText = shape.make(nBytes);
        // The upgrade raises the Version so that the whole upgrade runs.
        if (shape.bUpgrade) strText.replace(strText.find("Version=1"), 9, "Version=2");
        const std::string strData = shape.bScrambled ? Scramble(strText) : strText;
        const std::string strFile = dir + (shape.bScrambled ? "/site.psr" : "/site.cfg");
        kitholm::WriteFileAtomic(strFile, strData.data(), strData.size());
        double fBest = 0, fBestCpu = 0;
        long lRss = 0;
        int nResult = -1;
        for (int i = 0; i < 3; ++i) {
            long lRunRss = 0;
            SResult r = RunInChild(argv[0], strFile, strLocal, shape.bUpgrade, lRunRss);
            fBest = i == 0 ? r.fMs : std::min(fBest, r.fMs);
            fBestCpu = i == 0 ? r.fCpuMs : std::min(fBestCpu, r.fCpuMs);
            lRss = std::max(lRss, lRunRss);
            nResult = r.nResult;
            if (r.fMs > 10000) break;
        }
        std::printf("%-42s %8.0f %9.0f %9.1f %9.1f %8.1f %9.1f  %s\n", shape.szName,
                    static_cast<double>(strText.size()) / 1024,
                    static_cast<double>(strData.size()) / 1024, fBest, fBestCpu,
                    fBest * 1000 / (static_cast<double>(strText.size()) / 1024),
                    static_cast<double>(lRss) / 1024,
                    nResult == 0   ? (shape.bUpgrade ? "upgraded" : "loaded")
                    : nResult == 1 ? "not newer"
                                   : "refused");
        std::fflush(stdout);
    };
    for (const SShape& shape : grown)
        for (size_t nKiB : sizes) run(shape, nKiB * 1024);
    for (const SShape& shape : bound) run(shape, RULE_FILE_MAX_TEXT_BYTES - 1024);
    std::filesystem::remove_all(dir);
    return 0;
}
