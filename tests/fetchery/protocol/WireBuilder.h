#pragma once
// Hand-written wire bytes for the protocol tests, so expectations never come
// from the code under test.

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline Bytes Item(uint32_t tag, const Bytes& value) {
    Bytes b;
    Put32(b, tag);
    Put32(b, uint32_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

inline Bytes Text(uint32_t tag, const std::string& s) {
    return Item(tag, Bytes(s.begin(), s.end()));
}

inline Bytes U32(uint32_t tag, uint32_t v) {
    Bytes value;
    Put32(value, v);
    return Item(tag, value);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

inline Bytes Header(uint32_t f1, uint32_t f2, uint32_t requestId, uint32_t f4, uint32_t cmd) {
    return Item(1, Cat({U32(1, f1), U32(2, f2), U32(3, requestId), U32(4, f4), U32(5, cmd)}));
}

// magic, total length, then the items.
inline Bytes Message(uint32_t magic, const Bytes& items) {
    Bytes b;
    Put32(b, magic);
    Put32(b, uint32_t(items.size() + 8));
    b.insert(b.end(), items.begin(), items.end());
    return b;
}

}  // namespace wire
