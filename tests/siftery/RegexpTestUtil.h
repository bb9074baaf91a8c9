#pragma once
// Helpers shared by the regular-expression suites.

#include <string>

#include <gtest/gtest.h>

#include "CRegexpObj.h"
#include "CRegexpThrottle.h"

namespace rxtest {

// Runs each test with no pause hook (or the one it chooses) and puts the
// hook from before back afterwards, also when the test stops half-way.
template <class Base = ::testing::Test>
class WithPauseHook : public Base {
protected:
    void SetUp() override { m_pOldHook = CRegexpThrottle::SetPauseHook(nullptr); }
    void TearDown() override { CRegexpThrottle::SetPauseHook(m_pOldHook); }
    static void UsePauseHook(CRegexpThrottle::PauseHook pHook) {
        CRegexpThrottle::SetPauseHook(pHook);
    }
    CRegexpThrottle::PauseHook HookBefore() const { return m_pOldHook; }

private:
    CRegexpThrottle::PauseHook m_pOldHook = nullptr;
};

// Every match of `obj` over `text` (at most `nMax`), as "b-e n:b-e ...; ..."
// with "n:-" for a group that took no part. `nClosingCount`: a count of
// group closings as a long scan would leave it; each match must start its
// own count, so that no value given here changes the groups.
inline std::string AllMatches(const CRegexpObj& obj, const std::string& text, int nStart = -1,
                              int nMax = 50, int32_t nClosingCount = 0) {
    CRegexpContext ctx;
    if (obj.BeginScan(text.c_str(), nStart, &ctx) == nullptr) return "<uncompiled>";
    ctx.m_nClosingCount = nClosingCount;
    std::string out;
    for (int i = 0; i < nMax; ++i) {
        CRegexpMatchResult r = obj.Match(&ctx);
        if (!r.Found()) break;
        if (!out.empty()) out += "; ";
        out += std::to_string(r.MatchBegin()) + "-" + std::to_string(r.MatchEnd());
        for (int n = 1; n <= r.HighestGroup(); ++n) {
            out += " " + std::to_string(n) + ":";
            if (r.GroupBegin(n) < 0)
                out += "-";
            else
                out += std::to_string(r.GroupBegin(n)) + "-" + std::to_string(r.GroupEnd(n));
        }
    }
    return out;
}

}  // namespace rxtest
