#pragma once
// A started Fetchery service (bound through dlopen) in a private folder, the
// project's scripted HTTP server, and helpers to run one URL task to its stop
// event: what the end-to-end download suites share.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FetcheryApi.h"
#include "fetchery/FetcheryLibrary.h"
#include "support/CScriptedHttpServer.h"
#include "support/TempDir.h"

namespace qvtest {

using namespace std::chrono_literals;

inline FetcheryLibrary& L() { return FetcheryLibrary::Get(); }

inline std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& strPath) {
    return std::ifstream(strPath).good();
}

struct DownloadTaskFixture : ::testing::Test {
    TempDir dir;
    CScriptedHttpServer server;
    stServiceProviderCfg_t cfg{};
    bool bFileInfo = false;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(L().pHandle, nullptr);
        ASSERT_TRUE(server.Start());
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    }
    void TearDown() override {
        L().StopService();
        L().CleanupService();
        server.Stop();
    }

    // The name the next download's file gets in the test's folder.
    std::string strFileName = "song.mp3";
    std::string Target() { return dir / strFileName; }

    std::unique_ptr<stTaskInfo_t> Record(const std::string& strUrl, uint32_t uiConns,
                                         uint32_t uiRetries, uint32_t uiTimeout) {
        std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
        stTaskBasicProfile_t& b = p->stBasicProfile;
        b.uiGUITaskID = 7;
        std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", strUrl.c_str());
        std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
        std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "%s", strFileName.c_str());
        b.uiConnectTimeout = uiTimeout;
        b.eTaskType = DG_TASKTYPE_URL;
        p->stURLSubtaskProfile.uiMaxConnections = uiConns;
        p->stURLSubtaskProfile.uiRetryTimes = uiRetries;
        p->stURLSubtaskProfile.bStartUrlSubtask = 1;
        return p;
    }

    // Waits for event 104 of the task and returns its stop code (-999 when
    // none came within the time). Notes event 110 and the task's handle.
    int32_t WaitForStop(std::chrono::seconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (out.uiEventCode == ET_CREATE_AND_START_OK ||
                out.uiEventCode == ET_CREATE_AND_START_RSP ||
                out.uiEventCode == ET_CREATE_TASK_RSP) {
                if (out.nReturnCode != 0) return out.nReturnCode;  // refused, never started
                nTaskID = out.nTaskID;
                uiTaskSeq = out.uiTaskSeq;
            }
            if (out.uiEventCode == ET_FILEINFO_COME) bFileInfo = true;
            if (out.uiEventCode == ET_STOP_TASK_RSP) return out.nReturnCode;
        }
        return -999;
    }

    // Starts a URL task for strUrl and returns the stop code of its event 104.
    int32_t Download(const std::string& strUrl, uint32_t uiConns, uint32_t uiRetries = 3,
                     uint32_t uiTimeout = 5, std::chrono::seconds wait = 60s,
                     const stProxyProfile_t* pProxy = nullptr) {
        auto p = Record(strUrl, uiConns, uiRetries, uiTimeout);
        if (pProxy != nullptr) p->stProxyProfile = *pProxy;
        EXPECT_EQ(L().NewAndStartTask(p.get(), sizeof(stTaskInfo_t)), 0);
        return WaitForStop(wait);
    }

    // Deletes the finished task (its seed and file stay) and turns its record
    // into the one the program keeps when the task stopped before its finish
    // event came: still downloading, the size known. The record to start the
    // task again from.
    std::unique_ptr<stTaskInfo_t> RecordThatMissedTheFinish(uint32_t uiGUITaskID) {
        std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
        stTaskBasicProfile_t& b = p->stBasicProfile;
        EXPECT_EQ(L().GetBasic(nTaskID, uiTaskSeq, uiGUITaskID, &b, sizeof(b)), 0);
        EXPECT_EQ(b.eDownloadStatus, DG_FILE_FINISH);
        EXPECT_EQ(L().GetURL(nTaskID, uiTaskSeq, uiGUITaskID, &p->stURLSubtaskProfile,
                             sizeof(p->stURLSubtaskProfile)),
                  0);
        EXPECT_EQ(L().DeleteTask(nTaskID, uiTaskSeq, uiGUITaskID, 0), 0);
        bool bDeleted = false;
        for (auto tEnd = std::chrono::steady_clock::now() + 30s;
             !bDeleted && std::chrono::steady_clock::now() < tEnd;) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) std::this_thread::sleep_for(10ms);
            bDeleted = out.uiEventCode == ET_DELETE_TASK_RSP && out.uiGUITaskID == uiGUITaskID;
        }
        EXPECT_TRUE(bDeleted);
        b.eDownloadStatus = DG_FILE_DOWNLOAD;
        b.nTaskID = 0;
        b.uiTaskSeq = 0;
        return p;
    }

    int32_t nTaskID = 0;
    uint32_t uiTaskSeq = 0;
};


// A proxy profile for 127.0.0.1 at nPort; credentials when both are given.
inline stProxyProfile_t LoopbackProxy(int32_t nType, uint16_t nPort, const char* szUser = nullptr,
                                      const char* szPassword = nullptr) {
    stProxyProfile_t proxy{};
    proxy.nProxyType = nType;
    if (szUser != nullptr && szPassword != nullptr) {
        proxy.nAuthType = 1;
        std::snprintf(proxy.sProxyUser, sizeof(proxy.sProxyUser), "%s", szUser);
        std::snprintf(proxy.sProxyPassword, sizeof(proxy.sProxyPassword), "%s", szPassword);
    }
    std::snprintf(proxy.sProxyServer, sizeof(proxy.sProxyServer), "127.0.0.1");
    proxy.uiProxyPort = nPort;
    return proxy;
}

// Waits until the engine's log writer has written szText (it runs on its own thread).
inline bool WaitForLogText(const std::string& strLog, const std::string& strText,
                           std::chrono::seconds wait = 10s) {
    for (auto tEnd = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < tEnd; std::this_thread::sleep_for(20ms)) {
        if (ReadFile(strLog).find(strText) != std::string::npos) return true;
    }
    return false;
}

}  // namespace qvtest
