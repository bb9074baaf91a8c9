// A chunked body fed to the connection's chunk parser in reads of random
// sizes through a small block. An even byte 0 turns the rest into a valid
// chunked body (sizes, extensions and data from the input) that must decode
// to exactly its data; an odd one feeds the rest as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <ace/Message_Block.h>

#include "FuzzQuietLog.h"
#include "http/CHttpChunkParser.h"

namespace {

class CCollectSink : public kitholm::CHttpChunkParser::IDataSink {
public:
    int OnChunkData(const char* pData, size_t nLength) override {
        if (nLength == 0) __builtin_trap();
        m_str.append(pData, nLength);
        return 0;
    }
    std::string m_str;
};

// Read sizes from a small generator, so that one input always splits alike.
class CSplits {
public:
    explicit CSplits(uint32_t uiSeed) : m_ui(uiSeed | 1) {}
    size_t Next() {
        m_ui ^= m_ui << 13;
        m_ui ^= m_ui >> 17;
        m_ui ^= m_ui << 5;
        return 1 + m_ui % 40;
    }

private:
    uint32_t m_ui;
};

int Decode(const std::string& strWire, size_t nBlock, uint32_t uiSeed, std::string& strBody) {
    ACE_Message_Block block(nBlock);
    kitholm::CHttpChunkParser parser;
    CCollectSink sink;
    CSplits splits(uiSeed);
    size_t nPos = 0;
    int r = kitholm::CHttpChunkParser::CHUNK_NEED_MORE;
    for (;;) {
        while ((r = parser.ParseChunkInBuffer(block, sink)) == kitholm::CHttpChunkParser::CHUNK_CONTINUE) {
        }
        if (r != kitholm::CHttpChunkParser::CHUNK_NEED_MORE) break;
        if (nPos >= strWire.size()) break;
        // Asking for more with a full block would stall the connection for good.
        if (block.space() == 0) __builtin_trap();
        size_t n = std::min({splits.Next(), strWire.size() - nPos, block.space()});
        block.copy(strWire.data() + nPos, n);
        nPos += n;
    }
    if (sink.m_str.size() > strWire.size()) __builtin_trap();
    strBody = sink.m_str;
    return r;
}

// A valid chunked body from the input: per chunk a length byte, an options
// byte (leading zeros, upper-case digits, an extension) and the data.
std::string Encode(const uint8_t* p, size_t n, std::string& strData) {
    std::string strWire;
    size_t i = 0;
    while (i + 2 <= n) {
        size_t nLen = p[i];
        const uint8_t uiOpt = p[i + 1];
        i += 2;
        nLen = std::min(nLen, n - i);
        if (nLen == 0) continue;
        char szSize[16];
        std::snprintf(szSize, sizeof(szSize), (uiOpt & 1) ? "%0*zX" : "%0*zx",
                      int(1 + (uiOpt >> 1 & 3)), nLen);
        strWire += szSize;
        if (uiOpt & 8) strWire += ";ext=" + std::to_string(uiOpt >> 4);
        strWire += "\r\n";
        strWire.append(reinterpret_cast<const char*>(p + i), nLen);
        strWire += "\r\n";
        strData.append(reinterpret_cast<const char*>(p + i), nLen);
        i += nLen;
    }
    strWire += "0\r\n\r\n";
    return strWire;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

// Byte 0: the mode and the block size; byte 1: the read sizes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const size_t nBlock = 24 + (data[0] >> 1) % 64;
    const uint32_t uiSeed = 0x9E3779B9u * (data[1] + 1u);
    std::string strBody;
    if (data[0] & 1) {
        std::string strWire(reinterpret_cast<const char*>(data) + 2, size - 2);
        int r = Decode(strWire, nBlock, uiSeed, strBody);
        if (r < kitholm::CHttpChunkParser::CHUNK_CONTINUE || r > kitholm::CHttpChunkParser::CHUNK_BAD)
            __builtin_trap();
        return 0;
    }
    std::string strData;
    std::string strWire = Encode(data + 2, size - 2, strData);
    if (Decode(strWire, nBlock, uiSeed, strBody) != kitholm::CHttpChunkParser::CHUNK_LAST)
        __builtin_trap();
    if (strBody != strData) __builtin_trap();
    return 0;
}
