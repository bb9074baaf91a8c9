#pragma once
// Helpers shared by the regular-expression suites.

#include <string>

#include "CRegexpObj.h"

namespace rxtest {

// Every match of `obj` over `text` (at most `nMax`), as "b-e n:b-e ...; ..."
// with "n:-" for a group that took no part.
inline std::string AllMatches(const CRegexpObj& obj, const std::string& text, int nStart = -1,
                              int nMax = 50) {
    CRegexpContext ctx;
    if (obj.BeginScan(text.c_str(), nStart, &ctx) == nullptr) return "<uncompiled>";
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
