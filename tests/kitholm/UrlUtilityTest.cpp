/*
 * Pins how URLs are canonicalised, escaped, unescaped, combined and prepared for the log, mostly
 * with tables of input, flags and expected text. Two helpers wrap the escape and canonicalise
 * calls and turn their buffers into strings. Several tests check the size protocol too: a call
 * that lacks room fails and reports the length it needs. Expected bytes above 0x7F are GBK, which
 * the numeric references are converted to.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "url/UrlUtility.h"

namespace {

// Runs UrlEscape with the given capacity in a buffer 8 bytes larger. A failure comes back as an
// empty string, so pOk is needed to tell it from an empty result.
std::string Escape(const char* szIn, uint32_t uiFlags, uint32_t uiCapacity = 1024,
                   bool* pOk = nullptr) {
    std::string strOut(uiCapacity + 8, 'Z');
    uint32_t uiLength = 0;
    bool bOk = UrlEscape(szIn, strOut.data(), &uiLength, uiCapacity, uiFlags);
    if (pOk != nullptr) *pOk = bOk;
    // Index uiCapacity is the first byte the call may not touch; it must still hold the fill
    // letter.
    EXPECT_EQ(strOut[uiCapacity], 'Z') << "wrote past the capacity";
    return bOk ? std::string(strOut.c_str()) : std::string();
}

std::string Canonical(const char* szIn, uint32_t uiFlags, bool* pOk = nullptr) {
    char szOut[1024];
    // Goes in as the size of the buffer and, when that is too small, comes back as the size
    // needed.
    uint32_t uiCapacity = sizeof(szOut);
    bool bOk = UrlCanonicalize(szIn, szOut, &uiCapacity, uiFlags);
    if (pOk != nullptr) *pOk = bOk;
    return bOk ? std::string(szOut) : std::string("<fail>");
}

}  // namespace

TEST(UrlUtility, CanonicalizeHandlesDotSegmentsAndBackslashes) {
    // In the first row the backslash becomes a slash, "c/.." cancels out and the space turns into
    // %20. Numeric references are decoded as well: 20013 becomes the GBK bytes D6 D0. With flags 0
    // high bytes are escaped, with URLFLAG_SPACES_ONLY they stay, and with URLFLAG_QUERY_RAW
    // escaping stops at the question mark.
    struct {
        const char* szIn;
        uint32_t uiFlags;
        const char* szExpect;
    } cases[] = {
        {"http://h/a b\\c/../d.mp3", URLFLAG_SPACES_ONLY, "http://h/a%20b/d.mp3"},
        {"http://h/../x", URLFLAG_SPACES_ONLY, "http://h/../x"},  // never climbs above the host
        {"http://h/a/./b", URLFLAG_SPACES_ONLY, "http://h/a/b"},
        {"http://h/a/b/..", URLFLAG_SPACES_ONLY, "http://h/a/"},
        {"http://h/a/b/../../c", URLFLAG_SPACES_ONLY, "http://h/c"},
        {"http://h/a/.hidden/..x", URLFLAG_SPACES_ONLY, "http://h/a/.hidden/..x"},
        {"http://h/a/../b", URLFLAG_SPACES_ONLY | URLFLAG_NO_DOT_SEGMENTS, "http://h/a/../b"},
        {"http://h/\xD2\xF4.mp3", URLFLAG_SPACES_ONLY, "http://h/\xD2\xF4.mp3"},
        {"http://h/\xD2\xF4 x.mp3", 0, "http://h/%d2%f4%20x.mp3"},
        {"file:\\\\C:\\dir\\a.mp3", URLFLAG_SPACES_ONLY,
         "file://C:\\dir\\a.mp3"},  // after "file:" only the first 7 bytes fold
        {"a\\b/c", 0, "a%5cb/c"},   // no scheme: '\' stays (and is escaped)
        {"http://h/x?a=1&b=&#20013;", URLFLAG_SPACES_ONLY, "http://h/x?a=1&b=\xD6\xD0"},
        {"http://h/a b?c d", URLFLAG_QUERY_RAW, "http://h/a%20b?c d"},
    };
    for (const auto& c : cases) EXPECT_EQ(Canonical(c.szIn, c.uiFlags), c.szExpect) << c.szIn;
}

TEST(UrlUtility, CanonicalizeRefusesControlBytesAndReportsNeededSize) {
    // A reference that decodes to CR LF must not reach a request line.
    bool bOk = true;
    Canonical("http://h/a&#13;&#10;Host: evil", URLFLAG_SPACES_ONLY, &bOk);
    EXPECT_FALSE(bOk);
    Canonical("http://h/a\tb", URLFLAG_SPACES_ONLY, &bOk);
    EXPECT_FALSE(bOk);

    char szOut[8];
    uint32_t uiCapacity = sizeof(szOut);
    EXPECT_FALSE(UrlCanonicalize("http://h/long", szOut, &uiCapacity, 0));
    // 13 characters and the NUL.
    EXPECT_EQ(uiCapacity, 14u);
}

TEST(UrlUtility, EscapeFlags) {
    // With flags 0 a percent sign stays as it is, so text that is already escaped is not escaped
    // twice; URLFLAG_ESCAPE_PERCENT turns it into %25. URLFLAG_NONPRINTABLE_ONLY still escapes the
    // space but leaves < and > alone. URLFLAG_DECODE reverses the direction: %4a becomes J.
    struct {
        const char* szIn;
        uint32_t uiFlags;
        const char* szExpect;
    } cases[] = {
        {"\xC4 %", 0, "%c4%20%"},
        {"a%b", URLFLAG_ESCAPE_PERCENT, "a%25b"},
        {"a\nb c", URLFLAG_NONPRINTABLE_ONLY, "a%0ab%20c"},
        {"a<b>", URLFLAG_NONPRINTABLE_ONLY, "a<b>"},
        {"a b<", URLFLAG_SPACES_ONLY, "a%20b<"},
        {"a b", URLFLAG_NO_ENCODE, "a b"},
        {"%41%4a%zz%4", URLFLAG_DECODE,
         "AJ%zz%4"},  // '%' without two digits stays, never reads past the end
        {"ab%", URLFLAG_DECODE, "ab%"},
        {"!'()*-._~:/", 0, "!'()*-._~:/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Escape(c.szIn, c.uiFlags), c.szExpect) << c.szIn;
}

TEST(UrlUtility, EscapeReportsNeededLengthWhenTooSmall) {
    // Capacities 0 to 11 lie on both sides of the 10 bytes needed. The length is reported on
    // success and failure alike, and at capacity 0 not even a NUL may be written.
    for (uint32_t uiCapacity = 0; uiCapacity < 12; ++uiCapacity) {
        std::string strOut(uiCapacity + 8, 'Z');
        uint32_t uiLength = 0;
        bool bOk = UrlEscape("a b c", strOut.data(), &uiLength, uiCapacity, 0);
        EXPECT_EQ(uiLength, 10u);  // "a%20b%20c" and the NUL
        EXPECT_EQ(bOk, uiCapacity >= 10) << uiCapacity;
        EXPECT_EQ(strOut[uiCapacity], 'Z') << uiCapacity;
    }
}

TEST(UrlUtility, Unescape) {
    // A percent sign before two characters that are not hex digits is copied as it stands. One
    // with fewer than two characters after it makes the call fail, yet the text before it is still
    // written and terminated.
    struct {
        const char* szIn;
        bool bOk;
        const char* szExpect;
    } cases[] = {
        {"a%20b%2F%2f", true, "a b//"}, {"%zzx", true, "%zzx"},
        {"ab%", false, "ab"},  // the copy stops at the short escape
        {"ab%4", false, "ab"},          {"%c4%e3", true, "\xC4\xE3"},
    };
    for (const auto& c : cases) {
        char szOut[32];
        uint32_t uiLength = 0;
        EXPECT_EQ(UrlUnescape(c.szIn, szOut, &uiLength, sizeof(szOut)), c.bOk) << c.szIn;
        EXPECT_STREQ(szOut, c.szExpect) << c.szIn;
    }
    char szInPlace[] = "x%41%42y";
    uint32_t uiLength = 0;
    // Input and output may be the same buffer, since three characters become one and writing never
    // overtakes reading. The length 5 counts the NUL.
    ASSERT_TRUE(UrlUnescape(szInPlace, szInPlace, &uiLength, sizeof(szInPlace)));
    EXPECT_STREQ(szInPlace, "xABy");
    EXPECT_EQ(uiLength, 5u);

    char szSmall[4];
    // Six characters and the NUL need 7 bytes. In contrast to a failing escape at capacity 0, the
    // part that fits is written here and terminated.
    EXPECT_FALSE(UrlUnescape("abcdef", szSmall, &uiLength, sizeof(szSmall)));
    EXPECT_EQ(uiLength, 7u);
    EXPECT_STREQ(szSmall, "abc");
}

TEST(UrlUtility, CombineAppendsAndCanonicalises) {
    // The parts are joined with a slash where the base has none, and the whole is then
    // canonicalised. In the last row the first ".." removes h and the second the empty part
    // between the two slashes, which leaves http:/x.
    struct {
        const char* szBase;
        const char* szRelative;
        const char* szExpect;
    } cases[] = {
        {"http://h/dir", "a.mp3", "http://h/dir/a.mp3"},
        {"http://h/dir/", "a.mp3", "http://h/dir/a.mp3"},
        {"http://h/dir/sub", "../a b.mp3", "http://h/dir/a%20b.mp3"},
        {"", "x\\y", "x/y"},
        {"http://h/dir", "http://o/x",
         "http://h/dir/http://o/x"},         // no resolution of absolute parts
        {"http://h", "../../x", "http:/x"},  // combining may climb to the start
    };
    for (const auto& c : cases) {
        char szOut[256];
        uint32_t uiCapacity = sizeof(szOut);
        ASSERT_TRUE(UrlCombine(c.szBase, c.szRelative, szOut, &uiCapacity, 0))
            << c.szBase << " + " << c.szRelative;
        EXPECT_STREQ(szOut, c.szExpect);
    }
    char szOut[8];
    uint32_t uiCapacity = sizeof(szOut);
    EXPECT_FALSE(UrlCombine("http://h", "abc", szOut, &uiCapacity, 0));
    EXPECT_EQ(uiCapacity, 12u);
    uiCapacity = 4096;
    std::string strBig(4096, 'a');
    // The joined text would fit into 4096 bytes, so it is the length of the base, 2048, that
    // brings the refusal.
    EXPECT_FALSE(UrlCombine(std::string(2048, 'b').c_str(), "x", strBig.data(), &uiCapacity, 0));
    EXPECT_FALSE(UrlCombine("b", std::string(2045, 'x').c_str(), strBig.data(), &uiCapacity, 0));
}

TEST(UrlUtility, DecodeHtmlNumericRefs) {
    // Only a reference closed by a semicolon is converted; otherwise the "&#" goes and the digits
    // stay. Blanks before the digits are skipped, and 65601 is 65536 + 65, so its low 16 bits give
    // A.
    struct {
        const char* szIn;
        const char* szExpect;
    } cases[] = {
        {"a&#66;c", "aBc"},
        {"x&#20013;&#25991;", "x\xD6\xD0\xCE\xC4"},
        {"\xD2\xF4\xC0\xD6&#65;",
         "\xD2\xF4\xC0\xD6"
         "A"},  // GBK text before the reference comes through whole
        {"no refs", "no refs"},
        {"a&#;b", "ab"},
        {"a&#66", "a66"},  // unterminated: the "&#" is dropped, nothing read past the end
        {"a&#", "a"},
        {"a&#1 b&#2 c", "a1 b2 c"},
        {"a&#0;b", "a"},  // 0 ends the text
        {"&# 67;", "C"},
        {"&#65601;", "A"},  // low 16 bits
    };
    for (const auto& c : cases) {
        std::string strText(c.szIn);
        // With no output pointer the text is decoded in place. It can only shrink: the shortest
        // reference with a digit has 4 bytes and gives at most 2. The std::string keeps its old
        // size, which is why c_str() is compared below.
        int nLen = DecodeHtmlNumericRefs(strText.data(), nullptr, nullptr, 0);
        EXPECT_STREQ(strText.c_str(), c.szExpect) << c.szIn;
        EXPECT_EQ(nLen, static_cast<int>(std::strlen(c.szExpect))) << c.szIn;
    }
    char szText[] = "p&#81;r";
    char szOut[sizeof(szText)];
    char* pOut = szOut;
    // With an output pointer the result goes there and the source stays unchanged, as the last
    // comparison checks. The return value is the length without the NUL.
    EXPECT_EQ(DecodeHtmlNumericRefs(szText, &pOut, nullptr, 0), 3);
    EXPECT_STREQ(szOut, "pQr");
    EXPECT_STREQ(szText, "p&#81;r");
    EXPECT_EQ(DecodeHtmlNumericRefs(nullptr, nullptr, nullptr, 0), 0);
}

TEST(UrlUtility, UrlForLogHidesThePassword) {
    // The password runs from the first colon after the user name to the last @ before the path, so
    // p@ss is hidden whole. An @ inside the path does not mark credentials, and a colon without an
    // @ is a port.
    struct {
        const char* szIn;
        const char* szExpect;
    } cases[] = {
        {"ftp://user:secret@h/x", "ftp://user:***@h/x"},
        {"ftp://user@h/x", "ftp://user@h/x"},
        {"http://h/a@b:c", "http://h/a@b:c"},
        {"http://h:8080/x", "http://h:8080/x"},
        {"ftp://u:p@ss@h/", "ftp://u:***@h/"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.szIn), c.szExpect) << c.szIn;
}
