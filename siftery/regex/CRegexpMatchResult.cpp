/*
 * Sizes a result for its group count, marks every span unset with -1 and writes the two leading
 * entries.
 */
#include "CRegexpMatchResult.h"

#include <algorithm>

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
