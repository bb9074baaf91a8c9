/*
 * Translates between URL text and the flat record by way of a temporary url_addr. Parsing copies
 * each component out into a fixed array. Building works on a private copy of the record,
 * terminates its text fields, hands them to url_addr and lets that escape and join them. Neither
 * direction keeps anything between calls.
 */
#include "URLParseInfo.h"

#include <cstdio>
#include <cstring>

#include "url/UrlUtility.h"
#include "url/url_addr.h"

namespace {

template <size_t N>
void CopyField(char (&szDest)[N], const char* szSource) {
    // snprintf cuts an overlong component to N - 1 characters and still terminates it; a null
    // component becomes an empty string.
    std::snprintf(szDest, N, "%s", szSource != nullptr ? szSource : "");
}

template <size_t N>
void Terminate(char (&sz)[N]) {
    sz[N - 1] = '\0';
}

}  // namespace

int ParseURLToInfo(const char* szURL, stURLParseInfo_t* pInfo) {
    if (szURL == nullptr || pInfo == nullptr) return -1;
    // The scan ends after 1025 bytes, so a text of 1024 characters passes and a longer one gives
    // -2 without being read to its end.
    if (strnlen(szURL, URL_PARSE_MAX_LENGTH + 1) > URL_PARSE_MAX_LENGTH) return -2;
    url_addr url;
    if (!url.ParseUrl(szURL, 0)) return -1;
    std::memset(pInfo, 0, sizeof(*pInfo));
    CopyField(pInfo->sScheme, url.GetSchemeName());
    CopyField(pInfo->sHostName, url.GetHostName());
    CopyField(pInfo->sUserName, url.GetUserName());
    CopyField(pInfo->sPassword, url.GetPassword());
    CopyField(pInfo->sUrlPath, url.GetUrlPath());
    CopyField(pInfo->sExtraInfo, url.GetExtraInfo());
    CopyField(pInfo->sFileName, url.GetFileName());
    pInfo->usPort = url.GetPortNumber();
    return 0;
}

int BuildURLFromInfo(const stURLParseInfo_t* pInfo, char* szBuf, uint32_t uiBufSize) {
    if (pInfo == nullptr || szBuf == nullptr) return -1;
    stURLParseInfo_t stInfo;
    // The terminators go into this copy, so the caller's const record stays as it was. sFileName
    // plays no part in the build.
    std::memcpy(&stInfo, pInfo, sizeof(stInfo));
    Terminate(stInfo.sScheme);
    Terminate(stInfo.sHostName);
    Terminate(stInfo.sUserName);
    Terminate(stInfo.sPassword);
    Terminate(stInfo.sUrlPath);
    Terminate(stInfo.sExtraInfo);
    url_addr url;
    url.Clear();
    url.SetSchemeName(stInfo.sScheme);
    url.SetHostName(stInfo.sHostName);
    url.SetUserName(stInfo.sUserName);
    url.SetPassword(stInfo.sPassword);
    url.SetUrlPath(stInfo.sUrlPath);
    url.SetExtraInfo(stInfo.sExtraInfo);
    url.SetPortNumber(stInfo.usPort);
    url.Canonicalize(URLFLAG_SPACES_ONLY | URLFLAG_ESCAPE_PERCENT);
    uint32_t uiLength = uiBufSize;
    return url.CreateUrl(szBuf, &uiLength, 0) ? 0 : -1;
}
