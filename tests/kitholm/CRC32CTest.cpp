#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "hash/CRC32C.h"

// The values of RFC 3720's examples, on the instruction and on the table, in
// one run and cut anywhere.
TEST(CRC32C, GivesTheKnownValuesOnEveryPath) {
    std::string ascending, descending;
    for (int i = 0; i < 32; ++i) {
        ascending.push_back(static_cast<char>(i));
        descending.push_back(static_cast<char>(31 - i));
    }
    const struct {
        std::string Bytes;
        uint32_t Crc;
    } cases[] = {
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
        {ascending, 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
        {"", 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes.size());
        EXPECT_EQ(kitholm::CRC32C(c.Bytes.data(), c.Bytes.size()), c.Crc);
        EXPECT_EQ(kitholm::CRC32CByTable(c.Bytes.data(), c.Bytes.size()), c.Crc);
        for (size_t cut = 0; cut <= c.Bytes.size(); ++cut) {
            const uint32_t head = kitholm::CRC32C(c.Bytes.data(), cut);
            EXPECT_EQ(kitholm::CRC32C(c.Bytes.data() + cut, c.Bytes.size() - cut, head), c.Crc);
        }
    }
    // Every length and alignment of the instruction's word loop and its tail.
    std::string text(300, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + 7);
    for (size_t from = 0; from < 9; ++from)
        for (size_t length = 0; from + length <= text.size(); length += 13)
            EXPECT_EQ(kitholm::CRC32C(text.data() + from, length),
                      kitholm::CRC32CByTable(text.data() + from, length));
}
