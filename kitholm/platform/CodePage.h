#pragma once
// Code-page conversion at the edges of the system. Inside, text is 8-bit GBK
// (Windows code page 936); the operating system sees UTF-8 and Qt sees UTF-16.
// A character that the target cannot hold becomes '?', as with the original
// ANSI calls; a byte sequence that is not valid in the source also becomes '?'.
// All functions are thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace kitholm {

enum class ECodePage { CP936, UTF8, UTF16 };  // UTF16: char16_t units, host order

// Converts `len` bytes of `in` from one code page to another. Never fails:
// unconvertible input is replaced as described above.
std::string ConvertCodePage(ECodePage from, ECodePage to, const char* in, size_t len);

std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);
std::u16string GbkToUtf16(std::string_view gbk);
std::string Utf16ToGbk(std::u16string_view utf16);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// True when every byte is below 0x80, in which case GBK and UTF-8 agree.
bool IsAscii(std::string_view text);

}  // namespace kitholm
