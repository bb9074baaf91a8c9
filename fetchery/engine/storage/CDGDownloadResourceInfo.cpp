/*
 * Keeps a copy of a source's URL and group, so that a dirty block can stay reserved for it without
 * a pointer to the connection. ReadInfoFromConnection fills the record, IsSameResource compares a
 * connection against it, and Reset makes it match nothing again.
 */
#include "CDGDownloadResourceInfo.h"

#include <cstring>

#include "IDGPieceRequester.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

void CDGDownloadResourceInfo::Reset() {
    m_nGroupID = -1;
    m_uiGroupSeq = 0;
    std::memset(m_szURL, 0, sizeof(m_szURL));
    m_bValid = false;
}

void CDGDownloadResourceInfo::ReadInfoFromConnection(const IDGPieceRequester* pConnection) {
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pConnection is NULL<CDGDownloadResourceInfo::ReadInfoFromConnection>");
        return;
    }
    m_nGroupID = pConnection->GetResourceGroupID();
    m_uiGroupSeq = pConnection->GetResourceGroupSeq();
    CopyText(m_szURL, sizeof(m_szURL), pConnection->GetResourceURL());
    m_bValid = true;
}

bool CDGDownloadResourceInfo::IsSameResource(const IDGPieceRequester* pConnection) const {
    if (!m_bValid) return false;
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) pConnection is NULL<CDGDownloadResourceInfo::IsSameResource>");
        return false;
    }
    const char* szOther = pConnection->GetResourceURL();
    KH_LOG(LOG_LEVEL_MSG, "(PM) Compare \n%s\n%s <CDGDownloadResourceInfo::IsSameResource>",
           UrlForLog(m_szURL).c_str(), UrlForLog(szOther).c_str());
    // Only the URL decides: the stored group numbers take no part, so a connection of another
    // group that reads the same URL matches.
    return std::strncmp(m_szURL, szOther, sizeof(m_szURL) - 1) == 0;
}
