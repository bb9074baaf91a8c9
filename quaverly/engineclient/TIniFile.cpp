#include "quaverly/engineclient/TIniFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The section name of a header line "[name]", or false.
bool HeaderName(std::string_view ALine, std::string_view& AName) {
    std::string_view s = TrimBlanks(ALine);
    if (s.empty() || s.front() != '[') return false;
    size_t nClose = s.find(']');
    if (nClose == std::string_view::npos) return false;
    AName = TrimBlanks(s.substr(1, nClose - 1));
    return true;
}

// Splits a "key=value" line; comments and lines without '=' are not keys.
bool KeyLine(std::string_view ALine, std::string_view& AKey, std::string_view& AValue) {
    std::string_view s = TrimBlanks(ALine);
    if (s.empty() || s.front() == ';') return false;
    size_t nEq = s.find('=');
    if (nEq == std::string_view::npos) return false;
    AKey = TrimBlanks(s.substr(0, nEq));
    AValue = TrimBlanks(s.substr(nEq + 1));
    return true;
}

std::string Folded(std::string_view s) { return kitholm::GbkFoldCase(s); }

std::string KeyOf(int AHeader, std::string_view AKey) {
    std::string r(sizeof AHeader, '\0');
    std::memcpy(r.data(), &AHeader, sizeof AHeader);
    return r += kitholm::GbkFoldCase(AKey);
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

TIniFile::TIniFile(std::string AFileName) : m_sFileName(std::move(AFileName)) {
    std::string sText;
    errno = 0;
    if (!m_sFileName.empty() && !kitholm::ReadWholeFile(m_sFileName, &sText)) {
        // Part of a file is no file: its other keys would read as defaults.
        sText.clear();
        m_nReadError = errno == ENOENT ? 0 : errno != 0 ? errno : EIO;
    }
    Parse(sText);
}

TIniFile TIniFile::FromText(std::string_view AText, std::string AFileName) {
    TIniFile ini;
    ini.m_sFileName = std::move(AFileName);
    ini.Parse(AText);
    return ini;
}

void TIniFile::Parse(std::string_view AText) {
    Changed();
    m_Lines.clear();
    size_t nPos = 0;
    while (nPos < AText.size()) {
        size_t nEnd = AText.find_first_of("\r\n", nPos);
        TLine line;
        if (nEnd == std::string_view::npos) {
            line.sText.assign(AText.substr(nPos));
            nPos = AText.size();
        } else {
            line.sText.assign(AText.substr(nPos, nEnd - nPos));
            size_t nLen = (AText[nEnd] == '\r' && nEnd + 1 < AText.size() && AText[nEnd + 1] == '\n') ? 2 : 1;
            line.sEnding.assign(AText.substr(nEnd, nLen));
            nPos = nEnd + nLen;
        }
        m_Lines.push_back(std::move(line));
    }
}

void TIniFile::IndexLine(size_t ALine, int& AHeader) const {
    std::string_view sName, sKey, sValue;
    const std::string& sText = m_Lines[ALine].sText;
    // emplace keeps an earlier entry: the first of duplicates wins.
    if (HeaderName(sText, sName)) {
        AHeader = static_cast<int>(ALine);
        m_SectionIndex.emplace(Folded(sName), AHeader);
    } else if (AHeader >= 0 && KeyLine(sText, sKey, sValue)) {
        m_KeyIndex.emplace(KeyOf(AHeader, sKey), static_cast<int>(ALine));
    }
}

void TIniFile::BuildIndex() const {
    if (m_bIndexed) return;
    m_SectionIndex.clear();
    m_KeyIndex.clear();
    int nHeader = -1;
    for (size_t i = 0; i < m_Lines.size(); ++i) IndexLine(i, nHeader);
    m_nLastHeader = nHeader;
    m_bIndexed = true;
    ++m_nIndexBuilds;
}

int TIniFile::FindSection(std::string_view ASection) const {
    BuildIndex();
    auto it = m_SectionIndex.find(Folded(TrimBlanks(ASection)));
    return it == m_SectionIndex.end() ? -1 : it->second;
}

int TIniFile::SectionEnd(int AHeader) const {
    std::string_view sName;
    size_t i = static_cast<size_t>(AHeader) + 1;
    while (i < m_Lines.size() && !HeaderName(m_Lines[i].sText, sName)) ++i;
    return static_cast<int>(i);
}

int TIniFile::FindKey(int AHeader, std::string_view AKey) const {
    BuildIndex();
    auto it = m_KeyIndex.find(KeyOf(AHeader, TrimBlanks(AKey)));
    return it == m_KeyIndex.end() ? -1 : it->second;
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const {
    int nHeader = FindSection(ASection);
    if (nHeader < 0) return std::string(ADefault);
    int nLine = FindKey(nHeader, AKey);
    if (nLine < 0) return std::string(ADefault);
    std::string_view sKey, sValue;
    KeyLine(m_Lines[static_cast<size_t>(nLine)].sText, sKey, sValue);
    return std::string(Unquote(sValue));
}

int32_t TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int32_t ADefault) const {
    if (!ValueExists(ASection, AKey)) return ADefault;
    std::string sValue = ReadString(ASection, AKey, "");
    std::string_view s = sValue;
    bool bNegative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        bNegative = s.front() == '-';
        s.remove_prefix(1);
    }
    int nBase = 10;
    if (!s.empty() && s.front() == '$') {
        nBase = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        nBase = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s.front() == '-' || s.front() == '+') return ADefault;
    int64_t nValue = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), nValue, nBase);
    if (ec != std::errc() || p != s.data() + s.size()) return ADefault;
    if (bNegative) nValue = -nValue;
    // Hexadecimal text may spell a negative number in its 32 bits.
    if (nBase == 16 && !bNegative && nValue > INT32_MAX && nValue <= UINT32_MAX)
        return static_cast<int32_t>(static_cast<uint32_t>(nValue));
    if (nValue < INT32_MIN || nValue > INT32_MAX) return ADefault;
    return static_cast<int32_t>(nValue);
}

bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
    return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(std::string_view ASection) const {
    return FindSection(ASection) >= 0;
}

bool TIniFile::ValueExists(std::string_view ASection, std::string_view AKey) const {
    int nHeader = FindSection(ASection);
    return nHeader >= 0 && FindKey(nHeader, AKey) >= 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    std::string_view sName;
    for (const TLine& line : m_Lines)
        if (HeaderName(line.sText, sName) && seen.insert(Folded(sName)).second)
            result.emplace_back(sName);
    return result;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view ASection) const {
    std::vector<std::string> result;
    int nHeader = FindSection(ASection);
    if (nHeader < 0) return result;
    std::unordered_set<std::string> seen;
    std::string_view sKey, sValue;
    int nEnd = SectionEnd(nHeader);
    for (int i = nHeader + 1; i < nEnd; ++i) {
        if (!KeyLine(m_Lines[static_cast<size_t>(i)].sText, sKey, sValue) || sKey.empty()) continue;
        if (seen.insert(Folded(sKey)).second) result.emplace_back(sKey);
    }
    return result;
}

std::string TIniFile::NewLineEnding() const {
    for (const TLine& line : m_Lines)
        if (!line.sEnding.empty()) return line.sEnding;
    return "\r\n";
}

void TIniFile::WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) {
    std::string sKey(TrimBlanks(AKey));
    std::string sValue(AValue);
    // A line break inside a value would split it into lines of its own.
    for (char& c : sValue)
        if (c == '\r' || c == '\n') c = ' ';
    // The look-ups below leave the index current; each branch keeps it so
    // unless lines move or a line changes what it is.
    int nHeader = FindSection(ASection);
    if (nHeader < 0) {
        std::string sEnding = NewLineEnding();
        if (!m_Lines.empty() && m_Lines.back().sEnding.empty()) m_Lines.back().sEnding = sEnding;
        m_Lines.push_back({"[" + std::string(TrimBlanks(ASection)) + "]", sEnding});
        m_Lines.push_back({sKey + "=" + sValue, sEnding});
        // Appended: no line moved, and the new ones follow every indexed line.
        IndexLine(m_Lines.size() - 2, m_nLastHeader);
        IndexLine(m_Lines.size() - 1, m_nLastHeader);
        return;
    }
    int nLine = FindKey(nHeader, sKey);
    if (nLine >= 0) {
        // Keep the key as the file spells it.
        std::string_view sOldKey, sOldValue, sName;
        TLine& line = m_Lines[static_cast<size_t>(nLine)];
        KeyLine(line.sText, sOldKey, sOldValue);
        line.sText = std::string(sOldKey) + "=" + sValue;
        // Still a line of the same key, unless a ']' in the value made a
        // header of a key that starts with '['.
        if (HeaderName(line.sText, sName)) Changed();
        return;
    }
    // After the section's last non-blank line, as the profile calls do.
    const int nEnd = SectionEnd(nHeader);
    int nInsert = nEnd;
    while (nInsert - 1 > nHeader && TrimBlanks(m_Lines[static_cast<size_t>(nInsert - 1)].sText).empty()) --nInsert;
    std::string sEnding = NewLineEnding();
    TLine& prev = m_Lines[static_cast<size_t>(nInsert - 1)];
    if (prev.sEnding.empty()) prev.sEnding = sEnding;
    m_Lines.insert(m_Lines.begin() + nInsert, TLine{sKey + "=" + sValue, sEnding});
    if (static_cast<size_t>(nEnd) + 1 == m_Lines.size()) {
        // The last section: only its trailing blank lines, never indexed,
        // moved down.
        IndexLine(static_cast<size_t>(nInsert), m_nLastHeader);
        return;
    }
    Changed();
}

void TIniFile::WriteInteger(std::string_view ASection, std::string_view AKey, int32_t AValue) {
    WriteString(ASection, AKey, std::to_string(AValue));
}

void TIniFile::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
    WriteString(ASection, AKey, AValue ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view ASection, std::string_view AKey) {
    int nHeader = FindSection(ASection);
    if (nHeader < 0) return;
    int nLine = FindKey(nHeader, AKey);
    if (nLine < 0) return;
    m_Lines.erase(m_Lines.begin() + nLine);
    Changed();
}

void TIniFile::EraseSection(std::string_view ASection) {
    int nHeader = FindSection(ASection);
    if (nHeader < 0) return;
    m_Lines.erase(m_Lines.begin() + nHeader, m_Lines.begin() + SectionEnd(nHeader));
    Changed();
}

void TIniFile::EraseSections(const std::vector<std::string>& ASections) {
    // Marked first, while the index still names the lines; one erase per
    // section would index the whole file again for the next.
    std::vector<bool> drop(m_Lines.size(), false);
    bool bAny = false;
    for (const std::string& sSection : ASections) {
        const int nHeader = FindSection(sSection);
        if (nHeader < 0) continue;
        const int nEnd = SectionEnd(nHeader);
        for (int i = nHeader; i < nEnd; ++i) drop[static_cast<size_t>(i)] = true;
        bAny = true;
    }
    if (!bAny) return;
    size_t nKept = 0;
    for (size_t i = 0; i < m_Lines.size(); ++i) {
        if (drop[i]) continue;
        // A string moved onto itself is left empty.
        if (nKept != i) m_Lines[nKept] = std::move(m_Lines[i]);
        ++nKept;
    }
    m_Lines.resize(nKept);
    Changed();
}

std::string TIniFile::ToText() const {
    std::string s;
    for (const TLine& line : m_Lines) {
        s += line.sText;
        s += line.sEnding;
    }
    return s;
}

bool TIniFile::UpdateFile() const {
    if (m_nReadError != 0) {
        errno = m_nReadError;
        return false;
    }
    if (m_sFileName.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string sText = ToText();
    return kitholm::WriteFileAtomic(m_sFileName, sText.data(), sText.size());
}
