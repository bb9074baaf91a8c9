// The DG server client inside the running service, bound through dlopen as
// the program binds the library: it signs on when the server asks, brings an
// upgrade offer to the program as event 109, signs off at stop, goes on
// hearing its server after a burst from elsewhere, and a busy receive port
// fails the start.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CDGTestPeer.h"
#include "FetcheryLibrary.h"
#include "support/TempDir.h"
#include "support/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using Lib = qvtest::FetcheryLibrary;
Lib& L() {
    return Lib::Get();
}

constexpr unsigned kWaitMs = 20000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct DGServerService : ::testing::Test {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};
    dgpeer::CDGTestPeer peer;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(L().pHandle, nullptr);
        ASSERT_EQ(peer.Start(), 0);
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        cfg.LogLevel = 7;
        std::snprintf(cfg.ServerIP, sizeof(cfg.ServerIP), "127.0.0.1");
        cfg.ServerPort = peer.Port();
        cfg.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        cfg.ServerTimeout = 6;
        cfg.ServerResendTimes = 3;
        cfg.ClientVersion = 7211;
        std::snprintf(cfg.ClientId, sizeof(cfg.ClientId), "QV-CLIENT-000042");
    }
    void TearDown() override {
        L().StopService();
        L().CleanupService();
        peer.Stop();
    }
    // Waits for an event of the code, skipping others.
    bool WaitEvent(uint32_t uiCode) {
        for (auto tEnd = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < tEnd;) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (out.uiEventCode == uiCode) return true;
        }
        return false;
    }
    bool WaitLog(const std::string& text) {
        for (auto tEnd = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < tEnd; std::this_thread::sleep_for(20ms))
            if (ReadFile(dir / "engine.log").find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(DGServerService, SignsOnWhenAskedAndSignsOffAtStop) {
    peer.SetHeartBeatError(310);
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    ASSERT_TRUE(peer.WaitFor(70, 1, kWaitMs));
    EXPECT_EQ(peer.Requests(70)[0].fromPort, cfg.RecvUdpPort);
    ASSERT_TRUE(peer.WaitFor(60, 1, kWaitMs));
    EXPECT_EQ(peer.Requests(60)[0].msg.U32(5), 210007211u);
    peer.SetHeartBeatError(0);
    // Signed on once the next heartbeat is answered; the stop then signs off.
    const size_t nBeats = peer.Count(70);
    ASSERT_TRUE(peer.WaitFor(70, nBeats + 1, kWaitMs));
    ASSERT_TRUE(WaitLog("HeartbeatInterval(3)"));
    EXPECT_EQ(L().StopService(), 0);
    ASSERT_TRUE(peer.WaitFor(80, 1, kWaitMs));
    EXPECT_EQ(peer.Requests(80)[0].msg.Text(1), "QV-CLIENT-000042");
}

// Datagrams from another port come faster than the process thread takes them:
// afterwards the client still hears its server, and signs on when asked.
TEST_F(DGServerService, ABurstFromAnotherPortLeavesTheServerHeard) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    ASSERT_TRUE(peer.WaitFor(70, 1, kWaitMs));
    ASSERT_GT(qvtest::SendUdpBurst(static_cast<uint16_t>(cfg.RecvUdpPort), 200000), 0u);
    peer.SetHeartBeatError(310);
    ASSERT_TRUE(peer.WaitFor(60, 1, kWaitMs));
}

// Each datagram from another port is refused, but not each with a line of its
// own: a flood leaves a few lines in the log, not one per datagram.
TEST_F(DGServerService, AFloodFromAnotherPortLeavesAFewLinesOfLog) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    ASSERT_TRUE(peer.WaitFor(70, 1, kWaitMs));
    ASSERT_GT(qvtest::SendUdpBurst(static_cast<uint16_t>(cfg.RecvUdpPort), 400000), 0u);
    // Asked after the flood, so heard after all of it.
    peer.SetHeartBeatError(310);
    ASSERT_TRUE(peer.WaitFor(60, 1, kWaitMs));
    EXPECT_EQ(L().StopService(), 0);  // writes out every queued line
    ASSERT_TRUE(WaitLog("is not from the server, dropped"));
    uint64_t ullBytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("engine.log", 0) == 0)
            ullBytes += entry.file_size();
    // One line a datagram would be some 100 bytes each.
    EXPECT_LT(ullBytes, 256u * 1024u);
}

TEST_F(DGServerService, AnUpgradeOfferReachesTheProgram) {
    peer.SetHeartBeatError(310);
    auto script = peer.GetScript();
    script.upgradeType = 1;
    script.upgradeVersion = 210000777;
    script.upgradeURL = "http://127.0.0.1/upgrade.cab";
    script.upgradePackage = "upgrade.cab";
    peer.SetScript(script);
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    ASSERT_TRUE(WaitEvent(ET_UPGRADE_INFO_COME));
    auto pGetUpgradeInfo = reinterpret_cast<decltype(&GuiGetUpgradeInfo)>(
        dlsym(L().pHandle, "GuiGetUpgradeInfo"));
    ASSERT_NE(pGetUpgradeInfo, nullptr);
    stAutoUpgradeInfo_t info{};
    info.eUpgradeMode = 9;
    ASSERT_EQ(pGetUpgradeInfo(&info, sizeof(info)), 0);
    EXPECT_STREQ(info.sVersion, "210000777");
    EXPECT_STREQ(info.sDownloadURL, "http://127.0.0.1/upgrade.cab");
    EXPECT_STREQ(info.sPackageName, "upgrade.cab");
    EXPECT_EQ(info.eUpgradeMode, 0u);
}

TEST_F(DGServerService, ABusyReceivePortFailsTheStart) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    cfg.RecvUdpPort = ntohs(a.sin_port);
    EXPECT_NE(L().StartService(&cfg, sizeof(cfg)), 0);
    ::close(fd);
    EXPECT_TRUE(WaitLog("(ST) Can not open local address for UDP receiving"));
    EXPECT_TRUE(WaitLog("(SP)DGServerTalk start up failed"));
    EXPECT_EQ(peer.Count(70), 0u);
}

}  // namespace
