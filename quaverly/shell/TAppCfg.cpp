/*
 * Loads the program's settings from an ini file into plain fields and into two fixed-layout byte
 * records for the engines, and writes the changeable ones back. ReadFromSysFile opens the file,
 * lets ReadFromIniFile run one reader per group, adds the values that come from the channel and
 * the installation, and saves the changes the readers made. Most readers describe their keys in a
 * table of field pointers that ReadSettings fills and LogSettings prints. WriteToSysFile depends
 * on an earlier successful ReadFromSysFile on the same object and throws without one. Failures to
 * read or write the file reach the caller as exceptions.
 */
#include "quaverly/shell/TAppCfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <variant>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/platform/ProgramHome.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/shell/TSecretBox.h"

namespace {

// Log level of the ordinary lines here; failures are logged with level 1.
const int32_t kInfo = 2;

// Offsets in Fetchery's record.
const size_t kOffLogFileName = 0;
const size_t kOffLogLevel = 200;
const size_t kOffRecvUdpPort = 472;
// A host is stored with at most 128 bytes and a closing zero, so it fills 476 to 604 and stays
// clear of the port at 608. The second host at 676 has the same room before 808.
const size_t kOffServerIP = 476;
const size_t kOffServerPort = 608;
const size_t kOffServerTimeout = 612;
const size_t kOffServerResendTimes = 616;
const size_t kOffClientVersion = 620;
// Sixteen bytes of id and a closing zero end at 640, before the channel at 644.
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

// A value of Fetchery's record. An integer outside [Min, Max] takes the
// default (a port cut to 16 bits would send to some other port).
struct TEngineSetting {
    const char* Key;
    // True for a row read as text; such a row leaves Default, Min and Max unused.
    bool Text;
    int32_t Default;
    int32_t Min;
    int32_t Max;
    size_t Offset;
    const char* LogName;
};

// With these two as limits no int32_t is outside the range, so the value of the file is taken as
// it is.
const int32_t kNoMin = INT32_MIN;
const int32_t kNoMax = INT32_MAX;

// No maker's host is built in: nothing is sent until the file names one.
const TEngineSetting kEngineSettings[] = {
    {"RecvUdpPort", false, 26668, 0, 65535, kOffRecvUdpPort, "FetcheryProviderCfg.RecvUdpPort"},
    {"ServerIP", true, 0, 0, 0, kOffServerIP, "FetcheryProviderCfg.ServerIP"},
    {"ServerPort", false, 27198, 1, 65535, kOffServerPort, "FetcheryProviderCfg.ServerPort"},
    {"ServerTimeout", false, 6, kNoMin, kNoMax, kOffServerTimeout,
     "FetcheryProviderCfg.ServerTimeout"},
    {"ServerRetryTimes", false, 3, kNoMin, kNoMax, kOffServerResendTimes,
     "FetcheryProviderCfg.ServerResendTimes"},
    {"KRSServerIP", true, 0, 0, 0, kOffKRSServerIP,
     "FetcheryProviderCfg.KRSServerTalkCfg.ServerIP"},
    {"KRSServerPort", false, 28198, 1, 65535, kOffKRSServerPort,
     "FetcheryProviderCfg.KRSServerTalkCfg.ServerPort"},
    {"KRSServerTimeout", false, 6, kNoMin, kNoMax, kOffKRSServerTimeout,
     "FetcheryProviderCfg.KRSServerTalkCfg.ServerTimeout"},
    {"KRSServerRetryTimes", false, 3, kNoMin, kNoMax, kOffKRSServerResendTimes,
     "FetcheryProviderCfg.KRSServerTalkCfg.ServerResendTimes"},
    {"KRSServerRecvPort", false, 26779, 0, 65535, kOffKRSRecvUdpPort,
     "FetcheryProviderCfg.KRSServerTalkCfg.RecvUdpPort"},
    {"HeartBeatInterval", false, 1, kNoMin, kNoMax, kOffHeartBeat,
     "FetcheryProviderCfg.HeartBeatInternal"},
    {"MinFileSizeReport", false, 3145728, kNoMin, kNoMax, kOffMinFileSizeReport,
     "FetcheryProviderCfg.MinFileSizeReport"},
    {"MaxURLLengthReport", false, 398, kNoMin, kNoMax, kOffMaxURLLengthReport,
     "FetcheryProviderCfg.MaxURLLengthReport"},
};

// A setting of the file and the field it fills. No section and key: a value
// worked out from others, only logged. Texts default to empty; an integer
// outside [Min, Max] takes the default. No log name: not logged.
struct TSetting {
    // The limits come after the log name, so a row with limits has to give a log name as well.
    TSetting(const char* ASection, const char* AKey, int32_t* AField, int32_t ADefault,
             const char* ALogName = nullptr, int32_t AMin = kNoMin, int32_t AMax = kNoMax)
        : Section(ASection),
          Key(AKey),
          Field(AField),
          Default(ADefault),
          Min(AMin),
          Max(AMax),
          LogName(ALogName) {}
    // The default is kept as 1 or 0 in the integer member, and ReadSettings turns it back into a
    // bool.
    TSetting(const char* ASection, const char* AKey, bool* AField, bool ADefault,
             const char* ALogName = nullptr)
        : Section(ASection),
          Key(AKey),
          Field(AField),
          Default(ADefault ? 1 : 0),
          LogName(ALogName) {}
    TSetting(const char* ASection, const char* AKey, std::string* AField,
             const char* ALogName = nullptr)
        : Section(ASection), Key(AKey), Field(AField), LogName(ALogName) {}

    // Null together with Key for a row that is only logged.
    const char* Section;
    const char* Key;
    // Points into the settings object, which has to outlive the table. The type of the pointer
    // decides how the row is read and printed, so a row needs no separate type mark.
    std::variant<int32_t*, bool*, std::string*> Field;
    int32_t Default = 0;
    int32_t Min = kNoMin;
    int32_t Max = kNoMax;
    const char* LogName;
};

// Prints each value through its pointer at the moment of the call, not as it was read. A reader
// that adjusts fields afterwards therefore reads with ALog false and calls this at its end.
void LogSettings(const std::vector<TSetting>& ASettings) {
    for (const TSetting& setting : ASettings) {
        if (setting.LogName == nullptr) continue;
        if (int32_t* const* pInt = std::get_if<int32_t*>(&setting.Field))
            WriteLogFmt(kInfo, "(CFG) %s: %d", setting.LogName, **pInt);
        else if (bool* const* pFlag = std::get_if<bool*>(&setting.Field))
            WriteLogFmt(kInfo, "(CFG) %s: %s", setting.LogName, BoolText(**pFlag));
        else
            WriteLogFmt(kInfo, "(CFG) %s: %s", setting.LogName,
                        std::get<std::string*>(setting.Field)->c_str());
    }
}

// Fills each field from the file, then logs them unless ALog is false.
void ReadSettings(TIniFile& AIni, const std::vector<TSetting>& ASettings, bool ALog = true) {
    for (const TSetting& setting : ASettings) {
        // A worked-out row has nothing to look up; its field is left for the caller to set.
        if (setting.Key == nullptr) continue;
        if (int32_t* const* pInt = std::get_if<int32_t*>(&setting.Field)) {
            // The value is replaced by the default, not moved to the nearest limit:
            // SplitMaxBlockNum has the range 1 to 10 and the default 5, so 12 in the file gives 5,
            // not 10.
            const int32_t n = AIni.ReadInteger(setting.Section, setting.Key, setting.Default);
            **pInt = n < setting.Min || n > setting.Max ? setting.Default : n;
        } else if (bool* const* pFlag = std::get_if<bool*>(&setting.Field)) {
            **pFlag = AIni.ReadBool(setting.Section, setting.Key, setting.Default != 0);
        } else {
            *std::get<std::string*>(setting.Field) =
                AIni.ReadString(setting.Section, setting.Key, "");
        }
    }
    if (ALog) LogSettings(ASettings);
}

}  // namespace

// The path is GBK, like the other paths held here. ReadAppManagerSettings uses it when the first
// library folder is empty.
std::string DefaultMusicLibraryFolder() {
    return UserMusicFolder() + "/" + Gbk("Quaverly乐库");
}

// Only prepares defaults; no file is touched before ReadFromSysFile. APrompter may be null, and
// then ReadOperationHints asks nothing.
TAppCfg::TAppCfg(int32_t AChannel, std::string AProgramFolder, TPrompter* APrompter,
                 TDiskSerialSource ASerialSource)
    : m_nChannel(AChannel),
      m_sProgramFolder(std::move(AProgramFolder)),
      m_pPrompter(APrompter),
      m_SerialSource(std::move(ASerialSource)) {
    // Later code appends file names directly, so the folder has to end in a slash. An empty folder
    // stays empty, since a slash alone would turn relative names into names under the root.
    if (!m_sProgramFolder.empty() && m_sProgramFolder.back() != '/') m_sProgramFolder += '/';
    // No key of the file sets this value, so it is put into the record once, here.
    PutInt32(SifteryCfg.data(), kOffSgExpireTime, 3600);
    // These rules stay in force unless ReadMusicRules finds at least one usable rule in the file.
    for (const char* rule : {"高质量的MP3文件", "高质量的WMA文件", "普通质量的MP3文件", "普通质量的WMA文件",
                             "任意质量MP3文件"})
        MIMusicRules.push_back(Gbk(rule));
}

// Writes the lowest byte first whatever the machine's own byte order, and needs no alignment of
// the offset: 7211 (0x1C2B) becomes 2B 1C 00 00. The caller answers for four bytes being there at
// AOffset.
void TAppCfg::PutInt32(uint8_t* ARecord, size_t AOffset, int32_t AValue) {
    uint32_t u = static_cast<uint32_t>(AValue);
    for (int i = 0; i < 4; ++i) ARecord[AOffset + i] = static_cast<uint8_t>(u >> (8 * i));
}

// Clears AMax + 1 bytes before copying, so a shorter text leaves no tail of a longer one and a
// zero always follows the text. The field must therefore have room for AMax + 1 bytes; a longer
// text is cut to AMax.
void TAppCfg::PutText(uint8_t* ARecord, size_t AOffset, const std::string& AText, size_t AMax) {
    size_t n = std::min(AText.size(), AMax);
    std::memset(ARecord + AOffset, 0, AMax + 1);
    std::memcpy(ARecord + AOffset, AText.data(), n);
}

// Reads the settings and also writes the file, because readers change it: a clear password is
// stored protected and a handled RuleChanged is reset. Throws EAppCfgReadError or
// EAppCfgWriteError, or passes on what a reader threw.
void TAppCfg::ReadFromSysFile() {
    std::string sFile = SysFileName();
    // A run killed while it wrote the settings left its temporary file; this
    // run, the only one, writes none yet.
    if (const int nLeft = kitholm::RemoveTemporariesOf(sFile); nLeft > 0)
        WriteLogFmt(kInfo,
                    "(GUI)AppCfg removed %d temporary file(s) of a cut write of %s "
                    "<TAppCfg.ReadFromSysFile>",
                    nLeft, sFile.c_str());
    TIniFile ini(sFile);
    // ReadFailed throws, so m_bFileRead stays unset on a first read that fails, and a later
    // WriteToSysFile will not put defaults over a file that could not be read.
    if (ini.ReadError() != 0) ReadFailed("TAppCfg.ReadFromSysFile", ini.ReadError());
    m_bFileRead = true;
    std::string sNative = kitholm::NativePath(sFile);
    struct stat st {};
    // Gives the owner write permission where it is missing, keeping the other mode bits, before
    // the update below. A failure here is not reported; it would show in the result of UpdateFile.
    if (::stat(sNative.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) ::chmod(sNative.c_str(), st.st_mode | S_IWUSR);
    WriteLog(kInfo, "(GUI)AppCfg start to read ini file in <TAppCfg.WriteToSysFile>");
    std::exception_ptr pError;
    try {
        ReadFromIniFile(ini);
        PutInt32(FetcheryCfg.data(), kOffChannel, m_nChannel);
        // Channel 7, for example, gives 7 * 1000 + 211 = 7211.
        PutInt32(FetcheryCfg.data(), kOffClientVersion, m_nChannel * 1000 + 211);
        std::string sId;
        GetInstallationID(m_nChannel, sId, m_SerialSource);
        // Comes after the readers, as do the channel and the version, so these three are missing
        // from the record when a reader throws.
        PutText(FetcheryCfg.data(), kOffClientId, sId, 16);
    } catch (...) {
        // Held back so that the changes made before the failure are still saved; it is thrown
        // again after the update.
        pError = std::current_exception();
    }
    const bool bWritten = ini.UpdateFile();
    // Taken at once, since any later call may change errno.
    const int nWriteError = errno;
    // A reader's exception goes before a write error; when both happen, only the first is
    // reported.
    if (pError) std::rethrow_exception(pError);
    if (!bWritten) WriteFailed("TAppCfg.ReadFromSysFile", nWriteError);
}

// Opens the file anew, so WriteToIniFile sets its keys over the file's present content instead of
// over what was read at the start. Follows the same pattern as the read: save what was set, then
// report the first failure.
void TAppCfg::WriteToSysFile() {
    std::string sFile = SysFileName();
    // Without a successful read the fields hold only defaults, and writing them would replace the
    // user's settings.
    if (!m_bFileRead) {
        WriteLogFmt(1, "(GUI)AppCfg did not read %s and does not write it <TAppCfg.WriteToSysFile>",
                    sFile.c_str());
        throw EAppCfgWriteError("the settings were not read from " + sFile);
    }
    TIniFile ini(sFile);
    if (ini.ReadError() != 0) ReadFailed("TAppCfg.WriteToSysFile", ini.ReadError());
    WriteLog(kInfo, "(GUI)AppCfg start to write ini file in <TAppCfg.WriteToSysFile>!");
    std::exception_ptr pError;
    try {
        WriteToIniFile(ini);
    } catch (...) {
        pError = std::current_exception();
    }
    const bool bWritten = ini.UpdateFile();
    const int nWriteError = errno;
    if (pError) std::rethrow_exception(pError);
    if (!bWritten) WriteFailed("TAppCfg.WriteToSysFile", nWriteError);
}

// Does not return: it logs and throws. The error number comes as an argument because logging may
// change errno before the exception's text is built.
void TAppCfg::ReadFailed(const char* AWhere, int AErrno) const {
    const std::string sFile = SysFileName();
    WriteLogFmt(1, "(GUI)AppCfg cannot read %s: %s; it is left as it is <%s>", sFile.c_str(),
                std::strerror(AErrno), AWhere);
    throw EAppCfgReadError("cannot read " + sFile + ": " + std::strerror(AErrno));
}

// Like ReadFailed, it ends every call with a throw, so callers need no return after it.
void TAppCfg::WriteFailed(const char* AWhere, int AErrno) const {
    const std::string sFile = SysFileName();
    WriteLogFmt(1, "(GUI)AppCfg cannot write %s: %s <%s>", sFile.c_str(), std::strerror(AErrno), AWhere);
    throw EAppCfgWriteError("cannot write " + sFile + ": " + std::strerror(AErrno));
}

// Handles three forms of the stored value: empty gives no password, a protected one is opened with
// the key file, and any other text is taken as a clear password. The password itself is not
// logged.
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
    // Changes only AIni; the file gets it with the UpdateFile call in ReadFromSysFile.
    AIni.WriteString("Download", "ProxyPassword", box.Protect(sStored));
}

// The order matters: ReadAppManagerSettings has to run before ReadOperationHints, which decides by
// BackupOfflineData.
void TAppCfg::ReadFromIniFile(TIniFile& AIni) {
    ReadEngineSettings(AIni);
    ReadAppManagerSettings(AIni);
    ReadDownloadSettings(AIni);
    ReadMusicRules(AIni);
    const std::vector<TSetting> readOnlyAndPlayer = {
        {"Upgrade", "UpgradePublicKey", &UpgradePublicKey},
        {"Links", "HelpURL", &HelpURL},
        {"Links", "BlogURL", &BlogURL},
        {"Links", "SiteURL", &SiteURL},
        {"Player", "UseOtherPlayer", &UseOtherPlayer, false},
        {"Player", "OtherPlayerPath", &OtherPlayerPath},
    };
    // These rows have no log names, so the call logs nothing. The key and the three links are not
    // written by WriteToIniFile and change only by editing the file; the two player values are
    // written back.
    ReadSettings(AIni, readOnlyAndPlayer);
    ReadOperationHints(AIni);
}

// Fills the engine records straight from the file; apart from DownloadHost and the install time,
// the values have no field of their own here.
void TAppCfg::ReadEngineSettings(TIniFile& AIni) {
    uint8_t* dg = FetcheryCfg.data();
    uint8_t* sg = SifteryCfg.data();
    // The name in the file is appended to the program folder, so with the folder /opt/q/ and no
    // key the log is /opt/q/DGEngineDebug.log.
    std::string sLog = m_sProgramFolder + AIni.ReadString("Engine", "DGLogFileName", "DGEngineDebug.log");
    if (!sLog.empty()) PutText(dg, kOffLogFileName, sLog, 198);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg.LogFileName: %s", sLog.c_str());
    sLog = m_sProgramFolder + AIni.ReadString("Engine", "SGLogFileName", "SGEngineDebug.log");
    if (!sLog.empty()) PutText(sg, kOffLogFileName, sLog, 198);
    WriteLogFmt(kInfo, "(CFG) SifteryProviderCfg.LogFileName: %s", sLog.c_str());
    int32_t n = AIni.ReadInteger("Engine", "TollamyLogLevel", 1);
    // One key sets the level of both engines.
    PutInt32(dg, kOffLogLevel, n);
    PutInt32(sg, kOffSgLogLevel, n);
    WriteLogFmt(kInfo, "(CFG) FetcheryProviderCfg and SifteryProvider Log Level: %d", n);
    for (const TEngineSetting& setting : kEngineSettings) {
        if (setting.Text) {
            std::string s = AIni.ReadString("Engine", setting.Key, "");
            // An empty host is not written, so the record keeps the bytes it had.
            if (!s.empty()) PutText(dg, setting.Offset, s, 128);
            WriteLogFmt(kInfo, "(CFG) %s: %s", setting.LogName, s.c_str());
            continue;
        }
        n = AIni.ReadInteger("Engine", setting.Key, setting.Default);
        // A port of 70000 becomes the default 27198; its low 16 bits alone would have been 4464.
        if (n < setting.Min || n > setting.Max) n = setting.Default;
        PutInt32(dg, setting.Offset, n);
        WriteLogFmt(kInfo, "(CFG) %s: %d", setting.LogName, n);
    }
    // Kept as a field, as it has no place in the engine record.
    DownloadHost = AIni.ReadString("Engine", "DownloadHost", "");
    WriteLogFmt(kInfo, "(CFG) AppServiceProviderCfg.DownloadHost: %s", DownloadHost.c_str());
    m_nInstallTime = AIni.ReadInteger("Engine", "InstallTime", 0);
    // Zero stands for a time not yet recorded, so the present time is taken. WriteToIniFile stores
    // it, and later starts then read the same time back.
    if (m_nInstallTime == 0) m_nInstallTime = static_cast<int32_t>(std::time(nullptr));
    PutInt32(dg, kOffInstallTime, m_nInstallTime);
}

// Reads without logging first, because some values are worked out or replaced afterwards; the log
// at the end shows them as the program uses them, in table order.
void TAppCfg::ReadAppManagerSettings(TIniFile& AIni) {
    const std::vector<TSetting> settings = {
        {"AppManager", "MaxProcessMITasks", &MaxProcessMITasks, 5,
         "AppServiceProviderCfg.nMaxProcessMITasks", 0, 100},
        {nullptr, nullptr, &MaxProcessGUIDGTasks, 0, "AppServiceProviderCfg.nMaxProcessGUIDGTasks"},
        {nullptr, nullptr, &SysParserPath, "AppServiceProviderCfg.sSysParserPath"},
        {"AppManager", "MusicFileNameRule", &MusicFileNameRule, 0, "MusicFileNameRule", 0, 2},
        {"AppManager", "MusicStoreDirRule", &MusicStoreDirRule, 0, "MusicDirStoreRule", 0, 1},
        {"AppManager", "BackupOfflineData", &BackupOfflineData, false,
         "AppServiceProviderCfg.BackupOfflineData"},
        {"AppManager", "OffLineMetaInfoScanInterval", &OffLineMetaInfoScanInterval, 720,
         "AppServiceProviderCfg.OffLineMetaInfoScanInterval"},
        {"AppManager", "IgnoreKRSCheckHealth", &IgnoreKRSCheckHealth, false,
         "AppServiceProviderCfg.IgnoreKRSCheckHealth"},
    };
    ReadSettings(AIni, settings, false);
    // Has to follow ReadSettings, which fills MaxProcessMITasks: the default 5 gives 15, and the
    // highest allowed value, 100, gives 300.
    MaxProcessGUIDGTasks = MaxProcessMITasks * 3;
    // Read on its own because ReadSettings gives a missing text the empty default, while this one
    // falls back to a folder below the program folder.
    SysParserPath = AIni.ReadString("AppManager", "SysParserPath", m_sProgramFolder + "Parser");
    SysMetaInfoPath = AIni.ReadString("AppManager", "SysMetaInfoPath", m_sProgramFolder + "MetaInfo");
    for (int i = 0; i < kAttachedFolderCount; ++i) {
        std::string sValue = AIni.ReadString("AppManager", "SysMIAttachedFilePath" + std::to_string(i), "");
        bool bHeld = false;
        // A folder already held in some slot is not entered again, and the slot keeps what it had.
        // Slots do not move up: A, A, B read into empty slots gives A, empty, B.
        for (const std::string& held : SysMIAttachedFilePath) bHeld = bHeld || held == sValue;
        if (!bHeld) SysMIAttachedFilePath[static_cast<size_t>(i)] = sValue;
    }
    // The first slot is the one that must not be empty, so it gets the default library folder.
    if (SysMIAttachedFilePath[0].empty()) SysMIAttachedFilePath[0] = DefaultMusicLibraryFolder();
    LogSettings(settings);
}

// Reads the connection values, then the password, then the modes. ProxyUserName and P2SPMode have
// no log name and so do not appear in the log.
void TAppCfg::ReadDownloadSettings(TIniFile& AIni) {
    TMITaskDownlaodFileCfg& dl = MITaskDownloadCfg;
    TGUIProxyConfig& proxy = dl.ProxyConfig;
    // The password between the two: its warning is logged where it was read.
    const std::vector<TSetting> connection = {
        {"Download", "SplitMaxBlockNum", &dl.SplitMaxBlockNum, 5,
         "MITaskDownloadCfg.SplitMaxBlockNum", 1, 10},
        {"Download", "ConnectTimeOut", &dl.ConnectTimeOut, 60, "MITaskDownloadCfg.ConnectTimeOut",
         60, 600},
        {"Download", "RetryTimes", &dl.RetryTimes, 3, "MITaskDownloadCfg.RetryTimes", 3},
        {"Download", "UserProxy", &proxy.UserProxy, false, "MITaskDownloadCfg.UserProxy"},
        {"Download", "UserIEProxy", &proxy.UserIEProxy, true, "MITaskDownloadCfg.UserIEProxy"},
        {"Download", "ProxyServerIP", &proxy.ProxyServerIP, "MITaskDownloadCfg.ProxyServerIP"},
        {"Download", "ProxyPort", &proxy.ProxyPort, 8080, "MITaskDownloadCfg.ProxyPort", 1, 65535},
        {"Download", "ProxyUserName", &proxy.ProxyUserName},
    };
    const std::vector<TSetting> modes = {
        {"Download", "FinalMode", &dl.FinalMode, true, "MITaskDownloadCfg.FinalMode"},
        {"Download", "P2SPMode", &dl.P2SPMode, true},
    };
    ReadSettings(AIni, connection);
    ReadProxyPassword(AIni);
    ReadSettings(AIni, modes);
    // With FinalMode off, both places in the record are left as they are, not set to another
    // value.
    if (dl.FinalMode) {
        PutInt32(FetcheryCfg.data(), kOffFinalModeOne, 2);
        PutInt32(FetcheryCfg.data(), kOffFinalModeTwo, 10);
    }
}

// Collects the rules of up to ten numbered keys, keeping their order but closing gaps: A, empty,
// A, B gives the rules A and B, logged with the numbers 0 and 1.
void TAppCfg::ReadMusicRules(TIniFile& AIni) {
    std::vector<std::string> rules;
    for (int i = 0; i < 10; ++i) {
        // Trimmed before the tests, so a rule of blanks counts as empty and rules that differ only
        // in outer blanks count as the same.
        std::string sRule = Trim(AIni.ReadString("MIMusicRuleGroup", "MIMusic_MatchRule" + std::to_string(i), ""));
        if (sRule.empty()) continue;
        bool bHeld = false;
        for (const std::string& held : rules) bHeld = bHeld || held == sRule;
        if (bHeld) continue;
        rules.push_back(sRule);
        WriteLogFmt(kInfo, "(CFG) CurDynamicNodeCfgInfo%d: %s", static_cast<int>(rules.size() - 1), sRule.c_str());
    }
    // With no rule in the file, the rules set by the constructor stay.
    if (!rules.empty()) MIMusicRules = std::move(rules);
    RuleChanged = AIni.ReadBool("MIMusicRuleGroup", "RuleChanged", false);
    if (RuleChanged) {
        // Site data built with the old rules is of no use any more.
        ForceClearDirectory(m_sProgramFolder + "sgdata");
        // Reset in the field and in AIni alike; left set, it would clear the folder again at the
        // next start. The file is updated only after the clearing, so a run cut short in between
        // repeats the clearing instead of missing it.
        RuleChanged = false;
        AIni.WriteBool("MIMusicRuleGroup", "RuleChanged", false);
    }
}

// Applies overrides in a fixed order: BackupOfflineData first turns the automatic run on, then the
// user may be asked about the break point, then the automatic run turns off hints. Each step uses
// the result of the one before.
void TAppCfg::ReadOperationHints(TIniFile& AIni) {
    const std::vector<TSetting> hints = {
        {"OperationHint", "AutoRunFirstSuggest", &AutoRunFirstSuggest, true,
         "OperationHintCfgInfo.AutoRunFirstSuggest"},
        {"OperationHint", "AutoRunAllSuggest", &AutoRunAllSuggest, false,
         "OperationHintCfgInfo.AutoRunAllSuggest"},
        {"OperationHint", "AutoRunAllMode", &AutoRunAllMode, 1,
         "OperationHintCfgInfo.AutoRunAllMode"},
        {"OperationHint", "AutoRunAllCounts", &AutoRunAllCounts, 65535,
         "OperationHintCfgInfo.AutoRunAllCounts"},
        {"OperationHint", "AutoRunPauseSuggest", &AutoRunPauseSuggest, true,
         "OperationHintCfgInfo.AutoRunPauseSuggest"},
        {"OperationHint", "DeleteHint", &DeleteHint, true, "OperationHintCfgInfo.DeleteHint"},
        {"OperationHint", "ExitHint", &ExitHint, true, "OperationHintCfgInfo.ExitHint"},
        {"OperationHint", "ReDownloadHint", &ReDownloadHint, true,
         "OperationHintCfgInfo.ReDownloadHint"},
        {"OperationHint", "DownloadFailHint", &DownloadFailHint, true,
         "OperationHintCfgInfo.DownloadFailHint"},
        {"OperationHint", "AutoRunBreakPointerGuide", &AutoRunBreakPointerGuide},
        {"OperationHint", "AutoRunBreakPointerMI", &AutoRunBreakPointerMI},
        {"OperationHint", "ShowWhatsNew", &ShowWhatsNew, true},
    };
    ReadSettings(AIni, hints, false);
    // An offline backup implies the automatic run, whatever the file says of these three values.
    if (BackupOfflineData) {
        AutoRunAllSuggest = true;
        AutoRunAllMode = 1;
        AutoRunAllCounts = 0;
    }
    // Asked only when an automatic run is due, a break point is stored and there is a prompter.
    // Without a prompter the break point is kept, as if the user had agreed.
    if (AutoRunAllSuggest && !AutoRunBreakPointerGuide.empty() && m_pPrompter != nullptr) {
        int32_t nAnswer = m_pPrompter->MessageBox(Gbk("系统发现上次自动运行存在断点，是否从断点继续运行！"),
                                                  Gbk("友情提示"), MB_OKCANCEL | MB_ICONQUESTION);
        // Every answer but OK, including a box closed unanswered, drops the break point. Both
        // parts go together, and only in memory: WriteToIniFile does not write them.
        if (nAnswer != IDOK) {
            AutoRunBreakPointerGuide.clear();
            AutoRunBreakPointerMI.clear();
        }
    }
    if (AutoRunAllSuggest) {
        AutoRunFirstSuggest = false;
        AutoRunPauseSuggest = false;
        DownloadFailHint = false;
    }
    // Logged last, so the lines show the values after the overrides above, not those of the file.
    LogSettings(hints);
}

// Sets the values the program itself may change. Paths, links, engine hosts and the automatic
// run's values are left out, so what the file holds for them is not replaced by a default or by an
// override made while reading.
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
    // An empty password writes an empty text, which removes one stored earlier. If protecting
    // fails, the text is empty too, so the password is lost from the file but never written in
    // clear.
    if (!proxy.ProxyPassword.empty()) {
        sStored = TSecretBox(SecretKeyFileName()).Protect(proxy.ProxyPassword);
        if (sStored.empty()) WriteLog(1, "(CFG) MITaskDownloadCfg.ProxyPassword cannot be protected and is not stored");
    }
    AIni.WriteString("Download", "ProxyPassword", sStored);
    AIni.WriteBool("Download", "FinalMode", dl.FinalMode);
    AIni.WriteBool("Download", "P2SPMode", dl.P2SPMode);
    AIni.WriteBool("MIMusicRuleGroup", "RuleChanged", RuleChanged);
    // Writes all ten keys each time: with three rules, keys 3 to 9 become empty, so rules removed
    // from the list do not come back at the next read.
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

// Reads the id back from the engine record, where ReadFromSysFile put it. The length is limited to
// 16, so a full-length id is returned whole and a shorter one ends at its zero; a record holding a
// zero there gives an empty text.
std::string TAppCfg::ClientId() const {
    const char* p = reinterpret_cast<const char*>(FetcheryCfg.data()) + kOffClientId;
    return std::string(p, ::strnlen(p, 16));
}
