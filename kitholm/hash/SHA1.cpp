/*
 * Computes SHA-1 by keeping the message length, a partial 64-byte block and five chaining words in
 * the caller's context, and leaving the block arithmetic to libcrypto. SHA1Input fills up a
 * waiting partial block, hashes whole blocks directly from the caller's bytes and stores the
 * remainder. SHA1Result pads once, then writes the chaining words out as bytes. A context must go
 * through SHA1Reset before its first input, and a code stored in Corrupted blocks it until the
 * next reset.
 */
#include "hash/SHA1.h"

#include <cstdint>
#include <cstring>

// libcrypto's block function picks the processor's SHA instructions at run
// time; its SHA_CTX is only borrowed to carry the five chaining words.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

void ProcessBlocks(uint32_t uiHash[5], const uint8_t* pBlocks, size_t nBlocks) {
    SHA_CTX ctx;
    ctx.h0 = uiHash[0];
    ctx.h1 = uiHash[1];
    ctx.h2 = uiHash[2];
    ctx.h3 = uiHash[3];
    ctx.h4 = uiHash[4];
    // The message length is kept in SHA1Context, so libcrypto's own counters can start at 0 on
    // each call.
    ctx.Nl = ctx.Nh = 0;
    ctx.num = 0;
    // Whole blocks with nothing buffered go straight to the block function.
    SHA1_Update(&ctx, pBlocks, nBlocks * 64);
    uiHash[0] = ctx.h0;
    uiHash[1] = ctx.h1;
    uiHash[2] = ctx.h2;
    uiHash[3] = ctx.h3;
    uiHash[4] = ctx.h4;
}

}  // namespace

int SHA1Reset(SHA1Context* pContext) {
    if (pContext == nullptr) return SHA1_NULL;
    pContext->Length_Low = 0;
    pContext->Length_High = 0;
    pContext->Message_Block_Index = 0;
    std::memset(pContext->Message_Block, 0, sizeof(pContext->Message_Block));
    pContext->Intermediate_Hash[0] = 0x67452301;
    pContext->Intermediate_Hash[1] = 0xEFCDAB89;
    pContext->Intermediate_Hash[2] = 0x98BADCFE;
    pContext->Intermediate_Hash[3] = 0x10325476;
    pContext->Intermediate_Hash[4] = 0xC3D2E1F0;
    pContext->Computed = 0;
    pContext->Corrupted = 0;
    return SHA1_SUCCESS;
}

int SHA1Input(SHA1Context* pContext, const uint8_t* pBytes, size_t nLength) {
    if (nLength == 0) return SHA1_SUCCESS;
    if (pContext == nullptr || pBytes == nullptr) return SHA1_NULL;
    // The chaining words already include the padding, so no more input can be added; storing the
    // code makes SHA1Result fail too.
    if (pContext->Computed) {
        pContext->Corrupted = SHA1_STATE_ERROR;
        return SHA1_STATE_ERROR;
    }
    if (pContext->Corrupted) return pContext->Corrupted;
    uint64_t uiBits = uint64_t(pContext->Length_High) << 32 | pContext->Length_Low;
    // Dividing avoids overflowing the product: an empty context accepts up to 2^61 - 1 bytes.
    if (nLength > (UINT64_MAX - uiBits) / 8) {
        pContext->Corrupted = SHA1_NULL;  // a message of 2^64 bits or more
        return SHA1_NULL;
    }
    uiBits += uint64_t(nLength) * 8;
    pContext->Length_Low = uint32_t(uiBits);
    pContext->Length_High = uint32_t(uiBits >> 32);

    size_t uiIndex = size_t(pContext->Message_Block_Index);
    if (uiIndex > 0) {
        // With 60 bytes waiting and 10 given, 4 complete the block and 6 go on to the steps below.
        size_t uiTake = nLength < 64 - uiIndex ? nLength : 64 - uiIndex;
        std::memcpy(pContext->Message_Block + uiIndex, pBytes, uiTake);
        pContext->Message_Block_Index = int32_t(uiIndex + uiTake);
        pBytes += uiTake;
        nLength -= uiTake;
        if (pContext->Message_Block_Index < 64) return SHA1_SUCCESS;
        SHA1ProcessMessageBlock(pContext);
    }
    if (nLength >= 64) {
        ProcessBlocks(pContext->Intermediate_Hash, pBytes, nLength / 64);
        pBytes += nLength / 64 * 64;
        nLength %= 64;
    }
    // The buffer is empty at this point and fewer than 64 bytes remain, so the index stays between
    // 0 and 63 from one call to the next.
    std::memcpy(pContext->Message_Block, pBytes, nLength);
    pContext->Message_Block_Index = int32_t(nLength);
    return SHA1_SUCCESS;
}

int SHA1Result(SHA1Context* pContext, uint8_t pDigest[SHA1_HASH_SIZE]) {
    if (pContext == nullptr || pDigest == nullptr) return SHA1_NULL;
    if (pContext->Corrupted) return pContext->Corrupted;
    if (!pContext->Computed) {
        // Padding changes the chaining words, so Computed must keep it from running twice.
        SHA1PadMessage(pContext);
        // The message may hold secrets; it is not needed any more.
        std::memset(pContext->Message_Block, 0, sizeof(pContext->Message_Block));
        pContext->Length_Low = 0;
        pContext->Length_High = 0;
        pContext->Computed = 1;
    }
    // Byte 5 comes from word 1 shifted right by 16, its second-highest byte.
    for (int i = 0; i < SHA1_HASH_SIZE; ++i) {
        pDigest[i] =
            static_cast<uint8_t>(pContext->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    }
    return SHA1_SUCCESS;
}

// Expects all 64 bytes of Message_Block to be filled. The index goes back to 0, which
// SHA1PadMessage relies on for its second block.
void SHA1ProcessMessageBlock(SHA1Context* pContext) {
    ProcessBlocks(pContext->Intermediate_Hash, pContext->Message_Block, 1);
    pContext->Message_Block_Index = 0;
}

// Ends the message with 0x80, zeros up to offset 56 and the bit length as 8 big-endian bytes. A
// remainder of 55 bytes just fits in one block; 56 takes two.
void SHA1PadMessage(SHA1Context* pContext) {
    // With fewer than 8 bytes left for the length, the padding spills into a second block.
    if (pContext->Message_Block_Index > 55) {
        pContext->Message_Block[pContext->Message_Block_Index++] = 0x80;
        while (pContext->Message_Block_Index < 64)
            pContext->Message_Block[pContext->Message_Block_Index++] = 0;
        SHA1ProcessMessageBlock(pContext);
        while (pContext->Message_Block_Index < 56)
            pContext->Message_Block[pContext->Message_Block_Index++] = 0;
    } else {
        pContext->Message_Block[pContext->Message_Block_Index++] = 0x80;
        while (pContext->Message_Block_Index < 56)
            pContext->Message_Block[pContext->Message_Block_Index++] = 0;
    }
    // For a 3-byte message Length_Low is 24, so byte 63 becomes 24 and the other seven are 0.
    for (int i = 0; i < 4; ++i) {
        pContext->Message_Block[56 + i] =
            static_cast<uint8_t>(pContext->Length_High >> (24 - 8 * i));
        pContext->Message_Block[60 + i] =
            static_cast<uint8_t>(pContext->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(pContext);
}

int SHA1Digest(const void* pBytes, size_t nLength, uint8_t pDigest[SHA1_HASH_SIZE]) {
    // A null buffer with length 0 is allowed and gives the digest of the empty message.
    if (pDigest == nullptr || (pBytes == nullptr && nLength > 0)) return SHA1_NULL;
    SHA1Context context;
    SHA1Reset(&context);
    int nCode = SHA1Input(&context, static_cast<const uint8_t*>(pBytes), nLength);
    if (nCode != SHA1_SUCCESS) return nCode;
    return SHA1Result(&context, pDigest);
}

int GetSHA1Digest(const void* pBytes, size_t nLength, uint8_t pDigest[SHA1_HASH_SIZE]) {
    return SHA1Digest(pBytes, nLength, pDigest);
}

void SHA1DigestToHex(const uint8_t pDigest[SHA1_HASH_SIZE], char szOut[2 * SHA1_HASH_SIZE + 1]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < SHA1_HASH_SIZE; ++i) {
        szOut[2 * i] = kHex[pDigest[i] >> 4];
        szOut[2 * i + 1] = kHex[pDigest[i] & 0x0F];
    }
    szOut[2 * SHA1_HASH_SIZE] = '\0';
}

int SHA1DigestHex(const void* pBytes, size_t nLength, char* szOut) {
    if (szOut == nullptr) return SHA1_NULL;
    // A local digest keeps szOut unchanged when hashing fails.
    uint8_t digest[SHA1_HASH_SIZE];
    int nCode = SHA1Digest(pBytes, nLength, digest);
    if (nCode != SHA1_SUCCESS) return nCode;
    SHA1DigestToHex(digest, szOut + std::strlen(szOut));
    return SHA1_SUCCESS;
}
