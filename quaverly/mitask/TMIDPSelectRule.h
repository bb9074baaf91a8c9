#pragma once
// The user's preferred-file rules: small conditions on a candidate file's
// size (KB) and format, in the order of the configured rule names. The first
// rule a candidate satisfies gives it its priority (0 is best); a candidate
// that satisfies none gets -1. User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TMIDPSelectRule {
public:
    explicit TMIDPSelectRule(int32_t AIndex) : RuleIndex(AIndex) {}

    // Reads one rule line such as
    // "$Ffksize([SongMirror].Info[FileSize])>=3072,[SongMirror].Info[FileFormat]=MP3":
    // only the words FILESIZE and FILEFORMAT and what follows them count.
    // False when no condition was found, or a size bound is no decimal number.
    bool ParseRule(const std::string& AText);
    // Whether a file of that size (KB) and format (extension, any case) matches.
    bool Matches(uint32_t ASizeKB, const std::string& AFormat) const;

    uint32_t MinSize = 0;
    bool MinInclusive = true;
    uint32_t MaxSize = 0;  // 0: no upper bound
    bool MaxInclusive = true;
    std::string FileFormat = "*";  // upper case, or "*" for any
    int32_t RuleIndex;
};

class TMIDPSelectRuleList {
public:
    void Clear() { Rules.clear(); }
    // Translates the configured rule names into rule texts through the
    // program's named-rule table and parses them in order. False at the first
    // text that does not parse; the rules before it stay. No names: an empty
    // list, true.
    bool LoadFromRuleNames(const std::vector<std::string>& ANames);
    // The same from rule texts.
    bool LoadFromRuleTexts(const std::vector<std::string>& ATexts);
    // The index of the first matching rule; -1 when none matches.
    int32_t GetMatchedRuleIndex(uint32_t ASizeKB, const std::string& AFormat) const;
    int32_t Count() const { return static_cast<int32_t>(Rules.size()); }

    std::vector<std::unique_ptr<TMIDPSelectRule>> Rules;
};
