// The real program run with "-uninstall" and no display at all.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "CDGTestPeer.h"
#include "quaverly/shell/InstallationId.h"
#include "support/CChildProcess.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

class UninstallReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        std::filesystem::create_directories(m_Home / "cfg");
        ::setenv("QUAVERLY_HOME", m_Home.path().c_str(), 1);
        // Nothing to show on: the report must be sent before any window system is asked.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
    }

    // Runs the program with AArg and returns its exit status.
    int Run(const char* AArg) {
        qvtest::CChildProcess child;
        std::string sError;
        EXPECT_TRUE(child.Spawn({QV_PROGRAM, AArg, "ignored"}, m_Home / "out.log", &sError)) << sError;
        EXPECT_TRUE(qvtest::WaitUntil([&] { return !child.IsRunning(); })) << qvtest::ReadFileTail(m_Home / "out.log");
        return child.WaitStatus();
    }

    qvtest::TempDir m_Home;
    dgpeer::CDGTestPeer m_Peer;
};

}  // namespace

TEST_F(UninstallReportTest, SendsOneReportWithTheInstallationId) {
    ASSERT_EQ(m_Peer.Start(), 0);
    std::ofstream(m_Home / "cfg/AppManager.dat")
        << "[Engine]\r\nServerIP=127.0.0.1\r\nServerPort=" << m_Peer.Port() << "\r\n";
    int nStatus = Run("-UnInstall");
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << qvtest::ReadFileTail(m_Home / "out.log");
    ASSERT_TRUE(m_Peer.WaitForDatagrams(1, 30000));
    std::vector<dgpeer::AppReport> reports = m_Peer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, 2u);
    std::string sId;
    GetInstallationID(7, sId);
    EXPECT_EQ(reports[0].clientId, sId);
    EXPECT_EQ(reports[0].tags, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(m_Peer.Datagrams(), 1u);
}

TEST_F(UninstallReportTest, WithoutSettingsFileSendsNothingAndEnds) {
    ASSERT_EQ(m_Peer.Start(), 0);
    int nStatus = Run("-uninstall");
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << qvtest::ReadFileTail(m_Home / "out.log");
    // A file naming no server sends nothing either; that run's end shows the
    // first had its chance to arrive.
    std::ofstream(m_Home / "cfg/AppManager.dat") << "[Engine]\r\nServerPort=" << m_Peer.Port() << "\r\n";
    nStatus = Run("-UNINSTALL");
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_EQ(m_Peer.Datagrams(), 0u);
}
