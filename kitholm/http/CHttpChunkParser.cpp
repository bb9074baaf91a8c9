/*
 * Decodes a chunked HTTP body from an ACE message block, handing the data to a sink piece by
 * piece, and has two helpers for HTTP heads: one finds the end, the other masks credentials for
 * logs. A parser call delivers at most one piece. CHUNK_CONTINUE means the current chunk is
 * complete and the next call can go on, CHUNK_NEED_MORE that bytes must be appended to the block
 * first. m_nChunkLeft carries the undelivered rest of a chunk between calls.
 */
#include "http/CHttpChunkParser.h"

#include <cstring>
#include <string>

#include <ace/Message_Block.h>

#include "log/CLogger.h"

namespace kitholm {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Moves the unread bytes to the start of the block.
void Compact(ACE_Message_Block& block) {
    // Gives the space before the read pointer back to the writer; the ranges can overlap, hence
    // memmove.
    size_t nLeft = block.length();
    if (block.rd_ptr() != block.base()) {
        std::memmove(block.base(), block.rd_ptr(), nLeft);
        block.rd_ptr(block.base());
        block.wr_ptr(block.base() + nLeft);
    }
}

const char* FindCrLf(const char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') return p + i;
    }
    return nullptr;
}

// Has no length to check, so the caller must make sure that p holds at least as many bytes as the
// prefix.
bool StartsWithNoCase(const char* p, const char* szPrefix) {
    for (; *szPrefix != '\0'; ++p, ++szPrefix) {
        char a = *p, b = *szPrefix;
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

// Works line by line: "cookie: a=b" comes out as "Cookie: ****", in the table's spelling and with
// its line ending kept.
std::string HttpHeadForLog(const char* pHead, size_t nLength) {
    static const char* const szHidden[] = {
        "Proxy-Authorization:", "Authorization:", "Cookie:", "Set-Cookie:"};
    std::string strOut;
    const char* p = pHead;
    const char* pEnd = pHead + nLength;
    while (p < pEnd) {
        const char* pEol = p;
        while (pEol < pEnd && *pEol != '\n') ++pEol;
        const char* szName = nullptr;
        for (const char* sz : szHidden) {
            if (static_cast<size_t>(pEol - p) >= std::strlen(sz) && StartsWithNoCase(p, sz))
                szName = sz;
        }
        if (szName != nullptr) {
            strOut += szName;
            strOut += " ****";
            if (pEol > p && pEol[-1] == '\r') strOut += '\r';
        } else {
            strOut.append(p, static_cast<size_t>(pEol - p));
        }
        if (pEol < pEnd) strOut += '\n';
        p = pEol + 1;
    }
    return strOut;
}

// A result of 0 can only mean that no blank line was found, as a match gives at least 4.
size_t FindHttpHeadEnd(const char* p, size_t n) {
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i + 4;
    }
    return 0;
}

int CHttpChunkParser::ParseChunkInBuffer(ACE_Message_Block& block, IDataSink& sink) {
    const char* p = block.rd_ptr();
    size_t nHave = block.length();
    size_t nTake = 0;
    int nResult = CHUNK_CONTINUE;

    // A positive rest means the block starts inside chunk data, which must not be searched for a
    // size line.
    if (m_nChunkLeft > 0) {
        if (nHave == 0) return CHUNK_NEED_MORE;
        if (nHave >= static_cast<size_t>(m_nChunkLeft)) {
            nTake = static_cast<size_t>(m_nChunkLeft);
            m_nChunkLeft = 0;
            nResult = CHUNK_CONTINUE;
        } else {
            nTake = nHave;
            m_nChunkLeft -= static_cast<int32_t>(nHave);
            nResult = CHUNK_NEED_MORE;
        }
    } else {
        // The look at p[0] and p[1] below needs this minimum to be at least 2.
        if (nHave < MIN_CHUNK_PARSESIZE) {
            if (block.space() <= MIN_CHUNK_PARSESIZE) {
                Compact(block);
                KH_LOG(LOG_LEVEL_MSG, "pBlock Chunk Data when space %d <= MIN_CHUNK_PARSESIZE",
                       static_cast<int>(block.space()));
            }
            KH_LOG(LOG_LEVEL_MSG, "need read more data when length %d < MIN_CHUNK_PARSESIZE",
                   static_cast<int>(nHave));
            return CHUNK_NEED_MORE;
        }
        // The CRLF that ends the previous chunk's data comes before the size line.
        size_t nSearchFrom = (p[0] == '\r' && p[1] == '\n') ? 2 : 0;
        // Searching from p would find that leading CRLF and take an empty line for the size line.
        const char* pEol = FindCrLf(p + nSearchFrom, nHave - nSearchFrom);
        if (pEol == nullptr) {
            // A size line that fills the whole buffer never ends: refuse it.
            if (block.space() == 0 && block.rd_ptr() == block.base()) return CHUNK_BAD;
            Compact(block);
            return CHUNK_NEED_MORE;
        }
        const char* q = p;
        while (q < pEol && IsLineSpace(*q)) ++q;
        int64_t llSize = 0;
        int nDigits = 0;
        // "1a;x" gives 1, then 1 * 16 + 10 = 26, and stops at the semicolon, so chunk extensions
        // are ignored.
        for (; q < pEol && HexValue(*q) >= 0; ++q, ++nDigits) {
            llSize = llSize * 16 + HexValue(*q);
            if (llSize > MAX_CHUNK_SIZE) break;
        }
        // No digits at all would read as the last chunk and end a body early.
        if (nDigits == 0 || llSize > MAX_CHUNK_SIZE) return CHUNK_BAD;
        KH_LOG(LOG_LEVEL_MSG, "Detect chunk size: %d", static_cast<int>(llSize));
        // The zero-size line and whatever follows it stay unread in the block.
        if (llSize == 0) return CHUNK_LAST;
        block.rd_ptr(const_cast<char*>(pEol) + 2);
        p = block.rd_ptr();
        nHave = block.length();
        if (nHave >= static_cast<size_t>(llSize)) {
            nTake = static_cast<size_t>(llSize);
            nResult = CHUNK_CONTINUE;
        } else {
            nTake = nHave;
            // A chunk of 1000 with 300 bytes at hand delivers 300 and leaves 700 for later calls.
            m_nChunkLeft = static_cast<int32_t>(llSize - static_cast<int64_t>(nHave));
            nResult = CHUNK_NEED_MORE;
        }
    }

    if (nTake > 0) {
        // The sink gets a pointer into the block, so it must run before Compact moves the bytes.
        // They count as consumed even when it returns a nonzero code, which replaces the parser's
        // result.
        int nSink = sink.OnChunkData(p, nTake);
        block.rd_ptr(nTake);
        Compact(block);
        if (nSink != 0) return nSink;
    } else {
        Compact(block);
    }
    return nResult;
}

}  // namespace kitholm
