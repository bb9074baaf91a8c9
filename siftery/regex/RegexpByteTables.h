#pragma once
// The engine's own byte classes. They never consult the C library's locale:
// bytes 0x80..0xFF belong to no class and have no case.

#include <cstdint>

inline bool RxIsUpper(uint8_t c) {
    return c >= 'A' && c <= 'Z';
}
inline bool RxIsLower(uint8_t c) {
    return c >= 'a' && c <= 'z';
}
inline bool RxIsAlpha(uint8_t c) {
    return RxIsUpper(c) || RxIsLower(c);
}
inline bool RxIsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}
inline bool RxIsXDigit(uint8_t c) {
    return RxIsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
inline bool RxIsWord(uint8_t c) {
    return RxIsAlpha(c) || RxIsDigit(c) || c == '_';
}
inline bool RxIsBlankSpace(uint8_t c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
inline uint8_t RxToUpper(uint8_t c) {
    return RxIsLower(c) ? static_cast<uint8_t>(c - 32) : c;
}
inline uint8_t RxToLower(uint8_t c) {
    return RxIsUpper(c) ? static_cast<uint8_t>(c + 32) : c;
}

// RxToUpper of every byte, for comparisons in the inner loops.
struct stRxUpperTable_t {
    uint8_t a[256];
    constexpr stRxUpperTable_t() : a() {
        for (int c = 0; c < 256; ++c)
            a[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
};
inline constexpr stRxUpperTable_t kRxUpper{};
