#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log/CLogger.h"
#include "http/HttpUtility.h"
#include "platform/CookieStore.h"
#include "support/TempDir.h"

namespace {

const char kTail[] =
    "User-Agent: Mozilla/4.0 (compatible;MSIE 5.00;Windows 98)\r\n"
    "Range: bytes=1000-\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n";

// Every test names its own cookie file, so the machine's never leaks in.
class HttpUtility : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        kitholm::CookieStore::SetCookieFilePath(m_dir / "cookies.txt");
    }
    void TearDown() override { kitholm::CookieStore::SetCookieFilePath(""); }
    void WriteCookies(const std::string& strText) {
        std::ofstream(m_dir / "cookies.txt", std::ios::binary) << strText;
    }
    std::string Build(const char* szHost, uint16_t usPort, const char* szPath, bool bProxy,
                      bool bAuth, const char* szReferer, int64_t llStart = 1000) {
        char szOut[8192];
        if (!BuildHttpGetRequest(szHost, usPort, szPath, szOut, sizeof(szOut), llStart, bProxy,
                                 bAuth, "user", "p@ss:word", szReferer)) {
            return "<refused>";
        }
        return szOut;
    }
    qvtest::TempDir m_dir;
};

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(HttpUtility, RequestHeadBytes) {
    struct {
        const char* szName;
        const char* szHost;
        uint16_t usPort;
        const char* szPath;
        bool bProxy;
        bool bAuth;
        const char* szReferer;
        std::string strExpect;
    } cases[] = {
        {"direct", "h", 80, "/a.mp3", false, false, nullptr,
         std::string("GET /a.mp3 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n") + kTail +
             "Connection: Keep-Alive\r\n\r\n"},
        {"direct, empty path, referer", "h", 80, "", false, false, "http://r/page",
         std::string("GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nReferer: http://r/page\r\n") +
             kTail + "Connection: Keep-Alive\r\n\r\n"},
        {"direct, empty referer", "h", 0, "/a", false, false, "",
         std::string("GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n") + kTail +
             "Connection: Keep-Alive\r\n\r\n"},
        {"proxy", "h", 80, "/a.mp3", true, false, nullptr,
         std::string("GET http://h/a.mp3 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n") + kTail +
             "Connection: Keep-Alive\r\n\r\n"},
        {"proxy with authentication", "h", 80, "/a.mp3", true, true, nullptr,
         std::string("GET http://h/a.mp3 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n") + kTail +
             "Proxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\nConnection: Keep-Alive\r\n\r\n"},
        // The port travels with the host, or the request reaches another server.
        {"direct, port", "h", 8080, "/a.mp3", false, false, nullptr,
         std::string("GET /a.mp3 HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\n") + kTail +
             "Connection: Keep-Alive\r\n\r\n"},
        {"proxy, port", "h", 8080, "/a.mp3", true, false, nullptr,
         std::string("GET http://h:8080/a.mp3 HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\n") +
             kTail + "Connection: Keep-Alive\r\n\r\n"},
        // A proxy given "GET /" would fetch its own root.
        {"proxy, empty path", "h", 80, "", true, false, nullptr,
         std::string("GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n") + kTail +
             "Connection: Keep-Alive\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Build(c.szHost, c.usPort, c.szPath, c.bProxy, c.bAuth, c.szReferer), c.strExpect)
            << c.szName;
    }
    EXPECT_NE(Build("h", 80, "/a", false, false, nullptr, 0).find("Range: bytes=0-\r\n"),
              std::string::npos);
    EXPECT_NE(Build("h", 80, "/a", false, false, nullptr, 5000000000LL)
                  .find("Range: bytes=5000000000-\r\n"),
              std::string::npos);
}

TEST_F(HttpUtility, RequestHeadCarriesTheStoredCookie) {
    WriteCookies(
        "# Netscape HTTP Cookie File\n"
        ".music.example\tTRUE\t/\tFALSE\t0\tsid\tabc123\n"
        "other.example\tFALSE\t/\tFALSE\t0\tx\ty\n");
    std::string strHead = Build("dl.music.example", 80, "/a.mp3", false, false, nullptr);
    const std::string strExpect = std::string(
                                      "GET /a.mp3 HTTP/1.1\r\nHost: dl.music.example\r\nAccept: "
                                      "*/*\r\nCookie: sid=abc123\r\n") +
                                  kTail + "Connection: Keep-Alive\r\n\r\n";
    EXPECT_EQ(strHead, strExpect);
}

TEST_F(HttpUtility, RequestHeadNeverCarriesRawControlBytes) {
    WriteCookies("evil.example\tFALSE\t/\tFALSE\t0\tsid\ta\rb\n");
    struct {
        const char* szHost;
        const char* szPath;
        const char* szReferer;
    } cases[] = {
        {"h", "/a\r\nX-Injected: 1", nullptr},     {"h", "/a b\x7f", nullptr},
        {"h", "/a", "http://r/\r\nX-Injected: 1"}, {"evil.example", "/a", nullptr},
        {"h\r\nX-Injected: 1", "/a", nullptr},     {"h x", "/a", nullptr},
    };
    for (const auto& c : cases) {
        std::string strHead = Build(c.szHost, 80, c.szPath, false, false, c.szReferer);
        if (strHead == "<refused>") continue;
        size_t nInjected = strHead.find("X-Injected");
        if (nInjected != std::string::npos) {
            EXPECT_EQ(strHead.compare(nInjected - 6, 6, "%0d%0a"), 0) << strHead;
        }
        // Every CR is followed by LF and ends one of the fixed lines.
        size_t nLines = 0;
        for (size_t i = 0; i < strHead.size(); ++i) {
            unsigned char ch = static_cast<unsigned char>(strHead[i]);
            if (ch == '\r') {
                ASSERT_EQ(strHead[i + 1], '\n');
                ++nLines;
            } else if (ch == '\n') {
                ASSERT_EQ(strHead[i - 1], '\r');
            } else {
                ASSERT_FALSE(ch < 0x20 || ch == 0x7F)
                    << "raw byte " << int(ch) << " in " << strHead;
            }
        }
        EXPECT_EQ(nLines, (c.szReferer != nullptr ? 10u : 9u)) << strHead;
        EXPECT_EQ(strHead.find("Cookie:"), std::string::npos);
    }
    EXPECT_EQ(Build("h\r\nX: 1", 80, "/a", false, false, nullptr), "<refused>");
    EXPECT_EQ(Build("", 80, "/a", false, false, nullptr), "<refused>");
    EXPECT_NE(
        Build("h", 80, "/a b\r\n", false, false, nullptr).find("GET /a%20b%0d%0a HTTP/1.1\r\n"),
        std::string::npos);
}

TEST_F(HttpUtility, RequestHeadWriterIsBounded) {
    const std::string strReferer = "http://r/" + std::string(4096, 'r');
    char szOut[1024];
    std::memset(szOut, 'Z', sizeof(szOut));
    EXPECT_FALSE(BuildHttpGetRequest("h", 80, "/a", szOut, 512, 0, false, false, nullptr, nullptr,
                                     strReferer.c_str()));
    EXPECT_STREQ(szOut, "");
    EXPECT_EQ(szOut[512], 'Z');

    std::string strBig(8192, '\0');
    ASSERT_TRUE(BuildHttpGetRequest("h", 80, "/a", strBig.data(), strBig.size(), 0, false, false,
                                    nullptr, nullptr, strReferer.c_str()));
    EXPECT_NE(std::string(strBig.c_str()).find("Referer: " + strReferer + "\r\n"),
              std::string::npos);
}

TEST(Base64, EncodesRfc4648Vectors) {
    struct {
        const char* szIn;
        const char* szOut;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        char szOut[16];
        EXPECT_EQ(
            Base64Encode(szOut, reinterpret_cast<const uint8_t*>(c.szIn), std::strlen(c.szIn)),
            std::strlen(c.szOut));
        EXPECT_STREQ(szOut, c.szOut);
    }
}

TEST(host2ip, NumericAddressesAreNeverGuessed) {
    struct {
        bool bResolve;
        const char* szHost;
        bool bOk;
        uint16_t ip[4];
    } cases[] = {
        {false, "10.0.0.25", true, {10, 0, 0, 25}},
        {true, "192.168.1.254", true, {192, 168, 1, 254}},
        {false, "10.0.25", false, {}},
        {false, "10.0.0.300", false, {}},
        {false, "10.0.0.1.5", false, {}},
        {false, "010.0.0.1", false, {}},
        {false, "", false, {}},
        {true, "localhost", true, {127, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        uint16_t a = 999, b = 999, d = 999, e = 999;
        EXPECT_EQ(host2ip(c.bResolve, c.szHost, a, b, d, e), c.bOk) << c.szHost;
        if (c.bOk) {
            EXPECT_EQ(a, c.ip[0]);
            EXPECT_EQ(b, c.ip[1]);
            EXPECT_EQ(d, c.ip[2]);
            EXPECT_EQ(e, c.ip[3]);
        }
    }
    EXPECT_TRUE(IsAlphaChar("localhost"));
    EXPECT_FALSE(IsAlphaChar("1.2.example.com"));
    EXPECT_FALSE(IsAlphaChar("\xD2\xF4"));
    uint16_t a = 0, b = 0, d = 0, e = 0;
    EXPECT_FALSE(host2ip(true, std::string(300, 'a').c_str(), a, b, d, e));
}

TEST(ParseHttpResponseHead, FlagsSizeAndLocation) {
    struct {
        const char* szHead;
        bool bError;
        bool bSuccess;
        int32_t nSize;
        const char* szLocation;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false, true, 1234, ""},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 100-199/5000\r\n\r\n",
         false, true, 5000, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", false, true, -1, ""},
        {"HTTP/1.1 302 Found\r\nLocation:   http://o/x.mp3\r\n\r\n", false, false, 7,
         "http://o/x.mp3"},
        {"HTTP/1.1 301 Moved\r\nlocation: http://o/y\r\n\r\n", false, false, 7, "http://o/y"},
        {"HTTP/1.1 302 Found\r\nLocation:", true, false, 7, ""},
        {"HTTP/1.1 302 Found\r\n\r\n", true, false, 7, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, false, 7, ""},
        {"HTTP/1.1 x\r\n\r\n", true, false, 7, ""},
        {"garbage", true, false, 7, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false, true, -1, ""},
    };
    for (const auto& c : cases) {
        bool bError = false, bSuccess = false;
        int32_t nSize = 7;
        std::string strLocation;
        ParseHttpResponseHead(c.szHead, bError, bSuccess, nSize, strLocation);
        EXPECT_EQ(bError, c.bError) << c.szHead;
        EXPECT_EQ(bSuccess, c.bSuccess) << c.szHead;
        EXPECT_EQ(nSize, c.nSize) << c.szHead;
        EXPECT_EQ(strLocation, c.szLocation) << c.szHead;
    }
    // The whole location, however long.
    std::string strLong = "http://o/" + std::string(3000, 'l');
    std::string strHead = "HTTP/1.1 307 Temporary\r\nLocation: " + strLong + "\r\n\r\n";
    bool bError = false, bSuccess = false;
    int32_t nSize = 0;
    std::string strLocation;
    ParseHttpResponseHead(strHead.c_str(), bError, bSuccess, nSize, strLocation);
    EXPECT_EQ(strLocation, strLong);
}

TEST_F(HttpUtility, LogShowsNeitherCookieNorUrlPassword) {
    WriteCookies("h.example\tFALSE\t/\tFALSE\t0\tsid\tTOPSECRETCOOKIE\n");
    const std::string strLog = m_dir / "engine.log";
    CLogger::Instance()->SetLogFile(strLog.c_str(), 7);
    std::string strCookie;
    uint32_t uiLength = 0;
    ASSERT_TRUE(GetUrlCookie("http://user:TOPSECRETPASS@h.example/a", strCookie, uiLength));
    EXPECT_EQ(strCookie, "sid=TOPSECRETCOOKIE");
    EXPECT_EQ(uiLength, strCookie.size() + 1);
    EXPECT_FALSE(GetUrlCookie("http://user:TOPSECRETPASS@nothing.example/", strCookie, uiLength));
    char szOut[2048];
    ASSERT_TRUE(BuildHttpGetRequest("h.example", 80, "/a", szOut, sizeof(szOut), 0, true, true,
                                    "proxyuser", "TOPSECRETPROXY", nullptr));
    CLogger::ReleaseInstance();
    std::string strText = ReadAll(strLog);
    EXPECT_NE(strText.find("cookie"), std::string::npos) << strText;
    EXPECT_EQ(strText.find("TOPSECRET"), std::string::npos) << strText;
}
