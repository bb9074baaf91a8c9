/*
 * Decides which columns sort and orders two cells from their displayed text alone, so numbers and
 * sizes are parsed again for each comparison.
 */
#include "quaverly/shell/TNavigateSort.h"

#include <cstdlib>
#include <cstring>

namespace {

const int32_t kNumberColumn = 0;
const int32_t kSizeColumn = 7;

int32_t Sign(double ADiff) {
    return ADiff < 0 ? -1 : ADiff > 0 ? 1 : 0;
}

}  // namespace

bool IsNavigateSortColumn(int32_t AColumn) {
    return AColumn != 6 && AColumn != 8 && AColumn != 9;
}

// Units are 1024-based and matched in exact case after optional spaces: "0.49 KB" gives 0.49 *
// 1024 = 501.76, so it sorts above "499 Byte" although its leading number is smaller.
double SizeTextBytes(const std::string& AText) {
    const char* p = AText.c_str();
    char* pEnd = nullptr;
    double dValue = std::strtod(p, &pEnd);
    if (pEnd == p) return 0;
    while (*pEnd == ' ') ++pEnd;
    if (std::strcmp(pEnd, "Byte") == 0) return dValue;
    if (std::strcmp(pEnd, "KB") == 0) return dValue * 1024.0;
    if (std::strcmp(pEnd, "M") == 0) return dValue * 1048576.0;
    return 0;
}

int32_t NavigateCompare(int32_t AColumn, const std::string& AText1, const std::string& AText2) {
    if (AColumn == kNumberColumn) {
        long n1 = std::strtol(AText1.c_str(), nullptr, 10);
        long n2 = std::strtol(AText2.c_str(), nullptr, 10);
        return n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
    }
    if (AColumn == kSizeColumn) return Sign(SizeTextBytes(AText1) - SizeTextBytes(AText2));
    int n = AText1.compare(AText2);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}
