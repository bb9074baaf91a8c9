/*
 * Tests the decoder for chunked HTTP bodies, and two helpers that find the end of a message head
 * and keep sensitive values out of its logged form. Decode plays the connection: it copies the
 * wire text slice by slice into a message block, calls the parser until it wants more input, and
 * collects the body in a sink. Different slice and block sizes move the cuts through size lines,
 * data and line ends, and the body must come out the same.
 */
#include "http/CHttpChunkParser.h"

#include <string>

#include <ace/Message_Block.h>
#include <gtest/gtest.h>

namespace {

// Appends, because one chunk may be delivered in several calls. Returning 0 lets the parser go on;
// another value can end the parse, as the refusing sink below shows.
class CCollectSink : public kitholm::CHttpChunkParser::IDataSink {
public:
    int OnChunkData(const char* pData, size_t nLength) override {
        m_str.append(pData, nLength);
        return 0;
    }
    std::string m_str;
};

struct DecodeResult {
    int nEnd;  // CHUNK_LAST, CHUNK_BAD or CHUNK_NEED_MORE when the input ran out
    std::string strBody;
};

// Feeds `wire` in slices of `nSlice` bytes into a block of `nBlock` bytes, as
// the connection's reads would, and runs the parser to its end.
DecodeResult Decode(const std::string& wire, size_t nSlice, size_t nBlock = 20480) {
    ACE_Message_Block block(nBlock);
    // Parser, block and sink last for the whole run, since a size line or chunk cut by one slice
    // is carried on with the next.
    kitholm::CHttpChunkParser parser;
    CCollectSink sink;
    size_t nPos = 0;
    for (;;) {
        int r;
        while ((r = parser.ParseChunkInBuffer(block, sink)) == kitholm::CHttpChunkParser::CHUNK_CONTINUE) {
        }
        if (r != kitholm::CHttpChunkParser::CHUNK_NEED_MORE) return {r, sink.m_str};
        if (nPos >= wire.size()) return {r, sink.m_str};
        // With a slice of 1000 and an empty block of 64, only 64 bytes go in; the rest waits until
        // the parser has freed space.
        size_t n = std::min({nSlice, wire.size() - nPos, block.space()});
        // The parser wants more but the block is full. Leaving with -99, which no test expects,
        // turns an endless loop into a failed check.
        if (n == 0) return {-99, sink.m_str};
        block.copy(wire.data() + nPos, n);
        nPos += n;
    }
}

TEST(CHttpChunkParserTest, DecodesWhateverWayTheBytesAreSplit) {
    struct Case {
        const char* szName;
        std::string wire;
        std::string body;
    };
    // Sizes are hexadecimal and count data only: A is 10, and in the last row 4 covers two CRLF
    // pairs of body while the third pair closes the chunk.
    const Case cases[] = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"extension", "5;name=value\r\nhello\r\n0;x\r\n\r\n", "hello"},
        {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"trailer ignored", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
        {"chunk of one byte", "1\r\nz\r\n1\r\ny\r\n0\r\n\r\n", "zy"},
        {"body holds CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Slices of one byte cut between every two bytes, even inside a CRLF; 4096 delivers each
        // case whole.
        for (size_t nSlice : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096)}) {
            DecodeResult res = Decode(c.wire, nSlice);
            EXPECT_EQ(res.nEnd, kitholm::CHttpChunkParser::CHUNK_LAST) << c.szName << " slice " << nSlice;
            EXPECT_EQ(res.strBody, c.body) << c.szName << " slice " << nSlice;
        }
    }
}

TEST(CHttpChunkParserTest, LargeChunkThroughSmallBufferArrivesWhole) {
    std::string data;
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    char szSize[16];
    // 100000 becomes 186a0, as chunk sizes are written in hexadecimal.
    std::snprintf(szSize, sizeof(szSize), "%zx", data.size());
    std::string wire = std::string(szSize) + "\r\n" + data + "\r\n0\r\n\r\n";
    DecodeResult res = Decode(wire, 1000, 64);
    EXPECT_EQ(res.nEnd, kitholm::CHttpChunkParser::CHUNK_LAST);
    EXPECT_EQ(res.strBody, data);
}

TEST(CHttpChunkParserTest, RefusesSizesThatAreNotSizes) {
    // A size line without digits must not read as the last chunk (that would
    // end the song early and call it finished); huge or endless ones are refused.
    for (const char* szWire : {"zz\r\nabc\r\n0\r\n\r\n", "-5\r\nhello\r\n0\r\n\r\n",
                               "FFFFFFFFFF\r\nabc\r\n", ";ext\r\nabcde\r\n"}) {
        EXPECT_EQ(Decode(szWire, 3).nEnd, kitholm::CHttpChunkParser::CHUNK_BAD) << szWire;
    }
    // Digits without a line end. Of the 64 bytes, 14 are free after the first slice, so the parser
    // must refuse by the time the block is full instead of asking for more.
    std::string endless(200, '1');
    EXPECT_EQ(Decode(endless, 50, 64).nEnd, kitholm::CHttpChunkParser::CHUNK_BAD);
}

TEST(CHttpChunkParserTest, StopsWhenTheSinkRefuses) {
    class CRefuse : public kitholm::CHttpChunkParser::IDataSink {
    public:
        int OnChunkData(const char*, size_t) override { return 607; }
    } sink;
    ACE_Message_Block block(64);
    block.copy("3\r\nabc\r\n0\r\n\r\n", 13);
    kitholm::CHttpChunkParser parser;
    // One call gets past the size line to the data, and the sink's own value comes back unchanged.
    EXPECT_EQ(parser.ParseChunkInBuffer(block, sink), 607);
}

TEST(CHttpChunkParserTest, FindsHeadEndOnlyWhenComplete) {
    // The result is the offset just past the blank line: 15 characters and two CRLF pairs make 19.
    // Zero means that the head is not complete yet.
    EXPECT_EQ(kitholm::FindHttpHeadEnd("HTTP/1.1 200 OK\r\n\r\nbody", 23), 19u);
    EXPECT_EQ(kitholm::FindHttpHeadEnd("HTTP/1.1 200 OK\r\n\r", 18), 0u);
    EXPECT_EQ(kitholm::FindHttpHeadEnd("", 0), 0u);
}

TEST(HttpHeadForLogTest, CredentialAndCookieValuesNeverReachTheLog) {
    // One field name is in lower case, so the match must not depend on case.
    const std::string strHead =
        "GET http://h/x HTTP/1.1\r\nHost: h\r\nCookie: sid=c00kie\r\nproxy-authorization: Basic "
        "c2VjcmV0\r\n"
        "Authorization: Basic dXNlcg==\r\nSet-Cookie: t=t0ken; Path=/\r\nRange: bytes=0-\r\n\r\n";
    std::string strLog = kitholm::HttpHeadForLog(strHead.data(), strHead.size());
    for (const char* szSecret : {"c00kie", "c2VjcmV0", "dXNlcg==", "t0ken"})
        EXPECT_EQ(strLog.find(szSecret), std::string::npos) << szSecret;
    EXPECT_NE(strLog.find("Range: bytes=0-\r\n"), std::string::npos);
    EXPECT_NE(strLog.find("GET http://h/x HTTP/1.1\r\n"), std::string::npos);
}

}  // namespace
