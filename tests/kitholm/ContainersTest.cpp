/*
 * Exercises the pointer list, the pointer array and the string-keyed map through their public
 * calls. The stored pointers are small integers cast by P, so there is no payload to allocate or
 * free. The list test checks the order after its changes through Items, which walks the links both
 * ways; the array and map tests compare what comes back with P of the expected number. Each test
 * builds its own container, so no state passes between them.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/CPointerArray.h"
#include "containers/CPointerList.h"
#include "containers/CStringHashMap.h"

namespace {

// The result is compared or cast back, never dereferenced. Payloads start at 1 because null is
// what GetAt and Lookup give when they find nothing.
void* P(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

std::vector<uintptr_t> Items(const CPointerList& list) {
    std::vector<uintptr_t> out;
    for (stPointerListNode_t* p = list.GetHead(); p != nullptr; p = p->pNext)
        out.push_back(reinterpret_cast<uintptr_t>(p->pData));
    // The backward links must agree with the forward ones.
    std::vector<uintptr_t> back;
    for (stPointerListNode_t* p = list.GetTail(); p != nullptr; p = p->pPrev)
        back.insert(back.begin(), reinterpret_cast<uintptr_t>(p->pData));
    // These checks are not fatal: a broken link is reported here and the forward order still goes
    // back to the caller's comparison.
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), list.GetCount());
    return out;
}

}  // namespace

TEST(CPointerList, RemoveAndMoveToTailKeepLinksConsistent) {
    CPointerList list;
    stPointerListNode_t* n1 = list.AddTail(P(1));
    stPointerListNode_t* n2 = list.AddTail(P(2));
    stPointerListNode_t* n3 = list.AddTail(P(3));
    list.MoveToTail(n1);
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{2, 3, 1}));
    list.MoveToTail(n1);  // already last
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{2, 3, 1}));
    list.RemoveNode(n3);  // middle
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{2, 1}));
    list.RemoveNode(n2);  // head
    list.MoveToTail(n1);  // the only node
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1}));
    list.RemoveNode(nullptr);
    list.MoveToTail(nullptr);
    list.RemoveNode(n1);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    // Adding to the emptied list shows that both ends were reset; a stale tail would hang the new
    // node behind a removed one.
    list.AddTail(P(4));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{4}));
}

TEST(CPointerArray, GrowthByStepKeepsItems) {
    CPointerArray array(0, 8);
    for (uintptr_t i = 1; i <= 8; ++i) ASSERT_TRUE(array.Add(P(i)));
    EXPECT_EQ(array.GetCapacity(), 8u);
    ASSERT_TRUE(array.Add(P(9)));
    EXPECT_EQ(array.GetCapacity(), 16u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(array.GetAt(i), P(i + 1));
    // Index 9 is within the capacity of 16 but equals the count, so the count is the bound that
    // matters.
    EXPECT_EQ(array.GetAt(9), nullptr);

    array.RemoveAt(0);
    EXPECT_EQ(array.GetCount(), 8u);
    EXPECT_EQ(array.GetAt(0), P(2));
    EXPECT_EQ(array.GetAt(7), P(9));
    array.RemoveAt(8);  // the count: nothing
    EXPECT_EQ(array.GetCount(), 8u);

    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.GetCapacity(), 16u);
    EXPECT_EQ(array.GetAt(0), nullptr);
}

TEST(CPointerArray, ZeroGrowStepStillGrows) {
    // With a start and a step of 0, adding the step alone would leave the capacity at 0, so growth
    // needs another source.
    CPointerArray array(0, 0);
    for (uintptr_t i = 1; i <= 100; ++i) ASSERT_TRUE(array.Add(P(i)));
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(array.GetAt(i), P(i + 1));
}

// Bytes from 0x80 up are sign-extended and cut to 16 bits, so 0x80 enters as 0xFF80. For D2 F4
// that gives 0x3FF48 ^ 0xFFF4 = 0x300BC.
TEST(CStringHashMap, HashSignExtendsHighBytes) {
    CStringHashMap map(17);
    struct {
        std::string strKey;
        uint32_t uiHash;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"ab", (0x61u << 2) ^ 0x62},
        {"\x80", 0xFF80},
        {"\xD2\xF4", (0xFFD2u << 2) ^ 0xFFF4},
        // Rotation carries the top bits around.
        {std::string(17, 'z'), 0},
    };
    uint32_t h = 0;
    // The first character is rotated by two bits in each of the 16 later steps, 32 in all, so its
    // bits come full circle; a plain shift would lose them.
    for (int i = 0; i < 17; ++i) h = ((h << 2) | (h >> 30)) ^ 'z';
    cases[5].uiHash = h;
    for (const auto& c : cases) {
        EXPECT_EQ(map.Hash(c.strKey.c_str()), c.uiHash) << c.strKey;
        // 99 is no bucket of a 17-bucket map, so the check below fails if Find leaves it
        // unwritten.
        uint32_t uiBucket = 99;
        map.Insert(c.strKey.c_str(), P(1));
        ASSERT_NE(map.Find(c.strKey.c_str(), &uiBucket), nullptr);
        EXPECT_EQ(uiBucket, c.uiHash % 17u);
    }
}

TEST(CStringHashMap, InsertKeepsBothAndLookupFindsNewest) {
    CStringHashMap map(4);
    map.Insert("k", P(1));
    map.Insert("k", P(2));
    EXPECT_EQ(map.Lookup("k"), P(2));
    map.Remove("k");
    EXPECT_EQ(map.Lookup("k"), P(1));
    map.Remove("k");
    EXPECT_EQ(map.Lookup("k"), nullptr);

    // SetAt replaces instead of stacking: one Extract empties the key, where two Inserts took two
    // Removes.
    map.SetAt("s", P(3));
    map.SetAt("s", P(4));
    EXPECT_EQ(map.Extract("s"), P(4));
    EXPECT_EQ(map.Lookup("s"), nullptr);
    EXPECT_EQ(map.Extract("s"), nullptr);

    map.SetAt("Key", P(5));
    EXPECT_EQ(map.Lookup("key"), nullptr);  // case matters
    EXPECT_EQ(map.Lookup("Key"), P(5));
}

TEST(CStringHashMap, RemovingFromAChainKeepsTheRest) {
    CStringHashMap map(1);  // one bucket: everything chains
    for (int i = 0; i < 5; ++i) map.Insert(std::to_string(i).c_str(), P(i + 1));
    map.Remove("2");  // middle
    map.Remove("4");  // head
    map.Remove("0");  // tail
    EXPECT_EQ(map.Lookup("1"), P(2));
    EXPECT_EQ(map.Lookup("3"), P(4));
    EXPECT_EQ(map.Lookup("2"), nullptr);
    map.RemoveAll();
    EXPECT_EQ(map.Lookup("1"), nullptr);
    map.Insert("x", P(9));
    EXPECT_EQ(map.Lookup("x"), P(9));
}
