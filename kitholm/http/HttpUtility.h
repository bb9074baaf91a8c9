#pragma once
// HTTP request-head writer, cookie lookup, Base64 and host lookup for the
// engines' HTTP connections and SOCKS handshakes. No shared state; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// Writes one HTTP/1.1 GET request head, NUL-terminated, into szOut (nOutSize
// bytes): request line, Host, Accept, Referer (when given and not empty),
// Cookie (from the cookie store for "http://" + host), User-Agent,
// "Range: bytes=<start>-", Cache-Control, Pragma, Proxy-Authorization (Basic,
// when bProxyAuth) and "Connection: Keep-Alive", each ending in CR LF, then
// the empty line. The Host field and a proxy's request line carry ":port"
// when usPort is neither 0 nor 80. Control bytes and blanks in the path, and
// control bytes in the referer, are written escaped ("%0d"); a cookie holding
// a control byte is left out. Returns false (szOut empty) when the host is
// empty or holds a control byte or blank, or when the head does not fit.
bool BuildHttpGetRequest(const char* szHost, uint16_t usPort, const char* szPath, char* szOut,
                         size_t nOutSize, int64_t llRangeStart, bool bViaProxy, bool bProxyAuth,
                         const char* szProxyUser, const char* szProxyPassword,
                         const char* szReferer);

// Asks the cookie store for the cookies of the URL. True with the cookie text
// in strCookie and the size the store reports (text plus NUL) in uiLength;
// false when there is none. Logs the URL without its password, never the cookie.
bool GetUrlCookie(const char* szUrl, std::string& strCookie, uint32_t& uiLength);

// Standard Base64 (RFC 4648, '=' fill, no line breaks), NUL-terminated. szOut
// must hold 4 characters for every 3 input bytes or part of them, plus the NUL.
// Returns the number of characters written without the NUL.
size_t Base64Encode(char* szOut, const uint8_t* pIn, size_t nLength);

// The four numbers of the host's IPv4 address, for the SOCKS handshakes. A
// dotted address (as inet_pton reads it) is split as it stands; any other
// text that is made only of digits and dots ("10.0.25", "10.0.0.300") is
// refused; everything else is looked up as a name, whatever bResolve says (a
// name may begin with a digit). Blocks while the resolver works.
bool host2ip(bool bResolve, const char* szHost, uint16_t& usIP1, uint16_t& usIP2, uint16_t& usIP3,
             uint16_t& usIP4);

// True when the first character is an ASCII letter.
bool IsAlphaChar(const char* szText);

// The free-standing response-head check: error flag, success flag (2xx), file
// size for a success (-1 when the head gives none) and, for 300..307, the
// whole redirect target in strLocation.
void ParseHttpResponseHead(const char* szHead, bool& bError, bool& bSuccess, int32_t& nSize,
                           std::string& strLocation);
