#pragma once
// The rule language of the categories: a comparison of two operands ("*"
// every song, "None" no song), or parenthesised rules joined by "|" or "&".
// Operands are texts or "$C[type:value]" constants, "$M[name]" values of the
// song and "$P[NodeName]", the owning category's name. A rule is parsed once
// and evaluated for one song at a time. Whatever cannot be read (unbalanced
// parentheses, an operand of a combination outside its parentheses, a
// constant that is not of its type, a text that does not convert for a
// comparison) makes the rule false. User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"

class TCategory;
class TMetaInfo;

struct TCMValue {
    enum TKind : uint8_t { kText, kInteger, kBoolean };
    TKind Kind = kText;
    // False for a constant that does not read as its type: it compares false.
    bool Valid = true;
    bool Bool = false;
    int32_t Int = 0;
    std::string Str;

    static TCMValue Text(std::string AText);
    static TCMValue Integer(int32_t AValue);
    static TCMValue Boolean(bool AValue);
    static TCMValue Invalid(TKind AKind);
};

// An operand as read once from a rule: a value fixed by its text (texts and
// "$C" constants; unknown "$" forms are the empty text), a value of the song
// ("$M[name]") or the owning category's name ("$P[NodeName]").
struct TCMOperand {
    enum TKind : uint8_t { kFixed, kSongValue, kCategoryName };
    TKind Kind = kFixed;
    TCMValue Fixed;
    std::string Name;  // kSongValue: the name in the brackets
};

enum class TCMOperator : uint8_t { None, Greater, Less, Equal, GreaterEqual, LessEqual, NotEqual };
enum class TCMCombinator : uint8_t { Unset, And, Or };

class TCMRule {
public:
    // ACategory resolves the operands; null resolves them as a category with
    // an empty name and no songs would.
    explicit TCMRule(TCategory* ACategory);
    ~TCMRule();
    TCMRule(const TCMRule&) = delete;
    TCMRule& operator=(const TCMRule&) = delete;

    // Stores both texts trimmed and parses the rule. Called once.
    void SetText(const std::string& AText, const std::string& AChildTemplate);
    bool Evaluate(const TMIKey& AKey) const;

    // For a comparison "X=$P[NodeName]" (either side) whose X does not depend
    // on the category: X, trimmed. Categories sharing such a rule accept a
    // song only under the name X gives for it. Null for any other rule.
    const std::string* NameEqualityOperand() const;

    TCMOperator Operator = TCMOperator::None;
    std::string LeftOperand;
    std::string RightOperand;
    TCMCombinator Combinator = TCMCombinator::Unset;
    std::vector<std::unique_ptr<TCMRule>> SubRules;
    TCategory* Category;
    std::string Text;
    bool MatchAll = false;
    bool MatchNone = false;
    std::string ChildTemplate;
    bool Malformed = false;

private:
    void Parse();
    void ParseLeaf();
    void AddOperand(const std::string& AOperand);
    TCMValue Resolve(const TCMOperand& AOperand, const TMIKey& AKey) const;

    TCMOperand m_Left;
    TCMOperand m_Right;
    std::string m_sNameOperand;
    bool m_bNameEquality = false;
};

// Reads an operand (trimmed first).
TCMOperand ParseCMOperand(const std::string& AText);
// The value of an operand for a song: ACategoryName stands for
// "$P[NodeName]", AItem is the song (null: "$M" values are empty texts).
TCMValue ResolveCMOperand(const TCMOperand& AOperand, const std::string& ACategoryName, TMetaInfo* AItem);
// Compares two values with the operator; false when either is invalid or a
// text does not convert to the other side's type.
bool CompareCMValues(const TCMValue& ALeft, const TCMValue& ARight, TCMOperator AOperator);
// A value as the name of a category: texts as they are, integers in decimal,
// Booleans "True" or "False"; an invalid value gives the empty text.
std::string CMValueToText(const TCMValue& AValue);
// Blanks and control bytes removed from both ends.
std::string TrimCMText(const std::string& AText);
