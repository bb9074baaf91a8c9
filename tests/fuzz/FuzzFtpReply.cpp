// Text on an FTP command connection as the reply reader sees it: whole-reply
// detection, the skip over end-of-transfer replies, the passive-mode port and
// the SIZE answer, over exactly the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ftpconnection/FtpReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    const char* p = text.empty() ? nullptr : text.data();
    int nCode = -1;
    const size_t nReply = FtpReplyLength(p, size, &nCode);
    if (nReply != 0) {
        // A whole reply ends in CR LF inside the text, and its code is three digits.
        if (nReply > size || nReply < 6 || p[nReply - 2] != '\r' || p[nReply - 1] != '\n')
            __builtin_trap();
        if (nCode < 0 || nCode > 999) __builtin_trap();
    }
    size_t nRest = 0;
    const char* pRest = FtpSkipTransferEnd(p, size, &nRest, &nCode);
    if (pRest != nullptr) {
        if (pRest < p || pRest + nRest != p + size || nCode == 226 || nCode == 426)
            __builtin_trap();
        if (FtpReplyLength(pRest, nRest) == 0) __builtin_trap();
    }
    uint16_t usPort = 0;
    if (FtpParsePasvPort(p, size, &usPort) && usPort == 0) __builtin_trap();
    uint64_t ullSize = 0;
    (void)FtpParseSizeReply(p, size, &ullSize);
    std::string strArg(text.begin(), text.end());
    const bool bSafe = FtpArgumentIsSafe(strArg.c_str());
    if (bSafe && std::strpbrk(strArg.c_str(), "\r\n") != nullptr) __builtin_trap();
    return 0;
}
