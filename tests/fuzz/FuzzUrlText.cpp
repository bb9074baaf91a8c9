// The URL text utilities on page text: escape, unescape, canonicalise and
// combine into caller buffers of every size, and the HTML numeric references.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzQuietLog.h"
#include "url/UrlUtility.h"

namespace {

// A buffer of exactly the capacity, so that ASan sees any write past it.
std::vector<char> Buffer(uint32_t uiCapacity) {
    return std::vector<char>(uiCapacity == 0 ? 1 : uiCapacity, '\x55');
}

void Escape(const char* szIn, uint32_t uiCapacity, uint32_t uiFlags) {
    std::vector<char> out = Buffer(uiCapacity);
    uint32_t uiLength = 0;
    if (UrlEscape(szIn, out.data(), &uiLength, uiCapacity, uiFlags)) {
        // A decoded "%00" may end the text early; the counted NUL must still be there.
        if (uiLength == 0 || uiLength > uiCapacity || out[uiLength - 1] != '\0') __builtin_trap();
    } else if (uiLength <= uiCapacity && uiCapacity > 0 && !(uiFlags & URLFLAG_CANONICAL)) {
        // Without dot segments the counted size is exact: a fit must succeed.
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8192) return 0;
    const uint32_t uiFlags = (uint32_t(data[0]) << 8 | data[1]) & 0x3FF;
    const uint32_t uiSmall = data[2];
    // Up to the first NUL the text, after it the relative part for combining.
    std::string strAll(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string strText(strAll.c_str());
    std::string strRelative =
        strText.size() < strAll.size() ? strAll.substr(strText.size() + 1) : std::string();
    const char* szText = strText.c_str();

    Escape(szText, uiSmall, uiFlags);
    Escape(szText, uint32_t(strText.size() * 3 + 1), uiFlags);

    {
        std::vector<char> out = Buffer(uiSmall);
        uint32_t uiLength = 0;
        UrlUnescape(szText, out.data(), &uiLength, uiSmall);
        std::string strInPlace(strText);
        if (UrlUnescape(strInPlace.data(), strInPlace.data(), &uiLength,
                        uint32_t(strInPlace.size() + 1)) &&
            uiLength > strText.size() + 1)
            __builtin_trap();
    }
    for (uint32_t uiCapacity : {uiSmall, uint32_t(strText.size() * 3 + 1)}) {
        std::vector<char> out = Buffer(uiCapacity);
        uint32_t uiLength = uiCapacity;
        if (UrlCanonicalize(szText, out.data(), &uiLength, uiFlags)) {
            for (const char* p = out.data(); *p != '\0'; ++p) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c < 0x20 || c == 0x7F) __builtin_trap();
            }
        }
    }
    for (uint32_t uiCapacity : {uiSmall, 4096u}) {
        std::vector<char> out = Buffer(uiCapacity);
        uint32_t uiLength = uiCapacity;
        UrlCombine(szText, strRelative.c_str(), out.data(), &uiLength, uiFlags);
    }

    {
        // Into a buffer exactly as long as the text, then in place.
        std::vector<char> out(strText.size() + 1);
        char* pOut = out.data();
        int n = DecodeHtmlNumericRefs(strText.data(), &pOut, nullptr, 0);
        if (n < 0 || size_t(n) > strText.size() || std::strlen(out.data()) != size_t(n))
            __builtin_trap();
        std::string strInPlace(strText);
        n = DecodeHtmlNumericRefs(strInPlace.data(), nullptr, nullptr, 0);
        if (std::strcmp(strInPlace.c_str(), out.data()) != 0) __builtin_trap();
    }

    (void)UrlForLog(szText);
    return 0;
}
