/*
 * Checks the content classes of the CDGMessage protocol, one per command code, from fields to wire
 * items and back. Two tables pair a command code with a function that fills a fresh content
 * object. The first table feeds a round trip through the envelope, and the second compares the
 * built items with bytes typed by hand, then parses those and builds them again. The remaining
 * tests cover optional fields, list and text limits, and the error text left behind by a failed
 * parse or build. Fill functions cast without a check, so the code in a table row and the class in
 * its function have to agree.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "RoundTrip.h"
#include "WireBuilder.h"
#include "protocol/CDGMessage.h"
#include "protocol/DGCommands.h"

using wire::Bytes;

namespace {

// One round trip: fill gets the object that NewContent made for cmd. Fields it does not set keep
// the values the constructor gave them.
struct DGCase {
    uint32_t cmd;
    std::function<void(CDGMsgContent*)> fill;
};

// The static_cast checks nothing at run time. T must be the class that the factory makes for the
// row's command code; another class would be undefined behaviour.
template <class T>
T* As(CDGMsgContent* p) {
    return static_cast<T*>(p);
}

void FillResource(CDGResourceInfo& r, uint32_t blocks) {
    // Assigning the other fields cannot change this flag, so it has to be cleared by hand along
    // with them.
    r.m_bEmpty = false;
    strcpy(r.FileName, "song.mp3");
    r.FileSizeGB = 1;
    r.FileSizeB = 2;
    r.BlockCount = blocks;
    // BlockCount is set first, since the loop takes its bound from the record. The fill byte i + 1
    // makes neighbouring hashes differ and keeps the first one from being all zero, which an
    // untouched hash could pass for.
    for (uint32_t i = 0; i < r.GetHashCount(); ++i) memset(r.BlockSHA[i], int(i + 1), 20);
}

// A command may appear more than once where an optional part is to be seen both present and
// absent: 11 with and without DGRID, 70 with and without a list element.
const DGCase kDGCases[] = {
    {10,
     [](CDGMsgContent* p) {
         auto* c = As<CDGRegisterDGI>(p);
         memset(c->DGI, 1, 20);
         strcpy(c->FileName, "a.mp3");
         c->FileSizeGB = 2;
         c->FileSizeB = 3;
         c->BlockCount = 3;
         // The hashes are filled with 0x40, 0x41 and 0x42, so two of them in the wrong order would
         // show.
         for (int i = 0; i < 3; ++i) memset(c->BlockSHA[i], 0x40 + i, 20);
     }},
    {11, [](CDGMsgContent* p) { As<CDGRegisterDGIRsp>(p)->DGRID = 77; }},
    {11, [](CDGMsgContent* p) { As<CDGRegisterDGIRsp>(p)->ErrorCode = 5; }},
    {20,
     [](CDGMsgContent* p) {
         auto* c = As<CDGRegisterURLMapping>(p);
         c->DGRID = 4;
         strcpy(c->URL, "http://h/x");
         strcpy(c->RefURL, "http://h/");
         // A negative value checks that the sign survives an item that carries 32 plain bits.
         c->URLType = -1;
         memset(c->URLKey, 9, 20);
     }},
    {21, [](CDGMsgContent* p) { As<CDGRegisterURLMappingRsp>(p)->ErrorCode = 201; }},
    {30, [](CDGMsgContent* p) { memset(As<CDGGetDownloadInfo>(p)->URLKey, 3, 20); }},
    {31,
     [](CDGMsgContent* p) {
         auto* c = As<CDGGetDownloadInfoRsp>(p);
         c->DGRID = 8;
         FillResource(c->DGResourceInfo, 4);
         // The count is a field of its own and does not follow from the list. It must not be 0
         // here, or the peers added below would be left out of the message.
         c->PeersCount = 2;
         c->PeerGroupID = 6;
         // AddItem returns the new element for filling in place. Each of the two peers sets a
         // different field, so elements that were mixed up would not compare equal.
         c->PeerList.AddItem()->ExternalIP = 0x7f000001;
         c->PeerList.AddItem()->NATType = 3;
     }},
    {40,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryURLs>(p);
         c->DGRID = 1;
         c->NeedURLCount = 5;
         c->URLGroupID = 2;
     }},
    {41,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryURLsRsp>(p);
         c->URLsCount = 2;
         c->URLGroupId = 3;
         // The first element has no RefURL and the second has one, which puts both forms of the
         // element into a single list.
         strcpy(c->URLList.AddItem()->URL, "http://a/1");
         CDGURLInfo* u = c->URLList.AddItem();
         strcpy(u->URL, "ftp://b/2");
         strcpy(u->RefURL, "http://b/");
     }},
    {50,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryPeers>(p);
         // Sixteen characters are the longest identifier that fits; seventeen are refused further
         // down.
         strcpy(c->ClientID, "0123456789abcdef");
         c->NeedPeerCount = 4;
     }},
    {51,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryPeersRsp>(p);
         c->PeersCount = 1;
         c->PeerList.AddItem()->ExternalPort = 16666;
     }},
    {60,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientSignOn>(p);
         strcpy(c->ClientID, "client");
         c->ExternalIP = 1;
         c->ExternalPort = 2;
         c->InstallTime = 3;
         c->Version = 210000001;
         c->ClientType = 5;
     }},
    {61,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientSignOnRsp>(p);
         c->ErrorCode = 300;
         c->HeartBeatInterval = 30;
         c->UpgradeType = 2;
         c->UpgradeVersion = 99;
         strcpy(c->DownloadURL, "http://up/pkg.exe");
         strcpy(c->PackageName, "pkg.exe");
     }},
    {70,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientHeartBeat>(p);
         strcpy(c->ClientID, "client");
         CDGUpdateDGIInfo* u = c->UpdateDGIList.AddItem();
         u->DGRID = 12;
         u->Action = 1;
         c->DownLoadByes = 1000;
     }},
    {70, [](CDGMsgContent* p) { strcpy(As<CDGClientHeartBeat>(p)->ClientID, "no-list"); }},
    {71, [](CDGMsgContent* p) { As<CDGClientHeartBeatRsp>(p)->MinFileSize = 3072; }},
    {80, [](CDGMsgContent* p) { As<CDGClientSignOff>(p)->UploadBytes = 5; }},
    {81, [](CDGMsgContent* p) { As<CDGClientSignOffRsp>(p)->ErrorCode = 1; }},
    {90, [](CDGMsgContent* p) { strcpy(As<CDGReportWarning>(p)->WarningInfo, "warn"); }},
    {100,
     [](CDGMsgContent* p) {
         auto* c = As<CDGGUIAppDefinedReq>(p);
         // The payload starts with a zero byte, so it is copied by size: strcpy would stop at
         // once. Two bytes and the seven letters of "payload" make 9, and the length field has to
         // be set to match.
         memcpy(c->AppDefinedMsg, "\x00\x01payload", 9);
         c->AppDefinedMsgLen = 9;
     }},
    {101, [](CDGMsgContent* p) { As<CDGGUIAppDefinedRsp>(p)->ErrorCode = 0; }},
};

// The test library finds this through argument-dependent lookup, so it has to stay in the
// namespace of DGCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DGCase& c, std::ostream* os) {
    *os << c.cmd;
}

class DGRoundTrip : public ::testing::TestWithParam<DGCase> {};

}  // namespace

TEST_P(DGRoundTrip, EveryFieldWrittenIsReadBack) {
    // NewContent hands over a raw pointer, which the test owns from here on.
    std::unique_ptr<CDGMsgContent> content(CDGMessage::NewContent(GetParam().cmd));
    ASSERT_NE(content, nullptr);
    GetParam().fill(content.get());
    ExpectRoundTrip<CDGMessage, CDGMsgHeader, CDGMsgContent>(content.get());
}

INSTANTIATE_TEST_SUITE_P(Commands, DGRoundTrip, ::testing::ValuesIn(kDGCases),
                         [](const ::testing::TestParamInfo<DGCase>& info) {
                             // Test names must be unique, and codes repeat in the table, so the
                             // index is added: the two rows for 11 become Cmd11_1 and Cmd11_2.
                             return "Cmd" + std::to_string(info.param.cmd) + "_" +
                                    std::to_string(info.index);
                         });

TEST(DGCommands, OptionalFieldsFollowTheirConditions) {
    // 11 without DGRID parses with 0; with DGRID 0 it is built as tag 1 only.
    CDGRegisterDGIRsp rsp;
    Bytes items = wire::U32(1, 0);
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.DGRID, 0u);
    // A DGRID of 0 and a missing DGRID are thus the same thing on the wire, and a receiver cannot
    // tell them apart.
    EXPECT_EQ(BuildItems(rsp), wire::U32(1, 0));

    // 20 with an empty RefURL: 5 items, URLType 2 by default.
    CDGRegisterURLMapping map;
    Bytes zeros(20, 0);
    // The empty URL is still written, as an item of length 0, while the empty RefURL is dropped
    // altogether.
    EXPECT_EQ(BuildItems(map), wire::Cat({wire::U32(1, 0), wire::Item(2, zeros), wire::Text(3, ""),
                                          wire::Item(4, zeros), wire::U32(5, 2)}));

    // 31 with PeersCount 0: tags 1 to 3 only, even with peers in the list.
    CDGGetDownloadInfoRsp info;
    // The list holds a peer although PeersCount stays 0, which shows that the count and not the
    // list decides whether the peer part is written.
    info.PeerList.AddItem();
    info.PeerGroupID = 3;
    EXPECT_EQ(BuildItems(info),
              wire::Cat({wire::U32(1, 0), wire::U32(2, 0), wire::Item(3, zeros)}));
    // ... and parses back with an empty resource record.
    Bytes infoItems = BuildItems(info);
    CDGGetDownloadInfoRsp parsed;
    ASSERT_EQ(ParseItems(parsed, infoItems), 0);
    EXPECT_TRUE(parsed.DGResourceInfo.IsEmpty());
    EXPECT_EQ(parsed.PeerList.GetCount(), 0u);
}

TEST(DGCommands, BlockHashesStopAt128) {
    CDGRegisterDGI reg;
    // Two more than the 128 hashes that are written. The count itself goes out unchanged.
    reg.BlockCount = 130;
    for (int i = 0; i < 128; ++i) memset(reg.BlockSHA[i], i, 20);
    Bytes items = BuildItems(reg);
    // BuildItems gives back an empty vector when the build fails.
    ASSERT_FALSE(items.empty());
    CMessage reader;
    ASSERT_EQ(reader.init(uint32_t(items.size()), items.data()), 0);
    uint32_t length = 0;
    uint8_t* value = nullptr;
    // Hash i is written under tag 6 + i, so the last one, index 127, has tag 133, and 134 must not
    // exist.
    EXPECT_EQ(reader.GetByTag(133, &length, &value), 0);
    EXPECT_EQ(value[0], 127);
    EXPECT_EQ(reader.GetByTag(134, &length, &value), -1);

    CDGRegisterDGI parsed;
    ASSERT_EQ(ParseItems(parsed, items), 0);
    // The parsed count is still 130 with 128 hashes behind it, so code that walks BlockSHA cannot
    // use BlockCount as its bound.
    EXPECT_EQ(parsed.BlockCount, 130u);
    EXPECT_EQ(parsed.BlockSHA[127][0], 127);

    // A block hash missing from the wire names its index and the count.
    Bytes cut = wire::Cat({wire::Item(1, Bytes(20, 1)), wire::Text(2, "f"), wire::U32(3, 0),
                           wire::U32(4, 0), wire::U32(5, 2), wire::Item(6, Bytes(20, 1))});
    EXPECT_EQ(ParseItems(parsed, cut), -1);
    // The index counts from 0 and the number after the slash is the count from the wire: tag 6
    // held hash 0, and tag 7 for hash 1 is missing.
    EXPECT_STREQ(parsed.GetErrorText(), "Parsing BlockSHA[1/2] failed");
}

TEST(DGCommands, ListLimitsAndTextLimitsFailTheParse) {
    // Makes one list element that has a URL and no RefURL.
    auto urlNest = [](const std::string& url) { return wire::Item(4, wire::Text(1, url)); };
    Bytes head = wire::Cat({wire::U32(1, 0), wire::U32(2, 8), wire::U32(3, 1)});

    Bytes eight = head;
    for (int i = 0; i < 8; ++i)
        eight = wire::Cat({eight, urlNest("http://u/" + std::to_string(i))});
    CDGQueryURLsRsp rsp;
    EXPECT_EQ(ParseItems(rsp, eight), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "Add CDGURLInfo fail in ParseForNestTag");
    // The eighth element fails the whole parse, but the seven before it stay in the list. After a
    // failure the object is therefore partly filled and not empty.
    EXPECT_EQ(rsp.URLList.GetCount(), 7u);

    Bytes longUrl = wire::Cat({head, urlNest(std::string(301, 'u'))});
    // rsp still holds the seven elements of the failed parse. That this parse gets as far as the
    // URL's length, and does not stop at a full list, shows that the list is emptied before
    // elements are added.
    EXPECT_EQ(ParseItems(rsp, longUrl), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "Parse pURLInfo->URL fail");

    Bytes noRef = wire::Cat({head, urlNest(std::string(300, 'u'))});
    // The head announces 8 URLs and one follows. The announced count is not compared with the
    // number of elements.
    ASSERT_EQ(ParseItems(rsp, noRef), 0);
    // 300 characters are the limit for a URL: this one is kept whole, while 301 failed above.
    EXPECT_EQ(strlen(rsp.URLList.GetItem(0)->URL), 300u);
    EXPECT_STREQ(rsp.URLList.GetItem(0)->RefURL, "");

    // A peer element without NATType.
    Bytes peers = wire::Cat({wire::U32(1, 0), wire::U32(2, 1), wire::U32(3, 1),
                             wire::Item(4, wire::Cat({wire::U32(1, 1), wire::U32(2, 2)}))});
    CDGQueryPeersRsp peerRsp;
    // Unlike RefURL in a URL element, NATType is required, so an element without it fails the
    // message.
    EXPECT_EQ(ParseItems(peerRsp, peers), -1);
    EXPECT_STREQ(peerRsp.GetErrorText(), "Parse pPeerInfo->NATType fail");

    // 51 heartbeat update list over 50.
    Bytes hb = wire::Text(1, "c");
    for (int i = 0; i < 51; ++i)
        hb =
            wire::Cat({hb, wire::Item(2, wire::Cat({wire::U32(1, uint32_t(i)), wire::U32(2, 0)}))});
    CDGClientHeartBeat heartBeat;
    // The list takes 50 elements, and the attempt to add one more ends the parse.
    EXPECT_EQ(ParseItems(heartBeat, hb), -1);
    EXPECT_STREQ(heartBeat.GetErrorText(), "Add CDGUpdateDGIInfo fail in ParseForNestTag");

    // A 17-character client identifier does not fit T(16).
    Bytes signOff =
        wire::Cat({wire::Text(1, std::string(17, 'c')), wire::U32(2, 0), wire::U32(3, 0)});
    CDGClientSignOff off;
    EXPECT_EQ(ParseItems(off, signOff), -1);
    EXPECT_STREQ(off.GetErrorText(), "Parsing ClientID failed");

    // A resource record with a child missing.
    Bytes res = wire::Cat({wire::U32(1, 0), wire::U32(2, 0), wire::Item(3, Bytes(20, 0)),
                           wire::Item(4, wire::Text(1, "f"))});
    CDGGetDownloadInfoRsp info;
    EXPECT_EQ(ParseItems(info, res), -1);
    // The text names the field inside the nested record, not the record: its error is passed up to
    // the content that holds it.
    EXPECT_STREQ(info.GetErrorText(), "Parsing FileSizeGB failed");
}

TEST(DGCommands, AppDefinedPayloadIsLimitedTo2048) {
    CDGGUIAppDefinedReq req;
    memset(req.AppDefinedMsg, 'p', sizeof(req.AppDefinedMsg));
    // One byte more than the limit; the build fails on the payload item itself.
    req.AppDefinedMsgLen = 2049;
    EXPECT_TRUE(BuildItems(req).empty());
    EXPECT_STREQ(req.GetErrorText(), "Build AppDefinedMsg failed");

    // The same object is built again after the failure, and correcting the length is enough for it
    // to succeed.
    req.AppDefinedMsgLen = 2048;
    Bytes items = BuildItems(req);
    // The payload item has 8 bytes of head and 2048 of data, and the length item takes 12. 2048 is
    // 0x0800, hence the 8, 0 at the end of the head checked below.
    ASSERT_EQ(items.size(), 8u + 2048 + 12);
    EXPECT_EQ(Bytes(items.begin(), items.begin() + 8), Bytes({0, 0, 0, 1, 0, 0, 8, 0}));
    EXPECT_EQ(Bytes(items.end() - 12, items.end()), wire::U32(2, 2048));

    Bytes tooLong = wire::Cat({wire::Item(1, Bytes(2049, 'p')), wire::U32(2, 2049)});
    CDGGUIAppDefinedReq parsed;
    // Here the two lengths agree with each other, so it is the limit on the payload that refuses
    // the message.
    EXPECT_EQ(ParseItems(parsed, tooLong), -1);
    EXPECT_STREQ(parsed.GetErrorText(), "Parsing AppDefinedMsg failed");

    // The length word may not claim more than the payload carried.
    Bytes lying = wire::Cat({wire::Item(1, Bytes(4, 'p')), wire::U32(2, 2000)});
    // 2000 is within the limit of 2048 but larger than the 4 bytes that came. If it were accepted,
    // readers of the payload would go on into bytes that were never received.
    EXPECT_EQ(ParseItems(parsed, lying), -1);
    EXPECT_STREQ(parsed.GetErrorText(), "Parsing AppDefinedMsgLen failed");
}

TEST(DGCommands, FactoryKnowsOnlyTheProtocolsCodes) {
    CDGMessage msg(64);
    for (uint32_t code : {55u, 91u, 0u, 1008u, 999u}) {
        // An unknown code gives null from the member function and also leaves error 12 in the
        // message. The static NewContent used below has no message to record an error in.
        EXPECT_EQ(msg.CreateContent(code), nullptr) << code;
        EXPECT_EQ(msg.GetErrorCode(), 12);
    }
    for (uint32_t code :
         {10u, 11u, 20u, 21u,  30u,  31u,   40u,   41u,   50u,   51u,   60u,   61u,   70u,  71u,
          80u, 81u, 90u, 100u, 101u, 1000u, 1001u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u}) {
        std::unique_ptr<CDGMsgContent> c(CDGMessage::NewContent(code));
        ASSERT_NE(c, nullptr) << code;
        // The object has to report the code it was made for, because building and parsing compare
        // it with the header's code.
        EXPECT_EQ(c->GetCmdOperationCode(), code);
    }
}

TEST(DGCommands, PeerListHoldsAtMost25) {
    // PeersCount says 26 while 25 peers follow, and the first parse still succeeds: the limit
    // applies to the elements, not to the number announced.
    Bytes items = wire::Cat({wire::U32(1, 0), wire::U32(2, 26), wire::U32(3, 1)});
    Bytes peer = wire::Item(4, wire::Cat({wire::U32(1, 1), wire::U32(2, 2), wire::U32(3, 3)}));
    for (int i = 0; i < 25; ++i) items = wire::Cat({items, peer});
    CDGQueryPeersRsp rsp;
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.PeerList.GetCount(), 25u);
    items = wire::Cat({items, peer});
    // The one further element is refused, although the announced 26 is now right.
    EXPECT_EQ(ParseItems(rsp, items), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "Add CDGPeerInfo fail in ParseForNestTag");
}

namespace {

// Each command filled with a distinct value per field, and the items its
// field table says it is written as, typed out here by hand.
struct DGWireCase {
    // Becomes the test's name, so it must be unique in the table and made of letters, digits or
    // underscores.
    const char* szName;
    uint32_t cmd;
    std::function<void(CDGMsgContent*)> fill;
    // The expected content items alone, without the envelope's magic, total and header.
    Bytes items;
};

// Makes a 20-byte item of one repeated byte, the size of the keys and hashes here.
Bytes B20(uint32_t tag, uint8_t b) {
    return wire::Item(tag, Bytes(20, b));
}

// Fields of the same size get different values within a row, so two swapped tags change the bytes.
// The expected side is written from literals and not read back from the object, or a wrong tag
// would agree with itself.
const DGWireCase kDGWireCases[] = {
    {"RegisterDGI", 10,
     [](CDGMsgContent* p) {
         auto* c = As<CDGRegisterDGI>(p);
         memset(c->DGI, 0xD1, 20);
         strcpy(c->FileName, "a.mp3");
         c->FileSizeGB = 2;
         // Four different bytes show the byte order, which a value such as 2 would show less
         // clearly.
         c->FileSizeB = 0x01020304;
         c->BlockCount = 2;
         memset(c->BlockSHA[0], 0xB0, 20);
         memset(c->BlockSHA[1], 0xB1, 20);
     },
     wire::Cat({B20(1, 0xD1), wire::Text(2, "a.mp3"), wire::U32(3, 2), wire::U32(4, 0x01020304),
                wire::U32(5, 2), B20(6, 0xB0), B20(7, 0xB1)})},
    {"RegisterDGIRsp", 11,
     [](CDGMsgContent* p) {
         As<CDGRegisterDGIRsp>(p)->ErrorCode = 3;
         As<CDGRegisterDGIRsp>(p)->DGRID = 0x0A0B0C0D;
     },
     wire::Cat({wire::U32(1, 3), wire::U32(2, 0x0A0B0C0D)})},
    {"RegisterURLMapping", 20,
     [](CDGMsgContent* p) {
         auto* c = As<CDGRegisterURLMapping>(p);
         c->DGRID = 7;
         memset(c->DGI, 0xD2, 20);
         strcpy(c->URL, "http://h/u");
         memset(c->URLKey, 0xE2, 20);
         // Expected as 0xFFFFFFFE, the two's complement of -2 in 32 bits.
         c->URLType = -2;
         strcpy(c->RefURL, "http://h/");
     },
     wire::Cat({wire::U32(1, 7), B20(2, 0xD2), wire::Text(3, "http://h/u"), B20(4, 0xE2),
                wire::U32(5, 0xFFFFFFFE), wire::Text(6, "http://h/")})},
    {"RegisterURLMappingRsp", 21, [](CDGMsgContent* p) { As<CDGRegisterURLMappingRsp>(p)->ErrorCode = 9; },
     wire::U32(1, 9)},
    {"GetDownloadInfo", 30, [](CDGMsgContent* p) { memset(As<CDGGetDownloadInfo>(p)->URLKey, 0xE3, 20); },
     B20(1, 0xE3)},
    {"GetDownloadInfoRsp", 31,
     [](CDGMsgContent* p) {
         auto* c = As<CDGGetDownloadInfoRsp>(p);
         c->ErrorCode = 1;
         c->DGRID = 2;
         memset(c->DGI, 0xD3, 20);
         CDGResourceInfo& r = c->DGResourceInfo;
         r.m_bEmpty = false;
         strcpy(r.FileName, "r.mp3");
         r.FileSizeGB = 4;
         r.FileSizeB = 5;
         r.BlockCount = 1;
         // In this nested record the hashes start at tag 5, not at 6 as in command 10. Its tags
         // are counted separately from those of the content around it.
         memset(r.BlockSHA[0], 0xC0, 20);
         c->PeersCount = 1;
         c->PeerGroupID = 6;
         CDGPeerInfo* peer = c->PeerList.AddItem();
         peer->ExternalIP = 0x7F000001;
         peer->ExternalPort = 16666;
         peer->NATType = 3;
     },
     wire::Cat({wire::U32(1, 1), wire::U32(2, 2), B20(3, 0xD3),
                wire::Item(4, wire::Cat({wire::Text(1, "r.mp3"), wire::U32(2, 4), wire::U32(3, 5),
                                         wire::U32(4, 1), B20(5, 0xC0)})),
                wire::U32(5, 1), wire::U32(6, 6),
                wire::Item(7, wire::Cat({wire::U32(1, 0x7F000001), wire::U32(2, 16666),
                                         wire::U32(3, 3)}))})},
    {"QueryURLs", 40,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryURLs>(p);
         c->DGRID = 1;
         c->NeedURLCount = 2;
         c->URLGroupID = 3;
     },
     wire::Cat({wire::U32(1, 1), wire::U32(2, 2), wire::U32(3, 3)})},
    {"QueryURLsRsp", 41,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryURLsRsp>(p);
         c->ErrorCode = 4;
         c->URLsCount = 2;
         c->URLGroupId = 5;
         // Both elements are written under the same tag 4, one after the other in the order they
         // were added. The first has no tag 2 inside, as its RefURL is empty.
         strcpy(c->URLList.AddItem()->URL, "http://a/1");
         CDGURLInfo* u = c->URLList.AddItem();
         strcpy(u->URL, "http://b/2");
         strcpy(u->RefURL, "http://b/");
     },
     wire::Cat({wire::U32(1, 4), wire::U32(2, 2), wire::U32(3, 5),
                wire::Item(4, wire::Text(1, "http://a/1")),
                wire::Item(4, wire::Cat({wire::Text(1, "http://b/2"), wire::Text(2, "http://b/")}))})},
    {"QueryPeers", 50,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryPeers>(p);
         c->DGRID = 8;
         strcpy(c->ClientID, "cid");
         c->NeedPeerCount = 9;
         c->PeerGroupID = 10;
     },
     wire::Cat({wire::U32(1, 8), wire::Text(2, "cid"), wire::U32(3, 9), wire::U32(4, 10)})},
    {"QueryPeersRsp", 51,
     [](CDGMsgContent* p) {
         auto* c = As<CDGQueryPeersRsp>(p);
         c->ErrorCode = 0;
         c->PeersCount = 1;
         c->PeerGroupId = 11;
         CDGPeerInfo* peer = c->PeerList.AddItem();
         peer->ExternalIP = 1;
         peer->ExternalPort = 2;
         peer->NATType = 3;
     },
     wire::Cat({wire::U32(1, 0), wire::U32(2, 1), wire::U32(3, 11),
                wire::Item(4, wire::Cat({wire::U32(1, 1), wire::U32(2, 2), wire::U32(3, 3)}))})},
    {"ClientSignOn", 60,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientSignOn>(p);
         // All sixteen characters are expected on the wire, with no terminator counted or sent.
         strcpy(c->ClientID, "0123456789abcdef");
         c->ExternalIP = 0xC0A80001;
         c->ExternalPort = 2;
         c->InstallTime = 3;
         c->Version = 210000001;
         c->ClientType = 5;
     },
     wire::Cat({wire::Text(1, "0123456789abcdef"), wire::U32(2, 0xC0A80001), wire::U32(3, 2),
                wire::U32(4, 3), wire::U32(5, 210000001), wire::U32(6, 5)})},
    {"ClientSignOnRsp", 61,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientSignOnRsp>(p);
         c->ErrorCode = 1;
         c->HeartBeatInterval = 30;
         c->UpdateInterval = 60;
         c->UpdateDGINumbers = 4;
         c->UpgradeType = -1;
         c->UpgradeVersion = 99;
         strcpy(c->DownloadURL, "http://up/p.exe");
         strcpy(c->PackageName, "p.exe");
     },
     wire::Cat({wire::U32(1, 1), wire::U32(2, 30), wire::U32(3, 60), wire::U32(4, 4),
                wire::U32(5, 0xFFFFFFFF), wire::U32(6, 99), wire::Text(7, "http://up/p.exe"),
                wire::Text(8, "p.exe")})},
    {"ClientHeartBeat", 70,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientHeartBeat>(p);
         strcpy(c->ClientID, "cid");
         // The element goes out as a nest with tag 2, between ClientID and the plain numbers,
         // whatever the order of the assignments here.
         CDGUpdateDGIInfo* u = c->UpdateDGIList.AddItem();
         u->DGRID = 12;
         u->Action = 1;
         c->ExternalIP = 2;
         c->ExternalPort = 3;
         c->UploadBytes = 4;
         c->DownLoadByes = 5;
     },
     wire::Cat({wire::Text(1, "cid"), wire::Item(2, wire::Cat({wire::U32(1, 12), wire::U32(2, 1)})),
                wire::U32(3, 2), wire::U32(4, 3), wire::U32(5, 4), wire::U32(6, 5)})},
    {"ClientHeartBeatRsp", 71,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientHeartBeatRsp>(p);
         c->ErrorCode = 1;
         c->HeartBeatInterval = 2;
         c->UpdateInterval = 3;
         c->UpdateDGINumbers = 4;
         c->MinFileSize = 3072;
     },
     wire::Cat({wire::U32(1, 1), wire::U32(2, 2), wire::U32(3, 3), wire::U32(4, 4),
                wire::U32(5, 3072)})},
    {"ClientSignOff", 80,
     [](CDGMsgContent* p) {
         auto* c = As<CDGClientSignOff>(p);
         strcpy(c->ClientID, "cid");
         c->UploadBytes = 6;
         c->DownLoadByes = 7;
     },
     wire::Cat({wire::Text(1, "cid"), wire::U32(2, 6), wire::U32(3, 7)})},
    {"ClientSignOffRsp", 81, [](CDGMsgContent* p) { As<CDGClientSignOffRsp>(p)->ErrorCode = 2; },
     wire::U32(1, 2)},
    {"ReportWarning", 90,
     [](CDGMsgContent* p) {
         auto* c = As<CDGReportWarning>(p);
         c->DGRID = 1;
         strcpy(c->ClientID, "cid");
         c->UploadBytes = 2;
         strcpy(c->WarningInfo, "warn");
     },
     wire::Cat({wire::U32(1, 1), wire::Text(2, "cid"), wire::U32(3, 2), wire::Text(4, "warn")})},
    {"GUIAppDefinedReq", 100,
     [](CDGMsgContent* p) {
         auto* c = As<CDGGUIAppDefinedReq>(p);
         // As above, the leading zero byte calls for a copy by size.
         memcpy(c->AppDefinedMsg, "\x00\x01xy", 4);
         c->AppDefinedMsgLen = 4;
     },
     wire::Cat({wire::Item(1, Bytes({0, 1, 'x', 'y'})), wire::U32(2, 4)})},
    {"GUIAppDefinedRsp", 101, [](CDGMsgContent* p) { As<CDGGUIAppDefinedRsp>(p)->ErrorCode = 5; },
     wire::U32(1, 5)},
};

// A fixture of its own gives this table its own parameter type, apart from that of the round
// trips.
class DGWireBytes : public ::testing::TestWithParam<DGWireCase> {};

void PrintTo(const DGWireCase& c, std::ostream* os) {
    *os << c.szName;
}

}  // namespace

// Round trips cannot see a field table misread the same way both ways.
TEST_P(DGWireBytes, BuildWritesTheFieldTableAndParseReadsIt) {
    std::unique_ptr<CDGMsgContent> content(CDGMessage::NewContent(GetParam().cmd));
    ASSERT_NE(content, nullptr);
    // The first half goes from fields to bytes and checks the writing side on its own.
    GetParam().fill(content.get());
    EXPECT_EQ(BuildItems(*content), GetParam().items);

    // A second, fresh object makes sure that nothing set by fill can hide a field that the parse
    // missed.
    std::unique_ptr<CDGMsgContent> parsed(CDGMessage::NewContent(GetParam().cmd));
    // The parameter is const and shared, so the parse works on a copy.
    Bytes items = GetParam().items;
    ASSERT_EQ(ParseItems(*parsed, items), 0) << parsed->GetErrorText();
    // Building again stands in for comparing fields class by class. A field that the parse skipped
    // would go out with its default value or not at all.
    EXPECT_EQ(BuildItems(*parsed), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(Commands, DGWireBytes, ::testing::ValuesIn(kDGWireCases),
                         [](const ::testing::TestParamInfo<DGWireCase>& info) {
                             return std::string(info.param.szName);
                         });
