#pragma once
// What every target-file connection has: the download's seed, the owning
// task's identity, the connection lock and the senders of events 401 to 403.
// The file and piece operations are empty here; CDGFileConnection is the kind
// that is made. Process thread, except where a method names the write-data
// thread.

#include <cstdint>

#include <ace/Thread_Mutex.h>

#include "FetcheryApi.h"

class CDGPieceManager;
class CDGISeedInfo;
class CDGISeedHeaderInfo;
class CDGBlockData;
class CDGPieceData;
class CDGPieceDataBuffer;
class IDGPieceRequester;
class CDGResourceInfo;

// Information block of event 402: the URL that delivered the bad block.
struct stPieceInvalidInfo_t {
    char sURL[1025];
};
static_assert(sizeof(stPieceInvalidInfo_t) == 1025, "stPieceInvalidInfo_t");

class CDGFileConnectionBase {
public:
    // Makes the seed for a header of seed type 0 and gives it the task's URL
    // (its first 300 characters). The header is not owned.
    CDGFileConnectionBase(CDGPieceManager* pPieceManager, const char* szURL,
                          CDGISeedHeaderInfo* pHeader);
    // Takes the connection out of the piece manager's registry (with its
    // files when SetRemoveSeedOnRelease(true) was called), then frees the seed.
    virtual ~CDGFileConnectionBase();
    CDGFileConnectionBase(const CDGFileConnectionBase&) = delete;
    CDGFileConnectionBase& operator=(const CDGFileConnectionBase&) = delete;

    virtual void CloseTargetFile() {}
    virtual bool IsTargetFileOpen() const { return false; }
    virtual int OpenTargetFile() { return -1; }
    virtual int ReadInfoFromSeedFile();
    // Write-data thread (and process thread while the download is set up).
    // Makes the written bytes durable, then stores the seed that marks them.
    virtual int StoreInfoToSeedFile();
    // fdatasync of the files the seed speaks for. 0/-1.
    virtual int SyncWrittenData() { return 0; }
    // Second descriptors of those files, so that most of a sync can run
    // without the locks; up to nMax put in pFds, the caller closes them.
    virtual int DuplicateWrittenFiles(int* /*pFds*/, int /*nMax*/) { return 0; }
    virtual int SendFinishEvent();
    virtual int SendPieceCancelEvent();
    virtual int SendBlockInvalidEvent(CDGBlockData* pBlock);
    virtual void RenameFinishedTargetFile();
    virtual void OnTimer() {}
    virtual bool VerifyWithTaskInfo(const stTaskInfo_t* pstTaskInfo);
    virtual void WriteDataBufferToFile(CDGPieceDataBuffer* /*pBuffer*/) {}
    virtual int ResetForNewFileSize(uint32_t /*uiFileSize*/) { return 0; }
    virtual int ResetForOriginalURLExclusiveDownload() { return 0; }
    virtual int SetDGResourceInfo(const uint8_t* /*pDGI*/, const CDGResourceInfo& /*stInfo*/) {
        return 0;
    }
    virtual bool HaveCompletedSHAInfo() { return true; }
    // Takes the piece (owned from here on) back unfinished.
    virtual int DownloadPieceDataCanceled(CDGPieceData* pPieceData,
                                          const IDGPieceRequester* pConnection);
    // Takes the finished piece (owned from here on).
    virtual int DownloadPieceDataCompleted(CDGPieceData* /*pPieceData*/,
                                           const IDGPieceRequester* /*pConnection*/) {
        return -1;
    }

    CDGISeedInfo* GetSeedInfo() const { return m_pSeedInfo; }
    CDGISeedHeaderInfo* GetSeedHeaderInfo() const { return m_pHeader; }
    bool IsFinished() const;
    void SetRemoveSeedOnRelease(bool b) { m_bRemoveSeedOnRelease = b; }
    bool GetRemoveSeedOnRelease() const { return m_bRemoveSeedOnRelease; }
    void SetNeedRegisterURLMapping(bool b);
    void SetTaskIdentity(int32_t nTaskID, uint32_t uiTaskSeq) {
        m_nTaskID = nTaskID;
        m_uiTaskSeq = uiTaskSeq;
    }
    int32_t GetTaskID() const { return m_nTaskID; }
    uint32_t GetTaskSeq() const { return m_uiTaskSeq; }
    ACE_Thread_Mutex& GetMutex() { return m_pMutex; }

protected:
    // Leaves the registry once; the kind's destructor calls it before it
    // closes its files, so the write-data thread is done with them.
    void Release();
    int SendEvent(uint32_t uiCode, void* pData, uint32_t uiDataLen, const char* szSender);

    CDGPieceManager* m_pPieceManager;
    ACE_Thread_Mutex m_pMutex;
    CDGISeedInfo* m_pSeedInfo = nullptr;
    CDGISeedHeaderInfo* m_pHeader;
    bool m_bRemoveSeedOnRelease = false;

public:
    // Pieces were written since the seed was last stored. Connection lock.
    bool m_bSeedStorePending = false;

protected:
    int32_t m_nTaskID = 0;
    uint32_t m_uiTaskSeq = 0;

private:
    bool m_bReleased = false;
};
