#pragma once
// Backtracking work shared by several scans (all those of one fetched page).
// A context's work limit bounds one Match call; a scan that finds match after
// match, each within that limit, can still cost the square of its text. Each
// Match call made through the budget gets at most what is left of it, and
// what the call used is taken off: once it is spent, every later call ends at
// its first step, with no match and LimitReached set on its context.

#include <algorithm>
#include <cstdint>

#include "CRegexpContext.h"
#include "CRegexpMatchResult.h"
#include "CRegexpObj.h"

class CRegexpWorkBudget {
public:
    static constexpr int64_t kUnlimited = INT64_MAX;

    explicit CRegexpWorkBudget(int64_t llWork = kUnlimited) : m_llLeft(llWork) {}
    void Reset(int64_t llWork) { m_llLeft = llWork; }
    int64_t Left() const { return m_llLeft; }
    bool Spent() const { return m_llLeft <= 0; }

    // The next match of a scan begun with regex.BeginScan on pContext.
    CRegexpMatchResult Match(const CRegexpObj& regex, CRegexpContext* pContext) {
        const int64_t llCallLimit = pContext->GetWorkLimit();
        const int64_t llLimit = std::max<int64_t>(0, std::min(llCallLimit, m_llLeft));
        pContext->SetWorkLimit(llLimit);
        CRegexpMatchResult result = regex.Match(pContext);
        pContext->SetWorkLimit(llCallLimit);
        // A call cut off has counted one step past its limit.
        if (m_llLeft != kUnlimited) m_llLeft -= std::min(pContext->m_llSteps, llLimit);
        return result;
    }

private:
    int64_t m_llLeft;
};
