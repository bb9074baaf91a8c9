/*
 * Escapes, unescapes, canonicalizes and joins URLs in fixed buffers, decodes numeric character
 * references and masks passwords for log lines. Canonicalizing and combining both run the one-pass
 * escaper with extra flags; canonicalizing then decodes references in the result and checks it for
 * control bytes. Lengths reported by the escaper and by unescaping include the final NUL, and go
 * on counting past a full buffer. State lives in one escaper object per call.
 */
#include "url/UrlUtility.h"

#include <cstring>
#include <string>

#include "text/AsciiTable.h"
#include "platform/CodePage.h"

using kitholm::AsciiToLower;
using kitholm::HexDigitValue;

namespace {

// Limits in bytes without the NUL. The joined text includes the '/' put between base and relative
// part.
constexpr size_t kMaxCombineBase = 2047;
constexpr size_t kMaxCombineJoined = 2046;

// Bytes that are never escaped, whatever the flags. '%' is missing because ShouldEscape has a rule
// of its own for it; '?', '#', '&' and '=' are escaped unless a flag spares them.
bool IsSafeUrlByte(unsigned char c) {
    if (kitholm::IsAsciiAlpha(c) || kitholm::IsAsciiDigit(c)) return true;
    switch (c) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '/':
        case ':':
        case '_':
        case '~':
            return true;
        default:
            return false;
    }
}

bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

// State of one UrlEscape run. Bytes are written only while m_bRoom holds; the
// count goes on so that the caller learns the size it needs.
class CEscaper {
public:
    CEscaper(const char* szIn, char* szOut, uint32_t uiCapacity, uint32_t uiFlags)
        : m_szIn(szIn), m_szOut(szOut), m_uiCapacity(uiCapacity), m_uiFlags(uiFlags) {}

    bool Run(uint32_t* pLength);

private:
    bool Canonical() const { return (m_uiFlags & URLFLAG_CANONICAL) != 0; }
    // The count rises even when nothing is written, so m_n may pass the capacity; m_szOut[m_n] may
    // be touched only while m_bRoom holds.
    void Put(char c) {
        if (m_bRoom) m_szOut[m_n] = c;
        ++m_n;
    }
    bool ShouldEscape(unsigned char c) const;
    bool DotSegment(size_t& i);

    const char* m_szIn;
    char* m_szOut;
    uint32_t m_uiCapacity;
    uint32_t m_uiFlags;
    uint32_t m_n = 0;
    // Once false it stays false for the run, so the bytes written are an unbroken start of the
    // result.
    bool m_bRoom = true;
    uint32_t m_uiColon = 0;  // output position of the scheme's ':' plus one; 0 = none yet
    // Set when the text before the first ':' is "file" in any case; backslashes in such a path are
    // then mostly kept.
    bool m_bFile = false;
};

// The order of the tests matters: each one lets bytes through, and only what passes them all is
// escaped. '%' stays by default, so an existing "%20" does not turn into "%2520".
bool CEscaper::ShouldEscape(unsigned char c) const {
    if (IsSafeUrlByte(c) || (m_uiFlags & URLFLAG_NO_ENCODE)) return false;
    if ((m_uiFlags & URLFLAG_SPACES_ONLY) && c != ' ') return false;
    if (c == '%' && !(m_uiFlags & URLFLAG_ESCAPE_PERCENT)) return false;
    if ((m_uiFlags & URLFLAG_NONPRINTABLE_ONLY) && c >= 33 && c <= 126) return false;
    return true;
}

// Offered a '.' at input position i with a '/' or '\' written before it.
// Returns true when the dot segment was consumed; i then points at the last
// input byte consumed.
bool CEscaper::DotSegment(size_t& i) {
    // Once the output is full its bytes are no longer there to look at; the
    // dot is then counted as copied, which only overstates the needed size.
    if (!m_bRoom || m_n == 0 || !IsSlash(m_szOut[m_n - 1])) return false;
    // Reading ahead stops at the NUL: i + 1 is read behind a byte that is not NUL, and i + 2 only
    // when i + 1 holds a '.'.
    char x = m_szIn[i + 1];
    if (IsSlash(x)) {
        i += 1;
        return true;
    }
    // A name that merely starts with a dot, such as ".lrc", is no dot segment and is copied; so is
    // a single '.' that ends the text.
    if (x != '.') return false;
    char y = m_szIn[i + 2];
    if (!IsSlash(y) && y != '\0') return false;

    if (m_n == 1) {
        m_n = 0;
    } else {
        // Starts left of the separator just written and looks for the one before it; signed, so
        // that the search can run off the front to -1. For "a/b/../c" the output is "a/b/", k
        // stops at 1 and m_n becomes 2, which leaves "a/" for the "c".
        int64_t k = static_cast<int64_t>(m_n) - 2;
        while (k >= 0 && !IsSlash(m_szOut[k])) --k;
        // There is no separator further up, as in "a/../b": the dots are copied as text.
        if (k < 0) return false;
        bool bMayClimb = !Canonical() || (m_uiFlags & URLFLAG_COMBINE) || m_uiColon == 0 ||
                         static_cast<uint64_t>(k) >= static_cast<uint64_t>(m_uiColon) + 2;
        if (!bMayClimb) return false;
        m_n = static_cast<uint32_t>(k + 1);
    }
    // Drop both dots and the separator after them; at the end the text ends here.
    i += (y == '\0') ? 1 : 2;
    return true;
}

bool CEscaper::Run(uint32_t* pLength) {
    static const char kHex[] = "0123456789abcdef";
    uint32_t uiFlags = m_uiFlags;
    for (size_t i = 0; m_szIn[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(m_szIn[i]);
        // Checked before the byte is handled, so a single byte put below always has an index under
        // the capacity.
        if (m_n >= m_uiCapacity) m_bRoom = false;

        if (c == ':' && Canonical() && m_uiColon == 0) {
            if (m_bRoom && m_n == 4 && AsciiToLower(m_szOut[0]) == 'f' &&
                AsciiToLower(m_szOut[1]) == 'i' && AsciiToLower(m_szOut[2]) == 'l' &&
                AsciiToLower(m_szOut[3]) == 'e') {
                m_bFile = true;
            }
            // Only the first ':' is recorded; later ones, as before a port, leave it alone.
            m_uiColon = m_n + 1;
        } else if (c == '%' && (uiFlags & URLFLAG_DECODE)) {
            // A '%' without two hexadecimal digits after it stays a '%'; the
            // digits are looked at one by one so the NUL is never passed.
            int nHigh = HexDigitValue(static_cast<unsigned char>(m_szIn[i + 1]));
            int nLow = nHigh >= 0 ? HexDigitValue(static_cast<unsigned char>(m_szIn[i + 2])) : -1;
            if (nHigh >= 0 && nLow >= 0) {
                // The decoded byte goes through the rules below like any other, so a decoded space
                // can be escaped again. A decoded '?' or '#' does not start the raw part, because
                // that branch is skipped.
                c = static_cast<unsigned char>(nHigh * 16 + nLow);
                i += 2;
            }
        } else if ((c == '?' || c == '#') && (uiFlags & URLFLAG_QUERY_RAW)) {
            uiFlags |= URLFLAG_NO_ENCODE;
            // ShouldEscape reads the member, so the local copy alone would not stop the escaping.
            // From this byte on, backslashes and dot segments are left alone too.
            m_uiFlags = uiFlags;
        }

        if (Canonical() && !(uiFlags & URLFLAG_NO_ENCODE)) {
            if (c == '\\' && (m_uiColon != 0 || (uiFlags & URLFLAG_COMBINE)) && m_bRoom) {
                if (!m_bFile || m_n < 7) c = '/';
            } else if (c == '.' && m_n > 0 && !(uiFlags & URLFLAG_NO_DOT_SEGMENTS)) {
                // The segment is consumed and i stands on its last byte, so the loop's own step
                // moves past it.
                if (DotSegment(i)) continue;
            }
        }

        if (ShouldEscape(c)) {
            // The three bytes and a NUL must fit together: with a capacity of 10, m_n = 6 fills 6
            // to 8 and leaves 9, while m_n = 7 is refused. The test for less than 3 keeps the
            // subtraction from wrapping.
            if (m_uiCapacity < 3 || m_n >= m_uiCapacity - 3) m_bRoom = false;
            Put('%');
            Put(kHex[c >> 4]);
            Put(kHex[c & 0x0F]);
        } else {
            Put(static_cast<char>(c));
        }
    }
    if (m_bRoom && m_n < m_uiCapacity) m_szOut[m_n] = '\0';
    // Reported on failure as well, as the size to provide; after a dot segment met with a full
    // buffer it may be too large.
    if (pLength != nullptr) *pLength = m_n + 1;
    return m_n + 1 <= m_uiCapacity && m_bRoom;
}

}  // namespace

bool UrlEscape(const char* szIn, char* szOut, uint32_t* pLength, uint32_t uiCapacity,
               uint32_t uiFlags) {
    if (szIn == nullptr || szOut == nullptr) return false;
    CEscaper escaper(szIn, szOut, uiCapacity, uiFlags);
    return escaper.Run(pLength);
}

// The write position never passes the read position, so szOut may be szIn. The return value is
// false if the text was cut, either by the buffer or by a '%' with fewer than two bytes after it;
// what was converted before is still terminated.
bool UrlUnescape(const char* szIn, char* szOut, uint32_t* pLength, uint32_t uiCapacity) {
    if (szIn == nullptr || szOut == nullptr) return false;
    uint32_t n = 0;
    bool bOk = true;
    size_t i = 0;
    while (szIn[i] != '\0') {
        char c = szIn[i];
        if (c == '%') {
            if (szIn[i + 1] == '\0' || szIn[i + 2] == '\0') {
                bOk = false;
                break;
            }
            int nHigh = HexDigitValue(static_cast<unsigned char>(szIn[i + 1]));
            int nLow = HexDigitValue(static_cast<unsigned char>(szIn[i + 2]));
            // A '%' followed by two bytes that are not both hexadecimal digits is kept as it
            // stands and is no failure.
            if (nHigh >= 0 && nLow >= 0) {
                c = static_cast<char>(nHigh * 16 + nLow);
                i += 2;
            }
        }
        // Keeps the last byte for the NUL: a capacity of 4 takes three characters, and further
        // ones are only counted.
        if (n + 1 < uiCapacity)
            szOut[n] = c;
        else
            bOk = false;
        ++n;
        ++i;
    }
    if (uiCapacity > 0) szOut[n < uiCapacity ? n : uiCapacity - 1] = '\0';
    if (pLength != nullptr) *pLength = n + 1;
    return bOk && n + 1 <= uiCapacity;
}

bool UrlCanonicalize(const char* szIn, char* szOut, uint32_t* pCapacity, uint32_t uiFlags) {
    if (szIn == nullptr || szOut == nullptr || pCapacity == nullptr) return false;
    if (!UrlEscape(szIn, szOut, pCapacity, *pCapacity, uiFlags | URLFLAG_CANONICAL)) return false;
    // Runs in place on the escaped text, which it cannot lengthen. *pCapacity keeps the size from
    // the escaping step.
    DecodeHtmlNumericRefs(szOut, nullptr, nullptr, 0);
    for (const char* p = szOut; *p != '\0'; ++p) {
        // Must follow the decoding, since a reference can produce a control byte: "&#10;" becomes
        // a line feed.
        if (kitholm::IsControlByte(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

bool UrlCombine(const char* szBase, const char* szRelative, char* szOut, uint32_t* pCapacity,
                uint32_t uiFlags) {
    if (szBase == nullptr || szRelative == nullptr || szOut == nullptr || pCapacity == nullptr)
        return false;
    size_t nBase = strnlen(szBase, kMaxCombineBase + 1);
    if (nBase > kMaxCombineBase) return false;
    std::string strJoined(szBase, nBase);
    if (!strJoined.empty() && strJoined.back() != '/') strJoined.push_back('/');
    // Reads at most one byte past the limit, which is enough for the sum below to exceed it.
    size_t nRelative = strnlen(szRelative, kMaxCombineJoined + 1);
    if (strJoined.size() + nRelative > kMaxCombineJoined) return false;
    strJoined.append(szRelative, nRelative);
    if (strJoined.size() >= *pCapacity) {
        *pCapacity = static_cast<uint32_t>(strJoined.size());
        return false;
    }
    // Any ".." of the relative part is resolved here, in the joined text, by the escaper's dot
    // segment rule.
    return UrlEscape(strJoined.c_str(), szOut, pCapacity, *pCapacity,
                     uiFlags | URLFLAG_CANONICAL | URLFLAG_COMBINE);
}

namespace {

// Reads the text between "&#" and ';' the way atoi would: blanks and a sign
// skipped, then digits; only the low 16 bits matter.
char16_t ReferenceValue(const char* pBegin, const char* pEnd) {
    const char* p = pBegin;
    while (p < pEnd && (*p == ' ' || *p == '\t')) ++p;
    // A minus sign is skipped and not applied.
    if (p < pEnd && (*p == '+' || *p == '-')) ++p;
    uint32_t v = 0;
    while (p < pEnd && kitholm::IsAsciiDigit(static_cast<unsigned char>(*p))) {
        // Unsigned overflow drops only high bits, so the low 16 stay right: 65601 gives 65601 -
        // 65536 = 65, an 'A'.
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    return static_cast<char16_t>(v & 0xFFFF);
}

}  // namespace

int DecodeHtmlNumericRefs(char* szText, char** ppOut, char16_t* /*pWork*/,
                          uint32_t /*uiWorkSize*/) {
    if (szText == nullptr) return 0;
    const std::string_view text(szText);
    size_t nPos = text.find("&#");
    // Without an output buffer the result replaces the input. That works because the new text is
    // collected in strWide and written only after the last read of szText.
    char* szOut = (ppOut != nullptr && *ppOut != nullptr) ? *ppOut : szText;
    if (nPos == std::string_view::npos) {
        if (szOut != szText) std::memcpy(szOut, szText, text.size() + 1);
        return static_cast<int>(text.size());
    }

    // Collected as UTF-16 because a reference names a UTF-16 unit. In "a&#65;b" the text before is
    // "a", the reference adds 'A' and the rest adds "b", which makes "aAb".
    std::u16string strWide = kitholm::GbkToUtf16(text.substr(0, nPos));
    size_t nLast = nPos;
    while (nPos != std::string_view::npos) {
        size_t nSemi = text.find(';', nPos + 2);
        if (nSemi == std::string_view::npos) {
            // An unterminated "&#" is dropped; what follows it is kept as text.
            strWide += kitholm::GbkToUtf16(text.substr(nLast, nPos - nLast));
            nLast = nPos + 2;
            nPos = text.find("&#", nPos + 2);
            continue;
        }
        // An empty reference, "&#;", adds nothing.
        if (nSemi > nPos + 2) strWide.push_back(ReferenceValue(szText + nPos + 2, szText + nSemi));
        size_t nNext = text.find("&#", nSemi + 1);
        size_t nEnd = nNext == std::string_view::npos ? text.size() : nNext;
        strWide += kitholm::GbkToUtf16(text.substr(nSemi + 1, nEnd - nSemi - 1));
        // Everything before nLast has been copied or dropped, so the final append adds only what
        // is left.
        nLast = nEnd;
        nPos = nNext;
    }
    strWide += kitholm::GbkToUtf16(text.substr(nLast));

    // A reference with the value 0 ends the text, as the result is NUL-terminated.
    size_t nZero = strWide.find(u'\0');
    if (nZero != std::u16string::npos) strWide.resize(nZero);
    std::string strResult = kitholm::Utf16ToGbk(strWide);
    // Never longer than the input, but the caller's buffer is only that long.
    if (strResult.size() > text.size()) strResult.resize(text.size());
    std::memcpy(szOut, strResult.data(), strResult.size());
    szOut[strResult.size()] = '\0';
    return static_cast<int>(strResult.size());
}

std::string UrlForLog(const char* szUrl) {
    if (szUrl == nullptr) return std::string();
    std::string strUrl(szUrl);
    size_t nScheme = strUrl.find("://");
    size_t nAuthority = nScheme == std::string::npos ? 0 : nScheme + 3;
    size_t nAuthorityEnd = strUrl.find_first_of("/?#", nAuthority);
    if (nAuthorityEnd == std::string::npos) nAuthorityEnd = strUrl.size();
    // The last '@' before the path, query or fragment ends the login part, so a password that
    // contains '@' is masked whole.
    size_t nAt = strUrl.rfind('@', nAuthorityEnd == 0 ? 0 : nAuthorityEnd - 1);
    if (nAt == std::string::npos || nAt < nAuthority) return strUrl;
    size_t nColon = strUrl.find(':', nAuthority);
    // A ':' after the '@' belongs to a port, so there is no password to mask.
    if (nColon == std::string::npos || nColon > nAt) return strUrl;
    return strUrl.substr(0, nColon + 1) + "***" + strUrl.substr(nAt);
}
