// The program's URL exports: a URL text into the parse record and back, and a
// record of arbitrary bytes built into a caller buffer of every size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzQuietLog.h"
#include "URLParseInfo.h"

namespace {

void CheckBuilt(const std::vector<char>& out, uint32_t uiSize, int nRet) {
    if (nRet != 0) return;
    if (strnlen(out.data(), uiSize) >= uiSize) __builtin_trap();  // unterminated or overlong
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t uiSize = 1 + data[0] * 5u;  // 1 to 1,276 bytes
    std::vector<char> out(uiSize + 16, '\x7f');
    if (data[1] & 1) {
        std::string strUrl(reinterpret_cast<const char*>(data + 2), size - 2);
        stURLParseInfo_t info;
        std::memset(&info, 0x5A, sizeof(info));
        const int nParse = ParseURLToInfo(strUrl.c_str(), &info);
        if (nParse != 0) {
            // A refused text leaves the record untouched.
            for (size_t i = 0; i < sizeof(info); ++i)
                if (reinterpret_cast<const uint8_t*>(&info)[i] != 0x5A) __builtin_trap();
            return 0;
        }
        if (info.sScheme[sizeof(info.sScheme) - 1] != 0 ||
            info.sFileName[sizeof(info.sFileName) - 1] != 0)
            __builtin_trap();
        CheckBuilt(out, uiSize, BuildURLFromInfo(&info, out.data(), uiSize));
    } else {
        stURLParseInfo_t info;
        std::memset(&info, 0, sizeof(info));
        std::memcpy(&info, data + 2, std::min(sizeof(info), size - 2));
        CheckBuilt(out, uiSize, BuildURLFromInfo(&info, out.data(), uiSize));
    }
    for (size_t i = uiSize; i < out.size(); ++i)
        if (out[i] != '\x7f') __builtin_trap();  // nothing past the caller's size
    return 0;
}
