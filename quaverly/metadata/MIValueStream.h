#pragma once
// The tagged value stream of the program's binary files: every value is a tag
// byte and its data, numbers little-endian. Texts are GBK inside the program;
// a text with bytes of 0x80 or more travels as UTF-8. The reader never reads
// past its buffer: every length and count is checked against what remains,
// and a bad tag or a short buffer raises EMIFormatError.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using TDateTime = double;

class EMIFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace mitag {
constexpr uint8_t kInt8 = 0x02;
constexpr uint8_t kInt16 = 0x03;
constexpr uint8_t kInt32 = 0x04;
constexpr uint8_t kShortString = 0x06;
constexpr uint8_t kFalse = 0x08;
constexpr uint8_t kTrue = 0x09;
constexpr uint8_t kLongString = 0x0C;
constexpr uint8_t kDate = 0x11;
constexpr uint8_t kWideString = 0x12;
constexpr uint8_t kInt64 = 0x13;
constexpr uint8_t kUtf8String = 0x14;
}  // namespace mitag

class TMIWriter {
public:
    void WriteInteger(int32_t AValue);
    // At most 2,147,483,647 as an integer, larger ones with tag 0x13.
    void WriteSize(uint32_t AValue);
    void WriteBoolean(bool AValue);
    void WriteDateTime(TDateTime AValue);
    void WriteString(const std::string& AText);
    void WriteBytes(const void* AData, size_t ALength);

    const std::string& Data() const { return m_Data; }
    void Clear() { m_Data.clear(); }

private:
    void WriteTagged(uint8_t ATag, const void* AData, size_t ALength);
    std::string m_Data;
};

class TMIReader {
public:
    TMIReader(const void* AData, size_t ALength);

    int32_t ReadInteger();
    // Also accepts tag 0x13 (the writer's own form of sizes above 2 GiB) when
    // the value fits 32 unsigned bits.
    uint32_t ReadSize();
    bool ReadBoolean();
    TDateTime ReadDateTime();
    std::string ReadString();
    void ReadBytes(void* AOut, size_t ALength);

    size_t Remaining() const { return m_Length - m_Pos; }
    size_t Position() const { return m_Pos; }
    // Steps over ALength bytes; raises when fewer remain.
    void Skip(size_t ALength) { Take(ALength); }

private:
    uint8_t ReadTag();
    const uint8_t* Take(size_t ALength);
    int64_t ReadIntegerOfTag(uint8_t ATag, bool AAllowInt64);

    const uint8_t* m_Data;
    size_t m_Length;
    size_t m_Pos = 0;
};

// CP936 <-> UTF-8 / UTF-16LE; a character that has no form on the other side
// becomes '?'.
std::string GbkToUtf8(const std::string& AText);
std::string Utf8ToGbk(const std::string& AText);
std::string Utf16LeToGbk(const std::string& ABytes);
