#pragma once
// The event element that carries every piece of work between Fetchery's
// threads, the input event codes, and the helpers that take elements from the
// "Standard Event Pool" and put them on the engine queues.
//
// An element lives in the data buffer of a pool message block (message-block
// mode, see CMemoryManager.h). It never crosses the library boundary, so it is
// laid out for this machine: the pool's block size is sizeof(stEventElement_t).

#include <cstddef>
#include <cstdint>

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

using DGMessageQueue = ACE_Message_Queue<ACE_MT_SYNCH>;

struct stEventElement_t {
    uint32_t uiEventCode;
    uint32_t uiID;     // task index, connection ID, 0
    uint32_t uiSeq;    // task or connection sequence number
    uint32_t uiParam;  // program task number, request reference or completion data
    int32_t nValue;    // result code of an output event, or completion data
    uint8_t bSuccess;
    void* pData;  // heap block owned by the element (see NewEventData), or completion data
    uint32_t uiDataLen;
    uintptr_t uiExtra;  // completion data; wide enough for a message block
};

// Input codes of the process thread. Output codes are in FetcheryApi.h.
enum {
    CREATE_TASK = 1,
    DELETE_TASK = 2,
    START_TASK = 3,
    STOP_TASK = 4,
    UPDATE_TASK = 5,
    CREATE_AND_START_REQ = 6,
    STOP_AND_DELETE_TASK = 7,
    ET_SENDGUIAPPMSG_REQ = 8,
    ET_SENDGUIKRSMSG_REQ = 9,
    ET_CONNECT = 201,
    ET_MESSAGESEND = 203,
    ET_MESSAGERECV = 204,
    ET_DG_UDPMESSAGERECV = 206,
    ET_KRS_UDPMESSAGERECV = 208,
    ET_TIMER = 301,
    ET_FILE_FINISH = 401,
    ET_BLOCK_INVALID = 402,
    ET_PIECE_CANCEL = 403,
};

// Outcome of TakeEventElement; each caller logs its own text for the failures.
enum {
    EVENT_TAKEN = 0,
    EVENT_POOL_FULL = 1,      // no free block
    EVENT_POOL_OVERRIDE = 2,  // a cell without its message block
    EVENT_NO_DATA = 3,        // a message block without its data buffer (given back)
};

// Takes one element from the pool and zeroes it. On EVENT_TAKEN *ppmb holds
// the message block; the caller gives it back with GiveEventElement or hands
// it to a queue. Any thread.
int TakeEventElement(int nPoolID, ACE_Message_Block** ppmb);
// The element inside a pool message block, or null when it has no data buffer.
stEventElement_t* EventOf(ACE_Message_Block* pmb);
// Returns a message block to its pool. Null does nothing.
void GiveEventElement(ACE_Message_Block* pmb, int nPoolID);

// Heap blocks carried in pData (task record copies, message copies,
// information blocks) are made and freed only through these two.
void* NewEventData(size_t nSize);
void FreeEventData(void* p);
// Frees pData where the element's code says the element owns it; used when
// elements are discarded unhandled.
void FreeOwnedEventData(stEventElement_t* pElement, bool bOutputEvent);

// Puts at the tail without waiting: -1 (errno EWOULDBLOCK) when full.
int PutTailNoWait(DGMessageQueue* pQueue, ACE_Message_Block* pmb);
// Puts at the tail even when the queue is full, by lifting the high-water
// mark for this one put. For the few control messages that a program thread
// must deliver without waiting on an engine thread (event 113, the stop block).
int PutTailForced(DGMessageQueue* pQueue, ACE_Message_Block* pmb);
// Takes from the head, waiting at most `msec` milliseconds (0: no wait).
// -1 with errno EWOULDBLOCK when nothing arrived in time.
int TakeHeadWithin(DGMessageQueue* pQueue, ACE_Message_Block** ppmb, unsigned msec);
