#pragma once
// The category templates of "CMConfig.ini": one record per template section,
// read once when the category manager is made and never changed afterwards.
// A template names the category (or, for a child made per song, the operand
// that yields its name), its flags, its accept rule, its fixed children and
// the rules that make children from songs. User-interface thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/THashTable.h"

class TIniFile;

struct TCategoryRecord {
    std::string NodeName;
    std::vector<std::string> StaticChildren;
    // Parallel lists: the section before a dynamic rule value's first comma,
    // and the rule after it.
    std::vector<std::string> DynamicChildTemplates;
    std::vector<std::string> DynamicChildRules;
    bool CanOwnMI = false;
    bool CanOwnChildCategory = false;
    bool KeptMIAfterDispatch = false;
    bool DispatchToFirstChildOnly = false;  // no key sets it
    bool RemoveIfEmpty = false;
    bool DeleteMIInstance = false;
    bool CanCreateChildCategoryManually = false;
    bool CanBeDeletedManually = false;
    bool CanPlay = true;
    bool AutoExpand = true;
    std::string AutoNodeAcceptMIRule;
    std::string SpecialProperty;
};

class TCategoryAutoCfg {
public:
    // Reads the file (GBK path); a missing file gives no templates. Sections
    // are read in pre-order from the roots, once for every reference; a
    // reference to a section that is already being read further up is a
    // cycle and is dropped from the referring record, with a log line.
    explicit TCategoryAutoCfg(std::string AFileName);
    ~TCategoryAutoCfg();
    TCategoryAutoCfg(const TCategoryAutoCfg&) = delete;
    TCategoryAutoCfg& operator=(const TCategoryAutoCfg&) = delete;

    // The record read last for the section (exact, case-sensitive), or null.
    TCategoryRecord* FindRecord(const std::string& ASection) const;

    // More records than this are never read: a file whose references fan out
    // would otherwise multiply without end.
    static constexpr int32_t kMaxRecords = 4096;

    std::string FileName;
    std::string Version;
    std::vector<std::unique_ptr<TCategoryRecord>> RootRecords;
    std::vector<std::unique_ptr<TCategoryRecord>> OtherRecords;
    THashTable RecordsBySection{1024};

private:
    void ReadTemplate(const TIniFile& AFile, const std::string& ASection, bool ARoot);
    // The section's keys as the file has them, read once.
    const TCategoryRecord& Parsed(const TIniFile& AFile, const std::string& ASection);

    // The sections being read, from the root down.
    std::vector<std::string> m_ReadingPath;
    std::map<std::string, TCategoryRecord> m_Parsed;
    int32_t m_nRecords = 0;
};
