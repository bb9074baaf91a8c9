/*
 * Starts and stops the connection manager: init and fini both set the next free ID and sequence
 * number to 1 and the count to 0, and each logs that it ran.
 */
#include "CDGConnectionManager.h"

#include "api_source/engine_utility_api/CLogger.h"

CDGConnectionManager::CDGConnectionManager() = default;

CDGConnectionManager::~CDGConnectionManager() = default;

int CDGConnectionManager::init(const stServiceProviderCfg_t& /*stCfg*/) {
    m_nNextFreeID = 1;
    m_uiNextConnSeq = 1;
    m_nConnCount = 0;
    KH_LOG(LOG_LEVEL_STA, "(CM)Connection Manager initialize Successfully");
    return 0;
}

void CDGConnectionManager::fini() {
    m_nNextFreeID = 1;
    m_uiNextConnSeq = 1;
    m_nConnCount = 0;
    KH_LOG(LOG_LEVEL_STA, "(CM)Connection Manager finalize successfully");
}
