#pragma once
// The engines' cookie store: a cookie file in the Netscape "cookies.txt" format
// (domain, include-subdomains flag, path, secure flag, expiry, name, value,
// separated by tabs; "#HttpOnly_" before a domain is allowed). By default it
// is "cfg/cookies.txt" in the program's folder (kitholm::ProgramFolder).
// The file is read on each call, so a browser may update it at any time.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace kitholm {

class CookieStore {
public:
    enum ECookieError {
        COOKIE_OK = 0,
        COOKIE_INVALID_PARAMETER,
        COOKIE_NOT_FOUND,            // no cookie applies to the URL (or no cookie file)
        COOKIE_INSUFFICIENT_BUFFER,  // *pSize holds the size needed
    };

    // Same call shape as the browser store's cookie query. Writes "name=value"
    // pairs joined by "; " for the URL (scheme http or https; secure cookies
    // only for https; expired ones skipped; longer paths first), or only the
    // cookie named szName when it is given. *pSize holds the buffer size on
    // entry and receives the size of the text including its NUL; a null or
    // too small buffer fails with COOKIE_INSUFFICIENT_BUFFER. Cookies whose
    // name or value holds a control byte are ignored.
    static bool GetCookie(const char* szUrl, const char* szName, char* szData, uint32_t* pSize,
                          ECookieError* pError);

    // Replaces the cookie file (GBK path); an empty path restores the default.
    static void SetCookieFilePath(std::string_view gbkPath);
    static std::string GetCookieFilePath();

    // The cookie text for the URL ("" when none applies); for callers and tests.
    static std::string CookiesForUrl(const char* szUrl, const char* szName);
};

}  // namespace kitholm
