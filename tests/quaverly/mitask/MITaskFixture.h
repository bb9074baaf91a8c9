/*
 * Builds the world a metadata-item task runs in, and lets a test play the site's part by hand.
 * SetUp makes the store and starts the message thread; a test then calls StartEngine if it needs
 * downloads, MakeManager, and Song for something to create a task on. The manager's factory gives
 * a new task a TScriptedSite and notes it in a map, through which the test fills in variables and
 * reads back requests. Site answers do not come by themselves: the test makes them with TNodeEvent
 * and passes them to the task. Serve and Turn then pump the shared dispatcher until the effects
 * show.
 */
#pragma once
// Metadata-item tasks over a real metadata store, the real Fetchery of the
// run layout (when a test starts it), the asynchronous message thread and a
// scripted site in place of a Siftery task. The test's thread is the
// user-interface thread: it serves the hand-overs of the Fetchery event
// thread and of the message thread while it waits for a state.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash/SHA1.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TAsyncMsgProcessThread.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "support/CScriptedHttpServer.h"
#include "support/ProgramEngines.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace qvtest {

inline int32_t TestSHA(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// The digest is written straight into the key's bytes, so the key must have room for the 20 bytes
// of a SHA-1.
inline TMIKey Sha1Of(const std::string& AText) {
    TMIKey key{};
    TestSHA(AText.data(), static_cast<uint32_t>(AText.size()), key.data());
    return key;
}

// A key filled with one repeated byte: different bytes give different keys, so a test can name
// nodes as Code(0x40), Code(0x61) and so on without hashing anything.
inline TMIKey Code(uint8_t AByte) {
    TMIKey key{};
    key.fill(AByte);
    return key;
}

struct TTestMusicSettings : TMIMusicSettings {
    std::string Folder0;
    int32_t NameRule = 0;
    int32_t DirRule = 0;
    std::string GetAttachedFilePath(int32_t ADigit) const override {
        // Digit 0 alone has a folder; another digit gets an empty path.
        return ADigit == 0 ? Folder0 : "";
    }
    int32_t GetMusicFileNameRule() const override { return NameRule; }
    int32_t GetMusicStoreDirRule() const override { return DirRule; }
};

// A site task as a metadata-item task sees it: every request is recorded and
// answered from the script; node variables and health words come from maps.
class TScriptedSite : public TMISiteTaskAccess, public TMISGNodeVars {
public:
    // The same object serves as its own variable table, so what a test puts in Vars is what the
    // task reads through this interface.
    TMISGNodeVars& NodeVars() override { return *this; }
    int32_t HandleLockSiteInfo() override {
        // Nothing is really locked. The depth goes up here and down in the unlock, so it is back
        // at 0 once the calls are balanced.
        ++LockDepth;
        return 0;
    }
    int32_t HandleUnLockSiteInfo() override {
        --LockDepth;
        return 0;
    }
    int32_t HandleGetNodeInfoVarByName(const TMIKey& ANodeKey, const char* AName, char* AValue,
                                       uint32_t ASize) override {
        auto it = Vars.find({ANodeKey, AName});
        // A variable the test has not set fails with -1 and leaves the buffer untouched. A value
        // too long is cut and still reported as success: with ASize 4, "mp3" fits whole but "flac"
        // arrives as "fla".
        if (it == Vars.end() || ASize == 0) return -1;
        std::snprintf(AValue, ASize, "%s", it->second.c_str());
        return 0;
    }
    int32_t DoActionNode(const TMIKey& ANodeKey) override {
        // The request is recorded before the scripted result is returned, so a refused action is
        // still listed. No event follows from it; the test has to deliver the node's answer
        // itself.
        Actions.push_back(ANodeKey);
        return ActionResult;
    }
    int32_t GetNodeInfo(const TMIKey& ANodeKey, siftery::stNodeRuntimeInfo_t* AInfo) override {
        auto it = Health.find(ANodeKey);
        // A node without an entry in Health fails with -1. For a known one just the health word is
        // written, and the other fields of AInfo keep what the caller had there.
        if (it == Health.end()) return -1;
        std::snprintf(AInfo->szHealthState, sizeof AInfo->szHealthState, "%s", it->second.c_str());
        return 0;
    }
    int32_t ManualDestroyNode(const TMIKey& ANodeKey, bool ADeleteSelf) override {
        Destroyed.push_back({ANodeKey, ADeleteSelf});
        return 0;
    }
    int32_t CheckURLHealth(const TMIKey& /*AMIKey*/, uint32_t AUserValue,
                           const std::string& AURL) override {
        Checks.push_back({AURL, AUserValue});
        return CheckResult;
    }
    int32_t QueryMIPropInfo(const TMIKey& /*AMIKey*/,
                            const std::vector<std::string>& ANames) override {
        PropQueries.push_back(ANames);
        return PropResult;
    }
    int32_t QueryMIDPInfo(const TMIKey& /*AMIKey*/, const std::string& AFileName,
                          int32_t ALimit) override {
        DPQueries.push_back({AFileName, ALimit});
        return DPResult;
    }
    // The user value of the check of a URL; 0 when none was sent.
    uint32_t CheckRefOf(const std::string& AURL) const {
        // The first match wins: if one URL was checked twice, the user value of the earlier check
        // is returned.
        for (const auto& c : Checks)
            if (c.first == AURL) return c.second;
        return 0;
    }

    // The four results start at 0, the value the other handlers return on success; a test sets
    // another one to make the requests that follow fail.
    int32_t ActionResult = 0;
    int32_t CheckResult = 0;
    int32_t PropResult = 0;
    int32_t DPResult = 0;
    int LockDepth = 0;
    std::map<std::pair<TMIKey, std::string>, std::string> Vars;
    std::map<TMIKey, std::string> Health;
    std::vector<TMIKey> Actions;
    std::vector<std::pair<TMIKey, bool>> Destroyed;
    std::vector<std::pair<std::string, uint32_t>> Checks;
    std::vector<std::vector<std::string>> PropQueries;
    std::vector<std::pair<std::string, int32_t>> DPQueries;
};

// Counts what a task's observer hears.
class TCountingContext : public TMITaskContext {
public:
    using TMITaskContext::TMITaskContext;
    void OnStatusUpdate() override { ++Status; }
    void OnPropertyUpdate() override { ++Property; }
    int Status = 0;
    int Property = 0;
};

class MITaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(Engines().Fetchery.GuiNewTask, nullptr);
        // The binding is shared beyond this fixture, so TearDown sets it back to null once the
        // manager and the store have been closed.
        SetLogBinding(&Engines().Fetchery);
        settings.Folder0 = dir / "music";
        store = std::make_unique<TMetaInfoManager>(dir.path(), &host, &settings);
        ASSERT_TRUE(store->InitAllMetaInfoDefines());
        asyncThread = std::make_unique<TAsyncMsgProcessThread>(dispatcher);
        asyncThread->Start();
    }
    // The order matters. The manager's event thread ends before the engine is stopped, and the
    // manager is closed while the message thread still exists. The engine's cleanup waits until
    // the manager is gone, and the store, whose items the tasks work on, closes after both.
    void TearDown() override {
        if (manager) manager->TerminateDGEventThread();
        StopEngine();
        if (manager) manager->Close();
        // A message in hand still names the manager: the thread goes first.
        asyncThread->Stop();
        manager.reset();
        // The host keeps a plain pointer and outlives the manager, so it is cleared here rather
        // than left dangling.
        host.Manager = nullptr;
        asyncThread.reset();
        // Initialising and starting are tracked apart: if GuiStartService fails, engineInitialised
        // is true and engineStarted false, so the stop is skipped but the cleanup still runs.
        if (engineInitialised) Engines().Fetchery.GuiCleanupService();
        store->Close();
        SetLogBinding(nullptr);
        http.Stop();
    }

    // Fetchery with its files in the test's folder; ADGPort names a DG server.
    void StartEngine(uint16_t ADGPort = 0, uint32_t ARecvPort = 0) {
        // The HTTP server is started here and not in SetUp, so a test that needs served files
        // calls this before it asks for their URLs.
        ASSERT_TRUE(http.Start());
        // Zeroed first, so with ADGPort 0 the server address, ports and timeouts all stay zero.
        stServiceProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof cfg.LogFileName, "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof cfg.SeedFilePath, "%s", (dir / "Seed").c_str());
        cfg.LogLevel = 7;
        if (ADGPort != 0) {
            std::snprintf(cfg.ServerIP, sizeof cfg.ServerIP, "127.0.0.1");
            cfg.ServerPort = ADGPort;
            cfg.RecvUdpPort = ARecvPort;
            cfg.ServerTimeout = 6;
            cfg.ServerResendTimes = 3;
            cfg.ClientVersion = 7211;
            std::snprintf(cfg.ClientId, sizeof cfg.ClientId, "QV-CLIENT-000042");
        }
        Engines().Fetchery.GuiInitService();
        engineInitialised = true;
        ASSERT_EQ(Engines().Fetchery.GuiStartService(&cfg, sizeof cfg), 0);
        engineStarted = true;
    }
    void StopEngine() {
        // Makes a second call harmless: a test may stop the engine midway and TearDown will call
        // this again.
        if (!engineStarted) return;
        Engines().Fetchery.GuiStopService();
        engineStarted = false;
    }

    // Needs what SetUp made. With AOpen false the manager is built but left for the test to open.
    // A failed assertion returns from this method alone, so a caller that must stop there has to
    // check for the failure.
    void MakeManager(int32_t ALimit, bool AOpen = true, int32_t ACapacity = 256) {
        TMITaskManagerEnv env;
        env.DG.Lib = &Engines().Fetchery;
        env.DG.Prompter = &prompter;
        env.DG.ProgramFolder = dir.path() + "/";
        env.DG.ProxyPassword = [] { return std::string(); };
        env.Dispatcher = &dispatcher;
        env.CalculateSHA = [](const std::string& AText, TMIKey& ACode) {
            ACode = Sha1Of(AText);
            return true;
        };
        env.SiteAccessFactory = [this](TMITask* ATask,
                                       TGUISGTask*) -> std::unique_ptr<TMISiteTaskAccess> {
            // Read when a task asks for its site, not when the manager is made, so a test can
            // change withSite between one task and the next.
            if (!withSite) return nullptr;
            auto p = std::make_unique<TScriptedSite>();
            // The map borrows the pointer while the caller receives ownership. Entries are not
            // removed when a task ends, so SiteOf may be used only while that task lives; a later
            // task at the same address replaces the entry.
            sites[ATask] = p.get();
            return p;
        };
        manager = std::make_unique<TMITaskManager>("CLIENT-0042", ACapacity, asyncThread.get(),
                                                   ALimit, dir.path() + "/", std::move(env));
        // Set before Open, so the host can already reach the manager while it opens.
        host.Manager = manager.get();
        if (AOpen) {
            ASSERT_TRUE(manager->Open());
        }
    }

    // The engine's log writer has written the text (it runs on its own thread).
    bool EngineLogHas(const std::string& AText) {
        // The whole file is read anew on each try. A log that does not exist yet reads as empty
        // text, which counts as not found and keeps the wait going.
        return WaitUntil([&] {
            std::ifstream in(dir / "engine.log", std::ios::binary);
            std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return s.find(AText) != std::string::npos;
        });
    }
    TMetaInfoDefine* Music() { return store->GetMetaInfoDefine("MI_Music"); }
    // A registered song with its two key values only.
    TMetaInfo* Song(const std::string& AName, const std::string& ASinger = "Singer") {
        TMIKey key{};
        // The values go in the order name, then singer, and both make the key: "dusk" by "Singer"
        // and "dusk" by "Other" are two items. Returns null if no key can be calculated.
        if (!Music()->CalcMIKeyFromValues({AName, ASinger}, key)) return nullptr;
        return Music()->CreateMetaInfoWithMIKey(key,
                                                {"SongName=" + AName, "SingerName=" + ASinger});
    }
    // Throws std::out_of_range for a task that was given no site, as when withSite was false.
    TScriptedSite& SiteOf(TMITask* ATask) { return *sites.at(ATask); }

    // Serves hand-overs until ADone holds.
    bool Serve(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            // Pending hand-overs run on the test's own thread before the condition is tried.
            // Waiting without this would never see a state that a hand-over sets.
            dispatcher.ServePending();
            return ADone();
        });
    }
    // One main-thread turn: every message posted so far has been processed.
    bool Turn() {
        struct TFlag : TAsyncMsg {
            explicit TFlag(bool& AFlag) : Flag(AFlag) {}
            void Process() override { Flag = true; }
            bool& Flag;
        };
        bool bDone = false;
        // The flag message queues behind those already posted, so seeing it processed shows that
        // they were too. It refers to the local bDone, which is why the wait follows in the same
        // method.
        asyncThread->PostMsg(std::make_unique<TFlag>(bDone));
        return Serve([&] { return bDone; });
    }

    // Members are destroyed in reverse order, so the folder, dispatcher, host and settings
    // declared above the store and the manager outlive both.
    TempDir dir;
    CScriptedHttpServer http;
    TScriptedPrompter prompter{IDOK};
    TQueuedDispatcher dispatcher;
    std::unique_ptr<TAsyncMsgProcessThread> asyncThread;
    TMITaskMetaInfoHost host{&TestSHA};
    TTestMusicSettings settings;
    std::unique_ptr<TMetaInfoManager> store;
    std::unique_ptr<TMITaskManager> manager;
    bool withSite = true;
    std::map<TMITask*, TScriptedSite*> sites;
    bool engineInitialised = false;
    bool engineStarted = false;
};

}  // namespace qvtest

namespace qvtest {

// A site event as Siftery's event thread hands it on.
struct TNodeEvent {
    int32_t Result = 0;
    // The order tests use type 4 for the song node's own action, 5 for a property node, 6 for a
    // candidate and 8 for its download-URL node.
    int32_t NodeType = 4;
    TMIKey MetaInfo{};
    TMIKey Node{};
    TMIKey DP{};
    std::string Identify = "SongDownloadURL";
    std::string Text;
    // The candidate's place among those of one download point: the order tests send 0 for the main
    // link, 1 for the mirror and -1 where no candidate is meant.
    int32_t RuleIndex = -1;

    siftery::stEventOutput_t Make() const {
        siftery::stEventOutput_t ev{};
        ev.nReturnCode = Result;
        siftery::stNodeEventInfo_t& info = ev.stNodeEventInfo;
        info.NodeType = NodeType;
        // Keys travel as 20 raw bytes, not as text. A key left at its default arrives as all
        // zeros, as the DP of a song node's event does.
        std::memcpy(info.MetaInfoAccessCode, MetaInfo.data(), 20);
        std::memcpy(info.AccessCode, Node.data(), 20);
        std::memcpy(info.DPAccessCode, DP.data(), 20);
        std::snprintf(info.Identify, sizeof info.Identify, "%s", Identify.c_str());
        // Text longer than the field is cut without notice, so an "OK;" answer must fit with its
        // whole URL for the task to receive the link intact.
        std::snprintf(info.HealthInfo, sizeof info.HealthInfo, "%s", Text.c_str());
        info.MetaInfoRuleIndex = RuleIndex;
        return ev;
    }
};

}  // namespace qvtest
