#pragma once
// The pinyin quick-search index: every name of a guide node, song node,
// library category or library song, reduced to the upper-case initials of
// its characters' pinyin (音乐 is YL), found by its first character and by
// its first two letters. User-interface thread only.
//
// The common characters' letters come from the GBK range table; every other
// double-byte character with a Mandarin reading from a generated table
// (TPYCharTable.inc, made by scripts/gen-pinyin-chartable.py).

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/TStrHashTable.h"

// The kinds of indexed objects.
enum : int32_t { kPYGuideNode = 1, kPYSongNode = 2, kPYLibraryCategory = 3, kPYLibrarySong = 4 };

struct TPYSearchItemResult {
    void* Object = nullptr;
    int32_t Kind = 0;
};

// One query's answer.
class TPYSearchItemResultList {
public:
    // Null when the index is out of range.
    const TPYSearchItemResult* GetItem(int32_t AIndex) const;
    int32_t GetCount() const { return static_cast<int32_t>(m_Items.size()); }
    void Delete(int32_t AIndex);
    void Clear() { m_Items.clear(); }
    void Add(void* AObject, int32_t AKind) { m_Items.push_back({AObject, AKind}); }

private:
    std::vector<TPYSearchItemResult> m_Items;
};

struct TPYFastSearchItem {
    void* Object = nullptr;
    int32_t Kind = 0;
    std::string Initials;
};

class TPYFastSearchManager {
public:
    TPYFastSearchManager();
    ~TPYFastSearchManager();
    TPYFastSearchManager(const TPYFastSearchManager&) = delete;
    TPYFastSearchManager& operator=(const TPYFastSearchManager&) = delete;

    // Nothing for a text without initials. Adding twice makes two entries.
    void AddSearchItem(const std::string& AText, int32_t AKind, void* AObject);
    // Takes one of the object's entries out of both indexes: the oldest one
    // added with this text's initials and kind, else with the initials, else
    // with the kind, else its oldest. The object's entries are kept by
    // object, so a renamed object, or one removed with another kind, never
    // stays behind to be found after it is freed.
    void RemoveSearchItem(const std::string& AText, int32_t AKind, void* AObject);
    // Clears the results and fills them: one letter gives every item whose
    // initials start with it, more give those whose initials start with the
    // query (the first two compared exactly, so upper case as the initials).
    void Search(const std::string& AQuery, TPYSearchItemResultList& AResults) const;
    std::string ToInitials(const std::string& AText) const;
    // The initial letter of a double-byte GBK character, '!' when unknown.
    char GetInitial(unsigned char AFirst, unsigned char ASecond) const;
    // Entries in the indexes.
    size_t Count() const { return m_Entries.size(); }

private:
    void BuildCharTable();
    using TEntryList = std::vector<TPYFastSearchItem*>;
    TEntryList* BucketOf(const std::string& AInitials) const;

    std::list<TPYFastSearchItem> m_Entries;
    // Each object's entries, oldest first.
    std::unordered_map<void*, std::vector<std::list<TPYFastSearchItem>::iterator>> m_ByObject;
    std::vector<std::unique_ptr<TEntryList>> m_BucketStore;
    TStrHashTable m_CharTable{3113};
    TEntryList m_FirstChar[127];
    THashTable m_TwoLetters{1031};
};
