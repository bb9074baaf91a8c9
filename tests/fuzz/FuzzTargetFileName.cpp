// File names that servers give (Content-Disposition, the DG server's record,
// the final URL) and the target name built from them. Input: the server's
// name up to a NUL, the task's target name up to the next NUL, then a URL;
// byte 0 chooses append-only and the size of the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CDGTargetFileName.h"
#include "FuzzQuietLog.h"

namespace {

bool IsGbkLead(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}
bool IsGbkTrail(unsigned char c) {
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

// A cleaned name is a bare name: it cannot leave the download folder.
void CheckBareName(const char* sz, size_t nSize) {
    size_t n = strnlen(sz, nSize);
    if (n == nSize) __builtin_trap();
    if (n == 0 || n > CDGTargetFileName::MAX_NAME_LEN) __builtin_trap();
    std::string s(sz, n);
    if (s.find("..") != std::string::npos) __builtin_trap();
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (IsGbkLead(c) && i + 1 < n && IsGbkTrail(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            continue;
        }
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) __builtin_trap();
    }
}

std::string NextText(const uint8_t*& p, const uint8_t* pEnd) {
    const uint8_t* q = p;
    while (q < pEnd && *q != 0) ++q;
    std::string s(reinterpret_cast<const char*>(p), size_t(q - p));
    p = q < pEnd ? q + 1 : q;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const bool bAppendOnly = data[0] & 1;
    const size_t nOut = (data[0] & 2) ? CDGTargetFileName::MAX_NAME_LEN + 1 : 1 + (data[0] >> 2);
    const uint8_t* p = data + 1;
    const uint8_t* pEnd = data + size;
    const std::string strServer = NextText(p, pEnd);
    const std::string strTarget = NextText(p, pEnd);
    const std::string strUrl = NextText(p, pEnd);

    char szSource[CDGTargetFileName::MAX_NAME_LEN + 1];
    char szFromUrl[CDGTargetFileName::MAX_NAME_LEN + 1];
    bool bSource = CDGTargetFileName::CleanServerName(strServer.c_str(), szSource, sizeof(szSource));
    if (bSource) CheckBareName(szSource, sizeof(szSource));
    bool bFromUrl = CDGTargetFileName::FileNameFromUrl(strUrl.c_str(), szFromUrl, sizeof(szFromUrl));
    if (bFromUrl) CheckBareName(szFromUrl, sizeof(szFromUrl));
    // A smaller buffer than a name takes gets a terminated start of the same name.
    std::vector<char> out(nOut, 'X');
    if (CDGTargetFileName::CleanServerName(strServer.c_str(), out.data(), nOut) != bSource ||
        strnlen(out.data(), nOut) == nOut || (bSource && std::strncmp(out.data(), szSource, nOut - 1)))
        __builtin_trap();
    if (!bSource && out[0] != '\0') __builtin_trap();
    if (!bSource && bFromUrl) std::memcpy(szSource, szFromUrl, sizeof(szSource));
    if (!bSource && !bFromUrl) return 0;

    char szExt[CDGTargetFileName::MAX_EXT_LEN + 1];
    if (CDGTargetFileName::GetExtension(szSource, szExt, sizeof(szExt))) {
        size_t n = strnlen(szExt, sizeof(szExt));
        if (n == 0 || n == sizeof(szExt)) __builtin_trap();
    }

    char szNew[CDGTargetFileName::MAX_NAME_LEN + 1];
    std::memset(szNew, 'X', sizeof(szNew));
    int nResult = CDGTargetFileName::Build(strTarget.c_str(), szSource, bAppendOnly, szNew);
    size_t nNew = strnlen(szNew, sizeof(szNew));
    if (nNew == sizeof(szNew)) __builtin_trap();
    const std::string strCut = strTarget.substr(0, CDGTargetFileName::MAX_NAME_LEN);
    if (nResult == CDGTargetFileName::NAME_KEPT || nResult == CDGTargetFileName::NAME_ERROR) {
        if (strCut != szNew) __builtin_trap();
    } else if (nResult == CDGTargetFileName::NAME_CHANGED) {
        // Only an extension changes: nothing of the server's name but its extension enters.
        const char* pDot = std::strrchr(szNew, '.');
        if (pDot == nullptr || (pDot == szNew && !strCut.empty())) __builtin_trap();
        if (strCut.compare(0, size_t(pDot - szNew), szNew, size_t(pDot - szNew)) != 0)
            __builtin_trap();
        if (!CDGTargetFileName::GetExtension(szSource, szExt, sizeof(szExt)) ||
            std::strcmp(pDot + 1, szExt) != 0)
            __builtin_trap();
    } else {
        __builtin_trap();
    }
    return 0;
}
