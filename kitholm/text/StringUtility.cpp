/*
 * Searches, trims, splits and changes case in 8-bit text, with ASCII rules that no locale affects.
 * Functions with an output buffer take its size and cut the result to fit, while the trimming and
 * cutting ones write NULs into the caller's own text. Null text pointers are answered without
 * being read.
 */
#include "text/StringUtility.h"

#include <cstring>

#include "text/AsciiTable.h"

using kitholm::AsciiToLower;
using kitholm::AsciiToUpper;

const char* MemSearchNoCase(const char* pBuffer, int nBufferLen, const char* pPattern,
                            int nPatternLen) {
    if (pBuffer == nullptr || pPattern == nullptr || nBufferLen <= 0 || nPatternLen <= 0 ||
        nPatternLen > nBufferLen) {
        return nullptr;
    }
    // The last start still leaves room for the whole pattern: 10 bytes and a pattern of 4 are
    // tried at 0 to 6. Lengths alone bound the search, so a NUL does not stop it.
    for (int nStart = 0; nStart <= nBufferLen - nPatternLen; ++nStart) {
        int i = 0;
        while (i < nPatternLen && AsciiToLower(pBuffer[nStart + i]) == AsciiToLower(pPattern[i]))
            ++i;
        if (i == nPatternLen) return pBuffer + nStart;
    }
    return nullptr;
}

const char* FindNullChar(const char* pBuffer, size_t nLength) {
    if (pBuffer == nullptr) return nullptr;
    return static_cast<const char*>(std::memchr(pBuffer, '\0', nLength));
}

char* ToLowerCase(char* pBuffer, size_t n) {
    if (pBuffer == nullptr) return pBuffer;
    // The test comes before the decrement, so n = 0 does nothing and the unsigned index never
    // wraps inside the loop.
    for (size_t i = n; i-- > 0;) pBuffer[i] = AsciiToLower(pBuffer[i]);
    return pBuffer;
}

char* ToUpperCase(char* pBuffer, size_t n) {
    if (pBuffer == nullptr) return pBuffer;
    for (size_t i = n; i-- > 0;) pBuffer[i] = AsciiToUpper(pBuffer[i]);
    return pBuffer;
}

char* TrimSpace(char* szText) {
    if (szText == nullptr) return szText;
    size_t nLen = std::strlen(szText);
    while (nLen > 0 && szText[nLen - 1] == ' ') szText[--nLen] = '\0';
    // The result may point into the middle of szText, so a caller that owns the buffer must keep
    // the original pointer.
    char* p = szText;
    while (*p == ' ') ++p;
    return p;
}

void RemoveBlanks(char* szOut, size_t nOutSize, char* szIn) {
    if (szOut == nullptr || szIn == nullptr || nOutSize == 0) return;
    size_t nOut = strnlen(szOut, nOutSize);
    // No NUL was found within the buffer: it is terminated at its last byte and nothing is
    // appended.
    if (nOut == nOutSize) {
        szOut[nOutSize - 1] = '\0';
        return;
    }
    char* p = szIn;
    while (*p != '\0') {
        while (*p == ' ') ++p;
        char* pWord = p;
        while (*p != '\0' && *p != ' ') ++p;
        // Steps over the NUL just written; otherwise the outer loop would end after the first
        // word.
        if (*p == ' ') *p++ = '\0';
        // One byte stays free for the final NUL. "x" with the input "a b" becomes "xab".
        for (const char* q = pWord; *q != '\0' && nOut + 1 < nOutSize; ++q) szOut[nOut++] = *q;
    }
    szOut[nOut] = '\0';
}

namespace {

void CopyCut(char* szOut, size_t nOutSize, const char* pFrom, size_t nLen) {
    // Lets a caller of SplitFileExtension pass null for a half it does not want.
    if (szOut == nullptr || nOutSize == 0) return;
    if (nLen >= nOutSize) nLen = nOutSize - 1;
    std::memcpy(szOut, pFrom, nLen);
    szOut[nLen] = '\0';
}

}  // namespace

bool SplitFileExtension(const char* szFileName, char* szName, size_t nNameSize, char* szExt,
                        size_t nExtSize) {
    if (szFileName == nullptr) return false;
    size_t nLen = std::strlen(szFileName);
    size_t i = nLen;
    while (i > 1 && szFileName[i - 1] != '.') --i;
    if (i <= 1) return false;
    // "a.tar.gz" has its last dot at 5, so the name is "a.tar" and the extension is the 8 - 5 - 1
    // = 2 bytes "gz".
    size_t nDot = i - 1;
    CopyCut(szName, nNameSize, szFileName, nDot);
    CopyCut(szExt, nExtSize, szFileName + nDot + 1, nLen - nDot - 1);
    return true;
}

void GetFileNameFromUrl(const char* szUrl, char* szOut, size_t nOutSize) {
    if (szOut == nullptr || nOutSize == 0) return;
    szOut[0] = '\0';
    if (szUrl == nullptr) return;
    const char* pStart = szUrl;
    const char* pScheme = std::strstr(szUrl, "://");
    // The slashes of "://" must not count, or a bare host would be taken for a file name.
    if (pScheme != nullptr) pStart = pScheme + 3;
    const char* pSlash = std::strrchr(pStart, '/');
    if (pSlash == nullptr) return;
    CopyCut(szOut, nOutSize, pSlash + 1, std::strlen(pSlash + 1));
}

void CutToLastSlash(char* szText) {
    if (szText == nullptr) return;
    size_t nLen = std::strlen(szText);
    while (nLen > 0 && szText[nLen - 1] != '/') szText[--nLen] = '\0';
}

void CutToParentSlash(char* szText) {
    if (szText == nullptr) return;
    // "a/b/c" becomes "a/b/", then "a/b", then "a/"; with a single '/' the text ends up empty.
    CutToLastSlash(szText);
    size_t nLen = std::strlen(szText);
    if (nLen > 0) szText[--nLen] = '\0';
    CutToLastSlash(szText);
}
