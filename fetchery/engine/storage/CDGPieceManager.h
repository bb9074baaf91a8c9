#pragma once
// The piece manager: the one object that knows every download's files. It
// keeps two registries keyed by a download's 20-byte URL key, the seed headers
// (of every seed file found at start and every download begun since; owned)
// and the target-file connections of downloading tasks (owned by the tasks);
// makes a task's connection; runs the write-data thread; flushes buffers on
// the tick; and serves the program's seed-file requests.
//
// Threads: the process thread (connections, ticks, server answers), the
// write-data thread (WriteBuffer) and the program's thread (seed-file
// exports). The registry lock is recursive and guards only the registries;
// the write-data thread holds just the connection's lock while it writes.
// Lock order everywhere: registry lock, buffer lock, connection lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ace/Recursive_Thread_Mutex.h>

#include "DGEvent.h"
#include "FetcheryApi.h"

class CDGSeedRegistrar;
class CDGFileConnectionBase;
class CDGFileConnection;
class CDGISeedHeaderInfo;
class CDGPieceDataBuffer;
class CDGWriteDataThread;

class CDGPieceManager {
public:
    enum { MAX_FILE_CONNECTIONS = 1024, MAX_SEED_HEADERS = 102400 };

    CDGPieceManager();
    ~CDGPieceManager();
    CDGPieceManager(const CDGPieceManager&) = delete;
    CDGPieceManager& operator=(const CDGPieceManager&) = delete;

    // Service start, program thread: the seed folder (an empty one means
    // "./Seed"), the event pool and the process thread's queue. 0 or -1.
    int Init(const char* szSeedFilePath, int nEventPoolID, DGMessageQueue* pEventQueue);
    // Service start, program thread: reads the seed folder (created when
    // missing) and starts the write-data thread. 0 or -1.
    int Start();
    // Service stop, program thread: ends the write-data thread; buffers still
    // queued are not written.
    void Stop();

    // Process thread. The task's target-file connection, for a new download
    // (eDownloadStatus 0) or one that resumes; null when refused. The task
    // owns it and destroys it.
    CDGFileConnection* CreateFileConnection(const stTaskInfo_t* pstTaskInfo);
    // A connection on a registered header, read from its seed file. Null on failure.
    CDGFileConnection* CreateFileConnection(const char* szURL, CDGISeedHeaderInfo* pHeader);
    // Registers the connection and its header under the header's key. -1 when
    // full, or while another connection holds the key.
    int RegisteFileConnection(CDGFileConnectionBase* pConnection);
    // Run by a connection as it is destroyed: leaves the registry, and with
    // its remove mark set takes its header and files along.
    void UnRegisteFileConnection(CDGFileConnectionBase* pConnection);
    // Registered objects under the key, or null. Any thread; the result stays
    // valid only while its owner keeps it.
    CDGFileConnectionBase* GetFileConnection(const uint8_t* pszURLKey);
    CDGISeedHeaderInfo* GetSeedHeaderInfo(const uint8_t* vURLKey);

    // Process thread: hands a buffer to the write-data thread (ownership
    // passes on 0). Waits a bounded time while the queue is full. -1 when it
    // is refused; the caller keeps the buffer.
    int PutWriteData(CDGPieceDataBuffer* pBuffer);
    // Write-data thread: writes one buffer through its connection.
    // true when the seed of the written pieces waits for StorePendingSeeds.
    bool WriteBuffer(CDGPieceDataBuffer* pBuffer);
    // Makes the pieces written since the last store durable and stores the
    // seeds that mark them. Write-data thread, at most about once a second.
    void StorePendingSeeds();

    // Write-data thread: writes the header of one seed whose registration a
    // server answer changed; false when none waits. No lock is held across
    // the file's sync.
    bool StoreNextSeedHeader();
    bool HasSeedHeadersToStore() const;

    // Every engine tick, process thread: lets every connection flush, then
    // registers at most one finished download with the DG server.
    void OnTimer();
    // The DG server client (may be null: nothing is registered). Before start.
    void SetSeedRegistrar(CDGSeedRegistrar* pRegistrar) { m_pSeedRegistrar = pRegistrar; }
    // Full path of the target file of the seed registered under the key: 0
    // with the text in the buffer, -1 when there is none.
    int GetTargetFileFullName(const uint8_t* pURLKey, char* szBuf, uint32_t uiBufSize);
    // The DG server's answers (process thread).
    void UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey, uint32_t uiSyncStatus,
                                         uint32_t uiDGRID);
    void UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOldStatus, uint32_t uiNewStatus);

    // Program thread: removes the seed registered under the key and its
    // temporary files. -1, changing nothing, while a connection uses it.
    int DeleteTemporaryFile(const uint8_t* pURLKey);
    int WriteAddedInfoToSeedFile(const uint8_t* pURLKey, const uint8_t* pData, uint32_t uiLength);
    int ReadAddedInfoFromSeedFile(const uint8_t* pURLKey, uint8_t* pBuf, uint32_t uiBufSize,
                                  uint32_t* puiLength);
    int OpenFinishedSeedFileEnum();
    int FindFinishedSeedFileInfo(stDGISeedFileHeaderInfo* pInfo, uint8_t* pBuf, uint32_t uiBufSize,
                                 uint32_t* puiLength);
    void CloseFinishedSeedFileEnum();

    const std::string& GetSeedFilePath() const { return m_sSeedFilePath; }
    int GetEventPoolID() const { return m_nEventPoolID; }
    DGMessageQueue* GetEventQueue() const { return m_pEventQueue; }
    size_t GetSeedHeaderCount();

private:
    // One header per tick: a finished, unreported header in state 1 is
    // registered (DGI first, then its URLs) or, when small, set to state 0.
    void RegisterFinishedSeed();
    int BuildSeedHeaderList(const std::string& sFolder);
    // A finished seed without its final file whose data still lies under the
    // temporary name gets its file named, or becomes unfinished when a block
    // fails its check. false when the seed cannot stay.
    bool CompleteCutShortFinish(CDGISeedHeaderInfo* pHeader);
    // false when a resumed seed's partial target file is gone or has another
    // length; a seed finished before it was read has its file at the final name.
    bool HasPartialFile(CDGFileConnection* pConn, bool bFinishedBefore);
    // Removes a header from both registries (registry lock held); not destroyed.
    void RemoveSeedHeader(CDGISeedHeaderInfo* pHeader);
    // Why a new download's files would collide with a registered one; null
    // when free, after giving the header a seed name of its own where
    // another URL key's seed holds the target's name. Registry lock held.
    const char* FindSeedConflict(CDGISeedHeaderInfo* pHeader);
    // Another URL key's unfinished download writes the same temporary target
    // file. Registry lock held.
    bool SharesTempTarget(const CDGISeedHeaderInfo* pHeader);
    // A new download whose temporary file's name something else holds takes
    // the first numbered name free of it; the conflict text, or none.
    const char* NameApartFromTakenTemp(CDGISeedHeaderInfo* pHeader);
    // The two headers' temporary target files are one file.
    static bool SameTempTarget(const CDGISeedHeaderInfo* pA, const CDGISeedHeaderInfo* pB);
    // Deletes the files of a header that left the registry. Registry lock held.
    void CleanupSeedFiles(CDGISeedHeaderInfo* pHeader);
    // Runs `fn` on the seed of the header: the registered connection's, or a
    // temporary one (registry lock held).
    template <class Fn>
    int WithSeedOf(CDGISeedHeaderInfo* pHeader, Fn fn);
    // Holds the header's connection lock, if it has one (registry lock held).
    class ConnLock;
    // Registry lock held: the header's file is to be written again.
    void QueueSeedHeaderStore(CDGISeedHeaderInfo* pHeader);
    void WakeSeedHeaderStores();

    std::string m_sSeedFilePath;
    int m_nEventPoolID = -1;
    DGMessageQueue* m_pEventQueue = nullptr;
    std::unordered_map<std::string, CDGFileConnectionBase*> m_pFileConnectionKey;
    std::vector<CDGFileConnectionBase*> m_FileConnections;
    std::unordered_map<std::string, CDGISeedHeaderInfo*> m_pSeedHeaderKey;
    std::vector<CDGISeedHeaderInfo*> m_DGSeedHeaderList;
    // Where the registration walk goes on at the next tick.
    size_t m_nSeedHeaderWalk = 0;
    CDGSeedRegistrar* m_pSeedRegistrar = nullptr;
    // URL keys of headers whose files wait to be written, oldest first;
    // registry lock. The count is read without it.
    std::deque<std::string> m_SeedHeadersToStore;
    std::unordered_set<std::string> m_SeedHeadersQueued;
    std::atomic<size_t> m_nSeedHeadersToStore{0};
    size_t m_uiSeedHeaderIterator = 0;
    int64_t m_nFinishedSeedIterator = -1;  // -1: no enumeration open
    ACE_Recursive_Thread_Mutex m_pFileConnectionMutex;
    // The connection the write-data thread works on outside the registry lock.
    std::mutex m_writingLock;
    std::condition_variable m_writingDone;
    CDGFileConnectionBase* m_pWriting = nullptr;  // guarded by m_writingLock
    // Registry lock held: the write-data thread works on pConn from here
    // until the SWritingDone that follows ends.
    void BeginWriting(CDGFileConnectionBase* pConn);
    struct SWritingDone {
        CDGPieceManager* pThis;
        ~SWritingDone();
    };
    std::unique_ptr<CDGWriteDataThread> m_pWriteDataThread;
    std::atomic<bool> m_bStarted{false};  // read by the process thread
};
