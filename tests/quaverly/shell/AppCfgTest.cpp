/*
 * Checks how the program's settings travel between cfg/AppManager.dat, the fields of TAppCfg and
 * the two raw records handed to the engines. Most tests put a file in a temporary home, let
 * ReadFromSysFile load it, and then look at the fields, the record bytes, the log and the file
 * itself. Reading also writes the file back, so a test can compare the file straight after a read,
 * and a second read stands for a restart. The last tests turn to failures, where an existing file
 * that cannot be read has to stay as it was.
 */
#include "quaverly/shell/TAppCfg.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "FetcheryApi.h"
#include "LogCapture.h"
#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/engineclient/TIniFile.h"
#include "support/TempDir.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Binary mode keeps line ends and GBK bytes as they are, which the byte-for-byte comparisons rely
// on. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement, before anything reads it.
void WriteFile(const std::string& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary) << AText;
}

// Copies four bytes out instead of casting the pointer, so the offset needs no alignment. The
// value is taken in the machine's own byte order.
int32_t At(const uint8_t* p, size_t off) {
    int32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// Reads up to the first zero byte, so the text field at this offset has to be terminated within
// the record.
std::string TextAt(const uint8_t* p, size_t off) {
    return std::string(reinterpret_cast<const char*>(p + off));
}

class AppCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        // The settings folder has to exist beforehand: without it ReadFromSysFile throws, as a
        // later test shows.
        std::filesystem::create_directories(m_Home / "cfg");
        // The closing slash is needed because paths are formed by plain appending, such as
        // m_sFolder + "Parser".
        m_sFolder = m_Home.path() + "/";
        qvtest::InstallLogCapture(7);
    }
    void TearDown() override { qvtest::RemoveLogCapture(); }

    // With a text, the file is replaced first; without one, whatever the previous read or write
    // left on disk is loaded again. The fixed "ABC123" source keeps the installation ID
    // independent of the machine.
    TAppCfg Read(const std::string* AFile = nullptr) {
        if (AFile) WriteFile(CfgFile(), *AFile);
        TAppCfg cfg(7, m_sFolder, &m_Prompter, [] { return std::string("ABC123"); });
        cfg.ReadFromSysFile();
        return cfg;
    }
    std::string CfgFile() const { return m_Home / "cfg/AppManager.dat"; }

    qvtest::TempDir m_Home;
    std::string m_sFolder;
    // Questions for which a test has queued no answer are answered with cancel.
    TScriptedPrompter m_Prompter{IDCANCEL};
};

}  // namespace

TEST_F(AppCfgTest, MissingFileGivesDefaultsInBothEngineRecords) {
    // Taken before the read, so that an install time made up during the read cannot be smaller.
    time_t before = std::time(nullptr);
    TAppCfg cfg = Read();
    // The record is checked at fixed byte offsets, so a field that moves or changes its size shows
    // up here even if the code on both sides still compiles.
    const uint8_t* dg = cfg.FetcheryCfg.data();
    EXPECT_EQ(TextAt(dg, 0), m_sFolder + "DGEngineDebug.log");
    EXPECT_EQ(At(dg, 200), 1);
    EXPECT_EQ(At(dg, 472), 26668);
    EXPECT_EQ(TextAt(dg, 476), "");  // no built-in server: nothing is sent until the file names one
    // No built-in upgrade key either, and the read-only setting is not written out.
    EXPECT_EQ(cfg.UpgradePublicKey, "");
    EXPECT_EQ(ReadFile(CfgFile()).find("UpgradePublicKey"), std::string::npos);
    EXPECT_EQ(cfg.DownloadHost, "");
    EXPECT_EQ(ReadFile(CfgFile()).find("DownloadHost"), std::string::npos);
    EXPECT_EQ(At(dg, 608), 27198);
    EXPECT_EQ(At(dg, 612), 6);
    EXPECT_EQ(At(dg, 616), 3);
    EXPECT_EQ(At(dg, 620), 7211);
    std::string sId;
    GetInstallationID(7, sId, [] { return std::string("ABC123"); });
    // The ID is made again from the same client number and source, and the record holds at most
    // its first 16 characters.
    EXPECT_EQ(TextAt(dg, 624), sId.substr(0, 16));
    EXPECT_EQ(At(dg, 644), 7);
    EXPECT_GE(At(dg, 648), before);
    EXPECT_EQ(At(dg, 652), 1);
    EXPECT_EQ(At(dg, 656), 2);
    EXPECT_EQ(At(dg, 660), 10);
    EXPECT_EQ(At(dg, 664), 3145728);
    EXPECT_EQ(At(dg, 668), 398);
    EXPECT_EQ(At(dg, 672), 26779);
    EXPECT_EQ(TextAt(dg, 676), "");
    EXPECT_EQ(At(dg, 808), 28198);
    EXPECT_EQ(At(dg, 812), 6);
    EXPECT_EQ(At(dg, 816), 3);
    // The bytes are the engine's own record.
    stServiceProviderCfg_t rec;
    // Ties the offsets above to the names in the engine's struct: the 28198 found at 808 must be
    // KRSServerTalkCfg.ServerPort, and the 7 found at 644 must be ClientType.
    std::memcpy(&rec, dg, sizeof rec);
    EXPECT_EQ(rec.KRSServerTalkCfg.ServerPort, 28198u);
    EXPECT_EQ(rec.ClientType, 7u);
    const uint8_t* sg = cfg.SifteryCfg.data();
    EXPECT_EQ(TextAt(sg, 0), m_sFolder + "SGEngineDebug.log");
    EXPECT_EQ(At(sg, 200), 1);
    EXPECT_EQ(At(sg, 212), 3600);

    EXPECT_EQ(cfg.MaxProcessMITasks, 5);
    // Three times the limit of 5 above; the restart test shows the same ratio with 17 and 51.
    EXPECT_EQ(cfg.MaxProcessGUIDGTasks, 15);
    EXPECT_EQ(cfg.MusicFileNameRule, 0);
    EXPECT_TRUE(cfg.ShowWhatsNew);
    EXPECT_EQ(cfg.MITaskDownloadCfg.ProxyConfig.ProxyPort, 8080);
    EXPECT_EQ(cfg.SysParserPath, m_sFolder + "Parser");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], DefaultMusicLibraryFolder());
    EXPECT_NE(cfg.SysMIAttachedFilePath[0].find(Gbk("Quaverly乐库")), std::string::npos);
    EXPECT_EQ(cfg.MIMusicRules.size(), 5u);
    EXPECT_EQ(cfg.MIMusicRules[0], Gbk("高质量的MP3文件"));
    EXPECT_TRUE(qvtest::LogHas("(GUI)AppCfg start to read ini file in <TAppCfg.WriteToSysFile>"));
    EXPECT_TRUE(qvtest::LogHas("(CFG) MITaskDownloadCfg.FinalMode: -1"));

    // The install time is stored at write-back and kept from then on.
    ASSERT_TRUE(std::filesystem::exists(CfgFile()));
    // A further write must leave the stored time alone. It is then compared both in the file and,
    // after a second read, in the record at offset 648.
    cfg.WriteToSysFile();
    TIniFile ini(CfgFile());
    EXPECT_EQ(ini.ReadInteger("Engine", "InstallTime", 0), At(dg, 648));
    TAppCfg again = Read();
    EXPECT_EQ(At(again.FetcheryCfg.data(), 648), At(dg, 648));
}

// A test that takes the default music folder, or anything else in the home,
// must not write beside the files of the user who runs the suite.
TEST(TestHome, EveryTestProcessRunsOnAHomeOfItsOwn) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // The account database gives the user's real home whatever HOME says, so equal paths would
    // mean that the suite is working in the user's own folder.
    EXPECT_STRNE(home, user->pw_dir);
    EXPECT_TRUE(std::filesystem::is_directory(home));
    // The music folder is given in GBK while HOME is taken as UTF-8, so HOME is converted before
    // the comparison. A match of rfind at position 0 means "starts with".
    EXPECT_EQ(DefaultMusicLibraryFolder().rfind(kitholm::Utf8ToGbk(home) + "/", 0), 0u);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const char* dir = std::getenv(name);
        ASSERT_NE(dir, nullptr) << name;
        EXPECT_EQ(std::string(dir).rfind(std::string(home) + "/", 0), 0u) << name;
    }
}

TEST_F(AppCfgTest, OutOfRangeValuesFallBackToTheKeysDefault) {
    // Rows sit on both sides of a limit where they can: ConnectTimeOut takes 600 but turns 59 and
    // 601 into 60. A bad value becomes the default, not the nearest limit, so RetryTimes 2 gives 3
    // and MaxProcessMITasks 101 gives 5. Zero depends on the key: RecvUdpPort keeps it, ServerPort
    // does not. Cut to 16 bits, 70000 would pass as port 4464, which is why it must give 27198.
    struct {
        const char* section;
        const char* key;
        const char* value;
        int32_t expected;
        int32_t (*get)(const TAppCfg&);
    } cases[] = {
        {"AppManager", "MaxProcessMITasks", "0", 0, [](const TAppCfg& c) { return c.MaxProcessMITasks; }},
        {"AppManager", "MaxProcessMITasks", "-1", 5, [](const TAppCfg& c) { return c.MaxProcessMITasks; }},
        {"AppManager", "MaxProcessMITasks", "101", 5, [](const TAppCfg& c) { return c.MaxProcessMITasks; }},
        {"Download", "ConnectTimeOut", "59", 60, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ConnectTimeOut; }},
        {"Download", "ConnectTimeOut", "601", 60, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ConnectTimeOut; }},
        {"Download", "ConnectTimeOut", "600", 600, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ConnectTimeOut; }},
        {"Download", "RetryTimes", "100", 100, [](const TAppCfg& c) { return c.MITaskDownloadCfg.RetryTimes; }},
        {"Download", "RetryTimes", "2", 3, [](const TAppCfg& c) { return c.MITaskDownloadCfg.RetryTimes; }},
        {"Download", "SplitMaxBlockNum", "11", 5, [](const TAppCfg& c) { return c.MITaskDownloadCfg.SplitMaxBlockNum; }},
        {"Download", "SplitMaxBlockNum", "x", 5, [](const TAppCfg& c) { return c.MITaskDownloadCfg.SplitMaxBlockNum; }},
        {"AppManager", "MusicFileNameRule", "3", 0, [](const TAppCfg& c) { return c.MusicFileNameRule; }},
        {"AppManager", "MusicFileNameRule", "2", 2, [](const TAppCfg& c) { return c.MusicFileNameRule; }},
        {"AppManager", "MusicStoreDirRule", "2", 0, [](const TAppCfg& c) { return c.MusicStoreDirRule; }},
        // Ports are never cut to 16 bits.
        {"Download", "ProxyPort", "65536", 8080, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ProxyConfig.ProxyPort; }},
        {"Download", "ProxyPort", "0", 8080, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ProxyConfig.ProxyPort; }},
        {"Download", "ProxyPort", "65535", 65535, [](const TAppCfg& c) { return c.MITaskDownloadCfg.ProxyConfig.ProxyPort; }},
        {"Engine", "ServerPort", "70000", 27198, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 608); }},
        {"Engine", "ServerPort", "0", 27198, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 608); }},
        {"Engine", "KRSServerPort", "-1", 28198, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 808); }},
        {"Engine", "RecvUdpPort", "0", 0, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 472); }},
        {"Engine", "RecvUdpPort", "65536", 26668, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 472); }},
        {"Engine", "KRSServerRecvPort", "100000", 26779, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 672); }},
        {"Download", "FinalMode", "0", 0, [](const TAppCfg& c) { return At(c.FetcheryCfg.data(), 656); }},
    };
    for (const auto& c : cases) {
        // The file holds a single key and replaces the one from the previous row, so no row can
        // influence the next.
        std::string sFile = std::string("[") + c.section + "]\r\n" + c.key + "=" + c.value + "\r\n";
        TAppCfg cfg = Read(&sFile);
        EXPECT_EQ(c.get(cfg), c.expected) << c.key << "=" << c.value;
    }
}

TEST_F(AppCfgTest, WriteBackKeepsGbkValuesAndUnknownKeysByteForByte) {
    // Every written key already holds what will be written, so the file must
    // come back unchanged: comments, unknown keys and GBK bytes included.
    std::string sFile = "; " + Gbk("用户的注释") + "\r\n"
                        "[Engine]\r\n"
                        "ServerIP=dg.invalid\r\n"
                        "DownloadHost=files.invalid:8080\r\n"
                        "Unknown=" + Gbk("未知的键") + "\r\n"
                        "InstallTime=1700000000\r\n"
                        "[AppManager]\r\n"
                        "MaxProcessMITasks=4\r\n"
                        "SysMIAttachedFilePath0=/music/" + Gbk("我的音乐") + "\r\n"
                        "SysMIAttachedFilePath1=/other\r\n"
                        "SysMIAttachedFilePath2=\r\nSysMIAttachedFilePath3=\r\nSysMIAttachedFilePath4=\r\n"
                        "SysMIAttachedFilePath5=\r\nSysMIAttachedFilePath6=\r\nSysMIAttachedFilePath7=\r\n"
                        "SysMIAttachedFilePath8=\r\nSysMIAttachedFilePath9=\r\n"
                        "MusicFileNameRule=1\r\nMusicStoreDirRule=1\r\n"
                        "[Download]\r\n"
                        "SplitMaxBlockNum=5\r\nConnectTimeOut=60\r\nRetryTimes=3\r\nUserProxy=0\r\nUserIEProxy=1\r\n"
                        "ProxyServerIP=\r\nProxyPort=8080\r\nProxyUserName=\r\nProxyPassword=\r\nFinalMode=1\r\n"
                        "P2SPMode=1\r\n"
                        "[MIMusicRuleGroup]\r\n"
                        "RuleChanged=0\r\n"
                        "MIMusic_MatchRule0=" + Gbk("高质量的MP3文件") + "\r\n"
                        "MIMusic_MatchRule1=\r\nMIMusic_MatchRule2=\r\nMIMusic_MatchRule3=\r\nMIMusic_MatchRule4=\r\n"
                        "MIMusic_MatchRule5=\r\nMIMusic_MatchRule6=\r\nMIMusic_MatchRule7=\r\nMIMusic_MatchRule8=\r\n"
                        "MIMusic_MatchRule9=\r\n"
                        "[OperationHint]\r\n"
                        "AutoRunFirstSuggest=1\r\nAutoRunPauseSuggest=1\r\nDownloadFailHint=1\r\nDeleteHint=1\r\n"
                        "ExitHint=0\r\nReDownloadHint=1\r\nShowWhatsNew=0\r\n"
                        "[Player]\r\n"
                        "UseOtherPlayer=0\r\nOtherPlayerPath=\r\n"
                        "[Upgrade]\r\n"
                        "UpgradePublicKey=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\r\n"
                        "[" + Gbk("插件") + "]\r\n"
                        "Name=" + Gbk("值") + "\r\n";
    TAppCfg cfg = Read(&sFile);
    // No explicit write has happened yet; this compares what the read's own write-back left
    // behind.
    EXPECT_EQ(ReadFile(CfgFile()), sFile);
    EXPECT_EQ(TextAt(cfg.FetcheryCfg.data(), 476), "dg.invalid");
    EXPECT_EQ(cfg.DownloadHost, "files.invalid:8080");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], "/music/" + Gbk("我的音乐"));
    EXPECT_FALSE(cfg.ExitHint);
    // This key is read but not among those written, so its line survives for the same reason as
    // the unknown ones: the write-back changes its own keys in place and leaves other lines alone.
    EXPECT_EQ(cfg.UpgradePublicKey, "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
    // The close-time write goes over the same file again and must not change it either.
    cfg.WriteToSysFile();
    EXPECT_EQ(ReadFile(CfgFile()), sFile);
}

// Each setting written at shut-down must come back under the key it was
// written to: a key misspelt on one side reads the default again.
TEST_F(AppCfgTest, EveryWrittenSettingReadsBackAfterARestart) {
    // Starts from the defaults and moves away from them, such as 5 to 17 for the task limit and 3
    // to 7 for the retries, so a value lost on the way would come back as its default and be
    // noticed.
    TAppCfg cfg = Read();
    for (int i = 0; i < TAppCfg::kAttachedFolderCount; ++i)
        cfg.SysMIAttachedFilePath[static_cast<size_t>(i)] = "/music" + std::to_string(i);
    cfg.MaxProcessMITasks = 17;
    cfg.MusicFileNameRule = 2;
    cfg.MusicStoreDirRule = 1;
    TMITaskDownlaodFileCfg& dl = cfg.MITaskDownloadCfg;
    // The values go by position: block number, time-out, retries, the proxy group, FinalMode and
    // P2SPMode, as the checks below name them. Changing the order of the members means changing
    // this line too.
    dl = {8, 300, 7, {true, false, "proxy.invalid", 3128, "user", "secret"}, false, false};
    // Two rules take the place of the five default ones already in the file. The slots no longer
    // used have to be emptied, or the three leftover defaults would join the list at the next
    // read.
    cfg.MIMusicRules = {Gbk("普通质量的WMA文件"), Gbk("高质量的MP3文件")};
    cfg.AutoRunFirstSuggest = cfg.AutoRunPauseSuggest = cfg.DownloadFailHint = false;
    cfg.DeleteHint = cfg.ExitHint = cfg.ReDownloadHint = cfg.ShowWhatsNew = false;
    cfg.UseOtherPlayer = true;
    cfg.OtherPlayerPath = "/usr/bin/" + Gbk("播放器");
    cfg.WriteToSysFile();

    TAppCfg again = Read();
    EXPECT_EQ(again.SysMIAttachedFilePath, cfg.SysMIAttachedFilePath);
    EXPECT_EQ(again.MaxProcessMITasks, 17);
    EXPECT_EQ(again.MaxProcessGUIDGTasks, 51);
    EXPECT_EQ(again.MusicFileNameRule, 2);
    EXPECT_EQ(again.MusicStoreDirRule, 1);
    const TMITaskDownlaodFileCfg& back = again.MITaskDownloadCfg;
    EXPECT_EQ(back.SplitMaxBlockNum, 8);
    EXPECT_EQ(back.ConnectTimeOut, 300);
    EXPECT_EQ(back.RetryTimes, 7);
    EXPECT_TRUE(back.ProxyConfig.UserProxy);
    EXPECT_FALSE(back.ProxyConfig.UserIEProxy);
    EXPECT_EQ(back.ProxyConfig.ProxyServerIP, "proxy.invalid");
    EXPECT_EQ(back.ProxyConfig.ProxyPort, 3128);
    EXPECT_EQ(back.ProxyConfig.ProxyUserName, "user");
    EXPECT_EQ(back.ProxyConfig.ProxyPassword, "secret");
    EXPECT_FALSE(back.FinalMode);
    // The setting also has to reach the engine's record, where offset 656 holds 2 when the file
    // says nothing and 0 once FinalMode is off.
    EXPECT_EQ(At(again.FetcheryCfg.data(), 656), 0);
    EXPECT_FALSE(back.P2SPMode);
    EXPECT_EQ(again.MIMusicRules, cfg.MIMusicRules);
    EXPECT_FALSE(again.AutoRunFirstSuggest);
    EXPECT_FALSE(again.AutoRunPauseSuggest);
    EXPECT_FALSE(again.DownloadFailHint);
    EXPECT_FALSE(again.DeleteHint);
    EXPECT_FALSE(again.ExitHint);
    EXPECT_FALSE(again.ReDownloadHint);
    EXPECT_FALSE(again.ShowWhatsNew);
    EXPECT_TRUE(again.UseOtherPlayer);
    EXPECT_EQ(again.OtherPlayerPath, cfg.OtherPlayerPath);
}

TEST_F(AppCfgTest, FoldersAndRulesAreDeduplicatedAndRulesSurviveAnEdit) {
    std::string sFile =
        "[AppManager]\nSysMIAttachedFilePath1=/a\nSysMIAttachedFilePath3=/a\nSysMIAttachedFilePath4=/b\n"
        "[MIMusicRuleGroup]\nMIMusic_MatchRule0= r1 \nMIMusic_MatchRule1=r1\nMIMusic_MatchRule4=r2\n"
        "MIMusic_MatchRule5=r3\n";
    // The two lists treat gaps differently. Folders keep their slot: the second "/a" leaves slot 3
    // empty and "/b" stays in slot 4, while the absent slot 0 gets the default folder. Rules are
    // trimmed and closed up: " r1 " equals "r1", so keys 0, 1, 4 and 5 give three rules.
    TAppCfg cfg = Read(&sFile);
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], DefaultMusicLibraryFolder());
    EXPECT_EQ(cfg.SysMIAttachedFilePath[1], "/a");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[3], "");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[4], "/b");
    EXPECT_EQ(cfg.MIMusicRules, (std::vector<std::string>{"r1", "r2", "r3"}));
    // The number in the log is the place in the closed-up list, so r3 from key 5 appears as 2.
    EXPECT_TRUE(qvtest::LogHas("(CFG) CurDynamicNodeCfgInfo2: r3"));
    // Removing the middle rule moves r3 up to second place, and the next read must give the
    // remaining two in that order.
    cfg.MIMusicRules.erase(cfg.MIMusicRules.begin() + 1);
    cfg.WriteToSysFile();
    EXPECT_EQ(Read().MIMusicRules, (std::vector<std::string>{"r1", "r3"}));
}

TEST_F(AppCfgTest, RuleChangeClearsSiteDataOnce) {
    std::filesystem::create_directories(m_Home / "sgdata/keep");
    WriteFile(m_Home / "sgdata/site.sri", "old");
    std::string sFile = "[MIMusicRuleGroup]\r\nRuleChanged=1\r\n";
    // The flag in the file makes the read delete the files in sgdata but not its subfolders. It is
    // then cleared in memory and on disk; if it stayed 1 in the file, each start would delete the
    // site data again.
    TAppCfg cfg = Read(&sFile);
    EXPECT_FALSE(cfg.RuleChanged);
    EXPECT_FALSE(std::filesystem::exists(m_Home / "sgdata/site.sri"));
    EXPECT_TRUE(std::filesystem::exists(m_Home / "sgdata/keep"));
    EXPECT_EQ(TIniFile(CfgFile()).ReadString("MIMusicRuleGroup", "RuleChanged", ""), "0");
}

TEST_F(AppCfgTest, BackupModeForcesAutoRunAndTheBreakPointQuestionDecides) {
    std::string sFile =
        "[AppManager]\nBackupOfflineData=1\n[OperationHint]\nAutoRunAllSuggest=0\nAutoRunAllCounts=9\n"
        "AutoRunBreakPointerGuide=g\nAutoRunBreakPointerMI=m\n";
    // Backup mode overrules the file here: AutoRunAllSuggest is 0 there but comes out true, and
    // the pause and fail hints are off. No answer is queued, so the break point question gets
    // cancel and both break points are emptied.
    TAppCfg cancelled = Read(&sFile);
    EXPECT_TRUE(cancelled.AutoRunAllSuggest);
    EXPECT_EQ(cancelled.AutoRunAllCounts, 0);
    EXPECT_FALSE(cancelled.AutoRunFirstSuggest);
    EXPECT_FALSE(cancelled.AutoRunPauseSuggest);
    EXPECT_FALSE(cancelled.DownloadFailHint);
    EXPECT_EQ(cancelled.AutoRunBreakPointerGuide, "");
    EXPECT_EQ(cancelled.AutoRunBreakPointerMI, "");
    // Both break points share one question. The count has to be asserted before the element is
    // used, since an empty list would be indexed out of range.
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("系统发现上次自动运行存在断点，是否从断点继续运行！"));
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("友情提示"));

    m_Prompter.AddAnswer(IDOK);
    // The text is passed again so that the break points are back in the file, whatever the
    // cancelled read wrote there.
    TAppCfg kept = Read(&sFile);
    EXPECT_EQ(kept.AutoRunBreakPointerGuide, "g");
    EXPECT_EQ(kept.AutoRunBreakPointerMI, "m");
}

TEST_F(AppCfgTest, ProxyPasswordIsStoredSealedAndNeverLogged) {
    std::string sFile = "[Download]\r\nProxyUserName=proxyacct9\r\nProxyPassword=pa55-clear\r\n";
    TAppCfg cfg = Read(&sFile);
    // A password in clear text is accepted as it stands; the write-back of this same read then
    // replaces it in the file with the sealed form.
    EXPECT_EQ(cfg.MITaskDownloadCfg.ProxyConfig.ProxyPassword, "pa55-clear");
    std::string sStored = TIniFile(CfgFile()).ReadString("Download", "ProxyPassword", "");
    EXPECT_EQ(sStored.rfind("enc:v1:", 0), 0u) << sStored;
    EXPECT_EQ(ReadFile(CfgFile()).find("pa55-clear"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((m_Home / "cfg/secret.key").c_str(), &st), 0);
    // The key opens the stored password, so no one but its owner may have rights on the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    cfg.MITaskDownloadCfg.ProxyConfig.ProxyPassword = "n3w-secret";
    cfg.WriteToSysFile();
    EXPECT_EQ(ReadFile(CfgFile()).find("n3w-secret"), std::string::npos);
    EXPECT_EQ(Read().MITaskDownloadCfg.ProxyConfig.ProxyPassword, "n3w-secret");

    // Another key (a copied file) or a damaged value reads empty.
    std::filesystem::remove(m_Home / "cfg/secret.key");
    EXPECT_EQ(Read().MITaskDownloadCfg.ProxyConfig.ProxyPassword, "");
    // Both values carry the prefix of a sealed password but cannot be opened. They must read as
    // empty and must not be taken for clear text, as "pa55-clear" was.
    for (const char* value : {"enc:v1:AAAA", "enc:v1:"}) {
        std::string sDamaged = std::string("[Download]\r\nProxyPassword=") + value + "\r\n";
        EXPECT_EQ(Read(&sDamaged).MITaskDownloadCfg.ProxyConfig.ProxyPassword, "") << value;
    }
    // Comes last so that it covers the lines logged by all reads and writes above, the failed ones
    // included. The user name and the sealed form are kept out of the log as well.
    for (const std::string& line : qvtest::CapturedLines()) {
        EXPECT_EQ(line.find("pa55-clear"), std::string::npos) << line;
        EXPECT_EQ(line.find("n3w-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("enc:v1:"), std::string::npos) << line;
        EXPECT_EQ(line.find("proxyacct9"), std::string::npos) << line;
    }
}

TEST_F(AppCfgTest, ReadOnlyFileIsRewrittenAndMissingFolderFails) {
    std::string sFile = "[AppManager]\r\nMaxProcessMITasks=7\r\n[MIMusicRuleGroup]\r\nRuleChanged=1\r\n";
    WriteFile(CfgFile(), sFile);
    ::chmod(CfgFile().c_str(), 0444);
    // RuleChanged=1 gives the write-back something to change, so the "0" found afterwards shows
    // that the file was rewritten in spite of its mode 0444.
    TAppCfg cfg = Read();
    EXPECT_EQ(cfg.MaxProcessMITasks, 7);
    EXPECT_EQ(TIniFile(CfgFile()).ReadString("MIMusicRuleGroup", "RuleChanged", ""), "0");

    std::filesystem::remove_all(m_Home / "cfg");
    TAppCfg missing(7, m_sFolder, &m_Prompter, [] { return std::string("X"); });
    // With the folder gone there is no file to read, which alone would just mean defaults; here
    // the read has to report an error instead.
    EXPECT_THROW(missing.ReadFromSysFile(), std::runtime_error);
}

// A settings file that is there but cannot be read holds the person's
// servers, folders and install time: the read stops with its cause, and
// neither the start's write-back nor the close's replaces it with defaults.
TEST_F(AppCfgTest, AFileThatCannotBeReadStopsTheReadAndIsNeverWrittenOver) {
    struct {
        const char* Name;
        const char* Cause;
        std::function<void(const std::string&)> Make;
    } cases[] = {
        // Reading the process's memory from address 0 fails with EIO, even as root.
        {"io-error", "Input/output error",
         [](const std::string& APath) { std::filesystem::create_symlink("/proc/self/mem", APath); }},
        {"directory", "Is a directory",
         [](const std::string& APath) { std::filesystem::create_directories(APath + "/kept"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removes what the previous row made. A link is removed itself and not followed, so
        // /proc/self/mem is not touched.
        std::filesystem::remove_all(CfgFile());
        c.Make(CfgFile());
        // Looks at the link and not at its target, so a link replaced by an ordinary settings file
        // would show as a changed type.
        const auto type = std::filesystem::symlink_status(CfgFile()).type();
        // Built here and not through Read, because the object has to outlive the exception for the
        // close-time write to be tried on it.
        TAppCfg cfg(7, m_sFolder, &m_Prompter, [] { return std::string("ABC123"); });
        EXPECT_THROW(cfg.ReadFromSysFile(), EAppCfgReadError);
        EXPECT_TRUE(qvtest::LogHas("(GUI)AppCfg cannot read " + CfgFile() + ": " + c.Cause +
                                   "; it is left as it is <TAppCfg.ReadFromSysFile>"));
        // The object still holds defaults after the failed read, so the write at close has to
        // refuse as well, with an error type of its own.
        EXPECT_THROW(cfg.WriteToSysFile(), EAppCfgWriteError);
        EXPECT_EQ(std::filesystem::symlink_status(CfgFile()).type(), type);
    }
    EXPECT_TRUE(m_Prompter.Prompts().empty());
}

// As a run under sudo leaves it: the settings file another user's, readable
// by that user alone, in the person's own folder. Root starts the person's
// side as "nobody"; anyone else stands for both with a file of their own
// without read rights.
TEST_F(AppCfgTest, AFileThePersonMayNotReadIsLeftByteForByte) {
    const std::string sFile = "[Engine]\r\nServerIP=dg.invalid\r\nInstallTime=1700000000\r\n";
    WriteFile(CfgFile(), sFile);
    // Permission bits do not hold root back, so root needs a second user for this test, while for
    // others mode 0 on their own file is enough.
    const bool bRoot = ::geteuid() == 0;
    const uid_t nNobody = 65534;
    if (bRoot) {
        ASSERT_EQ(::chmod(CfgFile().c_str(), 0600), 0);
        // The folders go to the other user but the file stays root's. That user could therefore
        // replace the file without being able to read it, which is the case to be ruled out.
        for (const std::string& sFolder : {m_Home.path(), m_Home / "cfg"})
            ASSERT_EQ(::chown(sFolder.c_str(), nNobody, nNobody), 0);
    } else {
        ASSERT_EQ(::chmod(CfgFile().c_str(), 0), 0);
    }
    // Exit codes of the person's side.
    enum { kRefused = 0, kRead = 1, kWrittenAtClose = 2, kNoCause = 4, kNotThePerson = 8, kNoFolder = 16 };
    // Giving up root cannot be undone, so it happens in a child process. The child leaves through
    // _exit, which keeps it from running the fixture's teardown and the rest of the suite a second
    // time.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The groups are dropped before the user, because after setresuid the process no longer
        // has the right to change them.
        if (bRoot && (::setgroups(0, nullptr) != 0 || ::setresgid(nNobody, nNobody, nNobody) != 0 ||
                      ::setresuid(nNobody, nNobody, nNobody) != 0))
            ::_exit(kNotThePerson);
        // The folder is the person's: a write over the file would go through.
        if (::access((m_Home / "cfg").c_str(), W_OK | X_OK) != 0) ::_exit(kNoFolder);
        // Failures are collected as bits: a read that went through followed by a write that went
        // through gives 1 | 2 = 3, and 0 means that both were refused and the cause was logged.
        int nResult = kRefused;
        TAppCfg cfg(7, m_sFolder, &m_Prompter, [] { return std::string("ABC123"); });
        try {
            cfg.ReadFromSysFile();
            nResult |= kRead;
        } catch (const EAppCfgReadError&) {
        } catch (...) {
            // Another kind of exception counts as a failure too, since the read has to stop with
            // EAppCfgReadError.
            nResult |= kRead;
        }
        // Asked in the child, because the lines it captures stay in its own memory and never reach
        // the parent.
        if (!qvtest::LogHas("(GUI)AppCfg cannot read " + CfgFile() +
                            ": Permission denied; it is left as it is <TAppCfg.ReadFromSysFile>"))
            nResult |= kNoCause;
        try {
            cfg.WriteToSysFile();
            nResult |= kWrittenAtClose;
        } catch (...) {
        }
        ::_exit(nResult);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    // A child ended by a signal has no exit code, so this must hold before the code is looked at.
    ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
    // These two codes are returned before any settings code runs, so they come alone and can be
    // compared whole. They mean that the set-up failed, hence a skip and not a failure.
    if (WEXITSTATUS(nStatus) == kNotThePerson || WEXITSTATUS(nStatus) == kNoFolder)
        GTEST_SKIP() << "the test cannot act as a person who may not read the file (" << WEXITSTATUS(nStatus) << ")";
    EXPECT_EQ(WEXITSTATUS(nStatus), kRefused);
    struct stat st {};
    ASSERT_EQ(::stat(CfgFile().c_str(), &st), 0);
    // Mode and owner are checked as well as the text, because a file replaced by the child would
    // belong to the other user in a root run, even with the same contents.
    EXPECT_EQ(st.st_mode & 07777, bRoot ? 0600u : 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::chmod(CfgFile().c_str(), 0600);
    // Works only after the mode is back at 0600: with mode 0 a user other than root could not open
    // the file, and ReadFile would give an empty string.
    EXPECT_EQ(ReadFile(CfgFile()), sFile);
}
