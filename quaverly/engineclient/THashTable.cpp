/*
 * Implements two chained hash tables, one from keys to object pointers and one from strings to
 * strings, sharing a hash function and the rule for the bucket count. Adding puts an item at the
 * head of its chain, so a later item hides an earlier one with the same key until it is removed.
 * The object table stores each item's hash and grows with its contents; the string table keeps the
 * bucket count it was created with.
 */
#include "quaverly/engineclient/THashTable.h"

#include "quaverly/engineclient/TStrHashTable.h"

#include <cstring>
#include <new>

namespace {

uint32_t RotateXorHash(std::string_view AKey) {
    uint32_t h = 0;
    // For "ab" the value goes from 0 to 0x61, then 0x184 xor 0x62 gives 0x1E6. Reading bytes as
    // unsigned keeps those above 0x7F from being sign-extended into the upper bits.
    for (unsigned char b : AKey) h = ((h << 2) | (h >> 30)) ^ b;
    return h;
}

// A table made with no buckets still answers: everything shares one chain.
size_t BucketCount(int32_t ACount) {
    return ACount > 0 ? static_cast<size_t>(ACount) : 1;
}

}  // namespace

THashTable::THashTable(int32_t ABucketCount) : m_Buckets(BucketCount(ABucketCount), nullptr) {}

THashTable::~THashTable() {
    Clear();
}

uint32_t THashTable::HashOf(std::string_view AKey) const {
    return RotateXorHash(AKey);
}

THashTable::TItem* THashTable::NewItem(TItem* ANext, std::string_view AKey, void* AObject,
                                       uint32_t AHash) {
    // Item and key share one block, with the key bytes directly behind the item. They have no
    // terminator, so the stored length alone marks their end.
    void* p = ::operator new(sizeof(TItem) + AKey.size());
    auto* pItem = new (p) TItem{ANext, AObject, AHash, static_cast<uint32_t>(AKey.size())};
    if (!AKey.empty()) std::memcpy(pItem + 1, AKey.data(), AKey.size());
    return pItem;
}

void THashTable::FreeItem(TItem* AItem) {
    // The block came from the plain allocation function with extra room for the key, so it is
    // destroyed and released in two matching steps instead of by a delete expression.
    AItem->~TItem();
    ::operator delete(AItem);
}

void THashTable::Add(std::string_view AKey, void* AObject) {
    // Growing must come before the bucket is chosen, since the index depends on the bucket count.
    // With 4 buckets, the ninth Add finds 8 items and first grows the table to 9 buckets.
    if (m_nCount >= 2 * m_Buckets.size()) Grow();
    const uint32_t uHash = HashOf(AKey);
    TItem*& head = m_Buckets[uHash % m_Buckets.size()];
    head = NewItem(head, AKey, AObject, uHash);
    ++m_nCount;
}

void THashTable::Grow() {
    // Items are relinked, not copied, and their stored hashes spare reading the keys again.
    std::vector<TItem*> buckets(2 * m_Buckets.size() + 1, nullptr);
    std::vector<TItem*> chain;
    for (TItem* pHead : m_Buckets) {
        chain.clear();
        for (TItem* p = pHead; p != nullptr; p = p->pNext) chain.push_back(p);
        // From the tail: each new chain gets its items in their old order.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            TItem*& head = buckets[(*it)->Hash % buckets.size()];
            (*it)->pNext = head;
            head = *it;
        }
    }
    m_Buckets.swap(buckets);
}

// Returns the link that leads to the item, or the null link at the chain's end, but never a null
// result. A caller can unlink by writing to that link, whether it is the bucket head or lies
// inside another item. Any change to the table may make the link stale.
THashTable::TItem** THashTable::Find(std::string_view AKey) const {
    const uint32_t uHash = HashOf(AKey);
    TItem* const* pp = &m_Buckets[uHash % m_Buckets.size()];
    while (*pp != nullptr && ((*pp)->Hash != uHash || (*pp)->Key() != AKey)) pp = &(*pp)->pNext;
    return const_cast<TItem**>(pp);
}

void* THashTable::ValueOf(std::string_view AKey) const {
    TItem* pItem = *Find(AKey);
    return pItem != nullptr ? pItem->pObject : nullptr;
}

void THashTable::Remove(std::string_view AKey) {
    Extract(AKey);
}

bool THashTable::RemoveItem(std::string_view AKey, const void* AObject) {
    const uint32_t uHash = HashOf(AKey);
    // Find would stop at the first item with the key; this walk goes on past items of the same key
    // that hold another object. If the same pair was added twice, one call removes only the one
    // nearest the head.
    TItem** pp = &m_Buckets[uHash % m_Buckets.size()];
    while (*pp != nullptr &&
           ((*pp)->Hash != uHash || (*pp)->Key() != AKey || (*pp)->pObject != AObject))
        pp = &(*pp)->pNext;
    TItem* pItem = *pp;
    if (pItem == nullptr) return false;
    *pp = pItem->pNext;
    FreeItem(pItem);
    --m_nCount;
    return true;
}

void* THashTable::Extract(std::string_view AKey) {
    TItem** pp = Find(AKey);
    TItem* pItem = *pp;
    if (pItem == nullptr) return nullptr;
    *pp = pItem->pNext;
    // Read before FreeItem, which releases the memory holding the pointer.
    void* pObject = pItem->pObject;
    FreeItem(pItem);
    --m_nCount;
    return pObject;
}

void THashTable::GetKeys(std::vector<std::string>* AList) const {
    if (AList == nullptr) return;
    AList->reserve(AList->size() + m_nCount);
    for (TItem* pHead : m_Buckets) {
        // A key added several times is listed once for each of its items.
        for (TItem* p = pHead; p != nullptr; p = p->pNext) AList->emplace_back(p->Key());
    }
}

void THashTable::Clear() {
    for (TItem*& pHead : m_Buckets) {
        while (pHead != nullptr) {
            TItem* pNext = pHead->pNext;
            FreeItem(pHead);
            pHead = pNext;
        }
    }
    m_nCount = 0;
}

TStrHashTable::TStrHashTable(int32_t ABucketCount)
    : m_Buckets(BucketCount(ABucketCount), nullptr) {}

TStrHashTable::~TStrHashTable() {
    Clear();
}

uint32_t TStrHashTable::HashOf(const std::string& AKey) const {
    return RotateXorHash(AKey);
}

void TStrHashTable::Add(const std::string& AKey, const std::string& AValue) {
    // Existing entries are neither searched nor replaced, so adding a key again hides the old
    // value but keeps it in memory until Clear.
    TItem*& head = m_Buckets[HashOf(AKey) % m_Buckets.size()];
    head = new TItem{head, AKey, AValue};
}

std::string TStrHashTable::ValueOf(const std::string& AKey) const {
    for (TItem* p = m_Buckets[HashOf(AKey) % m_Buckets.size()]; p != nullptr; p = p->pNext) {
        if (p->Key == AKey) return p->Value;
    }
    // A missing key and a key stored with an empty value give the same answer.
    return std::string();
}

void TStrHashTable::Clear() {
    for (TItem*& pHead : m_Buckets) {
        while (pHead != nullptr) {
            TItem* pNext = pHead->pNext;
            delete pHead;
            pHead = pNext;
        }
    }
}
