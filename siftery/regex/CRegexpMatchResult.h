#pragma once
// The outcome of one CRegexpObj::Match. Empty when nothing matched; after a
// match it holds 2 x G + 4 entries (G the highest group number): 1, G, the
// whole match's start and end, then start and end of every group 1..G. Spans
// are byte offsets in text order (start <= end, end exclusive) in both
// directions; a group that took no part has -1 in both.

#include <cstddef>
#include <cstdint>
#include <vector>

class CRegexpMatchResult {
public:
    CRegexpMatchResult() = default;
    CRegexpMatchResult(const CRegexpMatchResult&) = default;
    CRegexpMatchResult& operator=(const CRegexpMatchResult&) = default;
    ~CRegexpMatchResult() = default;

    // Each accessor returns the default (0 for Found and HighestGroup, -1 for
    // positions) when the result is empty or `n` lies outside 0..G.
    int32_t Found() const { return Entry(0, 0); }
    int32_t HighestGroup() const { return Entry(1, 0); }
    int32_t MatchBegin() const { return Entry(2, -1); }
    int32_t MatchEnd() const { return Entry(3, -1); }
    int32_t GroupBegin(int32_t n) const {
        if (n < 0 || n > HighestGroup()) return -1;
        return Entry(2 * static_cast<size_t>(n) + 2, -1);
    }
    int32_t GroupEnd(int32_t n) const {
        if (n < 0 || n > HighestGroup()) return -1;
        return Entry(2 * static_cast<size_t>(n) + 3, -1);
    }

    // Filled by the engine only.
    void Reset(int32_t nHighestGroup);
    void SetGroup(int32_t n, int32_t nBegin, int32_t nEnd) {
        size_t i = 2 * static_cast<size_t>(n) + 2;
        if (n < 0 || i + 1 >= m_nEntries) return;
        int32_t* p = Entries();
        p[i] = nBegin;
        p[i + 1] = nEnd;
    }
    void Clear() {
        m_nEntries = 0;
        m_vHeap.clear();
    }

private:
    // Results of patterns with up to this many groups need no allocation.
    static constexpr size_t kInlineGroups = 12;
    static constexpr size_t kInlineEntries = 2 * kInlineGroups + 4;

    int32_t Entry(size_t i, int32_t nDefault) const {
        if (i >= m_nEntries) return nDefault;
        return m_nEntries <= kInlineEntries ? m_aInline[i] : m_vHeap[i];
    }
    int32_t* Entries() { return m_nEntries <= kInlineEntries ? m_aInline : m_vHeap.data(); }

    size_t m_nEntries = 0;
    int32_t m_aInline[kInlineEntries] = {};
    std::vector<int32_t> m_vHeap;  // used instead beyond kInlineEntries
};
