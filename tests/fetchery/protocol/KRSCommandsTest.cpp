/*
 * Exercises how KRS message contents are turned into tagged wire items and read back. Two tables
 * pair a command code with a lambda that fills the content; parameterised tests create that
 * content through CKRSMessage::NewContent, fill it, then either hand it to ExpectRoundTrip or
 * compare BuildItems with bytes typed by hand. The remaining tests work on single content objects:
 * they feed small item sequences to ParseItems and pin down list limits, error texts, default
 * values and fields written only under some conditions. The small nest helpers compose those
 * sequences, so the tag numbers in them are part of what is being asserted.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "RoundTrip.h"
#include "WireBuilder.h"
#include "protocol/CKRSMessage.h"
#include "protocol/KRSCommands.h"

using wire::Bytes;

namespace {

// One round-trip row. The lambda receives the base pointer made for cmd and must cast it to the
// concrete type belonging to that code, so the two members have to be changed together.
struct KRSCase {
    uint32_t cmd;
    std::function<void(CKRSMsgContent*)> fill;
};

// The cast is unchecked: naming a type other than the one NewContent made for the row's code
// compiles and then writes through the wrong layout, which is undefined behaviour rather than a
// test failure.
template <class T>
T* As(CKRSMsgContent* p) {
    return static_cast<T*>(p);
}

// Twenty bytes with no repeats, so a key that is shifted, cut short or reordered compares unequal.
// The length matches the 20 that the memcpy calls below copy.
const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Codes 10, 101 and 140 have two rows each, which puts the same content type through different
// states, such as a populated answer and an error answer for 101. A row's position ends up in its
// test name.
const KRSCase kKRSCases[] = {
    {10,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSRegisterMIInfo>(p);
         memcpy(c->MetaInfoKey, kKey, 20);
         c->MetaInfoType = 2;
         // The value consists of bytes above 0x7F, which puts non-ASCII text through the round
         // trip; plain char may be signed, so such bytes can be negative in the code handling
         // them.
         c->PropertyInfo.SetPropValue("SongName", "\xD2\xF4\xC0\xD6");
         c->PropertyInfo.SetPropValue("Singer", "s");
         c->DPInfo.AddDPItem("SongDownloadURL", 4096, "mp3", "http://h/a.mp3");
     }},
    {10, [](CKRSMsgContent* p) { As<CKRSRegisterMIInfo>(p)->MetaInfoType = 1; }},
    {11, [](CKRSMsgContent* p) { As<CKRSRegisterMIInfoRsp>(p)->ErrorCode = 3; }},
    {60,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSClientSignOn>(p);
         strcpy(c->ClientID, "client");
         c->Version = 210000001;
         c->ClientType = 4;
     }},
    {61,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSClientSignOnRsp>(p);
         c->HeartBeatInterval = 3;
         // A negative value checks that the sign survives the trip through an unsigned 32-bit
         // item.
         c->UpgradeType = -1;
         strcpy(c->PackageName, "p");
     }},
    {70, [](CKRSMsgContent* p) { As<CKRSClientHeartBeat>(p)->ExternalPort = 17777; }},
    {71, [](CKRSMsgContent* p) { As<CKRSClientHeartBeatRsp>(p)->ErrorCode = 310; }},
    {80, [](CKRSMsgContent* p) { strcpy(As<CKRSClientSignOff>(p)->ClientID, "c"); }},
    {81, [](CKRSMsgContent* p) { As<CKRSClientSignOffRsp>(p)->ErrorCode = 0; }},
    {100,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIPropInfo>(p);
         memcpy(c->MetaInfoKey, kKey, 20);
         c->PropNameList.Add("SongName");
         c->PropNameList.Add("Album");
     }},
    {101,
     [](CKRSMsgContent* p) {
         As<CKRSQueryMIPropInfoRsp>(p)->PropertyInfo.SetPropValue("Album", "x");
     }},
    {101, [](CKRSMsgContent* p) { As<CKRSQueryMIPropInfoRsp>(p)->ErrorCode = 5; }},
    {110,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIDPInfo>(p);
         strcpy(c->AttachFileName, "SongDownloadURL");
         c->StartIndex = 6;
     }},
    {111,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIDPInfoRsp>(p);
         c->MIDPInfo1.AddDPItem("a", 1, "mp3", "http://1");
         // The second list gets two entries against one in the first, with the name "b" repeated.
         // Download points are not merged by name, unlike the entries of a property list.
         c->MIDPInfo2.AddDPItem("b", 2, "wma", "http://2");
         c->MIDPInfo2.AddDPItem("b", 3, "wma", "http://3");
         c->NextDPInfoIndex = 9;
     }},
    {120,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubGuideCat>(p);
         strcpy(c->SourceSiteName, "site");
         strcpy(c->CategoryName, "cat");
         c->LastUpdateTime = 1000;
         c->StartPage = 2;
     }},
    {121,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubGuideCatRsp>(p);
         c->LastUpdateTime = 5;
         c->SubCategoryList.AddItem(1, 2, "child", 3);
         c->NextPage = 4;
     }},
    {130,
     [](CKRSMsgContent* p) {
         // The order index is the largest 32-bit value, so the upper end of the range is covered
         // too.
         As<CKRSModifySubGuideCat>(p)->ActionList.AddItem(2, 0xffffffffu, "new", 0);
     }},
    {131, [](CKRSMsgContent* p) { As<CKRSModifySubGuideCatRsp>(p)->ErrorCode = 2; }},
    {140,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubMetaInfo>(p);
         strcpy(c->SourceIdentify, "src");
         c->PropNameList.Add("SongName");
         c->StartPage = 3;
     }},
    {140, [](CKRSMsgContent* p) { As<CKRSQuerySubMetaInfo>(p)->CategoryType = 0; }},
    {141,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubMetaInfoRsp>(p);
         // AddItem returns a pointer to the entry held by the list, and properties are attached
         // through that pointer. The first property gets a name only, the second has its value
         // written straight into PropValue.
         SubMetaInfoItem* item = c->SubMetaInfoList.AddItem(kKey, 1, 7);
         item->AddPropInfo("SongName");
         strcpy(item->AddPropInfo("Singer")->PropValue, "v");
     }},
    {150,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSModifySubMetaInfo>(p);
         c->MetaInfoType = 1;
         c->SubMetaInfoList.AddItem(kKey, 3, 0xffffffffu)->AddPropInfo("A");
     }},
    {151, [](CKRSMsgContent* p) { As<CKRSModifySubMetaInfoRsp>(p)->ErrorCode = 0; }},
    {160, [](CKRSMsgContent* p) { strcpy(As<CKRSQuerySubSysCat>(p)->CategoryName, "sys"); }},
    {161,
     [](CKRSMsgContent* p) {
         As<CKRSQuerySubSysCatRsp>(p)->SubCategoryList.AddItem(0, 1, "x", 1);
     }},
    {170, [](CKRSMsgContent* p) { memset(As<CKRSADRReport>(p)->ADRContent, 'r', 512); }},
    {171, [](CKRSMsgContent* p) { As<CKRSADRReportRsp>(p)->ErrorCode = 0; }},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of KRSCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const KRSCase& c, std::ostream* os) {
    *os << c.cmd;
}

class KRSRoundTrip : public ::testing::TestWithParam<KRSCase> {};

// Builds one property as a nested item: the outer tag is chosen by the enclosing message, while
// name and value are tags 1 and 2 inside it.
Bytes PropNest(uint32_t tag, const std::string& name, const std::string& value) {
    return wire::Item(tag, wire::Cat({wire::Text(1, name), wire::Text(2, value)}));
}

// Size and URL are fixed because the limit tests vary only the name and the file type.
Bytes DPNest(uint32_t tag, const std::string& name, const std::string& type) {
    return wire::Item(tag, wire::Cat({wire::Text(1, name), wire::U32(2, 1), wire::Text(3, type),
                                      wire::Text(4, "http://x")}));
}

// Tag 4 is where the sub-category responses carry their list entries. The index serves as both
// order and name, so index 30 yields "c30", and an error text that quotes the entry shows exactly
// which one was refused.
Bytes CatNest(uint32_t index) {
    return wire::Item(4, wire::Cat({wire::U32(1, 0), wire::U32(2, index),
                                    wire::Text(3, "c" + std::to_string(index)), wire::U32(4, 0)}));
}

}  // namespace

TEST_P(KRSRoundTrip, EveryFieldWrittenIsReadBack) {
    std::unique_ptr<CKRSMsgContent> content(CKRSMessage::NewContent(GetParam().cmd));
    // ASSERT rather than EXPECT, since fill would otherwise dereference a null pointer when the
    // factory does not know the code.
    ASSERT_NE(content, nullptr);
    GetParam().fill(content.get());
    ExpectRoundTrip<CKRSMessage, CKRSMsgHeader, CKRSMsgContent>(content.get());
}

INSTANTIATE_TEST_SUITE_P(Commands, KRSRoundTrip, ::testing::ValuesIn(kKRSCases),
                         [](const ::testing::TestParamInfo<KRSCase>& info) {
                             // The row index keeps names unique, which GoogleTest requires: the
                             // two rows for code 10 become Cmd10_0 and Cmd10_1. Inserting a row in
                             // the middle therefore renames the tests after it.
                             return "Cmd" + std::to_string(info.param.cmd) + "_" +
                                    std::to_string(info.index);
                         });

// With a nonzero code in item 1, these responses are complete without their other items, in both
// directions.
TEST(KRSCommands, ErrorResponsesCarryErrorCodeAlone) {
    CKRSQueryMIPropInfoRsp rsp;
    Bytes items = wire::U32(1, 5);
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.PropertyInfo.GetCount(), 0u);
    // ErrorCode is still 5 from the parse, so the property added here must not reach the output.
    rsp.PropertyInfo.SetPropValue("ignored", "x");
    EXPECT_EQ(BuildItems(rsp), wire::U32(1, 5));

    CKRSQuerySubGuideCatRsp cat;
    Bytes failed = wire::U32(1, 1);
    ASSERT_EQ(ParseItems(cat, failed), 0);
    // The bytes held no item 3, yet the field reads 0xffffffff after a failed answer, not 0.
    EXPECT_EQ(cat.NextOrderIndex, 0xffffffffu);
}

TEST(KRSCommands, PropertyListKeepsOneItemPerNameIgnoringCase) {
    // Two spellings of one name collapse into a single entry and the later value wins; the lookup
    // with a third spelling finds it as well.
    Bytes items =
        wire::Cat({wire::U32(1, 0), PropNest(2, "Album", "first"), PropNest(2, "ALBUM", "second")});
    CKRSQueryMIPropInfoRsp rsp;
    ASSERT_EQ(ParseItems(rsp, items), 0);
    ASSERT_EQ(rsp.PropertyInfo.GetCount(), 1u);
    EXPECT_STREQ(rsp.PropertyInfo.FindPropItem("album")->PropValue, "second");

    // Six properties fit, P0 to P5, and P6 is the seventh. The object is reused on purpose to good
    // effect: had "Album" survived from the previous parse, P5 would already have been refused, so
    // the text naming P6 also shows that a parse starts from an empty list.
    Bytes seven = wire::U32(1, 0);
    for (int i = 0; i < 7; ++i)
        seven = wire::Cat({seven, PropNest(2, "P" + std::to_string(i), "v")});
    EXPECT_EQ(ParseItems(rsp, seven), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "AddPropItem(P6) fail in ParseForNestTag");

    // Case folding leaves GBK trail bytes alone: these two names differ.
    CKRSPropInfoList list;
    ASSERT_NE(list.AddPropItem("\x81\x41"), nullptr);
    ASSERT_NE(list.AddPropItem("\x81\x61"), nullptr);
    // 0x41 and 0x61 are 'A' and 'a' in ASCII, so folding byte by byte would treat both names as
    // equal and leave one entry.
    EXPECT_EQ(list.GetCount(), 2u);
}

TEST(KRSCommands, DownloadPointListsAreLimitedToThree) {
    // Two entries under tag 2 and three under tag 3 make five, which is accepted because the limit
    // of three applies to each list separately.
    Bytes items = wire::Cat({wire::U32(1, 0), DPNest(2, "a", "mp3"), DPNest(2, "a", "mp3"),
                             DPNest(3, "b", "mp3"), DPNest(3, "b", "mp3"), DPNest(3, "b", "mp3"),
                             wire::U32(4, 0)});
    CKRSQueryMIDPInfoRsp rsp;
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.MIDPInfo1.GetCount() + rsp.MIDPInfo2.GetCount(), 5u);

    // The fourth entry under the same tag is the one refused, hence the "d" in the error text.
    Bytes four = wire::Cat({wire::U32(1, 0), DPNest(2, "a", "mp3"), DPNest(2, "b", "mp3"),
                            DPNest(2, "c", "mp3"), DPNest(2, "d", "mp3"), wire::U32(4, 0)});
    EXPECT_EQ(ParseItems(rsp, four), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "AddDPItem(d) fail in ParseForNestTag");

    // The file type holds eight characters at most: nine fail, and the eight below pass on the
    // same object, so an earlier failure does not stick to it.
    Bytes longType = wire::Cat({wire::U32(1, 0), DPNest(2, "a", "123456789"), wire::U32(4, 0)});
    EXPECT_EQ(ParseItems(rsp, longType), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "Parse pDPItem->FileType fail");
    Bytes eightType = wire::Cat({wire::U32(1, 0), DPNest(2, "a", "12345678"), wire::U32(4, 0)});
    EXPECT_EQ(ParseItems(rsp, eightType), 0);
}

TEST(KRSCommands, SubCategoryListsAreLimitedToThirty) {
    // A response without categories is valid, and without item 5 NextPage reads 0.
    Bytes items = wire::Cat({wire::U32(1, 0), wire::U32(2, 0), wire::U32(3, 0)});
    CKRSQuerySubGuideCatRsp rsp;
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.NextPage, 0u);
    // Indexes 0 to 30 make 31 entries. The first thirty, 0 to 29, are taken and index 30 is
    // refused, which is why the text quotes 30 and c30.
    for (uint32_t i = 0; i < 31; ++i) items = wire::Cat({items, CatNest(i)});
    EXPECT_EQ(ParseItems(rsp, items), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "AddItem(30,c30) fail in ParseForNestTag");
}

TEST(KRSCommands, OptionalRequestFieldsFollowTheirConditions) {
    CKRSQuerySubMetaInfo q;
    // Type 2 leaves out item 2, the source identifier, while type 1 writes it even when it is
    // empty. Items 6 and 7 appear in neither case, since no property names were added and
    // StartPage was not set.
    q.CategoryType = 2;
    strcpy(q.CategoryName, "n");
    EXPECT_EQ(BuildItems(q),
              wire::Cat({wire::U32(1, 2), wire::Text(3, "n"), wire::U32(4, 0), wire::U32(5, 0)}));
    q.CategoryType = 1;
    EXPECT_EQ(BuildItems(q), wire::Cat({wire::U32(1, 1), wire::Text(2, ""), wire::Text(3, "n"),
                                        wire::U32(4, 0), wire::U32(5, 0)}));

    CKRSQuerySubGuideCat g;
    // Untouched, this request stops after item 3: LastUpdateTime and StartPage, items 4 and 5, are
    // left out. The query above differs in writing its LastUpdateTime as 0.
    EXPECT_EQ(BuildItems(g), wire::Cat({wire::Text(1, ""), wire::Text(2, ""), wire::U32(3, 0)}));
}

TEST(KRSCommands, PropertyNameListsAreLimited) {
    // The bytes of a code 100 request: the key, then seven names, n0 to n6, against a limit of
    // six.
    Bytes hundred = wire::Item(1, Bytes(kKey, kKey + 20));
    for (int i = 0; i < 7; ++i)
        hundred = wire::Cat({hundred, wire::Text(2, "n" + std::to_string(i))});
    CKRSQueryMIPropInfo q;
    EXPECT_EQ(ParseItems(q, hundred), -1);
    EXPECT_STREQ(q.GetErrorText(), "Parsing PropNameList failed, exceed limit KRS_MAX_MIPROPNUM=6");

    // A key with no names is refused as well, so the accepted range is one to six.
    Bytes none = wire::Item(1, Bytes(kKey, kKey + 20));
    EXPECT_EQ(ParseItems(q, none), -1);
    EXPECT_STREQ(q.GetErrorText(), "Parsing PropNameList failed");

    // Four names against a limit of three for this request. Item 5 is absent too, but the reported
    // error concerns the names, so its absence does not stop the parse earlier.
    Bytes sub = wire::Cat({wire::U32(1, 0), wire::Text(3, "c"), wire::U32(4, 0)});
    for (int i = 0; i < 4; ++i) sub = wire::Cat({sub, wire::Text(6, "n" + std::to_string(i))});
    CKRSQuerySubMetaInfo s;
    EXPECT_EQ(ParseItems(s, sub), -1);
    EXPECT_STREQ(s.GetErrorText(),
                 "Parsing PropNameList failed, exceed limit KRS_MAX_SUBMETAINFO_PROPNUM=3");

    // All six adds succeed, so the names read by the failed parse of seven are no longer in the
    // list. Equal names each take a slot.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(q.PropNameList.Add("p"), 0);
    EXPECT_EQ(q.PropNameList.Add("p"), -1);
}

TEST(KRSCommands, SubMetaInfoItemNestsEachPropertyAsOneChild) {
    CKRSModifySubMetaInfo m;
    // Type 0 leaves out item 2, which is why the expected bytes go from item 1 straight to item 3.
    m.CategoryType = 0;
    SubMetaInfoItem* item = m.SubMetaInfoList.AddItem(kKey, 3, 9);
    strcpy(item->AddPropInfo("A")->PropValue, "1");
    strcpy(item->AddPropInfo("B")->PropValue, "2");
    // The third property still fits and the fourth yields null, so callers that write through the
    // returned pointer depend on staying within three.
    EXPECT_NE(item->AddPropInfo("C"), nullptr);
    EXPECT_EQ(item->AddPropInfo("D"), nullptr);
    // Building follows this count, not what was added: lowering it from 3 to 2 drops "C", and only
    // "A" and "B" appear in the expected bytes.
    item->m_uiPropCount = 2;
    Bytes expected = wire::Cat(
        {wire::U32(1, 0), wire::Text(3, ""), wire::U32(4, 0),
         wire::Item(
             5, wire::Cat({wire::U32(1, 3), wire::U32(2, 9), wire::Item(3, Bytes(kKey, kKey + 20)),
                           wire::Item(4, wire::Cat({wire::Text(1, "A"), wire::Text(2, "1")})),
                           wire::Item(4, wire::Cat({wire::Text(1, "B"), wire::Text(2, "2")}))}))});
    EXPECT_EQ(BuildItems(m), expected);

    // Four properties in one item fail the parse.
    Bytes four = wire::Cat({wire::U32(1, 0), wire::Text(3, ""), wire::U32(4, 0)});
    Bytes children = wire::Cat({wire::U32(1, 3), wire::U32(2, 9), wire::Item(3, Bytes(20, 0))});
    for (int i = 0; i < 4; ++i)
        children = wire::Cat(
            {children, wire::Item(4, wire::Cat({wire::Text(1, "p"), wire::Text(2, "v")}))});
    // The item under tag 5 carries four tag 4 children, one more than an entry can hold, and that
    // fails the whole message instead of dropping the extra property.
    four = wire::Cat({four, wire::Item(5, children)});
    CKRSModifySubMetaInfo parsed;
    EXPECT_EQ(ParseItems(parsed, four), -1);
    EXPECT_STREQ(parsed.GetErrorText(),
                 "get PropInfo, pSubItem->AddPropInfo fail in ParseForNestTag");
}

TEST(KRSCommands, FactoryRefusesUnknownCodes) {
    CKRSMessage msg(64);
    EXPECT_EQ(msg.CreateContent(99), nullptr);
    // Refusal is reported twice, by the null result and by error code 12 left on the message.
    EXPECT_EQ(msg.GetErrorCode(), 12);
    EXPECT_EQ(msg.CreateContent(30), nullptr);
}

TEST(KRSCommands, SubMetaInfoListHoldsAtMost15) {
    Bytes items = wire::Cat({wire::U32(1, 0), wire::U32(2, 0), wire::U32(3, 0)});
    // An entry with action, order and key but no property children is valid. The same element is
    // appended repeatedly, so the count of 15 also shows that entries with equal keys are not
    // merged.
    Bytes element =
        wire::Item(4, wire::Cat({wire::U32(1, 3), wire::U32(2, 1), wire::Item(3, Bytes(20, 7))}));
    for (int i = 0; i < 15; ++i) items = wire::Cat({items, element});
    CKRSQuerySubMetaInfoRsp rsp;
    ASSERT_EQ(ParseItems(rsp, items), 0);
    EXPECT_EQ(rsp.SubMetaInfoList.GetCount(), 15u);
    // The sixteenth entry makes the parse fail; the list is not silently cut at 15.
    items = wire::Cat({items, element});
    EXPECT_EQ(ParseItems(rsp, items), -1);
    EXPECT_STREQ(rsp.GetErrorText(), "AddItem() fail in ParseForNestTag");
}

namespace {

// Each command filled with a distinct value per field, and the items its
// field table says it is written as, typed out here by hand.
struct KRSWireCase {
    // Used as the test name, so it must be unique in the table and hold only letters, digits or
    // underscores.
    const char* szName;
    uint32_t cmd;
    std::function<void(CKRSMsgContent*)> fill;
    // Serves twice: as the expected output of building and as the input for parsing.
    Bytes items;
};

// The tag is a parameter because the key sits at 1 in the requests but at 3 inside a sub meta info
// entry.
Bytes Key(uint32_t tag) {
    return wire::Item(tag, Bytes(kKey, kKey + 20));
}
Bytes Prop(uint32_t tag, const std::string& name, const std::string& value) {
    return wire::Item(tag, wire::Cat({wire::Text(1, name), wire::Text(2, value)}));
}
// Unlike DPNest, size and URL are parameters here, so that each field can carry a value of its
// own.
Bytes DP(uint32_t tag, const std::string& name, uint32_t size, const std::string& type,
         const std::string& url) {
    return wire::Item(tag, wire::Cat({wire::Text(1, name), wire::U32(2, size), wire::Text(3, type),
                                      wire::Text(4, url)}));
}
// Shared by three commands: the list sits under tag 4 in the responses 121 and 161 and under tag 3
// in the modify request 130, with the same inner layout.
Bytes SubCat(uint32_t tag, uint32_t action, uint32_t order, const std::string& name,
             uint32_t child) {
    return wire::Item(tag, wire::Cat({wire::U32(1, action), wire::U32(2, order),
                                      wire::Text(3, name), wire::U32(4, child)}));
}

// One row per code, with items in ascending tag order and a list written as the same tag repeated.
// Codes 81, 131 and 151 have rows only in kKRSCases.
const KRSWireCase kKRSWireCases[] = {
    {"RegisterMIInfo", 10,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSRegisterMIInfo>(p);
         memcpy(c->MetaInfoKey, kKey, 20);
         c->MetaInfoType = 2;
         c->PropertyInfo.SetPropValue("SongName", "s");
         c->DPInfo.AddDPItem("SongDownloadURL", 4096, "mp3", "http://h/a.mp3");
     },
     wire::Cat({Key(1), wire::U32(2, 2), Prop(3, "SongName", "s"),
                DP(4, "SongDownloadURL", 4096, "mp3", "http://h/a.mp3")})},
    {"RegisterMIInfoRsp", 11, [](CKRSMsgContent* p) { As<CKRSRegisterMIInfoRsp>(p)->ErrorCode = 3; },
     wire::U32(1, 3)},
    {"ClientSignOn", 60,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSClientSignOn>(p);
         strcpy(c->ClientID, "cid");
         c->ExternalIP = 1;
         c->ExternalPort = 2;
         c->InstallTime = 3;
         c->Version = 4;
         c->ClientType = 5;
     },
     wire::Cat({wire::Text(1, "cid"), wire::U32(2, 1), wire::U32(3, 2), wire::U32(4, 3),
                wire::U32(5, 4), wire::U32(6, 5)})},
    {"ClientSignOnRsp", 61,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSClientSignOnRsp>(p);
         c->ErrorCode = 0;
         c->HeartBeatInterval = 30;
         // Stored as a 32-bit two's complement pattern, so -1 is expected as 0xFFFFFFFF in item 3.
         c->UpgradeType = -1;
         c->UpgradeVersion = 7;
         strcpy(c->DownloadURL, "http://u/p");
         strcpy(c->PackageName, "p");
     },
     wire::Cat({wire::U32(1, 0), wire::U32(2, 30), wire::U32(3, 0xFFFFFFFF), wire::U32(4, 7),
                wire::Text(5, "http://u/p"), wire::Text(6, "p")})},
    {"ClientHeartBeat", 70,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSClientHeartBeat>(p);
         strcpy(c->ClientID, "cid");
         c->ExternalIP = 8;
         c->ExternalPort = 17777;
     },
     wire::Cat({wire::Text(1, "cid"), wire::U32(2, 8), wire::U32(3, 17777)})},
    {"ClientHeartBeatRsp", 71,
     [](CKRSMsgContent* p) {
         // Item 2 is expected although the error code is 1: this response is not cut short by an
         // error, unlike the property query response.
         As<CKRSClientHeartBeatRsp>(p)->ErrorCode = 1;
         As<CKRSClientHeartBeatRsp>(p)->HeartBeatInterval = 2;
     },
     wire::Cat({wire::U32(1, 1), wire::U32(2, 2)})},
    {"ClientSignOff", 80, [](CKRSMsgContent* p) { strcpy(As<CKRSClientSignOff>(p)->ClientID, "cid"); },
     wire::Text(1, "cid")},
    {"QueryMIPropInfo", 100,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIPropInfo>(p);
         memcpy(c->MetaInfoKey, kKey, 20);
         // Names are not wrapped in a container item; two names become two consecutive items with
         // tag 2, in the order they were added.
         c->PropNameList.Add("SongName");
         c->PropNameList.Add("Album");
     },
     wire::Cat({Key(1), wire::Text(2, "SongName"), wire::Text(2, "Album")})},
    {"QueryMIPropInfoRsp", 101,
     [](CKRSMsgContent* p) {
         // ErrorCode is not set here, and the expected item 1 of 0 relies on a new content
         // starting with 0. Any other value would suppress the property.
         As<CKRSQueryMIPropInfoRsp>(p)->PropertyInfo.SetPropValue("Album", "x");
     },
     wire::Cat({wire::U32(1, 0), Prop(2, "Album", "x")})},
    {"QueryMIDPInfo", 110,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIDPInfo>(p);
         memcpy(c->MetaInfoKey, kKey, 20);
         strcpy(c->AttachFileName, "SongDownloadURL");
         c->StartIndex = 6;
     },
     wire::Cat({Key(1), wire::Text(2, "SongDownloadURL"), wire::U32(3, 6)})},
    {"QueryMIDPInfoRsp", 111,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQueryMIDPInfoRsp>(p);
         c->MIDPInfo1.AddDPItem("a", 1, "mp3", "http://1");
         c->MIDPInfo2.AddDPItem("b", 2, "wma", "http://2");
         c->NextDPInfoIndex = 9;
     },
     wire::Cat({wire::U32(1, 0), DP(2, "a", 1, "mp3", "http://1"), DP(3, "b", 2, "wma", "http://2"),
                wire::U32(4, 9)})},
    {"QuerySubGuideCat", 120,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubGuideCat>(p);
         strcpy(c->SourceSiteName, "site");
         strcpy(c->CategoryName, "cat");
         c->StartOrderIndex = 1;
         c->LastUpdateTime = 1000;
         c->StartPage = 2;
     },
     wire::Cat({wire::Text(1, "site"), wire::Text(2, "cat"), wire::U32(3, 1), wire::U32(4, 1000),
                wire::U32(5, 2)})},
    {"QuerySubGuideCatRsp", 121,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubGuideCatRsp>(p);
         c->LastUpdateTime = 5;
         c->NextOrderIndex = 6;
         c->SubCategoryList.AddItem(1, 2, "child", 3);
         c->NextPage = 4;
     },
     wire::Cat({wire::U32(1, 0), wire::U32(2, 5), wire::U32(3, 6), SubCat(4, 1, 2, "child", 3),
                wire::U32(5, 4)})},
    {"ModifySubGuideCat", 130,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSModifySubGuideCat>(p);
         strcpy(c->SourceSiteName, "site");
         strcpy(c->CategoryName, "cat");
         c->ActionList.AddItem(2, 0xFFFFFFFFu, "new", 0);
     },
     wire::Cat({wire::Text(1, "site"), wire::Text(2, "cat"),
                SubCat(3, 2, 0xFFFFFFFFu, "new", 0)})},
    {"QuerySubMetaInfo", 140,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubMetaInfo>(p);
         // Type 1 is needed for item 2 to be written at all; with type 2 the source identifier set
         // below would not appear in the bytes.
         c->CategoryType = 1;
         strcpy(c->SourceIdentify, "src");
         strcpy(c->CategoryName, "cat");
         c->StartOrderIndex = 2;
         c->LastUpdateTime = 3;
         c->PropNameList.Add("SongName");
         c->StartPage = 4;
     },
     wire::Cat({wire::U32(1, 1), wire::Text(2, "src"), wire::Text(3, "cat"), wire::U32(4, 2),
                wire::U32(5, 3), wire::Text(6, "SongName"), wire::U32(7, 4)})},
    {"QuerySubMetaInfoRsp", 141,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubMetaInfoRsp>(p);
         c->LastUpdateTime = 1;
         c->NextOrderIndex = 2;
         SubMetaInfoItem* item = c->SubMetaInfoList.AddItem(kKey, 1, 7);
         // Tag 4 occurs at two levels here: the entry is item 4 of the response and the property
         // is item 4 of the entry. Tags have meaning only within their parent.
         strcpy(item->AddPropInfo("Singer")->PropValue, "v");
         c->NextPage = 3;
     },
     wire::Cat({wire::U32(1, 0), wire::U32(2, 1), wire::U32(3, 2),
                wire::Item(4, wire::Cat({wire::U32(1, 1), wire::U32(2, 7), Key(3),
                                         Prop(4, "Singer", "v")})),
                wire::U32(5, 3)})},
    {"ModifySubMetaInfo", 150,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSModifySubMetaInfo>(p);
         // As in the query, a type of 1 makes the source identifier part of the output; type 0
         // would leave item 2 out.
         c->CategoryType = 1;
         strcpy(c->SourceIdentify, "src");
         strcpy(c->CategoryName, "cat");
         c->MetaInfoType = 5;
         // With no property added, the entry ends after its key and has no item 4.
         c->SubMetaInfoList.AddItem(kKey, 3, 8);
     },
     wire::Cat({wire::U32(1, 1), wire::Text(2, "src"), wire::Text(3, "cat"), wire::U32(4, 5),
                wire::Item(5, wire::Cat({wire::U32(1, 3), wire::U32(2, 8), Key(3)}))})},
    {"QuerySubSysCat", 160,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubSysCat>(p);
         strcpy(c->CategoryName, "sys");
         c->StartOrderIndex = 1;
         c->LastUpdateTime = 2;
         c->StartPage = 3;
     },
     wire::Cat({wire::Text(1, "sys"), wire::U32(2, 1), wire::U32(3, 2), wire::U32(4, 3)})},
    {"QuerySubSysCatRsp", 161,
     [](CKRSMsgContent* p) {
         auto* c = As<CKRSQuerySubSysCatRsp>(p);
         c->LastUpdateTime = 1;
         c->NextOrderIndex = 2;
         c->SubCategoryList.AddItem(0, 1, "x", 1);
     },
     wire::Cat({wire::U32(1, 0), wire::U32(2, 1), wire::U32(3, 2), SubCat(4, 0, 1, "x", 1)})},
    {"ADRReport", 170, [](CKRSMsgContent* p) { strcpy(As<CKRSADRReport>(p)->ADRContent, "report"); },
     wire::Text(1, "report")},
    {"ADRReportRsp", 171, [](CKRSMsgContent* p) { As<CKRSADRReportRsp>(p)->ErrorCode = 4; },
     wire::U32(1, 4)},
};

// A fixture of its own, because a TestWithParam class is bound to one parameter type and these
// rows are KRSWireCase.
class KRSWireBytes : public ::testing::TestWithParam<KRSWireCase> {};

void PrintTo(const KRSWireCase& c, std::ostream* os) {
    *os << c.szName;
}

}  // namespace

// Round trips cannot see a field table misread the same way both ways.
TEST_P(KRSWireBytes, BuildWritesTheFieldTableAndParseReadsIt) {
    std::unique_ptr<CKRSMsgContent> content(CKRSMessage::NewContent(GetParam().cmd));
    ASSERT_NE(content, nullptr);
    GetParam().fill(content.get());
    // Compared with the hand-written bytes before any parsing, so that building is proven on its
    // own and can be used below to judge the parse.
    EXPECT_EQ(BuildItems(*content), GetParam().items);

    // A second, unfilled object, so that a field the parse fails to read cannot be covered up by
    // the value the lambda put there.
    std::unique_ptr<CKRSMsgContent> parsed(CKRSMessage::NewContent(GetParam().cmd));
    Bytes items = GetParam().items;
    ASSERT_EQ(ParseItems(*parsed, items), 0) << parsed->GetErrorText();
    // Rebuilding stands in for a comparison field by field. A value read into the wrong field
    // would come out under another tag or change the bytes, which works because the rows use
    // distinct values for neighbouring fields.
    EXPECT_EQ(BuildItems(*parsed), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(Commands, KRSWireBytes, ::testing::ValuesIn(kKRSWireCases),
                         [](const ::testing::TestParamInfo<KRSWireCase>& info) {
                             // No index is added here, so two rows with the same szName would
                             // clash.
                             return std::string(info.param.szName);
                         });
