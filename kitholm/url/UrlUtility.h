#pragma once
// Free functions on URL texts (8-bit GBK). They keep no state and may run in
// any thread. Every output is a caller's fixed buffer; only
// DecodeHtmlNumericRefs allocates.

#include <cstddef>
#include <cstdint>
#include <string>

// Escape flags; callers may combine them.
enum {
    URLFLAG_UNESCAPE = 0x001,   // url_addr: unescape components after parsing / the built text
    URLFLAG_NO_ENCODE = 0x002,  // escape nothing, no canonical handling
    URLFLAG_DECODE = 0x004,     // decode "%hh" while copying
    URLFLAG_NO_DOT_SEGMENTS = 0x008,  // leave "." and ".." segments alone
    URLFLAG_SPACES_ONLY = 0x010,      // of the unsafe bytes, escape only the space
    URLFLAG_QUERY_RAW = 0x020,        // from the first '?' or '#' on, copy unchanged
    URLFLAG_ESCAPE_PERCENT = 0x040,   // escape '%' too
    URLFLAG_CANONICAL = 0x080,        // '\' to '/', dot segments, "file" scheme handling
    URLFLAG_COMBINE =
        0x100,  // with CANONICAL: '\' to '/' before any ':' too; ".." may climb to the start
    URLFLAG_NONPRINTABLE_ONLY = 0x200,  // of the unsafe bytes, escape only those outside 33..126
};

// Copies szIn into szOut (a different buffer of uiCapacity bytes) under the
// flags. *pLength, when given, receives the length the whole result needs with
// its NUL, also when it did not fit. False when the result does not fit; the
// output then holds what was written so far.
bool UrlEscape(const char* szIn, char* szOut, uint32_t* pLength, uint32_t uiCapacity,
               uint32_t uiFlags);

// Replaces each '%' and the two hexadecimal digits after it by one byte; a '%'
// not followed by two hexadecimal digits is copied as it stands. Fails when a
// '%' has fewer than two characters after it (the copy stops there) or the
// result does not fit. szIn and szOut may be the same buffer. *pLength
// receives the counted length with its NUL.
bool UrlUnescape(const char* szIn, char* szOut, uint32_t* pLength, uint32_t uiCapacity);

// UrlEscape with URLFLAG_CANONICAL added (capacity from *pCapacity, which
// receives the needed length), then DecodeHtmlNumericRefs in place. Fails, as
// an unusable URL, when the result holds a control byte (below 0x20, or 0x7F),
// so that a decoded "&#13;&#10;" never reaches a request line.
bool UrlCanonicalize(const char* szIn, char* szOut, uint32_t* pCapacity, uint32_t uiFlags);

// Appends szRelative to szBase (a '/' between them unless the base is empty or
// ends in '/') and escapes the result with URLFLAG_CANONICAL | URLFLAG_COMBINE
// added. No other resolution of relative references: an absolute relative
// part is still appended. Fails for a base of more than 2,047 characters or a
// joined text of more than 2,046; when the joined text does not fit below the
// capacity, *pCapacity receives its length.
bool UrlCombine(const char* szBase, const char* szRelative, char* szOut, uint32_t* pCapacity,
                uint32_t uiFlags);

// Replaces every "&#" decimal ";" reference by the character it numbers (its
// low 16 bits as one UTF-16 unit; 0 ends the text there), through UTF-16 and
// CP936. An "&#" with no ';' after it is dropped. The result goes into *ppOut
// when ppOut is given (a buffer at least as long as szText with its NUL), else
// into szText itself; it is never longer than szText. A text without "&#" is
// left unchanged. Returns the result's length (0 for a null text). The work
// buffer is accepted for the callers' call shape and not needed.
int DecodeHtmlNumericRefs(char* szText, char** ppOut, char16_t* pWork, uint32_t uiWorkSize);

// The URL text as log lines may show it: the password of "scheme://user:password@host"
// is replaced by "***". The cookie store and connections log URLs only through this.
std::string UrlForLog(const char* szUrl);
