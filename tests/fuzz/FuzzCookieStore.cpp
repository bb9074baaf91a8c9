// The cookie file as a browser (or anyone who can write the cfg folder) leaves
// it: the first line is the URL asked for, the rest is the file's content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzQuietLog.h"
#include "platform/CookieStore.h"
#include "platform/PlatformFile.h"
#include "support/TempDir.h"

using kitholm::CookieStore;

namespace {

// One folder for the whole run; the file in it is rewritten for each input.
qvtest::TempDir* g_pDir = nullptr;
std::string g_strFile;

bool WriteCookieFile(const uint8_t* data, size_t size) {
    int fd = kitholm::OpenFile(g_strFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool bOk = true;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            bOk = false;
            break;
        }
        data += n;
        size -= size_t(n);
    }
    ::close(fd);
    return bOk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    static qvtest::TempDir dir;
    if (!dir.ok()) __builtin_trap();
    g_pDir = &dir;
    g_strFile = dir / "cookies.txt";
    CookieStore::SetCookieFilePath(g_strFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const uint8_t* pEol = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (pEol == nullptr) return 0;
    std::string strUrl(reinterpret_cast<const char*>(data), size_t(pEol - data));
    // A name asked for may follow the URL after a tab.
    std::string strName;
    size_t nTab = strUrl.find('\t');
    if (nTab != std::string::npos) {
        strName = strUrl.substr(nTab + 1);
        strUrl.resize(nTab);
    }
    if (!WriteCookieFile(pEol + 1, size - size_t(pEol + 1 - data))) __builtin_trap();

    const char* szName = strName.empty() ? nullptr : strName.c_str();
    std::string strCookie = CookieStore::CookiesForUrl(strUrl.c_str(), szName);
    // The text goes into a request head: no control byte may reach it.
    for (unsigned char c : strCookie)
        if (c < 0x20 || c == 0x7F) __builtin_trap();

    uint32_t uiSize = 0;
    CookieStore::ECookieError eError = CookieStore::COOKIE_OK;
    if (CookieStore::GetCookie(strUrl.c_str(), szName, nullptr, &uiSize, &eError)) __builtin_trap();
    if (eError == CookieStore::COOKIE_INSUFFICIENT_BUFFER) {
        if (uiSize != strCookie.size() + 1) __builtin_trap();
        std::vector<char> out(uiSize);
        if (!CookieStore::GetCookie(strUrl.c_str(), szName, out.data(), &uiSize, &eError) ||
            strCookie != out.data())
            __builtin_trap();
        uiSize = uint32_t(out.size() - 1);
        if (CookieStore::GetCookie(strUrl.c_str(), szName, out.data(), &uiSize, &eError))
            __builtin_trap();
    } else if (!strCookie.empty()) {
        __builtin_trap();
    }
    return 0;
}
