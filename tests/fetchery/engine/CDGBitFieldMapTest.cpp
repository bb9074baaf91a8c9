/*
 * Exercises a bit map that keeps its bits in a byte buffer beside a running count of set bits.
 * SetBit updates that count itself, while bytes written straight into the buffer are followed by
 * RecountSetBits. The fixed 32 and 128 bit maps answer the same calls.
 */
#include "CDGBitFieldMap.h"

#include <gtest/gtest.h>

#include "CDGBitFieldMap128.h"
#include "CDGBitFieldMap32.h"

TEST(CDGBitFieldMapTest, ByteCountFollowsBitCount) {
    // Bits round up to whole bytes, so 9 bits need 2 bytes; 0 bits leave the buffer pointer null.
    struct {
        uint32_t bits, bytes;
    } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {1024, 128}};
    for (auto c : cases) {
        CDGBitFieldMap map(c.bits);
        EXPECT_EQ(map.GetBitCount(), c.bits);
        EXPECT_EQ(map.GetByteCount(), c.bytes) << c.bits;
        EXPECT_EQ(map.GetBuffer() == nullptr, c.bits == 0);
    }
}

TEST(CDGBitFieldMapTest, SetCountChangesOnlyOnRealChanges) {
    CDGBitFieldMap map(9);
    map.SetBit(3, true);
    map.SetBit(3, true);
    EXPECT_EQ(map.GetSetCount(), 1u);
    map.SetBit(4, false);
    EXPECT_EQ(map.GetSetCount(), 1u);
    EXPECT_EQ(map.GetClearCount(), 8u);
    map.SetBit(9, true);  // index equal to the bit count
    // Valid indexes are 0 to 8, so index 9 is ignored although the second byte has room for it.
    EXPECT_FALSE(map.GetBit(9));
    EXPECT_EQ(map.GetSetCount(), 1u);
    map.SetBit(3, false);
    EXPECT_EQ(map.GetSetCount(), 0u);
}

TEST(CDGBitFieldMapTest, BytesFromFileAreRecountedAndStrayBitsSeen) {
    CDGBitFieldMap map(9);
    map.GetBuffer()[0] = 0x05;
    map.GetBuffer()[1] = 0x01;
    map.RecountSetBits();
    EXPECT_TRUE(map.GetBit(0));
    EXPECT_TRUE(map.GetBit(2));
    EXPECT_TRUE(map.GetBit(8));
    EXPECT_EQ(map.GetSetCount(), 3u);
    EXPECT_FALSE(map.HasStrayBits());
    map.GetBuffer()[1] = 0x03;  // bit 9 of a 9-bit map
    EXPECT_TRUE(map.HasStrayBits());
}

TEST(CDGBitFieldMapTest, FixedMapsUseInlineStorage) {
    CDGBitFieldMap32 m32;
    CDGBitFieldMap128 m128;
    EXPECT_EQ(m32.GetBitCount(), 32u);
    EXPECT_EQ(m32.GetByteCount(), 4u);
    EXPECT_EQ(m128.GetByteCount(), 16u);
    m128.SetBit(127, true);
    // Bits fill each byte from the lowest up: 127 = 15 * 8 + 7, so the top bit of byte 15 gives
    // 0x80.
    EXPECT_EQ(m128.GetBuffer()[15], 0x80);
    m128.init();
    EXPECT_EQ(m128.GetSetCount(), 0u);
}
