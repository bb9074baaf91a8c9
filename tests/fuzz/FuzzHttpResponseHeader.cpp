// An HTTP response head as a server may send it: the connection's parser with
// every getter after it, and the free-standing head check on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzQuietLog.h"
#include "http/CHttpResponseHeader.h"
#include "http/HttpUtility.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    // The first byte sizes the caller buffers, so that cuts happen everywhere.
    const size_t nSmall = data[0];
    // Exactly the received bytes, no NUL after them: Parse must honour the length.
    std::vector<char> head(data + 1, data + size);

    CHttpResponseHeader header;
    header.Parse(head.empty() ? nullptr : head.data(), head.size());
    (void)header.GetResponseCode();
    (void)header.IsFatalCode();
    (void)header.IsRetryCode();
    (void)header.IsChunked();

    int32_t nLength = 0;
    if (header.GetContentLength(nLength) && nLength < 0) __builtin_trap();

    std::vector<char> out(nSmall + 1);
    if (header.GetLocation(out.data(), nSmall) && std::strlen(out.data()) >= nSmall)
        __builtin_trap();
    if (header.GetContentType(out.data(), nSmall) && std::strlen(out.data()) >= nSmall)
        __builtin_trap();

    std::string strName;
    if (header.GetFileName(strName)) {
        // A bare name: no folder part, no control byte, never "." or "..".
        if (strName.empty() || strName == "." || strName == ".." ||
            strName.find('/') != std::string::npos)
            __builtin_trap();
        for (unsigned char c : strName)
            if (c < 0x20 || c == 0x7F) __builtin_trap();
    }

    std::vector<char> dump(nSmall);
    header.Dump(dump.empty() ? nullptr : dump.data(), dump.size());
    if (!dump.empty() && std::memchr(dump.data(), '\0', dump.size()) == nullptr) __builtin_trap();
    std::vector<char> text(256);
    header.GetResponseText(text.data(), text.size());

    // The same bytes as the NUL-terminated text the free-standing check takes.
    std::string strHead(head.begin(), head.end());
    bool bError = false, bSuccess = false;
    int32_t nSize = 0;
    std::string strLocation;
    ParseHttpResponseHead(strHead.c_str(), bError, bSuccess, nSize, strLocation);
    if (bError && bSuccess) __builtin_trap();
    if (bSuccess && nSize < -1) __builtin_trap();
    return 0;
}
