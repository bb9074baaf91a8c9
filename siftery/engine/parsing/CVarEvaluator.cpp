/*
 * Evaluates the variable expressions of site rules into text and judges conditions over them.
 * CalcVarValue splits a list at commas, has FormatVarValueList resolve each item into the slot of
 * its position, then fills the format from the slots. JudgeCondition resolves its two sides into
 * slots 0 and 1 by the same method, so both calls overwrite values left by earlier ones. A "$F"
 * call resolves its argument into its own slot by recursion, and ApplyFunction rewrites that slot
 * in place. Malformed text fails with -1 up the chain, while an absent match only gives an empty
 * value.
 */
#include "CVarEvaluator.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "CRegexpMatchResult.h"
#include "log/CLogger.h"
#include "platform/CodePage.h"
#include "text/AsciiTable.h"
#include "text/StringUtility.h"
#include "url/UrlUtility.h"

namespace siftery {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    // Besides being the quick way out, the length check keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (kitholm::AsciiToLower(a[i]) != kitholm::AsciiToLower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    // An empty part counts as contained in every text and is answered before a zero length reaches
    // the search, so "*=" with an empty left value is true.
    if (part.empty()) return true;
    return MemSearchNoCase(text.data(), static_cast<int>(text.size()), part.data(),
                           static_cast<int>(part.size())) != nullptr;
}

// A fixed set instead of isspace, so the process locale has no influence on where a number starts.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Cuts a GBK text to at most n bytes without splitting a double-byte character.
void CutGbk(std::string& s, size_t n) {
    if (s.size() <= n) return;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    // Walks from the start because a byte inside GBK text does not show by itself whether it
    // begins a character. With n = 3 and two double-byte characters, i reaches 2 and the next step
    // would end at 4, so 2 bytes are kept.
    while (i < n) {
        size_t c = kitholm::GbkCharLength(p + i, s.size() - i);
        if (i + c > n) break;
        i += c;
    }
    s.resize(i);
}

// The variable text as a NUL-terminated string for log lines.
std::string Txt(std::string_view v) {
    return std::string(v);
}

// Decimal digits right after a letter, read from at most 10 characters; a
// text without digits is 0. Values beyond 32 bits saturate.
uint32_t ReadIndex(std::string_view var) {
    // The text must have at least its letter, as substr(1) throws on an empty one. A letter alone
    // leaves no digits and reads as 0; "V12ab" reads as 12. Ten digits are at most 9999999999, so
    // the 64-bit sum cannot overflow.
    std::string_view digits = var.substr(1, 10);
    uint64_t n = 0;
    for (char c : digits) {
        if (!kitholm::IsAsciiDigit(static_cast<unsigned char>(c))) break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Saturating instead of casting matters: 4294967297 would otherwise wrap to 1 and pick an
    // existing group.
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Matching ")" of the "(" at position nOpen, nested parentheses counted.
size_t MatchingParen(std::string_view s, size_t nOpen) {
    // nOpen must point at a "(", which raises the depth to 1 before any ")" is counted. In
    // "A(B(V1))" from position 1 the depth runs 1, 2, 1, 0, and the result is position 7.
    int nDepth = 0;
    for (size_t i = nOpen; i < s.size(); ++i) {
        if (s[i] == '(') {
            ++nDepth;
        } else if (s[i] == ')') {
            if (--nDepth == 0) return i;
        }
    }
    return std::string_view::npos;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Goes on behind the inserted text, so a replacement is not replaced again: "&amp;amp;"
        // becomes "&amp;" and not "&". The searched text must not be empty, because an empty one
        // is found at every position.
        pos += to.size();
    }
}

}  // namespace

CVarEvaluator::CVarEvaluator() {
    // Only room in advance, not a limit: a longer value still grows its string.
    for (auto& s : m_pstrVarValue) s.reserve(512);
    m_szBuffer[0] = '\0';
}

double CVarEvaluator::ReadNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        bNegative = text[i] == '-';
        ++i;
    }
    // Only digits or a fraction start a number: no "inf", "nan" or hexadecimal.
    if (i >= text.size()) return 0;
    const bool bDigit = kitholm::IsAsciiDigit(static_cast<unsigned char>(text[i]));
    const bool bFraction = text[i] == '.' && i + 1 < text.size() &&
                           kitholm::IsAsciiDigit(static_cast<unsigned char>(text[i + 1]));
    // Also refuses a second sign, which from_chars would accept if it were a minus: "--5" gives 0.
    if (!bDigit && !bFraction) return 0;
    double d = 0;
    // from_chars ignores the locale and needs no terminator, which a view may lack. It does not
    // take a leading plus, the reason the sign is consumed by hand above. Reading stops at the
    // first character that cannot continue the number, so "3.5MB" gives 3.5.
    auto res =
        std::from_chars(text.data() + i, text.data() + text.size(), d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Keep the direction of a number too large or too small to hold.
        size_t e = text.find_first_of("eE", i);
        // "1e-999" becomes 0 and "1e999" becomes infinity, so a later comparison with an ordinary
        // number still comes out the right way.
        bool bTiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        d = bTiny ? 0.0 : HUGE_VAL;
    } else if (res.ec != std::errc()) {
        return 0;
    }
    return bNegative ? -d : d;
}

std::string CVarEvaluator::TrimHTMLTags(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    // nLast marks the start of the text not yet copied; plain runs are appended in one piece when
    // a tag or an entity ends them. "a<b>c&amp;d" appends "a", then "c" and "&", and the final
    // append adds "d", giving "ac&d".
    size_t nLast = 0;
    bool bRemoved = false;
    for (size_t i = 0; i < v.size();) {
        if (v[i] == '<') {
            size_t j = v.find('>', i + 1);
            // Without a closing ">" the "<" is ordinary text. The loop ends here and the rest is
            // kept as written, entities included.
            if (j == std::string_view::npos) break;
            out.append(v.substr(nLast, i - nLast));
            nLast = i = j + 1;
            bRemoved = true;
            continue;
        }
        if (v[i] == '&') {
            std::string_view rest = v.substr(i);
            const char* szBy = nullptr;
            size_t nLen = 0;
            // Both spellings are six bytes long, so one length serves for either.
            if (StartsWithNoCase(rest, "&nbsp;") || StartsWithNoCase(rest, "&#160;")) {
                szBy = " ";
                nLen = 6;
            } else if (StartsWithNoCase(rest, "&amp;")) {
                szBy = "&";
                nLen = 5;
            }
            if (szBy != nullptr) {
                out.append(v.substr(nLast, i - nLast));
                out.append(szBy);
                // The scan continues behind the whole entity, so the "&" just produced cannot
                // begin another one: "&amp;nbsp;" gives the text "&nbsp;".
                nLast = i = i + nLen;
                bRemoved = true;
                continue;
            }
        }
        ++i;
    }
    if (!bRemoved) return std::string(v);
    out.append(v.substr(nLast));
    return out;
}

std::string CVarEvaluator::TrimBracket(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    // Holds the output position of each bracket still open. A ")" cuts the output back to the
    // latest of them, which drops the brackets with their content. "a(b(c)d)e" shrinks to "a(b" at
    // the first ")" and to "a" at the second, so the result is "ae". A bracket without a partner
    // stays in the text.
    std::vector<size_t> opens;
    for (char c : v) {
        if (c == '(') {
            opens.push_back(out.size());
            out.push_back(c);
        } else if (c == ')' && !opens.empty()) {
            out.resize(opens.back());
            opens.pop_back();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string CVarEvaluator::FKSize(std::string_view v) {
    // The last unit letter counts and all text from it on is ignored: "1.5 MB" reads 1.5 times
    // 1024 and gives "1536.000000". Without a unit the number is taken as bytes, so "2048" gives
    // "2.000000".
    size_t nUnit = v.find_last_of("MmKkGg");
    double dFactor = 1.0 / 1024;
    std::string_view number = v;
    if (nUnit != std::string_view::npos) {
        char u = kitholm::AsciiToUpper(v[nUnit]);
        dFactor = u == 'G' ? 1048576.0 : u == 'M' ? 1024.0 : 1.0;
        number = v.substr(0, nUnit);
    }
    double d = ReadNumber(number) * dFactor;
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // is 317 characters, so the buffer holds every result.
    char szOut[400];
    auto res = std::to_chars(szOut, szOut + sizeof(szOut), d, std::chars_format::fixed, 6);
    if (res.ec != std::errc()) return "0.000000";
    return std::string(szOut, res.ptr);
}

int CVarEvaluator::CalcVarValue(const char* pszFormat, const char* pszVarList,
                                const stVarScope_t& scope, char* pOut, uint32_t uiOutSize) {
    if (pOut == nullptr || uiOutSize == 0) return -1;
    // Set before any work, so a call that fails later leaves an empty string in the caller's
    // buffer instead of old content.
    pOut[0] = '\0';
    std::string_view format = pszFormat ? pszFormat : "";
    std::string_view list = pszVarList ? pszVarList : "";
    uint32_t uiItems = 0;
    // Commas split before quotes or parentheses are looked at, so a quoted literal cannot contain
    // one. "V1,,V2" and ",V1" fail on the empty item, while a single trailing comma ends the loop
    // without adding an item.
    for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        if (item.empty() || item.size() > VAR_MAX_LEN) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) variable list %s is not valid<CSiteRuntimeInfo::CalcVarValue>",
                   Txt(list).c_str());
            return -1;
        }
        // The slot number is the item's position, so an eleventh item is refused by the range
        // check in FormatVarValueList.
        if (FormatVarValueList(uiItems, item, scope) != 0) return -1;
        ++uiItems;
        pos = comma + 1;
    }
    const size_t nMax = uiOutSize - 1;
    std::string out;
    // Without items the format is not scanned: "%s" and "%%" stay as they are written.
    if (uiItems == 0) {
        out.assign(format.substr(0, nMax));
    } else {
        uint32_t uiNext = 0;
        // Values are appended whole and not scanned again, so a "%s" inside page text remains
        // text. The last value may pass the limit, which is why CutGbk follows the loop.
        for (size_t i = 0; i < format.size() && out.size() < nMax; ++i) {
            if (format[i] == '%' && i + 1 < format.size()) {
                if (format[i + 1] == 's') {
                    // Marks beyond the last value vanish: "%s-%s" with the single value "x" gives
                    // "x-". Values beyond the last mark are ignored.
                    if (uiNext < uiItems) out += m_pstrVarValue[uiNext];
                    ++uiNext;
                    ++i;
                    continue;
                }
                if (format[i + 1] == '%') {
                    out += '%';
                    ++i;
                    continue;
                }
            }
            // A "%" at the end or before another character is copied unchanged.
            out += format[i];
        }
        CutGbk(out, nMax);
    }
    std::memcpy(pOut, out.data(), out.size());
    pOut[out.size()] = '\0';
    return 0;
}

int CVarEvaluator::FormatVarValueList(uint32_t uiIndex, std::string_view var,
                                      const stVarScope_t& scope) {
    if (uiIndex >= VAR_SLOT_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u exceed the system limit %u<CSiteRuntimeInfo::FormatVarValueList>",
               uiIndex, static_cast<uint32_t>(VAR_SLOT_NUM));
        return -1;
    }
    std::string& value = m_pstrVarValue[uiIndex];
    // Several branches below return 0 without assigning, so without this the slot would still show
    // the text of an earlier evaluation.
    value.clear();
    if (var.size() >= 2 && var[0] == '$' && (var[1] == 'F' || var[1] == 'f')) {
        if (CallVarFunction(uiIndex, var, scope) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, CallFunction for %s failed "
                   "<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, Txt(var).c_str());
            return -1;
        }
        return 0;
    }
    if (!var.empty() && var[0] == '%') {
        uint32_t uiMatch = 0, uiPage = 0;
        // Missing counters are no error and leave the value empty, whereas "%ChildCount" without a
        // parent fails.
        if (EqualNoCase(var, "%MatchCount") || EqualNoCase(var, "%PageCount")) {
            if (scope.pAccess != nullptr && scope.pAccess->GetExpandCounters(uiMatch, uiPage))
                value = std::to_string(EqualNoCase(var, "%MatchCount") ? uiMatch : uiPage);
            return 0;
        }
        if (EqualNoCase(var, "%GuideURL")) {
            const char* sz = scope.pAccess ? scope.pAccess->GetOwnGuideURL() : nullptr;
            if (sz != nullptr) value = sz;
            return 0;
        }
        if (EqualNoCase(var, "%ChildCount")) {
            uint32_t uiCount = 0;
            if (scope.pAccess == nullptr || !scope.pAccess->GetParentChildCount(uiCount)) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) uiIndex %u, VarName(%s) is not valid, ParentNode is NULL "
                       "<CSiteRuntimeInfo::FormatVarValueList>",
                       uiIndex, Txt(var).c_str());
                return -1;
            }
            // One more than the children present: 3 give "4". Widening to 64 bits first keeps the
            // largest count from wrapping to 0.
            value = std::to_string(static_cast<uint64_t>(uiCount) + 1);
            return 0;
        }
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid<CSiteRuntimeInfo::FormatVarValueList>",
               uiIndex, Txt(var).c_str());
        return -1;
    }
    if (!var.empty() && var[0] == '[') {
        if (GetParentAnyNodeInfoVar(uiIndex, var, scope) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, GetParentAnyNodeInfoVar for %s failed "
                   "<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, Txt(var).c_str());
            return -1;
        }
        return 0;
    }
    if (StartsWithNoCase(var, "parent.info[")) {
        if (GetParentNodeInfoVar(uiIndex, var, scope) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, GetParentNodeInfoVar for %s failed "
                   "<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, Txt(var).c_str());
            return -1;
        }
        return 0;
    }
    // A letter alone or followed by a digit: "Value" stays a literal.
    const bool bNumbered =
        var.size() == 1 ||
        (var.size() > 1 && kitholm::IsAsciiDigit(static_cast<unsigned char>(var[1])));
    const char c = var.empty() ? '\0' : kitholm::AsciiToUpper(var[0]);
    // A bare "V" or "X" asks for group 0.
    if (bNumbered && c == 'V')
        return GetGroupValue(uiIndex, var, scope.pRegexMatchResult, scope, false);
    if (bNumbered && c == 'X')
        return GetGroupValue(uiIndex, var, scope.pNextPageRegexMatchResult, scope, true);
    if (bNumbered && c == 'P') {
        // No input variable at all gives an empty value, but a part missing from a given one
        // fails. A bare "P" reads as part 0 and fails as well, since parts count from 1.
        if (scope.pszInputVar == nullptr) return 0;
        if (GetVarFromInputVar(uiIndex, scope.pszInputVar, ReadIndex(var)) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, GetVarFromInputVar for %s failed "
                   "<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, Txt(var).c_str());
            return -1;
        }
        return 0;
    }
    if (c == '"') {
        // Text behind the closing quote is dropped. Two quotes alone give an empty value, the way
        // to write one in a condition such as V1!="" where a bare empty side would be refused.
        size_t nClose = var.find('"', 1);
        if (nClose == std::string_view::npos) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s) has no closing quote"
                   "<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, Txt(var).c_str());
            return -1;
        }
        value.assign(var.substr(1, nClose - 1));
        return 0;
    }
    // Whatever matched no form above is its own value, so a misspelled variable name yields its
    // text rather than a failure.
    value.assign(var);
    return 0;
}

// Relies on the slot having been cleared by FormatVarValueList: the early returns with 0 assign
// nothing and so mean "empty". Only a span that is too long is an error.
int CVarEvaluator::GetGroupValue(uint32_t uiIndex, std::string_view var,
                                 const CRegexpMatchResult* pResult, const stVarScope_t& scope,
                                 bool bNextPage) {
    std::string& value = m_pstrVarValue[uiIndex];
    if (pResult == nullptr || !pResult->Found()) return 0;
    uint32_t n = ReadIndex(var);
    // Compared while still unsigned, so the saturated index from ReadIndex is out of range here
    // instead of becoming -1 in the cast below.
    if (n > static_cast<uint32_t>(pResult->HighestGroup())) return 0;
    int32_t nBegin = pResult->GroupBegin(static_cast<int32_t>(n));
    int32_t nEnd = pResult->GroupEnd(static_cast<int32_t>(n));
    if (nBegin < 0 || nEnd < 0) return 0;
    // The spans must lie in the page they were matched on.
    if (scope.pszPageText == nullptr || nEnd < nBegin ||
        static_cast<size_t>(nEnd) > scope.uiPageTextLen)
        return 0;
    uint32_t uiLen = static_cast<uint32_t>(nEnd - nBegin);
    // Measures the raw span before the NUL cut and the trimming, so 1100 bytes of blanks are
    // refused although their value would be empty.
    if (uiLen > VAR_GROUP_MAX_LEN) {
        if (bNextPage)
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, uiContentLen = %u is too large when get variable from "
                   "NextPageRegexMatchResult <CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, uiLen);
        else
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, uiContentLen = %u is too large when get variable from "
                   "RegexMatchResult<CSiteRuntimeInfo::FormatVarValueList>",
                   uiIndex, uiLen);
        return -1;
    }
    std::string_view group(scope.pszPageText + nBegin, uiLen);
    // A NUL inside the span ends the text, as it would a C string.
    group = group.substr(0, group.find('\0'));
    // Trims blanks only; tabs and line breaks at the ends stay. A group made of blanks alone
    // leaves the slot empty.
    size_t b = group.find_first_not_of(' ');
    if (b == std::string_view::npos) return 0;
    size_t e = group.find_last_not_of(' ');
    value.assign(group.substr(b, e - b + 1));
    return 0;
}

int CVarEvaluator::GetVarFromInputVar(uint32_t uiIndex, std::string_view input, uint32_t n) {
    std::string& value = m_pstrVarValue[uiIndex];
    // Cleared here too, because this method is public and may be called without
    // FormatVarValueList.
    value.clear();
    if (n == 0) return -1;
    size_t pos = 0;
    // Checks each part it passes, not only the wanted one: "a||c" fails for part 3 because part 2
    // is empty. For part 2 of "a|b|c" the first bar is at 1, the second at 3, and the text from 2
    // up to 3 is "b".
    for (uint32_t k = 1;; ++k) {
        if (pos > input.size()) return -1;
        size_t bar = input.find('|', pos);
        if (bar == std::string_view::npos) bar = input.size();
        std::string_view part = input.substr(pos, bar - pos);
        if (part.empty() || part.size() > VAR_INPUT_PART_MAX_LEN) return -1;
        if (k == n) {
            value.assign(part);
            return 0;
        }
        if (bar == input.size()) return -1;
        pos = bar + 1;
    }
}

int CVarEvaluator::GetParentNodeInfoVar(uint32_t uiIndex, std::string_view var,
                                        const stVarScope_t& scope) {
    // The caller has matched this prefix, so the text is long enough for substr.
    std::string_view rest = var.substr(std::strlen("parent.info["));
    size_t nClose = rest.find(']');
    if (nClose == std::string_view::npos) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid <CSiteRuntimeInfo::GetParentNodeInfoVar>",
               uiIndex, Txt(var).c_str());
        return -1;
    }
    std::string strName(rest.substr(0, nClose));
    if (strName.empty() || strName.size() > VAR_INFO_NAME_MAX_LEN || scope.pAccess == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid, can't find info var "
               "name<CSiteRuntimeInfo::GetParentNodeInfoVar>",
               uiIndex, Txt(var).c_str());
        return -1;
    }
    const char* sz = scope.pAccess->GetParentNodeInfo(uiIndex, Txt(var).c_str(), strName.c_str());
    // No log line here, as the interface promises to log a null itself. An empty string is a valid
    // value and passes.
    if (sz == nullptr) return -1;
    m_pstrVarValue[uiIndex] = sz;
    return 0;
}

int CVarEvaluator::GetParentAnyNodeInfoVar(uint32_t uiIndex, std::string_view var,
                                           const stVarScope_t& scope) {
    // A side of a condition may be longer than a list item, so the scan is bounded here; a bracket
    // behind the first 64 bytes counts as missing. The copy also gives the calls below a
    // terminated string.
    std::string strVar(var.substr(0, VAR_ANY_INFO_SCAN_LEN));
    std::string_view v = strVar;
    size_t nClose = v.find(']');
    // Position 0 holds the "[", so nClose - 1 is the length of the section name and nClose == 1
    // means "[]".
    if (nClose == std::string_view::npos || nClose == 1 || nClose - 1 > VAR_SECTION_MAX_LEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid, can't find section "
               "name<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
               uiIndex, strVar.c_str());
        return -1;
    }
    std::string strSection(v.substr(1, nClose - 1));
    std::string_view rest = v.substr(nClose + 1);
    if (!StartsWithNoCase(rest, ".Info[")) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid "
               "<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
               uiIndex, strVar.c_str());
        return -1;
    }
    // Skips the six characters of ".Info[", after which nNameEnd equals the name's length. For
    // "[a].Info[b]" nClose is 2, the remaining text is "b]" and nNameEnd is 1.
    rest = rest.substr(6);
    size_t nNameEnd = rest.find(']');
    if (nNameEnd == std::string_view::npos || nNameEnd == 0 || nNameEnd > VAR_INFO_NAME_MAX_LEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s) is not valid, can't find info var "
               "name<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
               uiIndex, strVar.c_str());
        return -1;
    }
    std::string strName(rest.substr(0, nNameEnd));
    if (scope.pAccess == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiIndex %u, VarName(%s), ParentNode is "
               "NULL<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
               uiIndex, strVar.c_str());
        return -1;
    }
    const char* sz =
        scope.pAccess->GetAnyNodeInfo(uiIndex, strVar.c_str(), strSection.c_str(), strName.c_str());
    if (sz == nullptr) return -1;
    m_pstrVarValue[uiIndex] = sz;
    return 0;
}

int CVarEvaluator::CallVarFunction(uint32_t uiIndex, std::string_view var,
                                   const stVarScope_t& scope) {
    // Drops the "$F". "$FNvl(V1)" leaves "Nvl(V1)" with the parentheses at 3 and 6, so the name is
    // "Nvl" and the argument "V1". Text behind the matching parenthesis is ignored.
    std::string_view call = var.substr(2);
    size_t nOpen = call.find('(');
    size_t nClose = nOpen == std::string_view::npos ? nOpen : MatchingParen(call, nOpen);
    // The npos tests come first, so the length arithmetic at the end runs on real positions only.
    // Empty parentheses are refused; an empty argument has to be written as two quotes.
    if (nOpen == 0 || nOpen == std::string_view::npos || nClose == std::string_view::npos ||
        nClose == nOpen + 1 || nOpen > VAR_MAX_LEN || nClose - nOpen - 1 > VAR_MAX_LEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pszVarName = %s is not valid <CSiteRuntimeInfo::CallVarFunction>",
               Txt(var).c_str());
        return -1;
    }
    std::string_view name = call.substr(0, nOpen);
    std::string_view arg = call.substr(nOpen + 1, nClose - nOpen - 1);
    // The argument may itself be a "$F" call, so nested functions apply from the inside out in
    // this one slot. The argument is a view into the rule text, not into the slot, and therefore
    // survives the slot being cleared. Each level strips at least five bytes, so the nesting ends.
    if (FormatVarValueList(uiIndex, arg, scope) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't FormatVarValueList for szFunVarName = %s failed "
               "<CSiteRuntimeInfo::CallVarFunction>",
               Txt(arg).c_str());
        return -1;
    }
    return ApplyFunction(name, m_pstrVarValue[uiIndex], scope);
}

int CVarEvaluator::ApplyFunction(std::string_view name, std::string& value,
                                 const stVarScope_t& scope) {
    if (EqualNoCase(name, "TrimHTML")) {
        // The UTF-8 conversion comes before the cut because CutGbk measures GBK characters.
        // Without an access object the text is taken as already converted.
        std::string out = TrimHTMLTags(value);
        if (scope.pAccess != nullptr && scope.pAccess->ParentPageIsUTF8())
            out = kitholm::Utf8ToGbk(out);
        if (out.find("&#") != std::string::npos) {
            // The terminator becomes part of the string while the references are decoded in place,
            // and the resize to the returned length removes it again. A negative result leaves an
            // empty value.
            out.push_back('\0');
            int n = DecodeHtmlNumericRefs(out.data(), nullptr, nullptr, 0);
            out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        }
        CutGbk(out, VAR_TEXT_MAX_LEN);
        value.swap(out);
        return 0;
    }
    if (EqualNoCase(name, "TrimBracket")) {
        value = TrimBracket(value);
        CutGbk(value, VAR_TEXT_MAX_LEN);
        return 0;
    }
    if (EqualNoCase(name, "FmtURL")) return FmtURL(value, scope);
    if (EqualNoCase(name, "TrimAllSpace") || EqualNoCase(name, "TrimAllDot")) {
        // Dropping single bytes cannot damage a GBK character, because the second byte of one is
        // never a blank or a dot.
        const char cDrop = EqualNoCase(name, "TrimAllDot") ? '.' : ' ';
        std::string out;
        for (char c : value)
            if (c != cDrop) out += c;
        CutGbk(out, VAR_TEXT_MAX_LEN);
        value.swap(out);
        return 0;
    }
    if (EqualNoCase(name, "UpperCase") || EqualNoCase(name, "LowerCase")) {
        // Tested before the in-place change, so a value that is too long fails whole instead of
        // being converted in part.
        if (value.size() > VAR_CASE_MAX_LEN) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) value of %u bytes is too long for %s <CSiteRuntimeInfo::CallVarFunction>",
                   static_cast<uint32_t>(value.size()), Txt(name).c_str());
            return -1;
        }
        if (EqualNoCase(name, "UpperCase"))
            ToUpperCase(value.data(), value.size());
        else
            ToLowerCase(value.data(), value.size());
        return 0;
    }
    if (EqualNoCase(name, "Nvl")) {
        // JudgeWordSet accepts a left side of "NULL" against any words, so "$FNvl(V1)<<rock" is
        // true when V1 is empty.
        if (value.empty()) value = "NULL";
        return 0;
    }
    if (EqualNoCase(name, "HttpEncode")) return HttpEncode(value);
    if (EqualNoCase(name, "HttpDecode")) return HttpDecode(value);
    if (EqualNoCase(name, "FKSize")) {
        value = FKSize(value);
        return 0;
    }
    if (EqualNoCase(name, "TrimUSafeChar")) {
        std::string out;
        for (char c : value) {
            // The cast is needed where char is signed: bytes of double-byte characters would be
            // negative there and dropped as control characters.
            if (static_cast<unsigned char>(c) < 32) continue;
            // Leading blanks are skipped before they are stored, so they do not use up the length
            // limit.
            if (c == ' ' && out.empty()) continue;
            if (out.size() >= VAR_TEXT_MAX_LEN) break;
            out += c;
        }
        size_t e = out.find_last_not_of(' ');
        out.resize(e == std::string::npos ? 0 : e + 1);
        value.swap(out);
        return 0;
    }
    if (EqualNoCase(name, "DecodeQuendalSURL")) {
        // Works from the page text and replaces the value, so the argument has no influence on the
        // result, though it must still resolve.
        std::string out;
        if (scope.pAccess == nullptr || scope.pszPageText == nullptr ||
            scope.pAccess->DecodeSongURL(scope.pszPageText, out) != 0)
            return -1;
        CutGbk(out, VAR_TEXT_MAX_LEN);
        value.swap(out);
        return 0;
    }
    KH_LOG(LOG_LEVEL_ERR, "(PM) functon %s can't be supported <CSiteRuntimeInfo::CallVarFunction>",
           Txt(name).c_str());
    return -1;
}

int CVarEvaluator::HttpEncode(std::string& value) {
    uint32_t uiLength = 0;
    // The limit with its terminator is 4096 bytes, exactly the size of m_szBuffer. GetKeyBuffer
    // hands out the same memory, so a key built there does not survive an encode or decode.
    if (!UrlEscape(value.c_str(), m_szBuffer, &uiLength, VAR_HTTP_MAX_LEN + 1, URLFLAG_UNESCAPE)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) HttpEncode processing failed for %s <CSiteRuntimeInfo::HttpEncode>",
               value.c_str());
        return -1;
    }
    value.assign(m_szBuffer);
    return 0;
}

int CVarEvaluator::HttpDecode(std::string& value) {
    uint32_t uiLength = 0;
    // The input length is tested first, so a value over the limit is refused before m_szBuffer is
    // written.
    if (value.size() > VAR_HTTP_MAX_LEN ||
        !UrlUnescape(value.c_str(), m_szBuffer, &uiLength, VAR_HTTP_MAX_LEN + 1)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) HttpDecode processing failed for %s <CSiteRuntimeInfo::HttpDecode>",
               value.c_str());
        return -1;
    }
    value.assign(m_szBuffer);
    return 0;
}

int CVarEvaluator::FmtURL(std::string& value, const stVarScope_t& scope) {
    // Keeps an empty value empty; resolved against the page it would turn into the address of the
    // page's directory.
    if (value.empty()) return 0;
    ReplaceAll(value, "&amp;", "&");
    ReplaceAll(value, "\n", "");
    // A full address is returned here, so it works even without a page URL.
    if (StartsWithNoCase(value, "http")) {
        CutGbk(value, VAR_TEXT_MAX_LEN);
        return 0;
    }
    if (scope.pszPageURL == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) need pNodeGetPageContext, but it's null<CSiteRuntimeInfo::FmtURL>");
        return -1;
    }
    if (!m_PageURL.ParseUrl(scope.pszPageURL, URLFLAG_UNESCAPE | URLFLAG_SPACES_ONLY)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't crack pszGetPageURL=%s <CSiteRuntimeInfo::FmtURL>",
               scope.pszPageURL);
        return -1;
    }
    std::string strPath;
    if (value[0] == '/') {
        strPath = value;
    } else {
        // A relative value is placed in the page's directory: with the page path "/a/b.html" the
        // last slash is at 2, and "c.html" becomes "/a/c.html". A page path without a slash counts
        // as the root.
        std::string_view page = m_PageURL.GetUrlPath();
        size_t nSlash = page.rfind('/');
        strPath.assign(nSlash == std::string_view::npos ? std::string_view("/")
                                                        : page.substr(0, nSlash + 1));
        if (strPath.empty() || strPath[0] != '/') strPath.insert(0, "/");
        strPath += value;
    }
    // The object is a reused member, so parts of the previous address must go before the new ones
    // are set.
    m_NewURL.Clear();
    uint32_t uiLength = VAR_TEXT_MAX_LEN + 1;
    char szOut[VAR_TEXT_MAX_LEN + 1];
    // The chain stops at the first step that fails, with the path length tested before anything is
    // set. All parts must be in place before Canonicalize and CreateUrl run. Scheme, host, login
    // and port come from the page, the extra part is left empty.
    bool bOk = strPath.size() <= URL_PATH_MAX_LEN &&
               m_NewURL.SetSchemeName(m_PageURL.GetSchemeName()) &&
               m_NewURL.SetHostName(m_PageURL.GetHostName()) &&
               m_NewURL.SetUserName(m_PageURL.GetUserName()) &&
               m_NewURL.SetPassword(m_PageURL.GetPassword()) &&
               m_NewURL.SetPortNumber(m_PageURL.GetPortNumber()) &&
               m_NewURL.SetUrlPath(strPath.c_str()) && m_NewURL.SetExtraInfo("") &&
               m_NewURL.Canonicalize(URLFLAG_QUERY_RAW | URLFLAG_ESCAPE_PERCENT) &&
               m_NewURL.CreateUrl(szOut, &uiLength, 0);
    if (!bOk) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't build URL with pszGetPageURL=%s, UrlPath=%s <CSiteRuntimeInfo::FmtURL>",
               scope.pszPageURL, strPath.c_str());
        return -1;
    }
    // The reported length is clamped to the buffer and the text then cut at its first NUL, which
    // is right whether or not that length counts the terminator.
    value.assign(szOut, uiLength < sizeof(szOut) ? uiLength : sizeof(szOut) - 1);
    value.resize(std::strlen(value.c_str()));
    return 0;
}

int CVarEvaluator::SplitByOperator(std::string_view condition, std::string_view& op,
                                   std::string_view& left, std::string_view& right) {
    // The order decides, not the position in the text: "a=b<<c" splits at "<<". Two-character
    // operators must stay ahead of the single ones, or "a>=b" would split at "=" with "a>" on the
    // left. Quotes are not regarded.
    static const char* const kOperators[] = {"<<", "!=", "+=", "*=", ">=", "<=", "=", ">", "<"};
    for (const char* sz : kOperators) {
        size_t pos = condition.find(sz);
        if (pos == std::string_view::npos) continue;
        // The operator views a literal that lasts, but left and right view the condition and are
        // valid only as long as its text.
        op = sz;
        left = condition.substr(0, pos);
        right = condition.substr(pos + op.size());
        if (left.empty()) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) can't split left item from condition %s<CSiteRuntimeInfo::SplitByOperator>",
                Txt(condition).c_str());
            return -1;
        }
        if (right.empty()) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) can't split right item from condition %s<CSiteRuntimeInfo::SplitByOperator>",
                Txt(condition).c_str());
            return -1;
        }
        return 0;
    }
    return -2;
}

bool CVarEvaluator::JudgeCondition(std::string_view condition, const stVarScope_t& scope) {
    if (condition.size() > COND_MAX_LEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) condition of %u bytes is longer than %u <CSiteRuntimeInfo::JudgeCondition>",
               static_cast<uint32_t>(condition.size()), static_cast<uint32_t>(COND_MAX_LEN));
        return false;
    }
    std::string_view op, left, right;
    int nSplit = SplitByOperator(condition, op, left, right);
    if (nSplit == -2) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find operator in condition string %s<CSiteRuntimeInfo::JudgeCondition>",
               Txt(condition).c_str());
        return false;
    }
    if (nSplit != 0) return false;
    // Blanks around the operator belong to the sides. In "V1= 3" the right value is " 3", which
    // does not equal "3", although ">=" would read it as 3.
    if (FormatVarValueList(0, left, scope) != 0 || FormatVarValueList(1, right, scope) != 0)
        return false;
    const std::string& a = m_pstrVarValue[0];
    const std::string& b = m_pstrVarValue[1];
    if (op == "<<") return JudgeWordSet(a, b);
    if (op == "!=") return !EqualNoCase(a, b);
    if (op == "=") return EqualNoCase(a, b);
    // The left value is searched in the right one: "b*=abc" is true, "abc*=b" is not.
    if (op == "*=") return ContainsNoCase(b, a);
    // True when the right text begins with the left one as a whole word, an apostrophe counting as
    // a blank. "don" fits "don't stop" because a blank follows at position 3; "do" does not, as an
    // "n" follows. An empty side is refused first, since an empty left text would begin any other.
    if (op == "+=") {
        if (a.empty() || b.empty()) return false;
        std::string l = a, r = b;
        for (char& c : l)
            if (c == '\'') c = ' ';
        for (char& c : r)
            if (c == '\'') c = ' ';
        if (!StartsWithNoCase(r, l)) return false;
        return r.size() == l.size() || r[l.size()] == ' ';
    }
    // The remaining operators compare numbers, so "10" is greater than "9". Text that does not
    // start with a number counts as 0.
    const double dl = ReadNumber(a), dr = ReadNumber(b);
    if (op == ">=") return dl >= dr;
    if (op == "<=") return dl <= dr;
    if (op == ">") return dl > dr;
    return dl < dr;
}

bool CVarEvaluator::JudgeWordSet(const std::string& left, const std::string& right) {
    // Decided before the split, so it holds even when the right side has no words. An empty left
    // side has no words either and gives false.
    if (EqualNoCase(left, "NULL")) return true;
    static const char kSeparators[] = ", \\/&+|-";
    auto split = [](const std::string& s, std::string* words, uint32_t& n) {
        n = 0;
        size_t pos = 0;
        // Takes the first five words; later ones are neither compared nor checked for length.
        while (n < COND_WORD_NUM) {
            // Skips a whole run of separators, so "rock, pop" gives two words and no empty one. An
            // empty left word would be a prefix of every right word and make the condition true.
            pos = s.find_first_not_of(kSeparators, pos);
            if (pos == std::string::npos) break;
            size_t end = s.find_first_of(kSeparators, pos);
            if (end == std::string::npos) end = s.size();
            if (end - pos > COND_WORD_MAX_LEN) return false;
            words[n++].assign(s, pos, end - pos);
            pos = end;
        }
        return true;
    };
    // The word arrays keep entries from earlier conditions, so only the first na and nb of them
    // may be read.
    uint32_t na = 0, nb = 0;
    if (!split(left, m_pstrSetOperPartAItem, na) || !split(right, m_pstrSetOperPartBItem, nb)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) a word of %s << %s is longer than %u <CSiteRuntimeInfo::JudgeCondition>",
               left.c_str(), right.c_str(), static_cast<uint32_t>(COND_WORD_MAX_LEN));
        return false;
    }
    // One pair is enough, and the left word has to be the beginning of the right one:
    // "pop<<rock/popular" is true, "popular<<pop" is false.
    for (uint32_t i = 0; i < na; ++i)
        for (uint32_t j = 0; j < nb; ++j)
            if (StartsWithNoCase(m_pstrSetOperPartBItem[j], m_pstrSetOperPartAItem[i])) return true;
    return false;
}

}  // namespace siftery
