#pragma once
// One URL split into its components, within fixed bounds. An object belongs to
// one user at a time; different objects may be used on different threads.

#include <cstdint>

#include "url/UrlUtility.h"

enum {
    URL_SCHEME_UNKNOWN = -1,
    URL_SCHEME_FTP = 0,
    URL_SCHEME_GOPHER,
    URL_SCHEME_HTTP,
    URL_SCHEME_HTTPS,
    URL_SCHEME_FILE,
    URL_SCHEME_NEWS,
    URL_SCHEME_MAILTO,
    URL_SCHEME_SOCKS,
    URL_SCHEME_MMS,
    URL_SCHEME_MMST,
    URL_SCHEME_RTSP,
    URL_SCHEME_DG,
    URL_SCHEME_COUNT
};

enum {
    URL_MAX_SCHEME_NAME = 32,
    URL_MAX_HOST_NAME = 64,
    URL_MAX_USER_NAME = 64,
    URL_MAX_PASSWORD = 64,
    URL_MAX_PATH = 512,
    URL_MAX_EXTRA_INFO = 512,
};

// The default port of a scheme id (0 for file, news, mailto and unknown ids).
uint16_t GetDefaultUrlPort(int32_t nScheme);

class url_addr {
public:
    // An empty URL with the scheme "http" (port 80).
    url_addr();
    virtual ~url_addr() = default;
    url_addr(const url_addr&) = default;
    url_addr& operator=(const url_addr&) = default;

    // Every text empty, every length 0, port 0, scheme id -1.
    void Clear();
    // Parses szUrl. URLFLAG_DECODE unescapes the whole text first;
    // URLFLAG_UNESCAPE unescapes user, password, path and extra info afterwards.
    // False, with a cleared object, when the text does not parse or a component
    // is too long (with URLFLAG_UNESCAPE a later unescape failure leaves the
    // remaining components escaped).
    bool ParseUrl(const char* szUrl, uint32_t uiFlags);
    bool ParseComponents(const char* szUrl);
    // Writes the URL text into szOut. *pLength holds the capacity on entry and
    // receives the written length without NUL, or the needed size with NUL when
    // szOut is null (a size query) or too small. URLFLAG_UNESCAPE unescapes the
    // written text.
    bool CreateUrl(char* szOut, uint32_t* pLength, uint32_t uiFlags) const;
    // The length CreateUrl needs, without the NUL.
    uint32_t GetUrlLength() const;
    // "scheme://[user:password@]host:port/path?extra", the port always written.
    bool FormatUrlWithPort(char* szOut, uint32_t uiCapacity) const;
    // Lower-cases the scheme name, then escapes user, password, host and path
    // in place with the flags, and the extra info (its first character kept)
    // unless URLFLAG_QUERY_RAW is given. False at the first component that does not fit.
    bool Canonicalize(uint32_t uiFlags);

    // Setters return false and change nothing when the text is too long.
    bool SetSchemeName(const char* szName);
    bool SetScheme(int32_t nScheme);
    bool SetHostName(const char* szHost);
    bool SetUserName(const char* szUser);
    // Also false for a non-empty password while the user name is empty.
    bool SetPassword(const char* szPassword);
    bool SetUrlPath(const char* szPath);
    bool SetExtraInfo(const char* szExtra);
    bool SetPortNumber(uint16_t usPort);

    const char* GetSchemeName() const { return m_szSchemeName; }
    const char* GetHostName() const { return m_szHostName; }
    const char* GetUserName() const { return m_szUserName; }
    const char* GetPassword() const { return m_szPassword; }
    const char* GetUrlPath() const { return m_szUrlPath; }
    const char* GetExtraInfo() const { return m_szExtraInfo; }
    const char* GetFileName() const { return m_szFileName; }
    int32_t GetSchemeNameLength() const { return m_nSchemeNameLength; }
    int32_t GetHostNameLength() const { return m_nHostNameLength; }
    int32_t GetUserNameLength() const { return m_nUserNameLength; }
    int32_t GetPasswordLength() const { return m_nPasswordLength; }
    int32_t GetUrlPathLength() const { return m_nUrlPathLength; }
    int32_t GetExtraInfoLength() const { return m_nExtraInfoLength; }
    int32_t GetFileNameLength() const { return m_nFileNameLength; }
    uint16_t GetPortNumber() const { return m_usPort; }
    int32_t GetScheme() const { return m_nScheme; }

private:
    void SetFileNameFromPath();

    char m_szSchemeName[URL_MAX_SCHEME_NAME + 1];
    char m_szHostName[URL_MAX_HOST_NAME + 1];
    char m_szUserName[URL_MAX_USER_NAME + 1];
    char m_szPassword[URL_MAX_PASSWORD + 1];
    char m_szUrlPath[URL_MAX_PATH + 1];
    char m_szExtraInfo[URL_MAX_EXTRA_INFO + 1];
    char m_szFileName[URL_MAX_PATH + 2];
    uint16_t m_usPort;
    int32_t m_nScheme;
    int32_t m_nSchemeNameLength;
    int32_t m_nHostNameLength;
    int32_t m_nUserNameLength;
    int32_t m_nPasswordLength;
    int32_t m_nUrlPathLength;
    int32_t m_nExtraInfoLength;
    int32_t m_nFileNameLength;
};
