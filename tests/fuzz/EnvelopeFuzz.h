#pragma once
// Parses bytes as one message of a family, then builds the parsed header and
// content again into a fresh buffer. An odd first byte feeds the rest raw;
// otherwise the rest becomes the content items of a message whose envelope
// and header are valid, so the command parsers see most of the inputs.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzenv {
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
}  // namespace fuzzenv

template <class Message, class Header, class Content, size_t N>
int FuzzEnvelope(const uint8_t* data, size_t size, uint32_t magic, const uint32_t (&codes)[N]) {
    if (size < 2 || size > 8192) return 0;
    std::vector<uint8_t> buf;
    if (data[0] & 1) {
        buf.assign(data + 1, data + size);
    } else {
        const uint32_t cmd = codes[data[1] % N];
        const uint32_t contentLength = uint32_t(size - 2);
        fuzzenv::Put32(buf, magic);
        fuzzenv::Put32(buf, 84 + contentLength);
        fuzzenv::Put32(buf, 1);
        fuzzenv::Put32(buf, 60);
        const uint32_t fields[5] = {1, 121, 7, 0, cmd};
        for (uint32_t tag = 1; tag <= 5; ++tag) {
            fuzzenv::Put32(buf, tag);
            fuzzenv::Put32(buf, 4);
            fuzzenv::Put32(buf, fields[tag - 1]);
        }
        fuzzenv::Put32(buf, 2);
        fuzzenv::Put32(buf, contentLength);
        buf.insert(buf.end(), data + 2, data + size);
    }
    Message msg(buf.empty() ? nullptr : buf.data(), uint32_t(buf.size()));
    if (msg.Parse() != 0) return 0;
    (void)msg.GetContentPointer();
    (void)msg.GetContentLength();
    Header* header = msg.GetHeader();
    Content* content = msg.GetContent();
    if (header == nullptr || content == nullptr) return 0;
    Message out(5012);
    out.Build(header, content);
    return 0;
}
