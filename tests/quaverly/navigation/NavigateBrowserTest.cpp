// A site task's navigate browser over the real Siftery and the music site:
// the site's nodes placed under the configured combo categories, events
// reported twice, and the end of the root reaching the site's combos.
#include <algorithm>

#include "NavigationFixture.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TNavigateBrowser.h"

using namespace qvtest;

namespace {

// Every node event of its task, kept.
class TNodeEvents : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void OnNodeCreated(const siftery::stEventOutput_t& e) override { Created.push_back(e); }
    const siftery::stEventOutput_t* Find(const char* AName) const {
        for (const auto& e : Created)
            if (std::string(e.stNodeEventInfo.NodeName) == AName) return &e;
        return nullptr;
    }
    std::vector<siftery::stEventOutput_t> Created;
};

// "Start" collects the site's root, "Rock" its Rock category; "root" (named
// like the site's root) and "Missing" wait for a node the site never has.
const char* const kNavigation =
    "[System]\nConfigurationName=ConfigTree\n"
    "[Root]\nCaption=Nav\nChild1=Start\nChild2=Rock\nChild3=Group\n"
    "[Start]\nCategoryType=DYNAMIC\nCaption=Start\nParserSiteIdentify0=SiteA\nParserNodeName0=root\n"
    "[Rock]\nCategoryType=DYNAMIC\nCaption=Rock\nParserSiteIdentify0=SiteA\nParserNodeName0=Rock\n"
    "[Group]\nCaption=Group\nChild1=Named\nChild2=Missing\n"
    "[Named]\nCategoryType=DYNAMIC\nCaption=root\nParserSiteIdentify0=SiteA\nParserNodeName0=Nope\n"
    "[Missing]\nCategoryType=DYNAMIC\nCaption=Missing\nParserSiteIdentify0=SiteA\nParserNodeName0=Nope\n";

class NavigateBrowserTest : public SiteTaskFixture {
protected:
    void SetUp() override {
        SiteTaskFixture::SetUp();
        StartService();
        // Songs carry the names the navigation reads.
        std::string rules = Site->Rules("SiteA");
        const std::string info = "Info0=V2,Title\n";
        rules.replace(rules.find(info), info.size(), "Info0=V2,SongName\nInfo1=V2,SongLevel\n");
        ASSERT_TRUE(WriteSiteRuleFile(ParserDir + "/a.psr", rules));
        MakeManager();
        ASSERT_EQ(Manager->LoadFromFile(), 0);
        Events_ = std::make_unique<TNodeEvents>(Manager->FindTask(1, 1));
        BM = std::make_unique<TBrowserManager>();
        View = std::make_unique<TRecordingView>(BM.get());
        ASSERT_TRUE(WriteNavigationFile(m_Dir / "nav.dat", kNavigation));
        BM->Env().DecodeIniLine = RealSiftery().abcd;
        ASSERT_TRUE(BM->Open(View.get(), m_Dir / "nav.dat", m_Dir / "off.dat", m_Dir / "off", m_Dir / "sgdata"));
        Manager->SetBrowserManager(BM.get());
    }
    void TearDown() override {
        Manager->SetBrowserManager(nullptr);
        BM.reset();
        Events_.reset();
        SiteTaskFixture::TearDown();
    }
    TGlobalGuideNode* Guide(const std::string& AKey) {
        return dynamic_cast<TGlobalGuideNode*>(BM->GlobalUserTree().FindNode(AKey));
    }
    std::string IDAC(const char* AName) {
        const siftery::stEventOutput_t* e = Events_->Find(AName);
        return e ? TNavigateBrowser::AccessKey(*e, e->stNodeEventInfo.AccessCode) : std::string();
    }
    int MapEntries(const std::string& AKey) {
        std::vector<std::string> keys;
        BM->AccessCodeMap().GetKeys(&keys);
        return static_cast<int>(std::count(keys.begin(), keys.end(), AKey));
    }

    std::unique_ptr<TNodeEvents> Events_;
    std::unique_ptr<TBrowserManager> BM;
    std::unique_ptr<TRecordingView> View;
};

}  // namespace

TEST_F(NavigateBrowserTest, SiteNodesFillTheConfiguredCombosAndTheRootsEndReachesTheSitesCombos) {
    ASSERT_EQ(Manager->StartAllTask(), 0);
    // The started task gets its browser.
    ASSERT_TRUE(PumpUntil([&] { return BM->FindNavigateBrowser(Manager->FindTask(1, 1)) != nullptr; }));
    TNavigateBrowser* browser = BM->FindNavigateBrowser(Manager->FindTask(1, 1));
    TGlobalGuideNode* start = Guide("%%Nav%%Start");
    TGlobalGuideNode* rock = Guide("%%Nav%%Rock");
    TGlobalGuideNode* named = Guide("%%Nav%%Group%%root");
    TGlobalGuideNode* missing = Guide("%%Nav%%Group%%Missing");
    ASSERT_TRUE(start && rock && named && missing);

    // The root is actioned as soon as it exists (nobody else asks), and its
    // end reaches the site's combos but the one named like the root.
    ASSERT_TRUE(PumpUntil([&] {
        return missing->GetParserReferNode(0)->ReferStatus == TParserReferNode::kUnavailable;
    }));
    EXPECT_EQ(Calls().DoAction, 1);
    EXPECT_EQ(named->GetParserReferNode(0)->ReferStatus, TParserReferNode::kNotFound);
    EXPECT_EQ(rock->GetParserReferNode(0)->ReferStatus, TParserReferNode::kFound);
    // The combo collecting the root was updated, not given the root as a
    // child; the root's other children land under it.
    EXPECT_EQ(start->GetParserReferNode(0)->ReferStatus, TParserReferNode::kFound);
    EXPECT_EQ(BM->AccessCodeMap().ValueOf(IDAC("root")), start);
    EXPECT_EQ(BM->AccessCodeMap().ValueOf(IDAC("Rock")), rock);
    TGlobalGuideNode* pop = Guide("%%Nav%%Start%%Pop");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(pop->Info()->CategoryKind, TGlobalGuideNodeInfo::kParser);
    EXPECT_EQ(BM->AccessCodeMap().ValueOf(IDAC("Pop")), pop);
    EXPECT_EQ(Guide("%%Nav%%Start%%Rock"), nullptr);
    EXPECT_NE(std::find(View->Created.begin(), View->Created.end(), "%%Nav%%Start>%%Nav%%Start%%Pop"),
              View->Created.end());

    // Reported twice: one node, one map entry each.
    const int32_t nStartChildren = start->ChildCount();
    for (const char* name : {"Pop", "Rock", "root"}) browser->TaskContext()->OnNodeCreated(*Events_->Find(name));
    EXPECT_EQ(start->ChildCount(), nStartChildren);
    EXPECT_EQ(MapEntries(IDAC("Pop")), 1);
    EXPECT_EQ(MapEntries(IDAC("Rock")), 1);
    EXPECT_EQ(MapEntries(IDAC("root")), 1);
    EXPECT_EQ(Calls().DoAction, 2);  // the root is actioned again, as reported

    // The Rock combo's expansion brings the site's songs under it; a song
    // reported again is refused.
    TCommandParam expand;
    expand.SetExpand();
    rock->DoCommand(expand);
    ASSERT_TRUE(PumpUntil([&] { return rock->ChildCount() >= 2 && Events_->Find("Beta") != nullptr; }));
    auto* alpha = dynamic_cast<TMusicMetaInfoNode*>(rock->Child(0));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->Caption(), "Alpha");
    EXPECT_EQ(alpha->Key(), "%%Nav%%Rock%%Alpha%%");
    const int32_t nSongs = rock->ChildCount();
    browser->TaskContext()->OnNodeCreated(*Events_->Find("Alpha"));
    EXPECT_EQ(rock->ChildCount(), nSongs);
}

TEST_F(NavigateBrowserTest, CloseDropsTheBrowsersBeforeTheSiteAnswersAndAClosedManagerMakesNone) {
    ASSERT_EQ(Manager->StartAllTask(), 0);
    TGUISGTask* task = Manager->FindTask(1, 1);
    ASSERT_TRUE(PumpUntil([&] { return Events_->Find("root") != nullptr; }));
    ASSERT_NE(BM->FindNavigateBrowser(task), nullptr);
    BM->Close();
    EXPECT_EQ(BM->NavigateBrowserCount(), 0);
    EXPECT_EQ(BM->GlobalUserTree().Root(), nullptr);
    // The site's answers after the close reach only who still listens.
    ASSERT_EQ(Events_->HandleDoActionNode(Events_->Find("root")->stNodeEventInfo.AccessCode), 0);
    ASSERT_TRUE(PumpUntil([&] { return Events_->Find("Pop") != nullptr; }));
    EXPECT_EQ(BM->CreateNavigateBrowserBySGTask(task), nullptr);
    EXPECT_EQ(BM->NavigateBrowserCount(), 0);
}
