/*
 * Checks the seed file that records the progress of a download: how a file size is split into
 * blocks and pieces, how the finished share is worked out, and how this state is stored and read
 * back. The expected file is built byte by byte from fixed offsets, so a change of layout shows
 * even if storing and reading still agree with each other. Damaged variants of the same bytes must
 * be refused. The header object supplies the folder and target name that locate the seed, so it is
 * set up before any store or read.
 */
#include "CDGISeedInfo.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first whatever the machine's byte order, so 262144 (0x00040000) becomes
// 00 00 04 00. The buffer must already reach past at + 3.
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Copies no terminator; the text ends properly only because the buffers are created filled with
// zeros.
void PutText(Bytes& b, size_t at, const char* sz) {
    std::memcpy(&b[at], sz, std::strlen(sz));
}

const char kPath[] = "/tmp/\xd2\xf4\xc0\xd6";  // a GBK folder name
const char kName[] = "song.mp3";
const char kURL[] = "http://example.com/song.mp3";
const char kFinalURL[] = "http://cdn.example.com/song.mp3";
const char kRefURL[] = "http://example.com/";

// The seed file of a 16,777,217-byte download, written out field by field
// from the file layout: 65 blocks of 256 KiB (the last one byte), block 0
// finished with its SHA-1 known, the last block finished.
Bytes GoldenSeed() {
    // A record holds three 4-byte numbers, a flag byte and a 20-byte SHA-1, 33 bytes in all. The
    // piece map follows: 262144 / 32768 = 8 pieces fit in one byte.
    const uint32_t kBlocks = 65, kRecord = 33 + 1;
    Bytes b(1463 + kBlocks * kRecord, 0);
    Put32(b, 0, 210);
    Put32(b, 4, 1463 + kBlocks * kRecord);  // the added-information section follows the blocks
    Put32(b, 8, 0);
    PutText(b, 12, kPath);
    PutText(b, 269, kName);
    Put32(b, 468, 1);
    for (int i = 0; i < 20; ++i) b[472 + i] = uint8_t(i + 1);
    Put32(b, 492, 0);
    // Block 0 has 8 finished pieces and the last block 1, out of 64 * 8 + 1 = 513. The division
    // rounds down, so 900 / 513 gives 1.
    Put32(b, 496, 9 * 100 / 513);  // 9 of 513 pieces
    Put32(b, 500, 0);
    PutText(b, 504, kURL);
    PutText(b, 805, kFinalURL);
    for (int i = 0; i < 20; ++i) b[1106 + i] = uint8_t(0xA0 + i);
    Put32(b, 1146, 16777217);
    PutText(b, 1150, kRefURL);
    Put32(b, 1451, 262144);
    Put32(b, 1455, 32768);
    Put32(b, 1459, kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        size_t at = 1463 + i * kRecord;
        Put32(b, at, i);
        Put32(b, at + 4, i * 262144);
        // 64 full blocks cover 16,777,216 bytes, which leaves a single byte for block 64.
        Put32(b, at + 8, i + 1 < kBlocks ? 262144 : 1);
        if (i == 0) {
            b[at + 12] = 1;
            std::memset(&b[at + 13], 0x55, 20);
            b[at + 33] = 0xFF;
        }
        // The last block has one piece, so only the lowest bit of its map may be set.
        if (i + 1 == kBlocks) b[at + 33] = 0x01;
    }
    return b;
}

// A missing file gives an empty result, which the size comparison in the caller then reports.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter damaged seed leaves no tail of the file before it. The stream
// closes on return, and the bytes are on file before the seed is read.
void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct SeedFixture : ::testing::Test {
    // Declared before the header, whose initialiser already needs the folder's path.
    qvtest::TempDir dir;
    CDGISeedHeaderInfo header{dir.path()};
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        header.SetTargetFileName(kName);
        header.SetTargetFilePath(kPath);
    }
    // The seed lies beside the download under the target name with .dgi added, so a header must
    // carry the same name to find it.
    std::string SeedPath() const { return dir.path() + "/song.mp3.dgi"; }
};

}  // namespace

TEST(CDGISeedInfoSplitTest, BlockSplitTable) {
    // The block size starts at 131072 and doubles until at most 128 blocks are needed. 16777216 /
    // 131072 is exactly 128; one byte more would need 129, so the size becomes 262144 and the
    // count 65. For 52428800 that size would still give 200 blocks, so 524288 is used with 100.
    struct {
        uint32_t size, blockSize, count, last;
    } cases[] = {
        {0, 131072, 0, 0},
        {1, 131072, 1, 1},
        {131072, 131072, 1, 131072},
        {131073, 131072, 2, 1},
        {16777216, 131072, 128, 131072},
        {16777217, 262144, 65, 1},
        {52428800, 524288, 100, 524288},
        {4294967295u, 33554432, 128, 33554431},
    };
    for (auto c : cases) {
        uint32_t bs, n, last;
        CDGISeedInfo::ComputeSplit(c.size, &bs, &n, &last);
        EXPECT_EQ(bs, c.blockSize) << c.size;
        EXPECT_EQ(n, c.count) << c.size;
        EXPECT_EQ(last, c.last) << c.size;
    }
    CDGISeedHeaderInfo header;
    CDGISeedInfo seed(&header, nullptr);
    // The largest 32-bit size is one byte short of 128 * 33554432, so the last piece of the last
    // block is 32767 bytes instead of 32768.
    ASSERT_EQ(seed.InitForBlock(4294967295u), 0);
    CDGBlockData* pLast = seed.GetBlockData(127);
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(pLast->GetPieceCount(), 1024u);
    EXPECT_EQ(pLast->GetPieceSize(1023), 32767u);
    // The sum is 4261445632, close to the top of the unsigned 32-bit range, so a signed offset
    // would turn negative here.
    EXPECT_EQ(pLast->GetPieceOffset(1), 127u * 33554432 + 32768);
    EXPECT_EQ(seed.GetBlockData(128), nullptr);
}

TEST(CDGISeedInfoSplitTest, PercentStays99WithOnePieceMissing) {
    CDGISeedHeaderInfo header;
    CDGISeedInfo seed(&header, nullptr);
    ASSERT_EQ(seed.InitForBlock(4294967295u), 0);
    for (uint32_t b = 0; b < 128; ++b)
        for (uint32_t p = 0; p < 1024; ++p)
            if (b != 5 || p != 7) seed.GetBlockData(b)->m_FinishedMap.SetBit(p, true);
    seed.UpdateFinishedPercent();
    // 131071 of 131072 pieces is 99.999 percent; rounding to the nearest number would report a
    // finished download too early.
    EXPECT_EQ(header.m_FinishedPercent, 99u);
    seed.GetBlockData(5)->m_FinishedMap.SetBit(7, true);
    seed.UpdateFinishedPercent();
    EXPECT_EQ(header.m_FinishedPercent, 100u);
    EXPECT_EQ(header.m_uiDownloadedBytes, 4294967295u);
}

TEST(CDGISeedInfoSplitTest, DownloadWithoutSizeFinishesByMark) {
    CDGISeedHeaderInfo header;
    CDGISeedInfo seed(&header, nullptr);
    ASSERT_EQ(seed.InitForBlock(0), 0);
    EXPECT_EQ(seed.GetBlockCount(), 0u);
    // Without a size there are no pieces to count, so the percentage stays 0 however many bytes
    // arrive. Only the mark ends the download, and the 70000 bytes received then become the file
    // size.
    header.m_uiDownloadedBytes = 70000;
    seed.UpdateFinishedPercent();
    EXPECT_EQ(header.m_FinishedPercent, 0u);
    seed.MarkFinishedWithoutSize();
    seed.UpdateFinishedPercent();
    EXPECT_EQ(header.m_FinishedPercent, 100u);
    EXPECT_EQ(seed.m_FileSize, 70000u);
}

TEST_F(SeedFixture, StoredSeedMatchesGoldenBytesAndReadsBack) {
    for (int i = 0; i < 20; ++i) header.m_URLKey[i] = uint8_t(i + 1);
    {
        CDGISeedInfo seed(&header, nullptr);
        std::strcpy(seed.m_URL, kURL);
        std::strcpy(seed.m_FinalURL, kFinalURL);
        for (int i = 0; i < 20; ++i) seed.m_FinalURLKey[i] = uint8_t(0xA0 + i);
        std::strcpy(seed.m_RefURL, kRefURL);
        ASSERT_EQ(seed.InitForBlock(16777217), 0);
        CDGBlockData* b0 = seed.GetBlockData(0);
        for (uint32_t p = 0; p < 8; ++p) b0->m_FinishedMap.SetBit(p, true);
        b0->m_bSHAKnown = true;
        std::memset(b0->m_SHA, 0x55, 20);
        seed.GetBlockData(64)->m_FinishedMap.SetBit(0, true);
        ASSERT_EQ(seed.StoreToFile(), 0);  // a first store records where added information goes
        // The second store writes that recorded offset into the header, where the expected bytes
        // have it at position 4.
        ASSERT_EQ(seed.StoreToFile(), 0);
    }
    Bytes golden = GoldenSeed();
    Bytes stored = ReadAll(SeedPath());
    ASSERT_EQ(stored.size(), golden.size());
    // Stops at the first difference, and the offset printed leads straight to the field concerned.
    for (size_t i = 0; i < golden.size(); ++i) ASSERT_EQ(stored[i], golden[i]) << "offset " << i;

    CDGISeedHeaderInfo readHeader(dir.path());
    readHeader.SetTargetFileName(kName);
    CDGISeedInfo seed(&readHeader, nullptr);
    ASSERT_EQ(seed.ReadFromFile(), 0);
    EXPECT_STREQ(readHeader.m_TargetFilePath, kPath);
    EXPECT_EQ(readHeader.m_AddedInfoOffset, golden.size());
    EXPECT_STREQ(seed.m_RefURL, kRefURL);
    EXPECT_EQ(seed.GetBlockCount(), 65u);
    EXPECT_EQ(readHeader.m_FinishedPercent, 1u);
    // Bytes are counted by real piece size: 8 * 32768 for block 0 and 1 for the last block, 262145
    // in all.
    EXPECT_EQ(readHeader.m_uiDownloadedBytes, 8u * 32768 + 1);
    EXPECT_TRUE(seed.GetBlockData(0)->m_bSHAKnown);
    // Idle pieces are block 1 onwards up to the last block's single piece.
    CDGIdleEmptyPieceItem* pHead = seed.GetIdlePieceList().Head();
    ASSERT_NE(pHead, nullptr);
    // Pieces are numbered through the whole file, 8 to a block. Block 0 holds 0 to 7 and the last
    // block's piece is 512, so the idle pieces form one run from 8 to 511.
    EXPECT_EQ(pHead->m_uiFromID, 8u);
    EXPECT_EQ(pHead->m_uiToID, 64u * 8 - 1);
    EXPECT_EQ(pHead->m_pNext, nullptr);
}

TEST_F(SeedFixture, OldVersionHeaderReadsBodyFromOffset500) {
    // The older header is one 4-byte field shorter, so the path starts at 8 instead of 12 and the
    // body at 500 instead of 504. After it come two URLs of 301 bytes, two 20-byte fields, the
    // file size, the referring URL, three split numbers and one 34-byte record.
    Bytes b(500 + 301 * 2 + 40 + 4 + 301 + 12 + 34, 0);
    Put32(b, 0, 100);
    Put32(b, 4, 0);
    PutText(b, 8, kPath);
    PutText(b, 265, kName);
    Put32(b, 464, 2);
    Put32(b, 492, 100);
    Put32(b, 496, 1);
    PutText(b, 500, kURL);
    size_t at = 500 + 301 + 301 + 20 + 20;
    Put32(b, at, 1);  // a file of one byte
    PutText(b, at + 4, kRefURL);
    at += 4 + 301;
    Put32(b, at, 131072), Put32(b, at + 4, 32768), Put32(b, at + 8, 1);
    at += 12;
    Put32(b, at, 0), Put32(b, at + 4, 0), Put32(b, at + 8, 1);
    b[at + 33] = 0x01;
    WriteAll(SeedPath(), b);

    CDGISeedHeaderInfo readHeader(dir.path());
    readHeader.SetTargetFileName(kName);
    CDGISeedInfo seed(&readHeader, nullptr);
    ASSERT_EQ(seed.ReadFromFile(), 0);
    EXPECT_EQ(readHeader.GetHeaderSize(), 500u);
    EXPECT_EQ(readHeader.m_AddedInfoOffset, 0u);
    EXPECT_EQ(readHeader.m_SyncStatus, 2u);
    EXPECT_STREQ(readHeader.m_TargetFileName, kName);
    EXPECT_STREQ(seed.m_URL, kURL);
    EXPECT_STREQ(seed.m_RefURL, kRefURL);
    EXPECT_EQ(readHeader.m_FinishedPercent, 100u);
    EXPECT_EQ(readHeader.m_NeedRegisterURLMapping, 1u);
    EXPECT_EQ(seed.WriteAddedInfoToFile(reinterpret_cast<const uint8_t*>("x"), 1), -1);
}

TEST_F(SeedFixture, DamagedSeedFilesAreRefused) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"cut in the header", [](Bytes& b) { b.resize(300); }},
        {"cut in the body", [](Bytes& b) { b.resize(1200); }},
        {"cut before the blocks", [](Bytes& b) { b.resize(1461); }},
        {"cut in the last map", [](Bytes& b) { b.resize(b.size() - 1); }},
        {"block count above the split", [](Bytes& b) { Put32(b, 1459, 66); }},
        {"block count above 128", [](Bytes& b) { Put32(b, 1459, 200); }},
        {"another block size", [](Bytes& b) { Put32(b, 1451, 131072); }},
        {"another piece size", [](Bytes& b) { Put32(b, 1455, 4096); }},
        {"a block record out of place", [](Bytes& b) { Put32(b, 1463 + 3 * 34 + 8, 1); }},
        {"unterminated target path", [](Bytes& b) { std::memset(&b[12], 'a', 257); }},
        {"target name with a folder part", [](Bytes& b) { std::memcpy(&b[269], "../x.mp3", 9); }},
        {"target name \"..\"", [](Bytes& b) { std::memcpy(&b[269], "..", 3); }},
        {"target name too long for a file name here",
         [](Bytes& b) {
             // 99 two-byte characters take 198 bytes, which with a terminator just fit the field
             // from 269 to 468. In UTF-8 the same characters need 297 bytes, more than the 255
             // that Linux allows in a file name.
             for (int i = 0; i < 198; i += 2) std::memcpy(&b[269 + i], "\xD6\xD0", 2);
         }},
        {"target name with a backslash", [](Bytes& b) { std::memcpy(&b[269], "a\\b.mp3", 8); }},
        {"unterminated URL", [](Bytes& b) { std::memset(&b[504], 'u', 301); }},
        {"bits beyond the piece count", [](Bytes& b) { b[b.size() - 1] = 0x03; }},
        {"percentage above 100", [](Bytes& b) { Put32(b, 496, 250); }},
        {"SHA flag not 0 or 1", [](Bytes& b) { b[1463 + 12] = 7; }},
        {"file size with another split", [](Bytes& b) { Put32(b, 1146, 1); }},
    };
    for (const Case& c : cases) {
        // Each case starts from intact bytes and changes one thing, so a refusal can only come
        // from that change.
        Bytes b = GoldenSeed();
        c.damage(b);
        WriteAll(SeedPath(), b);
        CDGISeedHeaderInfo readHeader(dir.path());
        readHeader.SetTargetFileName(kName);
        CDGISeedInfo seed(&readHeader, nullptr);
        EXPECT_EQ(seed.ReadFromFile(), -1) << c.what;
        // A refused read must not keep the file open, as the next case writes to the same path.
        EXPECT_FALSE(seed.IsSeedFileOpen()) << c.what;
    }
}

// 0x5C as the second byte of a GBK character is no folder separator.
TEST_F(SeedFixture, AGbkNameWithABackslashTrailByteReadsBack) {
    const char szName[] = "\xB9\x5C.mp3";
    CDGISeedHeaderInfo gbkHeader(dir.path());
    gbkHeader.SetTargetFileName(szName);
    {
        CDGISeedInfo seed(&gbkHeader, nullptr);
        ASSERT_EQ(seed.InitForBlock(70000), 0);
        ASSERT_EQ(seed.StoreToFile(), 0);
    }
    CDGISeedHeaderInfo readHeader(dir.path());
    readHeader.SetTargetFileName(szName);
    CDGISeedInfo seed(&readHeader, nullptr);
    // A check that looked at single bytes would refuse this name as it refuses a\b.mp3 above; the
    // lead byte 0xB9 has to be read together with the 0x5C after it.
    ASSERT_EQ(seed.ReadFromFile(), 0);
    EXPECT_STREQ(readHeader.m_TargetFileName, szName);
}

TEST_F(SeedFixture, AddedInformationNeedsAStoredSeedAndFitsTheBuffer) {
    CDGISeedInfo seed(&header, nullptr);
    ASSERT_EQ(seed.InitForBlock(1000), 0);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(seed.WriteAddedInfoToFile(data, 5), -1);  // never stored in this run
    ASSERT_EQ(seed.StoreToFile(), 0);
    ASSERT_EQ(seed.WriteAddedInfoToFile(data, 5), 0);
    ASSERT_EQ(seed.StoreToFile(), 0);  // a later store keeps the section
    uint8_t small[3];
    uint32_t len = 0;
    EXPECT_EQ(seed.ReadAddedInfoFromSeedFile(small, sizeof(small), &len), -1);
    // The length is reported even when the buffer is too small, so a caller can learn that 5 bytes
    // are needed and try again.
    EXPECT_EQ(len, 5u);
    CDGISeedHeaderInfo readHeader(dir.path());
    readHeader.SetTargetFileName(kName);
    CDGISeedInfo reread(&readHeader, nullptr);
    ASSERT_EQ(reread.ReadFromFile(), 0);
    uint8_t buf[16] = {};
    ASSERT_EQ(reread.ReadAddedInfoFromSeedFile(buf, sizeof(buf), &len), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(buf, data, 5), 0);

    // A damaged section offset only costs the section.
    Bytes b = ReadAll(SeedPath());
    Put32(b, 4, uint32_t(b.size() + 1000));
    WriteAll(SeedPath(), b);
    CDGISeedHeaderInfo damaged(dir.path());
    damaged.SetTargetFileName(kName);
    CDGISeedInfo third(&damaged, nullptr);
    // The block records are intact, so the read succeeds, and the offset pointing 1000 bytes past
    // the end is reset to 0, which stands for no section.
    ASSERT_EQ(third.ReadFromFile(), 0);
    EXPECT_EQ(damaged.m_AddedInfoOffset, 0u);
}
