#pragma once
// The table of download tasks: 300 slots addressed by the handle (task index,
// task sequence number), and the path by which events reach the program.
//
// Everything but the profile getters and the delete look-up runs on the
// process thread. The table lock keeps the program's getters apart from the
// process thread, which holds it while it creates or deletes a task and while
// it hands an event to a task.
//
// This is the table, its handle rule, the event path to the program and the
// heartbeat; task objects, the TCP connector and the per-task handling are
// added on top of it.

#include <cstdint>

#include <ace/Thread_Mutex.h>

#include "DGEvent.h"
#include "include/FetcheryApi.h"

class CDGTask;
class CDGProcessThread;
class CDGConnectionManager;

class CDGTaskManager {
public:
    enum { MAX_TASK_NUM = 300 };

    CDGTaskManager();
    ~CDGTaskManager();

    // Service start, program thread. Takes the event pool, the connection
    // manager and the process thread from the provider. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg);
    // Service clean-up: frees every task (no event is sent) and resets the counters.
    void fini();

    // The task a handle names, or null for an index outside 1..300, an empty
    // slot or a sequence number that differs. Callers hold the table lock.
    CDGTask* GetTask(int32_t nIndex, uint32_t uiSeq);

    // Requests of the program, on the process thread. Result codes as answered
    // to the program (0, -1, 201, 202, 306, stop codes).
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

    // The one-second pass (event 301).
    void ProcessTimeUp(stEventElement_t* pElement);
    // Socket completions 201, 203, 204.
    void ProcessConnectEvent(stEventElement_t* pElement);
    void ProcessSendEvent(stEventElement_t* pElement);
    void ProcessRecvEvent(stEventElement_t* pElement);
    // The piece manager's events 401, 402 (consumes the element's text), 403.
    void NotifyFileFinish(stEventElement_t* pElement);
    void NotifyBlockInvalid(stEventElement_t* pElement);
    void NotifyCancelPiece(stEventElement_t* pElement);

    void Lock() { m_tableLock.acquire(); }
    void Unlock() { m_tableLock.release(); }

    void FindNextFreeIndex();

private:
    int32_t m_nNextFreeIndex = 1;
    uint32_t m_uiNextTaskSeq = 1;
    int32_t m_nTaskCount = 0;
    CDGTask* m_pTask[MAX_TASK_NUM + 1] = {};
    uint32_t m_uiTaskSeq[MAX_TASK_NUM + 1] = {};  // the handle's sequence number of each slot
    int32_t m_nHeartBeatInternal = 0;
    int m_nEventPoolID = -1;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    CDGProcessThread* m_pProcessThread = nullptr;
    ACE_Thread_Mutex m_tableLock;
};
