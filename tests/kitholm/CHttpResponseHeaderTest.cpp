/*
 * Tests the parsing of an HTTP response head and the answers drawn from it: status, fatal or retry
 * class, body length, chunked transfer, redirect target and file name. A test passes text and its
 * length to Parse and then queries the same object, which holds the fields until the next Parse
 * replaces them. The table tests build a new object for each row, so no field carries over. In the
 * length and file name tables the output starts with a marker value, which shows that a failed
 * query leaves it alone.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "http/CHttpResponseHeader.h"

namespace {

void ParseText(CHttpResponseHeader& head, const std::string& strText) {
    head.Parse(strText.data(), strText.size());
}

}  // namespace

TEST(CHttpResponseHeader, ParsesStatusLineAndFields) {
    CHttpResponseHeader head;
    // The text mixes in awkward lines: a repeated name, padding before a value, an empty value, a
    // line without a colon, which is passed over without ending the parse, and a value with colons
    // of its own, split only at the first. What follows the blank line is body.
    ParseText(head,
              "HTTP/1.1 206 Partial Content\r\n"
              "Content-Length: 5\r\n"
              "content-length: 9\r\n"
              "Content-Type:   audio/mpeg\r\n"
              "X-Empty:\r\n"
              "no colon line\r\n"
              "Location: http://o/x?a=b:c\r\n"
              "\r\n"
              "Body-Field: not a field\r\n");
    EXPECT_EQ(head.GetVersion(), "HTTP/1.1");
    EXPECT_EQ(head.GetResponseCode(), 206);
    std::string strValue;
    ASSERT_TRUE(head.GetField("CONTENT-LENGTH", strValue));
    EXPECT_EQ(strValue, "5");  // the first of two stays
    ASSERT_TRUE(head.GetField("CONTENT-TYPE", strValue));
    EXPECT_EQ(strValue, "audio/mpeg");
    // A field with an empty value is still present, so the lookup succeeds, unlike one for a
    // missing name.
    ASSERT_TRUE(head.GetField("X-EMPTY", strValue));
    EXPECT_EQ(strValue, "");
    EXPECT_FALSE(head.GetField("BODY-FIELD", strValue));
    EXPECT_FALSE(head.GetField("Content-Type", strValue));  // names are stored upper-cased

    char szBuf[64];
    ASSERT_TRUE(head.GetLocation(szBuf, sizeof(szBuf)));
    EXPECT_STREQ(szBuf, "http://o/x?a=b:c");
    // The target has 16 characters and needs 17 bytes with its terminator. On failure the buffer
    // is emptied, so no part of the address is left in it.
    EXPECT_FALSE(head.GetLocation(szBuf, 10));  // a cut target is no target
    EXPECT_STREQ(szBuf, "");
    // An exact fit: 10 characters and the terminator.
    ASSERT_TRUE(head.GetContentType(szBuf, 11));
    EXPECT_STREQ(szBuf, "audio/mpeg");

    // A new parse starts from an empty map.
    ParseText(head, "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(head.GetField("CONTENT-TYPE", strValue));
    EXPECT_EQ(head.GetResponseCode(), 200);
}

TEST(CHttpResponseHeader, NeverReadsPastTheGivenLength) {
    const std::string strText = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n";
    for (size_t nLen = 0; nLen <= strText.size(); ++nLen) {
        // An exact-size heap copy lets the address sanitizer catch any overread.
        char* pCopy = new char[nLen == 0 ? 1 : nLen];
        std::memcpy(pCopy, strText.data(), nLen);
        CHttpResponseHeader head;
        head.Parse(pCopy, nLen);
        std::string strValue;
        // B counts once its own line end is in, without the closing blank line. The text is 31
        // bytes long, so B is found from length 29 on; at 28 its line feed is still missing.
        EXPECT_EQ(head.GetField("B", strValue), nLen >= strText.size() - 2) << nLen;
        delete[] pCopy;
    }
}

TEST(CHttpResponseHeader, FatalAndRetryClasses) {
    // No row is both fatal and worth a retry, and some are neither, such as 302 and 407. Of the
    // 2xx rows only 200 and 206 are not fatal. 408, 500 and 503 may be retried, while 501 and 505
    // are fatal. 418 is in neither class, though its neighbour 417 is fatal.
    struct {
        const char* szStatus;
        bool bFatal;
        bool bRetry;
    } cases[] = {
        {"HTTP/1.1 200 OK", false, false}, {"HTTP/1.1 206 P", false, false},
        {"HTTP/1.1 203 N", true, false},   {"HTTP/1.1 204 N", true, false},
        {"HTTP/1.1 302 F", false, false},  {"HTTP/1.1 404 N", true, false},
        {"HTTP/1.1 407 A", false, false},  {"HTTP/1.1 408 T", false, true},
        {"HTTP/1.1 417 E", true, false},   {"HTTP/1.1 418 X", false, false},
        {"HTTP/1.1 500 E", false, true},   {"HTTP/1.1 501 N", true, false},
        {"HTTP/1.1 503 U", false, true},   {"HTTP/1.1 505 V", true, false},
        {"HTTP/1.1 199 X", true, false},   {"HTTP/1.1 506 X", true, false},
        {"ICY 200 OK", true, false},
    };
    for (const auto& c : cases) {
        CHttpResponseHeader head;
        ParseText(head, std::string(c.szStatus) + "\r\n\r\n");
        EXPECT_EQ(head.IsFatalCode(), c.bFatal) << c.szStatus;
        EXPECT_EQ(head.IsRetryCode(), c.bRetry) << c.szStatus;
    }
    CHttpResponseHeader head;
    ParseText(head, "ICY 200 OK\r\n\r\n");
    // The 200 in this status line is not taken over: the code stays at -1, and the same line is
    // fatal in the table above.
    EXPECT_EQ(head.GetResponseCode(), -1);
}

TEST(CHttpResponseHeader, ContentLengthAndRange) {
    // The total in Content-Range wins over Content-Length: a part of 100 bytes out of 5000 gives
    // 5000. A range without a known total fails even when Content-Length is there. 3000000000 is
    // refused because it exceeds 2147483647, the largest int32_t.
    struct {
        const char* szFields;
        bool bOk;
        int32_t nLength;
    } cases[] = {
        {"Content-Length: 1234\r\n", true, 1234},
        {"Content-Length: 100\r\nContent-Range: bytes 100-199/5000\r\n", true, 5000},
        {"Content-Range: bytes 100-199/*\r\n", false, -7},
        {"Content-Range: bytes 100-199\r\nContent-Length: 100\r\n", false, -7},
        {"Content-Length:    \r\n", false, -7},
        {"Content-Length: abc\r\n", false, -7},
        {"Content-Length: -5\r\n", false, -7},
        {"Content-Length: 3000000000\r\n", false, -7},
        {"", false, -7},
    };
    for (const auto& c : cases) {
        CHttpResponseHeader head;
        ParseText(head, std::string("HTTP/1.1 200 OK\r\n") + c.szFields + "\r\n");
        // No accepted length is negative, so -7 afterwards proves that the output was not written.
        int32_t nLength = -7;
        EXPECT_EQ(head.GetContentLength(nLength), c.bOk) << c.szFields;
        EXPECT_EQ(nLength, c.nLength) << c.szFields;
    }
}

TEST(CHttpResponseHeader, ChunkedTransferEncoding) {
    // The whole value is compared, ignoring case, so a list that merely contains chunked does not
    // count.
    struct {
        const char* szValue;
        bool bChunked;
    } cases[] = {{"chunked", true},
                 {"CHUNKED", true},
                 {"Chunked", true},
                 {"chunked, gzip", false},
                 {"gzip", false}};
    for (const auto& c : cases) {
        CHttpResponseHeader head;
        ParseText(head,
                  std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + c.szValue + "\r\n\r\n");
        EXPECT_EQ(head.IsChunked(), c.bChunked) << c.szValue;
    }
    CHttpResponseHeader head;
    ParseText(head, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_FALSE(head.IsChunked());
}

TEST(CHttpResponseHeader, ContentDispositionFileNameIsABareName) {
    // Only the part after the last slash or backslash is kept. In a quoted name the escapes are
    // undone first: C:\\Windows\\evil.exe on the wire becomes C:\Windows\evil.exe and then
    // evil.exe. Empty names and ".." are refused, the parameter name must be exactly filename in
    // any case, and a control byte turns into an underscore.
    struct {
        // The literal in the last row is split because a hex escape takes in every hex digit after
        // it and would swallow the b.
        const char* szValue;
        bool bOk;
        const char* szName;
    } cases[] = {
        {"attachment; filename=song.mp3", true, "song.mp3"},
        {"attachment; filename=\"my song.mp3\"; size=123", true, "my song.mp3"},
        {"attachment;filename = song.mp3 ; creation-date=x", true, "song.mp3"},
        {"attachment; FileName=\"a\\\"b.mp3\"", true, "a\"b.mp3"},
        {"attachment; filename=\"a;b.mp3\"", true, "a;b.mp3"},
        {"attachment; filename=\"../../etc/passwd\"", true, "passwd"},
        {"attachment; filename=\"C:\\\\Windows\\\\evil.exe\"", true, "evil.exe"},
        {"attachment; filename=/tmp/x.mp3", true, "x.mp3"},
        {"attachment; filename=\"..\"", false, ""},
        {"attachment; filename=\"\"", false, ""},
        {"attachment; filename*=UTF-8''x.mp3", false, ""},
        {"attachment; xfilename=a.mp3", false, ""},
        {"attachment", false, ""},
        // 0x5C as the second byte of a GBK character is not a folder separator.
        {"attachment; filename=\"\x95\x5C.mp3\"", true, "\x95\x5C.mp3"},
        {"attachment; filename=\xD2\xF4\xC0\xD6.mp3", true, "\xD2\xF4\xC0\xD6.mp3"},
        // A lead byte before a byte that cannot end a GBK character hides nothing.
        {"attachment; filename=\"\xE1/x.mp3\"", true, "x.mp3"},
        {"attachment; filename=\"a\xE1\"; x=\"/y.mp3\"", true, "a\xE1"},
        {"attachment; filename=\"a\x01"
         "b.mp3\"",
         true, "a_b.mp3"},
    };
    for (const auto& c : cases) {
        CHttpResponseHeader head;
        ParseText(head,
                  std::string("HTTP/1.1 200 OK\r\nContent-Disposition: ") + c.szValue + "\r\n\r\n");
        std::string strName = "untouched";
        EXPECT_EQ(head.GetFileName(strName), c.bOk) << c.szValue;
        // Refused rows must leave the old content in place, so their szName is not used.
        EXPECT_EQ(strName, c.bOk ? c.szName : "untouched") << c.szValue;
    }
}

TEST(CHttpResponseHeader, ResponseTextAndBoundedDump) {
    CHttpResponseHeader head;
    ParseText(head, "HTTP/1.1 100 Continue\r\nA: 1\r\nB: 2\r\n\r\n");
    char szText[256] = "";
    head.GetResponseText(szText, sizeof(szText));
    EXPECT_STREQ(szText, "(http protocol)Continue");
    // The text needs 24 bytes with its terminator. When it does not fit, the buffer keeps its
    // content, whereas GetLocation empties it.
    char szSmall[16] = "keep";
    head.GetResponseText(szSmall, sizeof(szSmall));
    EXPECT_STREQ(szSmall, "keep");
    ParseText(head, "HTTP/1.1 404 Not Found\r\n\r\n");
    head.GetResponseText(szText, sizeof(szText));
    // The server's own phrase "Not Found" does not appear: the text is chosen by code, with a
    // fixed one for codes that have none.
    EXPECT_STREQ(szText, "(http protocol)Response code unknown.");

    ParseText(head, "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
    char szDump[128];
    head.Dump(szDump, sizeof(szDump));
    std::string strDump(szDump);
    // Calling rfind with position 0 tests for a prefix. The field lines are searched for anywhere,
    // so their order is left open.
    EXPECT_EQ(strDump.rfind("Http Version: HTTP/1.1\nResponseCode: 200\n", 0), 0u);
    EXPECT_NE(strDump.find("A:1\n"), std::string::npos);
    EXPECT_NE(strDump.find("B:2\n"), std::string::npos);
    // The first two lines take 41 characters and the fields at least 8 more, so every size here
    // cuts the dump: 1 has room for the terminator alone, 10 ends in the version line, 45 and 48
    // among the fields.
    for (size_t nSize : {1u, 10u, 45u, 48u}) {
        char szCut[64];
        std::memset(szCut, 'Z', sizeof(szCut));
        head.Dump(szCut, nSize);
        // The byte just past the given size must keep its Z, and the terminator must lie within
        // the size.
        EXPECT_EQ(szCut[nSize], 'Z') << nSize;
        EXPECT_LT(std::strlen(szCut), nSize);
    }
}
