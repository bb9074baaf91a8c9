/*
 * Converts between a Delphi-style date-time, whole days since 1899-12-30 plus a fraction of a day,
 * and the text the offline cache stores. OffLineTimeText writes the text, ParseOffLineTimeText
 * reads it back strictly, and the node's constructor runs its last-update text through the parser.
 * Both directions shift the day number by the same offset, so they have to change together.
 */
#include "quaverly/navigation/TOffLineGuideNode.h"
#include "quaverly/engineclient/UtilityRoutines.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

const long kDelphiEpochOffset = 25569;  // 1899-12-30 to 1970-01-01

}  // namespace

std::string OffLineTimeText(TDateTime ATime) {
    // Floor rather than truncation keeps the seconds below from going negative for times before
    // the epoch: -0.25 becomes day -1 and 64800 seconds.
    long nDays = static_cast<long>(std::floor(ATime));
    long nSeconds = std::lround((ATime - static_cast<double>(nDays)) * 86400.0);
    // Rounding can reach a full day: 38722.999999 gives 86400 seconds, which would print as
    // 24:00:00. Carried over, it prints as 2006-01-06.
    if (nSeconds >= 86400) {
        ++nDays;
        nSeconds -= 86400;
    }
    long y;
    unsigned m, d;
    CivilFromDays(nDays - kDelphiEpochOffset, y, m, d);
    char buf[64];
    if (nSeconds == 0)
        std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, m, d);
    else
        std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u %02ld:%02ld:%02ld", y, m, d, nSeconds / 3600,
                      nSeconds / 60 % 60, nSeconds % 60);
    return buf;
}

namespace {

// Reads 1 to AMax digits at APos.
bool ReadNumber(const std::string& AText, size_t& APos, size_t AMin, size_t AMax, int& AValue) {
    // AMax bounds the value, so four digits at most cannot overflow. APos has moved even on
    // failure; the caller gives up then.
    size_t n = 0;
    AValue = 0;
    while (APos < AText.size() && n < AMax && AText[APos] >= '0' && AText[APos] <= '9') {
        AValue = AValue * 10 + (AText[APos] - '0');
        ++APos;
        ++n;
    }
    return n >= AMin;
}

}  // namespace

bool ParseOffLineTimeText(const std::string& AText, TDateTime& ATime) {
    // Year first, as the writer puts it; the separators of the regional
    // short dates a cache written elsewhere may carry are taken too.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    size_t i = 0;
    if (!ReadNumber(AText, i, 4, 4, y) || i >= AText.size()) return false;
    const char cSep = AText[i];
    if (cSep != '-' && cSep != '/' && cSep != '.') return false;
    ++i;
    // The second separator must equal the first: "2006-1/5" is refused.
    if (!ReadNumber(AText, i, 1, 2, mo) || i >= AText.size() || AText[i] != cSep) return false;
    ++i;
    if (!ReadNumber(AText, i, 1, 2, d)) return false;
    if (i != AText.size()) {
        if (AText[i] != ' ') return false;
        ++i;
        if (!ReadNumber(AText, i, 1, 2, h) || i >= AText.size() || AText[i] != ':') return false;
        ++i;
        if (!ReadNumber(AText, i, 2, 2, mi)) return false;
        if (i != AText.size()) {
            if (AText[i] != ':') return false;
            ++i;
            if (!ReadNumber(AText, i, 2, 2, s) || i != AText.size()) return false;
        }
    }
    // February has 29 here; the leap-year test below refuses the 29th in other years.
    static const unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > kMonthDays[mo - 1] || h > 23 ||
        mi > 59 || s > 59)
        return false;
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !bLeap) return false;
    // ATime is written only once everything has passed. "2006/1/5 9:05" gives day 38722 plus
    // 32700/86400.
    const long nDays = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kDelphiEpochOffset;
    ATime = static_cast<double>(nDays) + (h * 3600 + mi * 60 + s) / 86400.0;
    return true;
}

TOffLineGuideNode::TOffLineGuideNode(const std::string& AKey, const std::string& ACaption,
                                     const std::string& ADataFileName, const std::string& ALastUpdateText)
    : TNotifyTreeNode(AKey, ACaption), FDataFileName(ADataFileName) {
    if (!ParseOffLineTimeText(ALastUpdateText, LastUpdateTime))
        throw std::invalid_argument("not a time text: " + ALastUpdateText);
}
