#include "url/url_addr.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "text/AsciiTable.h"

namespace {

struct stSchemeRow_t {
    const char* szName;
    uint16_t usPort;
};

const stSchemeRow_t kSchemes[URL_SCHEME_COUNT] = {
    {"ftp", 21},   {"gopher", 70},  {"http", 80},  {"https", 443}, {"file", 0},   {"news", 0},
    {"mailto", 0}, {"socks", 1080}, {"mms", 1755}, {"mmst", 1755}, {"rtsp", 554}, {"dg", 7891},
};

constexpr size_t kMaxToken = 1028;
constexpr uint32_t kDecodeBufferSize = 1024;

// Copies a text of at most nMax bytes into a field of nMax + 1 bytes.
bool SetField(char* szField, int32_t& nLength, const char* szText, size_t nMax) {
    if (szText == nullptr) szText = "";
    size_t nLen = strnlen(szText, nMax + 1);
    if (nLen > nMax) return false;
    std::memcpy(szField, szText, nLen);
    szField[nLen] = '\0';
    nLength = static_cast<int32_t>(nLen);
    return true;
}

// Decimal port text; anything that is not a number gives 0. A value above
// 65535 would wrap into another server's port, so it is refused.
bool ReadPort(const std::string& strText, uint16_t& usPort) {
    uint32_t v = 0;
    for (char c : strText) {
        if (!kitholm::IsAsciiDigit(static_cast<unsigned char>(c))) break;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return false;
    }
    usPort = static_cast<uint16_t>(v);
    return true;
}

// Appends within the capacity; false once something did not fit.
class CUrlWriter {
public:
    CUrlWriter(char* szOut, uint32_t uiCapacity) : m_szOut(szOut), m_uiCapacity(uiCapacity) {}
    void Append(const char* szText, size_t nLen) {
        if (m_uiUsed + nLen + 1 > m_uiCapacity) {
            m_bOk = false;
            return;
        }
        std::memcpy(m_szOut + m_uiUsed, szText, nLen);
        m_uiUsed += static_cast<uint32_t>(nLen);
        m_szOut[m_uiUsed] = '\0';
    }
    void Append(const char* szText) { Append(szText, std::strlen(szText)); }
    bool Ok() const { return m_bOk; }
    uint32_t Used() const { return m_uiUsed; }

private:
    char* m_szOut;
    uint32_t m_uiCapacity;
    uint32_t m_uiUsed = 0;
    bool m_bOk = true;
};

}  // namespace

uint16_t GetDefaultUrlPort(int32_t nScheme) {
    if (nScheme < 0 || nScheme >= URL_SCHEME_COUNT) return 0;
    return kSchemes[nScheme].usPort;
}

url_addr::url_addr() {
    Clear();
    SetScheme(URL_SCHEME_HTTP);
}

void url_addr::Clear() {
    m_szSchemeName[0] = m_szHostName[0] = m_szUserName[0] = m_szPassword[0] = '\0';
    m_szUrlPath[0] = m_szExtraInfo[0] = m_szFileName[0] = '\0';
    m_usPort = 0;
    m_nScheme = URL_SCHEME_UNKNOWN;
    m_nSchemeNameLength = m_nHostNameLength = m_nUserNameLength = m_nPasswordLength = 0;
    m_nUrlPathLength = m_nExtraInfoLength = m_nFileNameLength = 0;
}

bool url_addr::SetSchemeName(const char* szName) {
    if (szName == nullptr) return false;
    for (int32_t i = 0; i < URL_SCHEME_COUNT; ++i) {
        if (std::strcmp(szName, kSchemes[i].szName) == 0) return SetScheme(i);
    }
    if (!SetField(m_szSchemeName, m_nSchemeNameLength, szName, URL_MAX_SCHEME_NAME)) return false;
    m_nScheme = URL_SCHEME_UNKNOWN;
    m_usPort = 0;
    return true;
}

bool url_addr::SetScheme(int32_t nScheme) {
    if (nScheme < 0 || nScheme >= URL_SCHEME_COUNT) return false;
    SetField(m_szSchemeName, m_nSchemeNameLength, kSchemes[nScheme].szName, URL_MAX_SCHEME_NAME);
    m_nScheme = nScheme;
    m_usPort = kSchemes[nScheme].usPort;
    return true;
}

bool url_addr::SetHostName(const char* szHost) {
    return SetField(m_szHostName, m_nHostNameLength, szHost, URL_MAX_HOST_NAME);
}

bool url_addr::SetUserName(const char* szUser) {
    return SetField(m_szUserName, m_nUserNameLength, szUser, URL_MAX_USER_NAME);
}

bool url_addr::SetPassword(const char* szPassword) {
    if (szPassword != nullptr && szPassword[0] != '\0' && m_nUserNameLength == 0) return false;
    return SetField(m_szPassword, m_nPasswordLength, szPassword, URL_MAX_PASSWORD);
}

bool url_addr::SetUrlPath(const char* szPath) {
    if (!SetField(m_szUrlPath, m_nUrlPathLength, szPath, URL_MAX_PATH)) return false;
    SetFileNameFromPath();
    return true;
}

bool url_addr::SetExtraInfo(const char* szExtra) {
    return SetField(m_szExtraInfo, m_nExtraInfoLength, szExtra, URL_MAX_EXTRA_INFO);
}

bool url_addr::SetPortNumber(uint16_t usPort) {
    m_usPort = usPort;
    return true;
}

void url_addr::SetFileNameFromPath() {
    int32_t nStart = 0;
    if (m_nUrlPathLength > 0) {
        int32_t i = m_nUrlPathLength - 1;
        while (i > 0 && m_szUrlPath[i] != '/') --i;
        nStart = i + 1;  // without a '/' above position 0: everything after the first byte
    }
    m_nFileNameLength = m_nUrlPathLength - nStart;
    if (m_nFileNameLength < 0) m_nFileNameLength = 0;
    std::memcpy(m_szFileName, m_szUrlPath + nStart, static_cast<size_t>(m_nFileNameLength));
    m_szFileName[m_nFileNameLength] = '\0';
}

bool url_addr::ParseUrl(const char* szUrl, uint32_t uiFlags) {
    Clear();
    if (szUrl == nullptr) return false;
    char szDecoded[kDecodeBufferSize];
    if (uiFlags & URLFLAG_DECODE) {
        if (!UrlUnescape(szUrl, szDecoded, nullptr, kDecodeBufferSize)) return false;
        szUrl = szDecoded;
    }
    if (!ParseComponents(szUrl)) return false;
    if (uiFlags & URLFLAG_UNESCAPE) {
        struct {
            char* szField;
            int32_t* pLength;
            uint32_t uiCapacity;
        } fields[] = {
            {m_szUserName, &m_nUserNameLength, URL_MAX_USER_NAME},
            {m_szPassword, &m_nPasswordLength, URL_MAX_PASSWORD},
            {m_szUrlPath, &m_nUrlPathLength, URL_MAX_PATH},
            {m_szExtraInfo, &m_nExtraInfoLength, URL_MAX_EXTRA_INFO},
        };
        for (auto& field : fields) {
            // A failed unescape still cut the field short: its length must follow.
            bool bOk = UrlUnescape(field.szField, field.szField, nullptr, field.uiCapacity);
            *field.pLength = static_cast<int32_t>(std::strlen(field.szField));
            if (!bOk) {
                SetFileNameFromPath();
                return false;
            }
        }
        SetFileNameFromPath();
    }
    return true;
}

bool url_addr::ParseComponents(const char* szUrl) {
    Clear();
    if (szUrl == nullptr) return false;
    std::string strToken;
    bool bScheme = false, bUser = false, bPortSeen = false;
    size_t i = 0;
    auto fail = [this]() {
        Clear();
        return false;
    };

    // Authority phase.
    for (;;) {
        char c = szUrl[i];
        if (c == '\0') break;
        if (c == ':' && !bScheme) {
            if (!SetSchemeName(strToken.c_str())) return fail();
            bScheme = true;
            strToken.clear();
            bool bFile = m_nScheme == URL_SCHEME_FILE;
            if (szUrl[i + 1] == '/' && szUrl[i + 2] == '/') {
                if (m_nScheme == URL_SCHEME_MAILTO) return fail();
                i += 3;
                if (bFile) break;
            } else if (szUrl[i + 1] == '/') {
                i += 1;
                break;
            } else {
                i += 1;
                if (bFile) break;
            }
            continue;
        }
        if (c == ':') {
            size_t j = i + 1;
            std::string strSecond;
            while (szUrl[j] != '\0' && szUrl[j] != '/' && szUrl[j] != '@') {
                if (strSecond.size() >= URL_MAX_PASSWORD) return fail();
                strSecond.push_back(szUrl[j++]);
            }
            char cStop = szUrl[j];
            if (!bPortSeen && (cStop == '/' || cStop == '\0')) {
                uint16_t usPort = 0;
                if (!SetHostName(strToken.c_str()) || !ReadPort(strSecond, usPort)) return fail();
                m_usPort = usPort;
                bPortSeen = true;
                strToken.clear();
                i = j;
                if (cStop == '\0') break;
                continue;
            }
            if (cStop == '@' && !bUser) {
                if (!SetUserName(strToken.c_str()) || !SetPassword(strSecond.c_str()))
                    return fail();
                bUser = true;
                strToken.clear();
                i = j + 1;
                continue;
            }
            return fail();
        }
        if (c == '@') {
            if (bUser || !SetUserName(strToken.c_str())) return fail();
            bUser = true;
            strToken.clear();
            ++i;
            continue;
        }
        if (c == '/' || c == '?' || szUrl[i + 1] == '\0') {
            if (c != '/' && c != '?') {
                strToken.push_back(c);
                ++i;
            }
            if (!bPortSeen && !SetHostName(strToken.c_str())) return fail();
            break;
        }
        if (strToken.size() >= kMaxToken) return fail();
        strToken.push_back(c);
        ++i;
    }

    // Path phase.
    if (!bScheme) return fail();
    bool bFile = m_nScheme == URL_SCHEME_FILE;
    size_t nPathEnd = i;
    while (szUrl[nPathEnd] != '\0' && (bFile || (szUrl[nPathEnd] != '?' && szUrl[nPathEnd] != '#')))
        ++nPathEnd;
    if (nPathEnd > i) {
        if (nPathEnd - i > URL_MAX_PATH) return fail();
        std::string strPath(szUrl + i, nPathEnd - i);
        if (!SetUrlPath(strPath.c_str())) return fail();
    }
    if (szUrl[nPathEnd] != '\0' && !SetExtraInfo(szUrl + nPathEnd)) return fail();

    if (m_nScheme == URL_SCHEME_FILE || m_nScheme == URL_SCHEME_NEWS ||
        m_nScheme == URL_SCHEME_MAILTO) {
        m_usPort = 0;
    } else if (!bPortSeen) {
        m_usPort = GetDefaultUrlPort(m_nScheme);
    }
    return true;
}

uint32_t url_addr::GetUrlLength() const {
    uint32_t n = static_cast<uint32_t>(m_nSchemeNameLength) + 1;
    if (m_nScheme != URL_SCHEME_MAILTO) n += 2;
    if (m_nUserNameLength > 0) n += static_cast<uint32_t>(m_nUserNameLength) + 1;
    if (m_nPasswordLength > 0) n += static_cast<uint32_t>(m_nPasswordLength) + 1;
    n += static_cast<uint32_t>(m_nHostNameLength);
    if (m_nHostNameLength > 0 && m_nUrlPathLength > 0 && m_szUrlPath[0] != '/' &&
        m_szUrlPath[0] != '\\')
        ++n;
    if (m_usPort != GetDefaultUrlPort(m_nScheme))
        n += static_cast<uint32_t>(std::snprintf(nullptr, 0, ":%u", m_usPort));
    n += static_cast<uint32_t>(m_nUrlPathLength + m_nExtraInfoLength);
    return n;
}

bool url_addr::CreateUrl(char* szOut, uint32_t* pLength, uint32_t uiFlags) const {
    if (pLength == nullptr) return false;
    uint32_t uiCapacity = *pLength;
    uint32_t uiNeeded = GetUrlLength() + 1;
    *pLength = uiNeeded;
    if (szOut == nullptr || uiCapacity < uiNeeded) return false;

    CUrlWriter writer(szOut, uiCapacity);
    szOut[0] = '\0';
    if (m_nSchemeNameLength > 0) {
        writer.Append(m_szSchemeName);
        writer.Append(":");
    }
    if (m_nScheme != URL_SCHEME_MAILTO) writer.Append("//");
    if (m_nUserNameLength > 0) {
        writer.Append(m_szUserName);
        if (m_nPasswordLength > 0) {
            writer.Append(":");
            writer.Append(m_szPassword);
        }
        writer.Append("@");
    }
    if (m_nHostNameLength > 0) {
        writer.Append(m_szHostName);
        if (m_usPort != GetDefaultUrlPort(m_nScheme)) {
            char szPort[8];
            int nLen = std::snprintf(szPort, sizeof(szPort), ":%u", m_usPort);
            writer.Append(szPort, static_cast<size_t>(nLen));
        }
        if (m_nUrlPathLength > 0 && m_szUrlPath[0] != '/' && m_szUrlPath[0] != '\\')
            writer.Append("/");
    }
    writer.Append(m_szUrlPath);
    writer.Append(m_szExtraInfo);
    if (!writer.Ok()) return false;
    *pLength = writer.Used();

    if (uiFlags & URLFLAG_UNESCAPE) {
        uint32_t uiLength = 0;
        bool bOk = UrlUnescape(szOut, szOut, &uiLength, uiCapacity);
        *pLength = uiLength > 0 ? uiLength - 1 : 0;
        return bOk;
    }
    return true;
}

bool url_addr::FormatUrlWithPort(char* szOut, uint32_t uiCapacity) const {
    if (szOut == nullptr || m_nScheme < 0 || m_nScheme >= URL_SCHEME_COUNT) return false;
    uint32_t uiNeeded = static_cast<uint32_t>(m_nSchemeNameLength + m_nHostNameLength + 5 +
                                              m_nUrlPathLength + m_nExtraInfoLength + 6);
    if (m_nUserNameLength > 0)
        uiNeeded += static_cast<uint32_t>(m_nUserNameLength + m_nPasswordLength + 4);
    if (uiCapacity < uiNeeded) return false;
    std::string strUser;
    if (m_nUserNameLength > 0) strUser = std::string(m_szUserName) + ":" + m_szPassword + "@";
    int nLen = std::snprintf(szOut, uiCapacity, "%s://%s%s:%d%s%s", kSchemes[m_nScheme].szName,
                             strUser.c_str(), m_szHostName, static_cast<int>(m_usPort), m_szUrlPath,
                             m_szExtraInfo);
    return nLen >= 0 && static_cast<uint32_t>(nLen) < uiCapacity;
}

bool url_addr::Canonicalize(uint32_t uiFlags) {
    for (int32_t i = 0; i < m_nSchemeNameLength; ++i)
        m_szSchemeName[i] = kitholm::AsciiToLower(m_szSchemeName[i]);

    struct {
        char* szField;
        int32_t* pLength;
        uint32_t uiCapacity;
    } fields[] = {
        {m_szUserName, &m_nUserNameLength, URL_MAX_USER_NAME},
        {m_szPassword, &m_nPasswordLength, URL_MAX_PASSWORD},
        {m_szHostName, &m_nHostNameLength, URL_MAX_HOST_NAME},
        {m_szUrlPath, &m_nUrlPathLength, URL_MAX_PATH},
    };
    for (auto& field : fields) {
        std::string strCopy(field.szField);
        bool bOk = UrlEscape(strCopy.c_str(), field.szField, nullptr, field.uiCapacity, uiFlags);
        *field.pLength = static_cast<int32_t>(strnlen(field.szField, field.uiCapacity));
        if (!bOk) {
            field.szField[*field.pLength] = '\0';  // the field holds capacity + 1 bytes
            SetFileNameFromPath();
            return false;
        }
    }
    SetFileNameFromPath();
    if (!(uiFlags & URLFLAG_QUERY_RAW) && m_nExtraInfoLength > 0) {
        std::string strCopy(m_szExtraInfo + 1);
        bool bOk =
            UrlEscape(strCopy.c_str(), m_szExtraInfo + 1, nullptr, URL_MAX_EXTRA_INFO - 1, uiFlags);
        m_nExtraInfoLength = static_cast<int32_t>(strnlen(m_szExtraInfo, URL_MAX_EXTRA_INFO));
        m_szExtraInfo[m_nExtraInfoLength] = '\0';
        if (!bOk) return false;
    }
    return true;
}
