#include "service/CProcessThreadBase.h"

#include <cerrno>
#include <exception>
#include <new>

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread.h>

#include "log/CLogger.h"

namespace kitholm {

CProcessThreadBase::CProcessThreadBase(const STexts& stTexts, size_t uiRecordSize,
                                       size_t uiMaxEvents, size_t uiResumeEvents)
    : m_stTexts(stTexts),
      m_uiRecordSize(uiRecordSize),
      m_uiMaxEvents(uiMaxEvents),
      m_uiResumeEvents(uiResumeEvents) {}

CProcessThreadBase::~CProcessThreadBase() {
    // The engine's class has drained its queues in its own destructor (fini):
    // payloads are freed by its hooks, which are gone here.
    delete m_pOutputQueue;
}

void CProcessThreadBase::SetQueueBounds(MessageQueue* pQueue) {
    // Counted in events of this machine's size: a queue holds as many events
    // as the engine's bound says, whatever one event weighs here.
    pQueue->high_water_mark(m_uiMaxEvents * m_uiEventBytes);
    pQueue->low_water_mark(m_uiResumeEvents * m_uiEventBytes);
}

int CProcessThreadBase::InitQueues(int nEventPoolID) {
    m_nEventPoolID = nEventPoolID;
    // What one event counts on a queue is its pool block's capacity.
    ACE_Message_Block* pmb = nullptr;
    if (kitholm::TakePoolBlock(m_nEventPoolID, m_uiRecordSize, &pmb) != POOL_BLOCK_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread initialize failed for output queue create failed");
        return -1;
    }
    m_uiEventBytes = pmb->total_size();
    kitholm::GivePoolBlock(pmb, m_nEventPoolID);

    if (m_pOutputQueue == nullptr) m_pOutputQueue = new (std::nothrow) MessageQueue();
    if (m_pOutputQueue == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread initialize failed for output queue create failed");
        return -1;
    }
    SetQueueBounds(msg_queue());
    SetQueueBounds(m_pOutputQueue);
    m_bStopping = false;
    m_nRunState = 0;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread initialize successfully");
    return 0;
}

int CProcessThreadBase::start() {
    m_nRunState = 0;
    m_bStopping = false;
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) == -1) return -1;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread start up successfully");
    return 0;
}

void CProcessThreadBase::stop() {
    if (thr_count() == 0) {
        wait();  // never started, or already ended
        return;
    }
    ACE_Message_Block* pStop = new (std::nothrow) ACE_Message_Block(0, ACE_Message_Block::MB_STOP);
    if (pStop == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s", m_stTexts.szStopNoMemory);
        return;
    }
    // The program's thread must not wait here for room: the process thread
    // may itself be waiting for the program to fetch events.
    if (kitholm::PutTailForced(msg_queue(), pStop) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "%s", m_stTexts.szStopNotQueued);
        pStop->release();
        return;
    }
    wait();
    KH_LOG(LOG_LEVEL_STA, "%s", m_stTexts.szStopped);
}

void CProcessThreadBase::DrainQueue(MessageQueue* pQueue, bool bOutput) {
    ACE_Message_Block* pmb = nullptr;
    while (kitholm::TakeHeadWithin(pQueue, &pmb, 0) == 0) {
        if (pmb->msg_type() == ACE_Message_Block::MB_STOP) {
            pmb->release();
            continue;
        }
        uint32_t uiCode = BlockEventCode(pmb);
        if (bOutput) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(SP)Left EventElement in OutputQueue with opcode = %d when release ProcessThread",
                   uiCode);
        } else {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Left Event Element in ProcessThread EventQueue with opcode = %d when "
                   "release ProcessThread!",
                   uiCode);
        }
        // Heap payloads that travel with an unhandled event would be lost otherwise.
        FreeBlockPayload(pmb, bOutput);
        kitholm::GivePoolBlock(pmb, m_nEventPoolID);
    }
}

int CProcessThreadBase::fini() {
    DrainQueue(msg_queue(), false);
    if (m_pOutputQueue != nullptr) {
        DrainQueue(m_pOutputQueue, true);
        delete m_pOutputQueue;
        m_pOutputQueue = nullptr;
    }
    m_nRunState = -1;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread finalize successfully");
    return 0;
}

int CProcessThreadBase::PutOutputEvent(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    for (;;) {
        if (m_bStopping) return kitholm::PutTailNoWait(m_pOutputQueue, pmb);
        // Waits in slices so that a stop begun meanwhile is noticed.
        ACE_Time_Value tvUntil = ACE_OS::gettimeofday() + ACE_Time_Value(0, 100000);
        if (m_pOutputQueue->enqueue_tail(pmb, &tvUntil) != -1) return 0;
        if (errno != EWOULDBLOCK) return -1;
    }
}

int CProcessThreadBase::PutOutputEventForced(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    return kitholm::PutTailForced(m_pOutputQueue, pmb);
}

size_t CProcessThreadBase::GetOutputEventCount() {
    return m_pOutputQueue != nullptr ? m_pOutputQueue->message_count() : 0;
}

int CProcessThreadBase::GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec) {
    if (m_pOutputQueue == nullptr) return -1;
    return kitholm::TakeHeadWithin(m_pOutputQueue, ppmb, msec);
}

bool CProcessThreadBase::IsLoopThread() const {
    return m_nRunState.load() == 1 &&
           ACE_OS::thr_equal(ACE_Thread::self(), m_loopThread.load(std::memory_order_acquire));
}

void CProcessThreadBase::HandleGuarded(ACE_Message_Block* pmb) {
    // One event that fails must not end the engine's only event loop.
    try {
        HandleBlock(pmb);
    } catch (const std::exception& e) {
        if (m_stTexts.szEventFailedWhat != nullptr)
            KH_LOG(LOG_LEVEL_ERR, m_stTexts.szEventFailedWhat, BlockEventCode(pmb), e.what());
        else
            KH_LOG(LOG_LEVEL_ERR, m_stTexts.szEventFailed, BlockEventCode(pmb));
    } catch (...) {
        KH_LOG(LOG_LEVEL_ERR, m_stTexts.szEventFailed, BlockEventCode(pmb));
    }
}

int CProcessThreadBase::svc() {
    m_loopThread.store(ACE_Thread::self(), std::memory_order_release);
    m_nRunState = 1;
    for (;;) {
        ACE_Message_Block* pmb = nullptr;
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
        if (pmb->base() == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PT)Memory Event Pool is override for Event in ProcessThread Event queue");
            kitholm::GivePoolBlock(pmb, m_nEventPoolID);
            continue;
        }
        HandleGuarded(pmb);
        // Whatever the event still carries was not taken over by a handler.
        FreeBlockPayload(pmb, false);
        kitholm::GivePoolBlock(pmb, m_nEventPoolID);
    }
    if (m_stTexts.szLoopEnded != nullptr) KH_LOG(LOG_LEVEL_STA, "%s", m_stTexts.szLoopEnded);
    m_nRunState = 0;
    return 0;
}

}  // namespace kitholm
