/*
 * Keeps one value from the provider's configuration and refuses each request for a connector,
 * logging the site's name and returning null. Start always succeeds, so the service runs without
 * parsing.
 */
#include "CSGParsingManager.h"

#include "CParsingConnector.h"
#include "CSGTask.h"
#include "log/CLogger.h"

namespace siftery {

CSGParsingManager::CSGParsingManager() = default;

CSGParsingManager::~CSGParsingManager() = default;

int CSGParsingManager::init(const stSifteryProviderCfg_t& stCfg) {
    m_uiSriFileExpireTime = stCfg.SriFileExpireTime;
    return 0;
}

int CSGParsingManager::Start() {
    return 0;
}

void CSGParsingManager::Stop() {}

void CSGParsingManager::fini() {}

CParsingConnector* CSGParsingManager::CreateParsingConnector(CSGTask* pTask) {
    KH_LOG(LOG_LEVEL_ERR,
           "(PM) Can't open parsing conenctor for SiteIdentify=%s<CSGParsingManager::"
           "CreateParsingConnector>",
           pTask->GetTaskInfo().stTaskBasicProfile.sParserGlobalName);
    return nullptr;
}

// Deleting null does nothing, so the null from CreateParsingConnector may be given back here.
void CSGParsingManager::FreeParsingConnector(CParsingConnector* pConnector) {
    delete pConnector;
}

}  // namespace siftery
