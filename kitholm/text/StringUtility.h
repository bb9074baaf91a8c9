#pragma once
// Small text helpers shared by the engines. They keep no state and may run in
// any thread. Texts are 8-bit (GBK); only ASCII letters change case, so the
// bytes of a GBK character are never touched.

#include <cstddef>

// First position in pBuffer where the pattern occurs, ASCII letters compared
// without regard to case; null when either length is 0 or less, the pattern
// is longer than the buffer, or there is no match.
const char* MemSearchNoCase(const char* pBuffer, int nBufferLen, const char* pPattern,
                            int nPatternLen);
inline char* MemSearchNoCase(char* pBuffer, int nBufferLen, const char* pPattern, int nPatternLen) {
    return const_cast<char*>(
        MemSearchNoCase(static_cast<const char*>(pBuffer), nBufferLen, pPattern, nPatternLen));
}

// First NUL within nLength bytes, or null.
const char* FindNullChar(const char* pBuffer, size_t nLength);

// Change the case of the ASCII letters among the first n bytes in place; return the buffer.
char* ToLowerCase(char* pBuffer, size_t n);
char* ToUpperCase(char* pBuffer, size_t n);

// Overwrites trailing spaces (byte 32 only) with NULs and returns a pointer to
// the first byte that is not a space.
char* TrimSpace(char* szText);

// Appends the input's space-separated words to the NUL-terminated text in
// szOut (whose buffer holds nOutSize bytes), so that it gains the input
// without its spaces; stops at the buffer's end, always terminated. The input
// is cut into words in place.
void RemoveBlanks(char* szOut, size_t nOutSize, char* szIn);

// Splits at the last '.' at position 1 or later: the name gets the text before
// it, the extension the text after it (the dot in neither), each terminated
// and cut to its buffer. False, and nothing written, when there is no such dot.
bool SplitFileExtension(const char* szFileName, char* szName, size_t nNameSize, char* szExt,
                        size_t nExtSize);

// Copies into szOut (nOutSize bytes, always terminated) the text after the last
// '/' that follows the "://" (without "://", after the last '/' of the text).
// A URL with no '/' after its "://" gives an empty text.
void GetFileNameFromUrl(const char* szUrl, char* szOut, size_t nOutSize);

// Cuts the text after its last '/', which stays ("a/b/c.mp3" -> "a/b/");
// a text without '/' becomes empty.
void CutToLastSlash(char* szText);
// Cuts the last '/' too, back to the '/' before it ("a/b/c" -> "a/").
void CutToParentSlash(char* szText);
