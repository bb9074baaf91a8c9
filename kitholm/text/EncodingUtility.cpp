/*
 * Converts text between GBK and UTF-8 for callers with fixed buffers, and tells whether a text is
 * valid UTF-8. Both conversions clear the output, have the code page functions build the whole
 * result in a string, and then copy as many whole characters as fit. The validity check stands
 * apart and only reads its text. Calls share no state.
 */
#include "text/EncodingUtility.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "text/AsciiTable.h"
#include "platform/CodePage.h"

namespace {

// Length of the whole UTF-8 character starting with byte c (1 for a stray byte).
size_t Utf8CharLength(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF7) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// Needs nOutSize of at least 1, since nOutSize - 1 would wrap at 0; AnsiToUtf8 checks that first.
// With a 5-byte buffer, "ab" and a three-byte character stop after "ab", because 2 + 3 exceeds the
// 4 bytes left beside the NUL.
void CopyUtf8Cut(const std::string& strText, char* szOut, size_t nOutSize) {
    size_t nPos = 0;
    while (nPos < strText.size()) {
        size_t nChar = Utf8CharLength(static_cast<unsigned char>(strText[nPos]));
        if (nPos + nChar > nOutSize - 1 || nPos + nChar > strText.size()) break;
        nPos += nChar;
    }
    std::memcpy(szOut, strText.data(), nPos);
    szOut[nPos] = '\0';
}

void CopyGbkCut(const std::string& strText, char* szOut, size_t nOutSize) {
    size_t nPos = 0;
    while (nPos < strText.size()) {
        // A lead byte counts as two bytes whatever follows it, so one at the very end of the text
        // is dropped, not copied alone.
        size_t nChar = kitholm::IsGbkLeadByte(static_cast<unsigned char>(strText[nPos])) ? 2 : 1;
        if (nPos + nChar > nOutSize - 1 || nPos + nChar > strText.size()) break;
        nPos += nChar;
    }
    std::memcpy(szOut, strText.data(), nPos);
    szOut[nPos] = '\0';
}

}  // namespace

void AnsiToUtf8(const char* szIn, char* szOut, size_t nOutSize, char16_t* /*pWork*/,
                size_t /*nWorkSize*/) {
    if (szOut == nullptr || nOutSize == 0) return;
    szOut[0] = '\0';
    if (szIn == nullptr) return;
    CopyUtf8Cut(kitholm::GbkToUtf8(szIn), szOut, nOutSize);
}

void Utf8ToAnsi(const char* szIn, char* szOut, size_t nOutSize, char16_t* /*pWork*/,
                size_t /*nWorkSize*/) {
    if (szOut == nullptr || nOutSize == 0) return;
    szOut[0] = '\0';
    if (szIn == nullptr) return;
    CopyGbkCut(kitholm::Utf8ToGbk(szIn), szOut, nOutSize);
}

bool IsUtf8Text(const char* szText) {
    if (szText == nullptr) return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szText);
    while (*p != 0) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t nLen;
        uint32_t uiMin;
        uint32_t uiCode;
        if (c >= 0xC2 && c <= 0xDF) {
            nLen = 2;
            uiMin = 0x80;
            uiCode = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nLen = 3;
            uiMin = 0x800;
            uiCode = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nLen = 4;
            uiMin = 0x10000;
            uiCode = c & 0x07;
        } else {
            return false;  // stray continuation byte, overlong lead 0xC0/0xC1, or above U+10FFFF
        }
        for (size_t i = 1; i < nLen; ++i) {
            // A NUL ends the text and is not a continuation byte, so this never reads past it.
            if ((p[i] & 0xC0) != 0x80) return false;
            uiCode = (uiCode << 6) | (p[i] & 0x3F);
        }
        // These rules need the decoded value: E0 80 80 gives 0, which is below 0x800, and ED A0 80
        // gives 0xD800, a surrogate.
        if (uiCode < uiMin || uiCode > 0x10FFFF || (uiCode >= 0xD800 && uiCode <= 0xDFFF))
            return false;
        p += nLen;
    }
    return true;
}
