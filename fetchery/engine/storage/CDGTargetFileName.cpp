/*
 * Settles what a download's file is called by giving the target name the extension of a source
 * name. A raw server name goes through CleanServerName, and a URL through FileNameFromUrl, which
 * ends in the same cleaning. The caller then passes the cleaned name to Build, which takes only
 * its extension. ExtensionDot decides for both names what counts as an extension, so target and
 * source follow one rule.
 */
#include "CDGTargetFileName.h"

#include <cstring>
#include <string>

#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "url/url_addr.h"

namespace {

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

bool IsQuote(unsigned char c) {
    return c == '"' || c == '\'';
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (kitholm::AsciiToLower(*a) != kitholm::AsciiToLower(*b)) return false;
    }
    // At least one string has ended here, so this is true only when both have: "htm" against
    // "html" compares '\0' with 'l' and fails.
    return *a == *b;
}

void CopyOut(const std::string& s, char* szOut, size_t nOutSize) {
    // Without this return, nOutSize - 1 below would wrap around for a zero size.
    if (nOutSize == 0) return;
    size_t n = s.size() < nOutSize - 1 ? s.size() : nOutSize - 1;
    std::memcpy(szOut, s.data(), n);
    szOut[n] = '\0';
}

// Position of the dot that starts a valid extension, or npos.
size_t ExtensionDot(const std::string& sName) {
    size_t nDot = sName.rfind('.');
    // A leading dot starts no extension: ".zip" has none, while "a.tar.gz" yields "gz".
    if (nDot == std::string::npos || nDot == 0) return std::string::npos;
    size_t nLen = sName.size() - nDot - 1;
    if (nLen == 0 || nLen > CDGTargetFileName::MAX_EXT_LEN) return std::string::npos;
    for (size_t i = nDot + 1; i < sName.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(sName[i]);
        if (!kitholm::IsAsciiAlpha(c) && !kitholm::IsAsciiDigit(c)) return std::string::npos;
    }
    return nDot;
}

}  // namespace

bool CDGTargetFileName::GetExtension(const char* szName, char* szExt, size_t nExtSize) {
    if (szName == nullptr) return false;
    std::string sName(szName);
    size_t nDot = ExtensionDot(sName);
    if (nDot == std::string::npos) return false;
    CopyOut(sName.substr(nDot + 1), szExt, nExtSize);
    return true;
}

bool CDGTargetFileName::CleanServerName(const char* szRaw, char* szOut, size_t nOutSize) {
    if (nOutSize > 0) szOut[0] = '\0';
    if (szRaw == nullptr) return false;
    std::string s(szRaw);
    // A Content-Disposition value may still carry its parameters.
    size_t nSemi = s.find(';');
    if (nSemi != std::string::npos) s.erase(nSemi);
    // Each turn trims blanks, then peels one matching pair of quotes, so nested layers come off
    // too: "'a.zip'" in double quotes takes two peeling turns.
    for (;;) {
        size_t nFrom = 0, nTo = s.size();
        while (nFrom < nTo && IsBlank(static_cast<unsigned char>(s[nFrom]))) ++nFrom;
        while (nTo > nFrom && IsBlank(static_cast<unsigned char>(s[nTo - 1]))) --nTo;
        s = s.substr(nFrom, nTo - nFrom);
        // The size test keeps a lone quote, which is its own front and back, from making size() -
        // 2 wrap.
        if (s.size() >= 2 && IsQuote(static_cast<unsigned char>(s.front())) &&
            s.back() == s.front()) {
            s = s.substr(1, s.size() - 2);
            continue;
        }
        break;
    }
    if (s.empty() || s.size() > MAX_NAME_LEN) return false;
    if (s.find("..") != std::string::npos || kitholm::FindPathSeparator(s) != std::string::npos)
        return false;
    // None of these is ever the second byte of a character.
    for (unsigned char c : s)
        if (c == ':' || IsQuote(c) || kitholm::IsControlByte(c)) return false;
    CopyOut(s, szOut, nOutSize);
    return true;
}

bool CDGTargetFileName::FileNameFromUrl(const char* szUrl, char* szOut, size_t nOutSize) {
    if (nOutSize > 0) szOut[0] = '\0';
    if (szUrl == nullptr) return false;
    url_addr addr;
    if (!addr.ParseUrl(szUrl, 0)) return false;
    return CleanServerName(addr.GetFileName(), szOut, nOutSize);
}

int CDGTargetFileName::Build(const char* szTarget, const char* szSource, bool bAppendOnly,
                             char* szOut) {
    std::string sTarget(szTarget ? szTarget : "");
    if (sTarget.size() > MAX_NAME_LEN) sTarget.resize(MAX_NAME_LEN);
    // Written first, so that every early return below leaves the target name in szOut, NAME_ERROR
    // included.
    CopyOut(sTarget, szOut, MAX_NAME_LEN + 1);

    char szNewExt[MAX_EXT_LEN + 1];
    if (!GetExtension(szSource, szNewExt, sizeof(szNewExt))) return NAME_KEPT;

    size_t nDot = ExtensionDot(sTarget);
    std::string sResult;
    if (nDot == std::string::npos || bAppendOnly) {
        if (nDot != std::string::npos && EqualNoCase(sTarget.c_str() + nDot + 1, szNewExt))
            return NAME_KEPT;
        // With source extension "rar", "a.zip" becomes "a.zip.rar" here, but "a.rar" in the
        // replacing branch.
        sResult = sTarget + "." + szNewExt;
        if (sResult.size() > MAX_NAME_LEN) return NAME_KEPT;
    } else {
        if (EqualNoCase(sTarget.c_str() + nDot + 1, szNewExt)) return NAME_KEPT;
        sResult = sTarget.substr(0, nDot) + "." + szNewExt;
        // Replacing can lengthen a name: 198 bytes ending in ".gz" would become 199 with ".zip".
        if (sResult.size() > MAX_NAME_LEN) return NAME_ERROR;
    }
    CopyOut(sResult, szOut, MAX_NAME_LEN + 1);
    return NAME_CHANGED;
}
