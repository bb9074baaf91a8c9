/*
 * Keeps group offsets in one flat array: two header entries, then a begin/end pair per group, -1
 * until set.
 */
#include "CRegexpMatchResult.h"

namespace rxfrozen {

int32_t CRegexpMatchResult::GroupBegin(int32_t n) const {
    if (n < 0 || n > HighestGroup()) return -1;
    return Entry(2 * static_cast<size_t>(n) + 2, -1);
}

int32_t CRegexpMatchResult::GroupEnd(int32_t n) const {
    if (n < 0 || n > HighestGroup()) return -1;
    return Entry(2 * static_cast<size_t>(n) + 3, -1);
}

void CRegexpMatchResult::Reset(int32_t nHighestGroup) {
    // Highest group 2 gives 8 entries, its pair at 6 and 7.
    m_vEntries.assign(2 * static_cast<size_t>(nHighestGroup) + 4, -1);
    m_vEntries[0] = 1;
    m_vEntries[1] = nHighestGroup;
}

void CRegexpMatchResult::SetGroup(int32_t n, int32_t nBegin, int32_t nEnd) {
    size_t i = 2 * static_cast<size_t>(n) + 2;
    // For n = -1, i wraps to 0, the header, which the size test alone would let through.
    if (n < 0 || i + 1 >= m_vEntries.size()) return;
    m_vEntries[i] = nBegin;
    m_vEntries[i + 1] = nEnd;
}

}  // namespace rxfrozen
