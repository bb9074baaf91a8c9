/*
 * Compiles the meta-refresh expression for the worker and caches a page's decoded song URL, so
 * that repeated requests for the same page and site reuse the first result.
 */
#include "CParsingWorkerContext.h"

#include "CSiteConfigInfo.h"
#include "log/CLogger.h"

namespace siftery {

int CParsingWorkerContext::Init() {
    m_MetaRefreshRegexObj.Compile(kMetaRefreshRegex, RX_DOT_NEWLINE | RX_FOLD_CASE);
    if (m_MetaRefreshRegexObj.BeginScan("", 0, &m_MetaRefreshContext) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) complie HTML redirect regex failed<CParsingWorkerContext::Init>");
        return -1;
    }
    return 0;
}

int CParsingWorkerContext::DecodeSongURL(CSiteConfigInfo* pSite, const char* szPage) {
    // A failed decode is remembered too: -1 comes back without another scan.
    if (m_pszDecodedPage != szPage || m_pDecodedSite != pSite) {
        m_nDecodedResult = pSite->DecodeQuendalSongURL(szPage, m_strDecodedSongURL, &m_PageWork);
        m_pszDecodedPage = szPage;
        m_pDecodedSite = pSite;
    }
    return m_nDecodedResult;
}

}  // namespace siftery
