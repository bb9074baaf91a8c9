#pragma once
// Site parsing's one object seen by the service provider: the registry of
// parsing connectors (one per site), the parsing event pool and the parsing
// worker thread.
//
// Until site parsing exists, the manager has no worker and opens no
// connector: a parsing task cannot be created, health-check tasks work.

#include <cstdint>

#include "include/SifteryApi.h"

namespace siftery {

class CSGTask;
class CParsingConnector;

class CSGParsingManager {
public:
    CSGParsingManager();
    ~CSGParsingManager();
    CSGParsingManager(const CSGParsingManager&) = delete;
    CSGParsingManager& operator=(const CSGParsingManager&) = delete;

    // Service life, program thread: init, Start, ... Stop, fini. 0 or -1.
    int init(const stSifteryProviderCfg_t& stCfg);
    int Start();
    void Stop();
    void fini();

    // Process thread: the connector of a parsing task's site, opened; null
    // when none can be made. The task gives it back with FreeParsingConnector.
    CParsingConnector* CreateParsingConnector(CSGTask* pTask);
    void FreeParsingConnector(CParsingConnector* pConnector);

    uint32_t GetSriFileExpireTime() const { return m_uiSriFileExpireTime; }

private:
    uint32_t m_uiSriFileExpireTime = 0;
};

}  // namespace siftery
