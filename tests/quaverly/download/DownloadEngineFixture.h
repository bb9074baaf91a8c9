/*
 * Carries engine events by hand to the manager under test and records what the manager does with
 * them. SetUp binds the log and starts the server, but a test calls StartService and MakeManager
 * itself, and Pump needs a manager to exist. Task contexts made by the factory note starts and
 * stops in one shared log; subscribers write to a list the test owns. Record describes a download
 * into the temporary directory, and SourceBytes yields a body to compare the result with.
 */
#pragma once
// The download-task manager on the real Fetchery of the run layout, bound as
// the program binds it, with the scripted loopback HTTP server and a
// scripted prompter. The test's thread is the user-interface thread: it
// fetches the engine's events itself and hands them to the manager.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "support/CScriptedHttpServer.h"
#include "support/ProgramEngines.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace qvtest {

inline const TFetcheryLib& Fetchery() {
    return Engines().Fetchery;
}

// A file that cannot be opened gives an empty string, so comparing with a nonempty body fails
// without a separate existence check.
inline std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& APath) {
    return std::ifstream(APath).good();
}

struct Calls {
    std::vector<std::string> log;
    // Set to false, it keeps a stopped task in the manager even where the base class would remove
    // it.
    bool removeOnStop = true;
};

class TestContext : public TGUIDGTaskContext {
public:
    TestContext(TGUIDGTask* ATask, Calls& ACalls) : TGUIDGTaskContext(ATask), m_Calls(ACalls) {}
    bool OnDGTaskStarted() override {
        m_Calls.log.push_back("started");
        return TGUIDGTaskContext::OnDGTaskStarted();
    }
    void OnDGTaskStopped(bool& ARemove) override {
        m_Calls.log.push_back("stopped");
        TGUIDGTaskContext::OnDGTaskStopped(ARemove);
        // The base class decides first, and the flag can only turn a removal off, never force one.
        ARemove = ARemove && m_Calls.removeOnStop;
    }

private:
    Calls& m_Calls;
};

class TestFactory : public TGUIDGTaskContextFactory {
public:
    Calls calls;
    // Tasks of these URLs get no context: their creation fails with a box.
    std::vector<std::string> noContextFor;
    TGUIDGTaskContext* CreateTaskContext(TGUIDGTask* ATask) override {
        // Compares the URL exactly, letter case included.
        for (const std::string& sURL : noContextFor)
            if (ATask->OriginalURL() == sURL) return nullptr;
        return new TestContext(ATask, calls);
    }
};

class TestSubscriber : public TDGTaskSubscriberContext {
public:
    TestSubscriber(TGUIDGTaskManager* AManager, std::vector<std::string>& ALog, std::string AName)
        : TDGTaskSubscriberContext(AManager), m_Log(ALog), m_sName(std::move(AName)) {}
    bool closeInCallback = false;
    void OnDGTaskStarted() override { Note("started"); }
    void OnDGFileExists(const std::string& AFileName) override { Note("exists " + AFileName); }
    void OnDGTaskStopped() override { Note("stopped"); }
    // Progress and file information are left out of the log, because their number and timing vary
    // from run to run and tests compare the log as a whole.
    void OnDGTaskProgress() override {}
    void OnDGFileInfoReady() override {}
    bool CanStopDGTask() override { return true; }

private:
    void Note(const std::string& AWhat) {
        m_Log.push_back(m_sName + " " + AWhat);
        // The note is written before closing, so the event that led to the close is still in the
        // log.
        if (closeInCallback) Close();
    }
    std::vector<std::string>& m_Log;
    std::string m_sName;
};

struct DownloadEngineFixture : ::testing::Test {
    TempDir dir;
    CScriptedHttpServer http;
    TScriptedPrompter prompter;
    TestFactory factory;
    int terminations = 0;
    // Read by MakeManager, so a test that needs a key sets it before that call.
    std::string upgradeKey;
    // Declared after the prompter and factory it points to, so it is also destroyed before them.
    std::unique_ptr<TGUIDGTaskManager> manager;
    stServiceProviderCfg_t cfg{};
    bool serviceStarted = false;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(Fetchery().GuiNewTask, nullptr);
        SetLogBinding(&Fetchery());
        ASSERT_TRUE(http.Start());
        std::snprintf(cfg.LogFileName, sizeof cfg.LogFileName, "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof cfg.SeedFilePath, "%s", (dir / "Seed").c_str());
        cfg.LogLevel = 7;
    }
    void TearDown() override {
        // Takes things down from user to used: the manager calls the engine, and the engine writes
        // to the log and talks to the server.
        manager.reset();
        StopService();
        SetLogBinding(nullptr);
        http.Stop();
    }
    void StartService() {
        // A failed assertion returns from this helper only; the flag then stays false and
        // StopService does nothing.
        ASSERT_EQ(Fetchery().GuiStartService(&cfg, sizeof cfg), 0);
        serviceStarted = true;
    }
    void StopService() {
        // Lets a test stop the service itself and start it again, with TearDown still free to call
        // this.
        if (!serviceStarted) return;
        Fetchery().GuiStopService();
        Fetchery().GuiCleanupService();
        serviceStarted = false;
    }
    void MakeManager(int32_t ALimit) {
        TDGTaskManagerEnv env;
        env.Lib = &Fetchery();
        env.Prompter = &prompter;
        env.ProgramFolder = dir.path() + "/";
        env.ProxyPassword = [] { return std::string("configured"); };
        env.UpgradePublicKey = upgradeKey;
        env.Terminate = [this] { ++terminations; };
        // A previous manager is destroyed only after the new one is built, so a test that wants it
        // gone first resets it.
        manager = std::make_unique<TGUIDGTaskManager>(dir / "tasks", ALimit, &factory, env);
    }

    // Hands every event to the manager until ADone holds.
    bool Pump(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            for (;;) {
                stEventOutputInfo_t ev{};
                Fetchery().GuiResponse(&ev, sizeof ev, 0);
                if (ev.uiEventCode == 0 || ev.nReturnCode == GUIFETCH_OUTPUTQUEUE) break;
                events.push_back(ev.uiEventCode);
                manager->OnProcessDGTaskGUIEvent(ev.uiEventCode, ev.nReturnCode, ev);
                // Checked after each event, because a state may last only until the next one, such
                // as a task file that is soon deleted.
                if (ADone()) return true;
            }
            // Also checked on an empty queue, for conditions that already hold or that change
            // without an event.
            return ADone();
        });
    }
    std::vector<uint32_t> events;

    std::unique_ptr<stTaskInfo_t> Record(const std::string& AURL, const std::string& AName) {
        // Kept on the heap because the record is over 100 KB; the braces zero the fields not set
        // below.
        std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
        stTaskBasicProfile_t& b = p->stBasicProfile;
        std::snprintf(b.sOriginalURL, sizeof b.sOriginalURL, "%s", AURL.c_str());
        std::snprintf(b.sTargetFilePath, sizeof b.sTargetFilePath, "%s/", (dir / "music").c_str());
        std::snprintf(b.sTargetFileName, sizeof b.sTargetFileName, "%s", AName.c_str());
        b.uiConnectTimeout = 10;
        b.eTaskType = DG_TASKTYPE_URL;
        p->stURLSubtaskProfile.uiMaxConnections = 2;
        p->stURLSubtaskProfile.uiRetryTimes = 3;
        p->stURLSubtaskProfile.bStartUrlSubtask = 1;
        return p;
    }

    bool Prompted(const std::string& AUtf8) const {
        for (const auto& p : prompter.Prompts())
            if (p.Text == kitholm::Utf8ToGbk(AUtf8)) return true;
        return false;
    }
    // Every text shown so far, for failure messages.
    std::string PromptsText() const {
        std::string s;
        for (const auto& p : prompter.Prompts()) s += "\n  [" + kitholm::GbkToUtf8(p.Text) + "]";
        return s;
    }
    size_t TaskCount() const {
        size_t n = 0;
        // Slots count from 1, and the last one is included.
        for (int32_t i = 1; i <= TGUIDGTaskManager::kSlotCount; ++i)
            n += manager->GetTask(i) != nullptr;
        return n;
    }
};

// A body that no prefix or shift of itself matches.
inline std::string SourceBytes(size_t ASize, uint32_t ASeed) {
    std::string s(ASize, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes on each run.
    uint32_t x = ASeed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Uses bits 16 to 23, since the lowest bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace qvtest
