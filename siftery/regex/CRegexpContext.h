#pragma once
// The state of one scan of one text by one compiled pattern. Owned by the
// caller; prepared by CRegexpObj::BeginScan and advanced by CRegexpObj::Match.
// One context serves one scan on one thread at a time; its stacks keep their
// memory across attempts and scans.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CRegexpThrottle.h"

// One capture: depth is 0 while open, negative while re-entered by a
// subpattern call before closing, and the closing count once closed.
struct stRegexpCapture_t {
    int32_t nGroup;
    int32_t nStart;
    int32_t nEnd;
    int32_t nDepth;
};

class CRegexpContext {
public:
    // Backtracking work (element steps) allowed to one CRegexpObj::Match call.
    static constexpr int64_t kDefaultWorkLimit = 20000000;

    CRegexpContext();
    ~CRegexpContext();
    CRegexpContext(const CRegexpContext&) = delete;
    CRegexpContext& operator=(const CRegexpContext&) = delete;

    // Work allowed to each later Match call; a call that needs more ends the
    // scan with no match and a log line.
    void SetWorkLimit(int64_t llLimit) { m_llWorkLimit = llLimit; }
    int64_t GetWorkLimit() const { return m_llWorkLimit; }
    // True when the latest Match call was cut off by the work or recursion limit.
    bool LimitReached() const { return m_nAbortReason != 0; }

    // --- engine state (read and written by CRegexpObj and the elements) ---
    std::vector<int32_t> m_vBacktrack;
    std::vector<stRegexpCapture_t> m_vCaptures;
    std::vector<int32_t> m_vGroupMap;
    int32_t m_nPos = 0;
    int32_t m_nLastMatchEnd = 0;
    int32_t m_nPrevMatchEnd = -1;
    // Group closings so far in the current attempt.
    int32_t m_nClosingCount = 0;
    const uint8_t* m_pText = nullptr;
    int32_t m_nTextLen = 0;

    // Where the latest returned match began its attempt (-1 before the first);
    // an empty match is not returned twice at the same place.
    int32_t m_nLastMatchStart = -1;
    // Limits of one Match call.
    int64_t m_llSteps = 0;
    int64_t m_llWorkLimit = kDefaultWorkLimit;
    const char* m_pStackBase = nullptr;
    int32_t m_nAbortReason = 0;

    // Index of group n's current record, or -1 when it has none.
    int32_t CurrentRecord(int32_t n) const {
        if (n < 0 || static_cast<size_t>(n) >= m_vGroupMap.size()) return -1;
        int32_t i = m_vGroupMap[n];
        if (i < 0 || static_cast<size_t>(i) >= m_vCaptures.size() || m_vCaptures[i].nGroup != n)
            return -1;
        return i;
    }
    // Cuts the capture stack back to `n` records. Groups whose current record
    // is cut fall back to their latest record below the cut, as after the
    // undo of their own opening.
    void CutCaptures(size_t n) {
        size_t nOld = m_vCaptures.size();
        if (n >= nOld) return;
        for (size_t i = n; i < nOld; ++i) {
            int32_t g = m_vCaptures[i].nGroup;
            if (g < 0 || static_cast<size_t>(g) >= m_vGroupMap.size()) continue;
            int32_t e = m_vGroupMap[g];
            if (e < static_cast<int32_t>(n)) continue;
            int32_t nPrev = -1;
            for (size_t j = n; j-- > 0;) {
                if (m_vCaptures[j].nGroup == g) {
                    nPrev = static_cast<int32_t>(j);
                    break;
                }
            }
            m_vGroupMap[g] = nPrev;
        }
        m_vCaptures.resize(n);
    }
    // Equal pairs of case-insensitive comparisons, handed to the throttle in
    // batches (one atomic add each) and at the end of every Match call.
    uint32_t m_uiPendingEqual = 0;
    static constexpr uint32_t kEqualBatch = 64;
    void CountEqual(uint32_t n) {
        m_uiPendingEqual += n;
        if (m_uiPendingEqual >= kEqualBatch) FlushEqual();
    }
    void FlushEqual() {
        if (m_uiPendingEqual == 0) return;
        uint32_t n = m_uiPendingEqual;
        m_uiPendingEqual = 0;
        CRegexpThrottle::CountEqualBytes(n);
    }

    int32_t Pop() {
        // Never taken by a consistent element tree; guards odd recursion cases.
        if (m_vBacktrack.empty()) return 0;
        int32_t n = m_vBacktrack.back();
        m_vBacktrack.pop_back();
        return n;
    }
    void Push(int32_t n) { m_vBacktrack.push_back(n); }
};
