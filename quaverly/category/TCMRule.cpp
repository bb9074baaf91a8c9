/*
 * Parses the text of a category rule into a tree and evaluates it for a song. Parse splits a
 * combination at its top-level operator into SubRules, which go through SetText again, until
 * ParseLeaf reaches "*", "None" or one comparison with two operands. Evaluate walks the tree,
 * resolves both sides through the category and leaves the verdict to CompareCMValues. Text that
 * cannot be read raises no error: its node is marked Malformed or stays without an operator, and
 * evaluates to false.
 */
#include "quaverly/category/TCMRule.h"

#include <charconv>
#include <cmath>

#include "platform/CodePage.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "text/AsciiTable.h"

namespace {

bool IsBlank(char c) {
    // The cast keeps bytes from 0x80 up, negative in a signed char, from counting as blanks and
    // being trimmed off double-byte text.
    return static_cast<unsigned char>(c) <= ' ';
}

// Never below zero and back to zero at the end.
bool Balanced(const std::string& AText) {
    int32_t nDepth = 0;
    for (char c : AText) {
        if (c == '(') ++nDepth;
        // Stops at the first surplus bracket, so ")(" fails although its counts match.
        if (c == ')' && --nDepth < 0) return false;
    }
    return nDepth == 0;
}

bool SameNoCase(const std::string& A, const char* B) {
    size_t i = 0;
    for (; i < A.size() && B[i] != '\0'; ++i)
        if (kitholm::AsciiToLower(A[i]) != kitholm::AsciiToLower(B[i])) return false;
    return i == A.size() && B[i] == '\0';
}

bool ParseInt32(const std::string& AText, int32_t& AValue) {
    const char* p = AText.data();
    const char* e = p + AText.size();
    // from_chars accepts no leading plus, so one is skipped here and a second is refused.
    if (p != e && *p == '+') ++p;
    if (p == e || *p == '+') return false;
    auto r = std::from_chars(p, e, AValue, 10);
    // The whole text must be used: "12a" fails, and so does a number outside 32 bits.
    return r.ec == std::errc() && r.ptr == e;
}

bool ParseDouble(const std::string& AText, double& AValue) {
    std::string s = TrimCMText(AText);
    const char* p = s.data();
    const char* e = p + s.size();
    if (p != e && *p == '+') ++p;
    if (p == e || *p == '+') return false;
    auto r = std::from_chars(p, e, AValue, std::chars_format::general);
    // from_chars also reads "inf" and "nan"; isfinite keeps them out of the comparisons.
    return r.ec == std::errc() && r.ptr == e && std::isfinite(AValue);
}

bool TextToBool(const std::string& AText, bool& AValue) {
    std::string s = TrimCMText(AText);
    if (SameNoCase(s, "true")) {
        AValue = true;
        return true;
    }
    if (SameNoCase(s, "false")) {
        AValue = false;
        return true;
    }
    // Anything but the two words must be a number: "0.0" is false, "2" is true, and "yes" fails.
    double d = 0;
    if (!ParseDouble(s, d)) return false;
    AValue = d != 0;
    return true;
}

template <class T>
int32_t Order(T A, T B) {
    return A < B ? -1 : (B < A ? 1 : 0);
}

const std::string& OtherSinger() {
    // Converted once, at first use, because singer names and category names are compared as GBK
    // bytes.
    static const std::string s = kitholm::Utf8ToGbk("其他歌手");
    return s;
}

const char kCategoryName[] = "$P[NodeName]";

}  // namespace

TCMValue TCMValue::Text(std::string AText) {
    TCMValue v;
    v.Str = std::move(AText);
    return v;
}

TCMValue TCMValue::Integer(int32_t AValue) {
    TCMValue v;
    v.Kind = kInteger;
    v.Int = AValue;
    return v;
}

TCMValue TCMValue::Boolean(bool AValue) {
    TCMValue v;
    v.Kind = kBoolean;
    v.Bool = AValue;
    return v;
}

TCMValue TCMValue::Invalid(TKind AKind) {
    TCMValue v;
    v.Kind = AKind;
    v.Valid = false;
    return v;
}

std::string TrimCMText(const std::string& AText) {
    size_t b = 0, e = AText.size();
    while (b < e && IsBlank(AText[b])) ++b;
    while (e > b && IsBlank(AText[e - 1])) --e;
    return AText.substr(b, e - b);
}

TCMOperand ParseCMOperand(const std::string& AText) {
    TCMOperand op;
    std::string s = TrimCMText(AText);
    if (s.empty() || s[0] != '$') {
        op.Fixed = TCMValue::Text(std::move(s));
        return op;
    }
    // An operand with "$" that cannot be read stays this empty text instead of failing the rule.
    op.Fixed = TCMValue::Text("");
    if (s.size() < 3 || s[2] != '[') return op;
    const size_t nClose = s.find(']');
    // The first "]" closes the operand and what follows it is ignored. Without one the inner text
    // is empty.
    const std::string sInner = nClose == std::string::npos ? std::string() : TrimCMText(s.substr(3, nClose - 3));
    switch (s[1]) {
        case 'C': {
            // Splits at the first colon: "$C[I:42]" is the integer 42, "$C[S:a:b]" the text "a:b".
            // "$C[I:x]" becomes an invalid integer, while "$C[B:yes]" stays an empty text.
            const size_t nColon = sInner.find(':');
            const std::string sValue =
                nColon == std::string::npos ? std::string() : TrimCMText(sInner.substr(nColon + 1));
            const char cType = sInner.empty() ? '\0' : sInner[0];
            if (cType == 'B') {
                if (sValue == "T" || sValue == "True") op.Fixed = TCMValue::Boolean(true);
                if (sValue == "F" || sValue == "False") op.Fixed = TCMValue::Boolean(false);
            } else if (cType == 'I') {
                int32_t n = 0;
                op.Fixed = ParseInt32(sValue, n) ? TCMValue::Integer(n) : TCMValue::Invalid(TCMValue::kInteger);
            } else if (cType == 'S') {
                op.Fixed = TCMValue::Text(sValue);
            }
            break;
        }
        case 'M':
            if (sInner == "SingerName" || sInner == "AllMAttachedFileReady") {
                op.Kind = TCMOperand::kSongValue;
                op.Name = sInner;
            }
            break;
        case 'P':
            if (sInner == "NodeName") op.Kind = TCMOperand::kCategoryName;
            break;
        default:
            break;
    }
    return op;
}

TCMValue ResolveCMOperand(const TCMOperand& AOperand, const std::string& ACategoryName, TMetaInfo* AItem) {
    switch (AOperand.Kind) {
        case TCMOperand::kFixed:
            return AOperand.Fixed;
        case TCMOperand::kCategoryName:
            return TCMValue::Text(ACategoryName);
        case TCMOperand::kSongValue:
            break;
    }
    // Tested before the null check below, so that no song gives False here and not an empty text.
    if (AOperand.Name == "AllMAttachedFileReady")
        return TCMValue::Boolean(AItem != nullptr && AItem->IsMandatoryDownloadFinished());
    if (AItem == nullptr) return TCMValue::Text("");
    std::string sSinger = AItem->GetPropValue("SingerName");
    // Trimming just decides whether a singer is given; the value returned keeps its outer blanks.
    const std::string sTrimmed = TrimCMText(sSinger);
    if (sTrimmed.empty() || sTrimmed == "NULL") return TCMValue::Text(OtherSinger());
    // Cut as a category name is, so that the category a long name made
    // still takes the songs of that name.
    return TCMValue::Text(CutGbkText(sSinger, TCategoryManager::kMaxNameBytes));
}

bool CompareCMValues(const TCMValue& ALeft, const TCMValue& ARight, TCMOperator AOperator) {
    // An invalid side makes every operator false, NotEqual included.
    if (!ALeft.Valid || !ARight.Valid || AOperator == TCMOperator::None) return false;
    using K = TCMValue::TKind;
    const K l = ALeft.Kind, r = ARight.Kind;
    int32_t nOrder = 0;
    if (l == K::kText && r == K::kText) {
        const int c = ALeft.Str.compare(ARight.Str);  // bytes as unsigned char
        nOrder = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else if (l == K::kInteger && r == K::kInteger) {
        nOrder = Order(ALeft.Int, ARight.Int);
    } else if (l == K::kBoolean && r == K::kBoolean) {
        nOrder = Order<int>(ALeft.Bool, ARight.Bool);
    } else if ((l == K::kText && r == K::kInteger) || (l == K::kInteger && r == K::kText)) {
        // Text against an integer compares as numbers, so "010" equals 10, though it differs from
        // the text "10". Text that is no number returns false for every operator. The comma
        // expressions assign the other side and yield false, so just a failed parse returns here.
        double a = 0, b = 0;
        if (l == K::kText ? !ParseDouble(ALeft.Str, a) : (a = ALeft.Int, false)) return false;
        if (r == K::kText ? !ParseDouble(ARight.Str, b) : (b = ARight.Int, false)) return false;
        nOrder = Order(a, b);
    } else if (l == K::kText || r == K::kText) {  // text and Boolean
        bool a = false, b = false;
        if (l == K::kText ? !TextToBool(ALeft.Str, a) : (a = ALeft.Bool, false)) return false;
        if (r == K::kText ? !TextToBool(ARight.Str, b) : (b = ARight.Bool, false)) return false;
        nOrder = Order<int>(a, b);
    } else {  // integer and Boolean: true is -1
        // Integer 1 against True is 1 against -1, hence Greater and not Equal, whereas the text
        // "1" does equal True in the branch above.
        const int64_t a = l == K::kInteger ? ALeft.Int : (ALeft.Bool ? -1 : 0);
        const int64_t b = r == K::kInteger ? ARight.Int : (ARight.Bool ? -1 : 0);
        nOrder = Order(a, b);
    }
    switch (AOperator) {
        case TCMOperator::Greater: return nOrder > 0;
        case TCMOperator::Less: return nOrder < 0;
        case TCMOperator::Equal: return nOrder == 0;
        case TCMOperator::GreaterEqual: return nOrder >= 0;
        case TCMOperator::LessEqual: return nOrder <= 0;
        case TCMOperator::NotEqual: return nOrder != 0;
        case TCMOperator::None: break;
    }
    return false;
}

std::string CMValueToText(const TCMValue& AValue) {
    if (!AValue.Valid) return std::string();
    switch (AValue.Kind) {
        case TCMValue::kText: return AValue.Str;
        case TCMValue::kInteger: return std::to_string(AValue.Int);
        case TCMValue::kBoolean: return AValue.Bool ? "True" : "False";
    }
    return std::string();
}

TCMRule::TCMRule(TCategory* ACategory) : Category(ACategory) {}

TCMRule::~TCMRule() = default;

void TCMRule::SetText(const std::string& AText, const std::string& AChildTemplate) {
    Text = TrimCMText(AText);
    ChildTemplate = TrimCMText(AChildTemplate);
    Parse();
}

void TCMRule::Parse() {
    const std::string& t = Text;
    // A "|" or "&" anywhere makes the text a combination, whose operands must stand in
    // parentheses, as in "(a=b)|(c=d)".
    if (t.find_first_of("|&") == std::string::npos) {
        ParseLeaf();
        return;
    }
    if (!Balanced(t)) {
        Malformed = true;
        return;
    }
    // The operator met last at the top level decides the split.
    char cSeparator = '\0';
    // The split uses one operator per level, so a mixture needs parentheses of its own:
    // "((a)&(b))|(c)" splits at "|", and its first operand splits at "&" one level down.
    int32_t nDepth = 0;
    for (char c : t) {
        if (c == '(') ++nDepth;
        else if (c == ')') --nDepth;
        else if (nDepth == 0 && (c == '|' || c == '&')) cSeparator = c;
    }
    // For "((a)|(b))" the outer pair is stripped and the sub-rule does the split. Combinator keeps
    // its value, which does not matter: with a single sub-rule, Evaluate returns its result either
    // way.
    if (cSeparator == '\0') {
        // One parenthesised operand holding the combination.
        AddOperand(t);
        return;
    }
    Combinator = cSeparator == '|' ? TCMCombinator::Or : TCMCombinator::And;
    size_t nStart = 0;
    nDepth = 0;
    for (size_t i = 0; i < t.size() && !Malformed; ++i) {
        const char c = t[i];
        if (c == '(') ++nDepth;
        else if (c == ')') --nDepth;
        else if (nDepth == 0 && c == cSeparator) {
            AddOperand(t.substr(nStart, i - nStart));
            nStart = i + 1;
        }
    }
    // A trailing operator leaves nothing to add, so "(a)|" means the same as "(a)".
    if (!Malformed && t.size() - nStart >= 2) AddOperand(t.substr(nStart));
}

void TCMRule::AddOperand(const std::string& AOperand) {
    // The operand is not trimmed, so a blank between a parenthesis and the operator, as in "(a)
    // |(b)", marks the rule Malformed.
    if (AOperand.size() < 2 || AOperand.front() != '(' || AOperand.back() != ')') {
        Malformed = true;
        return;
    }
    auto pSub = std::make_unique<TCMRule>(Category);
    // Recursion ends because each level removes the two parentheses.
    pSub->SetText(AOperand.substr(1, AOperand.size() - 2), "");
    SubRules.push_back(std::move(pSub));
}

void TCMRule::ParseLeaf() {
    if (Text == "*") {
        MatchAll = true;
        return;
    }
    if (Text == "None") {
        MatchNone = true;
        return;
    }
    static const struct {
        const char* Text;
        TCMOperator Operator;
    } kOperators[] = {{">=", TCMOperator::GreaterEqual}, {"!=", TCMOperator::NotEqual},
                      {"<=", TCMOperator::LessEqual},    {"=", TCMOperator::Equal},
                      {">", TCMOperator::Greater},       {"<", TCMOperator::Less}};
    // The table's order decides, not the position in the text. Two-character operators come first:
    // "a>=b" tested for "=" first would split into "a>" and "b".
    for (const auto& op : kOperators) {
        const size_t at = Text.find(op.Text);
        if (at == std::string::npos) continue;
        Operator = op.Operator;
        LeftOperand = Text.substr(0, at);
        RightOperand = Text.substr(at + std::char_traits<char>::length(op.Text));
        m_Left = ParseCMOperand(LeftOperand);
        m_Right = ParseCMOperand(RightOperand);
        break;
    }
    if (Operator != TCMOperator::Equal) return;
    const std::string sLeft = TrimCMText(LeftOperand), sRight = TrimCMText(RightOperand);
    const bool bLeftName = sLeft == kCategoryName, bRightName = sRight == kCategoryName;
    // Goes on if exactly one side is the category's name. For "$M[SingerName]=$P[NodeName]" the
    // operand kept is "$M[SingerName]"; another "$P" operand is not reported as a name equality.
    if (bLeftName == bRightName) return;
    m_sNameOperand = bLeftName ? sRight : sLeft;
    m_bNameEquality = m_sNameOperand.compare(0, 2, "$P") != 0;
}

const std::string* TCMRule::NameEqualityOperand() const {
    // The pointer refers to a member, so it is valid no longer than the rule.
    return m_bNameEquality ? &m_sNameOperand : nullptr;
}

TCMValue TCMRule::Resolve(const TCMOperand& AOperand, const TMIKey& AKey) const {
    if (Category != nullptr) return Category->ResolveOperand(AOperand, AKey);
    // A rule without a category resolves against an empty name and no song.
    return ResolveCMOperand(AOperand, std::string(), nullptr);
}

bool TCMRule::Evaluate(const TMIKey& AKey) const {
    // Tested first, because a malformed rule may still hold the sub-rules added before the bad
    // operand.
    if (Malformed) return false;
    if (!SubRules.empty()) {
        // One loop serves both combinators: Or ends at the first true, And at the first false. If
        // none ends it, the result is the opposite, so And with all sub-rules true gives true.
        const bool bOr = Combinator == TCMCombinator::Or;
        for (const auto& pSub : SubRules)
            if (pSub->Evaluate(AKey) == bOr) return bOr;
        return !bOr;
    }
    if (MatchAll) return true;
    // Text without an operator, the empty text included, matches no song.
    if (MatchNone || Operator == TCMOperator::None) return false;
    const TCMValue left = Resolve(m_Left, AKey);
    const TCMValue right = Resolve(m_Right, AKey);
    return CompareCMValues(left, right, Operator);
}
