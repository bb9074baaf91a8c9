#pragma once
// The engines' event blocks and queues: a fixed-size record in the data
// buffer of a pool message block (message-block mode, see CMemoryManager.h),
// carried on ACE message queues. Each engine defines its own record and
// codes; the taking, giving and queueing of blocks is the same for both.

#include <cstddef>

#include <ace/Message_Block.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

namespace kitholm {

using MessageQueue = ACE_Message_Queue<ACE_MT_SYNCH>;

// Outcome of TakePoolBlock; each caller logs its own text for the failures.
enum {
    POOL_BLOCK_TAKEN = 0,
    POOL_BLOCK_FULL = 1,      // no free block
    POOL_BLOCK_OVERRIDE = 2,  // a cell without its message block
    POOL_BLOCK_NO_DATA = 3,   // a message block without a data buffer of the size (given back)
};

// Takes one block from the pool and zeroes its first `uiRecordSize` bytes.
// On POOL_BLOCK_TAKEN *ppmb holds the message block; the caller gives it back
// with GivePoolBlock or hands it to a queue. Any thread.
int TakePoolBlock(int nPoolID, size_t uiRecordSize, ACE_Message_Block** ppmb);
// Returns a message block to its pool. Null does nothing.
void GivePoolBlock(ACE_Message_Block* pmb, int nPoolID);

// Puts at the tail (head) without waiting: -1 (errno EWOULDBLOCK) when full.
int PutTailNoWait(MessageQueue* pQueue, ACE_Message_Block* pmb);
int PutHeadNoWait(MessageQueue* pQueue, ACE_Message_Block* pmb);
// Puts at the tail even when the queue is full, by lifting the high-water
// mark for this one put. For the few control messages that a program thread
// must deliver without waiting on an engine thread (event 113, the stop block).
int PutTailForced(MessageQueue* pQueue, ACE_Message_Block* pmb);
// Takes from the head, waiting at most `msec` milliseconds (0: no wait).
// -1 with errno EWOULDBLOCK when nothing arrived in time.
int TakeHeadWithin(MessageQueue* pQueue, ACE_Message_Block** ppmb, unsigned msec);

}  // namespace kitholm
