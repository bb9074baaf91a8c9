#pragma once
// Siftery's table of up to 300 tasks, addressed by (index, sequence number),
// and the one place where events to the program are built
// (GuiEventResponse) and where page requests enter the engine
// (SendGetPageToEngine).
//
// The table changes only on the process thread. Program threads read it
// (profile copies, look-ups of the synchronous node calls) under the table
// lock, which the process thread holds only while it adds or removes a slot
// or writes the parts of a task's record that readers copy; it never waits
// for anything else while holding it. Slots hold shared pointers, so a
// program thread that found a task keeps it alive after letting go of the
// lock.

#include <cstdint>
#include <memory>

#include <ace/Thread_Mutex.h>

#include "ISGConnTask.h"
#include "ISGEventLoop.h"
#include "SGConnParent.h"
#include "SGEvent.h"
#include "service/CTaskTable.h"

namespace kitholm {
class CAsynchIOService;
}

namespace siftery {

class CSGTask;
class CSGParsingManager;
class CSGConnector;
class CSGConnectionManager;
struct stChechHealthParam_t;

class CSGTaskManager final : public ISGConnTaskFinder {
public:
    enum { MAX_TASK_NUM = 300 };

    CSGTaskManager();
    ~CSGTaskManager();

    // Program thread, service init: creates and opens the engine's TCP
    // connector on `service`. The collaborators stay owned by the provider;
    // `pConnections` (the connection manager) may be null: no page is then
    // fetched. 0 or -1.
    int init(const stSifteryProviderCfg_t& stCfg, int nEventPoolID, ISGEventLoop* pProcessThread,
             kitholm::CAsynchIOService* pService, CSGConnectionManager* pConnections,
             CSGParsingManager* pParsingManager);
    // Service clean-up, after the process thread has ended: finalises and
    // frees every task (no event is sent), closes and deletes the connector
    // and resets the counters.
    void fini();

    // The program's create request (event 1 or 10, the record copy as its
    // payload): creates the task, starts it when asked (deleting it again
    // when the start fails) and answers the program. Process thread.
    void CreateTask(stStdEvent_t* pEvent, bool bAndStart);

    // Task commands, on the process thread. Results as answered to the
    // program (0, -1, 201, 202, 302, 301). NewTask writes the new index and
    // sequence number into the record on success and zeroes them on failure.
    int NewTask(stTaskInfo_t* pTaskInfo);
    int DeleteTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID);
    int StartTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID);
    int StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID, int32_t bDeleteAfterStop);
    int CreateRootNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID);
    int ExpandNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID, const uint8_t* pAccessCode);
    int ManualCreateChild(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                          const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                          const char* pszInputVar);
    int WalkAllNodeChild(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                         const uint8_t* pAccessCode);
    int ManualDestroyNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                          const uint8_t* pAccessCode, uint32_t uiEventCode);

    // Engine events on the process thread: the tick (301), socket
    // completions (201, 203, 204) and page requests (401; a request handed on
    // is taken out of the event, a dropped one is left in it).
    void ProcessTimeUp(stStdEvent_t* pEvent);
    void ProcessSocketEvent(stStdEvent_t* pEvent);
    void ProcessGetPageEvent(stStdEvent_t* pEvent);

    // A page request the engine cannot take (the event's payload): still
    // answered once, with `nResultCode`: to its receiver, to its site
    // (freed when the site's task is gone), or, for a health check, to the
    // program as event 118. Process thread.
    void AnswerDroppedRequest(stStdEvent_t* pEvent, int32_t nResultCode);

    // Answers a task that stopped by itself or after a stop command: 112 and
    // delete after a stop-and-delete, else 104. Process thread.
    void ReportTaskStop(CSGTask* pTask, int32_t nStopReason);

    // Queues one event for GuiResponse; the information block, when given,
    // is copied. Waits while the output queue is full (not once the service
    // is stopping), unless `bForced`: then it never waits (site parsing, which
    // holds a site lock the program's threads may be waiting for). Engine threads.
    void GuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex, uint32_t uiSeq,
                          uint32_t uiGUITaskID, const stNodeEventInfo_t* pInfo,
                          bool bForced = false);
    // GuiEventResponse for site parsing, which waits for room itself with no
    // lock held: never waits, queues past the output queue's bound, and gives
    // false, with nothing queued or logged, when there is no room for it
    // (HasEventRoom).
    bool TryGuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex, uint32_t uiSeq,
                             uint32_t uiGUITaskID, const stNodeEventInfo_t* pInfo);
    // Any thread: true when site parsing may use an event of the pool now:
    // one is free, and the program has fewer than three quarters of the
    // pool's events still to fetch. The rest is kept for the engine's own
    // events (socket completions, ticks, answers, page requests), which a
    // site's thousands of node events must not starve.
    bool HasEventRoom();
    // Queues a page request (event 401) for the process thread and sets its
    // redirect budget; from then on the request travels with the event.
    // `bNoWait` (program threads) refuses instead of waiting on a full queue;
    // `bForced` (site parsing, under its site lock) queues past the bound.
    // 0, kitholm::POOL_BLOCK_FULL when the pool has no free event, or -1
    // (the request stays with the caller unless 0).
    int SendGetPageToEngine(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                            stChechHealthParam_t* pRequest, bool bNoWait = false,
                            bool bForced = false);

    // Program threads: copies of parts of a task's record. 0, or 202 for an
    // unknown task.
    int GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                            stTaskBasicProfile_t* pDest);
    int GetDirectSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                stDirectSubtaskProfile_t* pDest);
    int GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                            stTaskProgressInfo_t* pDest);
    int GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                         stProxyProfile_t* pDest);
    // Any thread: the task (index, sequence number) names, kept alive by the
    // returned pointer; null for an index outside 1..300, an empty slot or
    // another sequence number.
    std::shared_ptr<CSGTask> FindTask(int32_t nIndex, uint32_t uiSeq);
    // The task of a connection's parent record. Process thread.
    ISGConnTask* FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq) override;

    // The table lock; a task takes it around writes to the parts of its
    // record that program threads copy.
    ACE_Thread_Mutex& GetTableLock() { return m_tableLock; }
    // The engine's TCP connector (null before init).
    CSGConnector* GetTcpConnector() { return m_pTcpConnector.get(); }

    int32_t GetTaskCount() const { return m_table.GetTaskCount(); }
    int32_t GetNextFreeIndex() const { return m_table.GetNextFreeIndex(); }

private:
    CSGTask* GetTask(int32_t nIndex, uint32_t uiSeq);  // process thread
    // Finalises the task and frees its slot. The fini result.
    int ReleaseTask(CSGTask* pTask);
    CSGTask* GetTaskByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq);
    // Fills a taken event and queues it for GuiResponse.
    void QueueGuiEvent(ACE_Message_Block* pmb, uint32_t uiEventCode, int32_t nResult,
                       int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                       const stNodeEventInfo_t* pInfo, bool bForced);
    template <typename T>
    int CopyFromTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                     T stTaskInfo_t::*pPart, T* pDest, const char* szMissing);

    kitholm::CTaskTable<CSGTask, std::shared_ptr<CSGTask>, MAX_TASK_NUM> m_table;
    uint32_t m_uiHeartBeatInterval = 0;
    int m_nEventPoolID = -1;
    // Output events beyond which site parsing waits (HasEventRoom).
    size_t m_uiParsingEventBacklog = 0;
    CSGConnectionManager* m_pConnections = nullptr;
    ISGEventLoop* m_pProcessThread = nullptr;
    CSGParsingManager* m_pParsingManager = nullptr;
    std::unique_ptr<CSGConnector> m_pTcpConnector;
    ACE_Thread_Mutex m_tableLock;
};

}  // namespace siftery
