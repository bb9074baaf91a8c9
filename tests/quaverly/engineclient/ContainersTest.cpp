// The program's hash tables and its fixed slot list.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/engineclient/TFixedObjectList.h"
#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/TStrHashTable.h"

namespace {

// The containers take and return plain pointers, so only the addresses of these four count; no
// test reads or writes their values.
int a, b, c, d;

// Adding a key that is already there does not replace its item: both stay, and the newest hides
// the older. Remove drops just the newest, which is why &a shows again after &b is gone. Extract
// removes too, but hands the item back.
TEST(THashTable, LatestAdditionOfAKeyIsFoundAndRemovedFirst) {
    THashTable table(7);
    table.Add("song", &a);
    table.Add("song", &b);
    EXPECT_EQ(table.ValueOf("song"), &b);
    table.Remove("song");
    EXPECT_EQ(table.ValueOf("song"), &a);
    EXPECT_EQ(table.Extract("song"), &a);
    EXPECT_EQ(table.ValueOf("song"), nullptr);
    EXPECT_EQ(table.Extract("song"), nullptr);
}

TEST(THashTable, KeysDifferingInCaseAreDifferent) {
    THashTable table(7);
    table.Add("Song", &a);
    EXPECT_EQ(table.ValueOf("song"), nullptr);
    EXPECT_EQ(table.ValueOf("Song"), &a);
}

TEST(THashTable, HashRotatesLeftByTwoAndXorsEachByte) {
    THashTable table(1);
    // HashOf gives the full hash, not a bucket number: with a single bucket, a reduced value would
    // be 0 for each key here.
    EXPECT_EQ(table.HashOf(""), 0u);
    EXPECT_EQ(table.HashOf("A"), 0x41u);
    // 0x41 shifted left by two is 0x104, and XOR with 0x42 gives 0x146. The top bits are still
    // clear, so shift and rotation agree for a key this short.
    EXPECT_EQ(table.HashOf("AB"), (0x41u << 2) ^ 0x42u);
    // Bytes above 0x7F (GBK) count unsigned, and bits shifted out on the left
    // come back on the right: sixteen rotations by two are a full turn.
    EXPECT_EQ(table.HashOf(std::string("\xC0", 1)), 0xC0u);
    // A zero byte XORs nothing in and only rotates. The set bit starts at 7, reaches 31 after
    // twelve rotations, wraps to 1 on the thirteenth and is back at 7 after the sixteenth; a plain
    // shift would have lost it and left 0.
    EXPECT_EQ(table.HashOf(std::string("\x80", 1) + std::string(16, '\0')), 0x80u);
}

TEST(THashTable, KeysComeBucketByBucketEachChainFromItsHead) {
    THashTable table(4);  // "A" 0x41 -> 1, "B" 0x42 -> 2, "E" 0x45 -> 1
    table.Add("A", &a);
    table.Add("B", &b);
    table.Add("E", &c);
    // The list starts with an entry of its own to show that GetKeys appends and does not clear
    // what the caller passes in.
    std::vector<std::string> keys{"x"};
    table.GetKeys(&keys);
    // Bucket 1 holds both "A" and "E". "E" comes first because a new item goes to the head of its
    // chain; bucket 2 with "B" follows.
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "E", "A", "B"}));
    table.GetKeys(nullptr);
    table.Clear();
    keys.clear();
    table.GetKeys(&keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(table.ValueOf("A"), nullptr);
}

TEST(THashTable, GrownTableFindsEveryItemAndKeepsTheOrderOfOneKey) {
    THashTable table(3);
    // The table keeps pointers to these elements, so the vector gets its full size at once and
    // must not be resized while they are in use.
    std::vector<int> objects(1000);
    // One item of this key goes in before the thousand others and one after, so the first has been
    // through the growth and must still rank behind the second.
    table.Add("twice", &a);
    for (int i = 0; i < 1000; ++i) table.Add("k" + std::to_string(i), &objects[i]);
    table.Add("twice", &b);
    EXPECT_GT(table.CurrentBucketCount(), 3u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(table.ValueOf("k" + std::to_string(i)), &objects[i]) << i;
    std::vector<std::string> keys;
    table.GetKeys(&keys);
    // A key is listed once for each of its items: 1000 single keys plus "twice" two times.
    EXPECT_EQ(keys.size(), 1002u);
    // The later item of a key is still found and removed first.
    EXPECT_EQ(table.ValueOf("twice"), &b);
    // RemoveItem needs both key and object to match. "k8" holds objects[8], so asking for it with
    // objects[9] removes nothing and answers false.
    EXPECT_TRUE(table.RemoveItem("k7", &objects[7]));
    EXPECT_FALSE(table.RemoveItem("k8", &objects[9]));
    EXPECT_EQ(table.ValueOf("k7"), nullptr);
    table.Remove("twice");
    EXPECT_EQ(table.ValueOf("twice"), &a);
    // Grown again after removals and a clear, it still answers.
    table.Clear();
    EXPECT_EQ(table.ValueOf("k1"), nullptr);
    // The objects are reused in turn, so "n4321" holds objects[321] and "n4999" holds
    // objects[999].
    for (int i = 0; i < 5000; ++i) table.Add("n" + std::to_string(i), &objects[i % 1000]);
    EXPECT_EQ(table.Extract("n4321"), &objects[321]);
    EXPECT_EQ(table.ValueOf("n4321"), nullptr);
    EXPECT_EQ(table.ValueOf("n4999"), &objects[999]);
}

TEST(TStrHashTable, MapsTextsAndAnswersEmptyForMissingKeys) {
    TStrHashTable table(3);
    table.Add("k", "one");
    table.Add("k", "two");
    table.Add("K", "upper");
    EXPECT_EQ(table.ValueOf("k"), "two");
    EXPECT_EQ(table.ValueOf("K"), "upper");
    EXPECT_EQ(table.ValueOf("missing"), "");
    table.Clear();
    EXPECT_EQ(table.ValueOf("k"), "");
}

TEST(TFixedObjectList, FullListRefusesAndAFreedSlotIsFoundAgain) {
    TFixedObjectList list(3);
    // Slots are numbered from 1, which leaves 0 free to mean that nothing was stored.
    EXPECT_EQ(list.Add(&a), 1);
    EXPECT_EQ(list.Add(&b), 2);
    EXPECT_EQ(list.Add(&c), 3);
    EXPECT_EQ(list.Add(&d), 0);
    EXPECT_EQ(list.Count(), 3);
    list.Delete(2);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Add(&d), 2);
    EXPECT_EQ(list.GetItem(2), &d);
}

// The search for a free slot goes on from the last one handed out instead of starting again at 1.
// After slot 2 it therefore gives 3, 4 and 5 before it comes back to slot 1.
TEST(TFixedObjectList, FreedSlotWaitsWhileHigherSlotsAreFree) {
    TFixedObjectList list(5);
    EXPECT_EQ(list.Add(&a), 1);
    EXPECT_EQ(list.Add(&b), 2);
    list.Delete(1);
    EXPECT_EQ(list.Add(&c), 3);
    EXPECT_EQ(list.Add(&c), 4);
    EXPECT_EQ(list.Add(&c), 5);
    EXPECT_EQ(list.Add(&d), 1);  // wraps round to the freed slot
}

TEST(TFixedObjectList, SlotsOutsideTheRangeHoldNothingAndDeleteIgnoresThem) {
    TFixedObjectList list(2);
    list.Add(&a);
    EXPECT_EQ(list.GetItem(0), nullptr);
    EXPECT_EQ(list.GetItem(3), nullptr);
    EXPECT_EQ(list.GetItem(-1), nullptr);
    list.Delete(0);
    list.Delete(3);
    list.Delete(2);  // empty: the count stays
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Capacity(), 2);
    // Slot 2 is still free here, so the 0 is a refusal of the null pointer and not a sign of a
    // full list.
    EXPECT_EQ(list.Add(nullptr), 0);
    list.Reset();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetItem(1), nullptr);
    // The last slot handed out before was 1, so a search going on from there would give 2. Getting
    // 1 shows that Reset also takes the search back to the start.
    EXPECT_EQ(list.Add(&b), 1);
}

TEST(TFixedObjectList, StaleReferenceReachesNothingAfterItsSlotIsReused) {
    TFixedObjectList list(1);
    uint32_t uiOld = list.AddRef(&a);
    ASSERT_NE(uiOld, 0u);
    EXPECT_EQ(TFixedObjectList::SlotOf(uiOld), 1);
    EXPECT_EQ(list.Resolve(uiOld), &a);
    list.Delete(1);
    EXPECT_EQ(list.Resolve(uiOld), nullptr);
    uint32_t uiNew = list.AddRef(&b);
    EXPECT_EQ(TFixedObjectList::SlotOf(uiNew), 1);
    EXPECT_NE(uiNew, uiOld);
    EXPECT_EQ(list.Resolve(uiOld), nullptr);  // the new occupant is not reached
    EXPECT_EQ(list.Resolve(uiNew), &b);
    list.DeleteRef(uiOld);  // a late answer's clean-up leaves the new occupant
    EXPECT_EQ(list.GetItem(1), &b);
    list.Reset();
    EXPECT_EQ(list.Resolve(uiNew), nullptr);
    EXPECT_EQ(list.Resolve(0), nullptr);
    // Slot 1 is taken once more, yet the reference differs from the one given before Reset, so
    // references held across a Reset stay stale.
    EXPECT_EQ(list.AddRef(&c) == uiNew, false);
}

}  // namespace
