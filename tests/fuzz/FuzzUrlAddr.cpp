// A URL as a page, a redirect or a task file gives it: parse under flags, then
// size, build, format and canonicalise the object, into caller buffers of every size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzQuietLog.h"
#include "url/url_addr.h"

namespace {

// Every field stays NUL-terminated within its bound and agrees with its length.
void CheckFields(const url_addr& url) {
    struct {
        const char* sz;
        int32_t n;
        int32_t nMax;
    } fields[] = {
        {url.GetSchemeName(), url.GetSchemeNameLength(), URL_MAX_SCHEME_NAME},
        {url.GetHostName(), url.GetHostNameLength(), URL_MAX_HOST_NAME},
        {url.GetUserName(), url.GetUserNameLength(), URL_MAX_USER_NAME},
        {url.GetPassword(), url.GetPasswordLength(), URL_MAX_PASSWORD},
        {url.GetUrlPath(), url.GetUrlPathLength(), URL_MAX_PATH},
        {url.GetExtraInfo(), url.GetExtraInfoLength(), URL_MAX_EXTRA_INFO},
        {url.GetFileName(), url.GetFileNameLength(), URL_MAX_PATH},
    };
    for (const auto& f : fields) {
        if (f.n < 0 || f.n > f.nMax) __builtin_trap();
        if (strnlen(f.sz, size_t(f.nMax) + 1) != size_t(f.n)) __builtin_trap();
    }
}

// Builds the URL text into a buffer of exactly uiCapacity bytes.
void Build(const url_addr& url, uint32_t uiCapacity, uint32_t uiFlags) {
    std::vector<char> out(uiCapacity == 0 ? 1 : uiCapacity);
    uint32_t uiLength = uiCapacity;
    bool bOk = url.CreateUrl(uiCapacity == 0 ? nullptr : out.data(), &uiLength, uiFlags);
    if (bOk && (uiFlags & URLFLAG_UNESCAPE) == 0 && uiLength != std::strlen(out.data()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    const uint32_t uiFlags = (uint32_t(data[0]) << 8 | data[1]) & 0x3FF;
    const uint32_t uiSmall = data[2];
    std::string strUrl(reinterpret_cast<const char*>(data) + 3, size - 3);

    url_addr url;
    bool bParsed = url.ParseUrl(strUrl.c_str(), uiFlags);
    CheckFields(url);
    if (!bParsed) return 0;

    // The size query, the exact size and a small buffer.
    uint32_t uiNeeded = 0;
    url.CreateUrl(nullptr, &uiNeeded, 0);
    if (uiNeeded != url.GetUrlLength() + 1) __builtin_trap();
    Build(url, uiNeeded, 0);
    Build(url, uiNeeded, URLFLAG_UNESCAPE);
    Build(url, uiSmall, uiFlags);

    std::vector<char> formatted(uiSmall + 1);
    url.FormatUrlWithPort(formatted.data(), uint32_t(formatted.size()));

    url_addr copy(url);
    copy.Canonicalize(uiFlags);
    CheckFields(copy);
    Build(copy, copy.GetUrlLength() + 1, uiFlags);

    // What was built parses again.
    std::vector<char> text(uiNeeded);
    uint32_t uiLength = uiNeeded;
    if (url.CreateUrl(text.data(), &uiLength, 0)) {
        url_addr again;
        again.ParseComponents(text.data());
        CheckFields(again);
    }
    return 0;
}
