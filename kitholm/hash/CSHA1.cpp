/*
 * Forwards each call to the SHA1 functions on the object's own context, which both constructors
 * reset first so that input can follow at once.
 */
#include "hash/CSHA1.h"

CSHA1::CSHA1() {
    SHA1Reset(&m_context);
}

CSHA1::CSHA1(const void* pBytes, size_t nLength) {
    SHA1Reset(&m_context);
    SHA1Input(&m_context, static_cast<const uint8_t*>(pBytes), nLength);
}

int CSHA1::Reset() {
    return SHA1Reset(&m_context);
}

int CSHA1::Input(const void* pBytes, size_t nLength) {
    return SHA1Input(&m_context, static_cast<const uint8_t*>(pBytes), nLength);
}

int CSHA1::Result(uint8_t pDigest[SHA1_HASH_SIZE]) {
    return SHA1Result(&m_context, pDigest);
}
