// The auto-run list over a tree of the test's own: which categories it asks
// the view to expand, which songs it asks the view to delete and download,
// and when it says the run is over. Song statuses are set as the song nodes
// would have derived them.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/engineclient/LogCapture.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"

namespace qvtest {
namespace {

// What the auto-run asks of the view, in order: "expand:<key>",
// "delete:<key>", "download:<key>", "finished".
class TAutoRunView : public TBrowserManagerContext {
public:
    using TBrowserManagerContext::TBrowserManagerContext;
    // None of the overrides touches a node: they just record the request. A test therefore plays
    // the view's part itself, setting NavigateStatus, adding children and then calling
    // NodeActioned, as the expanding and downloading would have done.
    void OnNodeRefresh(TNodeInfo* AInfo) override { Asked.push_back("expand:" + AInfo->Key); }
    void OnAutoRunDownloadNode(TMusicMetaInfoNode* ANode) override { Asked.push_back("download:" + ANode->Key()); }
    void OnAutoRunDeleteNode(TMusicMetaInfoNode* ANode) override { Asked.push_back("delete:" + ANode->Key()); }
    void OnAutoExpandFinished() override { Asked.push_back("finished"); }
    std::vector<std::string> Asked;
};

using TAsked = std::vector<std::string>;

class AutoRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallLogCapture();
        Manager.SetContext(&View);
        // Added with no parent, this node becomes the tree's root, which Category() falls back on
        // when no parent is given.
        Tree().AddNode(nullptr, new TGlobalGuideNode("R", TGlobalGuideNodeInfo::kStatic, "Root"));
    }
    void TearDown() override {
        // The list goes first because it holds plain pointers to category nodes that Clear() takes
        // out of the tree. Both steps run while Manager and View still exist, since fixture
        // members are destroyed after TearDown.
        Manager.SetAutoExpandingList(nullptr);
        Manager.GlobalUserTree().Clear();
        RemoveLogCapture();
    }
    // Made after the environment is set.
    TAutoExpandingGuideList& List() {
        // Built on the first call and owned by the manager; later calls return the same list. A
        // test that changes Manager.Env() has to do so before its first List() call.
        if (!Manager.AutoExpandingList())
            Manager.SetAutoExpandingList(std::make_unique<TAutoExpandingGuideList>(&Manager));
        return *Manager.AutoExpandingList();
    }
    TNotifyTreeView& Tree() { return Manager.GlobalUserTree(); }
    // The key doubles as the caption, and a null AParent puts the category directly under the
    // root. A refused insert fails the test through EXPECT_TRUE.
    TGlobalGuideNode* Category(const std::string& AKey, uint8_t AStatus, TNotifyTreeNode* AParent = nullptr) {
        auto* node = new TGlobalGuideNode(AKey, TGlobalGuideNodeInfo::kKestrum, AKey);
        node->Info()->NavigateStatus = AStatus;
        EXPECT_TRUE(Tree().AddNode(AParent ? AParent : Tree().Root(), node));
        return node;
    }
    TMusicMetaInfoNode* Song(TGlobalGuideNode* AParent, const std::string& AKey, uint8_t AStatus) {
        auto* node = new TMusicMetaInfoNode(AKey, AKey);
        node->MusicInfo()->Status = AStatus;
        EXPECT_TRUE(Tree().AddNode(AParent, node));
        return node;
    }
    // An expanded category of songs in the given statuses, keys <key>1, <key>2...
    TGlobalGuideNode* SongCategory(const std::string& AKey, std::vector<uint8_t> AStatuses,
                                   TNotifyTreeNode* AParent = nullptr) {
        TGlobalGuideNode* node = Category(AKey, TGlobalGuideNodeInfo::kExpanded, AParent);
        // Keys count from 1 while the statuses count from 0: SongCategory("A", {5, 2}) makes A1
        // with status 5 and A2 with status 2.
        for (size_t i = 0; i < AStatuses.size(); ++i) Song(node, AKey + std::to_string(i + 1), AStatuses[i]);
        return node;
    }

    // Manager is declared before View because View's initializer takes its address: members are
    // constructed in declaration order and destroyed in reverse.
    TBrowserManager Manager;
    TAutoRunView View{&Manager};
};

// The pair is (category index, song index), and -1,-1 means not started. With A holding two songs
// and B one, 0,1 steps over the end of A to 1,0, and 1,0 is the end. A pair with just one -1 is
// refused and left unchanged.
TEST_F(AutoRunTest, CursorsStartAtTheFirstSongAndRefuseAHalfSetPair) {
    List().Add(SongCategory("A", {0, 0}));
    List().Add(SongCategory("B", {0}));
    struct {
        int32_t Category, Song;
        bool Result;
        int32_t ToCategory, ToSong;
    } const cases[] = {
        {-1, -1, true, 0, 0}, {0, 0, true, 0, 1}, {0, 1, true, 1, 0}, {1, 0, false, 1, 0},
        {-1, 0, false, -1, 0}, {0, -1, false, 0, -1},
    };
    for (const auto& c : cases) {
        // NextCursor moves the cursors it is handed, so each case works on local copies and can
        // then compare both the result and the final position.
        int32_t category = c.Category, song = c.Song;
        EXPECT_EQ(List().NextCursor(category, song), c.Result) << c.Category << "," << c.Song;
        EXPECT_EQ(category, c.ToCategory);
        EXPECT_EQ(song, c.ToSong);
    }
    EXPECT_TRUE(LogHas("FMICursor and FExpandNodecursor status error in <TAutoExpandingGuideList.NextCursor>!"));
    EXPECT_TRUE(LogHas("Scan List to End now!<TAutoExpandingGuideList.NextCursor>"));
}

TEST_F(AutoRunTest, ACategoryOfCategoriesIsReplacedByItsChildrenThenFiveSongsStartAndEachEndMovesOn) {
    TGlobalGuideNode* top = Category("T", TGlobalGuideNodeInfo::kNeverExpanded);
    List().Add(top);
    List().ExpandList();
    EXPECT_EQ(View.Asked, (TAsked{"expand:T"}));

    // Expanded: two sub-categories, not yet expanded.
    top->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    TGlobalGuideNode* b = Category("B", TGlobalGuideNodeInfo::kNeverExpanded, top);
    TGlobalGuideNode* c = Category("C", TGlobalGuideNodeInfo::kNeverExpanded, top);
    View.Asked.clear();
    // Reporting T as expanded adds its children behind it and asks for the next unexpanded entry,
    // B. T itself stays in the list until the list is arranged.
    List().NodeActioned(top, true);
    EXPECT_EQ(List().Nodes(), (std::vector<TGlobalGuideNode*>{top, b, c}));
    EXPECT_EQ(View.Asked, (TAsked{"expand:B"}));

    b->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    for (int i = 1; i <= 3; ++i) Song(b, "B" + std::to_string(i), 0);
    View.Asked.clear();
    List().NodeActioned(b, true);
    EXPECT_EQ(View.Asked, (TAsked{"expand:C"}));
    // Expanding entries hold the run.
    c->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanding;
    View.Asked.clear();
    List().ExpandList();
    EXPECT_TRUE(View.Asked.empty());

    c->Info()->NavigateStatus = TGlobalGuideNodeInfo::kPartlyExpanded;
    for (int i = 1; i <= 3; ++i) Song(c, "C" + std::to_string(i), 0);
    // A partly expanded category counts as expanded, so nothing is left to wait for. The list is
    // then arranged, which drops T because its children are categories, and the downloads start in
    // the same call.
    List().NodeActioned(c, true);
    EXPECT_EQ(List().Nodes(), (std::vector<TGlobalGuideNode*>{b, c}));
    EXPECT_TRUE(LogHas("Node(T) child is Guide node so will be filted!<TAutoExpandingGuideList.ArrangeList>"));
    // Six songs are waiting but five are started: three from B and two from C. C3 stays behind for
    // the first download that ends.
    EXPECT_EQ(View.Asked, (TAsked{"download:B1", "download:B2", "download:B3", "download:C1", "download:C2"}));

    // Those five now have tasks (queued); each end moves the list on once.
    for (const char* key : {"B1", "B2", "B3", "C1", "C2"})
        static_cast<TMusicMetaInfoNode*>(Tree().FindNode(key))->MusicInfo()->Status = TMusicMetaInfoNode::kQueued;
    View.Asked.clear();
    List().DownloadNext("B", "B1");
    EXPECT_EQ(View.Asked, (TAsked{"download:C3"}));
    // C3 still has status 0 here, yet it is not asked for again, because the cursor has already
    // passed it. "finished" means there is nothing more to start, not that the started downloads
    // have ended.
    List().DownloadNext("B", "B2");
    EXPECT_EQ(View.Asked, (TAsked{"download:C3", "finished"}));
    EXPECT_TRUE(LogHas("There is no metainfo need down!<TAutoExpandingGuideList.DownloadNext>"));
}

TEST_F(AutoRunTest, SongsAreChosenByTheirStatus) {
    // 0 goes; 4 and 1 are deleted first; 2 and 3 are errors; 5 stays done.
    List().Add(SongCategory("A", {5, 2, 4, 3, 1, 0}));
    // The walk passes A1 (5), logs A2 (2), deletes and downloads A3 (4), passes A4 (3), deletes
    // and downloads A5 (1) and downloads A6 (0). That is three starts, fewer than five, so it
    // reaches the end and reports "finished" in the same call.
    List().DownloadList();
    EXPECT_EQ(View.Asked, (TAsked{"delete:A3", "download:A3", "delete:A5", "download:A5", "download:A6", "finished"}));
    EXPECT_TRUE(LogHas("MetaInfo Node(A2) status is error in <TAutoExpandingGuideList.GetNextCursor>!"));
}

TEST_F(AutoRunTest, TwoCompleteSongsFinishTheRunAtOnce) {
    List().Add(SongCategory("A", {5, 5}));
    // With nothing to start, no download will ever end and call DownloadNext, so DownloadList has
    // to report the end itself.
    List().DownloadList();
    EXPECT_EQ(View.Asked, (TAsked{"finished"}));
    EXPECT_TRUE(LogHas("There is no metainfo need down!<TAutoExpandingGuideList.DownloadList>"));
}

TEST_F(AutoRunTest, SongsBeforeTheBreakPointAreSkippedEvenWhenNew) {
    Manager.Env().AutoRunAllSuggest = true;
    Manager.Env().AutoRunBreakPointerGuide = "B";
    Manager.Env().AutoRunBreakPointerMI = "B2";
    List().Add(SongCategory("A", {0, 0}));
    List().Add(SongCategory("B", {0, 0, 0}));
    // Creating and filling the list does not reach the break point; the walk in DownloadList does.
    EXPECT_FALSE(List().BreakPointReached());
    List().DownloadList();
    EXPECT_TRUE(List().BreakPointReached());
    // A1, A2 and B1 have status 0 but lie before the break point. The break-point song B2 is
    // itself downloaded, so the point is inclusive.
    EXPECT_EQ(View.Asked, (TAsked{"download:B2", "download:B3", "finished"}));
}

TEST_F(AutoRunTest, PositionsWithoutASongAndEmptiedCategoriesArePassedOver) {
    // A category whose first child is a song and whose later children are not.
    TGlobalGuideNode* a = SongCategory("A", {0});
    // A now holds A1, A-sub and A2 in that order. Its first child is a song, so arranging keeps A
    // as a song category, and the walk meets a child that is no song at the second position.
    Category("A-sub", TGlobalGuideNodeInfo::kExpanded, a);
    Song(a, "A2", 0);
    TGlobalGuideNode* b = SongCategory("B", {0});
    TGlobalGuideNode* c = SongCategory("C", {0});
    for (TGlobalGuideNode* n : {a, b, c}) List().Add(n);
    List().ArrangeList();
    ASSERT_EQ(List().Nodes().size(), 3u);
    // B is emptied after the list was arranged.
    Tree().DeleteNode(Tree().FindNode("B1"));
    // The emptied B must still be in the list at this point, or the walk would not meet a category
    // without children between A and C.
    ASSERT_EQ(b->ChildCount(), 0);
    List().DownloadList();
    EXPECT_EQ(View.Asked, (TAsked{"download:A1", "download:A2", "download:C1", "finished"}));
}

TEST_F(AutoRunTest, NothingToExpandDoesNothingAndADeletedCategoryLeavesAnEmptyEntry) {
    List().Add(SongCategory("A", {0}));
    List().ExpandList();
    // A is already expanded, so nothing is asked. ExpandList does not start the downloads here
    // either, although A1 is new.
    EXPECT_TRUE(View.Asked.empty());
    // Forget blanks the entry instead of removing it, so the positions of the others stay put.
    // ExpandList logs the empty entry, and ArrangeList then takes it out.
    List().Forget(List().Nodes()[0]);
    List().ExpandList();
    EXPECT_TRUE(LogHas("Node is nil!<TAutoExpandingGuideList.ExpandList>"));
    List().ArrangeList();
    EXPECT_TRUE(List().Nodes().empty());
    List().DownloadList();
    List().DownloadNext();
    // On an empty list neither call asks for anything, not even "finished".
    EXPECT_TRUE(View.Asked.empty());
    EXPECT_TRUE(LogHas("Expandlist is 0 for download!<TAutoExpandingGuideList.DownloadNext>"));
}

}  // namespace
}  // namespace qvtest
