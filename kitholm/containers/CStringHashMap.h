#pragma once
// Chained hash map from copied text keys to untyped pointers. The map owns its
// entries and key copies, never the values. No lock: one owner, one thread.

#include <cstdint>

struct stStringHashEntry_t {
    stStringHashEntry_t* pNext;
    stStringHashEntry_t* pPrev;
    char* szKey;  // the map's own copy
    void* pValue;
};

class CStringHashMap {
public:
    // The bucket count is fixed for the map's life (0 is taken as 1).
    explicit CStringHashMap(uint32_t uiBucketCount);
    virtual ~CStringHashMap();
    CStringHashMap(const CStringHashMap&) = delete;
    CStringHashMap& operator=(const CStringHashMap&) = delete;

    // For each byte b (b of 0x80 or more counts as 0xFF00 + b): h = rotl(h, 2) ^ b.
    virtual uint32_t Hash(const char* szKey) const;

    uint32_t GetBucketCount() const { return m_uiBucketCount; }
    // Adds a new entry at the head of its bucket without looking for the key;
    // null when no memory is left.
    stStringHashEntry_t* Insert(const char* szKey, void* pValue);
    // The newest entry whose key equals szKey byte for byte; its bucket in *pBucket when given.
    stStringHashEntry_t* Find(const char* szKey, uint32_t* pBucket) const;
    // Replaces the value of the matching entry, or inserts one.
    stStringHashEntry_t* SetAt(const char* szKey, void* pValue);
    // The value of the matching entry, or null.
    void* Lookup(const char* szKey) const;
    // Unlinks and frees the matching entry; no match does nothing.
    void Remove(const char* szKey);
    // Like Remove, returning the removed entry's value (null without a match).
    void* Extract(const char* szKey);
    void RemoveAll();
    // Frees the key copy and the entry, not the value.
    static void FreeEntry(stStringHashEntry_t* pEntry);

private:
    uint32_t Bucket(const char* szKey) const { return Hash(szKey) % m_uiBucketCount; }
    void Unlink(stStringHashEntry_t* pEntry, uint32_t uiBucket);

    uint32_t m_uiBucketCount;
    stStringHashEntry_t** m_ppBuckets;
};
