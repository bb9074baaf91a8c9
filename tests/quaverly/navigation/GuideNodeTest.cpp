// Guide nodes of the four kinds over the real Siftery (and the metadata test
// peer for server categories): their expansions, the outcome of combo
// categories and searches, and which of them may be deleted.
#include <algorithm>

#include "KRSPeerFixture.h"
#include "SiteTaskFixture.h"
#include "platform/CodePage.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TOffLineGuideNode.h"
#include "quaverly/navigation/TUserBrowser.h"

using namespace qvtest;

namespace {

// What the view and the auto-run list hear.
struct THeard {
    // The last two parts are the update kind and the node's status as plain numbers. "Rock:1:4" is
    // an update of kind 1 sent while Rock stood at kFailed.
    std::vector<std::string> Updates;   // "<caption>:<kind>:<status>"
    std::vector<std::string> Outcomes;  // "<caption>:ok" or ":failed"
    std::vector<std::string> Pinyin;    // "+caption" / "-caption"
};

class TViewContext : public TBrowserManagerContext {
public:
    TViewContext(TBrowserManager* AManager, THeard& AHeard) : TBrowserManagerContext(AManager), m_Heard(AHeard) {}
    void OnNodeUpdate(TNotifyTreeNode* ANode, int32_t AKind) override {
        // The cast is unchecked. It holds because the tree whose updates these tests read is
        // filled with TGlobalGuideNode objects only; another node type there would make Info()
        // undefined.
        auto* guide = static_cast<TGlobalGuideNode*>(ANode);
        m_Heard.Updates.push_back(ANode->Caption() + ":" + std::to_string(AKind) + ":" +
                                  std::to_string(guide->Info()->NavigateStatus));
    }

private:
    THeard& m_Heard;
};

class TAutoRun : public TAutoExpandingGuideList {
public:
    explicit TAutoRun(THeard& AHeard) : m_Heard(AHeard) {}
    // Only success or failure is kept, so a partly expanded combo is recorded as ":ok" just like a
    // fully expanded one.
    void NodeActioned(TGlobalGuideNode* ANode, bool ASucceeded) override {
        m_Heard.Outcomes.push_back(ANode->Caption() + (ASucceeded ? ":ok" : ":failed"));
    }

private:
    THeard& m_Heard;
};

// Keeps every node event of its task.
class TNodeEvents : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void OnNodeCreated(const siftery::stEventOutput_t& e) override { Created.push_back(e); }
    void OnNodeActioned(const siftery::stEventOutput_t& e) override { Actioned.push_back(e); }
    // Returns the first event with that name, or null. The pointer goes into the vector, so a
    // later event of the same list can invalidate it; look the event up again after pumping
    // instead of keeping the result.
    const siftery::stEventOutput_t* Find(const std::vector<siftery::stEventOutput_t>& AList, const char* AName) const {
        for (const auto& e : AList)
            if (std::string(e.stNodeEventInfo.NodeName) == AName) return &e;
        return nullptr;
    }
    std::vector<siftery::stEventOutput_t> Created, Actioned;
};

uint8_t Status(TGlobalGuideNode* ANode) {
    return ANode->Info()->NavigateStatus;
}

// Runs one command on the node from a fresh TCommandParam, which ASet fills in. No state carries
// over between commands, and the tests read the node's status as soon as the call returns.
void Send(TGlobalGuideNode* ANode, const std::function<void(TCommandParam&)>& ASet) {
    TCommandParam cmd;
    ASet(cmd);
    ANode->DoCommand(cmd);
}

// Two started sites ("SiteA", "SiteB") of the music site with their
// navigate browsers, their roots expanded, and a configured root category.
class GuideNodeTest : public SiteTaskFixture {
protected:
    // The order matters. The rule files exist before the manager loads them, the event recorders
    // are attached before the tasks start so that no "root" event is missed, and the browser
    // manager is connected before StartAllTask so that started tasks get their browsers.
    void SetUp() override {
        SiteTaskFixture::SetUp();
        StartService();
        WriteSite("a.psr", "SiteA");
        WriteSite("b.psr", "SiteB");
        MakeManager();
        ASSERT_EQ(Manager->LoadFromFile(), 0);
        // Site index 0 in this fixture is task (1, 1), from "SiteA", and index 1 is task (2, 2),
        // from "SiteB". Events_, Browser, Node() and IDAC() all use the same index.
        Events_[0] = std::make_unique<TNodeEvents>(Manager->FindTask(1, 1));
        Events_[1] = std::make_unique<TNodeEvents>(Manager->FindTask(2, 2));
        ASSERT_TRUE(OpenNavigation(m_BM, &m_View, m_Dir.path(), kBareNavigation));
        m_BM.SetAutoExpandingList(std::make_unique<TAutoRun>(Heard));
        m_BM.OnAddSearchItem = [&](const std::string& s, int32_t k, void*) {
            Heard.Pinyin.push_back("+" + s + ":" + std::to_string(k));
        };
        m_BM.OnRemoveSearchItem = [&](const std::string& s, int32_t k, void*) {
            Heard.Pinyin.push_back("-" + s + ":" + std::to_string(k));
        };
        Manager->SetBrowserManager(&m_BM);
        ASSERT_EQ(Manager->StartAllTask(), 0);
        // Started tasks get their browsers, which ask for the roots.
        for (auto& ev : Events_) {
            TNodeEvents* e = ev.get();
            // Each root is first waited for, then actioned by its access code, then waited for
            // again. The site's categories are reported by that action, and Node() later
            // dereferences their events without a null check.
            ASSERT_TRUE(PumpUntil([&] { return e->Find(e->Created, "root") != nullptr; }));
            ASSERT_EQ(e->HandleDoActionNode(e->Find(e->Created, "root")->stNodeEventInfo.AccessCode), 0);
            ASSERT_TRUE(PumpUntil([&] { return e->Find(e->Actioned, "root") != nullptr; }));
        }
        // Outcomes are handed to the nodes by the tests; Siftery is not asked
        // to fetch pages that a stopping service would leave in flight.
        Calls().SwallowDoAction = true;
        Browser[0] = m_BM.FindNavigateBrowser(Manager->FindTask(1, 1));
        Browser[1] = m_BM.FindNavigateBrowser(Manager->FindTask(2, 2));
        ASSERT_TRUE(Browser[0] && Browser[1]);
        // Keys are paths joined with "%%", so nodes placed under this one use keys such as
        // "Top%%Rock".
        Root = new TGlobalGuideNode("Top", TGlobalGuideNodeInfo::kStatic, "Top");
        Root->SetUserBrowser(&m_User);
        ASSERT_TRUE(m_BM.GlobalUserTree().AddNode(nullptr, Root));
        // Expanding the two roots above may have been counted as well. Starting from zero lets the
        // tests compare DoAction with the exact number of their own expands.
        Calls().DoAction = 0;
        // The assignment empties the record in place. The view and the auto-run list hold
        // references to this very object, so it must not be replaced by another one. What was
        // heard while Root was added is dropped here too.
        Heard = THeard();
    }
    void TearDown() override {
        // The manager lets go of the browser manager before that is freed, and the manager itself
        // goes last, in the base class. m_BM refers to the freed object from the reset on, so
        // nothing may use it afterwards.
        Manager->SetBrowserManager(nullptr);
        // Browsers and nodes hold contexts of the manager's tasks.
        m_pBM.reset();
        Events_[0].reset();
        Events_[1].reset();
        SiteTaskFixture::TearDown();
    }

    // The site must have reported a node of this name, because the result of Find is dereferenced
    // directly. The reference is valid only until the next created event of that site.
    const siftery::stEventOutput_t& Node(int ASite, const char* AName) { return *Events_[ASite]->Find(Events_[ASite]->Created, AName); }
    // Builds the key by which engine outcomes are matched to a node: the task id, "%%", and the
    // access code in hex. For a node of task 1 it starts with "1%%".
    std::string IDAC(int ASite, const char* AName) {
        const siftery::stEventOutput_t& e = Node(ASite, AName);
        TMIKey key;
        std::memcpy(key.data(), e.stNodeEventInfo.AccessCode, key.size());
        return std::to_string(e.nTaskID) + "%%" + MIKeyToHexStr(key);
    }
    // A combo category over Rock of the given sites, bound, under the root.
    TGlobalGuideNode* Combo(const std::string& ACaption, std::vector<int> ASites, bool ABind = true) {
        // The caption is part of the key, so each combo a test makes needs its own caption.
        auto* node = new TGlobalGuideNode("Top%%" + ACaption, TGlobalGuideNodeInfo::kCombo, ACaption);
        // The 24 is the rescan interval that GetRescanHours() gives back later.
        node->SetComboUserBrowser(&m_User, 24);
        // Refer nodes are added in the order of ASites, so GetParserReferNode(i) belongs to
        // ASites[i]. With {0, 1}, index 1 is SiteB.
        for (int s : ASites) node->AddParserReferNode(s == 0 ? "SiteA" : "SiteB", "Rock");
        // Without binding, the refer nodes know their site and node name but have no browser or
        // access code. Tests use this to play a site whose root failed or which has no Rock.
        if (ABind)
            for (int s : ASites) node->BindParserReferNode(Browser[s], Node(s, "Rock"), IDAC(s, "Rock"));
        // A fatal ASSERT can't be used here, since googletest allows it only in functions
        // returning void.
        EXPECT_TRUE(m_BM.GlobalUserTree().AddNode(Root, node));
        return node;
    }

    std::unique_ptr<TNodeEvents> Events_[2];
    TNavigateBrowser* Browser[2] = {};
    TGlobalGuideNode* Root = nullptr;
    THeard Heard;

private:
    // Members are initialised in the order of declaration: the manager first, then the reference
    // to it, then the view and user browser that take its address. Moving m_pBM down would hand
    // them an object that does not exist yet.
    std::unique_ptr<TBrowserManager> m_pBM = std::make_unique<TBrowserManager>();
    TBrowserManager& m_BM = *m_pBM;
    TViewContext m_View{&m_BM, Heard};
    TUserBrowser m_User{&m_BM};

protected:
    // Test bodies are classes derived from the fixture, so they can't name the private members and
    // go through these accessors.
    TBrowserManager& BM() { return m_BM; }
    TUserBrowser& User() { return m_User; }
};

}  // namespace

TEST_F(GuideNodeTest, ASiteCategoryRefusesASecondExpandWhileExpandingAndExpandsAgainAfterFailing) {
    auto* rock = new TGlobalGuideNode("Top%%Rock", TGlobalGuideNodeInfo::kParser, "Rock");
    rock->SetNavigateBrowser(Browser[0], Node(0, "Rock"));
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, rock));
    EXPECT_EQ(Heard.Pinyin, (std::vector<std::string>{"+Rock:1"}));
    EXPECT_EQ(rock->GetParserSite(), "SiteA");
    EXPECT_EQ(rock->GetRescanHours(), -1);

    // Only this one expand goes through to Siftery, so that a real answer arrives below. The later
    // ones are still counted in DoAction but not carried out.
    Calls().SwallowDoAction = false;
    Send(rock, [](TCommandParam& c) { c.SetExpand(); });
    Calls().SwallowDoAction = true;
    EXPECT_EQ(Status(rock), TGlobalGuideNodeInfo::kExpanding);
    Send(rock, [](TCommandParam& c) { c.SetExpand(); });
    // The second expand arrives while the node is kExpanding and is dropped before it reaches
    // Siftery, so the count stays at 1.
    EXPECT_EQ(Calls().DoAction, 1);
    // Siftery's answer, as the navigate browser passes it on, failed.
    TNodeEvents* e = Events_[0].get();
    ASSERT_TRUE(PumpUntil([&] { return e->Find(e->Actioned, "Rock") != nullptr; }));
    EXPECT_EQ(e->Find(e->Actioned, "Rock")->nReturnCode, 0);
    // The real answer was a success with code 0. The test hands the node -1 instead, to drive it
    // into the failed state.
    Send(rock, [&](TCommandParam& c) { c.SetEngineActioned(IDAC(0, "Rock"), -1); });
    EXPECT_EQ(Status(rock), TGlobalGuideNodeInfo::kFailed);
    Send(rock, [](TCommandParam& c) { c.SetExpand(); });
    // A failed node may be expanded again, unlike one that is still expanding, so a second action
    // goes out.
    EXPECT_EQ(Calls().DoAction, 2);
    Send(rock, [&](TCommandParam& c) { c.SetEngineActioned(IDAC(0, "Rock"), 0); });
    EXPECT_EQ(Status(rock), TGlobalGuideNodeInfo::kExpanded);
    Send(rock, [&](TCommandParam& c) { c.SetEngineActioned(IDAC(0, "Rock"), 0); });  // twice: refused
    Send(rock, [](TCommandParam& c) { c.SetDownload(); });                           // not a guide command
    // The four entries are the first expand (1), its failure (4), the repeated expand (1) and its
    // success (2). The refused expand, the second outcome and the download command add nothing,
    // neither here nor to the outcomes below.
    EXPECT_EQ(Heard.Updates, (std::vector<std::string>{"Rock:1:1", "Rock:1:4", "Rock:1:1", "Rock:1:2"}));
    EXPECT_EQ(Heard.Outcomes, (std::vector<std::string>{"Rock:failed", "Rock:ok"}));

    // An action Siftery refuses fails the node at once instead of leaving it expanding.
    auto* pop = new TGlobalGuideNode("Top%%Pop", TGlobalGuideNodeInfo::kParser, "Pop");
    pop->SetNavigateBrowser(Browser[0], Node(0, "Pop"));
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, pop));
    // The flag is set around this one command only, since every later action in the test would be
    // refused as well.
    Calls().FailDoAction = true;
    Send(pop, [](TCommandParam& c) { c.SetExpand(); });
    Calls().FailDoAction = false;
    EXPECT_EQ(Status(pop), TGlobalGuideNodeInfo::kFailed);
    EXPECT_EQ(Heard.Outcomes.back(), "Pop:failed");

    // A static category does not expand.
    Send(Root, [](TCommandParam& c) { c.SetExpand(); });
    EXPECT_EQ(Status(Root), TGlobalGuideNodeInfo::kNeverExpanded);
}

// A combo asks each of its sites and settles only when all of them have answered: all good gives
// kExpanded, a mix gives kPartlyExpanded, all bad gives kFailed. An unavailable site counts as a
// failed one without being asked.
TEST_F(GuideNodeTest, AComboCategoryEndsByTheMixOfItsSitesOutcomes) {
    const struct {
        const char* Caption;
        int32_t ResultA, ResultB;
        uint8_t Status;
        const char* Outcome;
    } cases[] = {{"both ok", 0, 0, TGlobalGuideNodeInfo::kExpanded, "both ok:ok"},
                 {"one failed", 0, -1, TGlobalGuideNodeInfo::kPartlyExpanded, "one failed:ok"},
                 {"both failed", -1, -1, TGlobalGuideNodeInfo::kFailed, "both failed:failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Caption);
        TGlobalGuideNode* combo = Combo(c.Caption, {0, 1});
        EXPECT_EQ(combo->GetParserSite(), "SiteA");
        // The counter runs on over all cases, so each case compares with its own starting value.
        // Two bound sites add 2.
        const int nBefore = Calls().DoAction;
        Send(combo, [](TCommandParam& cmd) { cmd.SetExpand(); });
        EXPECT_EQ(Calls().DoAction, nBefore + 2);
        EXPECT_EQ(combo->GetParserReferNode(0)->ReferStatus, TParserReferNode::kExpanding);
        Send(combo, [&](TCommandParam& cmd) { cmd.SetEngineActioned(IDAC(0, "Rock"), c.ResultA); });
        // One answer of two leaves the combo expanding, whatever the answer was. In the last case
        // SiteA has already failed with -1 here, and the combo still waits for SiteB.
        EXPECT_EQ(Status(combo), TGlobalGuideNodeInfo::kExpanding);
        Send(combo, [&](TCommandParam& cmd) { cmd.SetEngineActioned(IDAC(1, "Rock"), c.ResultB); });
        EXPECT_EQ(Status(combo), c.Status);
        // The partly expanded case is reported as ":ok": one site that delivered is enough for the
        // auto-run list.
        EXPECT_EQ(Heard.Outcomes.back(), c.Outcome);
        EXPECT_EQ(combo->GetRescanHours(), 24);
    }

    // Its only site's root failed: the refer node is unavailable, and the
    // expansion fails at once without asking anyone.
    TGlobalGuideNode* lone = Combo("lone", {0}, false);
    // The refer node was never bound, so the end of SiteA's root settles that it will not be found
    // any more.
    Send(lone, [](TCommandParam& c) { c.SetSiteRootActioned("SiteA", -1); });
    EXPECT_EQ(lone->GetParserReferNode(0)->ReferStatus, TParserReferNode::kUnavailable);
    const int nBefore = Calls().DoAction;
    Send(lone, [](TCommandParam& c) { c.SetExpand(); });
    EXPECT_EQ(Status(lone), TGlobalGuideNodeInfo::kFailed);
    // No action may go out, because an unavailable refer node has no site node to expand.
    EXPECT_EQ(Calls().DoAction, nBefore);
    EXPECT_EQ(Heard.Outcomes.back(), "lone:failed");

    // One site unavailable, the other expanded: partly expanded, not waiting for ever.
    TGlobalGuideNode* half = Combo("half", {0, 1}, false);
    // Only SiteA gets its Rock. The second refer node stays unbound, so the end of SiteB's root
    // makes it unavailable even though that root succeeded with 0.
    half->BindParserReferNode(Browser[0], Node(0, "Rock"), IDAC(0, "Rock"));
    Send(half, [](TCommandParam& c) { c.SetSiteRootActioned("SiteB", 0); });  // ready, but no Rock bound
    EXPECT_EQ(half->GetParserReferNode(1)->ReferStatus, TParserReferNode::kUnavailable);
    Send(half, [](TCommandParam& c) { c.SetExpand(); });
    Send(half, [&](TCommandParam& c) { c.SetEngineActioned(IDAC(0, "Rock"), 0); });
    // SiteA's single answer is enough to end the expansion. If the unavailable SiteB were still
    // counted as outstanding, the combo would stay at kExpanding.
    EXPECT_EQ(Status(half), TGlobalGuideNodeInfo::kPartlyExpanded);

    // A site that refuses the action fails its refer node at once.
    TGlobalGuideNode* refused = Combo("refused", {0, 1});
    // The flag makes both sites refuse, so the combo has its two failures, and with them its final
    // state, before DoCommand returns.
    Calls().FailDoAction = true;
    Send(refused, [](TCommandParam& c) { c.SetExpand(); });
    Calls().FailDoAction = false;
    EXPECT_EQ(Status(refused), TGlobalGuideNodeInfo::kFailed);
    EXPECT_EQ(refused->GetParserReferNode(0)->ReferStatus, TParserReferNode::kFailed);
}

TEST_F(GuideNodeTest, AComboCategoryJoinsTheAutoRunOnlyWhenTheUserHasItOn) {
    for (const bool bAutoRun : {false, true}) {
        SCOPED_TRACE(bAutoRun ? "auto-run on" : "auto-run off");
        // The setting is in place before the combo is made and before the site's root ends, so it
        // holds at whichever step the node is listed.
        BM().Env().AutoRunAllSuggest = bAutoRun;
        TGlobalGuideNode* combo = Combo(bAutoRun ? "on" : "off", {0});
        Send(combo, [](TCommandParam& c) { c.SetSiteRootActioned("SiteA", 0); });
        const auto& listed = BM().AutoExpandingList()->Nodes();
        // Counting instead of searching also shows that the combo is listed once and not twice.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), combo), bAutoRun ? 1 : 0);
    }
}

TEST_F(GuideNodeTest, ARepeatedSearchResetsItsReferNodesAndSearchesWithTheNewText) {
    auto* search = new TGlobalGuideNode("Top%%Find", TGlobalGuideNodeInfo::kCombo, "Find");
    search->SetComboUserBrowser(&User(), -1);
    search->Info()->SearchFlag = true;
    search->Info()->SearchInterfaceFlag = true;
    // The search runs on the site's root node, so its outcome comes back under the root's access
    // code and not under that of the node it creates.
    search->AddParserReferNode("SiteA", "root");
    search->BindParserReferNode(Browser[0], Node(0, "root"), IDAC(0, "root"));
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, search));
    // The text is a node name and an address joined by "|". Siftery creates the node under the
    // first part, which is why the test waits for a created event named "First".
    const std::string sFirst = "First|" + Site->Base() + "/cat/rock2.html";
    Send(search, [&](TCommandParam& c) { c.SetSearch(sFirst, "Pick"); });
    EXPECT_EQ(Status(search), TGlobalGuideNodeInfo::kExpanding);
    // Each manual create is recorded as the second argument of SetSearch, a colon, and the search
    // text.
    EXPECT_EQ(Calls().ManualCreates, (std::vector<std::string>{"Pick:" + sFirst}));
    TNodeEvents* e = Events_[0].get();
    ASSERT_TRUE(PumpUntil([&] { return e->Find(e->Created, "First") != nullptr; }));
    Send(search, [&](TCommandParam& c) { c.SetEngineActioned(IDAC(0, "root"), 0); });
    EXPECT_EQ(Status(search), TGlobalGuideNodeInfo::kExpanded);

    const std::string sSecond = "Second|" + Site->Base() + "/cat/rock2.html";
    // The node is already kExpanded at this point. A search starts it over all the same, and its
    // refer node must go back to kExpanding, or the outcome of the first search would stand for
    // the second.
    Send(search, [&](TCommandParam& c) { c.SetSearch(sSecond, "Pick"); });
    EXPECT_EQ(Status(search), TGlobalGuideNodeInfo::kExpanding);
    EXPECT_EQ(search->GetParserReferNode(0)->ReferStatus, TParserReferNode::kExpanding);
    EXPECT_EQ(Calls().ManualCreates.back(), "Pick:" + sSecond);
    ASSERT_TRUE(PumpUntil([&] { return e->Find(e->Created, "Second") != nullptr; }));

    // A search command for a node that is no search node is refused.
    Send(Root, [](TCommandParam& c) { c.SetSearch("x", "Pick"); });
    // Still the two creates from above, so the command to Root never got as far as Siftery.
    EXPECT_EQ(Calls().ManualCreates.size(), 2u);

    // A search whose every site is unavailable ends instead of waiting.
    auto* nowhere = new TGlobalGuideNode("Top%%Nowhere", TGlobalGuideNodeInfo::kCombo, "Nowhere");
    nowhere->SetComboUserBrowser(&User(), -1);
    nowhere->Info()->SearchFlag = true;
    nowhere->Info()->SearchInterfaceFlag = true;
    // This refer node is never bound. SiteB's failed root makes it unavailable, so the search
    // below finds no site to ask and fails at once.
    nowhere->AddParserReferNode("SiteB", "gone");
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, nowhere));
    Send(nowhere, [](TCommandParam& c) { c.SetSiteRootActioned("SiteB", -1); });
    Send(nowhere, [](TCommandParam& c) { c.SetSearch("y", "Pick"); });
    EXPECT_EQ(Status(nowhere), TGlobalGuideNodeInfo::kFailed);
}

TEST_F(GuideNodeTest, OnlySearchNodesAreDeletedAndTheyLeaveNoMapOrPinyinEntry) {
    auto* rock = new TGlobalGuideNode("Top%%Rock", TGlobalGuideNodeInfo::kParser, "Rock");
    rock->SetNavigateBrowser(Browser[0], Node(0, "Rock"));
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, rock));
    // Neither a parser category nor the static root has SearchFlag set, so both calls must leave
    // the tree as it is.
    BM().GlobalUserTree().DeleteNode(rock);
    BM().GlobalUserTree().DeleteNode(Root);
    EXPECT_EQ(BM().GlobalUserTree().FindNode("Top%%Rock"), rock);
    EXPECT_EQ(BM().GlobalUserTree().Root(), Root);

    // A search node, filed as the search parent and the navigate browser file it.
    const std::string sCaption = kitholm::Utf8ToGbk("[歌曲]Alpha");
    auto* search = new TGlobalGuideNode("Top%%" + sCaption, TGlobalGuideNodeInfo::kCombo, sCaption);
    search->SetComboUserBrowser(&User(), -1);
    search->Info()->SearchFlag = true;
    // Files the node in each place that deletion has to clear: a refer node, a map entry such as
    // "SiteA%%" plus the caption, and a link record, once for each site.
    for (const char* site : {"SiteA", "SiteB"}) {
        search->AddParserReferNode(site, sCaption);
        BM().ParserToGuideMap().Add(std::string(site) + "%%" + sCaption, search);
        BM().ParserToGuideLink().push_back({site, {search}});
    }
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, search));
    // A copy of the Rock event under the search's caption plays the site node that was found.
    // snprintf keeps the name within the fixed array and ends it with a zero.
    siftery::stEventOutput_t found = Node(0, "Rock");
    std::snprintf(found.stNodeEventInfo.NodeName, sizeof found.stNodeEventInfo.NodeName, "%s", sCaption.c_str());
    search->BindParserReferNode(Browser[0], found, "1%%FOUND");
    BM().AccessCodeMap().Add("1%%FOUND", search);
    // Another node filed later under one of the same keys stays.
    BM().AccessCodeMap().Add("1%%FOUND", rock);
    // Adding the nodes was heard as well. Clearing both records leaves only what the deletion
    // reports.
    Heard.Pinyin.clear();
    Heard.Updates.clear();

    BM().GlobalUserTree().DeleteNode(search);
    EXPECT_EQ(BM().GlobalUserTree().FindNode("Top%%" + sCaption), nullptr);
    EXPECT_EQ(BM().AccessCodeMap().ValueOf("1%%FOUND"), rock);
    // Removing rock's own entry must leave the key empty. This shows that the search node's entry
    // was really taken out and not merely hidden behind rock's.
    BM().AccessCodeMap().RemoveItem("1%%FOUND", rock);
    EXPECT_EQ(BM().AccessCodeMap().ValueOf("1%%FOUND"), nullptr);
    EXPECT_EQ(BM().ParserToGuideMap().ValueOf("SiteA%%" + sCaption), nullptr);
    EXPECT_EQ(BM().ParserToGuideMap().ValueOf("SiteB%%" + sCaption), nullptr);
    EXPECT_TRUE(BM().ParserToGuideLink().empty());
    EXPECT_EQ(Heard.Pinyin, (std::vector<std::string>{"-" + sCaption + ":1"}));
    // The view hears of the deletion exactly once, as an update of kind 6, and the node's caption
    // and info are still readable at that moment.
    EXPECT_EQ(Heard.Updates, (std::vector<std::string>{sCaption + ":6:5"}));

    // A search node holding a guide node that refuses stays, with it.
    auto* held = new TGlobalGuideNode("Top%%held", TGlobalGuideNodeInfo::kCombo, "held");
    held->SetComboUserBrowser(&User(), -1);
    held->Info()->SearchFlag = true;
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(Root, held));
    // The child is a parser category, which refuses deletion. Its parent then has to stay too, or
    // the child would be left without a place in the tree.
    auto* child = new TGlobalGuideNode("Top%%held%%c", TGlobalGuideNodeInfo::kParser, "c");
    ASSERT_TRUE(BM().GlobalUserTree().AddNode(held, child));
    BM().GlobalUserTree().DeleteNode(held);
    EXPECT_EQ(BM().GlobalUserTree().FindNode("Top%%held"), held);
    EXPECT_EQ(held->ChildCount(), 1);
}

namespace {

// The check-health task's navigate browser over the metadata test peer.
class KestrumGuideNodeTest : public KRSPeerEnv {
protected:
    void SetUp() override {
        KRSPeerEnv::SetUp();
        // The site directory does not exist, so no site tasks come from files. The search task
        // created below is the one found as (1, 1).
        m_Manager = std::make_unique<TGUISGTaskManager>(RealSiftery(), m_Prompter, "/nonexistent", "*.*", 0);
        m_Manager->SetKRSBinding(Binding.get());
        ASSERT_EQ(m_Manager->CreateKestrumSearchTask(), 0);
    }
    // The browser manager goes first because its navigate browser is attached to a task of
    // m_Manager. The manager in turn goes before the base class, whose binding it was given.
    void TearDown() override {
        m_BM.reset();
        m_Manager.reset();
        KRSPeerEnv::TearDown();
    }
    // Declared before m_Manager, which is handed the prompter when it is built, so the prompter
    // also outlives it.
    TScriptedPrompter m_Prompter{IDOK};
    std::unique_ptr<TGUISGTaskManager> m_Manager;
    std::unique_ptr<TBrowserManager> m_BM = std::make_unique<TBrowserManager>();
};

}  // namespace

TEST_F(KestrumGuideNodeTest, ASongCategoryAsksTheThreeSongPropertiesWithTheCachedTime) {
    TBrowserManager& bm = *m_BM;
    qvtest::TempDir dir;
    ASSERT_TRUE(OpenNavigation(bm, nullptr, dir.path(), kBareNavigation));
    TOffLineBrowser offline(&bm);
    // The browser is made directly for the task, as this fixture never connects the browser
    // manager to the task manager.
    offline.ServerQueryBrowser = bm.CreateNavigateBrowserBySGTask(m_Manager->FindTask(1, 1));
    ASSERT_NE(offline.ServerQueryBrowser, nullptr);
    // This time goes into the offline node as text and has to come back out in the query as the
    // same 1600000000 seconds, so the conversions on the way must not lose or shift a second.
    const TDateTime fCached = KRSSecondsToDateTime(1600000000);
    ASSERT_TRUE(offline.OffLineTree().AddNode(
        nullptr, new TOffLineGuideNode("Top%%Pop", "Pop", "Pop", OffLineTimeText(fCached))));

    auto* pop = new TGlobalGuideNode("Top%%Pop", TGlobalGuideNodeInfo::kKestrum, "Pop");
    // The site name and node name given here are fields 2 and 3 of the query, and kChildSongs
    // selects the three properties it asks for.
    pop->SetOffLineBrowser(&offline, "qvsite", "Pop", TGlobalGuideNode::kChildSongs);
    ASSERT_TRUE(bm.GlobalUserTree().AddNode(nullptr, pop));
    // No server yet: the query cannot go out and the node fails.
    Send(pop, [](TCommandParam& c) { c.SetExpand(); });
    EXPECT_EQ(Status(pop), TGlobalGuideNodeInfo::kFailed);

    Start();
    // The expand must wait for the connection, otherwise it would fail again like the one before
    // the server was started.
    ASSERT_TRUE(Until([&] { return m_Manager->FindTask(1, 1)->IsKRSServerReachable(); }));
    Send(pop, [](TCommandParam& c) { c.SetExpand(); });
    EXPECT_EQ(Status(pop), TGlobalGuideNodeInfo::kExpanding);
    ASSERT_TRUE(Until([&] { return Peer.Count(140) == 1; }));
    const dgpeer::Message msg = Peer.Requests(140).back().msg;
    EXPECT_EQ(msg.Text(2), "qvsite");
    EXPECT_EQ(msg.Text(3), "Pop");
    EXPECT_EQ(msg.U32(5), 1600000000u);
    std::vector<std::string> props;
    for (const auto& b : msg.All(6)) props.emplace_back(b.begin(), b.end());
    // Cuts each value at its first zero byte, so a terminator sent along does not spoil the
    // comparison. A value without one stays whole, as find then returns npos.
    for (auto& p : props) p = p.substr(0, p.find('\0'));
    EXPECT_EQ(props, (std::vector<std::string>{"SongName", "SingerName", "DiscName"}));
    // The answer reaches the task's contexts (and frees the request).
    ASSERT_TRUE(Until([&] { return Binding->RequestCount() == 0; }));
    // The end of the server's answer, as the navigate browser passes it on.
    Send(pop, [](TCommandParam& c) { c.SetServerActioned(0, 45000); });
    EXPECT_EQ(Status(pop), TGlobalGuideNodeInfo::kExpanded);
    // The second argument of SetServerActioned becomes the node's update time.
    EXPECT_EQ(pop->LastUpdateTime, 45000);
    Send(pop, [](TCommandParam& c) { c.SetExpand(); });  // expanded stays expanded
    // One request in all: the expand without a server never reached the peer, and the one on the
    // expanded node sent nothing.
    EXPECT_EQ(Peer.Count(140), 1u);
}
