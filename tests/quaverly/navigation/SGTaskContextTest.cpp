// The site-task context over the real engines: node operations for its own
// live task only, the check-health task's missing root, and the metadata
// server's queries through the check-health task while the server is there.
#include "KRSPeerFixture.h"
#include "SiteTaskFixture.h"
#include "quaverly/navigation/TNavigateBrowser.h"

using namespace qvtest;

namespace {

using SGTaskContextTest = SiteTaskFixture;

}  // namespace

TEST_F(SGTaskContextTest, NodeOperationsReachTheSiteOnlyThroughALiveTaskAndTheCheckHealthTaskHasNoRoot) {
    StartService();
    WriteSite("a.psr", "MusicSite");
    MakeManager();
    ASSERT_EQ(Manager->LoadFromFile(), 0);
    ASSERT_EQ(Manager->CreateKestrumSearchTask(), 0);
    ASSERT_EQ(Manager->StartAllTask(), 0);
    ASSERT_TRUE(PumpUntil([&] { return CountEvents(siftery::ET_CREATE_AND_START_RSP) == 2; }));

    std::vector<std::string> log;
    TRecordingContext health(Manager->FindTask(2, 2), log, "h");
    EXPECT_EQ(health.GetSiteIdentify(), "checkhealth");
    EXPECT_EQ(health.HandleCreateRootNode(), 0);
    EXPECT_EQ(Calls().CreateRoot, 0);

    // The site's root, its action, and a variable read under the site lock.
    TRecordingContext site(Manager->FindTask(1, 1), log, "s");
    EXPECT_EQ(site.GetSiteIdentify(), "MusicSite");
    siftery::stEventOutput_t root{};
    struct TCatch : TGUISGTaskContext {
        using TGUISGTaskContext::TGUISGTaskContext;
        void OnNodeCreated(const siftery::stEventOutput_t& e) override { Created.push_back(e); }
        std::vector<siftery::stEventOutput_t> Created;
    } catcher(Manager->FindTask(1, 1));
    ASSERT_EQ(site.HandleCreateRootNode(), 0);
    EXPECT_EQ(Calls().CreateRoot, 1);
    ASSERT_TRUE(PumpUntil([&] { return !catcher.Created.empty(); }));
    root = catcher.Created.front();
    ASSERT_EQ(site.HandleDoActionNode(root.stNodeEventInfo.AccessCode), 0);
    ASSERT_TRUE(PumpUntil([&] { return std::find(log.begin(), log.end(), "s:3:root=0") != log.end(); }));
    EXPECT_NE(std::find(log.begin(), log.end(), "s:2:Rock"), log.end());
    siftery::stNodeRuntimeInfo_t info{};
    ASSERT_EQ(site.HandleLockSiteInfo(), 0);
    EXPECT_EQ(site.HandleGetNodeInfo(root.stNodeEventInfo.AccessCode, &info), 0);
    EXPECT_STREQ(info.szName, "root");
    ASSERT_EQ(site.HandleUnLockSiteInfo(), 0);

    // Siftery's answer to a health check reaches every context of the task.
    ASSERT_EQ(health.KRSHandleCheckURLHealth(root.stNodeEventInfo.AccessCode, 4242, Site->Base() + "/files/good.mp3"),
              0);
    ASSERT_TRUE(PumpUntil([&] { return std::find(log.begin(), log.end(), "h:9:4242=0") != log.end(); }));

    // A site task does not reach the metadata server.
    EXPECT_EQ(site.KRSHandleQuerySubCategory("qvsite", "Top", 0), -1);

    // Without a live task every operation gives -1.
    TRecordingContext orphan(Manager->FindTask(5, 5), log, "o");
    EXPECT_EQ(orphan.GetGUISGTask(), nullptr);
    EXPECT_EQ(orphan.HandleCreateRootNode(), -1);
    EXPECT_EQ(orphan.HandleDoActionNode(root.stNodeEventInfo.AccessCode), -1);
    EXPECT_EQ(orphan.HandleLockSiteInfo(), -1);
    EXPECT_EQ(orphan.GetSiteIdentify(), "");
    char value[16];
    EXPECT_EQ(orphan.HandleGetNodeInfoVarByName(TMIKey{}, "Title", value, sizeof value), -1);
    EXPECT_EQ(orphan.KRSHandleCheckURLHealth(root.stNodeEventInfo.AccessCode, 1, "http://x/"), -1);
}

namespace {

// The metadata test peer and Fetchery beside the site tasks.
class SGTaskContextKRSTest : public KRSPeerEnv {
protected:
    void SetUp() override {
        KRSPeerEnv::SetUp();
        m_Manager = std::make_unique<TGUISGTaskManager>(RealSiftery(), m_Prompter, "/nonexistent", "*.*", 0);
        m_Manager->SetKRSBinding(Binding.get());
        ASSERT_EQ(m_Manager->CreateKestrumSearchTask(), 0);
    }
    void TearDown() override {
        m_Manager.reset();
        KRSPeerEnv::TearDown();
    }
    TScriptedPrompter m_Prompter{IDOK};
    std::unique_ptr<TGUISGTaskManager> m_Manager;
};

}  // namespace

TEST_F(SGTaskContextKRSTest, QueriesGoOutOnlyWhileTheServerIsThereAndTheirPagesEndOnce) {
    std::vector<std::string> log;
    TRecordingContext ctx(m_Manager->FindTask(1, 1), log, "h");
    TMIKey key{};
    // No server yet.
    EXPECT_EQ(ctx.KRSHandleQuerySubCategory("KRSSystem", "Charts", 0), -1);
    EXPECT_EQ(ctx.KRSHandleQueryMIPropInfo(key, {"Title"}), -1);
    EXPECT_EQ(ctx.KRSHandleADRReport("report"), -1);
    Start();
    ASSERT_TRUE(Until([&] { return m_Manager->FindTask(1, 1)->IsKRSServerReachable(); }));

    // "KRSSystem" asks the server's own categories.
    ASSERT_EQ(ctx.KRSHandleQuerySubCategory("KRSSystem", "Charts", 0), 0);
    ASSERT_TRUE(Until([&] { return !log.empty() && log.back().rfind("h:6:", 0) == 0; }));
    EXPECT_EQ(log, (std::vector<std::string>{"h:5:KRSSystem/Charts/1/Weekly/3", "h:5:KRSSystem/Charts/2/Monthly/3",
                                             "h:6:KRSSystem/Charts/0"}));

    // A site's category over two pages: six items, then one end.
    log.clear();
    ASSERT_EQ(ctx.KRSHandleQuerySubCategory("qvsite", "Long", 0), 0);
    ASSERT_TRUE(Until([&] { return !log.empty() && log.back().rfind("h:6:", 0) == 0; }));
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[5], "h:5:qvsite/Long/6/L6/0");
    EXPECT_EQ(log[6], "h:6:qvsite/Long/0");
}
