#pragma once
// SHA-1 of FIPS 180-1, in the shape of RFC 3174. The engines name URLs, blocks
// and files by their 20-byte digest. No state is shared: every function works
// on the caller's context, so any thread may use its own context at any time.

#include <cstddef>
#include <cstdint>

enum {
    SHA1_SUCCESS = 0,
    SHA1_NULL = 1,         // null context, input or output; also a message over 2^64 bits
    SHA1_STATE_ERROR = 3,  // input after the digest was taken, until SHA1Reset
};

enum { SHA1_HASH_SIZE = 20 };

struct SHA1Context {
    uint32_t Intermediate_Hash[5];
    uint32_t Length_Low;   // message length in bits, low word
    uint32_t Length_High;  // message length in bits, high word
    int32_t Message_Block_Index;
    uint8_t Message_Block[64];
    int32_t Computed;
    int32_t Corrupted;
};

int SHA1Reset(SHA1Context* pContext);
// A length of 0 returns 0 at once.
int SHA1Input(SHA1Context* pContext, const uint8_t* pBytes, size_t nLength);
// Pads once; later calls give the same digest. Writes 20 bytes, big-endian words.
int SHA1Result(SHA1Context* pContext, uint8_t pDigest[SHA1_HASH_SIZE]);
void SHA1ProcessMessageBlock(SHA1Context* pContext);
void SHA1PadMessage(SHA1Context* pContext);

// Digest of one buffer; returns the SHA1Result code (0 on success, 1 for a null
// argument). This is what the engines export as CalculateSHA.
int SHA1Digest(const void* pBytes, size_t nLength, uint8_t pDigest[SHA1_HASH_SIZE]);
// The engines' entry to SHA1Digest: same arguments and result.
int GetSHA1Digest(const void* pBytes, size_t nLength, uint8_t pDigest[SHA1_HASH_SIZE]);
// Appends the digest as 40 lower-case hexadecimal characters to the
// NUL-terminated text in szOut, which must have room for 40 more characters.
// Returns the digest code; nothing is appended on failure.
int SHA1DigestHex(const void* pBytes, size_t nLength, char* szOut);
// Writes 20 digest bytes as 40 lower-case hexadecimal characters and a NUL
// into szOut (41 bytes), as log lines print URL keys.
void SHA1DigestToHex(const uint8_t pDigest[SHA1_HASH_SIZE], char szOut[2 * SHA1_HASH_SIZE + 1]);
