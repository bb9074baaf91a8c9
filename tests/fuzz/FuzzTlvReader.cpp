// Reads arbitrary bytes as TLV items with every reader, following nests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/CMessage.h"

namespace {
// Tries four tags at this level and follows each value found as a nested message; depth stops at 4
// and repeats at 64 per tag, which bounds the recursion.
void Walk(uint8_t* data, uint32_t size, int depth) {
    CMessage msg;
    if (msg.init(size, data) != 0) return;
    uint32_t tags[4] = {0, 1, 2, 4};
    // Lets the input pick a tag: first byte 0x12 and last byte 0x01 give 0x112. Below four bytes
    // the tag stays 4.
    if (size >= 4) tags[3] = uint32_t(data[0]) | uint32_t(data[size - 1]) << 8;
    for (uint32_t tag : tags) {
        uint32_t length = 0;
        uint8_t* value = nullptr;
        int found = msg.GetByTag(tag, &length, &value);
        for (int n = 0; found == 0 && n < 64; ++n) {
            // The volatile read of the last byte makes a length reaching past the buffer visible
            // to a sanitizer.
            volatile uint8_t sink = length > 0 ? value[length - 1] : 0;
            (void)sink;
            if (depth < 4 && length > 0) Walk(value, length, depth + 1);
            found = msg.GetNextBySameTag(tag, &length, &value);
        }
        uint8_t copy[64];
        uint32_t copySize = sizeof(copy);
        msg.GetStrValueByTag(tag, &copySize, copy);
        // Passed by pointer, so the capacity is set again before the second call.
        copySize = sizeof(copy);
        msg.GetStrValueNextBySameTag(tag, &copySize, copy);
        uint32_t u = 0;
        int32_t i = 0;
        float f = 0;
        double d = 0;
        char c = 0;
        msg.GetUIntValueByTag(tag, &u);
        msg.GetUIntValueNextBySameTag(tag, &u);
        msg.GetIntValueByTag(tag, &i);
        msg.GetFloatValueByTag(tag, &f);
        msg.GetDoubleValueNextBySameTag(tag, &d);
        msg.GetCharValueByTag(tag, &c);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    std::vector<uint8_t> buf(data, data + size);
    Walk(buf.data(), uint32_t(buf.size()), 0);
    // Appending into a buffer of the input's size must stay inside it.
    CMessage writer;
    // For 12 input bytes the two values take 6 and 4, leaving 2 for everything else written.
    std::vector<uint8_t> out(size);
    if (writer.SetBuffer(uint32_t(out.size()), out.data()) == 0) {
        writer.SetNestTag(1);
        writer.SetNestTagValue(2, uint32_t(size / 2), data);
        writer.SetTagValue(3, uint32_t(size / 3), data);
    }
    return 0;
}
