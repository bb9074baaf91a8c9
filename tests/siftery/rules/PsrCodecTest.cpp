// The psrcodec tool, run as a child process on files in a temporary folder.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "RuleFileTestUtil.h"
#include "support/TempDir.h"

namespace {

// Runs the tool through the shell, so arguments are split at spaces and error text is dropped. The
// result is the tool's own exit code, or -1 if the shell did not exit normally, which keeps a
// crash apart from the codes 0, 1 and 2.
int RunCodec(const std::string& strArgs) {
    std::string strCommand = std::string(PSRCODEC_PATH) + " " + strArgs + " 2>/dev/null";
    int n = std::system(strCommand.c_str());
    return WIFEXITED(n) ? WEXITSTATUS(n) : -1;
}

class PsrCodecTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    std::string Path(const char* szName) { return m_dir / szName; }
    qvtest::TempDir m_dir;
};

}  // namespace

TEST_F(PsrCodecTest, EncodeThenDecodeGivesTheBytesBack) {
    // GBK text, CRLF and LF lines, a blank line, a NUL and no final line break.
    const std::string strPlain =
        std::string("[System]\r\nSiteIdentify=\xd2\xf4\xc0\xd6\r\n\nk=v\x80\xff") +
        std::string(1, '\0') + "end";
    ASSERT_TRUE(qvtest::WriteBytes(Path("plain.ini"), strPlain));
    ASSERT_EQ(RunCodec("encode " + Path("plain.ini") + " " + Path("a.psr")), 0);
    ASSERT_EQ(RunCodec("encode " + Path("plain.ini") + " " + Path("b.psr")), 0);
    std::string strA = qvtest::ReadBytes(Path("a.psr"));
    EXPECT_NE(strA, qvtest::ReadBytes(Path("b.psr")));  // fresh filler, even within one second
    // Only lowercase hex and line feeds may appear, so the carriage returns and the NUL of the
    // plain text must be stored encoded, not raw.
    EXPECT_EQ(strA.find_first_not_of("0123456789abcdef\n"), std::string::npos);

    ASSERT_EQ(RunCodec("decode " + Path("a.psr") + " " + Path("a.ini")), 0);
    ASSERT_EQ(RunCodec("decode " + Path("b.psr") + " " + Path("b.ini")), 0);
    EXPECT_EQ(qvtest::ReadBytes(Path("a.ini")), strPlain);
    EXPECT_EQ(qvtest::ReadBytes(Path("b.ini")), strPlain);

    // The same scrambled file stored with CRLF line ends decodes the same.
    std::string strCrlf;
    // Works on the copy read earlier, turning each stored line feed into CR LF and leaving the hex
    // digits alone.
    for (char c : strA) strCrlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(qvtest::WriteBytes(Path("crlf.psr"), strCrlf));
    ASSERT_EQ(RunCodec("decode " + Path("crlf.psr") + " " + Path("crlf.ini")), 0);
    EXPECT_EQ(qvtest::ReadBytes(Path("crlf.ini")), strPlain);
}

TEST_F(PsrCodecTest, Utf8TextGoesThroughGbkAndBack) {
    const std::string strUtf8 = "[System]\nSiteIdentify=音乐站\n";
    ASSERT_TRUE(qvtest::WriteBytes(Path("u.ini"), strUtf8));
    ASSERT_EQ(RunCodec("encode --from-utf8 " + Path("u.ini") + " " + Path("u.psr")), 0);
    ASSERT_EQ(RunCodec("decode " + Path("u.psr") + " " + Path("g.ini")), 0);
    // Decoding without an option must leave the bytes in GBK, which shows that the conversion
    // happened while encoding.
    EXPECT_EQ(qvtest::ReadBytes(Path("g.ini")), kitholm::Utf8ToGbk(strUtf8));
    ASSERT_EQ(RunCodec("decode --to-utf8 " + Path("u.psr") + " " + Path("back.ini")), 0);
    EXPECT_EQ(qvtest::ReadBytes(Path("back.ini")), strUtf8);
}

TEST_F(PsrCodecTest, RefusesLinesTheReaderCouldNotHoldAndBadArguments) {
    // The limit counts the whole line with its line feed: 2 + 4092 + 1 = 4095 bytes still pass,
    // while one more x makes 4096 and is refused.
    ASSERT_TRUE(qvtest::WriteBytes(Path("long.ini"), "k=" + std::string(4092, 'x') + "\n"));
    EXPECT_EQ(RunCodec("encode " + Path("long.ini") + " " + Path("long.psr")), 0);
    ASSERT_TRUE(qvtest::WriteBytes(Path("long.ini"), "k=" + std::string(4093, 'x') + "\n"));
    EXPECT_EQ(RunCodec("encode " + Path("long.ini") + " " + Path("long2.psr")), 1);
    // A missing input gives 1, the same code as a line that is too long.
    EXPECT_EQ(RunCodec("encode " + Path("absent.ini") + " " + Path("x.psr")), 1);
    // Code 2 is for a wrong command line. The long.ini named here still holds the refused line, so
    // getting 2 and not 1 shows that the option is rejected before the content counts.
    EXPECT_EQ(RunCodec("encode --to-utf8 " + Path("long.ini") + " " + Path("x.psr")), 2);
    EXPECT_EQ(RunCodec("mangle " + Path("long.ini") + " " + Path("x.psr")), 2);
}
