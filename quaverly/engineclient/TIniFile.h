#pragma once
// The program's INI files ("AppManager.dat", "CMConfig.ini", server-file
// descriptions, the navigation configuration), with the semantics of Windows
// private-profile files: text is GBK bytes, section and key names compare
// without regard to ASCII case, values are trimmed (one pair of enclosing
// quotes is dropped), the first of duplicate sections and keys wins. Writing
// changes only the lines it touches: comments, unknown keys, their order and
// the file's line endings stay byte for byte. Look-ups take constant time
// through an index built at the first look-up after a change that moves
// lines; replacing a value, or adding a key or a section where no indexed
// line moves, keeps the index current. So a file of any size is read, and
// its values rewritten in turn, in time linear in its size. Not thread-safe:
// one owner.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TIniFile {
public:
    // Loads the file's current content (GBK path); a missing file gives an
    // empty object that UpdateFile creates. A file that is there but cannot
    // be read whole (no rights, an I/O error) gives an empty object with
    // ReadError set, which never writes over it.
    explicit TIniFile(std::string AFileName);
    // An object on the given text only; UpdateFile writes to AFileName.
    static TIniFile FromText(std::string_view AText, std::string AFileName = {});

    const std::string& FileName() const { return m_sFileName; }
    // errno of the open or read that failed; 0 when the file was read or
    // is missing.
    int ReadError() const { return m_nReadError; }

    std::string ReadString(std::string_view ASection, std::string_view AKey,
                           std::string_view ADefault) const;
    // Decimal (or "$"/"0x" hexadecimal) 32-bit integer; a missing key, a value
    // that is not a whole number or one outside 32 bits gives the default.
    int32_t ReadInteger(std::string_view ASection, std::string_view AKey, int32_t ADefault) const;
    // Any non-zero integer is true.
    bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;

    bool SectionExists(std::string_view ASection) const;
    bool ValueExists(std::string_view ASection, std::string_view AKey) const;
    // Names of the sections, and of the keys of one section, in file order
    // (duplicates after the first left out).
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSection(std::string_view ASection) const;

    // Replaces the value of the first such key in place, or adds the key at
    // the end of its section (the section at the end of the file).
    void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
    void WriteInteger(std::string_view ASection, std::string_view AKey, int32_t AValue);
    void WriteBool(std::string_view ASection, std::string_view AKey, bool AValue);
    void DeleteKey(std::string_view ASection, std::string_view AKey);
    void EraseSection(std::string_view ASection);
    // Erases the first section of each name in one pass over the lines, as
    // EraseSection one name after another would (a name given twice erases
    // one section, not two).
    void EraseSections(const std::vector<std::string>& ASections);

    // The whole text as it would be written.
    std::string ToText() const;
    // Writes the text through a temporary file in the same folder renamed into
    // place; false, with errno telling why, when it cannot be written (missing
    // folder, no rights) or when the file was there but could not be read.
    bool UpdateFile() const;

    // How many times the index was built over every line since creation.
    uint64_t IndexBuilds() const { return m_nIndexBuilds; }

private:
    struct TLine {
        std::string sText;    // without the line ending
        std::string sEnding;  // "\r\n", "\n", "\r" or "" (last line)
    };
    TIniFile() = default;
    void Parse(std::string_view AText);
    // Index of the section's header line, or -1.
    int FindSection(std::string_view ASection) const;
    // Index of the key's line within the section that starts at AHeader.
    int FindKey(int AHeader, std::string_view AKey) const;
    // One past the section's last line.
    int SectionEnd(int AHeader) const;
    std::string NewLineEnding() const;
    // Indexes every section's first header and every key's first line in
    // its section, unless done since the last change.
    void BuildIndex() const;
    // Enters one line into the index as BuildIndex does; AHeader is the
    // header the lines before it fall under, and becomes this line's when
    // it is one.
    void IndexLine(size_t ALine, int& AHeader) const;
    void Changed() { m_bIndexed = false; }

    std::string m_sFileName;
    int m_nReadError = 0;
    std::vector<TLine> m_Lines;
    mutable bool m_bIndexed = false;
    // Folded section name to its first header line.
    mutable std::unordered_map<std::string, int> m_SectionIndex;
    // The header line's index (4 bytes) and the folded key, to the key's line.
    mutable std::unordered_map<std::string, int> m_KeyIndex;
    // The header of the last section in the file (-1: none), as indexed.
    mutable int m_nLastHeader = -1;
    mutable uint64_t m_nIndexBuilds = 0;
};
