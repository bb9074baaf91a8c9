#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "WireBuilder.h"
#include "protocol/CDGMessage.h"
#include "protocol/DGPeerMessages.h"
#include "protocol/PeerImages.h"

using wire::Bytes;

namespace {
Bytes PeerMessage(uint32_t cmd, const Bytes& items) {
    return wire::Message(239, wire::Cat({wire::Header(1, 121, 4, 0, cmd), wire::Item(2, items)}));
}

Bytes ClientID(const std::string& id) {
    Bytes v(17, 0);
    memcpy(v.data(), id.data(), id.size());
    return wire::Item(1, v);
}

uint32_t LE(const uint8_t* p) {
    return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

TEST(PeerMessages, ParseLeavesPointersIntoTheBuffer) {
    Bytes bytes = PeerMessage(1000, wire::Cat({ClientID("abc"), wire::U32(2, 7)}));
    CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(msg.Parse(), 0) << msg.GetErrorText();
    auto* peer = static_cast<CDGPeerMsg1000*>(msg.GetContent());
    EXPECT_STREQ(peer->GetClientID(), "abc");
    EXPECT_EQ(peer->GetVersion(), 7u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(peer->GetClientID()), bytes.data() + 84 + 8);
    peer->SetVersion(0x01020304);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), Bytes({1, 2, 3, 4}));
}

TEST(PeerMessages, ClientIDIsTerminatedInPlace) {
    Bytes bytes = PeerMessage(1007, wire::Item(1, Bytes(17, 'x')));
    CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(msg.Parse(), 0);
    EXPECT_EQ(strlen(static_cast<CDGPeerMsg1007*>(msg.GetContent())->GetClientID()), 16u);
}

TEST(PeerMessages, ShortOrMissingFieldsFailByName) {
    struct Case {
        uint32_t cmd;
        Bytes items;
        const char* text;
    } cases[] = {
        {1000, wire::Item(1, Bytes(16, 'a')), "Parsing ClientID failed"},
        {1000, ClientID("a"), "Parsing Version failed"},
        {1003, wire::Cat({ClientID("a"), wire::U32(2, 1), wire::U32(3, 1)}),
         "Parsing ChangeBitValue failed"},
        {1001, wire::Cat({ClientID("a"), wire::Item(2, Bytes(2775, 0))}),
         "Parsing DGResourceInfo failed"},
        {1002, wire::Cat({ClientID("a"), wire::U32(2, 1), wire::Item(3, Bytes(39, 0))}),
         "Parsing BitFieldMap failed"},
        {1005,
         wire::Cat({ClientID("a"), wire::U32(2, 1), wire::U32(3, 1), wire::U32(4, 1),
                    wire::Item(5, Bytes(131071, 0))}),
         "Parsing TransferData failed"},
    };
    for (const Case& c : cases) {
        Bytes bytes = PeerMessage(c.cmd, c.items);
        CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(msg.Parse(), -1) << c.cmd;
        EXPECT_EQ(msg.GetErrorCode(), 9);
        EXPECT_STREQ(msg.GetErrorText(), c.text);
    }
}

TEST(PeerMessages, ChangeBitValueReadsAnyNonZeroAsSet) {
    Bytes bytes = PeerMessage(
        1003, wire::Cat({ClientID("a"), wire::U32(2, 1), wire::U32(3, 9), wire::U32(4, 5)}));
    CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(msg.Parse(), 0);
    auto* peer = static_cast<CDGPeerMsg1003*>(msg.GetContent());
    EXPECT_TRUE(peer->GetChangeBitValue());
    EXPECT_EQ(peer->GetChangeBitNum(), 9u);
    peer->SetChangeBitValue(false);
    EXPECT_FALSE(peer->GetChangeBitValue());
}

TEST(PeerMessages, FormatInPlaceWritesImagesWithDeadPointersZeroed) {
    CDGMessage msg(5012);
    memset(msg.GetBuffer(), 0xCC, 5012);
    ASSERT_EQ(msg.FormatMessage(1001), 0) << msg.GetErrorText();
    msg.GetHeader()->m_uiHeaderField2 = 121;
    msg.GetHeader()->RequestID = 9;
    msg.GetHeader()->m_CmdOperationCode = 1001;
    auto* peer = static_cast<CDGPeerMsg1001*>(msg.GetContent());
    peer->SetClientID("client-id");
    ASSERT_EQ(msg.Build(), 0) << msg.GetErrorText();
    // 68 header + 8 + (25 + 2784 + 48 + 36) content + 8.
    EXPECT_EQ(msg.GetMsgLength(), 68u + 8 + 25 + 2784 + 48 + 36 + 8);

    Bytes bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetMsgLength());
    const Bytes header = wire::Header(1, 121, 9, 0, 1001);
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 76), header);
    CDGMessage in(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(in.Parse(), 0) << in.GetErrorText();
    auto* parsed = static_cast<CDGPeerMsg1001*>(in.GetContent());
    EXPECT_STREQ(parsed->GetClientID(), "client-id");

    const uint8_t* res = parsed->GetDGResourceInfo();
    EXPECT_EQ(res[0], 1);  // empty record
    for (int i = 1; i < 2776; ++i) ASSERT_EQ(res[i], 0) << i;

    const uint8_t* map = parsed->GetBitFieldMap();
    EXPECT_EQ(LE(map + 0), 0u);
    EXPECT_EQ(map[4], 0);
    EXPECT_EQ(LE(map + 8), 0u);  // the old buffer address
    EXPECT_EQ(LE(map + 12), 128u);
    EXPECT_EQ(LE(map + 16), 16u);
    EXPECT_EQ(LE(map + 20), 0u);
    const uint8_t* status = parsed->GetStatusBitMap();
    EXPECT_EQ(LE(status + 8), 0u);
    EXPECT_EQ(LE(status + 12), 32u);
    EXPECT_EQ(LE(status + 16), 4u);
}

TEST(PeerMessages, FormatFailsWhenAnItemDoesNotFit) {
    CDGMessage msg(200);
    EXPECT_EQ(msg.FormatMessage(1001), -1);
    EXPECT_EQ(msg.GetErrorCode(), 10);
    EXPECT_STREQ(msg.GetErrorText(), "Format DGResourceInfo failed");
    CDGMessage tiny(60);
    EXPECT_EQ(tiny.FormatMessage(1000), -1);
    EXPECT_STREQ(tiny.GetErrorText(), "uiHeaderLen is not valid<CDGMessage::FormatMessage>");
}

TEST(PeerImages, ResourceRecordAndBitMapsAtFixedOffsets) {
    CDGResourceInfo info;
    info.m_bEmpty = false;
    strcpy(info.FileName, "f.mp3");
    info.FileSizeGB = 1;
    info.FileSizeB = 0x01020304;
    info.BlockCount = 2;
    memset(info.BlockSHA[1], 0xAB, 20);
    uint8_t image[2776];
    WriteResourceInfoImage(info, image);
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(memcmp(image + 1, "f.mp3\0", 6), 0);
    EXPECT_EQ(LE(image + 204), 1u);
    EXPECT_EQ(Bytes(image + 208, image + 212), Bytes({4, 3, 2, 1}));
    EXPECT_EQ(LE(image + 212), 2u);
    EXPECT_EQ(image[216 + 20], 0xAB);

    image[212] = 0xff;  // a count beyond 128 keeps to the record's 128 hashes
    CDGResourceInfo back;
    ReadResourceInfoImage(image, back);
    EXPECT_STREQ(back.FileName, "f.mp3");
    EXPECT_EQ(back.GetHashCount(), 128u);
    EXPECT_EQ(back.BlockSHA[1][0], 0xAB);

    uint8_t bits[4] = {0x05, 0, 0, 0x80};
    uint8_t map[28];
    WriteBitMapImage(map, 32, bits);
    EXPECT_EQ(LE(map + 20), 3u);
    EXPECT_EQ(Bytes(map + 24, map + 28), Bytes(bits, bits + 4));
    uint8_t out[4] = {};
    uint32_t set = 0;
    ASSERT_TRUE(ReadBitMapImage(map, 32, out, &set));
    EXPECT_EQ(set, 3u);
    EXPECT_FALSE(ReadBitMapImage(map, 128, out, &set));
}
