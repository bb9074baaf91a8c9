/*
 * Finds where an FTP reply ends in a buffer that may still be filling, and reads numbers out of a
 * finished one. FtpReplyLength does the framing and FtpSkipTransferEnd repeats it over successive
 * replies. The two parse functions look only at the text after the code, so the caller has to know
 * beforehand which reply it holds. No state is kept between calls: an unfinished reply is scanned
 * again from its start when more bytes have come.
 */
#include "ftpconnection/FtpReply.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Position of the CR LF at or after `i`, or n.
size_t FindCrLf(const char* p, size_t n, size_t i) {
    for (; i + 1 < n; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') return i;
    }
    return n;
}

bool ReadNumber(const char* p, size_t n, size_t& i, uint64_t& ull) {
    if (i >= n || !IsDigit(p[i])) return false;
    ull = 0;
    for (; i < n && IsDigit(p[i]); ++i) {
        // Stops before the multiplication can wrap: the largest value let through,
        // 1844674407370955160, grows to at most 18446744073709551609.
        if (ull > (UINT64_MAX - 9) / 10) return false;
        ull = ull * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    return true;
}

}  // namespace

size_t FtpReplyLength(const char* p, size_t n, int* pnCode) {
    size_t nDigits = 0;
    while (nDigits < n && nDigits < 3 && IsDigit(p[nDigits])) ++nDigits;
    if (nDigits != 3 || n < 4) return 0;
    // A code followed by a hyphen opens a multi-line reply; it ends with the
    // line that begins with the same code and a space.
    for (size_t nLine = 0; nLine < n;) {
        const size_t nEol = FindCrLf(p, n, nLine);
        if (nEol == n) return 0;
        // The final line needs a space in fourth place. In "213-a\r\n213 b\r\n" the first line has
        // a hyphen there, the second one matches at 7, and the result is 12 + 2 = 14.
        if (nLine + 4 <= nEol && p[nLine] == p[0] && p[nLine + 1] == p[1] &&
            p[nLine + 2] == p[2] && p[nLine + 3] == ' ') {
            if (pnCode != nullptr) *pnCode = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
            return nEol + 2;
        }
        nLine = nEol + 2;
    }
    return 0;
}

const char* FtpSkipTransferEnd(const char* p, size_t n, size_t* pnRest, int* pnCode) {
    for (;;) {
        int nCode = 0;
        const size_t nReply = FtpReplyLength(p, n, &nCode);
        if (nReply == 0) return nullptr;
        if (nCode != 226 && nCode != 426) {
            *pnRest = n;
            *pnCode = nCode;
            return p;
        }
        // nReply is above 0 here, so each round shortens the text and the loop ends.
        p += nReply;
        n -= nReply;
    }
}

bool FtpParsePasvPort(const char* p, size_t n, uint16_t* pusPort) {
    size_t i = 0;
    while (i < n && p[i] != '(') ++i;
    if (i == n) return false;
    ++i;
    uint64_t aull[6] = {};
    for (int k = 0; k < 6; ++k) {
        while (i < n && p[i] == ' ') ++i;
        if (!ReadNumber(p, n, i, aull[k]) || aull[k] > 255) return false;
        while (i < n && p[i] == ' ') ++i;
        const char cWant = k < 5 ? ',' : ')';
        if (i >= n || p[i] != cWant) return false;
        ++i;
    }
    // "(10,0,0,1,4,1)" gives 4 * 256 + 1 = 1025. With both parts at most 255 the result cannot
    // pass 65535, so the cast loses nothing.
    const uint64_t ullPort = aull[4] * 256 + aull[5];
    if (ullPort == 0) return false;
    *pusPort = static_cast<uint16_t>(ullPort);
    return true;
}

bool FtpParseSizeReply(const char* p, size_t n, uint64_t* pullSize) {
    size_t i = 0;
    while (i < n && p[i] != ' ') ++i;
    // Without a space this moves i past n, which ReadNumber refuses by its own range check.
    ++i;
    uint64_t ull = 0;
    if (!ReadNumber(p, n, i, ull)) return false;
    *pullSize = ull;
    return true;
}

bool FtpArgumentIsSafe(const char* sz) {
    for (; *sz != '\0'; ++sz) {
        if (*sz == '\r' || *sz == '\n') return false;
    }
    return true;
}
