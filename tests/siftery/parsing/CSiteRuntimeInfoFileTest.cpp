/*
 * Checks the node store on disk down to its bytes: a 4264-byte header, blocks of 4116 bytes behind
 * it, the list of live nodes and the list of freed chains. The tests drive the store through its
 * own calls and then read the file directly, so the numbers here fix the format. Tests of expiry
 * and damage write a store, let it close, patch the file or move the clock, and open it again.
 */
#include "CSiteRuntimeInfoFile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CSiteRuntimeInfo.h"
#include "ParsingTestUtil.h"
#include "support/TempDir.h"

using namespace siftery;

namespace {

// The clock the stores read through TestNow. SetUp puts it back, so a test that moved it does not
// affect the next one.
uint32_t g_uiNow = 1700000000u;
uint32_t TestNow() {
    return g_uiNow;
}

// Holds the path of a store file, not an open store, so a test can open, close and reopen the same
// file. m_pSite goes to the stores as a raw pointer and has to outlive them.
class RuntimeStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        g_uiNow = 1700000000u;
        m_pSite = qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules());
        ASSERT_TRUE(m_pSite);
        m_strPath = m_dir / "TreeSite.sri";
    }
    // The clock is set before Open, which judges the file's age by it. Without pResult a failed
    // Open counts as a test failure; a caller that passes pResult judges the code itself. A null
    // pSite means the fixture's own site.
    std::unique_ptr<CSiteRuntimeInfoFile> OpenStore(CSiteConfigInfo* pSite = nullptr,
                                                    uint32_t uiExpire = 3600,
                                                    int* pResult = nullptr) {
        auto p = std::make_unique<CSiteRuntimeInfoFile>(m_strPath, pSite ? pSite : m_pSite.get(),
                                                        uiExpire);
        p->SetTimeSource(TestNow);
        int n = p->Open();
        if (pResult)
            *pResult = n;
        else
            EXPECT_EQ(n, 0);
        return p;
    }
    // A node whose record carries the name; with a kind and a parent it can be loaded.
    std::unique_ptr<CNodeRuntimeInfoFileIO> NewNode(CSiteRuntimeInfoFile& store, const char* szName,
                                                    const char* szKind = nullptr,
                                                    const uint8_t* pParentCode = nullptr) {
        // The node joins the list here with a single block; writing the record below grows its
        // chain to four. Dropping the returned handle leaves the node in the file, which the tests
        // that ignore the result rely on.
        auto pIO = store.CreateNodeRuntimeInfoIO();
        EXPECT_TRUE(pIO);
        if (!pIO) return nullptr;
        auto pInfo = std::make_unique<stNodeRuntimeInfo_t>();
        std::snprintf(pInfo->szName, sizeof(pInfo->szName), "%s", szName);
        if (szKind != nullptr)
            std::memcpy(pInfo->NodeCfgAccessCode,
                        qvtest::FindKind(m_pSite->GetRootNode(), szKind)->GetAccessCode(), 20);
        if (pParentCode != nullptr) std::memcpy(pInfo->ParentAccessCode, pParentCode, 20);
        MakeRuntimeAccessCode(pParentCode, szName, pInfo->AccessCode);
        EXPECT_EQ(pIO->WriteNodeInfo(pInfo.get()), 0);
        return pIO;
    }
    std::string Bytes() const { return qvtest::ReadBytes(m_strPath); }
    std::vector<std::string> Names() const {
        // Both directions are read from one snapshot, so an insert or removal that mends only the
        // next links is caught even when the names come out right.
        std::string b = Bytes();
        std::vector<std::string> v;
        for (uint32_t off : qvtest::NodeListOf(b)) v.push_back(qvtest::NameAt(b, off));
        EXPECT_EQ(qvtest::NodeListOf(b), qvtest::NodeListBackwards(b)) << "prior links disagree";
        return v;
    }
    // Overwrites four bytes in place: in and out together keep the rest of the file, where out
    // alone would truncate it. Callers patch only after the store that wrote the file is gone.
    void PatchU32(uint32_t uiOffset, uint32_t uiValue) {
        std::fstream f(m_strPath, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(uiOffset);
        f.write(reinterpret_cast<const char*>(&uiValue), 4);
    }

    qvtest::TempDir m_dir;
    std::unique_ptr<CSiteConfigInfo> m_pSite;
    std::string m_strPath;
};

TEST_F(RuntimeStoreTest, FreshFileHoldsOnlyTheHeader) {
    auto pStore = OpenStore();
    std::string b = Bytes();
    ASSERT_EQ(b.size(), 4264u);
    EXPECT_EQ(qvtest::U32At(b, 0), 2u);
    EXPECT_EQ(qvtest::U32At(b, 4), g_uiNow);
    EXPECT_EQ(qvtest::U32At(b, 8), 4256u);
    EXPECT_STREQ(b.c_str() + 12, "TreeSite");
    EXPECT_EQ(qvtest::U32At(b, 144), 3u);
    // These are the first and last links of the free list (148, 152), then of the node list (156,
    // 160). Offset 0 can mean no block because the header lies there.
    for (uint32_t off : {148u, 152u, 156u, 160u}) EXPECT_EQ(qvtest::U32At(b, off), 0u) << off;
    EXPECT_EQ(qvtest::U32At(b, 164), 4096u);
}

TEST_F(RuntimeStoreTest, OneNodeTakesFourBlocksFromTheEndOfTheHeader) {
    auto pStore = OpenStore();
    auto pA = NewNode(*pStore, "A");
    EXPECT_EQ(pA->GetStartOffset(), 4264u);
    std::string b = Bytes();
    // The record's 12640 bytes do not fit three payloads of 4096 (12288), so it takes four blocks.
    // With its 20-byte header a block is 4116 bytes, and the file ends at 4264 + 16464 = 20728.
    EXPECT_EQ(b.size(), 4264u + 4 * 4116u);
    EXPECT_EQ(qvtest::U32At(b, 156), 4264u);
    EXPECT_EQ(qvtest::U32At(b, 160), 4264u);
    // Segments 1 to 4, each linked both ways.
    uint32_t uiBlock = 4264, uiPrior = 0;
    for (uint32_t seg = 1; seg <= 4; ++seg) {
        EXPECT_EQ(qvtest::U32At(b, uiBlock), seg);
        EXPECT_EQ(qvtest::U32At(b, uiBlock + 12), uiPrior);
        uiPrior = uiBlock;
        uiBlock = qvtest::U32At(b, uiBlock + 16);
    }
    EXPECT_EQ(uiBlock, 0u);
}

TEST_F(RuntimeStoreTest, FreedChainIsReusedAndTheListSurvivesReopening) {
    {
        auto pStore = OpenStore();
        auto pA = NewNode(*pStore, "A");
        auto pB = NewNode(*pStore, "B");
        auto pC = NewNode(*pStore, "C");
        uint64_t uiSize = pStore->GetFileSize();
        ASSERT_EQ(pStore->DestroyNodeRuntimeInfoIO(pB.get()), 0);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C"}));
        EXPECT_EQ(qvtest::U32At(Bytes(), 148), pB->GetStartOffset());
        auto pD = NewNode(*pStore, "D");
        EXPECT_EQ(pD->GetStartOffset(), pB->GetStartOffset());
        EXPECT_EQ(pStore->GetFileSize(), uiSize);
        EXPECT_EQ(Bytes().size(), uiSize);
        // D sits in B's old blocks and yet comes last: the list keeps the order of creation, not
        // of offsets.
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "D"}));
        EXPECT_EQ(qvtest::U32At(Bytes(), 148), 0u);
        EXPECT_EQ(qvtest::U32At(Bytes(), 152), 0u);
    }
    // Reopened, the handles read the same list (the tree's rebuild is tested with the tree).
    auto pStore = OpenStore();
    std::vector<std::string> vLoaded;
    // The limit of ten ends the loop, and fails the comparison after it, if the links ever run in
    // a circle.
    for (uint32_t b = pStore->GetHeaderInfo().uiFirstNode; b != 0 && vLoaded.size() < 10;) {
        CNodeRuntimeInfoFileIO io(pStore.get(), b);
        ASSERT_EQ(io.Init(), 0);
        b = io.GetCurHeader().m_uiNextBlockOffset;
        auto pInfo = std::make_unique<stNodeRuntimeInfo_t>();
        ASSERT_EQ(io.ReadNodeInfo(pInfo.get()), 0);
        vLoaded.push_back(pInfo->szName);
    }
    EXPECT_EQ(vLoaded, (std::vector<std::string>{"A", "C", "D"}));
}

TEST_F(RuntimeStoreTest, DestroyingTheOnlyNodeEmptiesTheList) {
    auto pStore = OpenStore();
    auto pA = NewNode(*pStore, "A");
    ASSERT_EQ(pStore->DestroyNodeRuntimeInfoIO(pA.get()), 0);
    std::string b = Bytes();
    EXPECT_EQ(qvtest::U32At(b, 156), 0u);
    EXPECT_EQ(qvtest::U32At(b, 160), 0u);
    EXPECT_EQ(qvtest::U32At(b, 148), 4264u);
    EXPECT_EQ(qvtest::U32At(b, 152), 4264u);
}

TEST_F(RuntimeStoreTest, StatusTripleRewritesTwelveBytesOnly) {
    auto pStore = OpenStore();
    auto pA = NewNode(*pStore, "A");
    std::string before = Bytes();
    CSiteRuntimeInfo tree(nullptr, m_pSite.get(), pStore.get());
    // Passed only for the status it carries. The WriteNodeInfo that takes a node stores status,
    // child count and expand result; the one NewNode calls stores the whole record.
    CNodeRuntimeInfo node(&tree, m_pSite->GetRootNode(), nullptr);
    node.SetCurStatus(PG_NS_ACTIONED);
    node.SetExpandResultCode(SG_PG_EXPANDED);
    ASSERT_EQ(pA->WriteNodeInfo(&node), 0);
    std::string after = Bytes();
    ASSERT_EQ(after.size(), before.size());
    // The record starts behind the 20-byte block header, at 4264 + 20 = 4284, and the triple is
    // its first three words, so only bytes 4284 to 4295 may differ.
    for (size_t i = 0; i < after.size(); ++i)
        if (i < 4284 || i >= 4296) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    EXPECT_EQ(qvtest::U32At(after, 4284), 3u);
    EXPECT_EQ(qvtest::U32At(after, 4288), 0u);
    EXPECT_EQ(qvtest::U32At(after, 4292), 1u);
}

// The handle of a node keeps a copy of its first block's header; a node
// appended later changes that block's next link in the file. Growing or
// destroying the earlier node must not write the old copy back.
TEST_F(RuntimeStoreTest, NodeAppendedLaterStaysLinkedWhenAnEarlierNodeGrowsOrGoes) {
    auto pStore = OpenStore();
    auto pA = pStore->CreateNodeRuntimeInfoIO();  // one block, record not yet written
    ASSERT_TRUE(pA);
    // A was last when its handle was made, so the handle's copy has a next link of 0. Written back
    // while A grows, that 0 would cut B off the list.
    auto pB = NewNode(*pStore, "B");
    auto pInfo = std::make_unique<stNodeRuntimeInfo_t>();
    std::snprintf(pInfo->szName, sizeof(pInfo->szName), "A");
    ASSERT_EQ(pA->WriteNodeInfo(pInfo.get()), 0);  // A grows to four blocks
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));

    auto pC = pStore->CreateNodeRuntimeInfoIO();
    auto pD = NewNode(*pStore, "D");
    // C's handle likewise dates from before D, so unlinking C by its copied links would lose D.
    ASSERT_EQ(pStore->DestroyNodeRuntimeInfoIO(pC.get()), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "D"}));
    ASSERT_EQ(pStore->DestroyNodeRuntimeInfoIO(pA.get()), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"B", "D"}));
}

TEST_F(RuntimeStoreTest, OpenEmptiesOrKeepsAnExistingStore) {
    auto pV4 = qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules(4));
    auto pOtherCase =
        qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules(3, "TREESITE"), "TREESITE");
    auto pBackup = qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules(3) + "\n", "TreeSite", 1);
    auto pBackupV4 =
        qvtest::LoadSite(m_dir.path(), qvtest::TreeSiteRules(4) + "\n\n", "TreeSite", 1);
    ASSERT_TRUE(pV4 && pOtherCase && pBackup && pBackupV4);
    const uint32_t kCreated = 1700000000u;
    // A store is kept while its age is below the limit: 3599 of 3600 seconds keeps it, 3600
    // empties it, and a limit of 0 empties even a new one. A backup site is used whatever its age
    // or Version, but another format version makes Open return -1 without emptying the file.
    struct stCase_t {
        const char* szName;
        CSiteConfigInfo* pSite;
        uint32_t uiExpire;
        uint32_t uiNow;
        uint32_t uiFmtVersion;
        int nOpen;  // Open's result
        bool bEmptied;
    } cases[] = {
        {"kept", m_pSite.get(), 3600, kCreated + 3599, 2, 0, false},
        {"expired", m_pSite.get(), 3600, kCreated + 3600, 2, 0, true},
        {"expiry 0", m_pSite.get(), 0, kCreated, 2, 0, true},
        {"created in the future", m_pSite.get(), 3600, kCreated - 3600, 2, 0, true},
        {"format version 1", m_pSite.get(), 3600, kCreated, 1, 0, true},
        {"other Version", pV4.get(), 3600, kCreated, 2, 0, true},
        {"identity differs in case only", pOtherCase.get(), 3600, kCreated, 2, 0, false},
        {"backup: expired is used", pBackup.get(), 3600, kCreated + 99999, 2, 0, false},
        {"backup: format version 1", pBackup.get(), 3600, kCreated, 1, -1, false},
        {"backup: other Version is used", pBackupV4.get(), 3600, kCreated, 2, 0, false},
    };
    // Each case starts from a new file with one node, 20728 bytes long, so a length of 4264
    // afterwards shows that the second Open emptied it.
    for (const stCase_t& c : cases) {
        SCOPED_TRACE(c.szName);
        std::remove(m_strPath.c_str());
        g_uiNow = kCreated;
        {
            auto pStore = OpenStore();
            NewNode(*pStore, "A");
        }
        PatchU32(0, c.uiFmtVersion);
        g_uiNow = c.uiNow;
        int n = 0;
        auto pStore = OpenStore(c.pSite, c.uiExpire, &n);
        EXPECT_EQ(n, c.nOpen);
        std::string b = Bytes();
        EXPECT_EQ(b.size() == 4264u, c.bEmptied);
        if (c.bEmptied) {
            EXPECT_EQ(qvtest::U32At(b, 4), c.uiNow);
        }
    }
}

// The format keeps times as 32 bits; compared unsigned they stay ordered past
// January 2038, when the signed reading turns negative.
TEST_F(RuntimeStoreTest, ExpiryWorksPast2038) {
    // This is 2147483664, or -2147483632 when read as signed. The file is created at this time and
    // then opened at an age of 3599 and of 3600 seconds.
    g_uiNow = 0x80000010u;
    { OpenStore(); }
    EXPECT_EQ(qvtest::U32At(Bytes(), 4), 0x80000010u);
    {
        auto pStore = OpenStore();
        NewNode(*pStore, "A");
    }
    g_uiNow = 0x80000010u + 3599;
    { OpenStore(); }
    EXPECT_GT(Bytes().size(), 4264u) << "emptied before its time";
    g_uiNow = 0x80000010u + 3600;
    { OpenStore(); }
    EXPECT_EQ(Bytes().size(), 4264u) << "kept after its time";
}

// Links read from the file that name no block of it, or a loop, are refused:
// the load ends and nothing is read outside the file.
TEST_F(RuntimeStoreTest, DamagedLinksAreRefusedNotFollowed) {
    // Open finds the faults in the header and empties the store; faults in a block show only when
    // the load reaches them. A bad next-node link is met after B is loaded, hence 2 nodes, while a
    // bad next-segment link keeps B's record from being read, hence 1. In the last row 4264 + 4116
    // * 4 is 20728, B's own first block. Offset 0 marks the row that patches nothing.
    struct stCase_t {
        const char* szName;
        uint32_t uiOffset;  // what to patch, relative to the second node's first block when bRel
        bool bRel;
        uint32_t uiValue;
        bool bOpenEmpties;
        uint32_t uiLoaded;  // nodes handed to the tree before the load ended
    } cases[] = {
        {"intact", 0, true, 0, false, 2},
        {"first node outside the file", 156, false, 0x7FFFFF00u, true, 0},
        {"first node off a block boundary", 156, false, 4265, true, 0},
        {"block size not 4096", 164, false, 512, true, 0},
        {"next node outside the file", 8, true, 0x10000000u, false, 2},
        {"next node loops back", 8, true, 4264, false, 2},
        {"next segment off a boundary", 16, true, 4264 + 7, false, 1},
        {"next segment loops to the first block", 16, true, 4264 + 4116 * 4, false, 1},
    };
    for (const stCase_t& c : cases) {
        SCOPED_TRACE(c.szName);
        std::remove(m_strPath.c_str());
        uint32_t uiSecond = 0;
        {
            auto pStore = OpenStore();
            NewNode(*pStore, "A", "Root");
            uint8_t aRoot[20];
            MakeRuntimeAccessCode(nullptr, "A", aRoot);
            uiSecond = NewNode(*pStore, "B", "Cat", aRoot)->GetStartOffset();
        }
        if (c.uiOffset != 0) PatchU32(c.bRel ? uiSecond + c.uiOffset : c.uiOffset, c.uiValue);
        auto pStore = OpenStore();
        if (c.bOpenEmpties) {
            EXPECT_EQ(Bytes().size(), 4264u);
            continue;
        }
        qvtest::CRecordingOwner owner;
        CSiteRuntimeInfo tree(&owner, m_pSite.get(), pStore.get());
        EXPECT_EQ(pStore->LoadAllNodeRuntimeInfo(&tree), c.uiOffset == 0 ? 0 : -1);
        EXPECT_EQ(tree.GetNodeCount(), c.uiLoaded);
    }
}

}  // namespace
