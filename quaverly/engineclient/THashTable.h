#pragma once
// A chained hash table from texts to objects with a bucket count given at
// creation. Keys are compared byte for byte (case matters); the objects are
// not owned. Not thread-safe: one thread at a time.
// A table holding more than twice as many items as buckets doubles its
// buckets, so that lookups in a large library stay short; items of one key
// keep their order, and GetKeys follows the new bucket count.

#include <cstdint>
#include <string>
#include <vector>

class THashTable {
public:
    explicit THashTable(int32_t ABucketCount);
    virtual ~THashTable();

    THashTable(const THashTable&) = delete;
    THashTable& operator=(const THashTable&) = delete;

    // Puts a new item at the head of the key's chain without looking for the
    // key: the latest addition of a key is the one found.
    void Add(const std::string& AKey, void* AObject);
    // The object of the first item with the key, or null.
    void* ValueOf(const std::string& AKey) const;
    // Unlinks the first item with the key; the object is not freed.
    void Remove(const std::string& AKey);
    // Unlinks the item of exactly this key and object, wherever it is in the
    // chain; false when there is none.
    bool RemoveItem(const std::string& AKey, const void* AObject);
    // Like Remove, returning the item's object (null when absent).
    void* Extract(const std::string& AKey);
    // Appends every key, bucket by bucket from bucket 0, each chain from its
    // head; nothing for a null list.
    void GetKeys(std::vector<std::string>* AList) const;
    void Clear();

    // Rotate left by 2 and xor each byte, from 0.
    virtual uint32_t HashOf(const std::string& AKey) const;

    size_t CurrentBucketCount() const { return m_Buckets.size(); }

private:
    struct TItem {
        TItem* pNext;
        std::string Key;
        void* pObject;
        uint32_t Hash;
    };
    TItem** Find(const std::string& AKey) const;
    void Grow();

    std::vector<TItem*> m_Buckets;
    size_t m_nCount = 0;
};
