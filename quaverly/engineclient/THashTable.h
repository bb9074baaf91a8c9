#pragma once
// A chained hash table from texts to objects with a bucket count given at
// creation. Keys are compared byte for byte (case matters); the objects are
// not owned. Not thread-safe: one thread at a time.
// A table holding more than twice as many items as buckets doubles its
// buckets, so that lookups in a large library stay short; items of one key
// keep their order, and GetKeys follows the new bucket count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class THashTable {
public:
    explicit THashTable(int32_t ABucketCount);
    virtual ~THashTable();

    THashTable(const THashTable&) = delete;
    THashTable& operator=(const THashTable&) = delete;

    // Puts a new item at the head of the key's chain without looking for the
    // key: the latest addition of a key is the one found.
    void Add(std::string_view AKey, void* AObject);
    // The object of the first item with the key, or null.
    void* ValueOf(std::string_view AKey) const;
    // Unlinks the first item with the key; the object is not freed.
    void Remove(std::string_view AKey);
    // Unlinks the item of exactly this key and object, wherever it is in the
    // chain; false when there is none.
    bool RemoveItem(std::string_view AKey, const void* AObject);
    // Like Remove, returning the item's object (null when absent).
    void* Extract(std::string_view AKey);
    // Appends every key, bucket by bucket from bucket 0, each chain from its
    // head; nothing for a null list.
    void GetKeys(std::vector<std::string>* AList) const;
    void Clear();

    // Rotate left by 2 and xor each byte, from 0.
    uint32_t HashOf(std::string_view AKey) const;

    size_t CurrentBucketCount() const { return m_Buckets.size(); }

private:
    // One allocation per item: the key's bytes follow the item. A large
    // library's index holds hundreds of thousands.
    struct TItem {
        TItem* pNext;
        void* pObject;
        uint32_t Hash;
        uint32_t KeyLength;
        const char* KeyData() const { return reinterpret_cast<const char*>(this + 1); }
        std::string_view Key() const { return {KeyData(), KeyLength}; }
    };
    static TItem* NewItem(TItem* ANext, std::string_view AKey, void* AObject, uint32_t AHash);
    static void FreeItem(TItem* AItem);
    TItem** Find(std::string_view AKey) const;
    void Grow();

    std::vector<TItem*> m_Buckets;
    size_t m_nCount = 0;
};
