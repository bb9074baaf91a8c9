#include "support/BodyPattern.h"

namespace qvtest {

namespace {

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void FillPattern(uint64_t nSeed, uint64_t nOffset, char* p, size_t nLen) {
    // One 64-bit word per 8 bytes of offset, so any slice is computable on its own.
    size_t i = 0;
    while (i < nLen) {
        uint64_t nPos = nOffset + i;
        uint64_t nWord = SplitMix(nSeed * 0x100000001B3ull ^ (nPos >> 3));
        for (unsigned nByte = static_cast<unsigned>(nPos & 7); nByte < 8 && i < nLen;
             ++nByte, ++i) {
            p[i] = static_cast<char>((nWord >> (nByte * 8)) & 0xFF);
        }
    }
}

std::string PatternBytes(uint64_t nSeed, uint64_t nOffset, size_t nLen) {
    std::string s(nLen, '\0');
    FillPattern(nSeed, nOffset, s.data(), nLen);
    return s;
}

}  // namespace qvtest
