#pragma once
// The configuration every reader of a site-rule file reads it into.
//
// ACE's heap gives every section hash maps of one fixed size for its values
// and sub-sections (the size passed to open, the same for all sections) and
// never grows them, and its hash puts a name in one of 16 buckets by the name's
// last byte: a file of many keys in one section, or of many sections, loads in
// time that grows with the square of its size. Maps sized for the largest
// section would cost that size in every section, and names can still be
// chosen to share a bucket, so the heap bounds what one file may hold
// instead, far above what rule files hold (a few kilobytes in a dozen sections
// of a few dozen keys). A file past the size, a section past the keys or a
// file past the sections is refused with a log line; within the bounds even a
// file whose names all share a bucket loads in a fraction of a second.
//
// The heap opens a section by a path of at most 255 characters, yet it
// creates one part by part (as ACE's plain reader does) under a path of any
// length: a section whose path from the root is longer could never be opened
// again by it, so the heap refuses to create it, with a log line.
//
// Threads: one object serves one load on the thread that made it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <ace/Configuration.h>

enum : uint32_t {
    // Text of a rule file: a plain ("cfg") file's size; a scrambled file may
    // take nine times as many bytes (eight digits a byte and its line ends).
    RULE_FILE_MAX_TEXT_BYTES = 256 * 1024,
    RULE_FILE_MAX_SECTIONS = 256,
    RULE_FILE_MAX_KEYS_PER_SECTION = 256,
    // The longest path ("A\B\C", from the root) by which ACE's heap opens a section.
    RULE_FILE_MAX_SECTION_PATH = 255,
};

class CRuleFileHeap : public ACE_Configuration_Heap {
public:
    CRuleFileHeap();
    ~CRuleFileHeap() override;

    // Opens the heap (maps of 16 buckets, as the rule-file readers always had). 0 or -1.
    int Open();
    // Reads the rule file (GBK name) through CEncodedIniImpExp. 0; -1 for a
    // file past its size (logged), or the importer's failure code: a section
    // or a key past the bounds is a refused section (-3) or value (-4), logged.
    int Import(const char* szFileName);

    // Each section a creation adds counts toward the bound: every part of the
    // path that did not exist. A section whose whole path would be longer
    // than the heap opens is refused (-1, logged).
    int open_section(const ACE_Configuration_Section_Key& base, const ACE_TCHAR* sub_section,
                     bool create, ACE_Configuration_Section_Key& result) override;
    // A new key counts toward its section's bound.
    int set_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                         const ACE_TString& value) override;

private:
    std::string m_strFileName;  // for the log lines
    uint32_t m_uiSections = 0;
    // Keys per section, by the section's path with ASCII letters lowered. The
    // values set are counted; past the bound the section's names are gathered
    // and from then on only new names count, by the name as written (the heap
    // takes names that differ in ASCII case for one or for two as its hash
    // falls, and the count errs on the safe side). Files that write each key
    // once never pay for the names.
    struct SSectionKeys {
        uint32_t uiSets = 0;
        std::unique_ptr<std::unordered_set<std::string>> pNames;
    };
    std::unordered_map<std::string, SSectionKeys> m_mapKeys;
    // The section of the last value set: files write a section's keys together.
    std::string m_strLastPath;
    SSectionKeys* m_pLastKeys = nullptr;
};
