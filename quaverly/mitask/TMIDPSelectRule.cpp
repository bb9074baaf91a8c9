/*
 * Turns rule texts into size and format conditions and ranks a candidate file by the first rule it
 * meets. A list load turns names into texts, gives each text's position to its rule as the index,
 * and stops at the first text that fails to parse. The lookup walks the rules in that same order,
 * so the position is the priority.
 */
#include "quaverly/mitask/TMIDPSelectRule.h"

#include <charconv>
#include <cstring>

#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

std::string UpperAscii(std::string AText) {
    for (char& c : AText)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return AText;
}

// A bound: decimal digits after optional blanks, fitting 32 bits unsigned.
bool ParseBound(const std::string& AText, uint32_t& AValue) {
    const std::string s = Trim(AText);
    if (s.empty()) return false;
    const char* pEnd = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), pEnd, AValue);
    // The whole text must be consumed: "3072KB" stops at K and fails, and 4294967296 fails as out
    // of range.
    return ec == std::errc() && p == pEnd;
}

}  // namespace

bool TMIDPSelectRule::ParseRule(const std::string& AText) {
    const std::string sText = UpperAscii(AText);
    bool bParsed = false;
    size_t nStart = 0;
    // One piece per comma, the last running to the end of the text. Pieces add up on the same
    // rule: "FILESIZE>=3072,FILESIZE<9000" accepts 3072 up to 8999.
    for (;;) {
        const size_t nComma = sText.find(',', nStart);
        const std::string sPiece = Trim(sText.substr(
            nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart));
        bool bSize = false;
        if (sPiece.find("FILESIZE") != std::string::npos) {
            // Operators in this order: ">=" before ">", "<=" before "<".
            static const struct {
                const char* Op;
                bool Min;
                bool Inclusive;
            } kOps[] = {
                {">=", true, true}, {">", true, false}, {"<=", false, true}, {"<", false, false}};
            for (const auto& op : kOps) {
                const size_t nAt = sPiece.find(op.Op);
                if (nAt == std::string::npos) continue;
                uint32_t nBound = 0;
                // The bound is all that follows the operator in its piece. Bounds read from
                // earlier pieces stay set when this one fails.
                if (!ParseBound(sPiece.substr(nAt + std::strlen(op.Op)), nBound)) return false;
                (op.Min ? MinSize : MaxSize) = nBound;
                (op.Min ? MinInclusive : MaxInclusive) = op.Inclusive;
                bSize = true;
                bParsed = true;
                break;
            }
        }
        if (!bSize && sPiece.find("FILEFORMAT") != std::string::npos) {
            const size_t nEq = sPiece.find('=');
            if (nEq != std::string::npos) {
                FileFormat = Trim(sPiece.substr(nEq + 1));
                bParsed = true;
            }
        }
        if (nComma == std::string::npos) break;
        nStart = nComma + 1;
    }
    return bParsed;
}

bool TMIDPSelectRule::Matches(uint32_t ASizeKB, const std::string& AFormat) const {
    if (FileFormat != "*" && UpperAscii(AFormat) != UpperAscii(FileFormat)) return false;
    if (ASizeKB < MinSize || (ASizeKB == MinSize && !MinInclusive)) return false;
    // This must come before the comparison below, where every size above 0 would exceed a MaxSize
    // of 0.
    if (MaxSize == 0) return true;
    if (ASizeKB > MaxSize || (ASizeKB == MaxSize && !MaxInclusive)) return false;
    return true;
}

bool TMIDPSelectRuleList::LoadFromRuleNames(const std::vector<std::string>& ANames) {
    std::vector<std::string> texts;
    // The names drive the order, not the table. A name without a row adds no text, so the rules
    // after it get an index one lower.
    for (const std::string& sName : ANames)
        for (const TMIRuleGUIDefine& row : MIRuleGroup())
            if (row.RuleName == sName) texts.push_back(row.RuleText);
    return LoadFromRuleTexts(texts);
}

bool TMIDPSelectRuleList::LoadFromRuleTexts(const std::vector<std::string>& ATexts) {
    Clear();
    for (size_t i = 0; i < ATexts.size(); ++i) {
        auto pRule = std::make_unique<TMIDPSelectRule>(static_cast<int32_t>(i));
        if (!pRule->ParseRule(ATexts[i])) return false;
        Rules.push_back(std::move(pRule));
    }
    return true;
}

int32_t TMIDPSelectRuleList::GetMatchedRuleIndex(uint32_t ASizeKB,
                                                 const std::string& AFormat) const {
    for (const auto& pRule : Rules)
        if (pRule->Matches(ASizeKB, AFormat)) return pRule->RuleIndex;
    return -1;
}
