// Text from pages, servers and files in the code-page helpers: conversions in
// every direction into small buffers, and the strict UTF-8 check against iconv.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzQuietLog.h"
#include "text/EncodingUtility.h"
#include "platform/CodePage.h"

using namespace kitholm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const size_t nSmall = data[0];
    std::string strBytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string strText(strBytes.c_str());
    const char* szText = strText.c_str();

    // Cut conversions: always terminated, never a broken character at the cut.
    std::vector<char> out(nSmall == 0 ? 1 : nSmall, '\x55');
    AnsiToUtf8(szText, out.data(), nSmall, nullptr, 0);
    if (nSmall > 0) {
        if (std::memchr(out.data(), '\0', nSmall) == nullptr) __builtin_trap();
        if (!IsUtf8Text(out.data())) __builtin_trap();
        if (GbkToUtf8(strText).compare(0, std::strlen(out.data()), out.data()) != 0)
            __builtin_trap();
    }
    Utf8ToAnsi(szText, out.data(), nSmall, nullptr, 0);
    if (nSmall > 0) {
        if (std::memchr(out.data(), '\0', nSmall) == nullptr) __builtin_trap();
        if (Utf8ToGbk(strText).compare(0, std::strlen(out.data()), out.data()) != 0)
            __builtin_trap();
    }

    // The strict check and iconv agree: valid UTF-8 survives a trip through
    // UTF-16 unchanged, and invalid bytes never do.
    bool bValid = IsUtf8Text(szText);
    if (bValid != (Utf16ToUtf8(Utf8ToUtf16(strText)) == strText)) __builtin_trap();
    if (!IsUtf8Text(GbkToUtf8(strText).c_str())) __builtin_trap();

    // Raw bytes, odd lengths included, in every pair of code pages.
    const ECodePage pages[] = {ECodePage::CP936, ECodePage::UTF8, ECodePage::UTF16};
    for (ECodePage from : pages) {
        for (ECodePage to : pages) {
            std::string strOut = ConvertCodePage(from, to, strBytes.data(), strBytes.size());
            if (to == ECodePage::UTF16 && strOut.size() % 2 != 0) __builtin_trap();
        }
    }
    (void)IsAscii(strBytes);
    return 0;
}
