#pragma once
// One SHA-1 computation fed in steps. Belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "hash/SHA1.h"

class CSHA1 {
public:
    CSHA1();
    // Resets and feeds the bytes.
    CSHA1(const void* pBytes, size_t nLength);

    int Reset();
    // Forward to SHA1Input and SHA1Result; same codes.
    int Input(const void* pBytes, size_t nLength);
    int Result(uint8_t pDigest[SHA1_HASH_SIZE]);

private:
    SHA1Context m_context;
};
