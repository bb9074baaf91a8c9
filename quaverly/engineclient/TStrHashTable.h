#pragma once
// A chained hash table from texts to texts, with the hash and the rules of
// THashTable. Not thread-safe: one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

class TStrHashTable {
public:
    explicit TStrHashTable(int32_t ABucketCount);
    virtual ~TStrHashTable();

    TStrHashTable(const TStrHashTable&) = delete;
    TStrHashTable& operator=(const TStrHashTable&) = delete;

    // A new item at the head of the key's chain; an older one stays behind it.
    void Add(const std::string& AKey, const std::string& AValue);
    // The value of the first item with the key, or the empty text.
    std::string ValueOf(const std::string& AKey) const;
    void Clear();

    virtual uint32_t HashOf(const std::string& AKey) const;

private:
    struct TItem {
        TItem* pNext;
        std::string Key;
        std::string Value;
    };

    std::vector<TItem*> m_Buckets;
};
