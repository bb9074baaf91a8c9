/*
 * Hashes a key to one of a fixed set of buckets and walks that bucket's doubly linked chain,
 * comparing whole keys. Lookup, SetAt and Extract go through Find, which relies on Hash giving the
 * same value as when Insert placed the entry. A derived class can override Hash, so its result
 * must not change while entries are stored.
 */
#include "containers/CStringHashMap.h"

#include <cstring>
#include <new>

// The array size is read from m_uiBucketCount, so that member must stay declared before
// m_ppBuckets.
CStringHashMap::CStringHashMap(uint32_t uiBucketCount)
    : m_uiBucketCount(uiBucketCount != 0 ? uiBucketCount : 1),
      m_ppBuckets(new stStringHashEntry_t*[m_uiBucketCount]()) {}

CStringHashMap::~CStringHashMap() {
    RemoveAll();
    delete[] m_ppBuckets;
}

// Bytes are read as unsigned so the result does not depend on the sign of char. For "ab": 0x61,
// then 0x184 ^ 0x62 = 0x1E6; a byte 0x80 is mixed in as 0xFF80.
uint32_t CStringHashMap::Hash(const char* szKey) const {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szKey); *p != 0; ++p) {
        uint32_t v = *p < 0x80 ? *p : 0xFF00u + *p;
        h = ((h << 2) | (h >> 30)) ^ v;
    }
    return h;
}

stStringHashEntry_t* CStringHashMap::Insert(const char* szKey, void* pValue) {
    if (szKey == nullptr) return nullptr;
    size_t nLen = std::strlen(szKey);
    char* szCopy = new (std::nothrow) char[nLen + 1];
    if (szCopy == nullptr) return nullptr;
    std::memcpy(szCopy, szKey, nLen + 1);
    stStringHashEntry_t* pEntry =
        new (std::nothrow) stStringHashEntry_t{nullptr, nullptr, szCopy, pValue};
    if (pEntry == nullptr) {
        // Nothing is linked yet, so the key copy is all there is to undo.
        delete[] szCopy;
        return nullptr;
    }
    uint32_t uiBucket = Bucket(szKey);
    // Going in at the head makes a duplicate hide the older entry until the newer one is removed.
    pEntry->pNext = m_ppBuckets[uiBucket];
    if (pEntry->pNext != nullptr) pEntry->pNext->pPrev = pEntry;
    m_ppBuckets[uiBucket] = pEntry;
    return pEntry;
}

stStringHashEntry_t* CStringHashMap::Find(const char* szKey, uint32_t* pBucket) const {
    if (szKey == nullptr) return nullptr;
    uint32_t uiBucket = Bucket(szKey);
    if (pBucket != nullptr) *pBucket = uiBucket;
    for (stStringHashEntry_t* p = m_ppBuckets[uiBucket]; p != nullptr; p = p->pNext) {
        if (std::strcmp(p->szKey, szKey) == 0) return p;
    }
    return nullptr;
}

stStringHashEntry_t* CStringHashMap::SetAt(const char* szKey, void* pValue) {
    stStringHashEntry_t* pEntry = Find(szKey, nullptr);
    if (pEntry == nullptr) return Insert(szKey, pValue);
    pEntry->pValue = pValue;
    return pEntry;
}

void* CStringHashMap::Lookup(const char* szKey) const {
    stStringHashEntry_t* pEntry = Find(szKey, nullptr);
    return pEntry != nullptr ? pEntry->pValue : nullptr;
}

void CStringHashMap::Remove(const char* szKey) {
    Extract(szKey);
}

void* CStringHashMap::Extract(const char* szKey) {
    // Unlink needs the bucket because an entry does not record it.
    uint32_t uiBucket = 0;
    stStringHashEntry_t* pEntry = Find(szKey, &uiBucket);
    if (pEntry == nullptr) return nullptr;
    void* pValue = pEntry->pValue;
    Unlink(pEntry, uiBucket);
    FreeEntry(pEntry);
    return pValue;
}

void CStringHashMap::RemoveAll() {
    for (uint32_t i = 0; i < m_uiBucketCount; ++i) {
        stStringHashEntry_t* p = m_ppBuckets[i];
        while (p != nullptr) {
            stStringHashEntry_t* pNext = p->pNext;
            FreeEntry(p);
            p = pNext;
        }
        // Cleared so that the map can be filled again after RemoveAll.
        m_ppBuckets[i] = nullptr;
    }
}

void CStringHashMap::FreeEntry(stStringHashEntry_t* pEntry) {
    if (pEntry == nullptr) return;
    delete[] pEntry->szKey;
    delete pEntry;
}

void CStringHashMap::Unlink(stStringHashEntry_t* pEntry, uint32_t uiBucket) {
    if (pEntry->pPrev != nullptr)
        pEntry->pPrev->pNext = pEntry->pNext;
    else
        m_ppBuckets[uiBucket] = pEntry->pNext;
    if (pEntry->pNext != nullptr) pEntry->pNext->pPrev = pEntry->pPrev;
}
