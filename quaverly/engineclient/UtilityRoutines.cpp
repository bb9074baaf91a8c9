#include "quaverly/engineclient/UtilityRoutines.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"

namespace {

// lstat on the converted path: a link is an entry of its own, never its target.
bool IsFolderEntry(const std::string& APath) {
    struct stat st {};
    return ::lstat(kitholm::NativePath(APath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int64_t kDaysFrom1899To1970 = 25569;

std::string TwoDigits(int64_t n) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%.2lld", static_cast<long long>(n));
    return sz;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

struct TProxyEntry {
    std::string Scheme;  // lower case, empty when none was given
    std::string HostPort;
};

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A name or address only: anything else (a ';' or '=' above all) would
// change the setting's own structure.
bool IsHostName(const std::string& AHost) {
    if (AHost.empty()) return false;
    if (AHost.front() == '[') {
        if (AHost.size() < 3 || AHost.back() != ']') return false;
        for (size_t i = 1; i + 1 < AHost.size(); ++i) {
            char c = AHost[i];
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
            if (!ok) return false;
        }
        return true;
    }
    for (char c : AHost) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// "scheme://user:password@host:port/path" → scheme and "host:port"; false
// when there is no host or the port is not a number from 1 to 65535.
bool ParseProxyValue(std::string AValue, int32_t ADefaultPort, TProxyEntry& AEntry) {
    while (!AValue.empty() && static_cast<unsigned char>(AValue.back()) <= ' ') AValue.pop_back();
    size_t nStart = 0;
    while (nStart < AValue.size() && static_cast<unsigned char>(AValue[nStart]) <= ' ') ++nStart;
    AValue.erase(0, nStart);
    AEntry = TProxyEntry{};
    size_t nSchemeEnd = AValue.find("://");
    if (nSchemeEnd != std::string::npos) {
        for (size_t i = 0; i < nSchemeEnd; ++i) AEntry.Scheme += Lower(AValue[i]);
        AValue.erase(0, nSchemeEnd + 3);
    }
    size_t nPath = AValue.find_first_of("/?#");
    if (nPath != std::string::npos) AValue.erase(nPath);
    size_t nAt = AValue.rfind('@');
    if (nAt != std::string::npos) AValue.erase(0, nAt + 1);
    std::string host, port;
    if (!AValue.empty() && AValue[0] == '[') {
        size_t nClose = AValue.find(']');
        if (nClose == std::string::npos) return false;
        host = AValue.substr(0, nClose + 1);
        std::string rest = AValue.substr(nClose + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        size_t nColon = AValue.find(':');
        host = AValue.substr(0, nColon);
        if (nColon != std::string::npos) port = AValue.substr(nColon + 1);
    }
    if (!IsHostName(host)) return false;
    int32_t nPort = ADefaultPort;
    if (!port.empty()) {
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), nPort);
        if (ec != std::errc() || p != port.data() + port.size() || nPort < 1 || nPort > 65535)
            return false;
    }
    AEntry.HostPort = host + ":" + std::to_string(nPort);
    return true;
}

std::string Env(const char* AName) {
    const char* p = std::getenv(AName);
    return p != nullptr ? p : "";
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string Trim(const std::string& AText) {
    size_t b = 0;
    size_t e = AText.size();
    while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
    return AText.substr(b, e - b);
}

std::string Gbk(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

bool ClearDirectory(const std::string& AFolder) {
    if (!kitholm::DirectoryExists(AFolder)) return false;
    for (const std::string& name : kitholm::ListDirectory(AFolder)) {
        std::string path = CombinePath(AFolder, name);
        if (IsFolderEntry(path)) continue;
        if (!kitholm::DeleteFile(path)) return false;
    }
    return true;
}

void ForceClearDirectory(const std::string& AFolder) {
    for (const std::string& name : kitholm::ListDirectory(AFolder)) {
        std::string path = CombinePath(AFolder, name);
        if (IsFolderEntry(path)) continue;
        // Deleting needs only the folder's write right; the file's own is
        // cleared for the read-only attribute's sake (a link is left as is).
        struct stat st {};
        std::string native = kitholm::NativePath(path);
        if (::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::chmod(native.c_str(), st.st_mode | S_IWUSR);
        kitholm::DeleteFile(path);
    }
}

void MakeDirectoryPath(const std::string& APath) {
    if (APath.empty() || kitholm::DirectoryExists(APath)) return;
    for (size_t i = kitholm::FindPathSeparator(APath); i != std::string::npos;
         i = kitholm::FindPathSeparator(APath, i + 1)) {
        if (i > 0 && !kitholm::EndsWithPathSeparator(std::string_view(APath).substr(0, i)))
            kitholm::CreateDirectory(std::string_view(APath).substr(0, i));
    }
    kitholm::CreateDirectory(APath);
}

std::string CombinePath(const std::string& AFolder, const std::string& AName) {
    return kitholm::JoinPath(AFolder, AName);
}

bool SameTextNoCase(const std::string& A, const std::string& B) {
    return kitholm::GbkEqualNoCase(A, B);
}

std::string StripFileExt(const std::string& AFileName) {
    // A drive's ':' ends a name too.
    const std::string_view ext = kitholm::PathExtension(AFileName);
    if (ext.empty() || ext.find(':') != std::string_view::npos) return std::string();
    return AFileName.substr(0, AFileName.size() - ext.size());
}

bool ReplaceFile(const std::string& ASource, const std::string& ADestination) {
    return kitholm::MoveFileReplace(ASource, ADestination);
}

int64_t GetFileSizeByName(const std::string& AFileName) {
    return kitholm::FileSize(AFileName);
}

TDateTime FileTimeToLocalDateTime(const struct timespec& AFileTime) {
    struct tm local {};
    time_t t = AFileTime.tv_sec;
    if (::localtime_r(&t, &local) == nullptr) return 0;
    int64_t nDays = DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                  static_cast<unsigned>(local.tm_mday)) +
                    kDaysFrom1899To1970;
    double dSeconds =
        local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + AFileTime.tv_nsec / 1e9;
    return static_cast<double>(nDays) + dSeconds / 86400.0;
}

std::string FormatFileCreationTime(const std::string& AFormat, const std::string& APath) {
    time_t t = 0;
    struct statx stx {};
    if (::statx(AT_FDCWD, kitholm::NativePath(APath).c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) ==
        0) {
        t = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
    }
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr || AFormat.empty()) return std::string();
    char sz[512];
    size_t n = std::strftime(sz, sizeof(sz), AFormat.c_str(), &local);
    return std::string(sz, n);
}

std::string GetSizeText(uint32_t ABytes) {
    char sz[64];
    if (ABytes < 500)
        std::snprintf(sz, sizeof(sz), "%u Byte", ABytes);
    else if (ABytes < 512000)
        std::snprintf(sz, sizeof(sz), "%.2f KB", ABytes / 1024.0);
    else
        std::snprintf(sz, sizeof(sz), "%.2f M", ABytes / 1048576.0);
    return sz;
}

std::string SecondsToTimeText(int64_t ASeconds) {
    if (ASeconds < 0) ASeconds = 0;
    int64_t nHours = ASeconds / 3600;
    int64_t nRest = ASeconds % 3600;
    std::string text = TwoDigits(nRest / 60) + ":" + TwoDigits(nRest % 60);
    return nHours == 0 ? text : TwoDigits(nHours) + ":" + text;
}

int64_t HoursBetween(TDateTime A, TDateTime B) {
    // A hair over the day fraction keeps 1.0 hour from reading as 0.99999.
    const double fHours = (A > B ? A - B : B - A) * 24.0;
    return static_cast<int64_t>(fHours + 1e-9);
}

std::string SecondsToHMSText(int64_t ASeconds) {
    if (ASeconds < 0) ASeconds = 0;
    int64_t nRest = ASeconds % 3600;
    return TwoDigits(ASeconds / 3600) + ":" + TwoDigits(nRest / 60) + ":" + TwoDigits(nRest % 60);
}

int32_t ParsePercentText(const std::string& AText) {
    if (AText.find_first_not_of(" \t\r\n") == std::string::npos) return -1;
    size_t nPercent = AText.find('%');
    if (nPercent == std::string::npos) return -1;
    size_t i = 0;
    while (i < nPercent && AText[i] == ' ') ++i;
    bool bNegative = false;
    if (i < nPercent && (AText[i] == '+' || AText[i] == '-')) bNegative = AText[i++] == '-';
    const char* pBegin = AText.data() + i;
    const char* pEnd = AText.data() + nPercent;
    int64_t nValue = 0;
    auto [p, ec] = std::from_chars(pBegin, pEnd, nValue);
    if (pBegin == pEnd || ec != std::errc() || p != pEnd || *pBegin == '-' || *pBegin == '+')
        return -1;
    if (bNegative) nValue = -nValue;
    if (nValue < INT32_MIN || nValue > INT32_MAX) return -1;
    return static_cast<int32_t>(nValue);
}

void SplitString(const std::string& AText, const std::string& ASeparator, std::string& AAfter,
                 std::string& ABefore) {
    size_t nPos = AText.find(ASeparator);
    if (nPos == std::string::npos) {
        AAfter.clear();
        ABefore.clear();
        return;
    }
    ABefore = AText.substr(0, nPos);
    AAfter = AText.substr(nPos + ASeparator.size());
}

TMIKeyHex MIKeyToHex(const TMIKey& AKey) {
    static const char kDigits[] = "0123456789ABCDEF";
    TMIKeyHex hex;
    for (size_t i = 0; i < AKey.size(); ++i) {
        hex.Text[2 * i] = kDigits[AKey[i] >> 4];
        hex.Text[2 * i + 1] = kDigits[AKey[i] & 0x0F];
    }
    return hex;
}

std::string MIKeyToHexStr(const TMIKey& AKey) {
    return std::string(MIKeyToHex(AKey).View());
}

void HexStrToMIKey(const std::string& AText, TMIKey& AKey) {
    if (AText.size() != 40) return;
    for (size_t i = 0; i < 20; ++i)
        AKey[i] = static_cast<uint8_t>(HexValue(AText[2 * i]) << 4 | HexValue(AText[2 * i + 1]));
}

std::string MakeFileNameSafe(const std::string& AText) {
    std::string safe;
    safe.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        // A character's second byte may be '\' or '|': it stays with its first.
        if (kitholm::GbkCharLength(reinterpret_cast<const unsigned char*>(AText.data()) + i,
                                   AText.size() - i) == 2) {
            safe.append(AText, i++, 2);
            continue;
        }
        const char c = AText[i];
        unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '\\':
            case '|':
                break;
            default:
                if (b >= 32) {
                    safe += c;
                    continue;
                }
        }
        char sz[3];
        std::snprintf(sz, sizeof(sz), "%.2x", b);
        safe += sz;
    }
    return safe;
}

std::string GetIEProxySetting() {
    std::string http, socks;
    TProxyEntry entry;
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        std::string value = Env(name);
        if (value.empty()) continue;
        if (ParseProxyValue(value, 80, entry) && (entry.Scheme.empty() || entry.Scheme == "http"))
            http = entry.HostPort;
        break;
    }
    std::string all = Env("all_proxy");
    if (all.empty()) all = Env("ALL_PROXY");
    if (!all.empty() && ParseProxyValue(all, 80, entry)) {
        if (entry.Scheme == "http") {
            if (http.empty()) http = entry.HostPort;
        } else if (entry.Scheme == "socks" || entry.Scheme == "socks4" ||
                   entry.Scheme == "socks4a") {
            ParseProxyValue(all, 1080, entry);
            socks = entry.HostPort;
        }
    }
    std::string setting;
    if (!http.empty()) setting = "http=" + http;
    if (!socks.empty()) setting += (setting.empty() ? "" : ";") + ("socks=" + socks);
    return setting;
}

bool GetIEProxyFrom(const std::string& ASetting, const std::string& AProtocol, std::string& AHost,
                    int32_t& APort) {
    AHost.clear();
    APort = 0;
    if (ASetting.empty()) return false;
    std::string entry;
    if (AProtocol == "all") {
        entry = ASetting;
    } else {
        size_t nPos = ASetting.find(AProtocol + "=");
        if (nPos == std::string::npos) return false;
        size_t nStart = nPos + AProtocol.size() + 1;
        size_t nEnd = ASetting.find(';', nStart);
        entry =
            ASetting.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
    }
    // A bracketed IPv6 address keeps its own colons.
    size_t nColon = entry.find(':', entry.rfind(']') == std::string::npos ? 0 : entry.rfind(']'));
    if (nColon != std::string::npos) {
        std::string port = entry.substr(nColon + 1);
        int32_t nPort = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), nPort);
        APort = (ec == std::errc() && p == port.data() + port.size()) ? nPort : 0;
        AHost = entry.substr(0, nColon);
    }
    return true;
}

bool GetIEProxy(const std::string& AProtocol, std::string& AHost, int32_t& APort) {
    return GetIEProxyFrom(GetIEProxySetting(), AProtocol, AHost, APort);
}
