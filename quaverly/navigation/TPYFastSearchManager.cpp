/*
 * Reduces names to one character per letter or double-byte character and finds them by the start
 * of that text. Each entry lives once in a list, and three indexes refer to it: by object, by
 * first character and by first two characters. Adding fills all three, removing has to clear all
 * three before the entry itself goes, and Search reads the first-character list or the
 * two-character bucket. The character table is built in the constructor, before any text can be
 * reduced.
 */
#include "quaverly/navigation/TPYFastSearchManager.h"

#include <algorithm>

#include "text/AsciiTable.h"

namespace {

// Both ends are inclusive; the values are the two GBK bytes with the lead byte high.
struct TRange {
    uint16_t First;
    uint16_t Last;
    char Letter;
};

// The common characters of GBK sorted by pinyin: each letter's run.
const TRange kRanges[] = {
    {0xB0A1, 0xB0C4, 'A'}, {0xB0C5, 0xB2C0, 'B'}, {0xB2C1, 0xB4ED, 'C'}, {0xB4EE, 0xB6E9, 'D'},
    {0xB6EA, 0xB7A1, 'E'}, {0xB7A2, 0xB8C0, 'F'}, {0xB8C1, 0xB9FD, 'G'}, {0xB9FE, 0xBBF6, 'H'},
    {0xBBF7, 0xBFA5, 'J'}, {0xBFA6, 0xC0AB, 'K'}, {0xC0AC, 0xC2E7, 'L'}, {0xC2E8, 0xC4C2, 'M'},
    {0xC4C3, 0xC5B5, 'N'}, {0xC5B6, 0xC5BD, 'O'}, {0xC5BE, 0xC6D9, 'P'}, {0xC6DA, 0xC8BA, 'Q'},
    {0xC8BB, 0xC8F5, 'R'}, {0xC8F6, 0xCBF9, 'S'}, {0xCBFA, 0xCDD9, 'T'}, {0xCDDA, 0xCEF3, 'W'},
    {0xCEF4, 0xD1B8, 'X'}, {0xD1B9, 0xD4D0, 'Y'}, {0xD4D1, 0xD7F9, 'Z'},
};

// Count consecutive characters of kPYChars that share Letter.
struct TPYCharRun {
    char Letter;
    uint16_t Count;
};

#include "quaverly/navigation/TPYCharTable.inc"

// Keeps the order of the remaining items, and with it the order of the search results; an absent
// item changes nothing.
void Erase(std::vector<TPYFastSearchItem*>& AList, const TPYFastSearchItem* AItem) {
    auto it = std::find(AList.begin(), AList.end(), AItem);
    if (it != AList.end()) AList.erase(it);
}

}  // namespace

// The pointer goes into the vector, so adding, deleting or clearing results can invalidate it.
const TPYSearchItemResult* TPYSearchItemResultList::GetItem(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= GetCount()) return nullptr;
    return &m_Items[static_cast<size_t>(AIndex)];
}

void TPYSearchItemResultList::Delete(int32_t AIndex) {
    if (AIndex >= 0 && AIndex < GetCount()) m_Items.erase(m_Items.begin() + AIndex);
}

TPYFastSearchManager::TPYFastSearchManager() {
    BuildCharTable();
}

TPYFastSearchManager::~TPYFastSearchManager() = default;

// One pointer walks kPYChars through all the runs, so the counts must add up to no more than the
// length of that array.
void TPYFastSearchManager::BuildCharTable() {
    // Letters in alphabetical order: a character under two letters keeps the later.
    const uint16_t* p = kPYChars;
    for (const TPYCharRun& run : kPYCharRuns) {
        const std::string sLetter(1, run.Letter);
        for (uint16_t i = 0; i < run.Count; ++i, ++p)
            m_CharTable.Add(std::string{static_cast<char>(*p >> 8), static_cast<char>(*p & 0xFF)}, sLetter);
    }
}

// The range table is asked first and the hash table only on a miss. Bytes 0xD2 and 0xF4 make
// 0xD2F4, which lies between 0xD1B9 and 0xD4D0 and gives 'Y'.
char TPYFastSearchManager::GetInitial(unsigned char AFirst, unsigned char ASecond) const {
    const uint16_t n = static_cast<uint16_t>(AFirst << 8 | ASecond);
    for (const TRange& r : kRanges)
        if (n >= r.First && n <= r.Last) return r.Letter;
    // The key is the two raw bytes, lead byte first, just as BuildCharTable stored it.
    const std::string s = m_CharTable.ValueOf(std::string{static_cast<char>(AFirst), static_cast<char>(ASecond)});
    return s.empty() ? '!' : s[0];
}

std::string TPYFastSearchManager::ToInitials(const std::string& AText) const {
    std::string out;
    for (size_t i = 0; i < AText.size();) {
        const unsigned char c = static_cast<unsigned char>(AText[i]);
        // Bytes up to 126 stand alone; a higher one is taken as the lead of a pair. A lead byte at
        // the very end has no partner and becomes '!'.
        if (c <= 126) {
            out.push_back(kitholm::AsciiToUpper(static_cast<char>(c)));
            ++i;
        } else if (i + 1 < AText.size()) {
            out.push_back(GetInitial(c, static_cast<unsigned char>(AText[i + 1])));
            i += 2;
        } else {
            out.push_back('!');
            ++i;
        }
    }
    return out;
}

// Null when no entry with these two characters was ever added. Callers pass at least two
// characters.
TPYFastSearchManager::TEntryList* TPYFastSearchManager::BucketOf(const std::string& AInitials) const {
    return static_cast<TEntryList*>(m_TwoLetters.ValueOf(AInitials.substr(0, 2)));
}

void TPYFastSearchManager::AddSearchItem(const std::string& AText, int32_t AKind, void* AObject) {
    std::string sInitials = ToInitials(AText);
    if (sInitials.empty()) return;
    // A std::list keeps its elements in place, so the pointers and iterators in the indexes stay
    // valid while other entries come and go.
    m_Entries.push_front({AObject, AKind, std::move(sInitials)});
    m_ByObject[AObject].push_back(m_Entries.begin());
    TPYFastSearchItem* p = &m_Entries.front();
    const unsigned char c = static_cast<unsigned char>(p->Initials[0]);
    // Slot 0 is for character 1, so 'A' (65) is in slot 64. Character 0 has no slot.
    if (c >= 1 && c <= 127) m_FirstChar[c - 1].push_back(p);
    if (p->Initials.size() > 1) {
        TEntryList* pBucket = BucketOf(p->Initials);
        if (pBucket == nullptr) {
            // The store owns the bucket and the hash table holds only its address, which stays the
            // same when the store's vector grows. Buckets are kept when they run empty and are
            // used again.
            m_BucketStore.push_back(std::make_unique<TEntryList>());
            pBucket = m_BucketStore.back().get();
            m_TwoLetters.Add(p->Initials.substr(0, 2), pBucket);
        }
        pBucket->push_back(p);
    }
}

void TPYFastSearchManager::RemoveSearchItem(const std::string& AText, int32_t AKind, void* AObject) {
    const std::string sInitials = ToInitials(AText);
    if (sInitials.empty()) return;
    auto found = m_ByObject.find(AObject);
    if (found == m_ByObject.end()) return;
    auto& entries = found->second;
    auto pick = [&](auto APred) { return std::find_if(entries.begin(), entries.end(), APred); };
    // The tries go from the closest match to the loosest. As the object's entries are oldest
    // first, each try finds its oldest match.
    auto it = pick([&](auto e) { return e->Initials == sInitials && e->Kind == AKind; });
    if (it == entries.end()) it = pick([&](auto e) { return e->Initials == sInitials; });
    if (it == entries.end()) it = pick([&](auto e) { return e->Kind == AKind; });
    if (it == entries.end()) it = entries.begin();
    // Copied out because erasing from the object's vector below invalidates the iterator that
    // points at it.
    const auto entry = *it;
    // The entry's own initials are used, not those of AText: a looser match may have been indexed
    // under different ones.
    const unsigned char c = static_cast<unsigned char>(entry->Initials[0]);
    if (c >= 1 && c <= 127) Erase(m_FirstChar[c - 1], &*entry);
    if (entry->Initials.size() > 1)
        if (TEntryList* pBucket = BucketOf(entry->Initials)) Erase(*pBucket, &*entry);
    entries.erase(it);
    // This ends the life of the vector that entries refers to, so it comes after its last use.
    if (entries.empty()) m_ByObject.erase(found);
    // Nothing refers to the entry any more.
    m_Entries.erase(entry);
}

void TPYFastSearchManager::Search(const std::string& AQuery, TPYSearchItemResultList& AResults) const {
    AResults.Clear();
    if (AQuery.empty()) return;
    if (AQuery.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(AQuery[0]);
        if (c >= 1 && c <= 127)
            for (const TPYFastSearchItem* p : m_FirstChar[c - 1]) AResults.Add(p->Object, p->Kind);
        return;
    }
    const TEntryList* pBucket = BucketOf(AQuery);
    if (pBucket == nullptr) return;
    // The bucket already settles the first two characters. For "YLB" the "YL" bucket is walked:
    // "YLBX" matches, "YLC" differs, and "YL" is skipped as too short, which also keeps the
    // indexing below in range.
    for (const TPYFastSearchItem* p : *pBucket) {
        if (p->Initials.size() < AQuery.size()) continue;
        bool bMatch = true;
        for (size_t i = 0; i < AQuery.size() && bMatch; ++i)
            bMatch = kitholm::AsciiToUpper(p->Initials[i]) == kitholm::AsciiToUpper(AQuery[i]);
        if (bMatch) AResults.Add(p->Object, p->Kind);
    }
}
