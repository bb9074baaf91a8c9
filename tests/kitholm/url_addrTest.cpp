#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "url/url_addr.h"

TEST(url_addr, ParsesTheComponentsOfEachUrlKind) {
    struct {
        const char* szUrl;
        const char* szScheme;
        int32_t nScheme;
        const char* szUser;
        const char* szPassword;
        const char* szHost;
        uint16_t usPort;
        const char* szPath;
        const char* szFile;
        const char* szExtra;
    } cases[] = {
        {"http://host", "http", 2, "", "", "host", 80, "", "", ""},
        {"http://host/", "http", 2, "", "", "host", 80, "/", "", ""},
        {"http://host:8080/a/b.mp3?x=1#y", "http", 2, "", "", "host", 8080, "/a/b.mp3", "b.mp3",
         "?x=1#y"},
        {"ftp://me:secret@ftp.example.com/pub/s.mp3", "ftp", 0, "me", "secret", "ftp.example.com",
         21, "/pub/s.mp3", "s.mp3", ""},
        {"ftp://me:secret@h:2121/x", "ftp", 0, "me", "secret", "h", 2121, "/x", "x", ""},
        {"ftp://anon@h/x", "ftp", 0, "anon", "", "h", 21, "/x", "x", ""},
        {"HTTP://host/x", "HTTP", -1, "", "", "host", 0, "/x", "x", ""},
        {"mailto:a@b", "mailto", 6, "a", "", "b", 0, "", "", ""},
        {"file:///C:/dir/a#1.mp3", "file", 4, "", "", "", 0, "/C:/dir/a#1.mp3", "a#1.mp3", ""},
        {"http://host?q=1", "http", 2, "", "", "host", 80, "", "", "?q=1"},
        {"https://h/\xD2\xF4\xC0\xD6.mp3", "https", 3, "", "", "h", 443, "/\xD2\xF4\xC0\xD6.mp3",
         "\xD2\xF4\xC0\xD6.mp3", ""},
        {"dg://h:0/x", "dg", 11, "", "", "h", 0, "/x", "x", ""},
    };
    for (const auto& c : cases) {
        url_addr url;
        ASSERT_TRUE(url.ParseUrl(c.szUrl, 0)) << c.szUrl;
        EXPECT_STREQ(url.GetSchemeName(), c.szScheme) << c.szUrl;
        EXPECT_EQ(url.GetScheme(), c.nScheme) << c.szUrl;
        EXPECT_STREQ(url.GetUserName(), c.szUser) << c.szUrl;
        EXPECT_STREQ(url.GetPassword(), c.szPassword) << c.szUrl;
        EXPECT_STREQ(url.GetHostName(), c.szHost) << c.szUrl;
        EXPECT_EQ(url.GetPortNumber(), c.usPort) << c.szUrl;
        EXPECT_STREQ(url.GetUrlPath(), c.szPath) << c.szUrl;
        EXPECT_STREQ(url.GetFileName(), c.szFile) << c.szUrl;
        EXPECT_STREQ(url.GetExtraInfo(), c.szExtra) << c.szUrl;
        EXPECT_EQ(url.GetHostNameLength(), static_cast<int32_t>(std::strlen(c.szHost)));
        EXPECT_EQ(url.GetUrlPathLength(), static_cast<int32_t>(std::strlen(c.szPath)));
        EXPECT_EQ(url.GetFileNameLength(), static_cast<int32_t>(std::strlen(c.szFile)));
    }
}

TEST(url_addr, RefusedUrlsLeaveAClearedObject) {
    const std::string strHost65(65, 'h');
    const std::string strPath513 = "/" + std::string(512, 'p');
    const std::string cases[] = {
        "mailto://x",
        "http://" + strHost65 + "/x",
        "http://h" + strPath513,
        "http://h/?" + std::string(513, 'q'),
        "www.example.com/a.mp3",                   // no scheme
        "http://h:99999/x",                        // a port that would wrap to another one
        "ftp://a@b@c/x",                           // two users
        "ftp://:pw@h/x",                           // a password without a user
        "http://" + std::string(2000, 'a') + "/",  // over-long token
        std::string(40, 's') + "://h/",            // over-long scheme
    };
    for (const std::string& strUrl : cases) {
        url_addr url;
        url.SetHostName("stale");
        EXPECT_FALSE(url.ParseUrl(strUrl.c_str(), 0)) << strUrl;
        EXPECT_EQ(url.GetScheme(), -1) << strUrl;
        EXPECT_STREQ(url.GetHostName(), "") << strUrl;
        EXPECT_STREQ(url.GetUrlPath(), "") << strUrl;
        EXPECT_EQ(url.GetPortNumber(), 0) << strUrl;
    }
    // The longest accepted components.
    url_addr url;
    EXPECT_TRUE(
        url.ParseUrl(("http://" + std::string(64, 'h') + "/" + std::string(511, 'p')).c_str(), 0));
}

TEST(url_addr, UnescapeFlags) {
    url_addr url;
    ASSERT_TRUE(url.ParseUrl("ftp://us%40er:p%3Aw@h/a%20b.mp3?x=%41", URLFLAG_UNESCAPE));
    EXPECT_STREQ(url.GetUserName(), "us@er");
    EXPECT_STREQ(url.GetPassword(), "p:w");
    EXPECT_STREQ(url.GetUrlPath(), "/a b.mp3");
    EXPECT_STREQ(url.GetFileName(), "a b.mp3");
    EXPECT_STREQ(url.GetExtraInfo(), "?x=A");
    EXPECT_EQ(url.GetUrlPathLength(), 8);

    ASSERT_TRUE(url.ParseUrl("http%3A%2F%2Fh%2Fx", URLFLAG_DECODE));
    EXPECT_STREQ(url.GetHostName(), "h");
    EXPECT_STREQ(url.GetUrlPath(), "/x");
}

TEST(url_addr, FailedUnescapeKeepsLengthsMatchingTheCutText) {
    // A trailing '%' stops the unescape there; the path is cut before it.
    url_addr url;
    EXPECT_FALSE(url.ParseUrl("http://h/dir/a%20b.f%", URLFLAG_UNESCAPE));
    EXPECT_STREQ(url.GetUrlPath(), "/dir/a b.f");
    EXPECT_EQ(url.GetUrlPathLength(), 10);
    EXPECT_STREQ(url.GetFileName(), "a b.f");
    EXPECT_EQ(url.GetFileNameLength(), 5);
}

TEST(url_addr, CreateUrlWritesPortOnlyWhenNotDefault) {
    struct {
        const char* szScheme;
        const char* szUser;
        const char* szPassword;
        const char* szHost;
        uint16_t usPort;
        const char* szPath;
        const char* szExtra;
        const char* szExpect;
    } cases[] = {
        {"http", "", "", "h", 80, "p", "", "http://h/p"},
        {"http", "", "", "h", 81, "p", "", "http://h:81/p"},
        {"http", "", "", "h", 80, "/a.mp3", "?q", "http://h/a.mp3?q"},
        {"ftp", "u", "pw", "h", 21, "/f", "", "ftp://u:pw@h/f"},
        {"ftp", "u", "", "h", 2121, "/f", "", "ftp://u@h:2121/f"},
        {"mailto", "a", "", "b", 0, "", "", "mailto:a@b"},
        {"xyz", "", "", "h", 0, "/f", "", "xyz://h/f"},
        {"xyz", "", "", "h", 9, "/f", "", "xyz://h:9/f"},
    };
    for (const auto& c : cases) {
        url_addr url;
        ASSERT_TRUE(url.SetSchemeName(c.szScheme));
        url.SetUserName(c.szUser);
        url.SetPassword(c.szPassword);
        url.SetHostName(c.szHost);
        url.SetPortNumber(c.usPort);
        url.SetUrlPath(c.szPath);
        url.SetExtraInfo(c.szExtra);
        uint32_t uiSize = 0;
        EXPECT_FALSE(url.CreateUrl(nullptr, &uiSize, 0));  // size query
        EXPECT_GE(uiSize, std::strlen(c.szExpect) + 1) << c.szExpect;
        char szOut[128];
        uint32_t uiLength = sizeof(szOut);
        ASSERT_TRUE(url.CreateUrl(szOut, &uiLength, 0)) << c.szExpect;
        EXPECT_STREQ(szOut, c.szExpect);
        EXPECT_EQ(uiLength, std::strlen(c.szExpect));
        // Too small by one: refused, the needed size reported, nothing written past it.
        char szSmall[128];
        std::memset(szSmall, 'Z', sizeof(szSmall));
        uint32_t uiNeeded = url.GetUrlLength() + 1;
        uiLength = uiNeeded - 1;
        EXPECT_FALSE(url.CreateUrl(szSmall, &uiLength, 0));
        EXPECT_EQ(uiLength, uiNeeded);
        EXPECT_EQ(szSmall[uiNeeded - 1], 'Z');
    }
}

TEST(url_addr, CreateUrlRoundTripsParsedUrls) {
    for (const char* szUrl : {"http://h:8080/a/b.mp3?x=1#y", "ftp://u:p@h/f.mp3", "http://h/"}) {
        url_addr url;
        ASSERT_TRUE(url.ParseUrl(szUrl, 0));
        char szOut[256];
        uint32_t uiLength = sizeof(szOut);
        ASSERT_TRUE(url.CreateUrl(szOut, &uiLength, 0));
        EXPECT_STREQ(szOut, szUrl);
    }
    url_addr url;
    ASSERT_TRUE(url.ParseUrl("http://h/a%20b", 0));
    char szOut[64];
    uint32_t uiLength = sizeof(szOut);
    ASSERT_TRUE(url.CreateUrl(szOut, &uiLength, URLFLAG_UNESCAPE));
    EXPECT_STREQ(szOut, "http://h/a b");
    EXPECT_EQ(uiLength, 12u);

    char szPort[64];
    ASSERT_TRUE(url.FormatUrlWithPort(szPort, sizeof(szPort)));
    EXPECT_STREQ(szPort, "http://h:80/a%20b");
    EXPECT_FALSE(url.FormatUrlWithPort(szPort, 10));
}

TEST(url_addr, SettersRespectBounds) {
    url_addr url;
    EXPECT_STREQ(url.GetSchemeName(), "http");
    EXPECT_EQ(url.GetPortNumber(), 80);
    EXPECT_FALSE(url.SetHostName(std::string(65, 'h').c_str()));
    EXPECT_TRUE(url.SetHostName(std::string(64, 'h').c_str()));
    EXPECT_FALSE(url.SetPassword("pw"));  // no user yet
    EXPECT_TRUE(url.SetUserName("u"));
    EXPECT_TRUE(url.SetPassword("pw"));
    EXPECT_FALSE(url.SetUrlPath(std::string(513, 'p').c_str()));
    EXPECT_FALSE(url.SetScheme(12));
    EXPECT_TRUE(url.SetScheme(0));
    EXPECT_EQ(url.GetPortNumber(), 21);
    EXPECT_FALSE(url.SetSchemeName(std::string(33, 's').c_str()));
    EXPECT_STREQ(url.GetSchemeName(), "ftp");
    EXPECT_EQ(GetDefaultUrlPort(11), 7891);
    EXPECT_EQ(GetDefaultUrlPort(4), 0);
    EXPECT_EQ(GetDefaultUrlPort(-1), 0);
    EXPECT_EQ(GetDefaultUrlPort(12), 0);

    url_addr copy(url);
    EXPECT_STREQ(copy.GetPassword(), "pw");
    EXPECT_EQ(copy.GetHostNameLength(), 64);
}

TEST(url_addr, CanonicalizeEscapesComponents) {
    url_addr url;
    ASSERT_TRUE(url.ParseUrl("HTTP://h/a b/\xC4\xE3.mp3?q=a b", 0));
    ASSERT_TRUE(url.Canonicalize(0));
    EXPECT_STREQ(url.GetSchemeName(), "http");
    EXPECT_STREQ(url.GetUrlPath(), "/a%20b/%c4%e3.mp3");
    EXPECT_STREQ(url.GetFileName(), "%c4%e3.mp3");
    EXPECT_STREQ(url.GetExtraInfo(), "?q%3da%20b");

    ASSERT_TRUE(url.ParseUrl("http://h/x?q=a b", 0));
    ASSERT_TRUE(url.Canonicalize(URLFLAG_QUERY_RAW));
    EXPECT_STREQ(url.GetExtraInfo(), "?q=a b");

    // A path that grows past its field fails.
    ASSERT_TRUE(url.ParseUrl(("http://h/" + std::string(300, ' ')).c_str(), 0));
    EXPECT_FALSE(url.Canonicalize(0));
    EXPECT_LE(url.GetUrlPathLength(), 512);
    EXPECT_EQ(static_cast<size_t>(url.GetUrlPathLength()), std::strlen(url.GetUrlPath()));
}
