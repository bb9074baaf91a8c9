/*
 * Writes GET request heads, and holds the helpers for cookies, Base64, IPv4 lookup and a quick
 * check of a response head. BuildHttpGetRequest collects its lines in a CHeadWriter, drawing on
 * GetUrlCookie for the cookie line and on Base64Encode for the proxy credentials, and checks once
 * at the end whether everything fitted. host2ip and ParseHttpResponseHead work independently of
 * it. The latter searches the plain text directly and builds no field table.
 */
#include "http/HttpUtility.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "text/AsciiTable.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"
#include "platform/CookieStore.h"

namespace {

constexpr size_t kMaxHostText = 259;

// Appends to a fixed buffer; once something does not fit, nothing more is written.
class CHeadWriter {
public:
    // Borrows the buffer, which must outlive the writer.
    CHeadWriter(char* szOut, size_t nSize) : m_szOut(szOut), m_nSize(nSize) {}
    void Append(const char* p, size_t n) {
        // The extra 1 keeps room for the NUL: with 10 bytes and 4 used, 5 more fit and 6 do not. A
        // piece goes in whole or not at all, and the flag stays down, so a later short piece
        // cannot follow a gap and one Ok() at the end covers the whole row of calls.
        if (!m_bOk || m_nUsed + n + 1 > m_nSize) {
            m_bOk = false;
            return;
        }
        std::memcpy(m_szOut + m_nUsed, p, n);
        m_nUsed += n;
        m_szOut[m_nUsed] = '\0';
    }
    void Append(const char* sz) { Append(sz, std::strlen(sz)); }
    void Append(const std::string& s) { Append(s.data(), s.size()); }
    bool Ok() const { return m_bOk; }

private:
    char* m_szOut;
    size_t m_nSize;
    size_t m_nUsed = 0;
    bool m_bOk = true;
};

// A byte that must not stand raw in a header line escapes as "%hh".
std::string EscapeForHead(const char* szText, bool bBlanksToo) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szText); *p != 0; ++p) {
        // A blank in the path would end the request target early, hence bBlanksToo there. '%'
        // itself is not escaped, so a path that already holds "%20" passes unchanged.
        if (kitholm::IsControlByte(*p) || (bBlanksToo && *p == ' ')) {
            out.push_back('%');
            out.push_back(kHex[*p >> 4]);
            out.push_back(kHex[*p & 0x0F]);
        } else {
            out.push_back(static_cast<char>(*p));
        }
    }
    return out;
}

bool HasControlByte(const std::string& s) {
    for (unsigned char c : s) {
        if (kitholm::IsControlByte(c)) return true;
    }
    return false;
}

bool IsUsableHost(const char* szHost) {
    if (szHost == nullptr || szHost[0] == '\0') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szHost); *p != 0; ++p) {
        if (kitholm::IsControlByte(*p) || *p == ' ') return false;
    }
    return true;
}

}  // namespace

bool BuildHttpGetRequest(const char* szHost, uint16_t usPort, const char* szPath, char* szOut,
                         size_t nOutSize, int64_t llRangeStart, bool bViaProxy, bool bProxyAuth,
                         const char* szProxyUser, const char* szProxyPassword,
                         const char* szReferer) {
    if (szOut == nullptr || nOutSize == 0) return false;
    // Set before the first check, so that a refused host leaves an empty string.
    szOut[0] = '\0';
    // The host goes unescaped into the Host line, a proxy's request line and the cookie URL, so it
    // has to be checked before any of them is built.
    if (!IsUsableHost(szHost)) {
        KH_LOG(LOG_LEVEL_ERR,
               "BuildHttpGetRequest: refused a host with control characters or blanks");
        return false;
    }
    std::string strHostField(szHost);
    // Port 8080 gives "host:8080". The Host line and a proxy's request line share this text and so
    // cannot disagree.
    if (usPort != 0 && usPort != 80) strHostField += ":" + std::to_string(usPort);
    // A null path counts as empty and asks for the root. Any other path must bring its own leading
    // '/', since it is joined directly to the host in the proxy form.
    std::string strPath = EscapeForHead(szPath != nullptr ? szPath : "", true);

    CHeadWriter w(szOut, nOutSize);
    if (strPath.empty()) {
        // A proxy needs the absolute form even for the root, or it asks itself.
        w.Append(bViaProxy ? "GET http://" + strHostField + "/ HTTP/1.1\r\n"
                           : std::string("GET / HTTP/1.1\r\n"));
    } else if (bViaProxy) {
        w.Append("GET http://" + strHostField + strPath + " HTTP/1.1\r\n");
    } else {
        w.Append("GET " + strPath + " HTTP/1.1\r\n");
    }
    w.Append("Host: " + strHostField + "\r\n");
    w.Append("Accept: */*\r\n");
    if (szReferer != nullptr && szReferer[0] != '\0')
        w.Append("Referer: " + EscapeForHead(szReferer, false) + "\r\n");

    std::string strCookie;
    uint32_t uiCookieLength = 0;
    if (GetUrlCookie((std::string("http://") + szHost).c_str(), strCookie, uiCookieLength)) {
        // Dropped rather than escaped: a CR LF inside would start a new header line, and an
        // escaped byte would send the server a different cookie value.
        if (HasControlByte(strCookie)) {
            KH_LOG(LOG_LEVEL_ERR, "BuildHttpGetRequest: left out a cookie with control characters");
        } else {
            w.Append("Cookie: " + strCookie + "\r\n");
        }
    }
    w.Append("User-Agent: Mozilla/4.0 (compatible;MSIE 5.00;Windows 98)\r\n");
    char szRange[48];
    // Also sent for a start of 0, as "bytes=0-", which asks for the whole file. The longest line
    // is 13 characters, 20 for the number, 3 for the end and the NUL, 37 in all, so 48 bytes
    // suffice.
    std::snprintf(szRange, sizeof(szRange), "Range: bytes=%" PRId64 "-\r\n", llRangeStart);
    w.Append(szRange);
    w.Append("Cache-Control: no-cache\r\n");
    w.Append("Pragma: no-cache\r\n");
    if (bProxyAuth) {
        std::string strCredentials = std::string(szProxyUser != nullptr ? szProxyUser : "") + ":" +
                                     (szProxyPassword != nullptr ? szProxyPassword : "");
        // Four characters for each started group of three bytes, plus the NUL: "user:pass" has 9
        // bytes and needs 3 * 4 + 1 = 13.
        std::vector<char> encoded((strCredentials.size() + 2) / 3 * 4 + 1);
        Base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(strCredentials.data()),
                     strCredentials.size());
        w.Append(std::string("Proxy-Authorization: Basic ") + encoded.data() + "\r\n");
        // The credentials are as good as clear text; leave no copy behind.
        std::fill(strCredentials.begin(), strCredentials.end(), '\0');
        std::fill(encoded.begin(), encoded.end(), '\0');
    }
    // Carries the empty line that ends the head, so further header lines must be appended before
    // it.
    w.Append("Connection: Keep-Alive\r\n\r\n");
    if (!w.Ok()) {
        // The writer leaves the pieces that did fit in the buffer; clearing it keeps a caller from
        // sending half a head.
        szOut[0] = '\0';
        KH_LOG(LOG_LEVEL_ERR, "BuildHttpGetRequest: the request head does not fit in %zu bytes",
               nOutSize);
        return false;
    }
    return true;
}

bool GetUrlCookie(const char* szUrl, std::string& strCookie, uint32_t& uiLength) {
    if (szUrl == nullptr) return false;
    std::vector<char> buffer;
    uint32_t uiSize = 0;
    kitholm::CookieStore::ECookieError eError = kitholm::CookieStore::COOKIE_OK;
    // Called without a buffer first, to learn the size needed.
    bool bOk = kitholm::CookieStore::GetCookie(szUrl, nullptr, nullptr, &uiSize, &eError);
    // A loop and not a single retry: if the cookie text grows between two calls, the store reports
    // a short buffer again and the next round uses the new size.
    while (!bOk && eError == kitholm::CookieStore::COOKIE_INSUFFICIENT_BUFFER) {
        buffer.assign(uiSize, '\0');
        bOk = kitholm::CookieStore::GetCookie(szUrl, nullptr, buffer.data(), &uiSize, &eError);
    }
    if (!bOk) {
        KH_LOG(LOG_LEVEL_MSG, "Can not retrieve cookie for %s", UrlForLog(szUrl).c_str());
        return false;
    }
    KH_LOG(LOG_LEVEL_MSG, "Found cookie for %s", UrlForLog(szUrl).c_str());
    strCookie.assign(buffer.data());
    uiLength = uiSize;
    return true;
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes. "Ma" (0x4D 0x61) gives the
// indexes 19, 22 and 4 and one fill character, "TWE=". A null pIn yields an empty string.
size_t Base64Encode(char* szOut, const uint8_t* pIn, size_t nLength) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (szOut == nullptr) return 0;
    size_t n = 0;
    for (size_t i = 0; pIn != nullptr && i < nLength; i += 3) {
        uint32_t v = static_cast<uint32_t>(pIn[i]) << 16;
        if (i + 1 < nLength) v |= static_cast<uint32_t>(pIn[i + 1]) << 8;
        if (i + 2 < nLength) v |= pIn[i + 2];
        szOut[n++] = kAlphabet[(v >> 18) & 0x3F];
        szOut[n++] = kAlphabet[(v >> 12) & 0x3F];
        szOut[n++] = i + 1 < nLength ? kAlphabet[(v >> 6) & 0x3F] : '=';
        szOut[n++] = i + 2 < nLength ? kAlphabet[v & 0x3F] : '=';
    }
    szOut[n] = '\0';
    return n;
}

bool IsAlphaChar(const char* szText) {
    return szText != nullptr && kitholm::IsAsciiAlpha(static_cast<unsigned char>(szText[0]));
}

bool host2ip(bool /*bResolve*/, const char* szHost, uint16_t& usIP1, uint16_t& usIP2,
             uint16_t& usIP3, uint16_t& usIP4) {
    // strnlen stops after 260 bytes, so an overlong text is not scanned to its end; 259 characters
    // pass.
    if (szHost == nullptr || szHost[0] == '\0' || strnlen(szHost, kMaxHostText + 1) > kMaxHostText)
        return false;
    in_addr addr{};
    if (inet_pton(AF_INET, szHost, &addr) != 1) {
        bool bNumeric = true;
        for (const char* p = szHost; *p != '\0'; ++p) {
            if (*p != '.' && !kitholm::IsAsciiDigit(static_cast<unsigned char>(*p)))
                bNumeric = false;
        }
        if (bNumeric) return false;  // not a dotted address, and no name either

        addrinfo hints{};
        // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* pResult = nullptr;
        if (getaddrinfo(szHost, nullptr, &hints, &pResult) != 0 || pResult == nullptr) return false;
        // Takes the first address of the list, copied out before freeaddrinfo releases it.
        addr = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr;
        freeaddrinfo(pResult);
        char szIP[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &addr, szIP, sizeof(szIP));
        KH_LOG(LOG_LEVEL_MSG, "host2ip: Domain %s, IP is %s", szHost, szIP);
    }
    const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(&addr.s_addr);
    usIP1 = pBytes[0];
    usIP2 = pBytes[1];
    usIP3 = pBytes[2];
    usIP4 = pBytes[3];
    return true;
}

namespace {

const char* SkipWhite(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return p;
}

// Takes no leading blank or sign, so callers must point at the first digit. On false nOut keeps
// its old value.
bool ReadNumber(const char* p, int32_t& nOut) {
    if (!kitholm::IsAsciiDigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    while (kitholm::IsAsciiDigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) return false;
    }
    nOut = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Needs NUL-terminated text. A redirect ends with both flags false and is known by that and by
// strLocation. nSize is written only for a 2xx code and strLocation only for a redirect, so after
// an error both hold what the caller put there.
void ParseHttpResponseHead(const char* szHead, bool& bError, bool& bSuccess, int32_t& nSize,
                           std::string& strLocation) {
    bError = false;
    bSuccess = false;
    if (szHead == nullptr) {
        bError = true;
        return;
    }
    const char* pMark = std::strstr(szHead, "HTTP/");
    if (pMark == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "header data return back does not contain HTTP mark");
        bError = true;
        return;
    }
    const char* pBlank = std::strchr(pMark, ' ');
    int32_t nCode = 0;
    if (pBlank == nullptr || !ReadNumber(pBlank + 1, nCode)) {
        KH_LOG(LOG_LEVEL_ERR, "can not get return code");
        bError = true;
        return;
    }
    KH_LOG(LOG_LEVEL_MSG, "return code form http server is: %d", nCode);
    if (nCode < 200 || nCode > 307) {
        KH_LOG(LOG_LEVEL_ERR, "return code range error");
        bError = true;
        return;
    }
    if (nCode <= 299) {
        bSuccess = true;
    } else {
        const char* pLocation = std::strstr(szHead, "Location:");
        if (pLocation == nullptr) pLocation = std::strstr(szHead, "location");
        if (pLocation == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "can not found redirect Location mark");
            bError = true;
            return;
        }
        // Nine characters past the match ("Location:"), but never past the text's end.
        const char* p = pLocation;
        for (int i = 0; i < 9 && *p != '\0'; ++i) ++p;
        while (*p == ' ' || *p == '\t') ++p;
        const char* pEnd = p;
        while (*pEnd != '\0' && *pEnd != ' ' && *pEnd != '\r' && *pEnd != '\n') ++pEnd;
        // "Location:" followed directly by the line end is an error, not an empty target.
        if (pEnd == p) {
            KH_LOG(LOG_LEVEL_ERR, "can not found redirect url");
            bError = true;
            return;
        }
        strLocation.assign(p, pEnd);
    }
    // A redirect's length would describe its own body and not the file, so no size is read.
    if (!bSuccess) return;

    bool bFound = false;
    const char* pRange = std::strstr(szHead, "Content-Range:");
    // As with a partial answer "bytes 100-199/1000", the total after the slash is the file size,
    // here 1000. If it cannot be read, Content-Length is not tried, because it would count only
    // the part.
    if (pRange != nullptr) {
        const char* pSlash = std::strchr(pRange, '/');
        bFound = pSlash != nullptr && ReadNumber(pSlash + 1, nSize);
    } else {
        KH_LOG(LOG_LEVEL_MSG, "Not found Content-Range field, begin parse Content_Length");
        const char* pLength = std::strstr(szHead, "Content-Length:");
        bFound = pLength != nullptr &&
                 ReadNumber(SkipWhite(pLength + std::strlen("Content-Length:")), nSize);
    }
    if (bFound) {
        KH_LOG(LOG_LEVEL_MSG, "file size is:%d", nSize);
    } else {
        KH_LOG(LOG_LEVEL_ERR, "can not get file size");
        // bSuccess stays true, so a caller must test for -1 before using the size.
        nSize = -1;
    }
}
