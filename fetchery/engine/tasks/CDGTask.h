#pragma once
// One download task: the task's copy of the task-information record, its URL
// subtask (SK1, the task's own URL) and transfer subtask (SK2, URLs from the
// DG server), and its target-file connection. The task decides when the
// transfer subtask starts, keeps the target file's name and size in the
// record, turns the subtasks' results into its stop codes (one place:
// ProcessDefaultEventReturn) and keeps the progress profile.
//
// Created, driven and deleted by the task manager; every operation runs on the
// process thread, under the task manager's table lock. A result other than 0
// from an event handler is a stop code: the task has stopped and the task
// manager reports it (event 104 or 112).
//
// The task and its subtasks call each other (the task drives them, they
// report into its record and through its results), so they are one layer:
// this folder builds into one library with fetchery/urlsubtask and
// fetchery/transfersubtask, and the circle stays inside it.

#include <cstdint>

#include "DGEvent.h"
#include "IDGConnTask.h"
#include "FetcheryApi.h"

class CDGTaskManager;
class CDGPieceManager;
class CDGServerTalk;
class CDGGetDownloadInfoRsp;
class CDGQueryURLsRsp;
class CDGConnectionManager;
class CDGFileConnection;
class CDGLogicConnection;
class CDGLogicConnGroup;
class CDGPieceData;
class CDGUrlSubtask;
class CDGTransferSubtask;

// What a task works with, handed to it by the task manager at init. Any part
// may be null (a task made alone, as in tests): what needs it is refused.
struct stTaskParts_t {
    CDGPieceManager* pPieceManager = nullptr;
    CDGServerTalk* pDGServerTalk = nullptr;
    CDGConnectionManager* pConnectionManager = nullptr;
    CDGTaskManager* pTaskManager = nullptr;
    int32_t nLastModePieceCopies = 0;
    int32_t nLastModeMaxConns = 0;
    uint32_t uiMinFileSizeReport = 0;
    uint32_t uiMaxURLLengthReport = 0;
};

// The task is what its connections download for (IDGConnTask); they reach
// it through that interface only.
class CDGTask final : public IDGConnTask {
public:
    enum { STATUS_UNINIT = -1, STATUS_STOPPED = 0, STATUS_RUNNING = 1 };
    enum { SUBTASK_NONE = 0, SUBTASK_URL = 1, SUBTASK_TRANSFER = 2 };

    // Stop codes reported to the program.
    enum {
        STOP_NONE = -2,                 // no stop reason recorded yet
        STOP_SUBTASK_ENDED = 301,       // a subtask gave up before the file was complete
        STOP_REQUESTED = 302,           // stopped on request
        STOP_DECLINED = 303,            // a subtask declined to start (task settings)
        STOP_FILE_COMPLETE = 304,       // the file is complete
        STOP_SERVER_CONTRADICTS = 305,  // URL subtask 402
        STOP_ERROR_PAGE = 307,          // URL subtask 407
        STOP_NO_FILE_SIZE = 308,        // URL subtask 408
    };

    // Results of the subtasks, as ProcessDefaultEventReturn maps them.
    enum {
        URL_GROUP_GAVE_UP = 401,
        URL_CONTRADICTS = 402,
        URL_STOPPED = 403,
        URL_DECLINED = 404,
        URL_GOT_INFO = 405,
        URL_NO_PIECE_LEFT = 406,
        URL_ERROR_PAGE = 407,
        URL_NO_FILE_SIZE = 408,
        TRN_ENDED = 431,
        TRN_STOPPED = 432,
        TRN_DOWNLOAD_INFO_ERROR = 433,
        TRN_DECLINED = 434,
        TRN_GOT_DOWNLOAD_INFO = 435,
        TRN_NO_PIECE_LEFT = 436,
        DG_SERVER_NOT_CONNECTED = 701,
        CONN_NO_PIECE = 607,       // connection return code: no piece for it
        CONN_FILE_FINISHED = 609,  // connection return code: the file is complete
        CONN_FILE_TOO_LARGE = 614, // connection return code: the stream hit the 4 GiB limit
    };

    enum { RING_SLOTS = 5, RING_COUNT = 6 };
    // How many ticks a stop request waits for the file's finish event before
    // the task stops anyway.
    enum { STOP_WAIT_FILE_FINISH_TICKS = 30 };

    CDGTask();
    ~CDGTask();
    CDGTask(const CDGTask&) = delete;
    CDGTask& operator=(const CDGTask&) = delete;

    // Copies the record (its handle already written by the task manager),
    // prepares the target file, checks the proxy profile and applies the
    // defaults. 0, or -1 (logged).
    int init(const stTaskInfo_t* pTaskInfo, const stTaskParts_t& stParts = stTaskParts_t());
    // Releases the target-file connection (removing the files with delete
    // type 2). -1, releasing nothing, while a subtask still exists.
    int fini();

    // 0 (running), 306 (already running), -1, or a stop code when the task
    // stopped at once.
    int Start();
    // 0 (the stop finishes later), 306 (not running) or a stop code.
    int Stop();
    // Asks every subtask to stop with the reason. The reason once no subtask
    // is left (the task is stopped), else 0.
    int StopAll(int32_t nReason);

    // Socket completions 201, 203, 204 of the task's connections (the element
    // names the connection); only a running task passes them on.
    int ProcessConnectEvent(stEventElement_t* pElement) { return ProcessSocketEvent(pElement); }
    int ProcessSendEvent(stEventElement_t* pElement) { return ProcessSocketEvent(pElement); }
    int ProcessRecvEvent(stEventElement_t* pElement) { return ProcessSocketEvent(pElement); }

    // The one-second tick; only a running task does anything.
    int ProcessTimerEvent(stEventElement_t* pElement);
    // The piece manager's events 401, 402 (URL text, still owned by the caller), 403.
    int FileFinish();
    int BlockInvalid(const char* szURL);
    int CancelPiece();

    // Turns a subtask's result into the task's action: 0, or a stop code.
    int ProcessDefaultEventReturn(int32_t nSubtaskType, int32_t nResult, uint32_t uiEventCode);
    // A subtask has no piece left to hand out. 0 or -1.
    int ProcessSubtaskGetNewPieceFinish(int32_t nSubtaskType);

    // The next piece for a logic connection that holds none (called by the
    // HTTP and FTP connections): 0 with *ppPieceData set (or left null while
    // the file is not named yet), 607 no piece, 609 the file is complete, -1.
    // The piece belongs to the connection until it hands it in or back.
    int GetPieceData(CDGLogicConnection* pLogicConnection, CDGPieceData** ppPieceData) override;
    // Hand a connection's piece to the target-file connection, whole or unfinished.
    void PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) override;
    void PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) override;
    const char* GetOriginalURL() const override { return m_stTaskInfo.stBasicProfile.sOriginalURL; }
    const char* GetRefURL() const override { return m_stTaskInfo.stBasicProfile.sRefURL; }

    // Takes the URL subtask's file information (size, server file name or
    // final URL) into the record and names the target file. 0 or a stop code.
    int UpdateTaskInfoByGetInfo();
    // Whether the engine configuration lets the transfer subtask start.
    bool IsTransferSubtaskNeedStart();
    // Whether the target file can be resumed (every block digest known);
    // false without a target-file connection.
    bool IsFileResumable();

    // Requests to the DG server for the transfer subtask: 0 when sent, 701
    // when the DG server client is not signed on, -1 otherwise.
    int GetDownloadInfo();
    int QueryURLs(uint32_t uiDGRID, uint32_t uiURLCount, uint32_t uiURLGroupID);

    // The DG server's answers, passed on to the transfer subtask as 501 and
    // 502 (the record is read during the call only). 0 or a stop code.
    int ProcessGetDownloadInfoRsp(CDGGetDownloadInfoRsp* pRsp);
    int ProcessQueryURLsRsp(CDGQueryURLsRsp* pRsp);

    // Called by an HTTP connection that learnt the size of a chunked body.
    void SendFileInfoComeEvent(uint32_t uiFileSize) override;

    // Progress profile from the rings and the target-file connection; the task
    // manager calls it after every zero tick, then clears the current slot.
    void UpdateProgress();
    void ClearCurrentRingSlot();

    int32_t GetStatus() const { return m_nTaskStatus; }
    int32_t GetTaskID() const { return m_stTaskInfo.stBasicProfile.nTaskID; }
    uint32_t GetTaskSeq() const { return m_stTaskInfo.stBasicProfile.uiTaskSeq; }
    uint32_t GetGUITaskID() const { return m_stTaskInfo.stBasicProfile.uiGUITaskID; }
    // The task's record; read by the getters under the table lock.
    const stTaskInfo_t& GetTaskInfo() const { return m_stTaskInfo; }
    stTaskInfo_t* GetTaskInfoForSubtask() { return &m_stTaskInfo; }
    CDGConnectionManager* GetConnectionManager() { return m_pConnectionManager; }
    // The target-file connection the HTTP and FTP connections hand pieces to;
    // null before the file is named.
    CDGFileConnection* GetFileConnector() { return m_pFileConnector; }

    void SetDeleteType(int32_t nDeleteType) { m_nDeleteType = nDeleteType; }
    // A task that stopped for good with a failure: a download that cannot be
    // resumed (one without a size) leaves no temporary file and no seed, and
    // a later start begins a new download. Process thread, task stopped.
    void DropUnresumableDownload(int32_t nStopCode);
    int32_t GetDeleteType() const { return m_nDeleteType; }
    void SetDeleteAfterStop(bool bDelete) { m_bDeleteAfterStop = bDelete ? 1 : 0; }
    bool IsDeleteAfterStop() const { return m_bDeleteAfterStop != 0; }
    // A task deleted while its subtasks still ran: gone for the program, freed
    // by the task manager once it has stopped.
    void SetFreeWhenStopped() { m_bFreeWhenStopped = true; }
    bool IsFreeWhenStopped() const { return m_bFreeWhenStopped; }
    bool IsWaitingFileFinish() const { return m_bWaitFileFinish != 0; }
    bool HasSubtask() const { return m_pUrlSubtask != nullptr || m_pTransferSubtask != nullptr; }

private:
    enum { RING_SENT = 0, RING_UNUSED, RING_CONTROL, RING_DATA, RING_URL_DATA, RING_TRN_DATA };

    void SetStatus(int32_t nStatus);
    int ProcessSocketEvent(stEventElement_t* pElement);
    int32_t GetSubtaskTypeByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq);
    // The URL subtask's size query is done (its 405).
    int ProcessUrlSubtaskGetInfoEvent();
    int GetPieceDataInLastMode(CDGLogicConnection* pLogicConnection, CDGPieceData** ppPieceData);
    int HandleUrlSubtaskStop(int32_t nCode);
    int HandleTransferSubtaskStop(int32_t nCode);
    // Records the final stop code (-1 for none) and marks the task stopped.
    int EndStopped(int32_t nCode, const char* szWhere);
    int StartTransferSubtask(bool bAfterGetInfo);
    void DeleteUrlSubtask();
    void DeleteTransferSubtask();
    int RestartIdleSubtasks();
    void AddCountersToRings(const uint32_t* puiCounters, int nSubtaskRing);
    void QueueTaskEvent(uint32_t uiEventCode, void* pInfo, uint32_t uiInfoSize);
    void QueueFileInfoEvent();
    int CreateFileConnection();
    // Takes the name the connection's target file goes by into the record.
    void TakeTargetFileName();
    // Takes a usable download-information answer into the record and the
    // target-file connection, then starts the transfer subtask's data phase.
    int UpdateTaskInfoByGetSeed(CDGGetDownloadInfoRsp* pRsp);
    void ReleaseFileConnection();

    stTaskInfo_t m_stTaskInfo;
    CDGUrlSubtask* m_pUrlSubtask = nullptr;
    CDGTransferSubtask* m_pTransferSubtask = nullptr;
    CDGFileConnection* m_pFileConnector = nullptr;
    void* m_pUploadSubtask = nullptr;  // reserved
    int32_t m_nDeleteType = 0;
    int32_t m_nStopReason = STOP_NONE;
    uint8_t m_bTransferDecided = 0;
    uint8_t m_bWaitFileFinish = 0;
    bool m_bFileDoneAtStart = false;  // every piece was on the disk when Start ran
    uint8_t m_bDeleteAfterStop = 0;
    uint32_t m_uiRing[RING_COUNT][RING_SLOTS] = {};
    int32_t m_nRingIndex = 0;
    int32_t m_nTaskStatus = STATUS_UNINIT;
    int32_t m_nLastModePieceCopies = 0;
    int32_t m_nLastModeMaxConns = 0;
    uint32_t m_uiMinFileSizeReport = 0;
    uint32_t m_uiMaxURLLengthReport = 0;
    CDGPieceManager* m_pPieceManager = nullptr;
    CDGServerTalk* m_pDGServerTalk = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    CDGTaskManager* m_pTaskManager = nullptr;

    bool m_bFreeWhenStopped = false;
    bool m_bStopPending = false;  // a stop request waits for the finish event
    uint32_t m_uiStopWaitTicks = 0;
};
