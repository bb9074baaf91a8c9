#pragma once
// The wire side of an HTTP/1.1 chunked body and of a response head: takes
// bytes, decides nothing about pieces, pages or connections. Used by the HTTP
// connections of both engines on their process threads; each connection keeps
// its own parser.

#include <cstddef>
#include <cstdint>
#include <string>

class ACE_Message_Block;

namespace kitholm {

class CHttpChunkParser {
public:
    // Results of ParseChunkInBuffer.
    enum {
        CHUNK_CONTINUE = 0,   // a step was taken; call again
        CHUNK_NEED_MORE = 1,  // the buffer holds no further complete step
        CHUNK_LAST = 2,       // the last chunk ("0" size line) was reached
        CHUNK_BAD = 3,        // a size line that is not a usable size
    };
    // Fewer unread bytes than this are never parsed as a size line.
    enum { MIN_CHUNK_PARSESIZE = 5 };
    // Sizes above this are refused: a chunk longer than a file may be is a
    // broken or hostile stream.
    static constexpr int64_t MAX_CHUNK_SIZE = 0x7FFFFFFF;

    // Receives chunk data bytes, which stay valid only during the call. A
    // non-zero answer ends the parse step with that answer.
    class IDataSink {
    public:
        virtual ~IDataSink() = default;
        virtual int OnChunkData(const char* pData, size_t nLength) = 0;
    };

    // Back to "a size line is expected".
    void Reset() { m_nChunkLeft = 0; }

    // One step over the unread bytes of `block`: inside a chunk, hands up to
    // the rest of the chunk to the sink; at a size line, reads the size and
    // hands what of the chunk is there. Consumed bytes are removed and the
    // unread rest moved to the start of the block. Returns a CHUNK_ value or
    // the sink's non-zero answer.
    int ParseChunkInBuffer(ACE_Message_Block& block, IDataSink& sink);

    // Bytes of the current chunk still to come; 0 while a size line is expected.
    int32_t m_nChunkLeft = 0;
};

// Length of the response head at the start of [p, p+n) including its
// "\r\n\r\n", or 0 when the empty line has not arrived.
size_t FindHttpHeadEnd(const char* p, size_t n);

// The head for the log: the values of Authorization, Proxy-Authorization,
// Cookie and Set-Cookie lines replaced by "****".
std::string HttpHeadForLog(const char* pHead, size_t nLength);

}  // namespace kitholm
