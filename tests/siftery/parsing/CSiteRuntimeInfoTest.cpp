/*
 * Exercises the tree of live nodes that sits on the node store: how nodes are created, found by
 * access code, destroyed, rebuilt from the file and moved through their states. The fixture plays
 * the program around the tree: m_owner records the events and page requests it sends, and m_worker
 * lends the scratch records. Tests build a few nodes, hand events straight to the tree or a node,
 * then check memory, the recorded events and, through Reopen, what reached the file.
 */
#include "CSiteRuntimeInfo.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfoFile.h"
#include "ParsingTestUtil.h"
#include "hash/SHA1.h"
#include "support/TempDir.h"

using namespace siftery;

namespace {

// Stored files hold the record in this layout, so a field that moved would make files already
// written read wrongly. Text buffers of odd length sit between the integers: szName at 72 is
// followed by GuideURL at 329, which is not a multiple of four.
TEST(RuntimeNodeRecord, KeepsItsStoredSizeAndOffsets) {
    EXPECT_EQ(sizeof(stNodeRuntimeInfo_t), 12640u);
    const std::pair<size_t, size_t> offsets[] = {
        {offsetof(stNodeRuntimeInfo_t, CurStatus), 0},
        {offsetof(stNodeRuntimeInfo_t, uiChildNum), 4},
        {offsetof(stNodeRuntimeInfo_t, ExpandResultCode), 8},
        {offsetof(stNodeRuntimeInfo_t, AccessCode), 12},
        {offsetof(stNodeRuntimeInfo_t, ParentAccessCode), 32},
        {offsetof(stNodeRuntimeInfo_t, NodeCfgAccessCode), 52},
        {offsetof(stNodeRuntimeInfo_t, szName), 72},
        {offsetof(stNodeRuntimeInfo_t, GuideURL), 329},
        {offsetof(stNodeRuntimeInfo_t, uiInfoNum), 1356},
        {offsetof(stNodeRuntimeInfo_t, InfoValue), 1360},
        {offsetof(stNodeRuntimeInfo_t, szHealthState), 11610},
        {offsetof(stNodeRuntimeInfo_t, iMetaInfoRuleIndex), 12636},
    };
    for (const auto& [got, want] : offsets) EXPECT_EQ(got, want);
}

// SHA-1 of the parent's code in lower-case hexadecimal followed by the name.
std::string Expected(const std::string& strParentHex, const std::string& strName) {
    std::string strText = strParentHex + strName;
    char szHex[41] = "";
    SHA1DigestHex(strText.data(), strText.size(), szHex);
    return szHex;
}

// The node pointers that the helpers return belong to the tree. They die when the node is
// destroyed, and all of them die in Reopen.
class RuntimeTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        m_pSite = qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules());
        ASSERT_TRUE(m_pSite);
        Reopen();
    }
    // Closes the tree and the store and opens both again from the file.
    int Reopen() {
        // The tree holds a raw pointer to the store, so it goes first. The assignment then
        // destroys the old store before Open runs on the new one. The value returned is the
        // rebuild's, 0 or -1.
        m_pTree.reset();
        m_pStore =
            std::make_unique<CSiteRuntimeInfoFile>(m_dir / "TreeSite.sri", m_pSite.get(), 3600);
        EXPECT_EQ(m_pStore->Open(), 0);
        m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
        return m_pTree->RebuildNodeRuntimeInfoFromStorage();
    }
    CNodeConfigInfo* Kind(const char* szName) {
        return qvtest::FindKind(m_pSite->GetRootNode(), szName);
    }
    CNodeRuntimeInfo* Root() { return m_pTree->CreateRootNodeRuntimeInstance(nullptr, &m_worker); }
    CNodeRuntimeInfo* Child(CNodeRuntimeInfo* pParent, const char* szKind) {
        return m_pTree->CreateNodeRuntimeInstance(pParent, Kind(szKind), nullptr, nullptr,
                                                  &m_worker);
    }
    CParsingEvent Event(uint32_t uiType, const uint8_t* pCode, char* pszChildCfg = nullptr) {
        // Copies the 20 bytes of the code, which therefore stay usable after the node is
        // destroyed, but keeps pszChildCfg as a pointer, so that buffer has to last as long as the
        // event.
        CParsingEvent ev = {};
        ev.m_uiEventType = uiType;
        std::memcpy(ev.m_AccessCode, pCode, 20);
        ev.m_pszChildNodeCfgName = pszChildCfg;
        return ev;
    }
    std::string Name(CNodeRuntimeInfo* p) {
        // Goes through the worker's one scratch record, so each call overwrites what the last one
        // read.
        EXPECT_EQ(p->GetNodeInfo(&m_worker.m_stOtherNodeInfo), 0);
        return m_worker.m_stOtherNodeInfo.szName;
    }

    // Members are destroyed in reverse order: the tree goes before the owner, the store and the
    // site it points to, and the directory goes last.
    qvtest::TempDir m_dir;
    std::unique_ptr<CSiteConfigInfo> m_pSite;
    std::unique_ptr<CSiteRuntimeInfoFile> m_pStore;
    qvtest::CRecordingOwner m_owner;
    std::unique_ptr<CSiteRuntimeInfo> m_pTree;
    CParsingWorkerContext m_worker;
};

TEST_F(RuntimeTreeTest, AccessCodesChainFromTheRootsZeroParent) {
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_NE(pRoot, nullptr);
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    CNodeRuntimeInfo* pSong = Child(pCat, "Song");
    ASSERT_NE(pSong, nullptr);
    // A root hashes forty zeros in place of a parent's code, and cat hashes the root's forty
    // digits followed by its own name. A code thus depends on the whole path down to the node. The
    // names are the lower-case ones in the records, not the kind names given to Child.
    std::string strRoot = Expected(std::string(40, '0'), "root");
    std::string strCat = Expected(strRoot, "cat");
    EXPECT_EQ(AccessCodeToHex(pRoot->GetAccessCode()), strRoot);
    EXPECT_EQ(AccessCodeToHex(pCat->GetAccessCode()), strCat);
    EXPECT_EQ(AccessCodeToHex(pSong->GetAccessCode()), Expected(strCat, "song"));
    EXPECT_TRUE(pRoot->IsRoot());
    EXPECT_FALSE(pCat->IsRoot());
    EXPECT_EQ(m_pTree->GetRootNodeRuntimeInfo(), pRoot);
    EXPECT_EQ(m_pTree->GetNodeByAccessCode(pSong->GetAccessCode()), pSong);
    EXPECT_EQ(m_owner.Count(109), 3);

    ASSERT_EQ(pSong->GetNodeInfo(&m_worker.m_stOtherNodeInfo), 0);
    const stNodeRuntimeInfo_t& r = m_worker.m_stOtherNodeInfo;
    EXPECT_STREQ(r.szName, "song");
    EXPECT_STREQ(r.GuideURL, "http://site.example/song.mp3");
    EXPECT_EQ(std::memcmp(r.ParentAccessCode, pCat->GetAccessCode(), 20), 0);
    EXPECT_EQ(std::memcmp(r.NodeCfgAccessCode, Kind("Song")->GetAccessCode(), 20), 0);
    EXPECT_EQ(r.CurStatus, uint32_t{PG_NS_NEW});
    EXPECT_EQ(r.iMetaInfoRuleIndex, -1);
}

TEST_F(RuntimeTreeTest, TreeIsRebuiltFromTheStoreInStoreOrder) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    Child(pCat, "Song");
    Child(pCat, "Leaf");
    Child(pRoot, "Manual");
    pCat->SetCurStatus(PG_NS_ACTIONED);
    pCat->SetExpandResultCode(SG_PG_EXPANDED);
    ASSERT_EQ(pCat->UpdateDynamicData(), 0);

    ASSERT_EQ(Reopen(), 0);
    // The store lists root, cat, song, leaf, manual. Siblings keep the order in which they were
    // made, although cat's two children lie between cat and manual in the list.
    ASSERT_EQ(m_pTree->GetNodeCount(), 5u);
    CNodeRuntimeInfo* pNewRoot = m_pTree->GetRootNodeRuntimeInfo();
    ASSERT_NE(pNewRoot, nullptr);
    ASSERT_EQ(pNewRoot->GetChildCount(), 2u);
    CNodeRuntimeInfo* pNewCat = pNewRoot->GetChildNode(0);
    EXPECT_EQ(Name(pNewCat), "cat");
    EXPECT_EQ(Name(pNewRoot->GetChildNode(1)), "manual");
    EXPECT_EQ(pNewCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    EXPECT_EQ(pNewCat->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
    ASSERT_EQ(pNewCat->GetChildCount(), 2u);
    EXPECT_EQ(Name(pNewCat->GetChildNode(0)), "song");
    EXPECT_EQ(Name(pNewCat->GetChildNode(1)), "leaf");
    // The scratch record still holds leaf, the last one that Name read.
    EXPECT_EQ(m_worker.m_stOtherNodeInfo.uiChildNum, 0u);
    ASSERT_EQ(pNewCat->GetNodeInfo(&m_worker.m_stOtherNodeInfo), 0);
    EXPECT_EQ(m_worker.m_stOtherNodeInfo.uiChildNum, 2u);
}

TEST_F(RuntimeTreeTest, DestroyedSubtreeFreesItsBlocksForReuse) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    Child(pCat, "Song");
    Child(pCat, "Leaf");
    // Four nodes of four blocks each make 4264 + 16 * 4116 = 70120 bytes. Destroying cat with its
    // children frees twelve blocks, just what the three nodes made again need.
    const uint64_t uiSize = m_pStore->GetFileSize();
    CParsingEvent ev = Event(PE_MANUAL_DESTROY_NODE, pCat->GetAccessCode());
    ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
    EXPECT_EQ(m_pTree->GetNodeCount(), 1u);
    EXPECT_EQ(pRoot->GetChildCount(), 0u);
    EXPECT_EQ(m_pTree->GetNodeByAccessCode(ev.m_AccessCode), nullptr);
    // Three nodes' chains come back from the free list: the file does not grow.
    pCat = Child(pRoot, "Cat");
    Child(pCat, "Song");
    Child(pCat, "Leaf");
    EXPECT_EQ(m_pStore->GetFileSize(), uiSize);
    ASSERT_EQ(Reopen(), 0);
    EXPECT_EQ(m_pTree->GetNodeCount(), 4u);
}

TEST_F(RuntimeTreeTest, DestroyingChildrenOnlyResetsTheNodeInTheStore) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    Child(pCat, "Song");
    pCat->SetCurStatus(PG_NS_ACTIONED);
    // Unlike PE_MANUAL_DESTROY_NODE this keeps the node itself, which loses its children and
    // returns to PG_NS_NEW. Root and cat are the two nodes left after Reopen.
    CParsingEvent ev = Event(PE_MANUAL_DESTROY_ALL_CHILD, pCat->GetAccessCode());
    ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
    EXPECT_EQ(pCat->GetChildCount(), 0u);
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_NEW});
    ASSERT_EQ(Reopen(), 0);
    EXPECT_EQ(m_pTree->GetNodeCount(), 2u);
}

TEST_F(RuntimeTreeTest, DestroyingANodeMovesTheLastIntoItsSlot) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    CNodeRuntimeInfo* pManual = Child(pRoot, "Manual");
    // The registry slots are now root 0, cat 1, manual 2 and leaf2 3. Removing cat moves the last
    // entry, leaf2, into slot 1, and lookups by code have to follow that move.
    CNodeRuntimeInfo* pLeaf2 = Child(pManual, "Leaf2");
    uint8_t aCat[20];
    std::memcpy(aCat, pCat->GetAccessCode(), 20);
    // The caller detaches the node from its parent before destroying it. DestroyRuntimeInstance
    // takes the pointer by reference and sets it to null, so the code had to be copied before
    // this.
    pCat->DetachFromParent();
    ASSERT_EQ(m_pTree->DestroyRuntimeInstance(pCat), 0);
    EXPECT_EQ(pCat, nullptr);
    EXPECT_EQ(m_pTree->GetNodeAt(1), pLeaf2);
    EXPECT_EQ(m_pTree->GetNodeByAccessCode(pLeaf2->GetAccessCode()), pLeaf2);
    EXPECT_EQ(m_pTree->GetNodeByAccessCode(pManual->GetAccessCode()), pManual);
    EXPECT_EQ(m_pTree->GetNodeByAccessCode(aCat), nullptr);
}

// Two children with one name share an AccessCode. Destroying either must
// take that node alone out of the registry and its parent's list.
TEST_F(RuntimeTreeTest, SameNamedChildrenAreDestroyedByIdentity) {
    for (int nFirstGoes = 0; nFirstGoes < 2; ++nFirstGoes) {
        SCOPED_TRACE(nFirstGoes ? "first destroyed" : "second destroyed");
        CNodeRuntimeInfo* pRoot =
            m_pTree->GetRootNodeRuntimeInfo() ? m_pTree->GetRootNodeRuntimeInfo() : Root();
        CNodeRuntimeInfo* pA = Child(pRoot, "Cat");
        CNodeRuntimeInfo* pB = Child(pRoot, "Cat");
        CNodeRuntimeInfo* pOther = Child(pRoot, "Manual");
        Child(pA, "Song");
        Child(pB, "Song");
        ASSERT_EQ(std::memcmp(pA->GetAccessCode(), pB->GetAccessCode(), 20), 0);
        // While both exist, the code finds the one made first. Once either is gone, the same code
        // has to find the other.
        EXPECT_EQ(m_pTree->GetNodeByAccessCode(pA->GetAccessCode()), pA);

        CNodeRuntimeInfo* pGoes = nFirstGoes ? pA : pB;
        CNodeRuntimeInfo* pStays = nFirstGoes ? pB : pA;
        pGoes->DetachFromParent();
        pGoes->DestroyAllChildNode();
        // The call sets pGoes to null, but pA or pB still holds the old address, so the checks
        // below go through pStays.
        ASSERT_EQ(m_pTree->DestroyRuntimeInstance(pGoes), 0);

        EXPECT_EQ(m_pTree->GetNodeByAccessCode(pStays->GetAccessCode()), pStays);
        EXPECT_EQ(m_pTree->GetNodeByAccessCode(pOther->GetAccessCode()), pOther);
        ASSERT_EQ(pRoot->GetChildCount(), 2u);
        EXPECT_EQ(pRoot->GetChildNode(0), pStays);
        EXPECT_EQ(pStays->GetChildCount(), 1u);
        // Every registered node is still a live node of the tree.
        for (uint32_t i = 0; i < m_pTree->GetNodeCount(); ++i)
            EXPECT_EQ(m_pTree->GetNodeAt(i)->m_uiRegistryIndex, i);
        EXPECT_EQ(m_pTree->GetNodeCount(), 4u);

        // Clears everything below the root, so that the second pass starts from a root alone, as
        // the first did.
        CParsingEvent ev = Event(PE_MANUAL_DESTROY_ALL_CHILD, pRoot->GetAccessCode());
        ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
        EXPECT_EQ(m_pTree->GetNodeCount(), 1u);
    }
}

TEST_F(RuntimeTreeTest, DestroyingTheRootForgetsIt) {
    CNodeRuntimeInfo* pRoot = Root();
    Child(pRoot, "Cat");
    CParsingEvent ev = Event(PE_MANUAL_DESTROY_NODE, pRoot->GetAccessCode());
    ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
    EXPECT_EQ(m_pTree->GetRootNodeRuntimeInfo(), nullptr);
    EXPECT_EQ(m_pTree->GetNodeCount(), 0u);
    // With the old root forgotten, the same tree accepts a new one.
    ASSERT_NE(Root(), nullptr);
}

TEST_F(RuntimeTreeTest, RebuildRefusesATreeItCannotPlace) {
    // Each case changes song's stored parent code so that the record can be read but has no place
    // in the tree. All zeros mark a root, so song becomes a second one. One flipped bit names a
    // parent that does not exist. Its own code names a node that cannot hang under itself, hence
    // the attach message and not the one about finding the parent.
    struct stCase_t {
        const char* szName;
        const char* szMessage;
    } cases[] = {
        {"second root", "find a duplicated root node"},
        {"missing parent", "Can't find parent node item"},
        {"own parent", "Can't attach to parent node item"},
    };
    for (const stCase_t& c : cases) {
        SCOPED_TRACE(c.szName);
        // The tree and then the store are let go before the file is removed, and Reopen on the
        // missing file gives an empty store that rebuilds with 0.
        m_pTree.reset();
        m_pStore.reset();
        std::remove((m_dir / "TreeSite.sri").c_str());
        ASSERT_EQ(Reopen(), 0);
        CNodeRuntimeInfo* pRoot = Root();
        CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
        CNodeRuntimeInfo* pSong = Child(pCat, "Song");
        ASSERT_EQ(pSong->GetNodeInfo(&m_worker.m_stNodeInfo), 0);
        stNodeRuntimeInfo_t& r = m_worker.m_stNodeInfo;
        if (std::string(c.szName) == "second root") std::memset(r.ParentAccessCode, 0, 20);
        if (std::string(c.szName) == "missing parent") r.ParentAccessCode[0] ^= 1;
        if (std::string(c.szName) == "own parent")
            std::memcpy(r.ParentAccessCode, r.AccessCode, 20);
        // Replaces song's record in the store only; the tree in memory keeps its shape until
        // Reopen reads the changed parent code.
        ASSERT_EQ(pSong->GetNodeInfoIO()->WriteNodeInfo(&r), 0);
        qvtest::LogCapture log(m_dir / "log.txt");
        EXPECT_EQ(Reopen(), -1);
        EXPECT_NE(log.Text().find(c.szMessage), std::string::npos) << log.Text();
    }
}

TEST_F(RuntimeTreeTest, ManualCreateChildFallsBackToTheOnlyChildKind) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pManual = Child(pRoot, "Manual");
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    char szUnknown[] = "NoSuchKind";
    char szLeaf[] = "leaf";
    // Manual has one child kind, so a name that matches nothing still creates leaf2. Cat has two,
    // so a wrong name is refused, and the refusal is announced with its result like a success.
    struct stCase_t {
        CNodeRuntimeInfo* pNode;
        char* szKind;
        int nResult;
        const char* szChildName;
    } cases[] = {
        {pManual, szUnknown, 0, "leaf2"},  // a single child kind
        {pCat, szLeaf, 0, "leaf"},         // named, any case
        {pCat, szUnknown, -1, nullptr},    // two kinds, none named
    };
    for (const stCase_t& c : cases) {
        m_owner.m_vEvents.clear();
        uint32_t uiBefore = c.pNode->GetChildCount();
        CParsingEvent ev = Event(PE_MANUAL_CREATE_CHILD, c.pNode->GetAccessCode(), c.szKind);
        EXPECT_EQ(m_pTree->ProcessManualCreateChildEvent(&ev, &m_worker), c.nResult);
        ASSERT_FALSE(m_owner.m_vEvents.empty());
        EXPECT_EQ(m_owner.m_vEvents.back().uiEvent, 114u);
        EXPECT_EQ(m_owner.m_vEvents.back().nResult, c.nResult);
        if (c.szChildName != nullptr) {
            ASSERT_EQ(c.pNode->GetChildCount(), uiBefore + 1);
            EXPECT_EQ(Name(c.pNode->GetChildNode(uiBefore)), c.szChildName);
            // The new node's own 109 comes before the 114 that closes the request.
            EXPECT_EQ(m_owner.Count(109), 1);
        }
    }
    // This code names no node: the call fails and, unlike a refused kind, sends no event.
    uint8_t aUnknown[20] = {1};
    CParsingEvent ev = Event(PE_MANUAL_CREATE_CHILD, aUnknown, szLeaf);
    m_owner.m_vEvents.clear();
    EXPECT_EQ(m_pTree->ProcessManualCreateChildEvent(&ev, &m_worker), -1);
    EXPECT_TRUE(m_owner.m_vEvents.empty());
}

TEST_F(RuntimeTreeTest, WalkAnnouncesChildrenThenTheNode) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    CNodeRuntimeInfo* pSong = Child(pCat, "Song");
    CNodeRuntimeInfo* pLeaf = Child(pCat, "Leaf");
    m_owner.m_vEvents.clear();
    CParsingEvent ev = Event(PE_WALK_ALL_NODE_CHILD, pCat->GetAccessCode());
    ASSERT_EQ(m_pTree->ProcessWalkAllNodeChildEvent(&ev, &m_worker), 0);
    ASSERT_EQ(m_owner.m_vEvents.size(), 3u);
    EXPECT_EQ(m_owner.m_vEvents[0].pNode, pSong);
    EXPECT_EQ(m_owner.m_vEvents[1].pNode, pLeaf);
    // The node's own 110 comes after its children, so it marks the end of the walk.
    EXPECT_EQ(m_owner.m_vEvents[2].uiEvent, 110u);
    EXPECT_EQ(m_owner.m_vEvents[2].pNode, pCat);
}

// The action protocol up to the page request: the page's processing itself
// belongs to the expansion.
TEST_F(RuntimeTreeTest, ExpandSendsOnePageRequestAndWaitsForIt) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    CParsingEvent ev = Event(PE_EXPAND, pCat->GetAccessCode());
    // Until the page is answered the node stays in PG_NS_GETPAGE, where another Expand returns 0
    // without a new request. This page carries request flag 0, whereas a health check carries 1.
    ASSERT_EQ(pCat->ExpandNode(&ev, &m_worker), 0);
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_GETPAGE});
    ASSERT_EQ(m_owner.m_vPages.size(), 1u);
    EXPECT_STREQ(m_owner.m_vPages[0]->szNodeURL, "http://site.example/cat");
    EXPECT_EQ(m_owner.m_vPages[0]->uiReqFlag, 0u);
    EXPECT_EQ(std::memcmp(m_owner.m_vPages[0]->AccessCode, pCat->GetAccessCode(), 20), 0);
    // A second Expand while the page is out changes nothing.
    ASSERT_EQ(pCat->ExpandNode(&ev, &m_worker), 0);
    EXPECT_EQ(m_owner.m_vPages.size(), 1u);
    // Destroyed while the request is out: the request is marked, not freed.
    auto pPage = m_owner.TakePage(0);
    pCat->DetachFromParent();
    ASSERT_EQ(m_pTree->DestroyRuntimeInstance(pCat), 0);
    EXPECT_TRUE(pPage->bAbandoned);

    // A refused request leaves the node failed.
    CNodeRuntimeInfo* pCat2 = Child(pRoot, "Cat");
    // The owner now turns requests down. The node must not stay in PG_NS_GETPAGE then, or it would
    // wait for a page that was never asked for.
    m_owner.m_bRefusePages = true;
    CParsingEvent ev2 = Event(PE_EXPAND, pCat2->GetAccessCode());
    EXPECT_EQ(pCat2->ExpandNode(&ev2, &m_worker), -1);
    EXPECT_EQ(pCat2->GetCurStatus(), uint32_t{PG_NS_FAILED});
}

TEST_F(RuntimeTreeTest, ManualNodeCannotBeExpanded) {
    CNodeRuntimeInfo* pManual = Child(Root(), "Manual");
    CParsingEvent ev = Event(PE_EXPAND, pManual->GetAccessCode());
    EXPECT_EQ(pManual->ExpandNode(&ev, &m_worker), -1);
    EXPECT_TRUE(m_owner.m_vPages.empty());
}

// Health checks answered 0, 104 and other codes store their word and finish
// the node; the auto-actioned children count their parent down, and the
// parent finishes when the last one has.
TEST_F(RuntimeTreeTest, HealthChecksFinishAndCountTheParentDown) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    struct stCase_t {
        int32_t nCode;
        const char* szWord;
    } cases[] = {{0, "OK"}, {104, "DEGRADE"}, {103, "FAIL"}};
    std::vector<CNodeRuntimeInfo*> songs;
    // The three songs have one name and so share one access code. The test therefore calls each
    // node directly, since a lookup by the event's code could not tell them apart.
    for (size_t i = 0; i < 3; ++i) songs.push_back(Child(pCat, "Song"));
    pCat->SetCurStatus(PG_NS_PROCESSING);
    pCat->SetExpandResultCode(SG_PG_EXPANDED);
    // Puts cat where an expansion with three automatic actions leaves it. Each finished song takes
    // one off, from 3 down to 0, and at 0 cat goes from PG_NS_PROCESSING to PG_NS_ACTIONED and
    // sends its own 110.
    pCat->SetChildAutoActionNum(3);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].szWord);
        CParsingEvent ev = Event(PE_EXPAND, songs[i]->GetAccessCode());
        ASSERT_EQ(songs[i]->ExpandNode(&ev, &m_worker), 0);
        // TakePage leaves its slot in the list, so the list grows by one on each pass and page i
        // stays at index i.
        ASSERT_EQ(m_owner.m_vPages.size(), i + 1);
        EXPECT_EQ(m_owner.m_vPages[i]->uiReqFlag, 1u);
        auto pPage = m_owner.TakePage(i);
        pPage->nResultCode = cases[i].nCode;
        m_owner.m_vEvents.clear();
        ASSERT_EQ(songs[i]->ProcessGetPageReady(pPage.get(), &m_worker), 0);
        songs[i]->ReleaseExpandObjects();  // the event frees the page
        EXPECT_EQ(songs[i]->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
        EXPECT_EQ(songs[i]->GetExpandResultCode(), uint32_t{SG_PG_PARTLY});
        EXPECT_STREQ(g_szHealthWords[songs[i]->GetHealthIndex()], cases[i].szWord);
        ASSERT_EQ(songs[i]->GetNodeInfo(&m_worker.m_stOtherNodeInfo), 0);
        EXPECT_STREQ(m_worker.m_stOtherNodeInfo.szHealthState, cases[i].szWord);
        EXPECT_EQ(m_worker.m_stOtherNodeInfo.CurStatus, uint32_t{PG_NS_ACTIONED});
        // The parent's own 110 follows its last child's.
        EXPECT_EQ(m_owner.Count(110), i < 2 ? 1 : 2);
    }
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    uint8_t aCat[20];
    std::memcpy(aCat, pCat->GetAccessCode(), 20);
    ASSERT_EQ(Reopen(), 0);
    CNodeRuntimeInfo* pNewCat = m_pTree->GetNodeByAccessCode(aCat);
    ASSERT_NE(pNewCat, nullptr);
    EXPECT_EQ(pNewCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    // Child 1 answered 104. Its index into g_szHealthWords, 3 for DEGRADE, is there again after
    // the reload.
    EXPECT_EQ(pNewCat->GetChildNode(1)->GetHealthIndex(), 3u);
}

// A finished node asked again re-announces its children and re-runs their
// automatic actions; a leaf with nothing to create finishes at once with
// SG_PG_PARTLY, and the parent finishes after it.
TEST_F(RuntimeTreeTest, ReExpandReRunsAutoActionsWithoutFetching) {
    CNodeRuntimeInfo* pRoot = Root();
    CNodeRuntimeInfo* pCat = Child(pRoot, "Cat");
    CNodeRuntimeInfo* pLeaf = Child(pCat, "Leaf");
    pLeaf->SetExpandResultCode(SG_PG_PARTLY);
    // Together with SG_PG_EXPANDED this tells Expand that the children are complete, so it works
    // from them and sends no page request. With SG_PG_PARTLY, tried further down, it starts over.
    pCat->SetCurStatus(PG_NS_ACTIONED);
    pCat->SetExpandResultCode(SG_PG_EXPANDED);
    m_owner.m_vEvents.clear();
    CParsingEvent ev = Event(PE_EXPAND, pCat->GetAccessCode());
    ASSERT_EQ(pCat->ExpandNode(&ev, &m_worker), 0);
    EXPECT_TRUE(m_owner.m_vPages.empty());
    ASSERT_EQ(m_owner.m_vEvents.size(), 3u);
    // The leaf is announced with 109 and finishes with 110; it was the only child cat waited for,
    // so cat's own event follows at once.
    EXPECT_EQ(m_owner.m_vEvents[0].uiEvent, 109u);
    EXPECT_EQ(m_owner.m_vEvents[1].uiEvent, 110u);
    EXPECT_EQ(m_owner.m_vEvents[1].pNode, pLeaf);
    EXPECT_EQ(m_owner.m_vEvents[1].nResult, int{SG_PG_PARTLY});
    EXPECT_EQ(m_owner.m_vEvents[2].pNode, pCat);
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});

    // Partly expanded: the children go and the page is fetched again.
    pCat->SetExpandResultCode(SG_PG_PARTLY);
    pCat->SetCurStatus(PG_NS_ACTIONED);
    // This destroys the leaf too, so pLeaf must not be used after it; cat itself stays and sends
    // the request.
    ASSERT_EQ(pCat->ExpandNode(&ev, &m_worker), 0);
    EXPECT_EQ(pCat->GetChildCount(), 0u);
    EXPECT_EQ(m_owner.m_vPages.size(), 1u);
    pCat->SetCurStatus(PG_NS_NEW);  // the request came back: the node frees it
}

}  // namespace
