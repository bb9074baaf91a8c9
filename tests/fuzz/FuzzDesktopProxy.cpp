// The desktop's proxy variables as the program reads them, and its other
// small text parsers. The input is up to four values separated by NUL bytes
// for http_proxy, HTTP_PROXY, all_proxy and ALL_PROXY (a missing one is
// unset); the whole input is also read as a proxy setting, a percent text
// and a metadata-key text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/PlatformFile.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "text/AsciiTable.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// "http=host:port", "socks=host:port" or both joined by ';', with a port
// from 1 to 65535 and no credentials left.
void CheckSetting(const std::string& setting) {
    if (setting.empty()) return;
    size_t start = 0;
    int entries = 0;
    while (start <= setting.size()) {
        size_t end = setting.find(';', start);
        std::string entry = setting.substr(start, end == std::string::npos ? end : end - start);
        Check(entry.rfind("http=", 0) == 0 || entry.rfind("socks=", 0) == 0);
        Check(entry.find('@') == std::string::npos && entry.find('/') == std::string::npos);
        size_t colon = entry.rfind(':');
        Check(colon != std::string::npos);
        long port = std::strtol(entry.c_str() + colon + 1, nullptr, 10);
        Check(port >= 1 && port <= 65535);
        ++entries;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    Check(entries <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    size_t start = 0;
    for (const char* name : names) {
        if (start > input.size()) {
            unsetenv(name);
            continue;
        }
        size_t end = input.find('\0', start);
        std::string value = input.substr(start, end == std::string::npos ? end : end - start);
        setenv(name, value.c_str(), 1);
        start = end == std::string::npos ? input.size() + 1 : end + 1;
    }
    std::string setting = GetIEProxySetting();
    CheckSetting(setting);
    std::string host;
    int32_t port = 0;
    for (const char* protocol : {"http", "socks", "all"}) {
        if (GetIEProxyFrom(setting, protocol, host, port)) Check(port >= 0);
        GetIEProxyFrom(input, protocol, host, port);
    }
    int32_t percent = ParsePercentText(input);
    Check(percent == -1 || input.find('%') != std::string::npos);
    TMIKey key{};
    HexStrToMIKey(input, key);
    if (input.size() == 40 &&
        input.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        std::string upper = MIKeyToHexStr(key);
        for (size_t i = 0; i < 40; ++i) {
            char c = input[i];
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            Check(upper[i] == c);
        }
    }
    std::string after, before;
    SplitString(input, "=", after, before);
    // None of the eight is left as a character of its own (a GBK character's
    // second byte may be '\\' or '|'), and the file system sees one name.
    std::string safe = MakeFileNameSafe(input);
    const auto* p = reinterpret_cast<const unsigned char*>(safe.data());
    for (size_t i = 0, n = 1; i < safe.size(); i += n) {
        n = kitholm::GbkCharLength(p + i, safe.size() - i);
        Check(n == 2 || std::string_view("\"*/:<>\\|").find(safe[i]) == std::string_view::npos);
    }
    Check(kitholm::NativePath(safe).find('/') == std::string::npos);
    return 0;
}
