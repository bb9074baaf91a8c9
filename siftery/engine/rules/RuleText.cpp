/*
 * Byte-wise comparison, trimming and integer parsing over string views; nothing is allocated, and
 * trimmed text still points into the caller's characters, so it is valid only as long as they are.
 */
#include "RuleText.h"

#include <climits>

#include "text/AsciiTable.h"

namespace siftery_rules {

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (kitholm::AsciiToLower(a[i]) != kitholm::AsciiToLower(b[i])) return false;
    return true;
}

bool IsCSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view TrimCSpace(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && IsCSpace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && IsCSpace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

int32_t AtoiSaturated(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) bNegative = text[i++] == '-';
    int64_t llValue = 0;
    // Stops at the first non-digit: "12ab" gives 12, and "" or "-" gives 0.
    for (; i < text.size() && kitholm::IsAsciiDigit(static_cast<unsigned char>(text[i])); ++i) {
        llValue = llValue * 10 + (text[i] - '0');
        // Clamping after each digit keeps the next multiplication within 64 bits however long the
        // number is. The limit is 2147483648, one above INT_MAX, so that "-2147483648" comes out
        // exactly.
        if (llValue > static_cast<int64_t>(INT_MAX) + 1)
            llValue = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (bNegative) return static_cast<int32_t>(-llValue);
    return llValue > INT_MAX ? INT_MAX : static_cast<int32_t>(llValue);
}

}  // namespace siftery_rules
