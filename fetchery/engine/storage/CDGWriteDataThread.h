#pragma once
// The write-data thread: takes buffers of finished pieces off its queue and
// has their connection write, digest and verify them, store the seed and,
// when the download is complete, give the file its final name and report it.
// The seed of written pieces is stored (after a sync of their bytes) at most
// every SEED_STORE_MSEC, when the thread stops, and at once when a file is
// complete: one sync per second costs little, one per buffer would not.
//
// Seed headers a server answer changed are written here too, one per loop
// turn, so that a walk over many seeds neither stalls the process thread nor
// holds back the buffers for long.
//
// The queue counts each buffer by the bytes it holds, so a slow disk holds
// back at most GetQueueLimit() bytes of pieces; a hand-over to a full queue
// waits (bounded) for the thread to take one.

#include <cstdint>

#include <ace/Task.h>

class CDGPieceManager;
class CDGPieceDataBuffer;

class CDGWriteDataThread : public ACE_Task<ACE_MT_SYNCH> {
public:
    enum : uint32_t { QUEUE_LIMIT_BYTES = 4u * 1024 * 1024, SEED_STORE_MSEC = 1000 };

    explicit CDGWriteDataThread(CDGPieceManager* pPieceManager);
    ~CDGWriteDataThread() override;

    // Starts the thread. 0, or the failure of starting it.
    int Open();
    // Queues the buffer (ownership passes on 0), waiting at most `msec` for
    // room. -1 when refused (queue deactivated, or still full); the caller
    // keeps the buffer.
    int PutBuffer(CDGPieceDataBuffer* pBuffer, unsigned msec);
    // Ends the loop, waits for the thread, and opens the queue again.
    // Buffers still queued stay there unwritten.
    void StopAndWait();
    // Destroys buffers still queued.
    void DropQueued();
    // Seed headers wait to be written (the piece manager's queue): the thread
    // writes them one per turn between buffers. Never waits.
    void WakeForSeedHeaders();

    int svc() override;

private:
    CDGPieceManager* m_pPieceManager;
};
