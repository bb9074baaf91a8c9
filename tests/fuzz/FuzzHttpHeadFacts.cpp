// What the connection group reads from a response head: status, file size
// (Content-Range total, else Content-Length) and the range start. An even
// byte 0 builds a head from numbers in the input and checks they are read
// back exactly; an odd one parses the rest as a head as it is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzQuietLog.h"
#include "http/CHttpResponseHeader.h"
#include "httpconngroup/CDGHttpGroupStates.h"

namespace {

uint64_t Take64(const uint8_t*& p, const uint8_t* pEnd) {
    uint64_t ull = 0;
    for (int i = 0; i < 8 && p < pEnd; ++i) ull = ull << 8 | *p++;
    // Up to 19 digits: every such number is a size the reader must take.
    return ull % 10000000000000000000ull;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    CHttpResponseHeader header;
    if (data[0] & 1) {
        std::string strHead(reinterpret_cast<const char*>(data) + 1, size - 1);
        header.Parse(strHead.data(), strHead.size());
        stHttpHeadFacts_t facts = ReadHttpHeadFacts(header);
        if (facts.nStatus != header.GetResponseCode()) __builtin_trap();
        if (facts.bHasRangeStart && !header.GetField("CONTENT-RANGE", strHead)) __builtin_trap();
        return 0;
    }

    const uint8_t* p = data + 1;
    const uint8_t* pEnd = data + size;
    const uint8_t uiOpt = data[0] >> 1;
    const uint64_t ullStart = Take64(p, pEnd), ullTotal = Take64(p, pEnd),
                   ullLength = Take64(p, pEnd);
    const bool bRange = uiOpt & 1, bStar = uiOpt & 2, bLength = uiOpt & 4;
    std::string strHead = bRange ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (bRange) {
        strHead += std::string("Content-Range: ") + ((uiOpt & 8) ? "bytes=" : "bytes ") +
                   std::to_string(ullStart) + "-" +
                   std::to_string(ullStart + (ullTotal > ullStart ? 0 : 1)) + "/" +
                   (bStar ? "*" : std::to_string(ullTotal)) + "\r\n";
    }
    if (bLength) strHead += ((uiOpt & 16) ? "content-length:" : "Content-Length: ") +
                            std::to_string(ullLength) + "\r\n";
    strHead += "\r\n";
    header.Parse(strHead.data(), strHead.size());
    stHttpHeadFacts_t facts = ReadHttpHeadFacts(header);

    if (facts.nStatus != (bRange ? 206 : 200)) __builtin_trap();
    // "bytes=" is no range unit a server sends: its start may be refused, never misread.
    const bool bStartReadable = bRange && !(uiOpt & 8);
    if (bStartReadable && (!facts.bHasRangeStart || facts.ullRangeStart != ullStart))
        __builtin_trap();
    if (facts.bHasRangeStart && facts.ullRangeStart != ullStart) __builtin_trap();
    if (bRange && !bStar) {
        if (!facts.bHasLength || facts.ullLength != ullTotal) __builtin_trap();
    } else if (bLength) {
        if (!facts.bHasLength || facts.ullLength != ullLength) __builtin_trap();
    } else if (facts.bHasLength) {
        __builtin_trap();
    }
    return 0;
}
