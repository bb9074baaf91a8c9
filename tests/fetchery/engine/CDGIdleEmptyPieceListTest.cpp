/*
 * Drives a sorted, doubly linked list of inclusive piece ranges through adding, taking and
 * building from a bit map. The fixed cases compare the list's text with the ranges expected, and
 * the random test compares it piece by piece with a std::set. The rule behind both is that ranges
 * ascend and leave at least one missing number between neighbours, so touching ranges have to
 * become one. AddIdlePieceItem gets ranges that are wholly free here, while AddIdlePiece may be
 * given pieces already listed.
 */
#include "CDGIdleEmptyPieceList.h"

#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "CDGBitFieldMap.h"

namespace {
// Follows the forward links alone, so a broken back link would not show here; the random test
// checks those.
std::string Ranges(const CDGIdleEmptyPieceList& list) {
    std::string s;
    for (CDGIdleEmptyPieceItem* p = list.Head(); p; p = p->m_pNext)
        s += "[" + std::to_string(p->m_uiFromID) + "," + std::to_string(p->m_uiToID) + "]";
    return s;
}
}  // namespace

TEST(CDGIdleEmptyPieceListTest, AddMergesTouchingRanges) {
    CDGIdleEmptyPieceList list;
    ASSERT_EQ(list.AddIdlePieceItem(1, 4), 0);
    ASSERT_EQ(list.AddIdlePieceItem(6, 9), 0);
    // 5 touches both 4 and 6, so this one add joins three ranges into [1,9].
    ASSERT_EQ(list.AddIdlePieceItem(5, 5), 0);
    EXPECT_EQ(Ranges(list), "[1,9]");
    // A start above its end is refused, and the text checked below shows that the list kept its
    // ranges.
    EXPECT_EQ(list.AddIdlePieceItem(3, 2), -1);
    ASSERT_EQ(list.AddIdlePieceItem(20, 22), 0);
    ASSERT_EQ(list.AddIdlePieceItem(0, 0), 0);
    ASSERT_EQ(list.AddIdlePieceItem(23, 23), 0);
    EXPECT_EQ(Ranges(list), "[0,9][20,23]");
}

TEST(CDGIdleEmptyPieceListTest, AddIdlePieceSwallowsOverlaps) {
    CDGIdleEmptyPieceList list;
    list.AddIdlePieceItem(0, 2);
    list.AddIdlePieceItem(5, 6);
    list.AddIdlePieceItem(9, 12);
    list.AddIdlePieceItem(20, 21);
    // The result is wider than the argument: 1 lies in [0,2] and 10 in [9,12], so the union runs
    // from 0 to 12 and takes in [5,6].
    ASSERT_EQ(list.AddIdlePiece(1, 10), 0);
    EXPECT_EQ(Ranges(list), "[0,12][20,21]");
    // 13 and 19 stay missing, so [14,18] joins neither neighbour.
    ASSERT_EQ(list.AddIdlePiece(14, 18), 0);
    EXPECT_EQ(Ranges(list), "[0,12][14,18][20,21]");
    ASSERT_EQ(list.AddIdlePiece(19, 19), 0);
    EXPECT_EQ(Ranges(list), "[0,12][14,21]");
    ASSERT_EQ(list.AddIdlePiece(13, 30), 0);
    EXPECT_EQ(Ranges(list), "[0,30]");
}

TEST(CDGIdleEmptyPieceListTest, TakeShrinksSplitsOrRemoves) {
    CDGIdleEmptyPieceList list;
    list.AddIdlePieceItem(1, 9);
    CDGIdleEmptyPieceItem* p = list.FindIdlePieceItem(5);
    // The item goes in by address because taking its last piece removes it; the pointer is then
    // null, as the end of this test checks.
    list.TakeIdlePiece(&p, 5);
    EXPECT_EQ(Ranges(list), "[1,4][6,9]");
    p = list.FindIdlePieceItem(1);
    list.TakeIdlePiece(&p, 1);
    p = list.FindIdlePieceItem(9);
    list.TakeIdlePiece(&p, 9);
    EXPECT_EQ(Ranges(list), "[2,4][6,8]");
    CDGIdleEmptyPieceList one;
    one.AddIdlePieceItem(1, 1);
    p = one.Head();
    one.TakeIdlePiece(&p, 1);
    EXPECT_TRUE(one.IsEmpty());
    EXPECT_EQ(p, nullptr);
}

TEST(CDGIdleEmptyPieceListTest, LargestRangesAndLargeItem) {
    CDGIdleEmptyPieceList list;
    list.AddIdlePieceItem(0, 3);
    list.AddIdlePieceItem(10, 12);
    // Marking [0,3] taken leaves the shorter [10,12] as the largest free range, while
    // GetLargestItem ignores the mark.
    list.Head()->m_bTaken = true;
    EXPECT_EQ(list.GetLargestFreeItem()->m_uiFromID, 10u);
    EXPECT_EQ(list.GetLargestItem()->m_uiFromID, 0u);
    list.Head()->m_bTaken = false;
    list.Clear();
    list.AddIdlePieceItem(0, 3);
    list.AddIdlePieceItem(10, 13);
    EXPECT_EQ(list.GetLargestFreeItem()->m_uiFromID, 0u);  // first of equals
    CDGIdleEmptyPieceList small, large;
    // Nine pieces are not yet large, ten are.
    small.AddIdlePieceItem(0, 8);
    large.AddIdlePieceItem(0, 9);
    EXPECT_FALSE(small.HasLargeItem());
    EXPECT_TRUE(large.HasLargeItem());
}

TEST(CDGIdleEmptyPieceListTest, BuildsRangesFromClearBits) {
    CDGBitFieldMap map(7);
    for (uint32_t i : {0u, 1u, 4u, 6u}) map.SetBit(i, true);
    CDGIdleEmptyPieceList list;
    ASSERT_EQ(list.BuildFromBitFieldMap(&map), 0);
    EXPECT_EQ(Ranges(list), "[2,3][5,5]");
    // A failed build also empties the list: the ranges of the build before are gone.
    EXPECT_EQ(list.BuildFromBitFieldMap(nullptr), -1);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(CDGIdleEmptyPieceListTest, RandomAddsAndTakesMatchASetOfPieces) {
    std::mt19937 gen(42);
    std::set<uint32_t> model;
    CDGIdleEmptyPieceList list;
    for (int step = 0; step < 5000; ++step) {
        // Pieces run from 0 to 204, few enough for ranges to meet often.
        uint32_t a = gen() % 200, b = a + gen() % 6;
        if (gen() % 2) {
            ASSERT_EQ(list.AddIdlePiece(a, b), 0);
            for (uint32_t i = a; i <= b; ++i) model.insert(i);
        } else if (gen() % 2) {
            // Adding a range that is wholly free, as the block lists do.
            bool bFree = true;
            for (uint32_t i = a; i <= b; ++i) bFree = bFree && model.count(i) == 0;
            if (bFree) {
                ASSERT_EQ(list.AddIdlePieceItem(a, b), 0);
                for (uint32_t i = a; i <= b; ++i) model.insert(i);
            }
        } else {
            EXPECT_EQ(list.RemovePiece(a), model.erase(a) == 1);
        }
        std::set<uint32_t> got;
        const CDGIdleEmptyPieceItem* pPrev = nullptr;
        for (const CDGIdleEmptyPieceItem* p = list.Head(); p; p = p->m_pNext) {
            ASSERT_LE(p->m_uiFromID, p->m_uiToID);
            if (pPrev) {
                // The + 1 also rejects ranges that merely touch, such as [1,4] followed by [5,6].
                ASSERT_GT(p->m_uiFromID, pPrev->m_uiToID + 1) << "ranges touch or overlap";
                ASSERT_EQ(p->m_pPrev, pPrev);
            }
            for (uint32_t i = p->m_uiFromID; i <= p->m_uiToID; ++i) got.insert(i);
            pPrev = p;
        }
        ASSERT_EQ(got, model) << "step " << step;
    }
}
