/*
 * Turns the bytes of a response head into a version, a status code and a map of fields, and
 * answers questions from them. Parse empties the map and walks the lines; ParseField upper-cases
 * each name before storing it, so lookups must ask in upper case. The getters for single fields go
 * through GetField, directly or by CopyField, and interpret the stored text anew on each call.
 * GetResponseCode may overwrite the stored code with -1, and IsFatalCode calls it, whereas
 * IsRetryCode reads the code as it stands.
 */
#include "http/CHttpResponseHeader.h"

#include <cstdio>
#include <cstring>

#include "text/AsciiTable.h"
#include "text/GbkPath.h"

namespace {

constexpr size_t kFieldBuckets = 30;

// Returns the CR of the first pair that lies wholly inside [p, pEnd); a lone CR as the last byte
// is no line end.
const char* FindCrLf(const char* p, const char* pEnd) {
    for (; p + 1 < pEnd; ++p) {
        if (p[0] == '\r' && p[1] == '\n') return p;
    }
    return nullptr;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Signed decimal with leading blanks; false without digits, when negative or beyond 32 bits.
bool ReadLength(const char* p, int32_t& nOut) {
    while (IsBlank(*p)) ++p;
    if (*p == '+') ++p;
    if (!kitholm::IsAsciiDigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    while (kitholm::IsAsciiDigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        // Tested after each digit, so v cannot outgrow 64 bits: 2147483647 passes, 2147483648 is
        // refused with nOut untouched.
        if (v > INT32_MAX) return false;
    }
    // Text after the digits is ignored: "120 bytes" gives 120.
    nOut = static_cast<int32_t>(v);
    return true;
}

// Walks a GBK text: the second byte of a two-byte character is never taken for
// ASCII. A lead byte without a valid second byte (0x40..0xFE but 0x7F) stands
// alone, so that a '/', '"' or ';' after it is still seen.
size_t CharLen(const std::string& s, size_t i) {
    return kitholm::GbkCharLength(reinterpret_cast<const unsigned char*>(s.data()) + i,
                                  s.size() - i);
}

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (kitholm::AsciiToLower(a[i]) != kitholm::AsciiToLower(b[i])) return false;
    }
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Opened at its size: a default-built map first allocates 1,024 buckets.
CHttpResponseHeader::CHttpResponseHeader() : m_fields(kFieldBuckets) {}

CHttpResponseHeader::~CHttpResponseHeader() {
    m_fields.close();
}

void CHttpResponseHeader::Parse(const char* pText, size_t nLength) {
    // Must come before any ParseField: bind keeps a value that is already there, so fields of an
    // earlier head would win over the new ones.
    m_fields.unbind_all();
    if (pText == nullptr) return;
    const char* pEnd = pText + nLength;
    const char* pBlank = pText;
    while (pBlank < pEnd && *pBlank != ' ' && *pBlank != '\0') ++pBlank;
    if (pBlank >= pEnd || *pBlank != ' ') return;
    m_strVersion.assign(pText, pBlank);

    // "HTTP/1.1 200 OK" gives 200 from the digits after the first blank. Without a digit there the
    // code is 0, which IsFatalCode counts as fatal.
    int64_t nCode = 0;
    for (const char* p = pBlank + 1;
         p < pEnd && kitholm::IsAsciiDigit(static_cast<unsigned char>(*p)); ++p) {
        if (nCode < 100000) nCode = nCode * 10 + (*p - '0');  // any larger code is unknown anyway
    }
    m_nResponseCode = static_cast<int32_t>(nCode);

    const char* pCrLf = FindCrLf(pText, pEnd);
    if (pCrLf == nullptr) return;
    const char* pLine = pCrLf + 2;
    for (;;) {
        while (pLine < pEnd && IsBlank(*pLine)) ++pLine;
        pCrLf = FindCrLf(pLine, pEnd);
        // Ends at the empty line, or at a last line without its CR LF, which is not stored because
        // its value may be cut.
        if (pCrLf == nullptr || pCrLf == pLine) return;
        ParseField(pLine, pCrLf);
        pLine = pCrLf + 2;
    }
}

void CHttpResponseHeader::ParseField(const char* pLineStart, const char* pLineEnd) {
    const char* pColon = static_cast<const char*>(
        std::memchr(pLineStart, ':', static_cast<size_t>(pLineEnd - pLineStart)));
    if (pColon == nullptr) return;
    std::string strName(pLineStart, pColon);
    for (char& c : strName) c = kitholm::AsciiToUpper(c);
    const char* pValue = pColon + 1;
    while (pValue < pLineEnd && IsBlank(*pValue)) ++pValue;
    ACE_CString strKey(strName.c_str(), strName.size());
    ACE_CString strValue(pValue, static_cast<ACE_CString::size_type>(pLineEnd - pValue));
    m_fields.bind(strKey, strValue);  // keeps the first value of a repeated name
}

bool CHttpResponseHeader::GetField(const char* szUpperName, std::string& strValue) const {
    if (szUpperName == nullptr) return false;
    ACE_CString strFound;
    if (const_cast<FieldMap&>(m_fields).find(ACE_CString(szUpperName), strFound) != 0) return false;
    strValue.assign(strFound.c_str(), strFound.length());
    return true;
}

int32_t CHttpResponseHeader::GetResponseCode() {
    if (m_strVersion.find("HTTP/") == std::string::npos) m_nResponseCode = -1;
    return m_nResponseCode;
}

// The fatal and retry sets do not overlap: 404 is fatal, 503 is for IsRetryCode, and codes such as
// 302 or 407 are in neither, so a caller has to handle them apart.
bool CHttpResponseHeader::IsFatalCode() {
    int32_t n = GetResponseCode();
    if (n == -1 || n < 200 || n > 505) return true;
    return n == 203 || n == 204 || (n >= 400 && n <= 406) || (n >= 409 && n <= 417) || n == 501 ||
           n == 505;
}

bool CHttpResponseHeader::IsRetryCode() const {
    int32_t n = m_nResponseCode;
    return n == 408 || n == 500 || n == 502 || n == 503 || n == 504;
}

bool CHttpResponseHeader::CopyField(const char* szName, char* szOut, size_t nSize) const {
    std::string strValue;
    if (!GetField(szName, strValue)) return false;
    if (szOut == nullptr || nSize == 0) return false;
    // The NUL needs room too: a value of 10 characters takes an nSize of 11. An absent field
    // returned earlier and left the buffer as it was.
    if (strValue.size() >= nSize) {
        szOut[0] = '\0';
        return false;
    }
    std::memcpy(szOut, strValue.c_str(), strValue.size() + 1);
    return true;
}

bool CHttpResponseHeader::GetLocation(char* szOut, size_t nSize) const {
    return CopyField("LOCATION", szOut, nSize);
}

bool CHttpResponseHeader::GetContentType(char* szOut, size_t nSize) const {
    return CopyField("CONTENT-TYPE", szOut, nSize);
}

bool CHttpResponseHeader::IsChunked() const {
    std::string strValue;
    if (!GetField("TRANSFER-ENCODING", strValue)) return false;
    return EqualsNoCase(strValue, "CHUNKED");
}

// Takes one "name=value" parameter per round. For: attachment; filename="a;b.txt" the first round
// finds no '=' and moves on, the second reads the quoted text whole and yields a;b.txt.
bool CHttpResponseHeader::GetFileName(std::string& strName) const {
    std::string strValue;
    if (!GetField("CONTENT-DISPOSITION", strValue)) return false;

    // Walk the parameters; a ';' inside quotes does not end one.
    size_t i = 0;
    while (i < strValue.size()) {
        size_t nStart = i;
        while (i < strValue.size() && strValue[i] != ';' && strValue[i] != '=')
            i += CharLen(strValue, i);
        std::string strParam = Trim(strValue.substr(nStart, i - nStart));
        if (i >= strValue.size() || strValue[i] == ';') {
            ++i;
            continue;
        }
        ++i;  // '='
        while (i < strValue.size() && IsBlank(strValue[i])) ++i;
        std::string strParamValue;
        if (i < strValue.size() && strValue[i] == '"') {
            ++i;
            while (i < strValue.size() && strValue[i] != '"') {
                // An escape drops the backslash and keeps the character after it; a backslash as
                // the very last byte stays. Whole characters are appended because the second byte
                // of a GBK character can equal a backslash and must not start an escape.
                if (strValue[i] == '\\' && i + 1 < strValue.size()) ++i;
                size_t n = CharLen(strValue, i);
                strParamValue.append(strValue, i, n);
                i += n;
            }
            // With an unclosed quote i passes the end here, and again at the ';' step, so any
            // later read must first test i against size().
            ++i;  // closing quote
            while (i < strValue.size() && strValue[i] != ';') i += CharLen(strValue, i);
        } else {
            size_t nValueStart = i;
            while (i < strValue.size() && strValue[i] != ';') i += CharLen(strValue, i);
            strParamValue = Trim(strValue.substr(nValueStart, i - nValueStart));
        }
        ++i;  // ';'
        // The match is exact, so a "filename*" parameter with its encoded value is passed over.
        if (!EqualsNoCase(strParam, "filename")) continue;

        // Only the last path segment: the server names a file, never where it goes.
        std::string strResult(kitholm::PathFileName(strParamValue));
        for (char& c : strResult) {
            if (kitholm::IsControlByte(static_cast<unsigned char>(c))) c = '_';
        }
        // The first "filename" decides: if nothing usable is left of it, later parameters are not
        // tried and strName stays untouched.
        if (strResult.empty() || strResult == "." || strResult == "..") return false;
        strName = strResult;
        return true;
    }
    return false;
}

bool CHttpResponseHeader::GetContentLength(int32_t& nLength) const {
    std::string strValue;
    if (GetField("CONTENT-RANGE", strValue)) {
        // In a partial answer "bytes 100-199/1000" the total is 1000 while CONTENT-LENGTH counts
        // only the 100 bytes sent. So there is no fallback when the total is missing or "*".
        size_t nSlash = strValue.find('/');
        if (nSlash == std::string::npos) return false;
        return ReadLength(strValue.c_str() + nSlash + 1, nLength);
    }
    if (GetField("CONTENT-LENGTH", strValue)) return ReadLength(strValue.c_str(), nLength);
    return false;
}

void CHttpResponseHeader::GetResponseText(char* szOut, size_t nSize) const {
    if (szOut == nullptr || nSize < 256) return;
    std::snprintf(szOut, nSize, "%s",
                  m_nResponseCode == 100 ? "(http protocol)Continue"
                                         : "(http protocol)Response code unknown.");
}

void CHttpResponseHeader::Dump(char* szOut, size_t nSize) const {
    if (szOut == nullptr || nSize == 0) return;
    int n = std::snprintf(szOut, nSize, "Http Version: %s\nResponseCode: %d\n",
                          m_strVersion.c_str(), m_nResponseCode);
    size_t nUsed = n < 0 ? 0 : static_cast<size_t>(n);
    FieldMap& fields = const_cast<FieldMap&>(m_fields);
    // snprintf returns the length it wanted, so nUsed can exceed nSize after a cut. This test then
    // ends the loop before nSize - nUsed could wrap round to a huge size.
    for (FieldMap::iterator it = fields.begin(); it != fields.end() && nUsed + 1 < nSize; ++it) {
        n = std::snprintf(szOut + nUsed, nSize - nUsed, "%s:%s\n", (*it).ext_id_.c_str(),
                          (*it).int_id_.c_str());
        if (n < 0) break;
        nUsed += static_cast<size_t>(n);
    }
}
