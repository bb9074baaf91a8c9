/*
 * Runs the CRC register over the bytes, either eight at a time with the SSE4.2 instruction or one
 * at a time through a 256-entry table, as decided by a processor check made once.
 */
#include "hash/CRC32C.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The reflected Castagnoli polynomial.
const uint32_t kPolynomial = 0x82F63B78u;

uint32_t ByTable(uint32_t ACrc, const uint8_t* AData, size_t ALength) {
    // Built on the first call and then kept. Entry 0x80 shifts down to 1 in seven rounds and
    // becomes 0x82F63B78 in the eighth.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
            t[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < ALength; ++i) ACrc = table[(ACrc ^ AData[i]) & 0xFF] ^ (ACrc >> 8);
    return ACrc;
}

#if defined(__x86_64__)
// Call only after HasInstruction returns true: the attribute allows SSE4.2 here whatever processor
// the rest is built for.
__attribute__((target("sse4.2"))) uint32_t ByInstruction(uint32_t ACrc, const uint8_t* AData,
                                                         size_t ALength) {
    uint64_t crc = ACrc;
    for (; ALength >= 8; AData += 8, ALength -= 8) {
        uint64_t word;
        // memcpy allows any alignment; 13 bytes take one word and five single steps.
        std::memcpy(&word, AData, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
    uint32_t tail = static_cast<uint32_t>(crc);
    for (; ALength > 0; ++AData, --ALength) tail = _mm_crc32_u8(tail, *AData);
    return tail;
}

bool HasInstruction() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}
#endif

}  // namespace

namespace kitholm {

uint32_t CRC32C(const void* AData, size_t ALength, uint32_t ACrc) {
    const auto* p = static_cast<const uint8_t*>(AData);
    // Inverting on entry undoes the final inversion of an earlier result, so a run can continue;
    // an ACrc of 0 starts the register at all ones.
    const uint32_t crc = ~ACrc;
#if defined(__x86_64__)
    if (HasInstruction()) return ~ByInstruction(crc, p, ALength);
#endif
    return ~ByTable(crc, p, ALength);
}

uint32_t CRC32CByTable(const void* AData, size_t ALength, uint32_t ACrc) {
    return ~ByTable(~ACrc, static_cast<const uint8_t*>(AData), ALength);
}

}  // namespace kitholm
