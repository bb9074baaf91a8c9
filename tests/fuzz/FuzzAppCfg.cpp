// The program's settings file ("cfg/AppManager.dat") as a damaged disk, an
// old version or another program may leave it: read at start (ports,
// time-outs, hosts, library folders, rules, the upgrade key and the stored
// proxy password, which is opened with the user's key), written straight
// back, written again at the end and read once more. The whole input is also
// offered to the secret box as a stored value.
//
// Checks beyond the sanitizers: ports, time-outs and counts in range; settings read from what the program itself wrote are the
// settings it wrote (nothing changes from one start to the next); a value the
// box protects opens to itself.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TSecretBox.h"
#include "support/TempDir.h"

namespace {

qvtest::TempDir* g_pHome = nullptr;
std::string g_sFolder;

void Check(bool b) {
    if (!b) __builtin_trap();
}

bool WriteFile(const std::string& sPath, const void* p, size_t n) {
    FILE* f = std::fopen(sPath.c_str(), "wb");
    if (f == nullptr) return false;
    bool bOk = std::fwrite(p, 1, n, f) == n;
    return std::fclose(f) == 0 && bOk;
}

TAppCfg* ReadSettings() {
    auto* pCfg = new TAppCfg(7, g_sFolder, nullptr, [] { return std::string("FUZZ01"); });
    try {
        pCfg->ReadFromSysFile();
    } catch (...) {
        delete pCfg;
        return nullptr;
    }
    return pCfg;
}

// What must read back as it was written.
void CheckSame(const TAppCfg& a, const TAppCfg& b) {
    Check(a.FetcheryCfg == b.FetcheryCfg);
    Check(a.SifteryCfg == b.SifteryCfg);
    Check(a.MaxProcessMITasks == b.MaxProcessMITasks);
    Check(a.SysParserPath == b.SysParserPath);
    Check(a.SysMetaInfoPath == b.SysMetaInfoPath);
    Check(a.SysMIAttachedFilePath == b.SysMIAttachedFilePath);
    Check(a.MusicFileNameRule == b.MusicFileNameRule);
    Check(a.MusicStoreDirRule == b.MusicStoreDirRule);
    const TMITaskDownlaodFileCfg& x = a.MITaskDownloadCfg;
    const TMITaskDownlaodFileCfg& y = b.MITaskDownloadCfg;
    Check(x.SplitMaxBlockNum == y.SplitMaxBlockNum && x.ConnectTimeOut == y.ConnectTimeOut &&
          x.RetryTimes == y.RetryTimes && x.FinalMode == y.FinalMode);
    Check(x.ProxyConfig.UserProxy == y.ProxyConfig.UserProxy &&
          x.ProxyConfig.ProxyServerIP == y.ProxyConfig.ProxyServerIP &&
          x.ProxyConfig.ProxyPort == y.ProxyConfig.ProxyPort &&
          x.ProxyConfig.ProxyUserName == y.ProxyConfig.ProxyUserName &&
          x.ProxyConfig.ProxyPassword == y.ProxyConfig.ProxyPassword);
    Check(a.MIMusicRules == b.MIMusicRules);
    Check(a.UpgradePublicKey == b.UpgradePublicKey && a.DownloadHost == b.DownloadHost);
    Check(a.OtherPlayerPath == b.OtherPlayerPath && a.UseOtherPlayer == b.UseOtherPlayer);
    Check(a.AutoRunBreakPointerGuide == b.AutoRunBreakPointerGuide);
}

void CheckRanges(const TAppCfg& c) {
    const TMITaskDownlaodFileCfg& d = c.MITaskDownloadCfg;
    Check(d.SplitMaxBlockNum >= 1 && d.SplitMaxBlockNum <= 10);
    Check(d.ConnectTimeOut >= 60 && d.ConnectTimeOut <= 600);
    Check(d.ProxyConfig.ProxyPort >= 1 && d.ProxyConfig.ProxyPort <= 65535);
    Check(c.MaxProcessMITasks >= 0 && c.MaxProcessMITasks <= 100);
    Check(c.MusicFileNameRule >= 0 && c.MusicFileNameRule <= 2);
    Check(!c.SysMIAttachedFilePath[0].empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_pHome = new qvtest::TempDir();
    g_sFolder = g_pHome->path() + "/";
    ::mkdir((*g_pHome / "cfg").c_str(), 0700);
    // A fixed key, so that seeds can carry values the box really opens.
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (!WriteFile(*g_pHome / "cfg/secret.key", key, sizeof key)) std::abort();
    std::atexit([] { delete g_pHome; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sInput(reinterpret_cast<const char*>(data), size);
    TSecretBox box(*g_pHome / "cfg/secret.key");
    std::string sClear;
    if (box.Unprotect(sInput, sClear)) Check(sClear.size() + 40 <= sInput.size());
    if (size <= 256) {
        std::string sStored = box.Protect(sInput);
        Check(!sStored.empty() && box.Unprotect(sStored, sClear) && sClear == sInput);
    }

    const std::string sFile = *g_pHome / "cfg/AppManager.dat";
    if (!WriteFile(sFile, data, size)) return 0;
    TAppCfg* pFirst = ReadSettings();
    if (pFirst == nullptr) return 0;
    CheckRanges(*pFirst);
    try {
        pFirst->WriteToSysFile();
    } catch (...) {
        delete pFirst;
        return 0;
    }
    TAppCfg* pSecond = ReadSettings();
    Check(pSecond != nullptr);
    CheckSame(*pFirst, *pSecond);
    delete pSecond;
    delete pFirst;
    return 0;
}
