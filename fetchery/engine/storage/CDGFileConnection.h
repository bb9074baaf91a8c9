#pragma once
// The target-file connection of one download: owns the seed, the target file
// (under its ".dg!" name until finished) and the piece-digest file (".mac");
// hands pieces to logic connections, collects finished ones five at a time and
// has them written, digested and verified on the write-data thread. Made only
// by the piece manager; destroyed by the task.
//
// Threads: the process thread for everything except WriteDataBufferToFile,
// StoreInfoToSeedFile, RenameFinishedTargetFile and SendFinishEvent, which the
// write-data thread runs with this connection's lock held (leaving the piece
// manager's registry waits for it). WriteDataBufferToFile lets the connection
// lock go while the piece data is on its way to the disk, holding the file
// lock instead. Lock order: registry lock, buffer lock, connection lock, file
// lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <ace/Thread_Mutex.h>

#include "CDGFileConnectionBase.h"
#include "CDGFileHandle.h"

class CDGFileConnection : public CDGFileConnectionBase {
public:
    CDGFileConnection(CDGPieceManager* pPieceManager, const char* szURL,
                      CDGISeedHeaderInfo* pHeader);
    ~CDGFileConnection() override;

    void CloseTargetFile() override;
    bool IsTargetFileOpen() const override;
    int OpenTargetFile() override;
    void RenameFinishedTargetFile() override;
    void OnTimer() override;
    void WriteDataBufferToFile(CDGPieceDataBuffer* pBuffer) override;
    int ResetForNewFileSize(uint32_t uiFileSize) override;
    int ResetForOriginalURLExclusiveDownload() override;
    int SetDGResourceInfo(const uint8_t* pDGI, const CDGResourceInfo& stInfo) override;
    bool HaveCompletedSHAInfo() override;
    int SyncWrittenData() override;
    int DuplicateWrittenFiles(int* pFds, int nMax) override;
    int DownloadPieceDataCanceled(CDGPieceData* pPieceData,
                                  const IDGPieceRequester* pConnection) override;
    int DownloadPieceDataCompleted(CDGPieceData* pPieceData,
                                   const IDGPieceRequester* pConnection) override;

    // The next OpenTargetFile makes the target and digest files new (a new
    // download, or one that starts over without its file) instead of
    // opening the ones a resumed download left.
    void SetNewFiles(bool b) { m_bNewFiles = b; }
    // The name the target file goes by (GBK): the task's, or the one the
    // file took where the task's was taken. Under the connection lock.
    std::string GetTargetFileName();
    // Cuts the seed for the size and gives the target file that length. 0/-1.
    int EnsureFileSize(uint32_t uiFileSize);
    // A resumed download's blocks that its seed reads as complete: a block is
    // kept only when its digest is known and its kept piece digests give it
    // back, else it is fetched again. Files open; before other threads see it.
    void CheckSeedCompleteBlocks();
    // A seed stored as finished whose data still lies under the temporary
    // name (the process ended before the rename): its complete blocks are
    // checked as a resumed download's are, and the file gets its final name;
    // a block that fails makes the seed unfinished again and is fetched on
    // the next run; a final name taken meanwhile is left alone and the file
    // takes a numbered one. 0 when the seed can stay, -1 when it cannot (not
    // finished, or the temporary file missing or cut). For the
    // piece manager reading the seed folder; the connection is registered
    // nowhere.
    int CompleteCutShortFinish();
    // A seed read back as finished whose file still lies, whole in length,
    // under the temporary name: its complete blocks are checked, and the file
    // gets its final name once they hold; a block that fails is fetched
    // again. 0 when the seed can go on (finished and renamed, or with blocks
    // to fetch), -1 when the temporary file is missing or cut or cannot be
    // opened, the seed cannot be stored or the rename fails. Before other
    // threads see the connection.
    int FinishUnderTemporaryName();
    // A new piece record for piece `uiPiece` of the block (none: a download
    // without a file size). Caller owns it; null without memory.
    CDGPieceData* CreatePieceData(CDGBlockData* pBlock, uint32_t uiPiece);
    // The next piece for a connection that holds none, or null. The piece
    // belongs to the connection until it hands it in or back.
    CDGPieceData* GetPieceDataForDownload(const IDGPieceRequester* pConnection);
    // A download without a size has reached the largest size a seed holds,
    // or the disk would keep less than the free-space margin: no further
    // piece is handed out, so nothing past it wraps to the start or fills
    // the disk.
    bool IsSizeLimitReached() const { return m_bSizeLimitReached; }
    // Where a download without a size starts counting (0). Tests put it near
    // the limit instead of sending a 4 GiB body.
    static void SetSizelessStartOffset(uint64_t ullOffset) { s_ullSizelessStart = ullOffset; }
    // Seeds, pieces and the task's size fields hold 32-bit sizes.
    static constexpr uint64_t SIZE_LIMIT = 0xFFFFFFFFull;
    // Free space a download without a size leaves on the target's disk: the
    // system and the program's own files still need room. Tests set it near
    // the free space there instead of filling a disk.
    static constexpr uint64_t DEFAULT_FREE_SPACE_MARGIN = 64ull << 20;
    static void SetSizelessFreeSpaceMargin(uint64_t ullBytes) { s_ullFreeSpaceMargin = ullBytes; }
    // How far a download without a size goes between two looks at the free space.
    static constexpr uint64_t ROOM_CHECK_BYTES = 1ull << 20;
    // A copy of a piece another connection is fetching (last mode), or null.
    CDGPieceData* DuplicatePieceDataForFinalMode(const IDGPieceRequester* pConnection,
                                                 const CDGPieceData* pTargetPiece);
    // Hands the current buffer to the write-data thread; buffer lock held.
    void WritePieceDataBufferToFile();
    // Records the piece's digest and verifies its block once complete.
    // Write-data thread, connection lock held.
    void CalculateSHAForCompletedPieceData(CDGPieceData* pPieceData);

private:
    // For the disk write: the file lock taken and the connection's lock let
    // go for one scope, both put back however the scope ends.
    class SUnlockedForDisk {
    public:
        SUnlockedForDisk(ACE_Thread_Mutex& conn, std::mutex& file);
        ~SUnlockedForDisk();
        SUnlockedForDisk(const SUnlockedForDisk&) = delete;
        SUnlockedForDisk& operator=(const SUnlockedForDisk&) = delete;

    private:
        ACE_Thread_Mutex& m_conn;
        std::mutex& m_file;
    };

    // Moves the finished temporary file to its final name, or where that is
    // taken to the first free numbered form of it, which the seed then names
    // (stored before the move). false when no name could be had.
    bool MoveToFreeFinalName(const std::string& sTemp);
    // OpenTargetFile with the name chosen by the caller: the final one, or
    // the temporary one with the digest file.
    int OpenTargetFileAs(bool bFinalName);
    CDGPieceData* RequirePieceData(const IDGPieceRequester* pConnection);
    // false once the target's disk would keep less than the margin with the
    // stretch from this offset written. Connection lock held.
    bool HasRoomForSizeless(uint64_t ullOffset);
    void SetContinuity(const IDGPieceRequester* pConnection, CDGPieceData* pPiece);
    // Puts the pieces of a buffer that will never be written back to idle.
    void ReturnBufferPiecesToIdle(CDGPieceDataBuffer* pBuffer);
    // Piece digests of a block; those missing from the digest file are
    // computed again from the target file. false when neither has them.
    bool ReadBlockPieceDigests(CDGBlockData* pBlock, uint8_t* pOut);
    // Digests of pieces just written (up to a buffer's worth), then the
    // check of the blocks they complete.
    void RecordPieceDigests(CDGPieceData* const* ppPieces, uint32_t uiCount);
    void VerifyBlockIfComplete(CDGBlockData* pBlock);
    // Writes the buffer's pieces, runs that follow each other in the file in
    // one call, with the connection lock let go meanwhile; pbOnDisk[i] tells
    // which of the buffer's pieces are written whole.
    void WritePiecesUnlocked(CDGPieceDataBuffer* pBuffer, bool* pbOnDisk);
    // Writes the kept piece digests to the digest file, neighbouring slots in
    // one write; a piece whose digest does not get there is fetched again.
    void FlushPendingDigests();

    bool m_bNewFiles = false;
    std::unique_ptr<CDGFileHandle> m_pTargetFileHandle;
    std::unique_ptr<CDGFileHandle> m_pTmpSHAFileHandle;
    // Held while piece data is written without the connection lock; whatever
    // truncates, opens or closes the target file takes it.
    std::mutex m_fileLock;
    // Piece digests not yet in the digest file, oldest first: they reach it
    // before every sync (so a stored seed never marks a piece without its
    // digest) or once this many are kept. Connection lock.
    struct SPendingDigest {
        uint32_t uiSlot;
        uint32_t uiBlock;
        uint32_t uiPiece;
        uint8_t ucDigest[20];
    };
    static constexpr size_t kMaxPendingDigests = 1024;
    std::vector<SPendingDigest> m_PendingDigests;
    CDGPieceDataBuffer* m_pPieceBuffer = nullptr;
    ACE_Thread_Mutex m_pBufferMutex;
    bool m_bSizeLimitReached = false;
    bool m_bRoomChecked = false;
    uint64_t m_ullRoomCheckedAt = 0;
    static uint64_t s_ullSizelessStart;
    static std::atomic<uint64_t> s_ullFreeSpaceMargin;
    uint32_t m_uiFlushTicks = 5;
    uint32_t m_uiTickCount = 0;
};
