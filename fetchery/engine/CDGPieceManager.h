#pragma once
// The piece manager: seeds, target-file connections and the write-data
// thread, all keyed by a download's 20-byte URL key. Made, initialised,
// started and stopped by the provider.
//
// This holds the provider-facing life cycle and the registry lock; the seed
// and connection registries and the write-data thread are added on top of it.

#include <cstdint>
#include <string>

#include <ace/Recursive_Thread_Mutex.h>

#include "DGEvent.h"
#include "include/FetcheryApi.h"

class CDGPieceManager {
public:
    CDGPieceManager();
    ~CDGPieceManager();

    // Service start, program thread: takes the seed folder, the event pool and
    // the process thread's queue. 0, or -1 without a provider.
    int Init(stServiceProviderCfg_t stCfg);
    // Service start, program thread. 0 or -1.
    int Start();
    // Service stop, program thread.
    void Stop();

    // Every engine tick, process thread.
    void OnTimer();
    // Full path of the target file of the seed registered under the key: 0
    // with the text in the buffer, -1 when there is none. Process thread.
    int GetTargetFileFullName(const uint8_t* pURLKey, char* szBuf, uint32_t uiBufSize);
    // Program thread: removes the seed registered under the key and its temporary files.
    void DeleteTemporaryFile(const uint8_t* pURLKey);

    void Lock() { m_pFileConnectionMutex.acquire(); }
    void Unlock() { m_pFileConnectionMutex.release(); }

    const std::string& GetSeedFilePath() const { return m_sSeedFilePath; }

private:
    std::string m_sSeedFilePath;
    int m_nEventPoolID = -1;
    DGMessageQueue* m_pEventQueue = nullptr;
    ACE_Recursive_Thread_Mutex m_pFileConnectionMutex;
};
