#include "quaverly/category/CategoryFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

constexpr int64_t kDaysFrom1899To1970 = 25569;
constexpr int64_t kMSecsPerDay = 86400000;

bool IsLeap(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool ValidDate(int32_t y, int32_t m, int32_t d) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 &&
           d <= kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// Reads 1 to AMaxDigits digits; ADigits gets how many.
bool ReadNumber(const std::string& s, size_t& i, size_t AMaxDigits, int32_t& AValue, size_t& ADigits) {
    AValue = 0;
    ADigits = 0;
    while (i < s.size() && kitholm::IsAsciiDigit(static_cast<unsigned char>(s[i])) && ADigits < AMaxDigits) {
        AValue = AValue * 10 + (s[i] - '0');
        ++i;
        ++ADigits;
    }
    return ADigits > 0;
}

bool WriteAll(int AFd, const char* AData, size_t ALength) {
    while (ALength > 0) {
        const ssize_t n = ::write(AFd, AData, ALength);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        AData += n;
        ALength -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------ streams

void TCMFileWriter::WriteShortText(const std::string& AText) {
    const size_t n = AText.size() < 255 ? AText.size() : 255;
    m_sData.push_back(static_cast<char>(n));
    m_sData.append(AText, 0, n);
}

void TCMFileWriter::WriteBool(bool AValue) {
    m_sData.push_back(AValue ? '\x09' : '\x08');
}

void TCMFileWriter::WriteInteger(int32_t AValue) {
    size_t nBytes = 4;
    char cTag = '\x04';
    if (AValue >= -128 && AValue <= 127) {
        nBytes = 1;
        cTag = '\x02';
    } else if (AValue >= -32768 && AValue <= 32767) {
        nBytes = 2;
        cTag = '\x03';
    }
    m_sData.push_back(cTag);
    const uint32_t u = static_cast<uint32_t>(AValue);
    for (size_t i = 0; i < nBytes; ++i) m_sData.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void TCMFileWriter::WriteBytes(const void* AData, size_t ALength) {
    m_sData.append(static_cast<const char*>(AData), ALength);
}

bool TCMFileReader::Take(size_t ALength, const char*& AData) {
    if (m_bFailed || m_nLength - m_nPos < ALength) {
        m_bFailed = true;
        return false;
    }
    AData = m_pData + m_nPos;
    m_nPos += ALength;
    return true;
}

bool TCMFileReader::ReadShortText(std::string& AText) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    const size_t n = static_cast<unsigned char>(*p);
    if (!Take(n, p)) return false;
    AText.assign(p, n);
    return true;
}

bool TCMFileReader::ReadBool(bool& AValue) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    AValue = *p == '\x09';
    return true;
}

bool TCMFileReader::ReadInteger(int32_t& AValue) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    size_t nBytes = 0;
    switch (*p) {
        case '\x02': nBytes = 1; break;
        case '\x03': nBytes = 2; break;
        case '\x04': nBytes = 4; break;
        default: m_bFailed = true; return false;
    }
    if (!Take(nBytes, p)) return false;
    uint32_t u = 0;
    for (size_t i = 0; i < nBytes; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    // Sign-extend the short forms.
    if (nBytes < 4 && (u & (1u << (8 * nBytes - 1))) != 0) u |= ~((1u << (8 * nBytes)) - 1);
    AValue = static_cast<int32_t>(u);
    return true;
}

bool TCMFileReader::ReadBytes(void* AData, size_t ALength) {
    const char* p = nullptr;
    if (!Take(ALength, p)) return false;
    std::memcpy(AData, p, ALength);
    return true;
}

// -------------------------------------------------------------------- times

void DecodeCMTime(TDateTime ATime, int32_t& AYear, int32_t& AMonth, int32_t& ADay, int32_t& AHour, int32_t& AMinute,
                  int32_t& ASecond) {
    double dDays = std::floor(ATime);
    int64_t nMs = std::llround((ATime - dDays) * static_cast<double>(kMSecsPerDay));
    int64_t nDays = static_cast<int64_t>(dDays);
    if (nMs >= kMSecsPerDay) {
        nMs -= kMSecsPerDay;
        ++nDays;
    }
    int64_t nYear = 0;
    unsigned nMonth = 0, nDay = 0;
    CivilFromDays(nDays - kDaysFrom1899To1970, nYear, nMonth, nDay);
    AYear = static_cast<int32_t>(nYear);
    AMonth = static_cast<int32_t>(nMonth);
    ADay = static_cast<int32_t>(nDay);
    const int64_t nSecs = nMs / 1000;
    AHour = static_cast<int32_t>(nSecs / 3600);
    AMinute = static_cast<int32_t>(nSecs / 60 % 60);
    ASecond = static_cast<int32_t>(nSecs % 60);
}

TDateTime EncodeCMTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond) {
    const double dDays = static_cast<double>(DaysFromCivil(AYear, static_cast<unsigned>(AMonth),
                                                           static_cast<unsigned>(ADay)) + kDaysFrom1899To1970);
    return dDays + (AHour * 3600 + AMinute * 60 + ASecond) / 86400.0;
}

int32_t CMDayOfWeek(TDateTime ATime) {
    // 1899-12-30 was a Saturday.
    const int64_t nDays = static_cast<int64_t>(std::floor(ATime));
    const int64_t n = ((nDays + 5) % 7 + 7) % 7;  // 0 Monday
    return static_cast<int32_t>(n) + 1;
}

std::string CMTimeToText(TDateTime ATime) {
    int32_t y, mo, d, h, mi, s;
    DecodeCMTime(ATime, y, mo, d, h, mi, s);
    char sz[64];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return sz;
}

bool CMTextToTime(const std::string& AText, TDateTime& ATime) {
    size_t i = 0;
    int32_t n[3];
    size_t nDigits[3];
    char cSeparator = '\0';
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= AText.size()) return false;
            const char c = AText[i];
            if (k == 1 && c != '-' && c != '/' && c != '.') return false;
            if (k == 1) cSeparator = c;
            if (c != cSeparator) return false;
            ++i;
        }
        if (!ReadNumber(AText, i, 4, n[k], nDigits[k])) return false;
    }
    int32_t y, m, d;
    if (nDigits[0] == 4) {
        y = n[0], m = n[1], d = n[2];
    } else if (nDigits[2] == 4) {
        y = n[2];
        if (cSeparator == '/') {
            m = n[0], d = n[1];
        } else {
            d = n[0], m = n[1];
        }
    } else {
        return false;
    }
    if (!ValidDate(y, m, d)) return false;
    int32_t h = 0, mi = 0, s = 0;
    if (i < AText.size()) {
        if (AText[i] != ' ') return false;
        ++i;
        size_t nd = 0;
        if (!ReadNumber(AText, i, 2, h, nd)) return false;
        if (i >= AText.size() || AText[i] != ':') return false;
        ++i;
        if (!ReadNumber(AText, i, 2, mi, nd) || nd != 2) return false;
        if (i < AText.size()) {
            if (AText[i] != ':') return false;
            ++i;
            if (!ReadNumber(AText, i, 2, s, nd) || nd != 2) return false;
        }
        if (i != AText.size() || h > 23 || mi > 59 || s > 59) return false;
    }
    ATime = EncodeCMTime(y, m, d, h, mi, s);
    return true;
}

std::string CutGbkText(const std::string& AText, size_t AMax) {
    if (AText.size() <= AMax) return AText;
    size_t i = 0;
    while (i < AText.size()) {
        const size_t nChar = static_cast<unsigned char>(AText[i]) >= 0x81 && i + 1 < AText.size() ? 2 : 1;
        if (i + nChar > AMax) break;
        i += nChar;
    }
    return AText.substr(0, i);
}

// -------------------------------------------------------------------- batch

void TCMFileBatch::Put(const std::string& AName, std::string AData) {
    m_Puts.emplace_back(AName, std::move(AData));
}

void TCMFileBatch::Delete(const std::string& AName) {
    m_Deletes.push_back(AName);
}

bool TCMFileBatch::Commit(std::vector<TCMFileFailure>* AFailed) {
    const std::string sFolder = kitholm::NativePath(m_sFolder);
    const std::string sPrefix = sFolder.empty() || sFolder.back() == '/' ? sFolder : sFolder + "/";
    const std::string sGbkPrefix = kitholm::JoinPath(m_sFolder, "");
    bool bOk = true;
    auto Fail = [&](const std::string& AName, int AError) {
        bOk = false;
        if (AFailed != nullptr) AFailed->push_back({AName, AError});
    };
    std::vector<const std::string*> written;
    for (const auto& [sName, sData] : m_Puts) {
        const int fd = kitholm::CreateFreshFile(sGbkPrefix + sName + ".new", O_WRONLY);
        bool bWritten = fd >= 0 && WriteAll(fd, sData.data(), sData.size());
        if (fd >= 0 && ::close(fd) != 0) bWritten = false;
        if (!bWritten) {
            const int nError = errno;
            // Only what this batch made goes: a folder at the name stays.
            if (fd >= 0) ::unlink((sPrefix + kitholm::NativePath(sName) + ".new").c_str());
            Fail(sName, nError);
            continue;
        }
        m_nBytes += sData.size();
        written.push_back(&sName);
    }
    const int dfd = ::open(sFolder.empty() ? "." : sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // One sync for the whole turn: every new file is on disk before any
    // takes the place of an old one.
    if (!written.empty() && (dfd < 0 || !kitholm::SyncFileSystem(dfd))) {
        const int nError = errno;
        for (const std::string* p : written) {
            ::unlink((sPrefix + kitholm::NativePath(*p) + ".new").c_str());
            Fail(*p, nError);
        }
        written.clear();
    }
    for (const std::string* p : written) {
        const std::string sTarget = sPrefix + kitholm::NativePath(*p);
        if (::rename((sTarget + ".new").c_str(), sTarget.c_str()) != 0) {
            const int nError = errno;
            ::unlink((sTarget + ".new").c_str());
            Fail(*p, nError);
        }
    }
    for (const std::string& sName : m_Deletes) {
        if (::unlink((sPrefix + kitholm::NativePath(sName)).c_str()) != 0 && errno != ENOENT) Fail(sName, errno);
    }
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    m_Puts.clear();
    m_Deletes.clear();
    return bOk;
}
