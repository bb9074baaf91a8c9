#pragma once
// Reader and writer of site-rule files and of the program's scrambled INI
// files. A file whose extension is "cfg" (any case) is plain INI and goes
// through ACE's own INI code; every other file is line-scrambled: each text
// line, its "\n" included, is stored as one line of "%08x" groups, one group
// per byte, the byte in bits 12..19 and random filler around it.
//
// Threads: an object serves one import or export on the thread that made it.

#include <cstddef>
#include <string>

#include <ace/Configuration.h>
#include <ace/Configuration_Import_Export.h>

enum {
    ENCODED_INI_DECODED_LINE_SIZE = 4097,   // 4,096 plain bytes and a NUL
    ENCODED_INI_ENCODED_LINE_SIZE = 32769,  // 32,768 hex digits and a NUL
};

// Scrambles nLength bytes of pText into szOut as 8 hex digits a byte and a
// NUL. 0, or -1 when a further group would reach the end of szOut (then szOut
// is left unterminated). Any thread.
int EncodeIniLine(const char* pText, int nLength, char* szOut, int nOutSize);
// Unscrambles the whole groups among the first nLength characters of pData
// into szOut, one byte a group, and terminates it; a trailing part shorter
// than a group is ignored. 0, or -1 when a further byte and the NUL would not
// fit (szOut then holds the bytes so far, terminated). Any thread.
int DecodeIniLine(const char* pData, int nLength, char* szOut, int nOutSize);

// True when the text ends where a stored line ends: whole groups, the last
// of them the plain line's own break, then the real break (blank lines after
// it aside). A scrambled file cut anywhere else fails this. Any thread.
bool EndsWithWholeScrambledLine(const char* pText, size_t nLength);

// True when the file name's extension (after its last '.', a leading '.' of the
// name not counting) is "cfg" in any case: such files are plain INI.
bool IsPlainIniFileName(const char* szFileName);

// True when both configurations hold the same sections below the root with
// the same text values (the root's own values, which the writers leave out,
// do not count); false too when either holds a value of another type. Any
// thread, neither configuration shared.
bool SameSectionsAndValues(ACE_Configuration& a, ACE_Configuration& b);

class CEncodedIniImpExp : public ACE_Ini_ImpExp {
public:
    // The configuration is the caller's, opened before and outliving this object.
    explicit CEncodedIniImpExp(ACE_Configuration& config);
    ~CEncodedIniImpExp() override;

    // Reads the whole file (GBK name) into the configuration. 0; -1 for a null
    // name, a file that cannot be opened or a read error; -3 on a syntax error
    // or a section that cannot be created; -4 when the configuration refuses a
    // value. On -3 or -4 what was read before the failing line stays.
    int import_config(const char* szFileName) override;
    // Writes the whole configuration to the file (GBK name), replacing it only
    // once the new text is complete. 0; -1 null name, unwritable file or a
    // section line too long to scramble; -2 a value that cannot be read back;
    // -3 a value of unknown type; -4 a value line too long to scramble; -5 a
    // sub-section that cannot be opened; -6 a failure inside a sub-section.
    int export_config(const char* szFileName) override;

private:
    int ImportScrambled(const char* szFileName);
    int ExportScrambled(const char* szFileName);
    int ExportPlain(const char* szFileName);
    int ExportSection(const ACE_Configuration_Section_Key& key, const std::string& strPath,
                      std::string& strOut);
    // Appends the text and its "\n" scrambled, then a real "\n"; false when too long.
    bool AppendScrambledLine(std::string& strOut, const std::string& strLine);
    // One plain line of the scrambled reader: 0 or the import's failure code.
    int ImportLine(const char* szLine, ACE_Configuration_Section_Key& section);

    char m_szDecodedLine[ENCODED_INI_DECODED_LINE_SIZE];
    char m_szEncodedLine[ENCODED_INI_ENCODED_LINE_SIZE];
};
