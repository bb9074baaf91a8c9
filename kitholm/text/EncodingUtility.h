#pragma once
// Conversions between the system's ANSI code page (CP936), UTF-16 and UTF-8
// with the engines' fixed-buffer semantics. Thread-safe.

#include <cstddef>

// Converts the NUL-terminated CP936 text to UTF-8 into szOut (nOutSize bytes).
// The output is cleared first and always ends in a NUL; a result that does not
// fit is cut before the first character that does not fit whole. The UTF-16
// work buffer is accepted for the callers' call shape; the conversion uses its
// own storage.
void AnsiToUtf8(const char* szIn, char* szOut, size_t nOutSize, char16_t* pWork, size_t nWorkSize);
// The same from UTF-8 to CP936; invalid or unmappable characters become '?'.
void Utf8ToAnsi(const char* szIn, char* szOut, size_t nOutSize, char16_t* pWork, size_t nWorkSize);

// False exactly when the text holds a byte sequence that is not valid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, stray or missing
// continuation bytes). Plain ASCII and the empty text are valid.
bool IsUtf8Text(const char* szText);
