// The keyed tree, the command and payload objects, and offline nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "platform/CodePage.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TNodeInfo.h"
#include "quaverly/navigation/TNotifyTreeView.h"
#include "quaverly/navigation/TOffLineGuideNode.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Notes its creation and deletion; refuses deletion when told to.
class TNode : public TNotifyTreeNode {
public:
    // The log is held by reference and must outlive the node. The tests declare it before the
    // tree, whose destructor still frees nodes that write to it.
    TNode(const std::string& AKey, std::vector<std::string>& ALog, bool ARefuse = false)
        : TNotifyTreeNode(AKey, AKey + "-caption"), m_Log(ALog), m_bRefuse(ARefuse) {}
    // Key() can still be called here because the base part of the object is destroyed after this
    // body has run.
    ~TNode() override { m_Log.push_back("free " + Key()); }
    void OnNodeCreate() override { m_Log.push_back("create " + Key()); }
    // The question is logged before the answer, so a refusal still shows as "ask". AAllow is left
    // as the caller set it unless this node refuses.
    void OnNodeDelete(bool& AAllow) override {
        m_Log.push_back("ask " + Key());
        if (m_bRefuse) AAllow = false;
    }

private:
    std::vector<std::string>& m_Log;
    bool m_bRefuse;
};

}  // namespace

// One tree is carried through adding, refusing, finding and deleting, so each check relies on the
// state the lines before it left. The log shows the order in which the nodes are called.
TEST(NotifyTreeTest, SiblingsHaveUniqueKeysAndTheSameKeyElsewhereIsFoundNewestFirstAndRemovedByIdentity) {
    std::vector<std::string> log;
    TNotifyTreeView tree;
    EXPECT_FALSE(tree.AddNode(nullptr, nullptr));
    // The tree owns a node once AddNode has accepted it, so the test deletes none of the accepted
    // ones itself.
    auto* root = new TNode("r", log);
    ASSERT_TRUE(tree.AddNode(nullptr, root));
    EXPECT_EQ(tree.Root(), root);
    EXPECT_EQ(root->View(), &tree);
    auto* a = new TNode("a", log);
    auto* b = new TNode("b", log);
    ASSERT_TRUE(tree.AddNode(root, a));
    ASSERT_TRUE(tree.AddNode(root, b));
    // It can live on the stack because a refused node is not taken over. A tree that kept it would
    // delete an object that did not come from new.
    TNode dup("a", log);  // a sibling's key: refused, still ours
    EXPECT_FALSE(tree.AddNode(root, &dup));
    EXPECT_EQ(dup.View(), nullptr);
    EXPECT_EQ(root->ChildCount(), 2);

    // The same key under another parent is accepted; the newest is found.
    auto* x1 = new TNode("x", log);
    auto* x2 = new TNode("x", log);
    ASSERT_TRUE(tree.AddNode(a, x1));
    ASSERT_TRUE(tree.AddNode(b, x2));
    EXPECT_EQ(tree.FindNode("x"), x2);
    // Five accepted nodes give five entries. The refused second "a" has none, so OnNodeCreate must
    // not run before the key has been checked.
    EXPECT_EQ(log, (std::vector<std::string>{"create r", "create a", "create b", "create x", "create x"}));

    // Deleting the older one's parent takes the older one's entry, not the newest.
    log.clear();
    tree.DeleteNode(a);
    // A parent is asked before its children and freed after them, so a child's destructor runs
    // while its parent still exists.
    EXPECT_EQ(log, (std::vector<std::string>{"ask a", "ask x", "free x", "free a"}));
    // Both nodes are keyed "x". Dropping the index entry by key alone could have taken x2's entry
    // while x2 is still in the tree.
    EXPECT_EQ(tree.FindNode("x"), x2);
    EXPECT_EQ(tree.FindNode("a"), nullptr);
    tree.DeleteNodeByKey("x");
    EXPECT_EQ(tree.FindNode("x"), nullptr);
    // Removing the last child also drops the child list, so ChildCount has to give 0 where there
    // is no list at all.
    EXPECT_FALSE(b->HasChildList());
    EXPECT_EQ(b->ChildCount(), 0);
    // An unknown key is ignored without an error.
    tree.DeleteNodeByKey("nothing");

    // Children by index and the index of a node.
    EXPECT_EQ(root->Child(0), b);
    // b moved from index 1 to 0 when a was deleted. Indexes past the end or below zero give null,
    // and an index lookup for a node that is no child gives -1.
    EXPECT_EQ(root->Child(1), nullptr);
    EXPECT_EQ(root->Child(-1), nullptr);
    EXPECT_EQ(root->IndexOfChild(b), 0);
    EXPECT_EQ(root->IndexOfChild(root), -1);
    EXPECT_EQ(b->Child(0), nullptr);
    log.clear();
}

TEST(NotifyTreeTest, ASubtreeGoesChildrenFirstAndARefusingChildKeepsItselfAndItsAncestors) {
    std::vector<std::string> log;
    {
        // The inner block ends the tree's life before the log, so the frees made by its destructor
        // can be checked afterwards.
        TNotifyTreeView tree;
        auto* root = new TNode("r", log);
        tree.AddNode(nullptr, root);
        auto* p = new TNode("p", log);
        tree.AddNode(root, p);
        tree.AddNode(p, new TNode("c1", log));
        auto* keep = new TNode("keep", log, true);
        tree.AddNode(p, keep);
        tree.AddNode(p, new TNode("c3", log));
        tree.AddNode(keep, new TNode("under", log));
        log.clear();
        tree.DeleteNodeByKey("r");
        // r and p agree, c1 agrees and is freed, then keep refuses and the walk stops. c3 is not
        // even asked, and r and p stay although they agreed, because they still have a child below
        // them.
        EXPECT_EQ(log, (std::vector<std::string>{"ask r", "ask p", "ask c1", "free c1", "ask keep"}));
        EXPECT_EQ(tree.Root(), root);
        EXPECT_EQ(tree.FindNode("p"), p);
        EXPECT_EQ(tree.FindNode("under")->Parent(), keep);
        // keep and c3 are left; c1 was already gone when the refusal came and is not restored.
        EXPECT_EQ(p->ChildCount(), 2);
        EXPECT_EQ(tree.FindNode("c1"), nullptr);

        // A refusing node itself stays with its children.
        log.clear();
        tree.DeleteNodeByKey("keep");
        // The refusal is settled before the children are looked at, so "under" is not asked.
        EXPECT_EQ(log, (std::vector<std::string>{"ask keep"}));

        // A second root: the first keeps its entry; both are freed with the tree.
        auto* root2 = new TNode("r2", log);
        tree.AddNode(nullptr, root2);
        // Root() follows the newest node added without a parent. Deleting that one leaves Root()
        // null instead of going back to r, which can then be reached by its key.
        EXPECT_EQ(tree.Root(), root2);
        EXPECT_EQ(tree.FindNode("r"), root);
        tree.DeleteNode(root2);
        EXPECT_EQ(tree.Root(), nullptr);
        EXPECT_EQ(tree.FindNode("r"), root);
        // This drops the entries of r2, so that what is compared below comes from the tree's
        // destructor alone.
        log.clear();
    }
    // Freed without asking, children before parents.
    EXPECT_EQ(log, (std::vector<std::string>{"free under", "free keep", "free c3", "free p", "free r"}));
}

// A chain far deeper than a thread's stack takes calls for: every walk of
// the tree is a loop.
TEST(NotifyTreeTest, AChainDeeperThanTheStackIsDeletedVisitedAndFreed) {
    const int kLevels = 200000;
    TNotifyTreeView tree;
    TNotifyTreeNode* parent = nullptr;
    // n0 is the root and each node becomes the parent of the next, down to n199999.
    for (int i = 0; i < kLevels; ++i) {
        auto* node = new TNotifyTreeNode("n" + std::to_string(i), "c");
        ASSERT_TRUE(tree.AddNode(parent, node));
        parent = node;
    }
    // The lower half goes, children first.
    tree.DeleteNodeByKey("n" + std::to_string(kLevels / 2));
    // n100000 to n199999 are gone, and n99999 is left as the new end of the chain without
    // children.
    EXPECT_EQ(tree.FindNode("n" + std::to_string(kLevels / 2)), nullptr);
    EXPECT_EQ(tree.FindNode("n" + std::to_string(kLevels - 1)), nullptr);
    ASSERT_NE(tree.FindNode("n" + std::to_string(kLevels / 2 - 1)), nullptr);
    EXPECT_EQ(tree.FindNode("n" + std::to_string(kLevels / 2 - 1))->ChildCount(), 0);
    // The rest is shown, parents first, and freed.
    int nVisited = 0;
    std::string sLast;
    // Clear shows each node before freeing it, so the callback may still read the key. It must not
    // keep the pointer.
    tree.Clear([&](TNotifyTreeNode* ANode) {
        ++nVisited;
        sLast = ANode->Key();
    });
    // n0 to n99999 are 100000 nodes, and with parents shown first the last one is n99999.
    EXPECT_EQ(nVisited, kLevels / 2);
    EXPECT_EQ(sLast, "n" + std::to_string(kLevels / 2 - 1));
    EXPECT_EQ(tree.Root(), nullptr);
}

// Thousands of siblings with long shared key prefixes: a repeated key is
// still refused, a key freed by a deletion can come back, the children keep
// the order they came in, and no sibling is looked at but the one repeated.
TEST(NotifyTreeTest, ManySiblingsAreFoundByKeyNotWalked) {
    // Comparing each new key with the siblings before it would take about 4.5 million comparisons,
    // each running through 300 equal characters.
    const int kSiblings = 3000;
    const std::string sPrefix(300, 'k');
    TNotifyTreeView tree;
    auto* root = new TNotifyTreeNode("r", "r");
    ASSERT_TRUE(tree.AddNode(nullptr, root));
    // This node takes index 0, so the sibling numbered i starts out at index i + 1.
    auto* other = new TNotifyTreeNode("o", "o");
    ASSERT_TRUE(tree.AddNode(root, other));
    for (int i = 0; i < kSiblings; ++i)
        ASSERT_TRUE(tree.AddNode(root, new TNotifyTreeNode(sPrefix + std::to_string(i), "c")));
    EXPECT_EQ(tree.SiblingKeysCompared(), 0u);

    TNotifyTreeNode repeated(sPrefix + "1234", "c");
    EXPECT_FALSE(tree.AddNode(root, &repeated));
    // Just the sibling with the same key is compared, to confirm the match. The counter runs on
    // over the life of the tree.
    EXPECT_EQ(tree.SiblingKeysCompared(), 1u);
    // The same key under another parent is no sibling.
    ASSERT_TRUE(tree.AddNode(other, new TNotifyTreeNode(sPrefix + "1234", "c")));

    // This key occurs once in the tree, so the lookup by key gives root's child and no node
    // elsewhere.
    TNotifyTreeNode* gone = tree.FindNode(sPrefix + "17");
    ASSERT_NE(gone, nullptr);
    tree.DeleteNode(gone);
    auto* back = new TNotifyTreeNode(sPrefix + "17", "again");
    ASSERT_TRUE(tree.AddNode(root, back));
    EXPECT_EQ(root->ChildCount(), kSiblings + 1);
    EXPECT_EQ(root->Child(0), other);
    // Number 16 stays at index 17. Number 17 stood at index 18, which number 18 took over when it
    // was deleted; the new 17 went to the end, index 3000.
    EXPECT_EQ(root->Child(17)->Key(), sPrefix + "16");
    EXPECT_EQ(root->Child(18)->Key(), sPrefix + "18");
    EXPECT_EQ(root->Child(kSiblings), back);

    // A parent emptied and filled again starts a fresh key set.
    while (other->ChildCount() > 0) tree.DeleteNode(other->Child(0));
    EXPECT_FALSE(other->HasChildList());
    ASSERT_TRUE(tree.AddNode(other, new TNotifyTreeNode(sPrefix + "1234", "c")));
    // Still 1: neither the returned key nor the refilled parent led to a comparison, so no deleted
    // key was left behind in a key set.
    EXPECT_EQ(tree.SiblingKeysCompared(), 1u);
}

TEST(CommandParamTest, TextsArgumentsAndTheOneTimeSearch) {
    // The numbers 0, 5, 11 and 13 have no operation of their own and share one text.
    const std::pair<uint8_t, const char*> texts[] = {
        {0, "未知操作类型"},         {1, "引擎层的Action操作完成"}, {2, "服务器层的Action操作完成"},
        {3, "界面层的展开操作"},     {4, "界面层的下载任务操作"},   {5, "未知操作类型"},
        {6, "界面层的执行操作"},     {7, "界面层的删除操作"},       {8, "界面层的货不对版操作"},
        {9, "界面层的暂停任务操作"}, {10, "界面层的搜索操作"},      {11, "未知操作类型"},
        {12, "根节点Actioned通知"},  {13, "未知操作类型"}};
    // One object serves the whole test, so the later checks also show what each setter leaves
    // untouched.
    TCommandParam cmd;
    for (const auto& [type, text] : texts) {
        cmd.CommandType = type;
        // The command's texts are GBK bytes, hence the conversion. The cast makes a failure print
        // the type as a number and not as a character.
        EXPECT_EQ(cmd.GetCommandText(), Gbk(text)) << int(type);
    }

    cmd.SetSiteRootActioned("SiteA", -1);
    std::string key = "kept";
    int32_t result = 7;
    // A getter asked for another kind of command returns false and leaves both outputs as they
    // were.
    EXPECT_FALSE(cmd.GetEngineActioned(key, result));
    EXPECT_EQ(key, "kept");
    EXPECT_EQ(result, 7);
    std::string site;
    ASSERT_TRUE(cmd.GetSiteRootActioned(site, result));
    EXPECT_EQ(site, "SiteA");
    EXPECT_EQ(result, -1);
    TDateTime time = 1;
    // This getter is called as a statement with no result to test, so the unchanged time is what
    // tells that the command was not a server one.
    cmd.GetServerActioned(result, time);
    EXPECT_EQ(time, 1);
    cmd.SetServerActioned(0, 45000.5);
    cmd.GetServerActioned(result, time);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(time, 45000.5);
    cmd.SetEngineActioned("1%%ABC", 3);
    ASSERT_TRUE(cmd.GetEngineActioned(key, result));
    EXPECT_EQ(key, "1%%ABC");
    EXPECT_EQ(result, 3);
    cmd.SetExpand();  // changes the type only
    EXPECT_EQ(cmd.Result, 3);

    cmd.SetSearch("song", "KeyWordSongSearchRoot");
    std::string text, root;
    cmd.TakeSearch(text, root);
    EXPECT_EQ(text, "song");
    EXPECT_EQ(root, "KeyWordSongSearchRoot");
    // The first call emptied the stored search, so the second overwrites both outputs with empty
    // strings.
    cmd.TakeSearch(text, root);
    EXPECT_EQ(text, "");
    EXPECT_EQ(root, "");
}

TEST(NodeInfoTest, SongPayloadsFromEachSource) {
    TMusicNodeInfo line("k1", "c1");
    EXPECT_EQ(line.NodeHandleType, 2);
    line.SetFromConfigLine("Song", "Singer", "ABC");  // not 40 characters
    // A text of the wrong length gives an all-zero key, yet the key still counts as ready.
    EXPECT_EQ(line.MIKey, TMIKey{});
    EXPECT_TRUE(line.MIKeyReady);
    EXPECT_EQ(line.NodeIdentity, "MI_Music");
    EXPECT_EQ(line.SourceKind, TMusicNodeInfo::kSourceConfigLine);
    line.SetFromConfigLine("Song", "Singer", std::string(40, 'A'));
    // Forty hex digits make twenty bytes, so index 19 is the last one and holds the final "AA".
    EXPECT_EQ(line.MIKey[19], 0xAA);

    TMusicNodeInfo data("k2", "c2");
    TMIKey key;
    key.fill(3);
    data.SetFromAllInfoData({"S", "G", "D", "MI_Music", ""}, key);
    EXPECT_EQ(data.DiscName, "D");
    EXPECT_EQ(data.MIKey, key);
    EXPECT_TRUE(data.MIKeyReady);

    TMusicNodeInfo engine("k3", "c3");
    siftery::stEventOutput_t ev{};
    std::memset(ev.stNodeEventInfo.Identify, 'I', sizeof ev.stNodeEventInfo.Identify);  // no terminator
    ev.stNodeEventInfo.AccessCode[0] = 9;
    engine.SetFromEngineNode("S", "G", ev);
    EXPECT_FALSE(engine.MIKeyReady);
    // The field is filled to its end, so reading has to stop at the array's size, here 257
    // characters, and not look for a zero byte.
    EXPECT_EQ(engine.NodeIdentity, std::string(257, 'I'));
    EXPECT_EQ(engine.EngineAccessCode[0], 9);
    // Zero means that no action is asked for; 1 sets the request and is kept as the action.
    engine.SetPostDownloadAction(0);
    EXPECT_FALSE(engine.PostDownloadActionRequested);
    engine.SetPostDownloadAction(1);
    EXPECT_TRUE(engine.PostDownloadActionRequested);
    EXPECT_EQ(engine.PostDownloadAction, 1);

    TGlobalGuideNodeInfo guide("g", TGlobalGuideNodeInfo::kCombo, "G");
    EXPECT_EQ(guide.NodeHandleType, 1);
    EXPECT_EQ(guide.NavigateStatus, 0);
    EXPECT_FALSE(guide.SearchFlag || guide.SearchInterfaceFlag || guide.BackupFlag);
}

TEST(OffLineGuideNodeTest, TimeTextsRoundTripAndOthersAreRefused) {
    // Times are days since 1899-12-30 with the time of day as the fraction: noon adds 0.5 and one
    // second adds 1/86400.
    const struct {
        const char* Text;
        double Days;
    } good[] = {{"1899-12-30", 0}, {"1970-01-01", 25569}, {"2024-02-29 12:00:00", 45351.5}, {"2000-01-01 00:00:01", 36526 + 1 / 86400.0}};
    for (const auto& g : good) {
        // Starting from -1 makes a parser that returned true without setting the time fail the
        // next check.
        TDateTime t = -1;
        ASSERT_TRUE(ParseOffLineTimeText(g.Text, t)) << g.Text;
        EXPECT_NEAR(t, g.Days, 1e-9) << g.Text;
        // A time at midnight is written as the date alone, which is why the texts without a time
        // come back unchanged.
        EXPECT_EQ(OffLineTimeText(t), g.Text);
    }
    // Regional short forms written elsewhere read as the same time.
    const struct {
        const char* Text;
        const char* Canonical;
    } regional[] = {{"2024/2/29 12:00", "2024-02-29 12:00:00"},
                    {"2024.02.29 9:05:07", "2024-02-29 09:05:07"},
                    {"2006/1/5", "2006-01-05"},
                    {"2006-12-25 0:00", "2006-12-25"}};
    for (const auto& r : regional) {
        TDateTime t = -1;
        ASSERT_TRUE(ParseOffLineTimeText(r.Text, t)) << r.Text;
        // Writing pads month, day and hour to two digits, adds missing seconds and leaves out a
        // time of 0:00.
        EXPECT_EQ(OffLineTimeText(t), r.Canonical);
    }
    // Among the refused are a 29 February outside a leap year, two different date separators, a
    // two-digit year, an hour without minutes, one-digit minutes and a doubled space.
    for (const char* bad : {"", "2023-02-29", "2024-13-01", "2024-01-01 25:00:00", "2024-01-01x", "2024-01/01",
                            "24-01-01", "2024-01-01 10", "2024-01-01 10:5", "2024-01-01  10:00", "yesterday"}) {
        TDateTime t = 0;
        EXPECT_FALSE(ParseOffLineTimeText(bad, t)) << bad;
    }
    TOffLineGuideNode node("k", "c", "NULL", "2024-02-29 12:00:00");
    EXPECT_EQ(node.DataFileName(), "NULL");
    EXPECT_NEAR(node.LastUpdateTime, 45351.5, 1e-9);
    // The constructor parses the time itself and throws for a day that does not exist, so no node
    // is made with an unset time.
    EXPECT_THROW(TOffLineGuideNode("k", "c", "NULL", "2024-02-30"), std::invalid_argument);
}
