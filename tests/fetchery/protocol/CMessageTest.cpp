/*
 * Checks the tag-length-value layer that the messages are built on. An item is a four-byte tag, a
 * four-byte length and the value, with numbers in network byte order, so most tests compare raw
 * bytes or read from hand-typed arrays. Writing appends behind the current length, while reading
 * scans heads from the front of whatever buffer the object was given. The same operations are then
 * run through the tlv_ handle functions, and the hex text helper is checked last.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/BinToHexString.h"
#include "protocol/CMessage.h"
#include "TlvExports.h"

namespace {
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}
}  // namespace

TEST(CMessage, AppendsItemInNetworkOrderAndRefusesOverflow) {
    uint8_t buf[16] = {};
    CMessage msg;
    // The object works directly in the array it is given, so buf sees the writes at once and has
    // to outlive msg.
    ASSERT_EQ(msg.SetBuffer(sizeof(buf), buf), 0);
    ASSERT_EQ(msg.SetTagValue(1, 3, "abc"), 0);
    const std::vector<uint8_t> golden = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                         0x00, 0x03, 0x61, 0x62, 0x63};
    EXPECT_EQ(Bytes(buf, 11), golden);
    EXPECT_EQ(msg.GetLength(), 11);
    EXPECT_EQ(msg.GetCount(), 1u);
    // 11 + 8 + 6 > 16: nothing is written.
    EXPECT_EQ(msg.SetTagValue(2, 6, "xxxxxx"), -1);
    EXPECT_EQ(msg.GetLength(), 11);
    EXPECT_EQ(buf[11], 0);
}

TEST(CMessage, NestCountsOnceAndHoldsItsChildrensLength) {
    uint8_t buf[64] = {};
    CMessage msg;
    ASSERT_EQ(msg.SetBuffer(sizeof(buf), buf), 0);
    ASSERT_EQ(msg.SetNestTag(7), 0);
    // Each child is 8 bytes of head and 4 of value, and the nest head has to grow with it: 12
    // after this call, 24 after the next. The total is then 8 + 24 = 32.
    ASSERT_EQ(msg.SetNestTagUIntValue(1, 0x01020304), 0);
    ASSERT_EQ(msg.SetNestTagUIntValue(2, 5), 0);
    const std::vector<uint8_t> golden = {0, 0, 0, 7, 0, 0, 0, 24,  // nest head: tag 7, length 24
                                         0, 0, 0, 1, 0, 0, 0, 4,  1, 2, 3, 4,   // child 1
                                         0, 0, 0, 2, 0, 0, 0, 4,  0, 0, 0, 5};  // child 2
    EXPECT_EQ(Bytes(buf, 32), golden);
    EXPECT_EQ(msg.GetLength(), 32);
    EXPECT_EQ(msg.GetCount(), 1u);
    // A top-level item closes the nest.
    ASSERT_EQ(msg.SetTagUIntValue(3, 9), 0);
    // 44 of 64 bytes are used and this child would take 9, so the refusal comes from the closed
    // nest and not from lack of room.
    EXPECT_EQ(msg.SetNestTagValue(4, 1, "z"), -1);
    EXPECT_EQ(msg.GetCount(), 2u);
}

TEST(CMessage, ReadersCheckSizesAndCopyWithoutTerminator) {
    uint8_t wire[] = {0, 0, 0, 5, 0, 0, 0, 4, 'w', 'x', 'y', 'z', 0, 0, 0, 6, 0, 0, 0, 2, 1, 2};
    CMessage msg;
    ASSERT_EQ(msg.init(sizeof(wire), wire), 0);
    EXPECT_EQ(msg.GetCount(), 0u);  // counts appended items only

    char out[8];
    memset(out, '#', sizeof(out));
    // size goes in as the room in out and comes back as the value's length. With 3 for a four-byte
    // value the read fails before out is touched.
    uint32_t size = 3;
    EXPECT_EQ(msg.GetStrValueByTag(5, &size, out), -1);
    EXPECT_EQ(out[0], '#');
    size = 4;
    ASSERT_EQ(msg.GetStrValueByTag(5, &size, out), 0);
    EXPECT_EQ(size, 4u);
    // The fifth byte is still '#', so no terminator was added. Callers that want a C string must
    // reserve the extra byte and write it themselves.
    EXPECT_EQ(memcmp(out, "wxyz#", 5), 0);

    uint32_t value = 0;
    EXPECT_EQ(msg.GetUIntValueByTag(6, &value), -1);  // length 2
    EXPECT_EQ(msg.GetUIntValueByTag(99, &value), -1);
}

TEST(CMessage, ReadsRepeatedTagsInOrderThenStops) {
    uint8_t buf[128] = {};
    CMessage writer;
    ASSERT_EQ(writer.SetBuffer(sizeof(buf), buf), 0);
    for (uint32_t v : {10u, 20u, 30u}) {
        // Items with tag 9 lie between the wanted ones, so the repeated read has to skip foreign
        // tags to reach the next 7.
        ASSERT_EQ(writer.SetTagUIntValue(9, 1), 0);
        ASSERT_EQ(writer.SetTagUIntValue(7, v), 0);
    }
    CMessage reader;
    // The reader gets the written length, 6 * 12 = 72, and not the array's 128, which ends its
    // scan at the last item.
    ASSERT_EQ(reader.init(uint32_t(writer.GetLength()), buf), 0);
    uint32_t v = 0;
    ASSERT_EQ(reader.GetUIntValueByTag(7, &v), 0);
    EXPECT_EQ(v, 10u);
    // The repeated read goes on from where the previous one stopped, so a read by tag has to come
    // first.
    ASSERT_EQ(reader.GetUIntValueNextBySameTag(7, &v), 0);
    EXPECT_EQ(v, 20u);
    ASSERT_EQ(reader.GetUIntValueNextBySameTag(7, &v), 0);
    EXPECT_EQ(v, 30u);
    EXPECT_EQ(reader.GetUIntValueNextBySameTag(7, &v), -1);
    // Asking again after the end must fail again and not wrap round to the first value.
    EXPECT_EQ(reader.GetUIntValueNextBySameTag(7, &v), -1);
}

TEST(CMessage, ZeroedSpaceAfterOwnedDataReadsAsTagZero) {
    CMessage msg;
    ASSERT_EQ(msg.init(64, nullptr), 0);
    ASSERT_EQ(msg.SetTagUIntValue(3, 1), 0);
    uint32_t length = 99;
    uint8_t* value = nullptr;
    // The item fills bytes 0 to 11. Bytes 12 to 19 are zero and read as a head with tag 0 and
    // length 0, whose value starts at 20. The scan thus runs over the whole buffer, not just over
    // the length written.
    ASSERT_EQ(msg.GetByTag(0, &length, &value), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(value, msg.GetBuffer() + 12 + 8);
}

TEST(CMessage, LengthsRunningPastTheBufferAreNeverFollowed) {
    // Second head claims 0xFFFFFFF0 bytes; a third head would follow it.
    uint8_t wire[] = {0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0, 2,
                      0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 3, 0, 0, 0, 0};
    CMessage msg;
    ASSERT_EQ(msg.init(sizeof(wire), wire), 0);
    uint32_t length = 0;
    uint8_t* value = nullptr;
    EXPECT_EQ(msg.GetByTag(1, &length, &value), 0);
    // The value would start at byte 16, and 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so a bounds
    // check that adds the two in that width would let it pass.
    EXPECT_EQ(msg.GetByTag(2, &length, &value), -1);
    EXPECT_EQ(msg.GetByTag(3, &length, &value), -1);
    // A head cut short by the end of the buffer is not read either.
    CMessage shortMsg;
    // Twelve bytes hold the first item (8) and just the tag of the second head.
    ASSERT_EQ(shortMsg.init(12, wire), 0);
    EXPECT_EQ(shortMsg.GetByTag(2, &length, &value), -1);
}

TEST(CMessage, InitKeepsLargeEnoughOwnedBufferAndZeroesIt) {
    CMessage msg;
    EXPECT_EQ(msg.init(0, nullptr), -1);
    ASSERT_EQ(msg.init(32, nullptr), 0);
    uint8_t* first = msg.GetBuffer();
    ASSERT_EQ(msg.SetTagUIntValue(1, 0xffffffff), 0);
    // A request for less than the buffer already held keeps the same memory and its capacity of
    // 32, yet starts again at length 0 with the full 32 bytes zeroed.
    ASSERT_EQ(msg.init(16, nullptr), 0);
    EXPECT_EQ(msg.GetBuffer(), first);
    EXPECT_EQ(msg.GetBufferLength(), 32);
    EXPECT_EQ(msg.GetLength(), 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(first[i], 0) << i;
}

TEST(CMessage, TypedReadersReverseFloatsAndDoubles) {
    uint8_t wire[] = {0, 0, 0, 1, 0, 0, 0, 4, 0x3f, 0xc0, 0,    0,                // 1.5f
                      0, 0, 0, 2, 0, 0, 0, 8, 0xc0, 0x04, 0,    0,   0, 0, 0, 0,  // -2.5
                      0, 0, 0, 3, 0, 0, 0, 1, 0xfe,                               // char
                      0, 0, 0, 4, 0, 0, 0, 4, 0xff, 0xff, 0xff, 0xfe};            // -2
    CMessage msg;
    ASSERT_EQ(msg.init(sizeof(wire), wire), 0);
    float f = 0;
    double d = 0;
    char c = 0;
    unsigned char uc = 0;
    int32_t n = 0;
    ASSERT_EQ(msg.GetFloatValueByTag(1, &f), 0);
    EXPECT_EQ(f, 1.5f);
    ASSERT_EQ(msg.GetDoubleValueByTag(2, &d), 0);
    EXPECT_EQ(d, -2.5);
    ASSERT_EQ(msg.GetCharValueByTag(3, &c), 0);
    // The cast is needed because plain char may be signed: 0xfe then reads as -2 and would not
    // equal the integer 254.
    EXPECT_EQ(c, char(0xfe));
    ASSERT_EQ(msg.GetCharValueByTag(3, &uc), 0);
    EXPECT_EQ(uc, 0xfe);
    ASSERT_EQ(msg.GetIntValueByTag(4, &n), 0);
    EXPECT_EQ(n, -2);
    EXPECT_EQ(msg.GetFloatValueByTag(2, &f), -1);  // wrong size
}

TEST(TlvExports, BuildAndReadThroughHandles) {
    void* h = tlv_CreateInstance();
    ASSERT_NE(h, nullptr);
    uint8_t buf[64];
    // With a null pointer buf lends just its size; the instance allocates 64 bytes of its own.
    ASSERT_EQ(tlv_Init(h, sizeof(buf), nullptr), 0);  // owned buffer
    ASSERT_EQ(tlv_SetTagStrValue(h, 2, 2, "hi"), 0);
    ASSERT_EQ(tlv_SetNestTag(h, 3), 0);
    ASSERT_EQ(tlv_SetNestTagStrValue(h, 1, 1, "x"), 0);
    ASSERT_EQ(tlv_SetNestTagUIntValue(h, 2, 7), 0);
    ASSERT_EQ(tlv_SetTagUIntValue(h, 4, 0xabcdef01), 0);
    EXPECT_EQ(tlv_GetCount(h), 3);
    // The terms are "hi" with its head, the nest head, the child "x", the number child and the
    // last number.
    EXPECT_EQ(tlv_GetLength(h), 10 + 8 + 9 + 12 + 12);
    EXPECT_EQ(tlv_GetBufferLength(h), 64);

    memcpy(buf, tlv_GetBuffer(h), size_t(tlv_GetLength(h)));
    void* r = tlv_CreateInstance();
    ASSERT_EQ(tlv_Init(r, uint32_t(tlv_GetLength(h)), buf), 0);
    uint32_t v = 0;
    ASSERT_EQ(tlv_GetUIntValueByTag(r, 4, &v), 0);
    EXPECT_EQ(v, 0xabcdef01u);
    char text[4];
    uint32_t size = sizeof(text);
    ASSERT_EQ(tlv_GetStrValueByTag(r, 2, &size, text), 0);
    EXPECT_EQ(size, 2u);
    uint32_t length = 0;
    void* value = nullptr;
    ASSERT_EQ(tlv_GetByTag(r, 3, &length, &value), 0);
    EXPECT_EQ(length, 21u);
    // The returned pointer leads into buf, not to a copy: 10 bytes of the first item and 8 of the
    // nest head. It is valid as long as buf is.
    EXPECT_EQ(value, static_cast<void*>(buf + 18));
    EXPECT_EQ(tlv_GetNextBySameTag(r, 3, &length, &value), -1);

    // The instance that was reading now writes to the same array, so its length starts at 0.
    ASSERT_EQ(tlv_SetBuffer(r, sizeof(buf), buf), 0);
    EXPECT_EQ(tlv_GetLength(r), 0);
    EXPECT_EQ(tlv_SetLength(r, 5), r);
    EXPECT_EQ(tlv_GetLength(r), 5);
    EXPECT_EQ(tlv_Reset(r), 0);
    EXPECT_EQ(buf[0], 0);

    tlv_DestroyInstance(r);
    tlv_DestroyInstance(h);
}

TEST(TlvExports, NullHandleIsRefused) {
    uint32_t v = 0;
    uint32_t size = 0;
    EXPECT_EQ(tlv_Init(nullptr, 4, nullptr), -1);
    EXPECT_EQ(tlv_SetTagUIntValue(nullptr, 1, 1), -1);
    EXPECT_EQ(tlv_GetUIntValueByTag(nullptr, 1, &v), -1);
    EXPECT_EQ(tlv_GetStrValueNextBySameTag(nullptr, 1, &size, nullptr), -1);
    EXPECT_EQ(tlv_GetBuffer(nullptr), nullptr);
    EXPECT_EQ(tlv_DestroyInstance(nullptr), nullptr);
}

TEST(BinToHexString, WritesLowerCaseAndNeedsRoomForTerminator) {
    const uint8_t data[] = {0x00, 0xab, 0x7f};
    // Three bytes give six digits, and the terminator makes seven.
    char text[7];
    EXPECT_FALSE(BinToHexString(data, 3, text, 6));
    ASSERT_TRUE(BinToHexString(data, 3, text, 7));
    EXPECT_STREQ(text, "00ab7f");
    EXPECT_FALSE(BinToHexString(nullptr, 3, text, 7));
}
