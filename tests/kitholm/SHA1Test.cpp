/*
 * Checks SHA-1 digests computed along three paths: one-shot calls, the CSHA1 object fed in pieces,
 * and the plain functions on a SHA1Context. Expected values come from fixed vectors, from
 * comparing one path with another, and from the sha1sum command, which the last test runs through
 * popen and so needs on the machine. The stepwise paths take input first and give the result last;
 * the state test pins what happens when input follows the result.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "hash/CSHA1.h"
#include "hash/SHA1.h"
#include "support/TempDir.h"

namespace {

std::string HexOf(const std::string& text) {
    // Must start as an empty string, because SHA1DigestHex appends to what is there; 41 is 40 hex
    // digits and the NUL.
    char szHex[41] = "";
    EXPECT_EQ(SHA1DigestHex(text.data(), text.size(), szHex), SHA1_SUCCESS);
    return szHex;
}

}  // namespace

TEST(SHA1, MatchesFips180TestVectors) {
    struct {
        std::string strInput;
        const char* szDigest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexOf(c.strInput), c.szDigest) << c.strInput.size();
}

TEST(SHA1, StepwiseInputAcrossBlockBoundariesGivesSameDigest) {
    // 64-byte blocks: lengths around 55/56/64 exercise the padding that spills into a second block.
    for (size_t nLen : {55u, 56u, 63u, 64u, 65u, 200u}) {
        std::string strData(nLen, 'x');
        // 7 is odd, so i * 7 repeats modulo 256 only after 256 bytes: no two of the up to 200
        // bytes are equal, and a lost or swapped one shows.
        for (size_t i = 0; i < nLen; ++i) strData[i] = static_cast<char>(i * 7);
        uint8_t whole[20], stepped[20];
        ASSERT_EQ(GetSHA1Digest(strData.data(), nLen, whole), SHA1_SUCCESS);
        CSHA1 sha;
        // 13 does not divide 64, so pieces straddle block edges: the fifth covers bytes 52 to 64.
        // For length 55 the last piece shrinks to 3 bytes.
        for (size_t i = 0; i < nLen; i += 13)
            ASSERT_EQ(sha.Input(strData.data() + i, std::min<size_t>(13, nLen - i)), 0);
        ASSERT_EQ(sha.Result(stepped), SHA1_SUCCESS);
        EXPECT_EQ(std::memcmp(whole, stepped, 20), 0) << nLen;
    }
}

TEST(SHA1, InputAfterResultIsAStateErrorUntilReset) {
    SHA1Context ctx;
    uint8_t d1[20], d2[20];
    SHA1Reset(&ctx);
    SHA1Input(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_EQ(SHA1Result(&ctx, d1), SHA1_SUCCESS);
    EXPECT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t*>("x"), 1), SHA1_STATE_ERROR);
    // The error sticks: a second late input and a second result fail too, until SHA1Reset clears
    // the context.
    EXPECT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t*>("y"), 1), SHA1_STATE_ERROR);
    EXPECT_EQ(SHA1Result(&ctx, d2), SHA1_STATE_ERROR);
    SHA1Reset(&ctx);
    SHA1Input(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_EQ(SHA1Result(&ctx, d2), SHA1_SUCCESS);
    EXPECT_EQ(std::memcmp(d1, d2, 20), 0);
}

TEST(SHA1, NullArgumentsAreRefused) {
    uint8_t d[20];
    EXPECT_EQ(SHA1Digest(nullptr, 3, d), SHA1_NULL);
    EXPECT_EQ(SHA1Digest("abc", 3, nullptr), SHA1_NULL);
    EXPECT_EQ(SHA1Input(nullptr, reinterpret_cast<const uint8_t*>("a"), 1), SHA1_NULL);
    EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), SHA1_SUCCESS);  // an empty input is no input
}

TEST(SHA1, HexAppendsLowerCaseToExistingText) {
    char szOut[64] = "key=";
    ASSERT_EQ(SHA1DigestHex("abc", 3, szOut), SHA1_SUCCESS);
    EXPECT_STREQ(szOut, "key=a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1, RandomDataInRandomChunksMatchesSha1sum) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::mt19937 gen(20261214);
    for (size_t nSize : {size_t(1), size_t(4095), size_t(3 * 1024 * 1024 + 17)}) {
        std::string strData(nSize, '\0');
        for (char& c : strData) c = static_cast<char>(gen());
        const std::string strPath = dir.path() + "/data.bin";
        // The temporary stream is closed at the end of this statement, so the data is on file
        // before sha1sum reads it.
        std::ofstream(strPath, std::ios::binary).write(strData.data(), std::streamsize(nSize));
        char szLine[128] = "";
        FILE* pPipe = popen(("sha1sum " + strPath).c_str(), "r");
        ASSERT_NE(pPipe, nullptr);
        ASSERT_NE(fgets(szLine, sizeof(szLine), pPipe), nullptr);
        pclose(pPipe);
        const std::string strWant(szLine, 40);

        // Chunks from 0 bytes to several blocks, so that the buffered tail,
        // whole blocks and both together all occur.
        CSHA1 sha;
        std::uniform_int_distribution<size_t> chunk(0, 300);
        for (size_t i = 0; i < nSize;) {
            // About one chunk in eight is multiplied by 61, up to 18300 bytes. A chunk of 0 leaves
            // i unchanged and the loop simply draws again.
            size_t n = std::min(nSize - i, gen() % 8 == 0 ? chunk(gen) * 61 : chunk(gen));
            ASSERT_EQ(sha.Input(strData.data() + i, n), SHA1_SUCCESS);
            i += n;
        }
        uint8_t digest[20];
        ASSERT_EQ(sha.Result(digest), SHA1_SUCCESS);
        char szHex[41];
        // szHex is uninitialised here: this function writes from the start of the buffer and does
        // not append as SHA1DigestHex does.
        SHA1DigestToHex(digest, szHex);
        EXPECT_EQ(szHex, strWant) << nSize;
        EXPECT_EQ(HexOf(strData), strWant) << nSize;
    }
}
