/*
 * Moves an ACE configuration to and from rule files, choosing plain INI or the scrambled line form
 * by the file name. Reading takes one stored line at a time, turns its groups back into bytes and
 * hands the text to a small INI parser that remembers the current section between lines. Writing
 * walks the section tree depth first into one string in memory and touches the target only when
 * that string is complete. Both directions share the object's line buffers, so one object cannot
 * run two transfers at once. The limits match: a line the writer accepts is read back whole.
 */
#include "CEncodedIniImpExp.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string_view>
#include <unistd.h>

#include "RuleText.h"
#include "text/AsciiTable.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

// Filler only hides the bytes; it need not be strong, but two files written in
// the same second must still differ, so each thread seeds once from the system.
uint32_t DrawFiller() {
    thread_local uint64_t ullState =
        (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    auto next = [] {
        // splitmix64
        uint64_t z = (ullState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>(z ^ (z >> 31));
    };
    uint32_t r1 = next();
    uint32_t r2 = next();
    // The sum may wrap, which does no harm; the remainder lies in 0..4094, so a filler fits in 12
    // bits and, used as the low part, never carries into the byte above it.
    return (r1 + r2 + 4096u) % 4095u;
}

// The value of one group as strtoul with base 16 reads it.
uint32_t ParseGroup(const char* p, int n) {
    // Stored groups are eight plain hex digits; only odd input needs the full rules.
    uint32_t v = 0;
    int i = 0;
    // Eight digits fill 32 bits exactly, so v cannot overflow with the groups of eight passed
    // here.
    for (; i < n; ++i) {
        int d = kitholm::HexDigitValue(static_cast<unsigned char>(p[i]));
        if (d < 0) break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (i == n) return v;
    // Something other than a hex digit turned up, so the group is read again from its start:
    // blanks, one sign, an optional 0x, then digits up to the first other character. For example "
    // 1f000 " gives 0x1f000, whose byte is 0x1f.
    i = 0;
    while (i < n && siftery_rules::IsCSpace(static_cast<unsigned char>(p[i]))) ++i;
    bool bNegative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) bNegative = p[i++] == '-';
    // The prefix is skipped only when a hex digit follows it; otherwise the 0 is the whole number
    // and reading stops at the x.
    if (i + 2 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X') &&
        kitholm::HexDigitValue(static_cast<unsigned char>(p[i + 2])) >= 0)
        i += 2;
    v = 0;
    for (; i < n; ++i) {
        int d = kitholm::HexDigitValue(static_cast<unsigned char>(p[i]));
        if (d < 0) break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // A minus sign negates modulo 2 to the 32nd: -1 becomes 0xffffffff.
    return bNegative ? 0u - v : v;
}

// The reader trims blanks around a value and takes one pair of outer quotes
// off it: a value that would lose either is written quoted, so what is written
// reads back the same.
void AppendValue(std::string& strLine, std::string_view value) {
    // A lone quote counts as front and back at once, so it is written as three quotes and the
    // reader's stripping leaves the one.
    bool bQuote =
        !value.empty() && (siftery_rules::IsCSpace(static_cast<unsigned char>(value.front())) ||
                           siftery_rules::IsCSpace(static_cast<unsigned char>(value.back())) ||
                           (value.front() == '"' && value.back() == '"'));
    if (bQuote) strLine += '"';
    strLine += value;
    if (bQuote) strLine += '"';
}

}  // namespace

int EncodeIniLine(const char* pText, int nLength, char* szOut, int nOutSize) {
    if (pText == nullptr || szOut == nullptr || nLength < 0) return -1;
    int nOut = 0;
    for (int i = 0; i < nLength; ++i) {
        uint32_t hi = DrawFiller();
        uint32_t lo = DrawFiller();
        // The byte counts as signed, as the stored files were always written.
        int32_t b = static_cast<int8_t>(pText[i]);
        // hi starts at bit 20, the byte at bit 12, and lo stays below 4096, so the byte lands in
        // bits 12..19. With hi 1 and lo 2, 'A' (0x41) gives 0x00141002. A byte of 0x80 or more is
        // negative and borrows from hi only: 0xb0 gives 0x000b0002 with the same fillers, still
        // 0xb0 in those bits.
        uint32_t v = hi * 1048576u + static_cast<uint32_t>(b) * 4096u + lo;
        // Needs room for this group and a NUL: 4,096 bytes take 32,768 digits and just fit a
        // buffer of 32,769.
        if (nOut + 8 >= nOutSize) return -1;
        static const char kHex[] = "0123456789abcdef";
        for (int k = 0; k < 8; ++k) szOut[nOut + k] = kHex[(v >> (28 - 4 * k)) & 0xF];
        nOut += 8;
    }
    // True only when no byte was encoded and the buffer has no place for even the NUL.
    if (nOut >= nOutSize) return -1;
    szOut[nOut] = '\0';
    return 0;
}

int DecodeIniLine(const char* pData, int nLength, char* szOut, int nOutSize) {
    if (szOut == nullptr || nOutSize < 1) return -1;
    int n = 0;
    if (pData != nullptr) {
        // Stepping by whole groups leaves the line's real break unread, as it is a remainder
        // shorter than eight characters.
        for (int p = 0; p + 8 <= nLength; p += 8) {
            uint32_t v = ParseGroup(pData + p, 8);
            if (n + 1 >= nOutSize) {
                szOut[n] = '\0';
                return -1;
            }
            szOut[n++] = static_cast<char>((v & 0xFF000u) >> 12);
        }
    }
    szOut[n] = '\0';
    return 0;
}

// Steps back over the final breaks, then to the start of the last line, and judges that line
// alone; earlier lines are not checked.
bool EndsWithWholeScrambledLine(const char* pText, size_t nLength) {
    if (pText == nullptr || nLength == 0 || pText[nLength - 1] != '\n') return false;
    size_t nEnd = nLength;
    while (nEnd > 0 && (pText[nEnd - 1] == '\n' || pText[nEnd - 1] == '\r')) --nEnd;
    size_t nStart = nEnd;
    while (nStart > 0 && pText[nStart - 1] != '\n') --nStart;
    const size_t nLine = nEnd - nStart;
    if (nLine == 0 || nLine % 8 != 0) return false;
    // The line holds at least one group here, so going back eight characters stays inside it.
    return ((ParseGroup(pText + nEnd - 8, 8) & 0xFF000u) >> 12) == '\n';
}

bool IsPlainIniFileName(const char* szFileName) {
    if (szFileName == nullptr) return false;
    std::string_view name = kitholm::PathFileName(szFileName);
    size_t nDot = name.rfind('.');
    // The last dot decides: a.b.CFG is plain, while .cfg and a name without a dot are scrambled.
    if (nDot == std::string_view::npos || nDot == 0) return false;
    return siftery_rules::EqualNoCase(name.substr(nDot + 1), "cfg");
}

namespace {

// "path/name" -> value for every value below the root, and "[path]" for every
// section; sections opened by their whole path (a part's name may be empty).
bool CollectText(ACE_Configuration& config, const ACE_Configuration_Section_Key& key,
                 const std::string& strPath, std::map<std::string, std::string>& out) {
    ACE_TString name;
    if (!strPath.empty()) {
        // Naming the key creates an entry with an empty value, so a section without values still
        // counts in the comparison.
        out["[" + strPath + "]"];
        ACE_Configuration::VALUETYPE type;
        for (int i = 0; config.enumerate_values(key, i, name, type) == 0; ++i) {
            ACE_TString value;
            if (type != ACE_Configuration::STRING ||
                config.get_string_value(key, name.c_str(), value) != 0)
                return false;
            out[strPath + "/" + name.c_str()] = value.c_str();
        }
    }
    for (int i = 0; config.enumerate_sections(key, i, name) == 0; ++i) {
        std::string strSub =
            strPath.empty() ? std::string(name.c_str()) : strPath + "\\" + name.c_str();
        ACE_Configuration_Section_Key sub;
        if (config.open_section(config.root_section(), strSub.c_str(), 0, sub) != 0 ||
            !CollectText(config, sub, strSub, out))
            return false;
    }
    return true;
}

}  // namespace

bool SameSectionsAndValues(ACE_Configuration& a, ACE_Configuration& b) {
    // Maps are ordered by key, so the order in which the two configurations list their entries
    // makes no difference. Names and values are compared byte for byte, case included.
    std::map<std::string, std::string> mapA, mapB;
    return CollectText(a, a.root_section(), std::string(), mapA) &&
           CollectText(b, b.root_section(), std::string(), mapB) && mapA == mapB;
}

CEncodedIniImpExp::CEncodedIniImpExp(ACE_Configuration& config) : ACE_Ini_ImpExp(config) {
    m_szDecodedLine[0] = '\0';
    m_szEncodedLine[0] = '\0';
}

CEncodedIniImpExp::~CEncodedIniImpExp() = default;

int CEncodedIniImpExp::import_config(const char* szFileName) {
    if (szFileName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (IsPlainIniFileName(szFileName))
        return ACE_Ini_ImpExp::import_config(kitholm::NativePath(szFileName).c_str());
    return ImportScrambled(szFileName);
}

int CEncodedIniImpExp::export_config(const char* szFileName) {
    if (szFileName == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (IsPlainIniFileName(szFileName)) return ExportPlain(szFileName);
    return ExportScrambled(szFileName);
}

int CEncodedIniImpExp::ImportScrambled(const char* szFileName) {
    int fd = kitholm::OpenFile(szFileName, O_RDONLY);
    if (fd < 0) return -1;
    // Once this succeeds the stream owns the descriptor and fclose closes both; only on failure
    // must the descriptor be closed by hand.
    FILE* pFile = ::fdopen(fd, "r");
    if (pFile == nullptr) {
        ::close(fd);
        return -1;
    }
    // ImportLine moves this key at a section line and the values that follow go there; values
    // before the first section line land in the root.
    ACE_Configuration_Section_Key section = config_.root_section();
    // At most 32,767 characters of a stored line count; the rest of a longer
    // line is dropped rather than read as a line of its own.
    const int kMaxStored = ENCODED_INI_ENCODED_LINE_SIZE - 2;
    int nResult = 0;
    for (;;) {
        int nLen = 0;
        int c = EOF;
        bool bAny = false;
        // The stream is local to this call, so the unlocked read is enough. Characters past the
        // limit are still consumed up to the break, which makes the next read start on a new line.
        while ((c = ::getc_unlocked(pFile)) != EOF) {
            bAny = true;
            if (nLen < kMaxStored) m_szEncodedLine[nLen++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (!bAny) {
            nResult = ::ferror(pFile) ? -1 : 0;
            break;
        }
        m_szEncodedLine[nLen] = '\0';
        // The result can be ignored: 32,767 characters hold 4,095 whole groups, which with the NUL
        // fit the 4,097-byte buffer.
        DecodeIniLine(m_szEncodedLine, nLen, m_szDecodedLine, ENCODED_INI_DECODED_LINE_SIZE);
        nResult = ImportLine(m_szDecodedLine, section);
        if (nResult != 0) break;
        // The last line had no break. It has been imported by now, and the stream's error state
        // tells the end of the file from a failed read.
        if (c == EOF) {
            nResult = ::ferror(pFile) ? -1 : 0;
            break;
        }
    }
    ::fclose(pFile);
    return nResult;
}

int CEncodedIniImpExp::ImportLine(const char* szLine, ACE_Configuration_Section_Key& section) {
    std::string_view line = siftery_rules::TrimCSpace(szLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') return 0;
    if (line[0] == '[') {
        // The last bracket closes the name, so [a]b] names a]b and whatever follows it is dropped.
        size_t nClose = line.rfind(']');
        if (nClose == std::string_view::npos) return -3;
        std::string strName(line.substr(1, nClose - 1));
        ACE_Configuration_Section_Key key;
        // Creates the section when it is new and opens it again when it appears twice, so the
        // values of both places join.
        if (config_.open_section(config_.root_section(), strName.c_str(), 1, key) != 0) return -3;
        section = key;
        return 0;
    }
    // Splits at the first equals sign, so the value may hold more of them: k=a=b sets k to a=b.
    size_t nEq = line.find('=');
    if (nEq == std::string_view::npos) return -3;
    std::string strName(siftery_rules::TrimCSpace(line.substr(0, nEq)));
    std::string_view value = siftery_rules::TrimCSpace(line.substr(nEq + 1));
    // The counterpart of AppendValue; a lone quote reads as an empty value.
    if (!value.empty() && value.front() == '"' && value.back() == '"')
        value = value.size() == 1 ? std::string_view() : value.substr(1, value.size() - 2);
    // Values are stored as strings here: an integer exported as 0000000a comes back as that text,
    // not as a number.
    if (config_.set_string_value(section, strName.c_str(),
                                 ACE_TString(std::string(value).c_str())) != 0)
        return -4;
    return 0;
}

bool CEncodedIniImpExp::AppendScrambledLine(std::string& strOut, const std::string& strLine) {
    std::string strPlain = strLine + "\n";
    // Keeps a line to 4,095 bytes with its break, or 32,760 digits, which is within what
    // ImportScrambled keeps of a stored line; a longer one would come back cut.
    if (strPlain.size() >= ENCODED_INI_DECODED_LINE_SIZE - 1) return false;
    if (EncodeIniLine(strPlain.data(), static_cast<int>(strPlain.size()), m_szEncodedLine,
                      ENCODED_INI_ENCODED_LINE_SIZE) != 0)
        return false;
    strOut.append(m_szEncodedLine);
    strOut.push_back('\n');
    return true;
}

int CEncodedIniImpExp::ExportSection(const ACE_Configuration_Section_Key& key,
                                     const std::string& strPath, std::string& strOut) {
    // The root has no section line to stand under, so its own values are not written.
    if (!strPath.empty()) {
        if (!AppendScrambledLine(strOut, "[" + strPath + "]")) return -1;
        ACE_TString name;
        ACE_Configuration::VALUETYPE type;
        for (int i = 0; config_.enumerate_values(key, i, name, type) == 0; ++i) {
            std::string strLine(name.c_str());
            strLine += '=';
            if (type == ACE_Configuration::STRING) {
                ACE_TString value;
                if (config_.get_string_value(key, name.c_str(), value) != 0) return -2;
                AppendValue(strLine, value.c_str());
            } else if (type == ACE_Configuration::INTEGER) {
                u_int uiValue = 0;
                if (config_.get_integer_value(key, name.c_str(), uiValue) != 0) return -2;
                char szHex[16];
                std::snprintf(szHex, sizeof szHex, "%08x", uiValue);
                strLine += szHex;
            } else if (type == ACE_Configuration::BINARY) {
                void* pData = nullptr;
                size_t nLength = 0;
                if (config_.get_binary_value(key, name.c_str(), pData, nLength) != 0) return -2;
                const unsigned char* p = static_cast<const unsigned char*>(pData);
                strLine += '"';
                // Bytes 01 and ff become "01,ff", quotes included; the reader takes the quotes off
                // again and keeps the text.
                for (size_t k = 0; k < nLength; ++k) {
                    char szHex[4];
                    std::snprintf(szHex, sizeof szHex, "%02x", p[k]);
                    if (k != 0) strLine += ',';
                    strLine += szHex;
                }
                strLine += '"';
                // get_binary_value allocates the copy and leaves freeing it to the caller.
                delete[] static_cast<char*>(pData);
            } else {
                return -3;
            }
            if (!AppendScrambledLine(strOut, strLine)) return -4;
        }
    }
    ACE_TString name;
    // Sub-sections come after the section's own values, since a value line belongs to the section
    // line last read.
    for (int i = 0; config_.enumerate_sections(key, i, name) == 0; ++i) {
        std::string strSubPath =
            strPath.empty() ? std::string(name.c_str()) : strPath + "\\" + name.c_str();
        // Opened by its whole path from the root, as the reader created it: a
        // section line ending in '\' (a GBK trail byte) leaves a sub-section
        // with an empty name, which the configuration opens only that way.
        ACE_Configuration_Section_Key sub;
        if (config_.open_section(config_.root_section(), strSubPath.c_str(), 0, sub) != 0)
            return -5;
        // The inner code is replaced by -6, whatever failed below.
        if (ExportSection(sub, strSubPath, strOut) != 0) return -6;
    }
    return 0;
}

int CEncodedIniImpExp::ExportScrambled(const char* szFileName) {
    std::string strOut;
    int nResult = ExportSection(config_.root_section(), std::string(), strOut);
    if (nResult != 0) return nResult;
    // A half-written rule file would lose the site: the old file stays until the new one is whole.
    return kitholm::WriteFileAtomic(szFileName, strOut.data(), strOut.size()) ? 0 : -1;
}

int CEncodedIniImpExp::ExportPlain(const char* szFileName) {
    // ACE writes to a name beside the target, which replaces the target only on success; on
    // failure the partial file is removed.
    std::string strTemp = std::string(szFileName) + ".part";
    int nResult = ACE_Ini_ImpExp::export_config(kitholm::NativePath(strTemp).c_str());
    if (nResult == 0 && !kitholm::MoveFileReplace(strTemp, szFileName)) nResult = -1;
    if (nResult != 0) kitholm::DeleteFile(strTemp);
    return nResult;
}
