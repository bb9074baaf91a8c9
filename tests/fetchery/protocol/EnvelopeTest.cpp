/*
 * Checks the envelope that wraps content for both protocols: a magic number, the total length, a
 * header item with tag 1 and a content item with tag 2. Complete messages are compared with
 * expected bytes in the building direction, and damaged ones are parsed to see which code and text
 * each fault leaves. Control follows a fixed order: the header has to be parsed before the
 * content, because its command code decides which content class fits. Other tests cover capacity
 * limits, empty content and the reuse of one message object for several receptions.
 */
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBuilder.h"
#include "protocol/CDGMessage.h"
#include "protocol/CKRSMessage.h"
#include "protocol/DGCommands.h"
#include "protocol/KRSCommands.h"

using wire::Bytes;

namespace {
// Takes the message length and not the capacity, so unused space behind the message does not enter
// the comparison.
Bytes Built(const CMsgEnvelope& msg) {
    return Bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetMsgLength());
}
}  // namespace

TEST(DGEnvelope, RequestMatchesHandWrittenBytes) {
    const Bytes golden = {
        0x00, 0x00, 0x00, 0xEF, 0x00, 0x00, 0x00, 0x70,  // magic 239, total 112
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C,  // header item, 60
        0,    0,    0,    1,    0,    0,    0,    4,    0,    0,    0,    1,     //
        0,    0,    0,    2,    0,    0,    0,    4,    0,    0,    0,    0x79,  // 121
        0,    0,    0,    3,    0,    0,    0,    4,    0,    0,    0,    7,     // RequestID
        0,    0,    0,    4,    0,    0,    0,    4,    0,    0,    0,    0,     //
        0,    0,    0,    5,    0,    0,    0,    4,    0,    0,    0,    0x1E,  // command 30
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x1C,                          // content item, 28
        0,    0,    0,    1,    0,    0,    0,    0x14,                          // URLKey
        0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
        0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    CDGMsgHeader header;
    // Clear puts in the defaults, 272 for this field, so it has to run before the fields are set
    // or it would overwrite them.
    header.Clear();
    EXPECT_EQ(header.m_uiHeaderField2, 272u);
    header.m_uiHeaderField2 = 121;
    header.RequestID = 7;
    header.m_CmdOperationCode = 30;
    CDGGetDownloadInfo content;
    memset(content.URLKey, 0xAA, sizeof(content.URLKey));
    CDGMessage msg(5012);
    ASSERT_EQ(msg.Build(&header, &content), 0) << msg.GetErrorText();
    EXPECT_EQ(Built(msg), golden);
    // The content length covers the items inside the content item: 8 bytes of head and 20 of key.
    EXPECT_EQ(msg.GetContentLength(), 28u);
    // 8 bytes of magic and total, 68 of header item and 8 of content head come first. The total of
    // 112 is these 84 and the 28 of content, so it counts its own prefix too.
    EXPECT_EQ(msg.GetContentPointer(), msg.GetBuffer() + 84);
}

TEST(KRSEnvelope, RequestMatchesHandWrittenBytes) {
    Bytes key(20, 0x11);
    const Bytes golden = wire::Message(
        2799, wire::Cat({wire::Header(1, 121, 5, 0, 100),
                         wire::Item(2, wire::Cat({wire::Item(1, key), wire::Text(2, "Song")}))}));
    // 2799 is 0x0AEF and 239 is 0xEF, so both magics end in the same byte. The byte before it
    // tells the protocols apart, and a check of the last byte alone would confuse them.
    ASSERT_EQ(golden[3], 0xEF);
    ASSERT_EQ(golden[2], 0x0A);
    CKRSMsgHeader header;
    header.Clear();
    EXPECT_EQ(header.m_uiHeaderField2, 256u);
    header.m_uiHeaderField2 = 121;
    header.RequestID = 5;
    header.m_CmdOperationCode = 100;
    CKRSQueryMIPropInfo content;
    memset(content.MetaInfoKey, 0x11, 20);
    ASSERT_EQ(content.PropNameList.Add("Song"), 0);
    CKRSMessage msg(5012);
    ASSERT_EQ(msg.Build(&header, &content), 0) << msg.GetErrorText();
    EXPECT_EQ(Built(msg), golden);

    // The constructor takes a pointer to non-const, but golden is a const object, so the parse
    // must not write into the buffer.
    CKRSMessage in(const_cast<uint8_t*>(golden.data()), uint32_t(golden.size()));
    ASSERT_EQ(in.Parse(), 0) << in.GetErrorText();
    EXPECT_EQ(in.GetHeader()->RequestID, 5u);
    // The cast is right because the header carries command 100, for which the message creates this
    // class.
    auto* parsed = static_cast<CKRSQueryMIPropInfo*>(in.GetContent());
    ASSERT_EQ(parsed->PropNameList.GetCount(), 1u);
    EXPECT_STREQ(parsed->PropNameList.GetName(0), "Song");
}

// One faulty message with the error it should leave. Codes follow the stage that fails: 3 for the
// magic, 4 for sizes, 5 and 6 for the header item and its fields, 8 and 9 for the content item and
// its fields, 12 for an unknown command.
struct ParseErrorCase {
    const char* name;
    Bytes bytes;
    uint32_t capacity;  // 0: the bytes' own size
    // Chooses ParseHeader alone or the full Parse, so that a fault can be tied to its stage.
    bool parseHeaderOnly;
    int32_t code;
    const char* text;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class DGParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(DGParseErrors, ReportsCodeAndText) {
    ParseErrorCase c = GetParam();
    // The message reads the buffer in place, so the bytes are copied into a local that can be
    // changed and that outlives msg.
    Bytes bytes = c.bytes;
    // A capacity below the message's own size imitates a cut reception: the message in the table
    // with 40 has a total of 8 + 68 = 76.
    uint32_t capacity = c.capacity != 0 ? c.capacity : uint32_t(bytes.size());
    CDGMessage msg(bytes.data(), capacity);
    int result = c.parseHeaderOnly ? msg.ParseHeader() : msg.Parse();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(msg.GetErrorCode(), c.code);
    EXPECT_STREQ(msg.GetErrorText(), c.text);
}

// A valid header item for command 41 with request 3, shared by tests whose fault lies elsewhere.
const Bytes kOkHeader41 = wire::Header(1, 121, 3, 0, 41);

INSTANTIATE_TEST_SUITE_P(
    Envelope, DGParseErrors,
    ::testing::Values(
        ParseErrorCase{"KrsMagic", wire::Message(2799, kOkHeader41), 0, true, 3, ""},
        ParseErrorCase{
            "MtuPackage", {0x00, 0x00, 0x1B, 0x2A, 0, 0, 0, 1, 0, 0, 0, 3}, 0, true, 3, ""},
        ParseErrorCase{"TotalEight", {0, 0, 0, 0xEF, 0, 0, 0, 8, 0, 0, 0, 0}, 0, true, 4, ""},
        ParseErrorCase{"TotalBeyondBuffer", wire::Message(239, kOkHeader41), 40, true, 4, ""},
        ParseErrorCase{"ShortBuffer", {0, 0, 0, 0xEF}, 0, true, 4, ""},
        ParseErrorCase{"NoHeaderItem", wire::Message(239, wire::U32(2, 1)), 0, true, 5, ""},
        ParseErrorCase{"EmptyHeaderItem", wire::Message(239, wire::Item(1, {})), 0, true, 5, ""},
        ParseErrorCase{
            "HeaderWithoutTag4",
            wire::Message(239, wire::Item(1, wire::Cat({wire::U32(1, 1), wire::U32(2, 1),
                                                        wire::U32(3, 1), wire::U32(5, 41)}))),
            0, true, 6, "Parsing 4 failed"},
        ParseErrorCase{"NoContentItem", wire::Message(239, kOkHeader41), 0, false, 8, ""},
        ParseErrorCase{
            "UnknownCommand",
            wire::Message(239, wire::Cat({wire::Header(1, 1, 1, 0, 55), wire::Item(2, {})})), 0,
            false, 12, ""},
        ParseErrorCase{"ContentMissingField",
                       wire::Message(239, wire::Cat({kOkHeader41, wire::Item(2, wire::U32(1, 0))})),
                       0, false, 9, "Parsing URLsCount failed"}),
    [](const ::testing::TestParamInfo<ParseErrorCase>& info) {
        return std::string(info.param.name);
    });

TEST(DGEnvelope, ContentNeedsParsedHeaderAndMatchingCommand) {
    Bytes bytes = wire::Message(
        239,
        wire::Cat({kOkHeader41,
                   wire::Item(2, wire::Cat({wire::U32(1, 0), wire::U32(2, 0), wire::U32(3, 9)}))}));
    CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(msg.ParseContent(nullptr), -1);
    EXPECT_EQ(msg.GetErrorCode(), 11);
    EXPECT_STREQ(msg.GetErrorText(), "Please parse header firstly");

    ASSERT_EQ(msg.ParseHeader(), 0);
    CDGGetDownloadInfoRsp wrong;
    EXPECT_EQ(msg.ParseContent(&wrong), -1);
    EXPECT_EQ(msg.GetErrorCode(), 12);
    // The header's code comes first in the text and the code of the object passed in second.
    EXPECT_STREQ(msg.GetErrorText(), "ParseContent to un-matched CmdOperCode(41,31)");

    CDGQueryURLsRsp right;
    // The refused object did not spoil the parsed header, so a matching one can be tried without
    // parsing the header again.
    ASSERT_EQ(msg.ParseContent(&right), 0);
    EXPECT_EQ(right.URLGroupId, 9u);
    // The message points at the caller's object and makes no copy. As right is destroyed before
    // msg, msg cannot be its owner.
    EXPECT_EQ(msg.GetContent(), &right);
}

TEST(KRSEnvelope, DistinguishesMagicsAndCommands) {
    Bytes dg = wire::Message(239, wire::Header(1, 1, 1, 0, 100));
    CKRSMessage msg(dg.data(), uint32_t(dg.size()));
    EXPECT_EQ(msg.ParseHeader(), -1);
    EXPECT_EQ(msg.GetErrorCode(), 3);

    Bytes rsp = wire::Message(
        2799, wire::Cat({wire::Header(1, 1, 1, 0, 101), wire::Item(2, wire::U32(1, 0))}));
    CKRSMessage in(rsp.data(), uint32_t(rsp.size()));
    ASSERT_EQ(in.ParseHeader(), 0);
    // This class belongs to command 111, while the header says 101.
    CKRSQueryMIDPInfoRsp other;
    EXPECT_EQ(in.ParseContent(&other), -1);
    EXPECT_EQ(in.GetErrorCode(), 12);
    EXPECT_STREQ(in.GetErrorText(), "ParseContent to un-matched CmdOperCode(101,111)");

    Bytes unknown =
        wire::Message(2799, wire::Cat({wire::Header(1, 1, 1, 0, 99), wire::Item(2, {})}));
    CKRSMessage u(unknown.data(), uint32_t(unknown.size()));
    EXPECT_EQ(u.Parse(), -1);
    EXPECT_EQ(u.GetErrorCode(), 12);
    // An unknown command and a mismatched object share code 12. The text tells them apart: it is
    // empty here and names both codes above.
    EXPECT_STREQ(u.GetErrorText(), "");
}

TEST(DGEnvelope, BuildRefusesBadArgumentsWithoutWriting) {
    CDGMsgHeader header;
    header.Clear();
    header.m_CmdOperationCode = 30;
    CDGQueryURLs content;  // command 40
    CDGMessage msg(64);
    EXPECT_EQ(msg.Build(&header, &content), -1);
    EXPECT_EQ(msg.GetErrorCode(), 15);
    EXPECT_STREQ(msg.GetErrorText(), "m_CmdOperationCode not match<CDGMessage::Build>");
    // Byte 3 would hold 0xEF had the magic been written. It is still 0, so the codes are compared
    // before the buffer is touched.
    EXPECT_EQ(msg.GetBuffer()[3], 0);
    EXPECT_EQ(msg.Build(nullptr, &content), -1);
    EXPECT_STREQ(msg.GetErrorText(), "Parameter is NULL<CDGMessage::Build>");

    header.m_CmdOperationCode = 40;
    // The header now matches, which leaves the buffer size as the reason for refusal; 16 bytes is
    // already too small, as the limit is inclusive.
    CDGMessage tiny(16);
    EXPECT_EQ(tiny.Build(&header, &content), -1);
    EXPECT_EQ(tiny.GetErrorCode(), 15);
    EXPECT_STREQ(tiny.GetErrorText(), "m_pDataBuf==NULL or m_uiBufferLen<=16");

    CKRSMsgHeader kh;
    kh.Clear();
    CKRSClientSignOff off;
    CKRSMessage k(64);
    EXPECT_EQ(k.Build(&kh, &off), -1);
    EXPECT_STREQ(k.GetErrorText(), "m_CmdOperationCode not match<CKRSMessage::Build>");
}

TEST(DGEnvelope, MessageUsesAtMostCapacityMinusEight) {
    CDGMsgHeader header;
    header.Clear();
    header.m_CmdOperationCode = 90;
    CDGReportWarning content;
    // A 200-byte buffer holds a message of 192 bytes: 84 + 108 of content
    // items, which are 12 (DGRID) + 8 (ClientID) + 12 (UploadBytes) + 8 + n.
    const size_t n = 108 - 40;
    // memset adds no terminator, so the text's length rests on the array being zero behind it. n
    // is 68 here.
    memset(content.WarningInfo, 'w', n);
    CDGMessage msg(200);
    ASSERT_EQ(msg.Build(&header, &content), 0) << msg.GetErrorText();
    EXPECT_EQ(msg.GetMsgLength(), 192u);

    memset(content.WarningInfo, 'w', n + 1);
    CDGMessage over(200);
    // One more character would make 193 bytes. The text names WarningInfo, the last item and the
    // one that no longer fits.
    EXPECT_EQ(over.Build(&header, &content), -1);
    EXPECT_EQ(over.GetErrorCode(), 10);
    EXPECT_STREQ(over.GetErrorText(), "Build WarningInfo failed");
}

TEST(DGEnvelope, EmptyContentLiesAtByte84) {
    CDGMsgHeader header;
    header.Clear();
    header.m_CmdOperationCode = 101;
    CDGGUIAppDefinedRsp content;
    // Only ErrorCode: 12 bytes of content; an empty content is 84 bytes.
    Bytes bytes = wire::Message(239, wire::Cat({wire::Header(1, 1, 1, 0, 101), wire::Item(2, {})}));
    ASSERT_EQ(bytes.size(), 84u);
    CDGMessage msg(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(msg.ParseHeader(), 0);
    // This pointer is one past the end of the bytes, so it may be compared but not read while the
    // length is 0.
    EXPECT_EQ(msg.GetContentPointer(), bytes.data() + 84);
    EXPECT_EQ(msg.GetContentLength(), 0u);
    // No items to attach.
    EXPECT_EQ(msg.ParseContent(&content), -1);
    EXPECT_EQ(msg.GetErrorCode(), 14);
}

TEST(DGEnvelope, ReusedReceiveMessageKeepsContentOfSameCommand) {
    Bytes a = wire::Message(
        239, wire::Cat({wire::Header(1, 1, 1, 0, 81), wire::Item(2, wire::U32(1, 4))}));
    Bytes b = wire::Message(
        239, wire::Cat({wire::Header(1, 1, 2, 0, 81), wire::Item(2, wire::U32(1, 5))}));
    // The message starts without a buffer and is given one for each reception.
    CDGMessage msg(nullptr, 0);
    ASSERT_EQ(msg.SetBuffer(uint32_t(a.size()), a.data()), 0);
    ASSERT_EQ(msg.Parse(), 0);
    CDGMsgContent* first = msg.GetContent();
    ASSERT_EQ(msg.SetBuffer(uint32_t(b.size()), b.data()), 0);
    ASSERT_EQ(msg.Parse(), 0);
    // For the same command the content object is kept and filled again. A pointer taken after the
    // first parse therefore shows the second message's values: ErrorCode goes from 4 to 5.
    EXPECT_EQ(msg.GetContent(), first);
    EXPECT_EQ(static_cast<CDGClientSignOffRsp*>(first)->ErrorCode, 5u);
    EXPECT_EQ(msg.GetHeader()->RequestID, 2u);
}
