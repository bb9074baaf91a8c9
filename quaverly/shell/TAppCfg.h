#pragma once
// The program's settings: read from "cfg/AppManager.dat" under the program's
// home at start-up, written back at shut-down, with the two configuration
// records handed to the engines' GuiStartService. Runs on the user-interface
// thread only. Texts are GBK.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quaverly/mitask/TMITaskDownlaodFileCfg.h"
#include "quaverly/shell/InstallationId.h"

class TIniFile;
class TPrompter;

// The settings file is there but cannot be read (no rights, an I/O error):
// it is left as it is.
class EAppCfgReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings cannot be written to their file.
class EAppCfgWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TAppCfg {
public:
    static constexpr size_t kFetcheryCfgSize = 820;
    static constexpr size_t kSifteryCfgSize = 216;
    static constexpr int kAttachedFolderCount = 10;

    // AProgramFolder ends in '/'. APrompter asks the break-point question
    // (none is asked without one). ASerialSource replaces the disk serial
    // of the installation identifier (tests).
    TAppCfg(int32_t AChannel, std::string AProgramFolder, TPrompter* APrompter,
            TDiskSerialSource ASerialSource = {});
    virtual ~TAppCfg() = default;

    // Reads "cfg/AppManager.dat" and writes it straight back (creating it);
    // throws EAppCfgReadError when the file is there but cannot be read, and
    // EAppCfgWriteError when the write-back fails. Each is logged with its
    // cause.
    void ReadFromSysFile();
    // Writes the settings back; throws EAppCfgWriteError (or
    // EAppCfgReadError), logged with its cause, when it cannot. Settings that
    // were never read from the file are not written: they would replace the
    // person's own.
    void WriteToSysFile();
    virtual void WriteToIniFile(TIniFile& AIni);
    virtual void ReadFromIniFile(TIniFile& AIni);

    std::string SysFileName() const { return m_sProgramFolder + "cfg/AppManager.dat"; }
    std::string SecretKeyFileName() const { return m_sProgramFolder + "cfg/secret.key"; }
    const std::string& ProgramFolder() const { return m_sProgramFolder; }
    int32_t Channel() const { return m_nChannel; }
    // The installation identifier as the Fetchery record holds it (16 characters at most).
    std::string ClientId() const;

    // The engine records, complete after ReadFromSysFile.
    std::array<uint8_t, kFetcheryCfgSize> FetcheryCfg{};
    std::array<uint8_t, kSifteryCfgSize> SifteryCfg{};

    double LastAutoExpansionTime = 0;
    int32_t AutoExpansionPeriod = 0;
    int32_t MaxProcessMITasks = 0;
    int32_t MaxProcessGUIDGTasks = 0;
    std::string SysParserPath;
    std::string SysMetaInfoPath;
    // Music library roots; entry 0 is the current one.
    std::array<std::string, kAttachedFolderCount> SysMIAttachedFilePath;
    int32_t MusicFileNameRule = 1;
    int32_t MusicStoreDirRule = 0;
    TMITaskDownlaodFileCfg MITaskDownloadCfg;
    std::vector<std::string> MIMusicRules;
    bool RuleChanged = false;
    bool AutoRunFirstSuggest = true;
    bool AutoRunAllSuggest = false;
    bool AutoRunPauseSuggest = true;
    int32_t AutoRunAllMode = 1;
    int32_t AutoRunAllCounts = 65535;
    std::string AutoRunBreakPointerGuide;
    std::string AutoRunBreakPointerMI;
    bool DeleteHint = true;
    bool ExitHint = true;
    bool ReDownloadHint = true;
    bool DownloadFailHint = true;
    bool ShowWhatsNew = false;
    bool UseOtherPlayer = false;
    std::string OtherPlayerPath;
    bool BackupOfflineData = false;
    bool IgnoreKRSCheckHealth = false;
    int32_t OffLineMetaInfoScanInterval = 0;
    // The minisign public key upgrade packages must be signed with; read only,
    // never written back. Empty: no upgrade can be verified.
    std::string UpgradePublicKey;
    // The host (optionally ":" port) of the program's data files and rule-file
    // upgrades; read only. Empty: nothing is fetched from it.
    std::string DownloadHost;
    // The product's help forum, blog and web site pages; read only. Empty:
    // the button opens nothing.
    std::string HelpURL;
    std::string BlogURL;
    std::string SiteURL;

private:
    void PutInt32(uint8_t* ARecord, size_t AOffset, int32_t AValue);
    void PutText(uint8_t* ARecord, size_t AOffset, const std::string& AText, size_t AMax);
    void ReadProxyPassword(TIniFile& AIni);
    // ReadFromIniFile's sections, in the order they are read and logged.
    void ReadEngineSettings(TIniFile& AIni);
    void ReadAppManagerSettings(TIniFile& AIni);
    void ReadDownloadSettings(TIniFile& AIni);
    void ReadMusicRules(TIniFile& AIni);
    void ReadOperationHints(TIniFile& AIni);

    // Log why the file cannot be read (EAppCfgReadError) or written, and throw.
    [[noreturn]] void ReadFailed(const char* AWhere, int AErrno) const;
    [[noreturn]] void WriteFailed(const char* AWhere, int AErrno) const;

    int32_t m_nChannel;
    int32_t m_nInstallTime = 0;
    // The settings hold what the file said (or the file was missing).
    bool m_bFileRead = false;
    std::string m_sProgramFolder;
    TPrompter* m_pPrompter;
    TDiskSerialSource m_SerialSource;
};

// Music library folder used when the file names none: "Quaverly乐库" in the
// user's music folder (GBK).
std::string DefaultMusicLibraryFolder();
