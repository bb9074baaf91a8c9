#include "CRegexpMatchResult.h"

#include <algorithm>

int32_t CRegexpMatchResult::GroupBegin(int32_t n) const {
    if (n < 0 || n > HighestGroup()) return -1;
    return Entry(2 * static_cast<size_t>(n) + 2, -1);
}

int32_t CRegexpMatchResult::GroupEnd(int32_t n) const {
    if (n < 0 || n > HighestGroup()) return -1;
    return Entry(2 * static_cast<size_t>(n) + 3, -1);
}

void CRegexpMatchResult::Reset(int32_t nHighestGroup) {
    m_nEntries = 2 * static_cast<size_t>(nHighestGroup) + 4;
    if (m_nEntries > kInlineEntries)
        m_vHeap.assign(m_nEntries, -1);
    else
        std::fill(m_aInline, m_aInline + m_nEntries, -1);
    int32_t* p = Entries();
    p[0] = 1;
    p[1] = nHighestGroup;
}

void CRegexpMatchResult::SetGroup(int32_t n, int32_t nBegin, int32_t nEnd) {
    size_t i = 2 * static_cast<size_t>(n) + 2;
    if (n < 0 || i + 1 >= m_nEntries) return;
    int32_t* p = Entries();
    p[i] = nBegin;
    p[i + 1] = nEnd;
}
