#pragma once
// Byte classes for ASCII letters and digits. The program sets a locale, and
// GBK bytes are not letters, so <cctype> is never used on text bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace kitholm {

inline bool IsAsciiUpper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool IsAsciiLower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
inline bool IsAsciiAlpha(unsigned char c) {
    return IsAsciiUpper(c) || IsAsciiLower(c);
}
inline bool IsAsciiDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline char AsciiToLower(char c) {
    return IsAsciiUpper(static_cast<unsigned char>(c)) ? static_cast<char>(c + ('a' - 'A')) : c;
}
// The text with its ASCII letters in lower case; other bytes (GBK) as they are.
inline std::string AsciiLowered(std::string_view AText) {
    std::string s(AText);
    for (char& c : s) c = AsciiToLower(c);
    return s;
}
inline char AsciiToUpper(char c) {
    return IsAsciiLower(static_cast<unsigned char>(c)) ? static_cast<char>(c - ('a' - 'A')) : c;
}
// Value of a hexadecimal digit of either case, or -1.
inline int HexDigitValue(unsigned char c) {
    if (IsAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// A byte that must never reach a protocol line: C0 controls and DEL.
inline bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}
// First byte of a two-byte GBK character.
inline bool IsGbkLeadByte(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}
// Second byte of a two-byte GBK character.
inline bool IsGbkTrailByte(unsigned char c) {
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}
// Bytes of the character at p (1 or 2). A lead byte takes the next byte only
// when that byte can end a character, so a lead byte never hides a '/', a
// quote or a separator that follows it.
inline size_t GbkCharLength(const unsigned char* p, size_t nLeft) {
    return (nLeft >= 2 && IsGbkLeadByte(p[0]) && IsGbkTrailByte(p[1])) ? 2 : 1;
}

}  // namespace kitholm
