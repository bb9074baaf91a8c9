#pragma once
// Runs PCRE2 the way this engine scans a text, for the comparison suites.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <string>

#include "RegexpTestUtil.h"

namespace rxtest {

// Every match PCRE2 finds when driven like this engine's scan: the next search
// starts where the last match ended, and an empty match right after an empty
// match at the same place is passed over.
inline std::string PcreMatches(pcre2_code* pCode, const std::string& text, bool bGroup0Only,
                               int nMax = 50) {
    pcre2_match_data* pData = pcre2_match_data_create_from_pattern(pCode, nullptr);
    uint32_t uiGroups = 0;
    pcre2_pattern_info(pCode, PCRE2_INFO_CAPTURECOUNT, &uiGroups);
    std::string out;
    size_t nStart = 0;
    bool bLastEmpty = false;
    size_t nLastEnd = SIZE_MAX;
    int nCount = 0;
    while (nStart <= text.size() && nCount < nMax) {
        int rc = pcre2_match(pCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), nStart,
                             0, pData, nullptr);
        if (rc < 0) {
            if (rc != PCRE2_ERROR_NOMATCH) out += " <pcre2 error " + std::to_string(rc) + ">";
            break;
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(pData);
        if (ov[0] == ov[1] && ov[0] == nLastEnd && bLastEmpty) {
            nStart = ov[0] + 1;
            continue;
        }
        if (!out.empty()) out += "; ";
        out += std::to_string(ov[0]) + "-" + std::to_string(ov[1]);
        if (!bGroup0Only) {
            for (uint32_t g = 1; g <= uiGroups; ++g) {
                out += " " + std::to_string(g) + ":";
                if (ov[2 * g] == PCRE2_UNSET)
                    out += "-";
                else
                    out += std::to_string(ov[2 * g]) + "-" + std::to_string(ov[2 * g + 1]);
            }
        }
        bLastEmpty = ov[0] == ov[1];
        nLastEnd = ov[1];
        nStart = ov[1];
        ++nCount;
    }
    pcre2_match_data_free(pData);
    return out;
}

inline std::string OwnMatches(const CRegexpObj& obj, const std::string& text, bool bGroup0Only,
                              int nMax = 50) {
    std::string s = AllMatches(obj, text, -1, nMax);
    if (!bGroup0Only) return s;
    // Keep only "b-e" of each match.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find("; ", i);
        std::string m = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!out.empty()) out += "; ";
        out += m.substr(0, m.find(' '));
        if (j == std::string::npos) break;
        i = j + 2;
    }
    return out;
}

}  // namespace rxtest
