#include <cstring>

#include <gtest/gtest.h>

#include "http/CHttpResponseHeader.h"
#include "httpconngroup/CDGHttpGroupStates.h"

namespace {

TEST(ReadHttpHeadFactsTest, SizesAboveTwoGiBAreUnsignedAndRangesGiveTheirStart) {
    struct Case {
        const char* szHead;
        int32_t nStatus;
        bool bHasLength;
        uint64_t ullLength;
        bool bHasStart;
        uint64_t ullStart;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n", 200, true, 3221225472ull, false,
         0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n", 200, true, 5368709120ull, false,
         0},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 65536-99999/3000000000\r\nContent-Length: "
         "34464\r\n\r\n",
         206, true, 3000000000ull, true, 65536},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/*\r\nContent-Length: 10\r\n\r\n", 206,
         true, 10, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 200, false, 0, false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, false, 0, false,
         0},
        {"HTTP/1.1 407 Proxy\r\n\r\n", 407, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        CHttpResponseHeader header;
        header.Parse(c.szHead, std::strlen(c.szHead));
        stHttpHeadFacts_t f = ReadHttpHeadFacts(header);
        EXPECT_EQ(f.nStatus, c.nStatus) << c.szHead;
        EXPECT_EQ(f.bHasLength, c.bHasLength) << c.szHead;
        if (c.bHasLength) {
            EXPECT_EQ(f.ullLength, c.ullLength) << c.szHead;
        }
        EXPECT_EQ(f.bHasRangeStart, c.bHasStart) << c.szHead;
        if (c.bHasStart) {
            EXPECT_EQ(f.ullRangeStart, c.ullStart) << c.szHead;
        }
    }
}

}  // namespace
