// The program's upgrade, announced by the DG test peer at sign-on: the
// question, the package and signature downloads, the signature check, the
// installer start and the end of the program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "CDGTestPeer.h"
#include "DownloadEngineFixture.h"
#include "MinisignTool.h"
#include "support/LoopbackPort.h"

namespace {

using namespace qvtest;

// Both questions end with 210000777, the version that Announce puts into the script; the literals
// only split the number.
const char kAskOptional[] =
    "系统已有最新版本，如想获得更好的体验，我们强烈建议您升级到最新版本，确定吗？\n\r版本信息：2100"
    "00777";
const char kAskMandatory[] =
    "系统已有最新版本，并不再支持当前版本，我们需要您升级到最新版本，确定吗？\n\r版本信息：21000077"
    "7";
const char kReady[] = "已准备好最新版本的安装包，点击确定开始升级!";
const char kCheckFailed[] = "升级包校验失败，本次升级已取消!";

struct Upgrade : DownloadEngineFixture {
    dgpeer::CDGTestPeer peer;
    std::string mark;
    std::string package;

    void SetUp() override {
        DownloadEngineFixture::SetUp();
        ASSERT_EQ(peer.Start(), 0);
        std::snprintf(cfg.ServerIP, sizeof cfg.ServerIP, "127.0.0.1");
        cfg.ServerPort = peer.Port();
        cfg.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        cfg.ServerTimeout = 6;
        cfg.ServerResendTimes = 3;
        cfg.ClientVersion = 7211;
        std::snprintf(cfg.ClientId, sizeof cfg.ClientId, "QV-CLIENT-000042");
        mark = dir / "installer-ran";
        // An installer that leaves a mark, padded so that its download takes a while.
        package = "#!/bin/sh\ntouch '" + mark + "'\nexit 0\n";
        // Each padding line is a shell comment behind "exit 0", so the script still runs. With at
        // least 200000 bytes, a rate of 100000 a second takes about 2 seconds and one of 40000
        // about 5, long enough for a test to act during the download.
        for (int i = 0; package.size() < 200000; ++i)
            package += "# " + std::to_string(i) + " padding\n";
        ::mkdir((dir / "src").c_str(), 0755);
        std::ofstream(dir / "src/pkg.sh", std::ios::binary) << package;
    }
    void TearDown() override {
        DownloadEngineFixture::TearDown();
        peer.Stop();
    }
    // Announces pkg.sh from the HTTP server at the next sign-on (type 1 optional, 2 mandatory).
    void Announce(int32_t AType, const std::string& APackage = "pkg.sh") {
        auto script = peer.GetScript();
        script.upgradeType = AType;
        script.upgradeVersion = 210000777;
        // The address names pkg.sh whatever APackage says, so a test with a bad package name can
        // count requests for the real file.
        script.upgradeURL = http.Url("/pkg.sh");
        script.upgradePackage = APackage;
        peer.SetScript(script);
        peer.SetHeartBeatError(310);
    }
    void ServePackage(uint64_t ABytesPerSecond) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes(package));
        r.m_nBytesPerSecond = ABytesPerSecond;
        http.SetRoute("/pkg.sh", r);
    }
    // Signs with the configured key ("pub") or another one.
    void ServeSignature(const std::string& AKeyName, bool ALegacy) {
        // Signs the copy in src, which holds the same bytes that ServePackage sends. MakeKeys must
        // have run before, since the key file is read from this folder.
        std::string sig =
            MinisignSign(dir.path(), AKeyName, dir / "src/pkg.sh", dir / "src/pkg.sh.sig", ALegacy);
        ASSERT_FALSE(sig.empty());
        http.SetRoute("/pkg.sh.sig", SHttpResponse::Ok(SHttpBody::Bytes(sig)));
    }
    void MakeKeys() {
        upgradeKey = MakeMinisignKeys(dir.path(), "pub");
        ASSERT_FALSE(upgradeKey.empty());
        ASSERT_FALSE(MakeMinisignKeys(dir.path(), "other").empty());
    }
    size_t Questions() const {
        size_t n = 0;
        // Both questions open with the same words, so this prefix test counts either kind. The
        // literal is converted because the prompt texts are compared in GBK.
        for (const auto& p : prompter.Prompts())
            n += p.Text.rfind(kitholm::Utf8ToGbk("系统已有最新版本"), 0) == 0;
        return n;
    }
};

TEST_F(Upgrade, DeclinedOptionalUpgradeCreatesNoTaskAndDeclinedMandatoryEndsTheProgram) {
    for (int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        prompter.AddAnswer(IDCANCEL);
        Announce(type);
        StartService();
        MakeManager(5);
        // The prompter keeps the prompts of the first round, so the second round must wait for a
        // new one and not for just any.
        const size_t before = prompter.Prompts().size();
        ASSERT_TRUE(Pump([&] { return prompter.Prompts().size() > before; }));
        EXPECT_TRUE(Prompted(type == 1 ? kAskOptional : kAskMandatory));
        EXPECT_EQ(prompter.Prompts().back().Flags,
                  uint32_t(MB_OKCANCEL | MB_ICONINFORMATION | MB_SYSTEMMODAL));
        EXPECT_EQ(TaskCount(), 0u);
        EXPECT_FALSE(manager->Upgrading());
        EXPECT_EQ(terminations, type == 1 ? 0 : 1);
        manager.reset();
        StopService();
        peer.SetHeartBeatError(0);
        terminations = 0;
    }
}

TEST_F(Upgrade, PackageNameThatIsNotABareNameFailsLikeAFailedCreate) {
    Announce(2, "../evil.sh");
    ServePackage(0);
    StartService();
    MakeManager(5);
    ASSERT_TRUE(Pump([&] { return terminations > 0; }));
    EXPECT_TRUE(Prompted("创建升级任务失败"));
    EXPECT_EQ(TaskCount(), 0u);
    EXPECT_FALSE(manager->Upgrading());
    // No request at all: the name is refused before the download begins.
    EXPECT_EQ(http.HitCount("/pkg.sh"), 0u);
}

struct SignatureCase {
    const char* name;
    int32_t type;        // 1 optional, 2 mandatory
    const char* signer;  // "pub", "other", or "" for no signature file
    bool legacy;
    bool configuredKey;
    bool starts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of its raw bytes.
void PrintTo(const SignatureCase& ACase, std::ostream* AOut) {
    *AOut << ACase.name;
}

struct UpgradeCheck : Upgrade, ::testing::WithParamInterface<SignatureCase> {};

TEST_P(UpgradeCheck, InstallerStartsOnlyWithAValidSignature) {
    const SignatureCase& c = GetParam();
    MakeKeys();
    if (!c.configuredKey) upgradeKey.clear();
    if (*c.signer != '\0') ServeSignature(c.signer, c.legacy);
    ServePackage(100000);
    Announce(c.type);
    StartService();
    MakeManager(5);
    ASSERT_TRUE(Pump([&] { return manager->Upgrading() && TaskCount() == 1; }));
    // Another announcement while the package downloads is not asked again.
    stEventOutputInfo_t again{};
    again.uiEventCode = ET_UPGRADE_INFO_COME;
    // Hands the event straight to the manager, so that it arrives at a known moment, before the
    // download is over. The counts below must stay at one question and one task.
    manager->OnProcessDGTaskGUIEvent(ET_UPGRADE_INFO_COME, 0, again);
    EXPECT_EQ(Questions(), 1u);
    EXPECT_EQ(TaskCount(), 1u);

    const bool mandatory = c.type == 2;
    const std::string failedDownload =
        "下载系统升级包失败,请从 " + http.Url("/pkg.sh") + " 下载最新的安装程序包后,重新安装本软件";
    // A refused optional upgrade shows kCheckFailed and lets the program run on, while the other
    // outcomes end it. Waiting for the termination alone would time out in that case.
    ASSERT_TRUE(Pump([&] { return terminations > 0 || Prompted(kCheckFailed); }));
    EXPECT_EQ(Questions(), 1u);
    if (c.starts) {
        EXPECT_TRUE(Prompted(kReady));
        EXPECT_EQ(terminations, 1);
        // The installer is a process of its own, so its mark may appear after the program has
        // already asked to end.
        EXPECT_TRUE(WaitUntil([&] { return Exists(mark); }));
        struct stat st {};
        ASSERT_EQ(::stat((dir / "Upgrade/pkg.sh").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    } else {
        EXPECT_FALSE(Prompted(kReady));
        EXPECT_EQ(terminations, mandatory ? 1 : 0);
        EXPECT_TRUE(Prompted(mandatory ? failedDownload.c_str() : kCheckFailed));
        // After a refusal neither the package nor its signature may stay in the Upgrade folder,
        // where a later run could find them.
        EXPECT_FALSE(Exists(dir / "Upgrade/pkg.sh"));
        EXPECT_FALSE(Exists(dir / "Upgrade/pkg.sh.sig"));
        EXPECT_FALSE(Exists(mark));
    }
    // No task file is left behind for the next start.
    ASSERT_TRUE(Pump([&] { return TaskCount() == 0; }));
    EXPECT_FALSE(Exists(dir / "tasks/pkg.sh.tsk"));
    EXPECT_FALSE(Exists(dir / "tasks/pkg.sh.sig.tsk"));
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, UpgradeCheck,
    ::testing::Values(SignatureCase{"PrehashedOptional", 1, "pub", false, true, true},
                      SignatureCase{"LegacyMandatory", 2, "pub", true, true, true},
                      SignatureCase{"OtherKeyOptional", 1, "other", false, true, false},
                      SignatureCase{"MissingSignatureMandatory", 2, "", false, true, false},
                      SignatureCase{"NoConfiguredKeyOptional", 1, "pub", false, false, false}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(Upgrade, UnfinishedUpgradeResumesAtTheNextStartUnasked) {
    MakeKeys();
    ServeSignature("pub", false);
    ServePackage(40000);
    Announce(2);
    StartService();
    MakeManager(5);
    ASSERT_TRUE(Pump([&] {
        TGUIDGTask* t = manager->GetTask(1);
        // Waits until the download has truly begun, with the task running and eDownloadStatus no
        // longer 0. At 40000 bytes a second the package is then still far from complete.
        return t != nullptr && t->FCurrentStatus == tsRunning &&
               t->TaskInfo().stBasicProfile.eDownloadStatus != 0;
    }));
    // Destroying the manager in mid-download must leave the task file, as the next start has no
    // announcement to go by.
    manager.reset();
    ASSERT_TRUE(Exists(dir / "tasks/pkg.sh.tsk"));
    StopService();
    // The next start: the server announces nothing now.
    auto script = peer.GetScript();
    script.upgradeType = 0;
    peer.SetScript(script);
    ServePackage(0);
    StartService();
    MakeManager(5);
    // LoadTasks alone must bring the upgrade back: Upgrading is checked before events are pumped
    // again.
    manager->LoadTasks();
    EXPECT_TRUE(manager->Upgrading());
    ASSERT_TRUE(Pump([&] { return terminations > 0; }));
    // The one question is that of the first run; the prompter outlives both managers.
    EXPECT_EQ(Questions(), 1u);
    EXPECT_TRUE(Prompted(kReady)) << PromptsText();
    EXPECT_TRUE(WaitUntil([&] { return Exists(mark); }));
}

}  // namespace

namespace {

TEST_F(Upgrade, RefusedPackageIsDownloadedAfreshAtTheNextAnnouncement) {
    MakeKeys();
    ServeSignature("other", false);
    ServePackage(0);
    Announce(1);
    StartService();
    MakeManager(5);
    ASSERT_TRUE(Pump([&] { return Prompted(kCheckFailed); }));
    peer.SetHeartBeatError(0);
    // Waiting for the tasks to go first settles the hit count taken below, so a later request
    // belongs to the second download.
    ASSERT_TRUE(Pump([&] { return TaskCount() == 0; }));
    const size_t served = http.HitCount("/pkg.sh");
    // The next run is asked again; the engine must not take the deleted
    // package for one it has already downloaded.
    ServeSignature("pub", false);
    // The service is not restarted, so the engine keeps what it knows of the first download while
    // the manager is new. The heartbeat error is back at 0 by now, which is why the event is
    // passed in by hand.
    MakeManager(5);
    stEventOutputInfo_t again{};
    again.uiEventCode = ET_UPGRADE_INFO_COME;
    manager->OnProcessDGTaskGUIEvent(ET_UPGRADE_INFO_COME, 0, again);
    ASSERT_TRUE(Pump([&] { return terminations > 0; }));
    EXPECT_TRUE(Prompted(kReady));
    // A higher count shows a real second download and not a reuse of the refused file.
    EXPECT_GT(http.HitCount("/pkg.sh"), served);
    EXPECT_TRUE(WaitUntil([&] { return Exists(mark); }));
}

}  // namespace
