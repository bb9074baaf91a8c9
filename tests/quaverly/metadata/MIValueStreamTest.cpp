/*
 * Checks the tagged binary form in which TMIWriter stores integers, sizes, dates, booleans and GBK
 * text, and from which TMIReader takes them back. A value begins with a tag byte, and its numbers
 * follow with the low byte first. The tests fix the exact bytes written, read a sequence back, and
 * feed the reader hand-made bytes: other accepted forms, damaged text and lengths that run past
 * the data. Values carry no names, so the reads must follow the order of the writes.
 */
#include <gtest/gtest.h>

#include <string>

#include "quaverly/metadata/MIValueStream.h"

namespace {

// Appends byte by byte, so a zero stays in the string, where building it from a plain C literal
// would stop at the first one.
std::string Bytes(std::initializer_list<int> AList) {
    std::string s;
    for (int b : AList) s.push_back(static_cast<char>(b));
    return s;
}

// Integers take one, two or four bytes under 0x02, 0x03 and 0x04, whichever holds the signed
// value: 128 is over 127 and takes two, 40000 (0x9C40) is over 32767 and takes four.
TEST(MIValueStreamTest, WritesTheDocumentedBytes) {
    struct Case {
        const char* what;
        // Only lambdas without captures convert to a plain function pointer, so the 300 character
        // case builds its own string instead of using ascii300.
        void (*write)(TMIWriter&);
        std::string bytes;
    };
    const std::string ascii300(300, 'x');
    const Case cases[] = {
        {"127", [](TMIWriter& w) { w.WriteInteger(127); }, Bytes({0x02, 0x7F})},
        {"128", [](TMIWriter& w) { w.WriteInteger(128); }, Bytes({0x03, 0x80, 0x00})},
        {"40000", [](TMIWriter& w) { w.WriteInteger(40000); },
         Bytes({0x04, 0x40, 0x9C, 0x00, 0x00})},
        {"-1", [](TMIWriter& w) { w.WriteInteger(-1); }, Bytes({0x02, 0xFF})},
        {"-32768", [](TMIWriter& w) { w.WriteInteger(-32768); }, Bytes({0x03, 0x00, 0x80})},
        {"empty", [](TMIWriter& w) { w.WriteString(""); }, Bytes({0x06, 0x00})},
        {"300 ascii", [](TMIWriter& w) { w.WriteString(std::string(300, 'x')); },
         Bytes({0x0C, 0x2C, 0x01, 0x00, 0x00}) + ascii300},
        {"song in GBK", [](TMIWriter& w) { w.WriteString("\xB8\xE8"); },
         Bytes({0x14, 0x03, 0x00, 0x00, 0x00, 0xE6, 0xAD, 0x8C})},
        {"true", [](TMIWriter& w) { w.WriteBoolean(true); }, Bytes({0x09})},
        {"false", [](TMIWriter& w) { w.WriteBoolean(false); }, Bytes({0x08})},
        {"size 3 GiB", [](TMIWriter& w) { w.WriteSize(0xC0000000u); },
         Bytes({0x13, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        TMIWriter w;
        c.write(w);
        EXPECT_EQ(w.Data(), c.bytes) << c.what;
    }
}

TEST(MIValueStreamTest, ReadsBackEveryValue) {
    TMIWriter w;
    w.WriteInteger(-70000);
    w.WriteSize(0xFFFFFFFFu);
    w.WriteSize(5);
    w.WriteDateTime(39076.6042);
    w.WriteString("\xB8\xE8\xCA\xD6 ok");
    // 256 is one more than a one-byte length can count, so this text needs the long form.
    w.WriteString(std::string(256, 'a'));
    w.WriteBoolean(true);
    TMIReader r(w.Data().data(), w.Data().size());
    EXPECT_EQ(r.ReadInteger(), -70000);
    EXPECT_EQ(r.ReadSize(), 0xFFFFFFFFu);  // the writer's own 0x13 form
    EXPECT_EQ(r.ReadSize(), 5u);
    EXPECT_DOUBLE_EQ(r.ReadDateTime(), 39076.6042);
    EXPECT_EQ(r.ReadString(), "\xB8\xE8\xCA\xD6 ok");
    EXPECT_EQ(r.ReadString(), std::string(256, 'a'));
    EXPECT_TRUE(r.ReadBoolean());
    // Nothing left over shows that the reads together took exactly the bytes the writes made.
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(MIValueStreamTest, ReadsTheOtherAcceptedForms) {
    // UTF-16LE text, a date as whole days, any byte but 0x09 as false.
    std::string data = Bytes({0x12, 0x02, 0x00, 0x00, 0x00, 0x4C, 0x6B, 0x41, 0x00}) +
                       Bytes({0x03, 0x10, 0x27}) + Bytes({0x07});
    TMIReader r(data.data(), data.size());
    EXPECT_EQ(r.ReadString(),
              "\xB8\xE8"
              "A");
    // The bytes 10 27 under the two-byte integer tag are 0x2710, which is 10000 days and no time
    // of day.
    EXPECT_DOUBLE_EQ(r.ReadDateTime(), 10000.0);
    EXPECT_FALSE(r.ReadBoolean());
}

TEST(MIValueStreamTest, ATextReadsAlikeAfterACutOrBadOne) {
    // UTF-8 "歌" cut after two bytes, then whole; a lone UTF-16 high
    // surrogate, then "歌A": each later text as if read first.
    std::string data = Bytes({0x14, 0x02, 0x00, 0x00, 0x00, 0xE6, 0xAD}) +
                       Bytes({0x14, 0x03, 0x00, 0x00, 0x00, 0xE6, 0xAD, 0x8C}) +
                       Bytes({0x12, 0x01, 0x00, 0x00, 0x00, 0x3D, 0xD8}) +
                       Bytes({0x12, 0x02, 0x00, 0x00, 0x00, 0x4C, 0x6B, 0x41, 0x00});
    TMIReader r(data.data(), data.size());
    // Each byte of the cut character becomes one question mark, while the lone surrogate below is
    // a single unit and gives one.
    EXPECT_EQ(r.ReadString(), "??");
    EXPECT_EQ(r.ReadString(), "\xB8\xE8");
    EXPECT_EQ(r.ReadString(), "?");
    EXPECT_EQ(r.ReadString(),
              "\xB8\xE8"
              "A");
    EXPECT_EQ(GbkToUtf8(Utf8ToGbk("\xE6\xAD\x8C")), "\xE6\xAD\x8C");
}

TEST(MIValueStreamTest, RefusesBadTagsAndLengthsBeyondTheData) {
    // The UTF-16 count 0x7FFFFFFF means 0xFFFFFFFE bytes, so the length check must hold for the
    // doubled count too.
    const std::string bad[] = {
        Bytes({0x05, 0x01}),                         // unknown tag
        Bytes({0x13, 0, 0, 0, 0, 0, 0, 0, 0}),       // 0x13 is no integer
        Bytes({0x06, 0x05, 'a'}),                    // short text past the end
        Bytes({0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),  // huge length
        Bytes({0x12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),  // huge UTF-16 count
        Bytes({0x04, 0x01}),                         // integer cut short
    };
    for (const std::string& d : bad) {
        TMIReader r(d.data(), d.size());
        // The tag picks the read that must refuse. The 0x13 case has all its eight bytes, so there
        // the tag alone is the reason.
        EXPECT_THROW(
            {
                if (static_cast<uint8_t>(d[0]) == 0x04 || static_cast<uint8_t>(d[0]) == 0x13 ||
                    static_cast<uint8_t>(d[0]) == 0x05)
                    r.ReadInteger();
                else
                    r.ReadString();
            },
            EMIFormatError);
    }
    // Eight 0xFF bytes are -1 as a signed number: the tag and length are right, but a size cannot
    // be negative.
    std::string negative = Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    TMIReader r(negative.data(), negative.size());
    EXPECT_THROW(r.ReadSize(), EMIFormatError);
}

}  // namespace
