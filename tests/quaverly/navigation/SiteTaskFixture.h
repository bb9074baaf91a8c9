/*
 * Runs the site-task manager against the real library and a scripted HTTP site. SetUp copies the
 * bound library table and replaces five of its entries with spies, which note their calls in the
 * record behind Calls() and normally pass them on. A test then starts the service, writes site
 * rules and makes the manager on that copy. PumpUntil carries events from the library to the
 * manager, so the manager has to exist before it is called, and a TRecordingContext turns what a
 * task reports into text. TearDown drops the manager before it stops the service.
 */
#pragma once
// The real libsiftery.so bound as the program binds it, its service started
// in a folder of the test's own, the loopback music site, and a site-task
// manager over them. The test's thread is the user-interface thread: Pump
// fetches Siftery's events and hands them to the manager as the event thread
// would. Calls into the library can be counted through a table of spies.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "platform/PlatformFile.h"
#include "support/CMusicSite.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace qvtest {

// The library is bound at the first call and the same table is shared by the tests of the process.
// A failed binding is reported only in the test that made that first call; later ones meet it in
// SetUp's check of GuiStartService.
inline const TSifteryLib& RealSiftery() {
    static TSifteryLib lib;
    static bool bBound = [] {
        std::string error;
        bool ok = BindSifteryLibrary(SIFTERY_SO_PATH, lib, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    (void)bBound;
    return lib;
}

// Writes UTF-8 INI text as a scrambled GBK navigation configuration.
inline bool WriteNavigationFile(const std::string& AFile, const std::string& AUtf8Ini) {
    const std::string data = ScrambledRules(AUtf8Ini);
    return kitholm::WriteFileAtomic(AFile, data.data(), data.size());
}

// Opens the manager on a navigation configuration of the given UTF-8 INI
// text, kept in ADir with the manager's other folders ("offline.dat",
// "offline", "sgdata").
inline bool OpenNavigation(TBrowserManager& AManager, TBrowserManagerContext* AContext, const std::string& ADir,
                           const std::string& AUtf8Ini) {
    // The decoder has to be in place before Open, because the file is written scrambled.
    AManager.Env().DecodeIniLine = RealSiftery().abcd;
    const std::string file = ADir + "/navigate.dat";
    // If the file cannot be written, Open is not tried.
    return WriteNavigationFile(file, AUtf8Ini) &&
           AManager.Open(AContext, file, ADir + "/offline.dat", ADir + "/offline", ADir + "/sgdata");
}
inline const char* const kBareNavigation = "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n";

// What the spies saw.
struct TSifteryCalls {
    int NewAndStart = 0;
    int CreateRoot = 0;
    int DoAction = 0;
    // When both switches are set, the refusal wins, since SpyDoAction tests it first. The call is
    // counted either way.
    bool FailDoAction = false;     // refuse every node action (-1)
    bool SwallowDoAction = false;  // take node actions without passing them on
    std::vector<std::string> ManualCreates;  // "<child kind>:<input>"
    std::vector<std::pair<uint32_t, siftery::stDynamicNodeConfigInfo_t>> Rules;  // (GUI id, record)
};
// One shared record, because the spies are plain functions put into the library's table and have
// no object of their own to write to.
inline TSifteryCalls& Calls() {
    static TSifteryCalls calls;
    return calls;
}
inline int32_t SpyNewAndStart(const siftery::stTaskInfo_t* AInfo, uint32_t ASize) {
    ++Calls().NewAndStart;
    // Passed to RealSiftery and not to the fixture's Lib, whose entry is this very spy.
    return RealSiftery().GuiNewAndStartTask(AInfo, ASize);
}
inline int32_t SpyCreateRoot(int32_t AID, uint32_t ASeq, uint32_t AGUI) {
    ++Calls().CreateRoot;
    return RealSiftery().GuiTaskCreateRootNode(AID, ASeq, AGUI);
}
inline int32_t SpyDoAction(int32_t AID, uint32_t ASeq, uint32_t AGUI, const uint8_t* ACode) {
    ++Calls().DoAction;
    if (Calls().FailDoAction) return -1;
    if (Calls().SwallowDoAction) return 0;
    return RealSiftery().GuiTaskDoActionNode(AID, ASeq, AGUI, ACode);
}
inline int32_t SpyManualCreate(int32_t AID, uint32_t ASeq, uint32_t AGUI, const uint8_t* ACode, const char* AKind,
                               const char* AInput, uint32_t ALength) {
    // The input is taken by its length and needs no terminator, while the kind is read up to its
    // zero.
    Calls().ManualCreates.push_back(std::string(AKind) + ":" + std::string(AInput, ALength));
    return RealSiftery().GuiTaskManualCreateNode(AID, ASeq, AGUI, ACode, AKind, AInput, ALength);
}
inline int32_t SpySetRules(int32_t AID, uint32_t ASeq, uint32_t AGUI, const siftery::stDynamicNodeConfigInfo_t* AInfo) {
    // The record is copied, so a test can still read it after the caller's own has gone.
    Calls().Rules.push_back({AGUI, *AInfo});
    return RealSiftery().GuiTaskSetDynamicNodeCfgInfo(AID, ASeq, AGUI, AInfo);
}

// Writes the events a context hears as short texts ("<name>:<slot>:<detail>").
class TRecordingContext : public TGUISGTaskContext {
public:
    // The log is held by reference and has to outlive the context. Several contexts may share one
    // log; their names tell the entries apart and the order between them is kept.
    TRecordingContext(TGUISGTask* ATask, std::vector<std::string>& ALog, std::string AName)
        : TGUISGTaskContext(ATask), m_Log(ALog), m_sName(std::move(AName)) {}
    void OnAfterSGTaskStart() override { Note("0", ""); }
    void OnAfterSGTaskStop() override { Note("1", ""); }
    void OnNodeCreated(const siftery::stEventOutput_t& e) override { Note("2", e.stNodeEventInfo.NodeName); }
    void OnNodeActioned(const siftery::stEventOutput_t& e) override {
        Note("3", std::string(e.stNodeEventInfo.NodeName) + "=" + std::to_string(e.nReturnCode));
    }
    void OnManualNodeCreateChildActioned(const siftery::stEventOutput_t& e) override {
        Note("4", std::to_string(e.nReturnCode));
    }
    void KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACat, int32_t AOrder,
                                 const std::string& ASub, int32_t AChild) override {
        Note("5", ASite + "/" + ACat + "/" + std::to_string(AOrder) + "/" + ASub + "/" + std::to_string(AChild));
    }
    void KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACat, int32_t AResult,
                                       TDateTime) override {
        Note("6", ASite + "/" + ACat + "/" + std::to_string(AResult));
    }
    void KRSOnCheckURLHealthActioned(const uint8_t*, uint32_t AUserValue, int32_t AResult) override {
        // User value and result, so value 12 with result 0 is logged as "<name>:9:12=0".
        Note("9", std::to_string(AUserValue) + "=" + std::to_string(AResult));
    }
    std::function<void()> OnEvent;  // runs after each note

private:
    void Note(const char* ASlot, const std::string& ADetail) {
        // Without a detail the second colon is left out too: a start is "<name>:0", not
        // "<name>:0:".
        m_Log.push_back(m_sName + ":" + ASlot + (ADetail.empty() ? "" : ":" + ADetail));
        // Runs after the entry is stored, so the callback finds it at the end of the log.
        if (OnEvent) OnEvent();
    }
    std::vector<std::string>& m_Log;
    std::string m_sName;
};

class SiteTaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        // Null when the binding failed. Stopping here keeps the test from calling through an empty
        // table.
        ASSERT_NE(RealSiftery().GuiStartService, nullptr);
        // The record outlives a test, so counts and switches of the one before are cleared.
        Calls() = TSifteryCalls();
        // The spies go into a copy. Put into RealSiftery's own table, they would call themselves
        // without end.
        Lib = RealSiftery();
        Lib.GuiNewAndStartTask = &SpyNewAndStart;
        Lib.GuiTaskCreateRootNode = &SpyCreateRoot;
        Lib.GuiTaskSetDynamicNodeCfgInfo = &SpySetRules;
        Lib.GuiTaskDoActionNode = &SpyDoAction;
        Lib.GuiTaskManualCreateNode = &SpyManualCreate;
        ParserDir = m_Dir / "Parser";
        std::filesystem::create_directories(ParserDir);
        ASSERT_TRUE(Server.Start());
        Site = std::make_unique<CMusicSite>(Server);
        char sz[4096];
        ASSERT_NE(getcwd(sz, sizeof sz), nullptr);
        // Kept before the folder is changed; still empty in TearDown, it means that nothing has to
        // be changed back.
        m_sOldDir = sz;
        ASSERT_EQ(chdir(m_Dir.path().c_str()), 0);
    }
    void TearDown() override {
        // The manager goes while the service still runs, as it holds tasks of the library.
        Manager.reset();
        // A test that did not start the service must not stop it.
        if (m_bStarted) {
            RealSiftery().GuiStopService();
            RealSiftery().GuiCleanupService();
        }
        Server.Stop();
        if (!m_sOldDir.empty()) {
            EXPECT_EQ(chdir(m_sOldDir.c_str()), 0);
        }
    }

    // A test calls this itself when it needs the service. The configuration is zeroed first, so
    // fields not named here are 0.
    void StartService() {
        siftery::stSifteryProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof cfg.LogFileName, "%s", (m_Dir / "siftery.log").c_str());
        cfg.LogLevel = 7;
        cfg.SriFileExpireTime = 3600;
        ASSERT_EQ(RealSiftery().GuiStartService(&cfg, sizeof cfg), 0);
        // Reached only if the start succeeded, since ASSERT leaves the function on failure.
        m_bStarted = true;
    }
    void WriteSite(const std::string& AFile, const std::string& AIdentify) {
        ASSERT_TRUE(WriteSiteRuleFile(ParserDir + "/" + AFile, Site->Rules(AIdentify)));
    }
    // Takes Lib, the table with the spies, so the manager's calls are counted.
    void MakeManager(const std::string& AFilter = "*.*") {
        Manager = std::make_unique<TGUISGTaskManager>(Lib, Prompter, ParserDir, AFilter, 0);
    }
    // Hands every waiting event to the manager, as the event thread does,
    // until ADone holds.
    bool PumpUntil(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            for (;;) {
                // A fresh zeroed record for every fetch: if nothing is filled in, the type reads 0
                // and the inner loop ends.
                siftery::stEventOutput_t e{};
                RealSiftery().GuiResponse(&e, sizeof e, 0);
                if (e.EventType == 0) break;
                Events.push_back(e.EventType);
                // Heartbeats are noted in Events but not handed to the manager.
                if (e.EventType != siftery::ET_HEARTBEAT) Manager->ProcessSGEvent(e);
            }
            return ADone();
        });
    }
    // Counts over the whole test, heartbeats included, not just since the last PumpUntil.
    int CountEvents(uint32_t ACode) const {
        int n = 0;
        for (uint32_t c : Events) n += c == ACode;
        return n;
    }

    TempDir m_Dir;
    std::string ParserDir;
    CScriptedHttpServer Server;
    std::unique_ptr<CMusicSite> Site;
    TSifteryLib Lib;
    TScriptedPrompter Prompter{IDOK};
    std::unique_ptr<TGUISGTaskManager> Manager;
    std::vector<uint32_t> Events;

private:
    std::string m_sOldDir;
    bool m_bStarted = false;
};

}  // namespace qvtest
