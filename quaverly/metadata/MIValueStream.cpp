/*
 * Converts texts between code pages with iconv, and packs values into tagged bytes or unpacks
 * them. The writer picks the narrowest integer form and a string form by content, and appends to
 * one buffer. The reader looks at the tag it meets and fetches its bytes through Take, which
 * checks the bounds and moves the position. Texts with high bytes leave as UTF-8 and come back as
 * CP936 through the same Convert loop. Its iconv descriptors are kept per thread, because a
 * descriptor carries state and cannot serve two threads at once.
 */
#include "quaverly/metadata/MIValueStream.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace {

enum TConversion { kGbkToUtf8, kUtf8ToGbk, kUtf16ToGbk, kConversions };

// One descriptor per conversion and thread, opened once: a store's load reads
// many texts.
class TDescriptors {
public:
    // Runs when the thread ends, since Convert holds this object as a thread_local.
    ~TDescriptors() {
        for (iconv_t cd : m_Open)
            if (cd != kNone) iconv_close(cd);
    }
    iconv_t Get(TConversion AKind) {
        // iconv_open takes the target first and the source second, so a row reads "to, from". The
        // rows must keep the order of TConversion, whose values index both this table and m_Open.
        static const char* const kNames[kConversions][2] = {
            {"UTF-8", "CP936"}, {"CP936", "UTF-8"}, {"CP936", "UTF-16LE"}};
        iconv_t& cd = m_Open[AKind];
        // A descriptor that could not be opened stays kNone, so the next text tries again.
        if (cd == kNone) cd = iconv_open(kNames[AKind][0], kNames[AKind][1]);
        // Whatever an earlier text left, the shift state starts afresh.
        if (cd != kNone) iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    iconv_t m_Open[kConversions] = {kNone, kNone, kNone};
};

// iconv over the whole text; a sequence that cannot be converted costs its
// first unit and gives '?'.
std::string Convert(TConversion AKind, const std::string& AText, size_t AUnit) {
    std::string out;
    if (AText.empty()) return out;
    thread_local TDescriptors descriptors;
    iconv_t cd = descriptors.Get(AKind);
    // Without a converter the text passes through unchanged.
    if (cd == reinterpret_cast<iconv_t>(-1)) return AText;
    char* in = const_cast<char*>(AText.data());
    size_t inLeft = AText.size();
    char buf[1024];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof(buf);
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        // On an error too, the bytes converted before the bad sequence are in buf and must be
        // kept.
        out.append(buf, o - buf);
        if (r == static_cast<size_t>(-1)) {
            // The output buffer is full but the input is fine: iconv has already moved in and
            // inLeft, so the loop goes on from there.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one unit of input.
            size_t skip = AUnit < inLeft ? AUnit : inLeft;
            in += skip;
            // skip is capped at inLeft: with a unit of 2 and one odd byte left it is 1, which
            // keeps the unsigned count from wrapping.
            inLeft -= skip;
            out.push_back('?');
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

bool HasHighByte(const std::string& AText) {
    for (unsigned char c : AText)
        if (c >= 0x80) return true;
    return false;
}

}  // namespace

std::string GbkToUtf8(const std::string& AText) {
    return Convert(kGbkToUtf8, AText, 1);
}
std::string Utf8ToGbk(const std::string& AText) {
    return Convert(kUtf8ToGbk, AText, 1);
}
std::string Utf16LeToGbk(const std::string& ABytes) {
    return Convert(kUtf16ToGbk, ABytes, 2);
}

void TMIWriter::WriteTagged(uint8_t ATag, const void* AData, size_t ALength) {
    m_Data.push_back(static_cast<char>(ATag));
    m_Data.append(static_cast<const char*>(AData), ALength);
}

// 127 takes the tag and one byte, 128 the tag and two, 40000 the tag and four.
void TMIWriter::WriteInteger(int32_t AValue) {
    if (AValue >= -128 && AValue <= 127) {
        int8_t v = static_cast<int8_t>(AValue);
        WriteTagged(mitag::kInt8, &v, 1);
    } else if (AValue >= -32768 && AValue <= 32767) {
        uint16_t v = static_cast<uint16_t>(AValue);
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        WriteTagged(mitag::kInt16, b, 2);
    } else {
        uint32_t v = static_cast<uint32_t>(AValue);
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        WriteTagged(mitag::kInt32, b, 4);
    }
}

void TMIWriter::WriteSize(uint32_t AValue) {
    if (AValue <= 0x7FFFFFFFu) {
        WriteInteger(static_cast<int32_t>(AValue));
        return;
    }
    uint64_t v = AValue;
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    WriteTagged(mitag::kInt64, b, 8);
}

void TMIWriter::WriteBoolean(bool AValue) {
    m_Data.push_back(static_cast<char>(AValue ? mitag::kTrue : mitag::kFalse));
}

void TMIWriter::WriteDateTime(TDateTime AValue) {
    uint64_t bits;
    // The bit pattern is copied to an integer and written by shifts, so the byte order in the
    // stream does not depend on the machine.
    std::memcpy(&bits, &AValue, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(bits >> (8 * i));
    WriteTagged(mitag::kDate, b, 8);
}

void TMIWriter::WriteString(const std::string& AText) {
    auto writeCounted = [this](uint8_t ATag, const std::string& ABytes) {
        // The count is in bytes of the text as written, after conversion, not in characters.
        uint32_t n = static_cast<uint32_t>(ABytes.size());
        uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        WriteTagged(ATag, b, 4);
        m_Data.append(ABytes);
    };
    // Below 0x80 CP936 and UTF-8 agree, so a plain text needs no conversion and can use the
    // shorter forms: 255 bytes fit the one-byte count, 256 need four.
    if (HasHighByte(AText)) {
        writeCounted(mitag::kUtf8String, GbkToUtf8(AText));
    } else if (AText.size() <= 255) {
        uint8_t n = static_cast<uint8_t>(AText.size());
        WriteTagged(mitag::kShortString, &n, 1);
        m_Data.append(AText);
    } else {
        writeCounted(mitag::kLongString, AText);
    }
}

void TMIWriter::WriteBytes(const void* AData, size_t ALength) {
    m_Data.append(static_cast<const char*>(AData), ALength);
}

TMIReader::TMIReader(const void* AData, size_t ALength)
    : m_Data(static_cast<const uint8_t*>(AData)), m_Length(ALength) {}

// Compares with what remains instead of adding to m_Pos, so a huge length cannot wrap around. The
// position stays put when it raises. The pointer leads into the caller's buffer and is valid as
// long as that buffer is.
const uint8_t* TMIReader::Take(size_t ALength) {
    if (ALength > Remaining()) throw EMIFormatError("Unexpected end of data");
    const uint8_t* p = m_Data + m_Pos;
    m_Pos += ALength;
    return p;
}

uint8_t TMIReader::ReadTag() {
    return *Take(1);
}

// The casts to the signed type of the stored width restore the sign: the byte 0xFE read as kInt8
// gives -2, not 254.
int64_t TMIReader::ReadIntegerOfTag(uint8_t ATag, bool AAllowInt64) {
    switch (ATag) {
        case mitag::kInt8:
            return static_cast<int8_t>(*Take(1));
        case mitag::kInt16: {
            const uint8_t* p = Take(2);
            return static_cast<int16_t>(uint16_t(p[0] | p[1] << 8));
        }
        case mitag::kInt32: {
            const uint8_t* p = Take(4);
            return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                        uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        }
        case mitag::kInt64:
            if (AAllowInt64) {
                const uint8_t* p = Take(8);
                uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
                return static_cast<int64_t>(v);
            }
            // A caller that takes no 64-bit value treats this tag as an invalid one.
            [[fallthrough]];
        default:
            throw EMIFormatError("Invalid property value tag " + std::to_string(ATag));
    }
}

int32_t TMIReader::ReadInteger() {
    return static_cast<int32_t>(ReadIntegerOfTag(ReadTag(), false));
}

uint32_t TMIReader::ReadSize() {
    uint8_t tag = ReadTag();
    int64_t v = ReadIntegerOfTag(tag, true);
    if (tag == mitag::kInt64) {
        if (v < 0 || v > 0xFFFFFFFFll) throw EMIFormatError("Size out of range");
    }
    return static_cast<uint32_t>(v);
}

bool TMIReader::ReadBoolean() {
    return ReadTag() == mitag::kTrue;
}

TDateTime TMIReader::ReadDateTime() {
    uint8_t tag = ReadTag();
    if (tag == mitag::kDate) {
        const uint8_t* p = Take(8);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
        TDateTime d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // A date may also be stored as an integer: 45000 reads as 45000.0, with no fraction.
    return static_cast<TDateTime>(ReadIntegerOfTag(tag, true));
}

std::string TMIReader::ReadString() {
    uint8_t tag = ReadTag();
    auto count32 = [this]() {
        const uint8_t* p = Take(4);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    switch (tag) {
        case mitag::kShortString: {
            uint8_t n = *Take(1);
            return std::string(reinterpret_cast<const char*>(Take(n)), n);
        }
        case mitag::kLongString: {
            uint32_t n = count32();
            return std::string(reinterpret_cast<const char*>(Take(n)), n);
        }
        case mitag::kUtf8String: {
            uint32_t n = count32();
            return Utf8ToGbk(std::string(reinterpret_cast<const char*>(Take(n)), n));
        }
        case mitag::kWideString: {
            uint32_t n = count32();
            // The count is in two-byte units. Halving the remainder avoids doubling n before it is
            // checked: with 5 bytes left, at most 2 units pass.
            if (n > Remaining() / 2) throw EMIFormatError("Unexpected end of data");
            return Utf16LeToGbk(
                std::string(reinterpret_cast<const char*>(Take(size_t(n) * 2)), size_t(n) * 2));
        }
        default:
            throw EMIFormatError("Invalid property value tag " + std::to_string(tag));
    }
}

void TMIReader::ReadBytes(void* AOut, size_t ALength) {
    std::memcpy(AOut, Take(ALength), ALength);
}
