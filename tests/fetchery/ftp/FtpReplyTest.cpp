// FTP replies as the command connection collects them: when a reply is whole,
// the passive-mode port and the SIZE answer.

#include "ftpconnection/FtpReply.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A multi-line reply opens with its code and a hyphen and is whole only once a line starts with
// that same code and a space. The returned length takes in every line up to there, with its CR LF:
// 13 + 10 + 11 = 34 for the three-line greeting.
TEST(FtpReply, WholeOnlyOnTheFinalLineOfItsCode) {
    struct Case {
        const char* szText;
        size_t nLength;  // 0: not whole
        int nCode;
    };
    const Case cases[] = {
        {"220 Ready\r\n", 11, 220},
        {"220 Ready", 0, 0},
        {"220-Welcome\r\n", 0, 0},
        {"220-Welcome\r\n220-more\r\n220 Ready\r\n", 34, 220},
        // The code and a space inside a line do not end the reply.
        {"220-Welcome to 220 land\r\n", 0, 0},
        {"220-Welcome\r\n 220 indented\r\n", 0, 0},
        {"220-Welcome\r\n 220 indented\r\n220 go\r\n", 36, 220},
        // Only the first reply counts; what follows stays for later.
        {"150 Opening\r\n226 Done\r\n", 13, 150},
        {"hello 220 \r\n", 0, 0},
        {"22 short\r\n", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        int nCode = 0;
        EXPECT_EQ(FtpReplyLength(c.szText, std::strlen(c.szText), &nCode), c.nLength) << c.szText;
        // The code is compared only for whole replies; what an unfinished one leaves in nCode is
        // not pinned down.
        if (c.nLength != 0) {
            EXPECT_EQ(nCode, c.nCode) << c.szText;
        }
    }
}

// The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. Refused are a
// count other than six, a number above 255, port 0 and a missing closing bracket.
TEST(FtpReply, PassivePortComesFromTheLastTwoNumbers) {
    struct Case {
        const char* szText;
        bool bOk;
        uint16_t usPort;
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (192,168,1,2,19,137).\r\n", true, 5001},
        {"227 Entering Passive Mode ( 10, 0, 0, 1, 0, 21 )\r\n", true, 21},
        {"227 (1,2,3,4,5)\r\n", false, 0},
        {"227 (1,2,3,4,5,6,7)\r\n", false, 0},
        {"227 (1,2,3,4,256,6)\r\n", false, 0},
        {"227 (1,2,3,4,0,0)\r\n", false, 0},
        {"227 (1,2,3,4,5,99999999999999999999999)\r\n", false, 0},
        {"227 Entering Passive Mode\r\n", false, 0},
        {"227 (1,2,3,4,5,6\r\n", false, 0},
    };
    for (const Case& c : cases) {
        uint16_t us = 0;
        EXPECT_EQ(FtpParsePasvPort(c.szText, std::strlen(c.szText), &us), c.bOk) << c.szText;
        if (c.bOk) {
            EXPECT_EQ(us, c.usPort) << c.szText;
        }
    }
}

TEST(FtpReply, SizeBeyondTwoGiBAndArgumentsWithLineBreaks) {
    uint64_t ull = 0;
    // 3 GiB, which a signed 32-bit integer cannot hold.
    ASSERT_TRUE(FtpParseSizeReply("213 3221225472\r\n", 16, &ull));
    EXPECT_EQ(ull, 3221225472ull);
    // Zero is a valid size, so only the return value tells success from failure.
    ASSERT_TRUE(FtpParseSizeReply("213 0\r\n", 7, &ull));
    EXPECT_EQ(ull, 0u);
    EXPECT_FALSE(FtpParseSizeReply("213 \r\n", 6, &ull));
    EXPECT_FALSE(FtpParseSizeReply("213", 3, &ull));
    EXPECT_TRUE(FtpArgumentIsSafe("/music/a b.mp3"));
    // The line break would end the FTP command early and make the rest a second command, here a
    // DELE.
    EXPECT_FALSE(FtpArgumentIsSafe("/a.mp3\r\nDELE /b"));
    EXPECT_FALSE(FtpArgumentIsSafe("x\n"));
}

}  // namespace
