#include "hash/SHA1.h"

#include <cstring>

namespace {

inline uint32_t CircularShift(int nBits, uint32_t uiWord) {
    return (uiWord << nBits) | (uiWord >> (32 - nBits));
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
    if (pContext->Computed) {
        pContext->Corrupted = SHA1_STATE_ERROR;
        return SHA1_STATE_ERROR;
    }
    if (pContext->Corrupted) return pContext->Corrupted;
    while (nLength-- > 0 && !pContext->Corrupted) {
        pContext->Message_Block[pContext->Message_Block_Index++] = *pBytes;
        pContext->Length_Low += 8;
        if (pContext->Length_Low == 0) {
            pContext->Length_High++;
            if (pContext->Length_High == 0) pContext->Corrupted = SHA1_NULL;
        }
        if (pContext->Message_Block_Index == 64) SHA1ProcessMessageBlock(pContext);
        ++pBytes;
    }
    return pContext->Corrupted;
}

int SHA1Result(SHA1Context* pContext, uint8_t pDigest[SHA1_HASH_SIZE]) {
    if (pContext == nullptr || pDigest == nullptr) return SHA1_NULL;
    if (pContext->Corrupted) return pContext->Corrupted;
    if (!pContext->Computed) {
        SHA1PadMessage(pContext);
        // The message may hold secrets; it is not needed any more.
        std::memset(pContext->Message_Block, 0, sizeof(pContext->Message_Block));
        pContext->Length_Low = 0;
        pContext->Length_High = 0;
        pContext->Computed = 1;
    }
    for (int i = 0; i < SHA1_HASH_SIZE; ++i) {
        pDigest[i] =
            static_cast<uint8_t>(pContext->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    }
    return SHA1_SUCCESS;
}

void SHA1ProcessMessageBlock(SHA1Context* pContext) {
    static const uint32_t K[] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t W[80];
    for (int t = 0; t < 16; ++t) {
        W[t] = (static_cast<uint32_t>(pContext->Message_Block[t * 4]) << 24) |
               (static_cast<uint32_t>(pContext->Message_Block[t * 4 + 1]) << 16) |
               (static_cast<uint32_t>(pContext->Message_Block[t * 4 + 2]) << 8) |
               static_cast<uint32_t>(pContext->Message_Block[t * 4 + 3]);
    }
    for (int t = 16; t < 80; ++t)
        W[t] = CircularShift(1, W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16]);

    uint32_t A = pContext->Intermediate_Hash[0];
    uint32_t B = pContext->Intermediate_Hash[1];
    uint32_t C = pContext->Intermediate_Hash[2];
    uint32_t D = pContext->Intermediate_Hash[3];
    uint32_t E = pContext->Intermediate_Hash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20)
            f = (B & C) | ((~B) & D);
        else if (t < 40)
            f = B ^ C ^ D;
        else if (t < 60)
            f = (B & C) | (B & D) | (C & D);
        else
            f = B ^ C ^ D;
        uint32_t temp = CircularShift(5, A) + f + E + W[t] + K[t / 20];
        E = D;
        D = C;
        C = CircularShift(30, B);
        B = A;
        A = temp;
    }
    pContext->Intermediate_Hash[0] += A;
    pContext->Intermediate_Hash[1] += B;
    pContext->Intermediate_Hash[2] += C;
    pContext->Intermediate_Hash[3] += D;
    pContext->Intermediate_Hash[4] += E;
    pContext->Message_Block_Index = 0;
}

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
    for (int i = 0; i < 4; ++i) {
        pContext->Message_Block[56 + i] =
            static_cast<uint8_t>(pContext->Length_High >> (24 - 8 * i));
        pContext->Message_Block[60 + i] =
            static_cast<uint8_t>(pContext->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(pContext);
}

int SHA1Digest(const void* pBytes, size_t nLength, uint8_t pDigest[SHA1_HASH_SIZE]) {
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
    uint8_t digest[SHA1_HASH_SIZE];
    int nCode = SHA1Digest(pBytes, nLength, digest);
    if (nCode != SHA1_SUCCESS) return nCode;
    SHA1DigestToHex(digest, szOut + std::strlen(szOut));
    return SHA1_SUCCESS;
}
