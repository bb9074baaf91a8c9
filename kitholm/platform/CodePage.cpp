/*
 * Converts text between GBK, UTF-8 and UTF-16 with iconv. ConvertCodePage does the work: it takes
 * the calling thread's descriptor for the pair, converts as far as iconv goes, puts one '?' for
 * each sequence iconv refuses, and resumes behind it. The named functions wrap it, and those
 * between GBK and UTF-8 return pure ASCII text unchanged. UTF-16 travels through the converter as
 * plain bytes, so its lengths double on the way in and halve on the way out.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace kitholm {
namespace {

const char* IconvName(ECodePage cp) {
    switch (cp) {
        case ECodePage::CP936: return "CP936";
        // The LE name fixes the byte order, so iconv neither writes nor expects a byte order mark.
        case ECodePage::UTF8: return "UTF-8";
        case ECodePage::UTF16: return "UTF-16LE";
    }
    return "UTF-8";
}

// Length of the character that starts at `p` in the source code page, used to
// step over a sequence iconv refuses.
size_t CharLength(ECodePage cp, const unsigned char* p, size_t left) {
    size_t n = 1;
    switch (cp) {
        case ECodePage::CP936:
            // A lead byte swallows the next byte only when that can end a
            // character, so a bad lead byte never eats a following '/'.
            n = (p[0] >= 0x81 && p[0] <= 0xFE && left >= 2 && p[1] >= 0x40 && p[1] <= 0xFE &&
                 p[1] != 0x7F)
                    ? 2
                    : 1;
            break;
        case ECodePage::UTF8:
            if (p[0] >= 0xF0 && p[0] <= 0xF4) n = 4;
            else if (p[0] >= 0xE0 && p[0] <= 0xEF) n = 3;
            else if (p[0] >= 0xC2 && p[0] <= 0xDF) n = 2;
            // Only step over the whole sequence when its continuation bytes are real.
            for (size_t i = 1; i < n; ++i) {
                // The bytes E4 B8 41 start a three-byte sequence, but 41 is no continuation byte,
                // so this returns 2 and the 'A' survives.
                if (i >= left || (p[i] & 0xC0) != 0x80) return i;
            }
            break;
        case ECodePage::UTF16: {
            if (left < 2) return left;
            unsigned u = p[0] | (p[1] << 8);
            // A high surrogate is stepped over together with the unit after it, so a character
            // outside the 16-bit range gives one '?' and not two.
            n = (u >= 0xD800 && u <= 0xDBFF && left >= 4) ? 4 : 2;
            break;
        }
    }
    return n < left ? n : left;
}

class CIconv {
public:
    CIconv(ECodePage from, ECodePage to) : m_cd(iconv_open(IconvName(to), IconvName(from))) {}
    ~CIconv() {
        if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
    }
    // A copy would close the same descriptor twice.
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// One descriptor per pair and thread: iconv descriptors carry shift state.
iconv_t Descriptor(ECodePage from, ECodePage to) {
    // Rows are the source and columns the target, in the order of ECodePage's values, because the
    // enum is the index. A thread's first call opens all nine descriptors, and they are closed
    // when the thread ends.
    thread_local CIconv table[3][3] = {
        {{ECodePage::CP936, ECodePage::CP936}, {ECodePage::CP936, ECodePage::UTF8}, {ECodePage::CP936, ECodePage::UTF16}},
        {{ECodePage::UTF8, ECodePage::CP936}, {ECodePage::UTF8, ECodePage::UTF8}, {ECodePage::UTF8, ECodePage::UTF16}},
        {{ECodePage::UTF16, ECodePage::CP936}, {ECodePage::UTF16, ECodePage::UTF8}, {ECodePage::UTF16, ECodePage::UTF16}},
    };
    return table[static_cast<int>(from)][static_cast<int>(to)].Get();
}

void AppendReplacement(ECodePage to, std::string& out) {
    if (to == ECodePage::UTF16) {
        out.push_back('?');
        out.push_back('\0');
    } else {
        out.push_back('?');
    }
}

}  // namespace

std::string ConvertCodePage(ECodePage from, ECodePage to, const char* in, size_t len) {
    std::string out;
    if (len == 0) return out;
    iconv_t cd = Descriptor(from, to);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in, len);
    // The descriptor is reused between calls, so it is put back to its initial state first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    // Four bytes of room per input byte is a generous first guess: a two-byte GBK character gets 8
    // bytes and needs 3 in UTF-8. E2BIG below covers the rest.
    out.resize(len * 4 + 16);
    char* src = const_cast<char*>(in);
    size_t srcLeft = len;
    size_t used = 0;
    while (srcLeft > 0) {
        char* dst = &out[used];
        size_t dstLeft = out.size() - used;
        // iconv moves src and dst past what it converted even when it fails, so src then points at
        // the refused sequence and the output so far is kept.
        size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = out.size() - dstLeft;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ (unmappable or invalid) or EINVAL (cut sequence at the end).
        size_t skip = CharLength(from, reinterpret_cast<const unsigned char*>(src), srcLeft);
        // Each round must consume input, or the loop would not end.
        if (skip == 0) skip = 1;
        src += skip;
        srcLeft -= skip;
        out.resize(used);
        AppendReplacement(to, out);
        used = out.size();
        // Room is measured again from the input still left, since the string was just cut to its
        // used length.
        out.resize(used + srcLeft * 4 + 16);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
}

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) return std::string(gbk);
    return ConvertCodePage(ECodePage::CP936, ECodePage::UTF8, gbk.data(), gbk.size());
}

std::string Utf8ToGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    return ConvertCodePage(ECodePage::UTF8, ECodePage::CP936, utf8.data(), utf8.size());
}

namespace {
std::u16string ToU16(const std::string& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    // Copying the bytes avoids reading a char buffer through a char16_t pointer. An odd last byte
    // is dropped by the division above.
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}
}  // namespace

std::u16string GbkToUtf16(std::string_view gbk) {
    return ToU16(ConvertCodePage(ECodePage::CP936, ECodePage::UTF16, gbk.data(), gbk.size()));
}

std::string Utf16ToGbk(std::u16string_view utf16) {
    return ConvertCodePage(ECodePage::UTF16, ECodePage::CP936,
                           reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    return ToU16(ConvertCodePage(ECodePage::UTF8, ECodePage::UTF16, utf8.data(), utf8.size()));
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    return ConvertCodePage(ECodePage::UTF16, ECodePage::UTF8,
                           reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
}

bool IsAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace kitholm
