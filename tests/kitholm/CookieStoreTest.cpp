/*
 * Runs cookie lookups against a Netscape-format file that the fixture writes into a temporary
 * directory for each test. SetUp points CookieStore at the file through a static setting, which
 * TearDown resets because it would otherwise outlive the test. The tests then ask by URL, either
 * for the joined string from CookiesForUrl or through GetCookie with a caller's buffer, size and
 * error code.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/CookieStore.h"
#include "support/TempDir.h"

using kitholm::CookieStore;

namespace {

class CookieStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        CookieStore::SetCookieFilePath(m_dir / "cookies.txt");
        // The columns are domain, subdomain flag, path, secure flag, expiry in Unix seconds, name
        // and value. Line ends are mixed on purpose of coverage: CRLF and LF must both parse. The
        // cookies "bad" and "semi", with a carriage return and a semicolon in their values, appear
        // in no expected result.
        std::ofstream(m_dir / "cookies.txt", std::ios::binary)
            << "# Netscape HTTP Cookie File\r\n"
               "\r\n"
               ".music.example\tTRUE\t/\tFALSE\t0\tsid\ts1\r\n"
               "music.example\tFALSE\t/dl\tFALSE\t4102444800\tdl\tlong-path\n"
               "music.example\tFALSE\t/\tTRUE\t0\tsec\tonly-https\n"
               "music.example\tFALSE\t/\tFALSE\t946684800\told\texpired\n"
               "#HttpOnly_music.example\tFALSE\t/\tFALSE\t0\tho\th1\n"
               "exact.example\tFALSE\t/\tFALSE\t0\te\t1\n"
               "music.example\tFALSE\t/\tFALSE\t0\tbad\ta\rb\n"
               "broken line without tabs\n"
               "music.example\tFALSE\t/\tFALSE\t0\tsemi\ta;b\n";
    }
    void TearDown() override { CookieStore::SetCookieFilePath(""); }
    qvtest::TempDir m_dir;
};

}  // namespace

// The longer path comes first, so "dl" precedes "sid" although it stands later in the file;
// cookies with equal paths keep file order.
TEST_F(CookieStoreTest, MatchesDomainPathSecureAndExpiry) {
    struct {
        const char* szUrl;
        const char* szExpect;
    } cases[] = {
        {"http://music.example/", "sid=s1; ho=h1"},
        {"http://music.example/dl/a.mp3", "dl=long-path; sid=s1; ho=h1"},
        {"http://music.example/dlx", "sid=s1; ho=h1"},  // "/dl" is no prefix of the segment "/dlx"
        {"https://MUSIC.example:8443/dl", "dl=long-path; sid=s1; sec=only-https; ho=h1"},
        {"http://cdn.music.example/x", "sid=s1"},
        {"http://user:pw@cdn.music.example:81/x", "sid=s1"},
        {"http://evilmusic.example/", ""},
        {"http://sub.exact.example/", ""},
        {"http://exact.example", "e=1"},
        {"ftp://music.example/", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CookieStore::CookiesForUrl(c.szUrl, nullptr), c.szExpect) << c.szUrl;
    // A name as second argument narrows the result to that cookie, leaving out "sid", which also
    // matches the URL.
    EXPECT_EQ(CookieStore::CookiesForUrl("http://music.example/", "ho"), "ho=h1");
}

TEST_F(CookieStoreTest, BufferSizesFollowTheQueryShape) {
    const char* szUrl = "http://exact.example/";
    uint32_t uiSize = 0;
    CookieStore::ECookieError eError = CookieStore::COOKIE_OK;
    // A null buffer asks for the size: the call still returns false, but uiSize receives the bytes
    // needed.
    EXPECT_FALSE(CookieStore::GetCookie(szUrl, nullptr, nullptr, &uiSize, &eError));
    EXPECT_EQ(eError, CookieStore::COOKIE_INSUFFICIENT_BUFFER);
    EXPECT_EQ(uiSize, 4u);  // "e=1" and its NUL

    char szData[8];
    std::memset(szData, 'Z', sizeof(szData));
    // Three bytes would hold the text but not its NUL, so the call must fail and leave the buffer
    // untouched.
    uiSize = 3;
    EXPECT_FALSE(CookieStore::GetCookie(szUrl, nullptr, szData, &uiSize, &eError));
    EXPECT_EQ(eError, CookieStore::COOKIE_INSUFFICIENT_BUFFER);
    EXPECT_EQ(szData[0], 'Z');
    uiSize = sizeof(szData);
    ASSERT_TRUE(CookieStore::GetCookie(szUrl, nullptr, szData, &uiSize, &eError));
    EXPECT_STREQ(szData, "e=1");
    EXPECT_EQ(uiSize, 4u);
    EXPECT_EQ(eError, CookieStore::COOKIE_OK);

    EXPECT_FALSE(CookieStore::GetCookie("http://none.example/", nullptr, szData, &uiSize, &eError));
    EXPECT_EQ(eError, CookieStore::COOKIE_NOT_FOUND);
    EXPECT_FALSE(CookieStore::GetCookie(nullptr, nullptr, szData, &uiSize, &eError));
    EXPECT_EQ(eError, CookieStore::COOKIE_INVALID_PARAMETER);
}

TEST_F(CookieStoreTest, MissingFileAndDefaultPath) {
    CookieStore::SetCookieFilePath(m_dir / "absent.txt");
    EXPECT_EQ(CookieStore::CookiesForUrl("http://music.example/", nullptr), "");

    CookieStore::SetCookieFilePath("");
    ::setenv("QUAVERLY_HOME", m_dir.path().c_str(), 1);
    // Only the path is checked here; the fixture's own file lies directly in the directory, not
    // under cfg.
    EXPECT_EQ(CookieStore::GetCookieFilePath(), m_dir.path() + "/cfg/cookies.txt");
    ::unsetenv("QUAVERLY_HOME");
}
