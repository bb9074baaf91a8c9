#pragma once
// Little-endian fields and fixed texts of the seed file.

#include <cstdint>
#include <cstring>

#include "CDGFileHandle.h"

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline bool ReadU32(CDGFileHandle* pFile, uint32_t* pv) {
    uint8_t b[4];
    if (pFile->Read(b, 4) != 4) return false;
    *pv = GetU32(b);
    return true;
}

inline bool WriteU32(CDGFileHandle* pFile, uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    return pFile->Write(b, 4) == 4;
}

// A fixed text field holds its terminating zero.
inline bool IsTerminated(const char* sz, size_t n) {
    return std::memchr(sz, 0, n) != nullptr;
}

// Copies at most n - 1 bytes and zero-fills the rest of the field.
inline void CopyText(char* szDst, size_t n, const char* szSrc) {
    std::memset(szDst, 0, n);
    if (szSrc == nullptr) return;
    size_t uiLen = strnlen(szSrc, n - 1);
    std::memcpy(szDst, szSrc, uiLen);
}
