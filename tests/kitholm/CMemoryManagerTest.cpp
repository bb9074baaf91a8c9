/*
 * Exercises a manager of fixed-size memory pools: blocks are taken with MemPoolNew, given back
 * with MemPoolDelete, and the outcome is read from the pool's counters. The tests share one
 * singleton manager, so the fixture empties it around each of them, and the first pool a test
 * creates gets id 1. In message-block mode New returns a cell holding an ACE_Message_Block
 * pointer, while Delete expects that inner pointer, which MsgOf fetches. Many tests use pools of
 * two blocks, because draining so small a pool until New returns null shows at once whether a
 * block was lost or listed twice.
 */
#include "memory/CMemoryManager.h"

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <gtest/gtest.h>

namespace {

class CMemoryManagerTest : public ::testing::Test {
protected:
    // Clears pools left by whatever ran before in this process; without it the expected ids and
    // totals would depend on test order.
    void SetUp() override { m_pManager->ReleaseAllPools(); }
    void TearDown() override { m_pManager->ReleaseAllPools(); }

    int CreatePlain(uint32_t uiCount, uint32_t uiSize, stMemPoolStat_t* pStat = nullptr) {
        return m_pManager->CreatePool("plain", uiCount, uiSize, pStat, false, true);
    }
    int CreateMsg(uint32_t uiCount, uint32_t uiSize, stMemPoolStat_t* pStat = nullptr) {
        return m_pManager->CreatePool("msg", uiCount, uiSize, pStat, true, true);
    }
    // The id must name a live pool, since GetPoolStat returns null for a released one and this
    // dereferences it. The reference follows the live counters, so a test can bind it once and see
    // later changes.
    const stMemPoolStat_t& Stat(int nID) { return *m_pManager->GetPoolStat(nID); }

    CMemoryManager* m_pManager = CMemoryManager::Instance();
};

// Valid only for cells from a message-block pool; a plain block holds caller data here, not a
// pointer.
ACE_Message_Block* MsgOf(void* pCell) {
    return *static_cast<ACE_Message_Block**>(pCell);
}

}  // namespace

TEST_F(CMemoryManagerTest, FullPoolRefusesNewAndCountsTheStreak) {
    int nID = CreatePlain(2, 32);
    ASSERT_EQ(nID, 1);
    void* a = MemPoolNew(nID);
    void* b = MemPoolNew(nID);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(MemPoolNew(nID), nullptr);
    const stMemPoolStat_t& s = Stat(nID);
    EXPECT_EQ(s.NewFail, 1u);
    EXPECT_EQ(s.NewFullFail, 1u);
    EXPECT_EQ(s.NewFullStreak, 1u);
    EXPECT_EQ(s.NewFullMax, 1u);
    EXPECT_EQ(MemPoolNew(nID), nullptr);
    EXPECT_EQ(s.NewFullMax, 2u);

    // One successful give-back ends the run of full refusals, so the streak drops to 0 while the
    // maximum keeps its peak of 2.
    MemPoolDelete(b, nID);
    EXPECT_EQ(s.NewFullStreak, 0u);
    EXPECT_EQ(s.NewFullMax, 2u);
    EXPECT_EQ(MemPoolNew(nID), b);  // the block just given back
    EXPECT_EQ(s.NewSuccess, 3u);
    EXPECT_EQ(s.DelSuccess, 1u);
}

TEST_F(CMemoryManagerTest, FreeListIsFirstInFirstOutAndNewClearsPlainData) {
    int nID = CreatePlain(3, 16);
    void* p[3];
    for (auto& x : p) x = MemPoolNew(nID);
    std::memset(p[2], 0x5A, 16);
    // Give-back order 2, 0, 1 differs from both the order of taking and its reverse, so the
    // matching order below can only come from a first-in, first-out list.
    MemPoolDelete(p[2], nID);
    MemPoolDelete(p[0], nID);
    MemPoolDelete(p[1], nID);
    EXPECT_EQ(MemPoolNew(nID), p[2]);
    EXPECT_EQ(MemPoolNew(nID), p[0]);
    EXPECT_EQ(MemPoolNew(nID), p[1]);
    const unsigned char* data = static_cast<unsigned char*>(p[2]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST_F(CMemoryManagerTest, BlockGivenBackTwiceIsRefusedAndListedOnce) {
    for (bool bMsg : {false, true}) {
        SCOPED_TRACE(bMsg ? "message-block mode" : "plain mode");
        m_pManager->ReleaseAllPools();
        int nID = bMsg ? CreateMsg(2, 36) : CreatePlain(2, 36);
        void* a = MemPoolNew(nID);
        // The two modes give back different pointers: the block itself in plain mode, the message
        // block found through the cell in the other.
        void* handle = bMsg ? static_cast<void*>(MsgOf(a)) : a;
        MemPoolDelete(handle, nID);
        MemPoolDelete(handle, nID);
        EXPECT_EQ(Stat(nID).DelSuccess, 1u);
        EXPECT_EQ(Stat(nID).DelFail, 1u);
        void* x = MemPoolNew(nID);
        void* y = MemPoolNew(nID);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        // Had the second delete linked the block again, both calls could return the same address,
        // or a third call could succeed.
        EXPECT_NE(x, y);
        EXPECT_EQ(MemPoolNew(nID), nullptr);
        // Each block is charged its data size plus a fixed overhead, 24 bytes in message-block
        // mode and 16 in plain mode: 2 * 60 = 120 against 2 * 52 = 104.
        EXPECT_EQ(Stat(nID).PoolCurrentSize, 2 * (36u + (bMsg ? 24u : 16u)));
    }
}

TEST_F(CMemoryManagerTest, ForeignPointersAreRefusedAndPoolStaysUsable) {
    int nPlain = CreatePlain(2, 64);
    int nMsg = CreateMsg(2, 64);
    int nOther = CreatePlain(2, 64);
    void* pOther = MemPoolNew(nOther);
    void* pPlain = MemPoolNew(nPlain);
    void* pCell = MemPoolNew(nMsg);
    char local[128] = {};
    ACE_Message_Block foreignBlock(64);

    // Covers memory outside the pools, a block of another pool with the same size, addresses one
    // byte off a real block, and both the cell and the message block of a message pool.
    std::vector<void*> plainForeign = {
        local + 16, pOther,      static_cast<char*>(pPlain) + 1, static_cast<char*>(pPlain) - 1,
        pCell,      MsgOf(pCell)};
    for (void* p : plainForeign) MemPoolDelete(p, nPlain);
    EXPECT_EQ(Stat(nPlain).DelFail, plainForeign.size());

    // The cell pointer pCell is refused too: in this mode only the message block it holds can be
    // given back.
    std::vector<void*> msgForeign = {&foreignBlock, pCell, local, pPlain,
                                     reinterpret_cast<char*>(MsgOf(pCell)) + 8};
    for (void* p : msgForeign) MemPoolDelete(p, nMsg);
    EXPECT_EQ(Stat(nMsg).DelFail, msgForeign.size());

    // Nothing changed: the real blocks still go back and come out again.
    MemPoolDelete(pPlain, nPlain);
    MemPoolDelete(MsgOf(pCell), nMsg);
    EXPECT_EQ(Stat(nPlain).DelSuccess, 1u);
    EXPECT_EQ(Stat(nMsg).DelSuccess, 1u);
    EXPECT_NE(MemPoolNew(nPlain), nullptr);
    EXPECT_NE(MemPoolNew(nPlain), nullptr);
    EXPECT_EQ(MemPoolNew(nPlain), nullptr);
    // Refusals are charged to the pool named in the call, not to the pool that owns the pointer.
    EXPECT_EQ(Stat(nOther).DelFail, 0u);
}

TEST_F(CMemoryManagerTest, OverwrittenGuardIsRefusedAndBlockNeverReused) {
    const uint32_t kSize = 24;
    // Offsets from the data area: head magic, type id, node, tail magic.
    for (int nOffset : {-16, -10, -8, static_cast<int>(kSize)}) {
        SCOPED_TRACE(nOffset);
        m_pManager->ReleaseAllPools();
        int nID = CreatePlain(2, kSize);
        char* a = static_cast<char*>(MemPoolNew(nID));
        // Two bytes are enough to spoil a field without reaching the next one listed: at offset
        // -10 they cover -10 and -9 and stop short of the node at -8.
        std::memset(a + nOffset, 0xEE, 2);
        MemPoolDelete(a, nID);
        EXPECT_EQ(Stat(nID).DelFail, 1u);
        void* b = MemPoolNew(nID);
        ASSERT_NE(b, nullptr);
        // The refused block stays out of the free list, so this pool of two is down to one usable
        // block, which keeps circulating below.
        EXPECT_NE(b, a);
        EXPECT_EQ(MemPoolNew(nID), nullptr);
        MemPoolDelete(b, nID);
        EXPECT_EQ(MemPoolNew(nID), b);
    }
}

TEST_F(CMemoryManagerTest, MessageBlockOverrunIsRefused) {
    int nID = CreateMsg(2, 36);
    ACE_Message_Block* pBlock = MsgOf(MemPoolNew(nID));
    // The pool was asked for 36 bytes but size() reports 40, so filling the whole block overwrites
    // bytes 36 to 39. Callers must keep to the size they requested.
    std::memset(pBlock->base(), 'x', pBlock->size());  // writes over the pool's last word
    MemPoolDelete(pBlock, nID);
    EXPECT_EQ(Stat(nID).DelFail, 1u);
    EXPECT_NE(MemPoolNew(nID), nullptr);
    EXPECT_EQ(MemPoolNew(nID), nullptr);
}

TEST_F(CMemoryManagerTest, DamagedFreeBlockIsTakenOutOfUseByNew) {
    int nID = CreatePlain(2, 8);
    char* a = static_cast<char*>(MemPoolNew(nID));
    char* b = static_cast<char*>(MemPoolNew(nID));
    MemPoolDelete(b, nID);
    std::memset(b - 16, 0, 4);  // head magic of a free block
    // b is the only free block, and New checks its head before handing it out. The failure counts
    // as a head failure, not as a full pool, though the caller sees null either way.
    EXPECT_EQ(MemPoolNew(nID), nullptr);
    EXPECT_EQ(Stat(nID).NewHeadFail, 1u);
    EXPECT_EQ(Stat(nID).NewFail, 1u);
    EXPECT_EQ(Stat(nID).NewFullFail, 0u);
    MemPoolDelete(a, nID);
    EXPECT_EQ(MemPoolNew(nID), a);
    EXPECT_EQ(MemPoolNew(nID), nullptr);  // b is gone for good
}

TEST_F(CMemoryManagerTest, MessageBlockModeHandsOutQueueableBlocks) {
    int nID = CreateMsg(2, 36);
    void* pCell = MemPoolNew(nID);
    ASSERT_NE(pCell, nullptr);
    ACE_Message_Block* pBlock = MsgOf(pCell);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(pBlock->size(), 40u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock->rd_ptr()) % 8, 0u);
    std::memcpy(pBlock->wr_ptr(), "abcdefgh", 8);
    // Moves the write pointer past the 8 bytes just copied; memcpy alone would leave the block's
    // length at 0.
    pBlock->wr_ptr(8);

    ACE_Message_Queue<ACE_MT_SYNCH> queue;
    ASSERT_GE(queue.enqueue_tail(pBlock), 0);
    ACE_Message_Block* pOut = nullptr;
    ASSERT_GE(queue.dequeue_head(pOut), 0);
    EXPECT_EQ(pOut, pBlock);
    EXPECT_EQ(std::memcmp(pOut->rd_ptr(), "abcdefgh", 8), 0);
    MemPoolDelete(pOut, nID);
    EXPECT_EQ(Stat(nID).DelSuccess, 1u);

    // Reused: the first 4 bytes are cleared, the rest keeps its last data.
    MemPoolNew(nID);  // the other block
    void* pAgain = MemPoolNew(nID);
    ASSERT_EQ(MsgOf(pAgain), pBlock);
    EXPECT_EQ(std::memcmp(pBlock->base(), "\0\0\0\0efgh", 8), 0);
    // Reuse also resets the read and write pointers; otherwise the length would still be 8 from
    // the earlier use.
    EXPECT_EQ(pBlock->length(), 0u);
}

TEST_F(CMemoryManagerTest, SizeFiguresAndTotals) {
    stMemPoolStat_t callerStat;
    // Filling the struct with 0xFF proves that CreatePool resets the caller's counters, since
    // NewFail must read 0 afterwards.
    std::memset(&callerStat, 0xFF, sizeof(callerStat));
    int nMsg = m_pManager->CreatePool("Standard Event Pool", 1000, 36, &callerStat, true, true);
    int nPlain = CreatePlain(10, 100);
    EXPECT_EQ(m_pManager->GetPoolStat(nMsg), &callerStat);
    // 1000 * (36 + 24) = 60000 for the message pool and 10 * (100 + 16) = 1160 for the plain one,
    // together 61160.
    EXPECT_EQ(callerStat.PoolAllSize, 60000u);
    EXPECT_EQ(callerStat.NewFail, 0u);
    EXPECT_EQ(Stat(nPlain).PoolAllSize, 1160u);
    EXPECT_EQ(m_pManager->GetTotalSize(), 61160u);

    void* a = MemPoolNew(nMsg);
    void* b = MemPoolNew(nPlain);
    EXPECT_EQ(callerStat.PoolCurrentSize, 60u);
    EXPECT_EQ(Stat(nPlain).PoolCurrentSize, 116u);
    EXPECT_EQ(m_pManager->GetTotalInUse(), 176u);
    MemPoolDelete(MsgOf(a), nMsg);
    MemPoolDelete(b, nPlain);
    EXPECT_EQ(m_pManager->GetTotalInUse(), 0u);
    m_pManager->ReleasePool(nPlain);
    EXPECT_EQ(m_pManager->GetTotalSize(), 60000u);
}

TEST_F(CMemoryManagerTest, PoolIdsAreReusedAndAtMost200Pools) {
    // Ids run from 1 to 200 without gaps; the next request gets -2, which is distinct from the -1
    // for a creation that fails.
    for (int i = 1; i <= 200; ++i) ASSERT_EQ(CreatePlain(1, 4), i);
    EXPECT_EQ(CreatePlain(1, 4), -2);
    m_pManager->ReleasePool(7);
    EXPECT_EQ(m_pManager->GetPoolStat(7), nullptr);
    EXPECT_EQ(MemPoolNew(7), nullptr);
    EXPECT_EQ(CreatePlain(1, 4), 7);
    // Ids just outside the range are ignored and free no slot, so the following creation still
    // fails.
    m_pManager->ReleasePool(0);
    m_pManager->ReleasePool(201);
    EXPECT_EQ(CreatePlain(1, 4), -2);
}

TEST_F(CMemoryManagerTest, FailedCreationLeavesTheSlotEmpty) {
    EXPECT_EQ(CreatePlain(0, 16), -1);
    // 0x10000 * (0xFFFF0000 + 16) is 0xFFFF00100000; cut to 32 bits it would look like a modest
    // 0x100000, so the size must be checked before it is narrowed.
    EXPECT_EQ(CreatePlain(0x10000, 0xFFFF0000u), -1);  // size figure beyond 32 bits
    EXPECT_EQ(CreatePlain(1, 16), 1);
    EXPECT_EQ(m_pManager->GetTotalSize(), 32u);
}

TEST_F(CMemoryManagerTest, BadIdsRecordOnlyNamedButMissingPools) {
    EXPECT_EQ(MemPoolNew(0), nullptr);
    EXPECT_EQ(MemPoolNew(-1), nullptr);
    // Zero and negative ids fail quietly; a positive id without a pool is recorded, whether above
    // the limit like 201 or merely unused like 5.
    EXPECT_EQ(m_pManager->GetLastBadRequest().nFlag, 0);
    EXPECT_EQ(MemPoolNew(201), nullptr);
    CMemoryManager::stBadRequest_t bad = m_pManager->GetLastBadRequest();
    EXPECT_EQ(bad.nFlag, 1);
    EXPECT_EQ(bad.nPoolID, 201);
    // Operation 1 stands for New, and 2, checked below, for Delete.
    EXPECT_EQ(bad.nOperation, 1);

    int dummy = 0;
    MemPoolDelete(&dummy, 5);
    bad = m_pManager->GetLastBadRequest();
    EXPECT_EQ(bad.nPoolID, 5);
    EXPECT_EQ(bad.nOperation, 2);
    MemPoolDelete(nullptr, 9);  // does nothing, records nothing
    EXPECT_EQ(m_pManager->GetLastBadRequest().nPoolID, 5);
}

TEST_F(CMemoryManagerTest, ConcurrentDoubleDeletesGiveEachBlockBackOnce) {
    const int kBlocks = 64;
    int nID = CreateMsg(kBlocks, 36);
    for (int round = 0; round < 20; ++round) {
        std::vector<ACE_Message_Block*> blocks;
        for (int i = 0; i < kBlocks; ++i) blocks.push_back(MsgOf(MemPoolNew(nID)));
        ASSERT_EQ(MemPoolNew(nID), nullptr);
        // Holds both threads until each can start, so their deletes of the same blocks overlap as
        // much as possible.
        std::atomic<bool> go{false};
        auto giveBack = [&] {
            while (!go.load()) std::this_thread::yield();
            for (ACE_Message_Block* p : blocks) MemPoolDelete(p, nID);
        };
        std::thread t1(giveBack), t2(giveBack);
        go = true;
        t1.join();
        t2.join();
        std::set<void*> seen;
        for (int i = 0; i < kBlocks; ++i) {
            void* p = MemPoolNew(nID);
            ASSERT_NE(p, nullptr);
            // insert reports false for an address already in the set, which would mean that both
            // racing deletes had put the block on the free list.
            EXPECT_TRUE(seen.insert(p).second);
        }
        EXPECT_EQ(MemPoolNew(nID), nullptr);
        for (void* p : seen) MemPoolDelete(MsgOf(p), nID);
    }
    // Each round makes 128 racing deletes, of which 64 succeed and 64 are refused; the cleanup
    // adds 64 more successes. Over 20 rounds that gives 1280 failures and 2560 successes.
    EXPECT_EQ(Stat(nID).DelFail, 20u * kBlocks);
    EXPECT_EQ(Stat(nID).DelSuccess, 20u * kBlocks * 2);
    EXPECT_EQ(Stat(nID).PoolCurrentSize, 0u);
}

TEST_F(CMemoryManagerTest, ThreadsSharingAPoolNeverGetTheSameBlock) {
    int nID = CreatePlain(16, sizeof(uint64_t));
    const int kThreads = 4, kRounds = 20000;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes, and then goes away, while the
        // threads are still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* p = static_cast<uint64_t*>(MemPoolNew(nID));
                if (p == nullptr) continue;
                // Thread number in the high half, round in the low half: thread 2 in round 5
                // writes 0x200000005, so no two holders write the same mark.
                uint64_t mark = (static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(i);
                if (*p != 0) ++errors;
                *p = mark;
                // Gives another thread the chance to write to this block between the store and the
                // check, if it was wrongly handed out twice.
                std::this_thread::yield();
                if (*p != mark) ++errors;
                MemPoolDelete(p, nID);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    const stMemPoolStat_t& s = Stat(nID);
    // Compared with each other rather than with a fixed number, because a round that gets null is
    // skipped.
    EXPECT_EQ(s.NewSuccess, s.DelSuccess);
    EXPECT_EQ(s.DelFail, 0u);
    EXPECT_EQ(m_pManager->GetTotalInUse(), 0u);
}

TEST_F(CMemoryManagerTest, DumpWritesTheReport) {
    int nID = m_pManager->CreatePool("DG Msg Pool", 2, 100, nullptr, true, true);
    ASSERT_EQ(nID, 1);
    void* a = MemPoolNew(nID);
    MemPoolNew(nID);
    // The third request on a pool of two supplies the NewFail, NewFullFail and NewFullMax figures
    // of 1 in the report.
    MemPoolNew(nID);
    MemPoolDelete(MsgOf(a), nID);
    // The repeated delete raises DelFail to 1 but none of the four detail figures beside it.
    MemPoolDelete(MsgOf(a), nID);
    std::ostringstream out;
    MemPoolDump(out);
    // The match is exact, spelling and line breaks included. The pool with id 1 is printed as 0,
    // and the sizes are 2 * (100 + 24) = 248 in all and 124 for the one block still out.
    EXPECT_EQ(
        out.str(),
        "\n======================= Memory Manager Dump info start============================"
        "\n[Pool DG Msg Pool=0] Detail Infomation start:"
        "\nNewFail 1: HeadFail(ABR) 0, TypeIDFail(ABR) 0, FlagFail(redelete) 0, TailFail(ABR) 0"
        "\nDelFail 1: HeadFail(ABR) 0, TypeIDFail(ABR) 0, FlagFail 0, TailFail(ABR) 0"
        "\nNewSuccess 2, NewFullFail 1, NewFullMax 1, DelSuccess 1, PoolAllSize 248byte, "
        "PoolCurrentSize 124byte"
        "\n[Pool DG Msg Pool=0] Detail Infomation End."
        "\nAllMemorySize: 248, AllMemoryOccupyed: 124"
        "\n======================= Memory Manager Dump info End============================");
}
