/*
 * Copies the seed folder, the event pool id and the process thread's queue out of the
 * configuration and the provider. Init has to run before anything that reads them.
 */
#include "CDGPieceManager.h"

#include "CDGProcessThread.h"
#include "CFetcheryProvider.h"

CDGPieceManager::CDGPieceManager() = default;

CDGPieceManager::~CDGPieceManager() = default;

int CDGPieceManager::Init(stServiceProviderCfg_t stCfg) {
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    if (pProvider == nullptr) return -1;
    // Building the std::string reads up to a zero byte, and this one keeps the read inside the
    // array. stCfg is a by-value copy, so the caller's record is unchanged.
    stCfg.SeedFilePath[sizeof(stCfg.SeedFilePath) - 1] = '\0';
    m_sSeedFilePath = stCfg.SeedFilePath;
    m_nEventPoolID = pProvider->GetEventPoolID();
    CDGProcessThread* pProcessThread = pProvider->GetProcessThread();
    m_pEventQueue = pProcessThread ? pProcessThread->GetEventQueue() : nullptr;
    return 0;
}

int CDGPieceManager::Start() {
    return 0;
}

void CDGPieceManager::Stop() {}

void CDGPieceManager::OnTimer() {}

int CDGPieceManager::GetTargetFileFullName(const uint8_t* /*pURLKey*/, char* /*szBuf*/,
                                           uint32_t /*uiBufSize*/) {
    return -1;  // no seed is registered before the seed registry exists
}

void CDGPieceManager::DeleteTemporaryFile(const uint8_t* /*pURLKey*/) {}
