/*
 * Runs the engine's event loop on one thread between two bounded queues. Other threads post pool
 * elements to the input queue; svc takes them one at a time, HandleEvent passes each to the task
 * manager, piece manager or server talkers, and the block then goes back to the pool. Answers
 * travel on the output queue, from which GetOutputEvent takes them. init must come before start,
 * because it sets the collaborators and creates the output queue, and stop must have ended the
 * loop before fini empties both queues.
 */
#include "CDGProcessThread.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/OS_NS_Thread.h>
#include <ace/Thread.h>

#include "CDGPieceManager.h"
#include "CDGServerTalk.h"
#include "CDGTaskManager.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "hash/SHA1.h"

CDGProcessThread::CDGProcessThread() = default;

// fini sets the run state to -1, so an object already finalized is not drained twice. Nothing here
// ends the loop: the owner calls stop first, or fini would delete the output queue under a running
// thread.
CDGProcessThread::~CDGProcessThread() {
    if (m_nRunState != -1) fini();
}

// ACE water marks count bytes, not messages, so both limits are multiplied by the capacity of one
// element. With 64-byte blocks the high mark would be 450 * 64 = 28800 and the low mark 409 * 64 =
// 26176. m_uiElementBytes must be set before this runs.
void CDGProcessThread::SetQueueBounds(DGMessageQueue* pQueue) {
    // Bounds are counted in elements: a queue holds at most 450 waiting
    // elements, and waiting puts resume once 409 are left.
    pQueue->high_water_mark(QUEUE_MAX_ELEMENTS * m_uiElementBytes);
    pQueue->low_water_mark(QUEUE_RESUME_ELEMENTS * m_uiElementBytes);
}

// Returns 0, or -1 when the pool gives no element or memory is short. The collaborators are stored
// as plain pointers and used by the loop without null checks, so they must be valid and outlive
// it.
int CDGProcessThread::init(CDGTaskManager* pTaskManager, CDGPieceManager* pPieceManager,
                           CDGConnectionManager* pConnectionManager, CDGServerTalk* pDGServerTalk,
                           CKRSServerTalk* pKRSServerTalk, int nEventPoolID) {
    m_pTaskManager = pTaskManager;
    m_pPieceManager = pPieceManager;
    m_pConnectionManager = pConnectionManager;
    m_pDGServerTalk = pDGServerTalk;
    m_pKRSServerTalk = pKRSServerTalk;
    m_nEventPoolID = nEventPoolID;

    // What one element counts on a queue is its pool block's capacity.
    ACE_Message_Block* pmb = nullptr;
    // One element is borrowed just to read its capacity, so the pool must already exist and have
    // an element free.
    if (TakeEventElement(m_nEventPoolID, &pmb) != EVENT_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)Process Thread initialize failed for output queue create failed");
        return -1;
    }
    m_uiElementBytes = pmb->total_size();
    // Without this return the pool would be one element smaller after each init.
    GiveEventElement(pmb, m_nEventPoolID);

    // A second init without fini keeps the existing queue and what waits in it; after fini the
    // pointer is null and a new queue is made.
    if (m_pOutputQueue == nullptr) {
        m_pOutputQueue = new (std::nothrow) DGMessageQueue();
        if (m_pOutputQueue == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PT)Process Thread initialize failed for output queue create failed");
            return -1;
        }
    }
    SetQueueBounds(msg_queue());
    SetQueueBounds(m_pOutputQueue);
    m_bStopping = false;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread initialize successfully");
    return 0;
}

int CDGProcessThread::start() {
    // Set before activate, because the new thread writes 1 as soon as it runs; a 0 written
    // afterwards could overwrite that and make IsLoopThread deny the loop's own thread.
    m_nRunState = 0;
    m_bStopping = false;
    // Exactly one thread, so events are handled strictly one after another. It is joinable because
    // stop waits for its end.
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) == -1) return -1;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread start up successfully");
    return 0;
}

// Ends the loop through a message at the tail of the input queue, so events queued ahead of it are
// still handled first. Blocks the caller until the thread has ended; events queued behind the
// message stay for fini.
void CDGProcessThread::stop() {
    if (thr_count() == 0) {
        // Never started (or already ended): nothing to wait for.
        wait();
        return;
    }
    // The block has size 0, so it adds nothing to the byte count that the water marks are compared
    // with. It comes from the heap, not the event pool, and is therefore released and never given
    // to the pool.
    ACE_Message_Block* pStop = new (std::nothrow) ACE_Message_Block(0, ACE_Message_Block::MB_STOP);
    if (pStop == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)System Memory is full for create new stop message in CDGProcessThread::stop!");
        return;
    }
    // The program's thread must not wait here for room: the process thread may
    // itself be waiting for the program to fetch events.
    if (PutTailForced(msg_queue(), pStop) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)StopEvent add into ProcessThread Queue failed in CDGProcessThread::stop!");
        // A block that was not queued still belongs to this method.
        pStop->release();
        return;
    }
    wait();
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread stop successfully");
}

// Empties one queue without waiting: a time limit of 0 ends the loop as soon as no block is left.
// bOutput is true for the output queue and selects the log text and how FreeOwnedEventData treats
// the data.
void CDGProcessThread::DrainQueue(DGMessageQueue* pQueue, bool bOutput) {
    ACE_Message_Block* pmb = nullptr;
    while (TakeHeadWithin(pQueue, &pmb, 0) == 0) {
        // The type is tested before EventOf, since a stop block carries no event element. Such a
        // block can remain here if the loop ended before reaching it.
        if (pmb->msg_type() == ACE_Message_Block::MB_STOP) {
            pmb->release();
            continue;
        }
        stEventElement_t* pElement = EventOf(pmb);
        uint32_t uiCode = pElement ? pElement->uiEventCode : 0;
        if (bOutput) {
            KH_LOG(
                LOG_LEVEL_MSG,
                "(SP)Left EventElement in OutputQueue with opcode = %d when release ProcessThread",
                uiCode);
        } else {
            KH_LOG(
                LOG_LEVEL_MSG,
                "(PT)Left Event Element in ProcessThread EventQueue with opcode = %d when release "
                "ProcessThread!",
                uiCode);
        }
        // Heap copies that travel with an unhandled element would be lost otherwise.
        FreeOwnedEventData(pElement, bOutput);
        // Comes after the data is freed: once back in the pool the element may be reused and
        // pElement must not be read.
        GiveEventElement(pmb, m_nEventPoolID);
    }
}

// Must run after the loop has ended, as handlers write to the output queue deleted here. The input
// queue is emptied but not deleted, because it belongs to the ACE task base.
int CDGProcessThread::fini() {
    DrainQueue(msg_queue(), false);
    if (m_pOutputQueue != nullptr) {
        DrainQueue(m_pOutputQueue, true);
        delete m_pOutputQueue;
        // A null pointer makes the later output calls return -1 instead of touching a deleted
        // queue.
        m_pOutputQueue = nullptr;
    }
    m_nRunState = -1;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread finalize successfully");
    return 0;
}

// Waits without a time limit while the queue is at its high mark. The loop thread must not post
// this way to its own full queue, since it alone makes room there. On -1 the block is still the
// caller's.
int CDGProcessThread::PutEvent(ACE_Message_Block* pmb) {
    return putq(pmb);
}

int CDGProcessThread::PutEventNoWait(ACE_Message_Block* pmb) {
    return PutTailNoWait(msg_queue(), pmb);
}

// Waits for room in slices of 100 ms, so a stop requested meanwhile is noticed within about one
// slice. While the loop thread waits here no further input events are handled. On -1 the block was
// not queued and stays with the caller.
int CDGProcessThread::PutOutputEvent(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    for (;;) {
        if (m_bStopping) return PutTailNoWait(m_pOutputQueue, pmb);
        // enqueue_tail takes an absolute time, so the limit is computed anew on each pass: now
        // plus 100000 microseconds.
        ACE_Time_Value tvUntil = ACE_OS::gettimeofday() + ACE_Time_Value(0, 100000);
        if (m_pOutputQueue->enqueue_tail(pmb, &tvUntil) != -1) return 0;
        // EWOULDBLOCK means the slice ran out and the wait goes on; another error, such as a
        // deactivated queue, would not pass by retrying.
        if (errno != EWOULDBLOCK) return -1;
    }
}

int CDGProcessThread::PutOutputEventForced(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    return PutTailForced(m_pOutputQueue, pmb);
}

// Taking a block makes room for a waiting PutOutputEvent. The block is then out of reach of fini,
// so the caller has to see to its return to the pool.
int CDGProcessThread::GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec) {
    if (m_pOutputQueue == nullptr) return -1;
    return TakeHeadWithin(m_pOutputQueue, ppmb, msec);
}

// The state is checked first because m_loopThread means something only while the loop runs; the id
// of an ended thread can be given to a new one.
bool CDGProcessThread::IsLoopThread() const {
    return m_nRunState.load() == 1 &&
           ACE_OS::thr_equal(ACE_Thread::self(), m_loopThread.load(std::memory_order_acquire));
}

int CDGProcessThread::svc() {
    // Stored before the state becomes 1, so whoever reads 1 also sees the right thread id.
    m_loopThread.store(ACE_Thread::self(), std::memory_order_release);
    m_nRunState = 1;
    for (;;) {
        ACE_Message_Block* pmb = nullptr;
        // Sleeps until an event arrives. Taking blocks is also what wakes producers held in
        // PutEvent, once the queue is down to its low mark.
        if (getq(pmb) == -1) {
            KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread get element from Event queue failed");
            if (errno == ESHUTDOWN) break;  // deactivated; its state is not read unlocked
            continue;
        }
        if (pmb->msg_type() == ACE_Message_Block::MB_STOP) {
            KH_LOG(LOG_LEVEL_STA, "(PT)ProcessThread get release message and will stop");
            pmb->release();
            break;
        }
        stEventElement_t* pElement = EventOf(pmb);
        if (pElement == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PT)Memory Event Pool is override for Event in ProcessThread Event queue");
            // A block without a usable element still came from the pool and has to go back.
            GiveEventElement(pmb, m_nEventPoolID);
            continue;
        }
        // One event that fails must not end the engine's only event loop.
        try {
            HandleEvent(pElement);
        } catch (const std::exception& e) {
            KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread failed on event %u: %s",
                   pElement->uiEventCode, e.what());
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread failed on event %u", pElement->uiEventCode);
        }
        // Reached after an exception too, so a failing event does not cost the pool an element.
        // The handlers above must not keep pElement beyond this point.
        GiveEventElement(pmb, m_nEventPoolID);
    }
    m_nRunState = 0;
    return 0;
}

// Echoes the ID, sequence and parameter of the request, by which the program can match the answer
// to its task, and carries no data.
void CDGProcessThread::Answer(uint32_t uiCode, int32_t nValue, const stEventElement_t* pElement) {
    m_pTaskManager->GuiEventResponse(uiCode, nValue, static_cast<int32_t>(pElement->uiID),
                                     pElement->uiSeq, pElement->uiParam, nullptr, 0);
}

// Sends one answer for a request with a record, and none when the record is missing. Finished
// tasks and files already on disk are refused before the table is touched; otherwise the task is
// created and, with bAndStart, started in a second step.
void CDGProcessThread::HandleCreateTask(stEventElement_t* pElement, bool bAndStart) {
    const uint32_t uiAnswer = bAndStart ? ET_CREATE_AND_START_RSP : ET_CREATE_TASK_RSP;
    stTaskInfo_t* pInfo = static_cast<stTaskInfo_t*>(pElement->pData);
    if (pInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Event in EventQueue without TaskInfo for New Task Operation");
        return;
    }
    stTaskBasicProfile_t& stBasic = pInfo->stBasicProfile;
    // Forces an end into the array so that strlen cannot run past it; a URL filling the whole
    // array loses its last character.
    stBasic.sOriginalURL[sizeof(stBasic.sOriginalURL) - 1] = '\0';
    // The key covers the URL without its terminating zero. It must be filled in before the file
    // lookup and NewTask below, which receive it.
    GetSHA1Digest(stBasic.sOriginalURL, std::strlen(stBasic.sOriginalURL),
                  stBasic.ucOriginalURLKey);
    if (bAndStart) {
        KH_LOG(LOG_LEVEL_STA,
               "(PT)Process CREATE_AND_START_REQ event from ProcessQueue for task(%d,%d,%d)",
               pElement->uiID, pElement->uiSeq, pElement->uiParam);
    } else {
        KH_LOG(LOG_LEVEL_STA, "(PT)Process CREATE_TASK event from ProcessQueue for task(%d,%d,%d)",
               pElement->uiID, pElement->uiSeq, pElement->uiParam);
    }

    if (stBasic.eDownloadStatus == DG_FILE_FINISH) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)Defence Code Check, File has been finished when create task(%d,%d,%d)",
               stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        m_pTaskManager->GuiEventResponse(uiAnswer, FETCHERY_ALREADY_DOWNLOADED, stBasic.nTaskID,
                                         stBasic.uiTaskSeq, stBasic.uiGUITaskID, nullptr, 0);
        return;
    }
    // Just a fresh task is looked up on disk; one with another unfinished status goes straight to
    // NewTask.
    if (stBasic.eDownloadStatus == DG_FILE_INIT) {
        char szPath[512];
        if (m_pPieceManager->GetTargetFileFullName(stBasic.ucOriginalURLKey, szPath,
                                                   sizeof(szPath)) == 0) {
            size_t uiLen = std::strlen(szPath);
            // Cuts the path so that text and terminator fit in MAX_INFO_LEN. A path of 20
            // characters gives a 21-byte copy with the zero at index 20.
            if (uiLen > MAX_INFO_LEN - 1) uiLen = MAX_INFO_LEN - 1;
            char* pText = static_cast<char*>(NewEventData(uiLen + 1));
            if (pText != nullptr) {
                std::memcpy(pText, szPath, uiLen);
                pText[uiLen] = '\0';
            }
            // Without memory for the copy the answer still goes out, with a null text and length
            // 0, since the program waits for one.
            m_pTaskManager->GuiEventResponse(uiAnswer, FETCHERY_ALREADY_DOWNLOADED, stBasic.nTaskID,
                                             stBasic.uiTaskSeq, stBasic.uiGUITaskID, pText,
                                             pText ? static_cast<uint32_t>(uiLen + 1) : 0);
            // One answer per request: the program drops its task on this one,
            // so a task created now would be orphaned.
            return;
        }
    }

    // The table lock is held only around table changes, never while an answer
    // waits for room on the output queue: a getter on the program's thread
    // would otherwise wait for the program itself.
    int nResult = m_pTaskManager->WithTable([&] { return m_pTaskManager->NewTask(pInfo); });
    // A plain create ends here with either result; a combined request ends here only if NewTask
    // failed.
    if (!bAndStart || nResult != 0) {
        m_pTaskManager->GuiEventResponse(uiAnswer, nResult, stBasic.nTaskID, stBasic.uiTaskSeq,
                                         stBasic.uiGUITaskID, nullptr, 0);
        return;
    }
    int nStart = m_pTaskManager->WithTable([&] {
        int n = m_pTaskManager->StartTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        // Done in the same WithTable call as the failed start, so no other holder of the table
        // lock sees the half-made task. The program is told of the start's error, not of the
        // result of this delete.
        if (n != 0)
            m_pTaskManager->DeleteTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return n;
    });
    if (nStart != 0) {
        m_pTaskManager->GuiEventResponse(uiAnswer, nStart, stBasic.nTaskID, stBasic.uiTaskSeq,
                                         stBasic.uiGUITaskID, nullptr, 0);
        return;
    }
    // Success of the combined request has its own event code; ET_CREATE_AND_START_RSP is used for
    // its refusals and failures.
    m_pTaskManager->GuiEventResponse(ET_CREATE_AND_START_OK, 0, stBasic.nTaskID, stBasic.uiTaskSeq,
                                     stBasic.uiGUITaskID, nullptr, 0);
}

// Runs on the loop thread for one element. Cases leave with break, not return, so that each
// reaches the freeing of the element's data at the end. The block itself stays with svc, which
// gives it back.
void CDGProcessThread::HandleEvent(stEventElement_t* pElement) {
    const uint32_t uiCode = pElement->uiEventCode;
    const int32_t nID = static_cast<int32_t>(pElement->uiID);
    switch (uiCode) {
        case CREATE_TASK:
        case CREATE_AND_START_REQ:
            HandleCreateTask(pElement, uiCode == CREATE_AND_START_REQ);
            break;
        case DELETE_TASK: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process DELETE_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            // The table is changed under its lock and the answer sent after the lock is released,
            // since Answer may wait for room on the output queue. The other task commands follow
            // the same order.
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->DeleteTask(nID, pElement->uiSeq, pElement->uiParam);
            });
            Answer(ET_DELETE_TASK_RSP, nRet, pElement);
            break;
        }
        case START_TASK: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process START_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            int nRet = m_pTaskManager->WithTable(
                [&] { return m_pTaskManager->StartTask(nID, pElement->uiSeq, pElement->uiParam); });
            Answer(ET_START_TASK_RSP, nRet, pElement);
            break;
        }
        case STOP_TASK:
        case STOP_AND_DELETE_TASK: {
            // Both commands share one path: the last argument of StopTask is 1 to delete as well
            // and 0 to stop only, and the answer code is chosen by the same flag.
            const bool bDelete = uiCode == STOP_AND_DELETE_TASK;
            if (bDelete) {
                KH_LOG(
                    LOG_LEVEL_STA,
                    "(PT)Process STOP_AND_DELETE_TASK event from ProcessQueue for task (%d,%d,%d)",
                    nID, pElement->uiSeq, pElement->uiParam);
            } else {
                KH_LOG(LOG_LEVEL_STA,
                       "(PT)Process STOP_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                       pElement->uiSeq, pElement->uiParam);
            }
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->StopTask(nID, pElement->uiSeq, pElement->uiParam,
                                                bDelete ? 1 : 0);
            });
            // 0: the task stops later and the answer comes with its stop.
            if (nRet != 0)
                Answer(bDelete ? ET_STOP_AND_DELETE_RSP : ET_STOP_TASK_RSP, nRet, pElement);
            break;
        }
        case UPDATE_TASK: {
            if (pElement->pData == nullptr) break;  // dropped without a line or an answer
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process UPDATE_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->UpdateTask(
                    static_cast<const stTaskInfo_t*>(pElement->pData));
            });
            Answer(ET_UPDATE_TASK_RSP, nRet, pElement);
            break;
        }
        case ET_SENDGUIAPPMSG_REQ:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process GUI Send AppDefined Msg Req event from ProcessQueue ");
            if (pElement->pData == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Event in EventQueue without pMsg for ET_SENDGUIAPPMSG_REQ");
                break;
            }
            m_pDGServerTalk->SendGUIAppDefinedReqMsg(pElement->pData, pElement->uiDataLen);
            break;
        case ET_SENDGUIKRSMSG_REQ: {
            KH_LOG(LOG_LEVEL_STA, "(PT)Process GUI Send Kestrum Msg Req event from ProcessQueue ");
            auto* pHandle = static_cast<CKRSMsgHandle*>(pElement->pData);
            if (pHandle == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Event in EventQueue without pMsg for ET_SENDGUIKRSMSG_REQ");
                break;
            }
            KH_LOG(LOG_LEVEL_STA, "(PT)GUIRefObj=%u", pHandle->GUIReqID());
            // Once the service is stopping a request is not sent: its answer
            // could no longer be read.
            if (m_bStopping || m_pKRSServerTalk->SendGUIKRSReqMsg(pHandle) != 0)
                m_pKRSServerTalk->ReportSendFailed(pHandle);
            break;
        }
        case ET_CONNECT:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_CONNECT(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            // Must come before the close below, which would otherwise take the socket from a
            // connection still waiting for it.
            m_pTaskManager->ProcessConnectEvent(pElement);
            // A connect nobody was waiting for any more must not leak its socket.
            CloseUnclaimedConnectSocket(pElement);
            break;
        case ET_MESSAGESEND:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGESEND(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            m_pTaskManager->ProcessSendEvent(pElement);
            break;
        case ET_MESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            m_pTaskManager->ProcessRecvEvent(pElement);
            break;
        case ET_DG_UDPMESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_DG_UDPMESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)",
                   uiCode, nID, pElement->uiSeq);
            m_pDGServerTalk->processRecvEvent(pElement);
            break;
        case ET_KRS_UDPMESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_KRS_UDPMESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)",
                   uiCode, nID, pElement->uiSeq);
            m_pKRSServerTalk->processRecvEvent(pElement);
            break;
        case ET_TIMER:
            // One tick drives the timeouts of all four parts on this thread, so they never run
            // alongside another event, and a slow handler delays them all.
            m_pTaskManager->ProcessTimeUp(pElement);
            m_pPieceManager->OnTimer();
            m_pDGServerTalk->ProcessTimeUp();
            m_pKRSServerTalk->ProcessTimeUp();
            break;
        case ET_FILE_FINISH:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process finish event from ProcessQueue for task (%d,%d)",
                   nID, pElement->uiSeq);
            m_pTaskManager->NotifyFileFinish(pElement);
            break;
        case ET_BLOCK_INVALID:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process Invalid piece event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            m_pTaskManager->NotifyBlockInvalid(pElement);
            break;
        case ET_PIECE_CANCEL:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process cancel piece event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            m_pTaskManager->NotifyCancelPiece(pElement);
            break;
        default:
            // An unknown code is logged and dropped without an answer; the element still passes
            // through the cleanup below.
            KH_LOG(LOG_LEVEL_ERR, "(PT)Unknow Event Code %d in ProcessThread Event Queue", uiCode);
            break;
    }
    // A task command's copy of the record and a message copy belong to the element.
    FreeOwnedEventData(pElement, false);
}
