#pragma once
// The table of download tasks: 300 slots addressed by the handle (task index,
// task sequence number), and the path by which events reach the program.
//
// Everything but the profile getters and the delete look-up runs on the
// process thread. The table lock keeps the program's getters apart from the
// process thread, which holds it while it creates or deletes a task and while
// it hands an event to a task.
//
// Output events made while the process thread holds the table lock are held
// back and queued once it lets go: a getter waiting for the lock on the
// program's thread must never wait for the program to fetch an event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <ace/Thread_Mutex.h>

#include "DGEvent.h"
#include "IDGConnTask.h"
#include "service/CTaskTable.h"
#include "FetcheryApi.h"
#include "IDGEventLoop.h"

class CDGTask;
class CDGGetDownloadInfoRsp;
class CDGQueryURLsRsp;
class CDGConnectionManager;
class CDGConnector;
class CDGPieceManager;
class CDGServerTalk;
namespace kitholm {
class CAsynchIOService;
}

class CDGTaskManager final : public IDGConnTaskFinder {
public:
    enum { MAX_TASK_NUM = 300 };

    CDGTaskManager();
    ~CDGTaskManager();

    // What the task manager and its tasks work with, given at init.
    struct stParts_t {
        int nEventPoolID = -1;
        kitholm::CAsynchIOService* pService = nullptr;  // the proactor the connector opens on
        IDGEventLoop* pProcessThread = nullptr;
        CDGConnectionManager* pConnectionManager = nullptr;
        CDGPieceManager* pPieceManager = nullptr;
        CDGServerTalk* pDGServerTalk = nullptr;
    };

    // Service start, program thread: keeps the parts and opens the engine's
    // connector on them. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg, const stParts_t& stParts);
    // Service clean-up: frees every task (no event is sent) and resets the counters.
    void fini();

    // The task a handle names, or null for an index outside 1..300, an empty
    // slot, a sequence number that differs, or a task already deleted that
    // waits for its subtasks to end. Callers hold the table lock.
    CDGTask* GetTask(int32_t nIndex, uint32_t uiSeq);
    // As GetTask, but also finds a deleted task that still waits for its
    // subtasks: engine events of its connections and files must reach it.
    CDGTask* GetTaskForEngine(int32_t nIndex, uint32_t uiSeq);
    // GetTaskForEngine or GetTask, for a connection.
    IDGConnTask* FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq, bool bAlsoDeleted) override;

    // The program's create request (event 1 or 10, the record copy as its
    // payload), on the process thread: answers a file already downloaded
    // without a task, else creates the task, starts it when asked (deleting
    // it again when the start fails) and answers. Takes the table lock only
    // around the table changes, never while an answer waits for room.
    void CreateTask(stEventElement_t* pElement, bool bAndStart);

    // Requests of the program, on the process thread, under the table lock.
    // Result codes as answered to the program (0, -1, 201, 202, 306, stop codes).
    // NewTask writes the new handle into the record, also when the task's init fails.
    int NewTask(stTaskInfo_t* pTaskInfo);
    int DeleteTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID);
    int StartTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID);
    int StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID, int32_t bDeleteAfterStop);
    int UpdateTask(const stTaskInfo_t* pTaskInfo);

    // Program thread, under the table lock (taken here). 0 after the copy, 202
    // for a handle that names no task.
    int GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                            stTaskBasicProfile_t* pDest);
    int GetURLSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             stURLSubtaskProfile_t* pDest);
    int GetTRNSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             stTRNSubtaskProfile_t* pDest);
    int GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                            stTaskProgressInfo_t* pDest);
    int GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                         stProxyProfile_t* pDest);
    // Program thread, under the table lock (taken here): stores the delete
    // type in the task. 0, or 306 when the handle names no task.
    int SetTaskDeleteType(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                          int32_t nDeleteType);

    // Queues one event for GuiResponse. `pInfo` is null or a block from
    // NewEventData; it is owned by the event from here on, on every path.
    // Process thread (or any engine thread).
    void GuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex, uint32_t uiSeq,
                          uint32_t uiGUITaskID, void* pInfo, uint32_t uiInfoSize);

    // Reports a task that has stopped (104, or 112 and delete after a
    // stop-and-delete); a deleted task that waited for its subtasks is freed.
    // Process thread, under the table lock.
    void HandleTaskStop(CDGTask* pTask, int32_t nStopCode);

    // The one-second pass (event 301); takes the table lock for each task.
    void ProcessTimeUp(stEventElement_t* pElement);
    // Socket completions 201, 203, 204.
    void ProcessConnectEvent(stEventElement_t* pElement);
    void ProcessSendEvent(stEventElement_t* pElement);
    void ProcessRecvEvent(stEventElement_t* pElement);
    // The DG server's answers to a task's requests (an answer with ErrorCode
    // 1 after a time-out). Process thread; takes the table lock. An answer
    // for a task that is gone is dropped.
    void GetDownloadInfoRsp(int32_t nIndex, uint32_t uiSeq, CDGGetDownloadInfoRsp* pRsp);
    void QueryURLsRsp(int32_t nIndex, uint32_t uiSeq, CDGQueryURLsRsp* pRsp);
    // The piece manager's events 401, 402 (consumes the element's text), 403.
    void NotifyFileFinish(stEventElement_t* pElement);
    void NotifyBlockInvalid(stEventElement_t* pElement);
    void NotifyCancelPiece(stEventElement_t* pElement);

    // The table lock as the process thread takes it, only through CTableGuard
    // or WithTable; releasing it queues the output events held back meanwhile.
    class CTableGuard {
    public:
        explicit CTableGuard(CDGTaskManager& manager) : m_manager(manager) { m_manager.Lock(); }
        ~CTableGuard() { m_manager.Unlock(); }
        CTableGuard(const CTableGuard&) = delete;
        CTableGuard& operator=(const CTableGuard&) = delete;

    private:
        CDGTaskManager& m_manager;
    };
    // Runs `fn` with the table lock held and returns what it returns.
    template <class Fn>
    auto WithTable(Fn fn) {
        CTableGuard guard(*this);
        return fn();
    }

    // The task whose connection the pair names (through the connection's
    // parent record), or null. Table lock held.
    CDGTask* GetTaskByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq);

    // The connector opened by init, for the connections; null before or after.
    CDGConnector* GetTcpConnector() { return m_pTcpConnector.get(); }

    int32_t GetTaskCount() const { return m_table.GetTaskCount(); }
    int32_t GetNextFreeIndex() const { return m_table.GetNextFreeIndex(); }
    uint32_t GetNextTaskSeq() const { return m_table.GetNextTaskSeq(); }

private:
    void Lock();
    void Unlock();
    // Finalises and deletes the task and empties its slot; when its subtasks
    // still run it is stopped and, unless that ends it at once, kept
    // (invisible to the program) until it reports its stop. The fini result.
    int ReleaseTask(CDGTask* pTask);
    // Copies one part of a task's record under the table lock: 0, or 202
    // after logging szMissing when the handle names no task.
    template <typename T>
    int CopyFromTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID, T stTaskInfo_t::*pPart,
                     T* pDest, const char* szMissing);
    void ProcessSocketEvent(stEventElement_t* pElement);
    void FlushHeldEvents();

    kitholm::CTaskTable<CDGTask, CDGTask*, MAX_TASK_NUM> m_table;
    int32_t m_nHeartBeatInternal = 0;
    int m_nEventPoolID = -1;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    std::unique_ptr<CDGConnector> m_pTcpConnector;  // the engine's single connector
    CDGPieceManager* m_pPieceManager = nullptr;
    CDGServerTalk* m_pDGServerTalk = nullptr;
    int32_t m_nLastModePieceCopies = 0;
    int32_t m_nLastModeMaxConns = 0;
    uint32_t m_uiMinFileSizeReport = 0;
    uint32_t m_uiMaxURLLengthReport = 0;
    IDGEventLoop* m_pProcessThread = nullptr;
    ACE_Thread_Mutex m_tableLock;
    std::atomic<std::thread::id> m_lockOwner{};
    std::vector<ACE_Message_Block*> m_heldEvents;  // only the lock owner touches it
};
