/*
 * Answers which cookies of a cookies.txt file apply to a URL. CookiesForUrl splits the URL into
 * scheme, host and path, reads the whole file, drops each line that fails a filter, and joins the
 * rest with longer paths first. GetCookie puts that text into a caller's buffer and turns the
 * outcome into an error code. The only shared state is the configured path; it is copied out under
 * its lock, so the file is read without holding it.
 */
#include "platform/CookieStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

namespace kitholm {
namespace {

constexpr size_t kMaxCookieFile = 4 * 1024 * 1024;

std::mutex g_pathLock;
std::string g_strPath;  // empty: the default

// Changes ASCII letters only and does not depend on the locale.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

bool HasControlByte(std::string_view text) {
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and count
    // as control bytes.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

std::string DefaultPath() {
    return ProgramFolder() + "cfg/cookies.txt";
}

bool ReadFile(const std::string& strPath, std::string& strOut) {
    int fd = OpenFile(strPath, O_RDONLY);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A read interrupted by a signal is repeated, not taken as the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        strOut.append(buf, static_cast<size_t>(n));
        // Tested after the append, so the text can end up to one buffer above the limit.
        if (strOut.size() > kMaxCookieFile) break;
    }
    ::close(fd);
    return true;
}

struct stRequest_t {
    bool bSecure = false;
    std::string strHost;  // lower case, no port
    std::string strPath;  // starts with '/'
};

// Fills `req` and returns true only for http and https URLs with a host. The path excludes query
// and fragment, and is "/" when the URL has none.
bool ParseRequestUrl(std::string_view url, stRequest_t& req) {
    size_t nScheme = url.find("://");
    if (nScheme == std::string_view::npos) return false;
    std::string strScheme = LowerText(url.substr(0, nScheme));
    if (strScheme != "http" && strScheme != "https") return false;
    req.bSecure = strScheme == "https";
    size_t nHost = nScheme + 3;
    size_t nEnd = url.find_first_of("/?#", nHost);
    std::string_view authority =
        url.substr(nHost, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nHost);
    // User information goes before the port is cut, because it may itself hold a ':'; cutting at
    // the first colon would otherwise leave the user name as the host.
    size_t nAt = authority.rfind('@');
    if (nAt != std::string_view::npos) authority.remove_prefix(nAt + 1);
    size_t nColon = authority.find(':');
    if (nColon != std::string_view::npos) authority = authority.substr(0, nColon);
    if (authority.empty()) return false;
    req.strHost = LowerText(authority);
    req.strPath = "/";
    if (nEnd != std::string_view::npos && url[nEnd] == '/') {
        size_t nPathEnd = url.find_first_of("?#", nEnd);
        req.strPath = std::string(url.substr(
            nEnd, nPathEnd == std::string_view::npos ? std::string_view::npos : nPathEnd - nEnd));
    }
    return true;
}

// A leading dot in the cookie's domain switches subdomains on whatever the flag says. The dot
// check at the end keeps matches on label borders: for domain "b.c", host "a.b.c" has '.' at index
// 5 - 3 - 1 = 1 and matches, while "ab.c" has 'a' at index 0 and does not.
bool DomainMatches(const std::string& strHost, std::string strDomain, bool bSubdomains) {
    strDomain = LowerText(strDomain);
    if (!strDomain.empty() && strDomain[0] == '.') {
        strDomain.erase(0, 1);
        bSubdomains = true;
    }
    if (strDomain.empty()) return false;
    if (strHost == strDomain) return true;
    return bSubdomains && strHost.size() > strDomain.size() &&
           strHost.compare(strHost.size() - strDomain.size(), strDomain.size(), strDomain) == 0 &&
           strHost[strHost.size() - strDomain.size() - 1] == '.';
}

// A prefix match that ends on a path segment: cookie path "/a" covers "/a" and "/a/b" but not
// "/ab". A request shorter than the cookie path already fails the compare, so the last index stays
// in range.
bool PathMatches(const std::string& strRequest, const std::string& strCookie) {
    if (strCookie.empty() || strCookie == "/") return true;
    if (strRequest.compare(0, strCookie.size(), strCookie) != 0) return false;
    return strRequest.size() == strCookie.size() || strCookie.back() == '/' ||
           strRequest[strCookie.size()] == '/';
}

struct stCookie_t {
    std::string strPath;
    std::string strPair;
    size_t nOrder;
};

// Empty fields are kept, so a line whose value is empty still yields seven. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t nStart = 0;
    for (;;) {
        size_t nTab = line.find('\t', nStart);
        fields.push_back(line.substr(
            nStart, nTab == std::string_view::npos ? std::string_view::npos : nTab - nStart));
        if (nTab == std::string_view::npos) break;
        nStart = nTab + 1;
    }
    return fields;
}

}  // namespace

void CookieStore::SetCookieFilePath(std::string_view gbkPath) {
    std::lock_guard<std::mutex> guard(g_pathLock);
    g_strPath = std::string(gbkPath);
}

std::string CookieStore::GetCookieFilePath() {
    std::lock_guard<std::mutex> guard(g_pathLock);
    return g_strPath.empty() ? DefaultPath() : g_strPath;
}

std::string CookieStore::CookiesForUrl(const char* szUrl, const char* szName) {
    stRequest_t req;
    if (szUrl == nullptr || !ParseRequestUrl(szUrl, req)) return std::string();
    std::string strFile;
    if (!ReadFile(GetCookieFilePath(), strFile)) return std::string();

    const int64_t llNow = static_cast<int64_t>(std::time(nullptr));
    std::vector<stCookie_t> cookies;
    size_t nPos = 0;
    while (nPos < strFile.size()) {
        size_t nEol = strFile.find('\n', nPos);
        if (nEol == std::string::npos) nEol = strFile.size();
        std::string_view line(strFile.data() + nPos, nEol - nPos);
        nPos = nEol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        static const char kHttpOnly[] = "#HttpOnly_";
        // This test comes before the one for '#', or prefixed cookie lines would be skipped as
        // comments.
        if (line.compare(0, sizeof(kHttpOnly) - 1, kHttpOnly) == 0)
            line.remove_prefix(sizeof(kHttpOnly) - 1);
        else if (line.empty() || line[0] == '#')
            continue;

        std::vector<std::string_view> f = SplitTabs(line);
        if (f.size() != 7) continue;
        std::string_view name = f[5], value = f[6];
        // The result is joined with "; " and "=", so a ';' in either part or a '=' in the name
        // would make it ambiguous. A '=' inside the value is allowed.
        if (HasControlByte(name) || HasControlByte(value) ||
            name.find_first_of(";=") != std::string_view::npos ||
            value.find(';') != std::string_view::npos) {
            continue;
        }
        // Names are compared with case; a null or empty szName selects every name.
        if (szName != nullptr && szName[0] != '\0' && name != szName) continue;
        bool bSubdomains = LowerText(f[1]) == "true";
        bool bSecure = LowerText(f[3]) == "true";
        if (!DomainMatches(req.strHost, std::string(f[0]), bSubdomains)) continue;
        std::string strPath(f[2]);
        if (!PathMatches(req.strPath, strPath)) continue;
        if (bSecure && !req.bSecure) continue;
        // The field is a view without a terminating NUL, so it is copied for strtoll. An expiry of
        // 0 means the cookie does not expire, and one equal to the current second still counts as
        // valid.
        int64_t llExpiry = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
        if (llExpiry != 0 && llExpiry < llNow) continue;
        // A cookie without a name is sent as its bare value, with no '='.
        std::string strPair =
            name.empty() ? std::string(value) : std::string(name) + "=" + std::string(value);
        cookies.push_back({strPath, strPair, cookies.size()});
    }
    // Paths "/", "/a/b" and "/a" come out as "/a/b", "/a", "/". The stable sort keeps file order
    // among paths of equal length.
    std::stable_sort(cookies.begin(), cookies.end(), [](const stCookie_t& a, const stCookie_t& b) {
        return a.strPath.size() > b.strPath.size();
    });
    std::string strResult;
    for (const stCookie_t& cookie : cookies) {
        if (!strResult.empty()) strResult += "; ";
        strResult += cookie.strPair;
    }
    return strResult;
}

bool CookieStore::GetCookie(const char* szUrl, const char* szName, char* szData, uint32_t* pSize,
                            ECookieError* pError) {
    // Stands in for a missing pError, so the code below can store a result unconditionally.
    ECookieError eDummy;
    if (pError == nullptr) pError = &eDummy;
    if (szUrl == nullptr || pSize == nullptr) {
        *pError = COOKIE_INVALID_PARAMETER;
        return false;
    }
    std::string strCookie = CookiesForUrl(szUrl, szName);
    if (strCookie.empty()) {
        *pError = COOKIE_NOT_FOUND;
        return false;
    }
    // Counts the NUL: "a=1" needs 4.
    uint32_t uiNeeded = static_cast<uint32_t>(strCookie.size() + 1);
    // A caller can ask for the size with a null buffer and call again. The file is read anew each
    // time, so the second call may need more room and fail here again.
    if (szData == nullptr || *pSize < uiNeeded) {
        *pSize = uiNeeded;
        *pError = COOKIE_INSUFFICIENT_BUFFER;
        return false;
    }
    std::memcpy(szData, strCookie.c_str(), uiNeeded);
    *pSize = uiNeeded;
    *pError = COOKIE_OK;
    return true;
}

}  // namespace kitholm
