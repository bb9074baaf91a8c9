#include "quaverly/shell/TAppCfg.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/platform/ProgramHome.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/shell/TSecretBox.h"

namespace {

const int32_t kInfo = 2;

// Offsets in Fetchery's record.
const size_t kOffLogFileName = 0;
const size_t kOffLogLevel = 200;
const size_t kOffRecvUdpPort = 472;
const size_t kOffServerIP = 476;
const size_t kOffServerPort = 608;
const size_t kOffServerTimeout = 612;
const size_t kOffServerResendTimes = 616;
const size_t kOffClientVersion = 620;
const size_t kOffClientId = 624;
const size_t kOffChannel = 644;
const size_t kOffInstallTime = 648;
const size_t kOffHeartBeat = 652;
const size_t kOffFinalModeOne = 656;
const size_t kOffFinalModeTwo = 660;
const size_t kOffMinFileSizeReport = 664;
const size_t kOffMaxURLLengthReport = 668;
const size_t kOffKRSRecvUdpPort = 672;
const size_t kOffKRSServerIP = 676;
const size_t kOffKRSServerPort = 808;
const size_t kOffKRSServerTimeout = 812;
const size_t kOffKRSServerResendTimes = 816;
// Offsets in Siftery's record.
const size_t kOffSgLogLevel = 200;
const size_t kOffSgExpireTime = 212;

const char* BoolText(bool b) {
    return b ? "-1" : "0";
}

// A port outside its range takes the key's default: cutting it to 16 bits
// would send to some other port.
int32_t ReadPort(TIniFile& AIni, const char* ASection, const char* AKey, int32_t ADefault, int32_t AMin) {
    int32_t n = AIni.ReadInteger(ASection, AKey, ADefault);
    return (n < AMin || n > 65535) ? ADefault : n;
}

}  // namespace

std::string DefaultMusicLibraryFolder() {
    return UserMusicFolder() + "/" + Gbk("Quaverly乐库");
}

TAppCfg::TAppCfg(int32_t AChannel, std::string AProgramFolder, TPrompter* APrompter,
                 TDiskSerialSource ASerialSource)
    : m_nChannel(AChannel),
      m_sProgramFolder(std::move(AProgramFolder)),
      m_pPrompter(APrompter),
      m_SerialSource(std::move(ASerialSource)) {
    if (!m_sProgramFolder.empty() && m_sProgramFolder.back() != '/') m_sProgramFolder += '/';
    PutInt32(SifteryCfg.data(), kOffSgExpireTime, 3600);
    for (const char* rule : {"高质量的MP3文件", "高质量的WMA文件", "普通质量的MP3文件", "普通质量的WMA文件",
                             "任意质量MP3文件"})
        MIMusicRules.push_back(Gbk(rule));
}

void TAppCfg::PutInt32(uint8_t* ARecord, size_t AOffset, int32_t AValue) {
    uint32_t u = static_cast<uint32_t>(AValue);
    for (int i = 0; i < 4; ++i) ARecord[AOffset + i] = static_cast<uint8_t>(u >> (8 * i));
}

void TAppCfg::PutText(uint8_t* ARecord, size_t AOffset, const std::string& AText, size_t AMax) {
    size_t n = std::min(AText.size(), AMax);
    std::memset(ARecord + AOffset, 0, AMax + 1);
    std::memcpy(ARecord + AOffset, AText.data(), n);
}

void TAppCfg::ReadFromSysFile() {
    std::string sFile = SysFileName();
    std::string sNative = kitholm::NativePath(sFile);
    struct stat st {};
    if (::stat(sNative.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) ::chmod(sNative.c_str(), st.st_mode | S_IWUSR);
    TIniFile ini(sFile);
    WriteLog(kInfo, "(GUI)AppCfg start to read ini file in <TAppCfg.WriteToSysFile>");
    std::exception_ptr pError;
    try {
        ReadFromIniFile(ini);
        PutInt32(FetcheryCfg.data(), kOffChannel, m_nChannel);
        PutInt32(FetcheryCfg.data(), kOffClientVersion, m_nChannel * 1000 + 211);
        std::string sId;
        GetInstallationID(m_nChannel, sId, m_SerialSource);
        PutText(FetcheryCfg.data(), kOffClientId, sId, 16);
    } catch (...) {
        pError = std::current_exception();
    }
    bool bWritten = ini.UpdateFile();
    if (pError) std::rethrow_exception(pError);
    if (!bWritten) throw std::runtime_error("cannot write " + sFile);
}

void TAppCfg::WriteToSysFile() {
    std::string sFile = SysFileName();
    TIniFile ini(sFile);
    WriteLog(kInfo, "(GUI)AppCfg start to write ini file in <TAppCfg.WriteToSysFile>!");
    std::exception_ptr pError;
    try {
        WriteToIniFile(ini);
    } catch (...) {
        pError = std::current_exception();
    }
    bool bWritten = ini.UpdateFile();
    if (pError) std::rethrow_exception(pError);
    if (!bWritten) throw std::runtime_error("cannot write " + sFile);
}

void TAppCfg::ReadProxyPassword(TIniFile& AIni) {
    std::string sStored = AIni.ReadString("Download", "ProxyPassword", "");
    TGUIProxyConfig& proxy = MITaskDownloadCfg.ProxyConfig;
    proxy.ProxyPassword.clear();
    if (sStored.empty()) return;
    TSecretBox box(SecretKeyFileName());
    if (TSecretBox::IsProtected(sStored)) {
        if (!box.Unprotect(sStored, proxy.ProxyPassword))
            WriteLog(1, "(CFG) MITaskDownloadCfg.ProxyPassword cannot be opened and reads empty");
        return;
    }
    // A clear value stored earlier is taken and stored protected at once.
    proxy.ProxyPassword = sStored;
    AIni.WriteString("Download", "ProxyPassword", box.Protect(sStored));
}

void TAppCfg::ReadFromIniFile(TIniFile& AIni) {
    uint8_t* dg = FetcheryCfg.data();
    uint8_t* sg = SifteryCfg.data();

    std::string sLog = m_sProgramFolder + AIni.ReadString("Engine", "DGLogFileName", "DGEngineDebug.log");
    if (!sLog.empty()) PutText(dg, kOffLogFileName, sLog, 198);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.LogFileName: %s", sLog.c_str());
    sLog = m_sProgramFolder + AIni.ReadString("Engine", "SGLogFileName", "SGEngineDebug.log");
    if (!sLog.empty()) PutText(sg, kOffLogFileName, sLog, 198);
    WriteLogFmt(kInfo, "(CFG) SifteryProviderCfg.LogFileName: %s", sLog.c_str());
    int32_t n = AIni.ReadInteger("Engine", "TollamyLogLevel", 1);
    PutInt32(dg, kOffLogLevel, n);
    PutInt32(sg, kOffSgLogLevel, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg and SifteryProvider Log Level: %d", n);
    n = ReadPort(AIni, "Engine", "RecvUdpPort", 26668, 0);
    PutInt32(dg, kOffRecvUdpPort, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.RecvUdpPort: %d", n);
    // No maker's host is built in: nothing is sent until the file names one.
    std::string s = AIni.ReadString("Engine", "ServerIP", "");
    if (!s.empty()) PutText(dg, kOffServerIP, s, 128);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.ServerIP: %s", s.c_str());
    n = ReadPort(AIni, "Engine", "ServerPort", 27198, 1);
    PutInt32(dg, kOffServerPort, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.ServerPort: %d", n);
    n = AIni.ReadInteger("Engine", "ServerTimeout", 6);
    PutInt32(dg, kOffServerTimeout, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.ServerTimeout: %d", n);
    n = AIni.ReadInteger("Engine", "ServerRetryTimes", 3);
    PutInt32(dg, kOffServerResendTimes, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.ServerResendTimes: %d", n);
    s = AIni.ReadString("Engine", "KRSServerIP", "");
    if (!s.empty()) PutText(dg, kOffKRSServerIP, s, 128);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.KRSServerTalkCfg.ServerIP: %s", s.c_str());
    n = ReadPort(AIni, "Engine", "KRSServerPort", 28198, 1);
    PutInt32(dg, kOffKRSServerPort, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.KRSServerTalkCfg.ServerPort: %d", n);
    n = AIni.ReadInteger("Engine", "KRSServerTimeout", 6);
    PutInt32(dg, kOffKRSServerTimeout, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.KRSServerTalkCfg.ServerTimeout: %d", n);
    n = AIni.ReadInteger("Engine", "KRSServerRetryTimes", 3);
    PutInt32(dg, kOffKRSServerResendTimes, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.KRSServerTalkCfg.ServerResendTimes: %d", n);
    n = ReadPort(AIni, "Engine", "KRSServerRecvPort", 26779, 0);
    PutInt32(dg, kOffKRSRecvUdpPort, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.KRSServerTalkCfg.RecvUdpPort: %d", n);
    n = AIni.ReadInteger("Engine", "HeartBeatInterval", 1);
    PutInt32(dg, kOffHeartBeat, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.HeartBeatInternal: %d", n);
    n = AIni.ReadInteger("Engine", "MinFileSizeReport", 3145728);
    PutInt32(dg, kOffMinFileSizeReport, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.MinFileSizeReport: %d", n);
    n = AIni.ReadInteger("Engine", "MaxURLLengthReport", 398);
    PutInt32(dg, kOffMaxURLLengthReport, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.MaxURLLengthReport: %d", n);
    DownloadHost = AIni.ReadString("Engine", "DownloadHost", "");
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.DownloadHost: %s", DownloadHost.c_str());
    m_nInstallTime = AIni.ReadInteger("Engine", "InstallTime", 0);
    if (m_nInstallTime == 0) m_nInstallTime = static_cast<int32_t>(std::time(nullptr));
    PutInt32(dg, kOffInstallTime, m_nInstallTime);

    MaxProcessMITasks = AIni.ReadInteger("AppManager", "MaxProcessMITasks", 5);
    if (MaxProcessMITasks < 0 || MaxProcessMITasks > 100) MaxProcessMITasks = 5;
    MaxProcessGUIDGTasks = MaxProcessMITasks * 3;
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.nMaxProcessMITasks: %d", MaxProcessMITasks);
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.nMaxProcessGUIDGTasks: %d", MaxProcessGUIDGTasks);
    SysParserPath = AIni.ReadString("AppManager", "SysParserPath", m_sProgramFolder + "Parser");
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.sSysParserPath: %s", SysParserPath.c_str());
    SysMetaInfoPath = AIni.ReadString("AppManager", "SysMetaInfoPath", m_sProgramFolder + "MetaInfo");
    for (int i = 0; i < kAttachedFolderCount; ++i) {
        std::string sValue = AIni.ReadString("AppManager", "SysMIAttachedFilePath" + std::to_string(i), "");
        bool bHeld = false;
        for (const std::string& held : SysMIAttachedFilePath) bHeld = bHeld || held == sValue;
        if (!bHeld) SysMIAttachedFilePath[static_cast<size_t>(i)] = sValue;
    }
    if (SysMIAttachedFilePath[0].empty()) SysMIAttachedFilePath[0] = DefaultMusicLibraryFolder();
    MusicFileNameRule = AIni.ReadInteger("AppManager", "MusicFileNameRule", 0);
    if (MusicFileNameRule < 0 || MusicFileNameRule > 2) MusicFileNameRule = 0;
    WriteLogFmt(kInfo, "(CFG) MusicFileNameRule: %d", MusicFileNameRule);
    MusicStoreDirRule = AIni.ReadInteger("AppManager", "MusicStoreDirRule", 0);
    if (MusicStoreDirRule < 0 || MusicStoreDirRule > 1) MusicStoreDirRule = 0;
    WriteLogFmt(kInfo, "(CFG) MusicDirStoreRule: %d", MusicStoreDirRule);
    BackupOfflineData = AIni.ReadBool("AppManager", "BackupOfflineData", false);
    OffLineMetaInfoScanInterval = AIni.ReadInteger("AppManager", "OffLineMetaInfoScanInterval", 720);
    IgnoreKRSCheckHealth = AIni.ReadBool("AppManager", "IgnoreKRSCheckHealth", false);
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.BackupOfflineData: %s", BoolText(BackupOfflineData));
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.OffLineMetaInfoScanInterval: %d", OffLineMetaInfoScanInterval);
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.IgnoreKRSCheckHealth: %s", BoolText(IgnoreKRSCheckHealth));

    TMITaskDownlaodFileCfg& dl = MITaskDownloadCfg;
    dl.SplitMaxBlockNum = AIni.ReadInteger("Download", "SplitMaxBlockNum", 5);
    if (dl.SplitMaxBlockNum < 1 || dl.SplitMaxBlockNum > 10) dl.SplitMaxBlockNum = 5;
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.SplitMaxBlockNum: %d", dl.SplitMaxBlockNum);
    dl.ConnectTimeOut = AIni.ReadInteger("Download", "ConnectTimeOut", 60);
    if (dl.ConnectTimeOut < 60 || dl.ConnectTimeOut > 600) dl.ConnectTimeOut = 60;
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.ConnectTimeOut: %d", dl.ConnectTimeOut);
    dl.RetryTimes = AIni.ReadInteger("Download", "RetryTimes", 3);
    if (dl.RetryTimes < 3) dl.RetryTimes = 3;
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.RetryTimes: %d", dl.RetryTimes);
    TGUIProxyConfig& proxy = dl.ProxyConfig;
    proxy.UserProxy = AIni.ReadBool("Download", "UserProxy", false);
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.UserProxy: %s", BoolText(proxy.UserProxy));
    proxy.UserIEProxy = AIni.ReadBool("Download", "UserIEProxy", true);
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.UserIEProxy: %s", BoolText(proxy.UserIEProxy));
    proxy.ProxyServerIP = AIni.ReadString("Download", "ProxyServerIP", "");
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.ProxyServerIP: %s", proxy.ProxyServerIP.c_str());
    proxy.ProxyPort = ReadPort(AIni, "Download", "ProxyPort", 8080, 1);
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.ProxyPort: %d", proxy.ProxyPort);
    proxy.ProxyUserName = AIni.ReadString("Download", "ProxyUserName", "");
    ReadProxyPassword(AIni);
    dl.FinalMode = AIni.ReadBool("Download", "FinalMode", true);
    if (dl.FinalMode) {
        PutInt32(dg, kOffFinalModeOne, 2);
        PutInt32(dg, kOffFinalModeTwo, 10);
    }
    WriteLogFmt(kInfo, "(CFG) MITaskDownloadCfg.FinalMode: %s", BoolText(dl.FinalMode));
    dl.P2SPMode = AIni.ReadBool("Download", "P2SPMode", true);

    std::vector<std::string> rules;
    for (int i = 0; i < 10; ++i) {
        std::string sRule = Trim(AIni.ReadString("MIMusicRuleGroup", "MIMusic_MatchRule" + std::to_string(i), ""));
        if (sRule.empty()) continue;
        bool bHeld = false;
        for (const std::string& held : rules) bHeld = bHeld || held == sRule;
        if (bHeld) continue;
        rules.push_back(sRule);
        WriteLogFmt(kInfo, "(CFG) CurDynamicNodeCfgInfo%d: %s", static_cast<int>(rules.size() - 1), sRule.c_str());
    }
    if (!rules.empty()) MIMusicRules = std::move(rules);
    RuleChanged = AIni.ReadBool("MIMusicRuleGroup", "RuleChanged", false);
    if (RuleChanged) {
        // Site data built with the old rules is of no use any more.
        ForceClearDirectory(m_sProgramFolder + "sgdata");
        RuleChanged = false;
        AIni.WriteBool("MIMusicRuleGroup", "RuleChanged", false);
    }

    UpgradePublicKey = AIni.ReadString("Upgrade", "UpgradePublicKey", "");
    HelpURL = AIni.ReadString("Links", "HelpURL", "");
    BlogURL = AIni.ReadString("Links", "BlogURL", "");
    SiteURL = AIni.ReadString("Links", "SiteURL", "");
    UseOtherPlayer = AIni.ReadBool("Player", "UseOtherPlayer", false);
    OtherPlayerPath = AIni.ReadString("Player", "OtherPlayerPath", "");

    AutoRunFirstSuggest = AIni.ReadBool("OperationHint", "AutoRunFirstSuggest", true);
    AutoRunPauseSuggest = AIni.ReadBool("OperationHint", "AutoRunPauseSuggest", true);
    AutoRunAllSuggest = AIni.ReadBool("OperationHint", "AutoRunAllSuggest", false);
    AutoRunAllMode = AIni.ReadInteger("OperationHint", "AutoRunAllMode", 1);
    AutoRunAllCounts = AIni.ReadInteger("OperationHint", "AutoRunAllCounts", 65535);
    if (BackupOfflineData) {
        AutoRunAllSuggest = true;
        AutoRunAllMode = 1;
        AutoRunAllCounts = 0;
    }
    AutoRunBreakPointerGuide = AIni.ReadString("OperationHint", "AutoRunBreakPointerGuide", "");
    AutoRunBreakPointerMI = AIni.ReadString("OperationHint", "AutoRunBreakPointerMI", "");
    if (AutoRunAllSuggest && !AutoRunBreakPointerGuide.empty() && m_pPrompter != nullptr) {
        int32_t nAnswer = m_pPrompter->MessageBox(Gbk("系统发现上次自动运行存在断点，是否从断点继续运行！"),
                                                  Gbk("友情提示"), MB_OKCANCEL | MB_ICONQUESTION);
        if (nAnswer != IDOK) {
            AutoRunBreakPointerGuide.clear();
            AutoRunBreakPointerMI.clear();
        }
    }
    DeleteHint = AIni.ReadBool("OperationHint", "DeleteHint", true);
    ExitHint = AIni.ReadBool("OperationHint", "ExitHint", true);
    ReDownloadHint = AIni.ReadBool("OperationHint", "ReDownloadHint", true);
    DownloadFailHint = AIni.ReadBool("OperationHint", "DownloadFailHint", true);
    ShowWhatsNew = AIni.ReadBool("OperationHint", "ShowWhatsNew", true);
    if (AutoRunAllSuggest) {
        AutoRunFirstSuggest = false;
        AutoRunPauseSuggest = false;
        DownloadFailHint = false;
    }
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.AutoRunFirstSuggest: %s", BoolText(AutoRunFirstSuggest));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.AutoRunAllSuggest: %s", BoolText(AutoRunAllSuggest));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.AutoRunAllMode: %s", std::to_string(AutoRunAllMode).c_str());
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.AutoRunAllCounts: %s", std::to_string(AutoRunAllCounts).c_str());
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.AutoRunPauseSuggest: %s", BoolText(AutoRunPauseSuggest));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.DeleteHint: %s", BoolText(DeleteHint));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.ExitHint: %s", BoolText(ExitHint));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.ReDownloadHint: %s", BoolText(ReDownloadHint));
    WriteLogFmt(kInfo, "(CFG) OperationHintCfgInfo.DownloadFailHint: %s", BoolText(DownloadFailHint));
}

void TAppCfg::WriteToIniFile(TIniFile& AIni) {
    AIni.WriteInteger("Engine", "InstallTime", m_nInstallTime);
    AIni.WriteInteger("AppManager", "MaxProcessMITasks", MaxProcessMITasks);
    for (int i = 0; i < kAttachedFolderCount; ++i)
        AIni.WriteString("AppManager", "SysMIAttachedFilePath" + std::to_string(i),
                         SysMIAttachedFilePath[static_cast<size_t>(i)]);
    AIni.WriteInteger("AppManager", "MusicFileNameRule", MusicFileNameRule);
    AIni.WriteInteger("AppManager", "MusicStoreDirRule", MusicStoreDirRule);
    const TMITaskDownlaodFileCfg& dl = MITaskDownloadCfg;
    const TGUIProxyConfig& proxy = dl.ProxyConfig;
    AIni.WriteInteger("Download", "SplitMaxBlockNum", dl.SplitMaxBlockNum);
    AIni.WriteInteger("Download", "ConnectTimeOut", dl.ConnectTimeOut);
    AIni.WriteInteger("Download", "RetryTimes", dl.RetryTimes);
    AIni.WriteBool("Download", "UserProxy", proxy.UserProxy);
    AIni.WriteBool("Download", "UserIEProxy", proxy.UserIEProxy);
    AIni.WriteString("Download", "ProxyServerIP", proxy.ProxyServerIP);
    AIni.WriteInteger("Download", "ProxyPort", proxy.ProxyPort);
    AIni.WriteString("Download", "ProxyUserName", proxy.ProxyUserName);
    std::string sStored;
    if (!proxy.ProxyPassword.empty()) {
        sStored = TSecretBox(SecretKeyFileName()).Protect(proxy.ProxyPassword);
        if (sStored.empty()) WriteLog(1, "(CFG) MITaskDownloadCfg.ProxyPassword cannot be protected and is not stored");
    }
    AIni.WriteString("Download", "ProxyPassword", sStored);
    AIni.WriteBool("Download", "FinalMode", dl.FinalMode);
    AIni.WriteBool("Download", "P2SPMode", dl.P2SPMode);
    AIni.WriteBool("MIMusicRuleGroup", "RuleChanged", RuleChanged);
    for (size_t i = 0; i < 10; ++i)
        AIni.WriteString("MIMusicRuleGroup", "MIMusic_MatchRule" + std::to_string(i),
                         i < MIMusicRules.size() ? MIMusicRules[i] : std::string());
    AIni.WriteBool("OperationHint", "AutoRunFirstSuggest", AutoRunFirstSuggest);
    AIni.WriteBool("OperationHint", "AutoRunPauseSuggest", AutoRunPauseSuggest);
    AIni.WriteBool("OperationHint", "DownloadFailHint", DownloadFailHint);
    AIni.WriteBool("OperationHint", "DeleteHint", DeleteHint);
    AIni.WriteBool("OperationHint", "ExitHint", ExitHint);
    AIni.WriteBool("OperationHint", "ReDownloadHint", ReDownloadHint);
    AIni.WriteBool("OperationHint", "ShowWhatsNew", ShowWhatsNew);
    AIni.WriteBool("Player", "UseOtherPlayer", UseOtherPlayer);
    AIni.WriteString("Player", "OtherPlayerPath", OtherPlayerPath);
}

std::string TAppCfg::ClientId() const {
    const char* p = reinterpret_cast<const char*>(FetcheryCfg.data()) + kOffClientId;
    return std::string(p, ::strnlen(p, 16));
}
