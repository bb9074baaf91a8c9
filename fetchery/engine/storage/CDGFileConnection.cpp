/*
 * Hands out pieces of a file to connections, takes them back full or cancelled, and brings them to
 * disk until the file can take its final name. Completed pieces gather in a buffer that goes whole
 * to the piece manager; WriteDataBufferToFile later writes it, keeps each piece's SHA-1 for the
 * digest file and checks blocks that became complete. Seed maps and handed-out state are shared
 * under m_pMutex, the current buffer under m_pBufferMutex, and the open handles under m_fileLock
 * against writes made without m_pMutex. Locks are taken in the order buffer, connection, file.
 */
#include "CDGFileConnection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <cerrno>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <ace/Guard_T.h>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGPieceData.h"
#include "CDGPieceDataBuffer.h"
#include "CDGPieceManager.h"
#include "IDGPieceRequester.h"
#include "log/CLogger.h"
#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {
// Stands for "no block" or "no piece": a connection that has not fetched anything yet reports it
// as its last ids.
const uint32_t kNone = 0xFFFFFFFFu;

// lstat looks at the name itself and not at what it points to, so a link whose target is gone is
// still seen. A name that cannot be read counts as no link.
bool IsLink(const std::string& sGbkPath) {
    struct stat st {};
    return ::lstat(kitholm::NativePath(sGbkPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// Length of one SHA-1. The digest file is an array of these, indexed by global piece id: the
// digest of piece 3 starts at byte 60.
const uint32_t kDigest = 20;
}  // namespace

// Byte count from which a download without a size begins; RequirePieceData loads it whenever a
// connection starts the stream anew.
uint64_t CDGFileConnection::s_ullSizelessStart = 0;
// Shared by all connections, so no single connection's mutex covers it; being atomic lets it be
// changed while pieces are handed out.
std::atomic<uint64_t> CDGFileConnection::s_ullFreeSpaceMargin{DEFAULT_FREE_SPACE_MARGIN};

namespace {
using ConnGuard = ACE_Guard<ACE_Thread_Mutex>;
}

CDGFileConnection::CDGFileConnection(CDGPieceManager* pPieceManager, const char* szURL,
                                     CDGISeedHeaderInfo* pHeader)
    : CDGFileConnectionBase(pPieceManager, szURL, pHeader) {
    // May be null after a failed allocation, which is why the users of the buffer test it first.
    m_pPieceBuffer = new (std::nothrow) CDGPieceDataBuffer(pHeader ? pHeader->m_URLKey : nullptr);
}

CDGFileConnection::~CDGFileConnection() {
    // Out of the registry first: that waits until the write-data thread is
    // done with the files below.
    Release();
    // Progress written since the last store is kept, unless the seed goes.
    if (m_bSeedStorePending && !m_bRemoveSeedOnRelease) StoreInfoToSeedFile();
    // Has to follow the store above: closing drops both handles and the digests that were not
    // flushed yet.
    CloseTargetFile();
    delete m_pPieceBuffer;  // never written: fetched again after the seed is next read
    m_pPieceBuffer = nullptr;
}

// Waits on the file lock because WritePiecesUnlocked uses the target handle without holding
// m_pMutex; resetting it earlier would free a handle in the middle of a write. The lock is not
// recursive, so a caller must not hold it already.
void CDGFileConnection::CloseTargetFile() {
    std::lock_guard<std::mutex> file(m_fileLock);
    m_pTargetFileHandle.reset();
    m_pTmpSHAFileHandle.reset();
    // Closed for good (finished or going): the digests have no file left.
    m_PendingDigests.clear();
}

bool CDGFileConnection::IsTargetFileOpen() const {
    return m_pTargetFileHandle != nullptr && m_pTargetFileHandle->IsOpen();
}

// The seed's state picks the name: a finished seed means the final file, anything else the
// temporary one. Callers that need the temporary file even for a finished seed use
// OpenTargetFileAs(false).
int CDGFileConnection::OpenTargetFile() {
    return OpenTargetFileAs(m_pHeader != nullptr && m_pHeader->IsFinished());
}

// Returns 0 at once when a file is open, whichever name it was opened under, so changing from one
// name to the other needs CloseTargetFile first. On failure no handle stays behind, and the next
// call starts from the beginning.
int CDGFileConnection::OpenTargetFileAs(bool bFinalName) {
    if (IsTargetFileOpen()) return 0;
    if (m_pSeedInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSeedInfo is NULL<CDGFileConnection::OpenTargetFile>");
        return -1;
    }
    if (m_pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSeedHeaderInfo is "
               "NULL<CDGFileConnection::OpenTargetFile>");
        return -1;
    }
    {
        // The lock covers just the exchange of the handle, since a writer outside m_pMutex may
        // still use the old one. Opening the file below goes on without it.
        std::lock_guard<std::mutex> file(m_fileLock);
        m_pTargetFileHandle.reset(new (std::nothrow) CDGFileHandle);
    }
    if (m_pTargetFileHandle == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pTargetFileHandle is "
               "NULL<CDGFileConnection::OpenTargetFile>");
        return -1;
    }
    kitholm::CreateDirectories(m_pHeader->m_TargetFilePath);
    std::string sTarget =
        bFinalName ? m_pHeader->GetFinalTargetFileName() : m_pHeader->GetTempTargetFileName();
    // A new download's file is made new; a resumed one's is the regular file
    // of the seed's size it left. Nothing else at the name is written or taken.
    const bool bNew = m_bNewFiles && !bFinalName;
    int nOpen = m_pTargetFileHandle->Open(
        sTarget, bNew ? CDGFileHandle::NEW_FILE : CDGFileHandle::EXISTING_FILE);
    // The seed's finished bits are meaningful only for a file of its full length. With a seed of
    // 100000 bytes, a temporary file of 65536 bytes is refused. A new file is exempt because
    // EnsureFileSize gives it its length later, and a seed without a size has nothing to compare.
    if (nOpen == 0 && !bNew && !bFinalName && m_pSeedInfo->m_FileSize != 0 &&
        m_pTargetFileHandle->Size() != int64_t(m_pSeedInfo->m_FileSize)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) %s is not the seed's size<CDGFileConnection::OpenTargetFile>",
               sTarget.c_str());
        nOpen = -1;
    }
    if (nOpen != 0) {
        m_pTargetFileHandle.reset();
        KH_LOG(LOG_LEVEL_ERR, "(PM) Open %s failed<CDGFileConnection::OpenTargetFile>",
               sTarget.c_str());
        return -1;
    }
    // The final file gets no digest handle, as its blocks are already checked. Code that needs
    // piece digests therefore tests m_pTmpSHAFileHandle before using it.
    if (bFinalName) return 0;
    m_pTmpSHAFileHandle.reset(new (std::nothrow) CDGFileHandle);
    if (m_pTmpSHAFileHandle == nullptr) {
        m_pTargetFileHandle.reset();
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pTmpSHAFileHandle is "
               "NULL<CDGFileConnection::OpenTargetFile>");
        return -1;
    }
    kitholm::CreateDirectories(m_pHeader->GetSeedFolder());
    std::string sSHA = m_pHeader->GetTempSHAFileName();
    // The digests are the engine's own, in its own folder: a new download's
    // file, or one that is missing or not a regular file, is made afresh.
    if ((bNew || m_pTmpSHAFileHandle->Open(sSHA, CDGFileHandle::EXISTING_FILE) != 0) &&
        m_pTmpSHAFileHandle->Open(sSHA, CDGFileHandle::FRESH_FILE) != 0) {
        // Closes the target as well: left open, it would make the next call return 0 from the
        // check at the top, with no digest file behind it.
        CloseTargetFile();
        KH_LOG(LOG_LEVEL_ERR, "(PM) Open %s failed<CDGFileConnection::OpenTargetFile>",
               sSHA.c_str());
        return -1;
    }
    // From now on a reopen takes the files just made as existing ones, with the size check above.
    m_bNewFiles = false;
    return 0;
}

std::string CDGFileConnection::GetTargetFileName() {
    // The name is copied under the lock, so the caller's text stays whole when MoveToFreeFinalName
    // later gives the download another name.
    ConnGuard guard(m_pMutex);
    return m_pHeader != nullptr ? std::string(m_pHeader->m_TargetFileName) : std::string();
}

// Gives the temporary file and the seed's block layout the same size. Expects m_pMutex to be held,
// as ResetForNewFileSize does, because the layout changes under pieces that are still out; those
// are told apart later by the file size stamped on them.
int CDGFileConnection::EnsureFileSize(uint32_t uiFileSize) {
    if (m_pSeedInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, GetSeedInfo is NULL<CDGFileConnection::EnsureFileSize>");
        return -1;
    }
    // Sized is always the temporary file, whatever the seed's maps said so far.
    if (OpenTargetFileAs(false) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenTargetFile() failed<CDGFileConnection::EnsureFileSize>");
        return -1;
    }
    // Comes before the file's length is changed, so a layout that cannot be built leaves the file
    // as it was.
    if (m_pSeedInfo->InitForBlock(uiFileSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) CDGISeedInfo->InitForBlock() failed<CDGFileConnection::EnsureFileSize>");
        return -1;
    }
    // Digests kept for the old layout name other pieces in the new one.
    m_PendingDigests.clear();
    // Makes the new length wait for pieces of the old layout still being written by
    // WritePiecesUnlocked. Taken only here because OpenTargetFileAs above locks the same mutex
    // itself.
    std::lock_guard<std::mutex> file(m_fileLock);
    if (m_pTargetFileHandle->Truncate(uiFileSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pTargetFileHandle->truncate(%u) failed<CDGFileConnection::EnsureFileSize>",
               uiFileSize);
        return -1;
    }
    return 0;
}

// Builds a piece with its own data memory; the caller owns it. Without a block, for a download
// without a size, it gets the full piece length and the caller fills in the offset. Nothing is
// marked in the maps here, so on null the caller has to undo its own reservation.
CDGPieceData* CDGFileConnection::CreatePieceData(CDGBlockData* pBlock, uint32_t uiPiece) {
    auto* pPiece = new (std::nothrow) CDGPieceData;
    // The use count and the completed flag are allocations of their own, so a piece can exist and
    // still lack one of them.
    if (pPiece == nullptr || pPiece->m_pRefCount == nullptr || pPiece->m_pCompleted == nullptr) {
        delete pPiece;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, new CDGPieceData "
               "failed<CDGFileConnection::CreatePieceData>");
        return nullptr;
    }
    // Fixes the mode at hand-out time: a piece made before the switch to exclusive download keeps
    // false here, and the cancel, return and write paths ignore it by that.
    pPiece->m_bExclusive = m_pSeedInfo->IsExclusiveDownload();
    pPiece->m_uiPieceID = uiPiece;
    pPiece->m_uiDGRID = m_pHeader->m_DGRID;
    if (pBlock != nullptr) {
        pPiece->m_uiBlockID = pBlock->m_BlockId;
        pPiece->m_uiLength = pBlock->GetPieceSize(uiPiece);
        pPiece->m_uiOffset = pBlock->GetPieceOffset(uiPiece);
    } else {
        pPiece->m_uiLength = CDGISeedInfo::PIECE_SIZE;
    }
    if (!pPiece->AllocateData(pPiece->m_uiLength)) {
        delete pPiece;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, new CDGPieceData "
               "failed<CDGFileConnection::CreatePieceData>");
        return nullptr;
    }
    // Marks which layout the ids belong to. A piece handed out for 1000000 bytes is skipped by
    // WriteDataBufferToFile once the seed has been reset to 2000000, since the same block and
    // piece ids may now mean other bytes.
    pPiece->m_uiFileSize = m_pSeedInfo->m_FileSize;
    return pPiece;
}

// Picks the next piece for a connection, with m_pMutex held by GetPieceDataForDownload. With a
// known size it chooses from the seed's idle pieces; without one it cuts the next stretch off a
// single stream. Null means there is nothing to hand out now or the allocation failed.
CDGPieceData* CDGFileConnection::RequirePieceData(const IDGPieceRequester* pConnection) {
    uint32_t uiLastBlock = uint32_t(pConnection->GetLastBlockID());
    uint32_t uiLastPiece = uint32_t(pConnection->GetLastPieceID());
    if (m_pSeedInfo->m_FileSize != 0) {
        // Joins the last block and piece into the one number the seed's searches use. Without both
        // parts there is no place to go on from.
        uint32_t uiLast = uiLastBlock != kNone && uiLastPiece != kNone
                              ? m_pSeedInfo->ToGlobalPieceId(uiLastBlock, uiLastPiece)
                              : kNone;
        uint32_t uiGlobal = kNone;
        // Dirty blocks are asked second, so a connection turns to one only when the ordinary
        // search finds nothing. The second call needs the connection because a dirty block may be
        // reserved for one URL.
        if (!m_pSeedInfo->RequirePieceForURLDownload(&uiGlobal, uiLast) &&
            !m_pSeedInfo->RequirePieceFromDirtyBlock(pConnection, &uiGlobal, uiLast))
            return nullptr;
        uint32_t uiBlock, uiPiece;
        m_pSeedInfo->FromGlobalPieceId(uiGlobal, &uiBlock, &uiPiece);
        CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(uiBlock);
        if (pBlock == nullptr) return nullptr;
        CDGPieceData* pPiece = CreatePieceData(pBlock, uiPiece);
        if (pPiece == nullptr) {
            // The chosen piece goes back to idle; otherwise a failed allocation would leave it
            // handed out with nobody fetching it.
            pBlock->ReturnPieceToIdle(uiPiece);
            return nullptr;
        }
        pBlock->SetPieceAssigned(uiPiece, true);
        return pPiece;
    }
    // Without a file size the file is one stream fetched a piece at a time.
    if (m_pSeedInfo->m_bPieceOut) return nullptr;
    uint32_t uiNumber;
    // A connection without a last piece starts the stream from its beginning, so the progress, the
    // limit flag and the free-space check start over with it. Pieces then overwrite what an
    // earlier attempt wrote.
    if (uiLastPiece == kNone) {
        m_pSeedInfo->m_uiReceivedBytes = s_ullSizelessStart;
        m_pHeader->m_uiDownloadedBytes = 0;
        m_pHeader->m_FinishedPercent = 0;
        m_bSizeLimitReached = false;
        m_bRoomChecked = false;
        uiNumber = 0;
    } else {
        uiNumber = uiLastPiece + 1;
    }
    // Taken from the bytes received and not from the piece number, because a piece may come back
    // shorter than asked. The number only names the piece.
    const uint64_t ullOffset = m_pSeedInfo->m_uiReceivedBytes;
    if (ullOffset >= SIZE_LIMIT) {
        if (!m_bSizeLimitReached)
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) download without a size reached %llu bytes, 4 GiB or more, which the "
                   "engine cannot download<CDGFileConnection::RequirePieceData>",
                   static_cast<unsigned long long>(ullOffset));
        // Also keeps the message above from being logged again at each further request; a fresh
        // start of the stream clears it.
        m_bSizeLimitReached = true;
        return nullptr;
    }
    if (!HasRoomForSizeless(ullOffset)) {
        if (!m_bSizeLimitReached)
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) download without a size stopped at %llu bytes: the disk keeps less than "
                   "%llu bytes free<CDGFileConnection::RequirePieceData>",
                   static_cast<unsigned long long>(ullOffset),
                   static_cast<unsigned long long>(s_ullFreeSpaceMargin.load()));
        m_bSizeLimitReached = true;
        return nullptr;
    }
    CDGPieceData* pPiece = CreatePieceData(nullptr, uiNumber);
    if (pPiece == nullptr) return nullptr;
    // The last piece below the limit is cut short: a body that goes on ends the task.
    if (SIZE_LIMIT - ullOffset < pPiece->m_uiLength) {
        // When 10000 bytes are left below the limit, the piece shrinks to 10000 and its memory is
        // allocated again for that length.
        pPiece->m_uiLength = static_cast<uint32_t>(SIZE_LIMIT - ullOffset);
        if (!pPiece->AllocateData(pPiece->m_uiLength)) {
            // The piece was not marked as out yet, so deleting it is enough and a later request
            // can try the same offset again.
            delete pPiece;
            return nullptr;
        }
    }
    // The offset is below SIZE_LIMIT here, checked above, so the cast to 32 bits loses nothing.
    pPiece->m_uiOffset = static_cast<uint32_t>(ullOffset);
    pPiece->m_bContinuous = true;
    // One piece at a time may be out, since the next offset is known only when this one reports
    // its length. DownloadPieceDataCompleted and DownloadPieceDataCanceled clear the flag; while
    // it is set, each further request gets null.
    m_pSeedInfo->m_bPieceOut = true;
    return pPiece;
}

// Tells whether the disk can take the stream from this offset on. A good answer is reused until
// the stream has moved ROOM_CHECK_BYTES further, which spares a file system query per piece.
bool CDGFileConnection::HasRoomForSizeless(uint64_t ullOffset) {
    // Asked once a stretch, not for every piece; the stretch handed out
    // until the next look is kept free on top of the margin.
    if (m_bRoomChecked && ullOffset < m_ullRoomCheckedAt + ROOM_CHECK_BYTES) return true;
    struct statvfs st {};
    if (::statvfs(kitholm::NativePath(m_pHeader->m_TargetFilePath).c_str(), &st) != 0)
        return true;  // nothing known: a full disk fails the write itself
    // Set only after a successful query, so a failed one is repeated for the next piece.
    m_bRoomChecked = true;
    m_ullRoomCheckedAt = ullOffset;
    // Free space open to ordinary users, in fragments of f_frsize bytes. Widened before
    // multiplying: 2000000 fragments of 4096 bytes are 8192000000 bytes, more than 32 bits hold.
    const uint64_t ullFree = uint64_t(st.f_bavail) * st.f_frsize;
    return ullFree >= s_ullFreeSpaceMargin.load() + ROOM_CHECK_BYTES;
}

// Marks a piece that begins exactly where the connection's last one ended. After block 2, piece 7
// that is block 2, piece 8; after the last piece of block 2 it is block 3, piece 0. The flag is
// only set here and not cleared, and a connection without a last piece changes nothing.
void CDGFileConnection::SetContinuity(const IDGPieceRequester* pConnection, CDGPieceData* pPiece) {
    uint32_t uiLastBlock = uint32_t(pConnection->GetLastBlockID());
    uint32_t uiLastPiece = uint32_t(pConnection->GetLastPieceID());
    CDGBlockData* pLast = uiLastBlock != kNone ? m_pSeedInfo->GetBlockData(uiLastBlock) : nullptr;
    if (pLast == nullptr || uiLastPiece == kNone) return;
    if (pPiece->m_uiBlockID == uiLastBlock && pPiece->m_uiPieceID == uiLastPiece + 1)
        pPiece->m_bContinuous = true;
    else if (pPiece->m_uiBlockID == uiLastBlock + 1 && pPiece->m_uiPieceID == 0 &&
             uiLastPiece + 1 == pLast->GetPieceCount())
        pPiece->m_bContinuous = true;
}

// The caller owns the returned piece and has to give it back through DownloadPieceDataCompleted or
// DownloadPieceDataCanceled; until then the piece stays handed out and other connections do not
// get it from the idle lists.
CDGPieceData* CDGFileConnection::GetPieceDataForDownload(const IDGPieceRequester* pConnection) {
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pConnection is "
               "NULL<CDGFileConnection::GetPieceDataForDownload>");
        return nullptr;
    }
    if (m_pSeedInfo == nullptr) return nullptr;
    CDGPieceData* pPiece = nullptr;
    {
        ConnGuard guard(m_pMutex);
        pPiece = RequirePieceData(pConnection);
        // Pieces of a download without a size are already marked continuous by RequirePieceData
        // and belong to no block that could be compared.
        if (pPiece != nullptr && m_pSeedInfo->m_FileSize != 0) SetContinuity(pConnection, pPiece);
    }
    if (pPiece != nullptr)
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) BlockId=%u PieceId=%u  <CDGFileConnection::GetPieceDataForDownload>",
               pPiece->m_uiBlockID, pPiece->m_uiPieceID);
    else
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) No aviable piece for download <CDGFileConnection::GetPieceDataForDownload>");
    return pPiece;
}

// Lets a second connection fetch a piece that is already out. The maps stay as they are, since the
// piece is handed out in any case; cancelling one copy leaves it so for as long as the use count
// shows another.
CDGPieceData* CDGFileConnection::DuplicatePieceDataForFinalMode(
    const IDGPieceRequester* pConnection, const CDGPieceData* pTargetPiece) {
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pConnection is NULL<CDGFileConnection::DuplicatePieceDataForFinalMode>");
        return nullptr;
    }
    if (pTargetPiece == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pTargetPiece is NULL<CDGFileConnection::DuplicatePieceDataForFinalMode>");
        return nullptr;
    }
    ConnGuard guard(m_pMutex);
    CDGPieceData* pCopy = pTargetPiece->Duplicate();
    if (pCopy != nullptr && m_pSeedInfo != nullptr) SetContinuity(pConnection, pCopy);
    return pCopy;
}

// Takes over the piece: it ends up in the buffer or is deleted, so a caller must not touch it
// afterwards, whatever the result. Nothing is written here; a return of 0 means the piece is
// queued, not that it is on disk.
int CDGFileConnection::DownloadPieceDataCompleted(CDGPieceData* pPieceData,
                                                  const IDGPieceRequester* /*pConnection*/) {
    if (pPieceData == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pPieceData is "
               "NULL<CDGFileConnection::DownloadPieceDataCompleted>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) BlockId=%u PieceId=%u <CDGFileConnection::DownloadPieceDataCompleted>",
           pPieceData->m_uiBlockID, pPieceData->m_uiPieceID);
    // Taken before m_pMutex and held to the end, because a flush may reach
    // ReturnBufferPiecesToIdle, which takes m_pMutex inside it. Code that locked the two the other
    // way round could deadlock with this.
    ConnGuard bufferGuard(m_pBufferMutex);
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Buffer current have %u piece<CDGFileConnection::DownloadPieceDataCompleted>",
           m_pPieceBuffer ? m_pPieceBuffer->GetCount() : 0);
    pPieceData->SetCompleted();
    bool bLastOfSizeless = false;
    bool bAllOut = false;
    {
        ConnGuard guard(m_pMutex);
        if (pPieceData->m_uiFileSize == 0) {
            if (m_pSeedInfo == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Defensive code check, GetSeedInfo is "
                       "NULL<CDGFileConnection::DownloadPieceDataCompleted>");
                delete pPieceData;
                return -1;
            }
            // Advances on receipt and not after the write, so the next stretch can be requested
            // while this one waits in the buffer. At 65536 received bytes, a piece of 20000 puts
            // the next one at 85536.
            m_pSeedInfo->m_uiReceivedBytes += pPieceData->m_uiLength;
            m_pSeedInfo->m_bPieceOut = false;
            if (pPieceData->m_bLastPiece) {
                KH_LOG(LOG_LEVEL_STA,
                       "(PM) The piece is latest "
                       "one<CDGFileConnection::DownloadPieceDataCompleted>");
                bLastOfSizeless = true;
            }
        }
        // With no piece left to hand out, the buffer may never fill up, so it is flushed now. The
        // answer is read under m_pMutex and used after its release.
        bAllOut = m_pSeedInfo != nullptr && m_pSeedInfo->IsAllPiecesHandedOut();
    }
    if (m_pPieceBuffer == nullptr || m_pPieceBuffer->Push(pPieceData) != 0) {
        delete pPieceData;
        return -1;
    }
    if (m_pPieceBuffer->IsFull() || bAllOut || bLastOfSizeless) {
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Buffer full need "
               "WritePieceDataBufferToFile<CDGFileConnection::DownloadPieceDataCompleted>");
        WritePieceDataBufferToFile();
    }
    return 0;
}

// Takes over the piece and deletes it on every path that got one. The event that a piece is free
// again is sent only when something really became available, not for a duplicate or a piece from
// before the exclusive switch.
int CDGFileConnection::DownloadPieceDataCanceled(CDGPieceData* pPieceData,
                                                 const IDGPieceRequester* /*pConnection*/) {
    if (pPieceData == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pPieceData is "
               "NULL<CDGFileConnection::DownloadPieceDataCanceled>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) BlockId=%u PieceId=%u <CDGFileConnection::DownloadPieceDataCanceled>",
           pPieceData->m_uiBlockID, pPieceData->m_uiPieceID);
    int nRet = 0;
    {
        ConnGuard guard(m_pMutex);
        // Another connection still fetches the same piece, so it must stay handed out. Test and
        // delete share one hold of m_pMutex: when two copies are cancelled at once, the first sees
        // 2 and just goes, the second sees 1 and returns the piece to idle.
        if (pPieceData->RefCount() > 1) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PM) Piece RefCount()=%d, need not process "
                   "<CDGFileConnection::DownloadPieceDataCanceled>",
                   pPieceData->RefCount());
            delete pPieceData;
            return 0;
        }
        if (m_pSeedInfo == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Defensive code check, GetSeedInfo is "
                   "NULL<CDGFileConnection::DownloadPieceDataCanceled>");
            nRet = -1;
        } else if (m_pSeedInfo->IsExclusiveDownload() && !pPieceData->m_bExclusive) {
            KH_LOG(
                LOG_LEVEL_STA,
                "(PM) the piece(BlockID=%u PieceID=%u) is allocated before original URL exclusive "
                "download<CDGFileConnection::DownloadPieceDataCanceled>",
                pPieceData->m_uiBlockID, pPieceData->m_uiPieceID);
            // The maps now belong to the exclusive download, and returning this piece could free
            // one that the new source is fetching.
            nRet = -1;
        } else if (m_pSeedInfo->m_FileSize != 0) {
            CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(pPieceData->m_uiBlockID);
            if (pBlock == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Defensive code check, pBlockData(%u) is "
                       "NULL<CDGFileConnection::DownloadPieceDataCanceled>",
                       pPieceData->m_uiBlockID);
                nRet = -1;
            } else if (pPieceData->m_uiFileSize == m_pSeedInfo->m_FileSize) {
                // A piece of an earlier file size names nothing in the new blocks.
                pBlock->ReturnPieceToIdle(pPieceData->m_uiPieceID);
            }
        } else {
            // The received count did not move, so the next request gets the same offset again.
            m_pSeedInfo->m_bPieceOut = false;
        }
        delete pPieceData;
    }
    if (nRet != 0) return nRet;
    // Sent after m_pMutex is released, so that handling it can ask for a piece without waiting on
    // this call.
    SendPieceCancelEvent();
    return 0;
}

// Passes the full buffer on and puts an empty one in its place. Expects m_pBufferMutex to be held.
// Once PutWriteData returns 0 the old buffer is no longer this connection's; on failure it is
// still owned and deleted here.
void CDGFileConnection::WritePieceDataBufferToFile() {
    CDGPieceDataBuffer* pOld = m_pPieceBuffer;
    m_pPieceBuffer =
        new (std::nothrow) CDGPieceDataBuffer(m_pHeader ? m_pHeader->m_URLKey : nullptr);
    if (pOld == nullptr) return;
    if (m_pPieceManager == nullptr || m_pPieceManager->PutWriteData(pOld) != 0) {
        // Never written: its pieces go back to idle so that they are fetched again.
        ReturnBufferPiecesToIdle(pOld);
        delete pOld;
    }
}

void CDGFileConnection::ReturnBufferPiecesToIdle(CDGPieceDataBuffer* pBuffer) {
    ConnGuard guard(m_pMutex);
    for (uint32_t i = 0; i < pBuffer->GetCount(); ++i) {
        CDGPieceData* pPiece = pBuffer->GetItem(i);
        if (pPiece == nullptr || m_pSeedInfo == nullptr) continue;
        // Without a size there are no blocks to return a piece to, and a piece stamped with
        // another size would change the bits of unrelated data.
        if (m_pSeedInfo->m_FileSize == 0 || pPiece->m_uiFileSize != m_pSeedInfo->m_FileSize)
            continue;
        if (m_pSeedInfo->IsExclusiveDownload() && !pPiece->m_bExclusive) continue;
        if (CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(pPiece->m_uiBlockID))
            pBlock->ReturnPieceToIdle(pPiece->m_uiPieceID);
    }
}

void CDGFileConnection::OnTimer() {
    ConnGuard bufferGuard(m_pBufferMutex);
    // Flushes a partly filled buffer so that its pieces do not wait for it to fill. With
    // m_uiFlushTicks at 5, the sixth tick flushes and the count starts again at 0.
    if (++m_uiTickCount > m_uiFlushTicks) {
        m_uiTickCount = 0;
        if (m_pPieceBuffer != nullptr && !m_pPieceBuffer->IsEmpty()) WritePieceDataBufferToFile();
    }
}

// Must be entered with m_pMutex held, since WritePiecesUnlocked gives that lock up for the disk
// work and takes it again. The seed may change in that gap, so the loop tests each piece anew
// before it touches the maps. The buffer and its pieces stay the caller's.
void CDGFileConnection::WriteDataBufferToFile(CDGPieceDataBuffer* pBuffer) {
    if (pBuffer == nullptr || m_pSeedInfo == nullptr) return;
    // Digests of the written pieces go out together once the data is written.
    CDGPieceData* pWritten[CDGPieceDataBuffer::MAX_PIECES];
    uint32_t uiWritten = 0;
    bool bOnDisk[CDGPieceDataBuffer::MAX_PIECES] = {};
    WritePiecesUnlocked(pBuffer, bOnDisk);
    for (uint32_t i = 0; i < pBuffer->GetCount(); ++i) {
        CDGPieceData* pPiece = pBuffer->GetItem(i);
        if (pPiece == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) pPieceData[%u] is NULL<CDGFileConnection::WriteDataBufferToFile>", i);
            continue;
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Handle piece BlockId=%u PieceId=%u<CDGFileConnection::WriteDataBufferToFile>",
               pPiece->m_uiBlockID, pPiece->m_uiPieceID);
        // Written for another layout, so its bits and digest would land on the wrong piece. It is
        // left out without returning it to idle, as the new layout knows nothing of it.
        if (pPiece->m_uiFileSize != m_pSeedInfo->m_FileSize) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) the file size %u stored in pPieceData[%u] is not match with file "
                   "connection(%u)<CDGFileConnection::WriteDataBufferToFile>",
                   pPiece->m_uiFileSize, i, m_pSeedInfo->m_FileSize);
            continue;
        }
        if (m_pSeedInfo->IsExclusiveDownload() && !pPiece->m_bExclusive) {
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) file already exclusive downloaded by original url, ignore piece data "
                   "BlockId=%u PieceId=%u <CDGFileConnection::WriteDataBufferToFile>",
                   pPiece->m_uiBlockID, pPiece->m_uiPieceID);
            continue;
        }
        if (m_pSeedInfo->m_FileSize != 0) {
            CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(pPiece->m_uiBlockID);
            if (pBlock == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) %u pBlockData[%u] is NULL<CDGFileConnection::WriteDataBufferToFile>",
                       i, pPiece->m_uiBlockID);
                continue;
            }
            // The data went out in the unlocked pass, so only the maps remain to be changed:
            // finished on, handed out off. The index is tested first because bOnDisk covers
            // MAX_PIECES entries.
            if (i < CDGPieceDataBuffer::MAX_PIECES && bOnDisk[i]) {
                pBlock->m_FinishedMap.SetBit(pPiece->m_uiPieceID, true);
                pBlock->m_AssignedMap.SetBit(pPiece->m_uiPieceID, false);
            } else if (pBlock->WritePieceDataToFile(pPiece, m_pTargetFileHandle.get()) != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Write PieceData[%u] failed<CDGFileConnection::WriteDataBufferToFile>",
                       i);
                // A full disk: the piece is fetched again, and written once
                // there is room; nothing claims it finished meanwhile.
                pBlock->ReturnPieceToIdle(pPiece->m_uiPieceID);
                continue;
            }
            // Gathered so that RecordPieceDigests can check a block once for the whole buffer. A
            // piece that no longer fits the array is recorded alone.
            if (uiWritten < CDGPieceDataBuffer::MAX_PIECES)
                pWritten[uiWritten++] = pPiece;
            else
                RecordPieceDigests(&pPiece, 1);
            continue;
        }
        // A download without a size has neither blocks nor digests, so its pieces are written one
        // by one while the lock is held.
        if (pPiece->WriteToFile(m_pTargetFileHandle.get()) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) PieceData[%u] write to target file "
                   "failed<CDGFileConnection::WriteDataBufferToFile>",
                   i);
            continue;
        }
        m_pHeader->m_uiDownloadedBytes = pPiece->m_uiOffset + pPiece->m_uiLength;
        if (pPiece->m_bLastPiece) {
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) pPieceData[%u] is latest one,set finished percent to "
                   "100<CDGFileConnection::WriteDataBufferToFile>",
                   i);
            // Reached only when the last piece was written, so a failed write cannot mark the file
            // finished.
            m_pSeedInfo->MarkFinishedWithoutSize();
        }
    }
    // By now the finished bits of the whole buffer are set, so a block completed by several of its
    // pieces is seen as complete.
    if (uiWritten != 0) RecordPieceDigests(pWritten, uiWritten);
}

// Writes what it can with m_pMutex released, and reports through pbOnDisk which pieces are wholly
// on disk. It changes no map and no digest: that waits for the caller's loop, which runs under the
// lock. Pieces that follow each other in the file are joined into one vectored write.
void CDGFileConnection::WritePiecesUnlocked(CDGPieceDataBuffer* pBuffer, bool* pbOnDisk) {
    // Pieces the loop after this would write; one it would skip is left to it
    // (and so is one whose write fails here: it tries again under the lock).
    const uint32_t kMax = CDGPieceDataBuffer::MAX_PIECES;
    if (!m_pTargetFileHandle || m_pSeedInfo->m_FileSize == 0) return;
    uint32_t uiCount = pBuffer->GetCount() < kMax ? pBuffer->GetCount() : kMax;
    bool bWritable[kMax] = {};
    for (uint32_t i = 0; i < uiCount; ++i) {
        const CDGPieceData* pPiece = pBuffer->GetItem(i);
        // Decided while m_pMutex is still held, since the seed must not be read after its release.
        // The length test keeps the write from reading past the end of the piece's data block.
        bWritable[i] = pPiece != nullptr && pPiece->m_uiFileSize == m_pSeedInfo->m_FileSize &&
                       !(m_pSeedInfo->IsExclusiveDownload() && !pPiece->m_bExclusive) &&
                       m_pSeedInfo->GetBlockData(pPiece->m_uiBlockID) != nullptr &&
                       pPiece->Data() != nullptr && pPiece->m_uiLength != 0 &&
                       pPiece->m_pDataBlock->size() >= pPiece->m_uiLength;
    }
    // The process thread hands out and takes in pieces while the disk works.
    // The file lock keeps the file as checked above: a new size or a close
    // waits for these writes, and the loop after checks each piece again.
    CDGFileHandle* pFile = m_pTargetFileHandle.get();
    SUnlockedForDisk unlocked(m_pMutex, m_fileLock);
    for (uint32_t i = 0; i < uiCount;) {
        if (!bWritable[i]) {
            ++i;
            continue;
        }
        // A run takes at most uiCount pieces, which is capped at kMax, so the array cannot
        // overflow.
        struct iovec spans[kMax];
        spans[0] = {const_cast<uint8_t*>(pBuffer->GetItem(i)->Data()),
                    pBuffer->GetItem(i)->m_uiLength};
        uint32_t j = i + 1;
        for (; j < uiCount && bWritable[j]; ++j) {
            const CDGPieceData* pPrev = pBuffer->GetItem(j - 1);
            const CDGPieceData* pPiece = pBuffer->GetItem(j);
            // Joins by file offset, so a run may cross from one block into the next. Pieces of
            // 32768 bytes at 0, 32768 and 98304 give one run of two and one of a single piece,
            // because the second ends at 65536. The 64-bit sum does not wrap near 4 GiB.
            if (uint64_t(pPrev->m_uiOffset) + pPrev->m_uiLength != pPiece->m_uiOffset) break;
            spans[j - i] = {const_cast<uint8_t*>(pPiece->Data()), pPiece->m_uiLength};
        }
        size_t uiDone = pFile->WriteAtV(spans, int(j - i), pBuffer->GetItem(i)->m_uiOffset);
        size_t uiEnd = 0;
        // After a short write, only pieces that fit wholly into the written part count. With three
        // pieces of 32768 bytes and 70000 written, the ends are 32768, 65536 and 98304: two are on
        // disk, and the third is tried again by the caller.
        for (uint32_t k = i; k < j; ++k) {
            uiEnd += pBuffer->GetItem(k)->m_uiLength;
            pbOnDisk[k] = uiDone >= uiEnd;
        }
        i = j;
    }
}

CDGFileConnection::SUnlockedForDisk::SUnlockedForDisk(ACE_Thread_Mutex& conn, std::mutex& file)
    : m_conn(conn), m_file(file) {
    // Taken before the connection's lock goes, so the checks made under it hold.
    m_file.lock();
    m_conn.release();
}

// Keeping the file lock while waiting for the connection's lock could deadlock with
// EnsureFileSize, which holds the connection's lock and waits for the file lock.
CDGFileConnection::SUnlockedForDisk::~SUnlockedForDisk() {
    // Also when the disk threw: the caller's guard releases the connection's
    // lock again and must find it held. File lock first, as the order asks.
    m_file.unlock();
    m_conn.acquire();
}

// Fills pOut, which needs 20 bytes per piece, from three sources: the digest file, the digests
// kept in memory, and for what is still missing the target file's own data. False means that at
// least one piece could be had from none of them.
bool CDGFileConnection::ReadBlockPieceDigests(CDGBlockData* pBlock, uint8_t* pOut) {
    uint32_t uiCount = pBlock->GetPieceCount();
    // First byte of the block's digests in the file. A block whose first global piece is 16 starts
    // at 320.
    uint64_t uiFirst = uint64_t(kDigest) * m_pSeedInfo->ToGlobalPieceId(pBlock->m_BlockId, 0);
    size_t uiGot = 0;
    if (m_pTmpSHAFileHandle)
        uiGot = m_pTmpSHAFileHandle->ReadAt(pOut, size_t(uiCount) * kDigest, uiFirst);
    std::vector<bool> bKnown(uiCount, false);
    // A digest read only in part counts as missing: 50 bytes give two known digests.
    uint32_t uiKnown = uint32_t(uiGot / kDigest);
    for (uint32_t i = 0; i < uiKnown; ++i) bKnown[i] = true;
    // Kept digests are newer than the file's (oldest first: the last one holds).
    for (const SPendingDigest& d : m_PendingDigests) {
        if (d.uiSlot < uiFirst || d.uiSlot >= uiFirst + uint64_t(uiCount) * kDigest) continue;
        // With uiFirst at 320, a kept digest for slot 360 belongs to piece 2 of this block.
        uint32_t i = uint32_t((d.uiSlot - uiFirst) / kDigest);
        std::memcpy(pOut + size_t(i) * kDigest, d.ucDigest, kDigest);
        // A kept digest that replaces one from the file is not counted twice; otherwise the total
        // could reach uiCount while another piece is still missing.
        if (!bKnown[i]) ++uiKnown;
        bKnown[i] = true;
    }
    if (uiKnown == uiCount) return true;
    KH_LOG(LOG_LEVEL_ERR, "(PM) recv SHA uncompleted when CalculateSHAForCompletedPieceData");
    // The digests of finished pieces are lost (the digest file was removed):
    // the target file still holds the pieces.
    std::vector<uint8_t> buf(CDGISeedInfo::PIECE_SIZE);
    for (uint32_t i = 0; i < uiCount; ++i) {
        if (bKnown[i]) continue;
        uint32_t uiLen = pBlock->GetPieceSize(i);
        uint32_t uiOff = pBlock->GetPieceOffset(i);
        // The read has to return the whole piece, whose length may be shorter at the end of the
        // file. Anything less means the data is gone as well, and VerifyBlockIfComplete then
        // fetches the block again.
        if (!m_pTargetFileHandle || m_pTargetFileHandle->ReadAt(buf.data(), uiLen, uiOff) != uiLen)
            return false;
        SHA1Digest(buf.data(), uiLen, pOut + size_t(i) * kDigest);
    }
    return true;
}

void CDGFileConnection::CalculateSHAForCompletedPieceData(CDGPieceData* pPieceData) {
    if (pPieceData == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pPieceData is "
               "NULL<CDGFileConnection::CalculateSHAForCompletedPieceData>");
        return;
    }
    if (m_pSeedInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSeedInfo is "
               "NULL<CDGFileConnection::CalculateSHAForCompletedPieceData>");
        return;
    }
    RecordPieceDigests(&pPieceData, 1);
}

// Queues the digests of written pieces, checks the blocks they complete, and flushes the queue
// when it has grown long. Needs a seed and m_pMutex, and the pieces' finished bits must be set
// already, because the block check goes by them.
void CDGFileConnection::RecordPieceDigests(CDGPieceData* const* ppPieces, uint32_t uiCount) {
    const uint32_t kMax = CDGPieceDataBuffer::MAX_PIECES;
    CDGBlockData* pBlocks[kMax] = {};
    bool bRecorded[kMax] = {};
    if (uiCount > kMax) uiCount = kMax;
    for (uint32_t i = 0; i < uiCount; ++i) {
        CDGPieceData* pPiece = ppPieces[i];
        pBlocks[i] = m_pSeedInfo->GetBlockData(pPiece->m_uiBlockID);
        if (pBlocks[i] == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Defensive code check, pBlockData is "
                   "NULL<CDGFileConnection::CalculateSHAForCompletedPieceData>");
            continue;
        }
        SPendingDigest d;
        if (!m_pTmpSHAFileHandle || !pPiece->GetDigest(d.ucDigest)) {
            // A block digest made from a missing piece digest would condemn
            // good data or bless bad data: the piece is fetched again instead.
            pBlocks[i]->UnfinishPiece(pPiece->m_uiPieceID);
            continue;
        }
        // Kept until the next sync: a digest write per piece cost as much as
        // the piece's own write.
        d.uiSlot =
            kDigest * m_pSeedInfo->ToGlobalPieceId(pBlocks[i]->m_BlockId, pPiece->m_uiPieceID);
        // Kept next to the slot so that FlushPendingDigests can find the piece again and take it
        // back when its digest cannot be written.
        d.uiBlock = pBlocks[i]->m_BlockId;
        d.uiPiece = pPiece->m_uiPieceID;
        m_PendingDigests.push_back(d);
        bRecorded[i] = true;
    }
    // Each block once, at its last recorded piece: where a piece at a time
    // would have found it complete.
    for (uint32_t i = 0; i < uiCount; ++i) {
        if (!bRecorded[i]) continue;
        bool bLater = false;
        // For pieces of blocks A, B, A the first A is passed over, B is checked at the second
        // place and A at the third, when both of its digests are queued.
        for (uint32_t k = i + 1; k < uiCount && !bLater; ++k)
            bLater = bRecorded[k] && pBlocks[k] == pBlocks[i];
        if (!bLater) VerifyBlockIfComplete(pBlocks[i]);
    }
    // Comes last because a failed flush can turn finished pieces back to idle, which must not
    // happen between recording them and checking their blocks.
    if (m_PendingDigests.size() >= kMaxPendingDigests) FlushPendingDigests();
}

// Writes the kept digests in as few writes as possible. A digest that does not reach the file
// costs its piece: that piece becomes idle again, so the seed does not claim a finished piece
// whose digest is lost.
void CDGFileConnection::FlushPendingDigests() {
    if (m_PendingDigests.empty()) return;
    // A finished file has every block checked; its digest file goes with the
    // rename, so a failed write here must not take a piece back.
    if (m_pHeader != nullptr && m_pHeader->IsFinished()) {
        m_PendingDigests.clear();
        return;
    }
    std::vector<SPendingDigest> pending;
    // Empties the member first, so a failed digest is not tried again: its piece is fetched anew
    // and brings a new one.
    pending.swap(m_PendingDigests);
    // By slot, the newest of a slot last; runs of neighbouring slots go out
    // in one write.
    std::stable_sort(
        pending.begin(), pending.end(),
        [](const SPendingDigest& a, const SPendingDigest& b) { return a.uiSlot < b.uiSlot; });
    size_t n = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        // The stable sort keeps entries of one slot in order of arrival, so overwriting leaves the
        // newest. Slots 40 (old), 40 (new) and 60 become 40 (new) and 60, then one write of 40
        // bytes at offset 40.
        if (n != 0 && pending[n - 1].uiSlot == pending[i].uiSlot)
            pending[n - 1] = pending[i];
        else
            pending[n++] = pending[i];
    }
    pending.resize(n);
    std::vector<uint8_t> run;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && pending[j].uiSlot == pending[j - 1].uiSlot + kDigest) ++j;
        run.resize((j - i) * kDigest);
        for (size_t k = i; k < j; ++k)
            std::memcpy(run.data() + (k - i) * kDigest, pending[k].ucDigest, kDigest);
        size_t uiDone = 0;
        if (m_pTmpSHAFileHandle) {
            // A write past the end lengthens the file itself; only a failed
            // one needs the slot made by hand.
            uiDone = m_pTmpSHAFileHandle->WriteAt(run.data(), run.size(), pending[i].uiSlot);
            if (uiDone != run.size()) {
                const uint32_t uiLast = pending[j - 1].uiSlot;
                // With the last slot at 60 the file has to reach 80 bytes. A longer file is left
                // alone, since truncating it would cut off the digests behind this run.
                if (m_pTmpSHAFileHandle->Size() < int64_t(uiLast) + kDigest &&
                    m_pTmpSHAFileHandle->Truncate(uint64_t(uiLast) + kDigest) != 0)
                    KH_LOG(LOG_LEVEL_ERR, "(PM) truncate temporary SHA file to %u failed", uiLast);
            }
        }
        for (size_t k = i; k < j; ++k) {
            // Of two digests with 30 bytes written, the first needs 20 and is kept, the second
            // needs 40 and sends its piece back. Without a digest file uiDone stays 0, and the
            // whole run goes back.
            if (uiDone >= (k - i + 1) * kDigest) continue;
            // Its block may already count it: the piece is fetched again, and
            // the block checked again once it is back.
            if (CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(pending[k].uiBlock))
                pBlock->UnfinishPiece(pending[k].uiPiece);
        }
        i = j;
    }
}

// A block's digest is the SHA-1 of its piece digests laid end to end, and the seed's m_DGI is the
// SHA-1 of all block digests in block order. For 16 pieces the first one runs over 320 bytes. Does
// nothing until the last piece of the block is finished.
void CDGFileConnection::VerifyBlockIfComplete(CDGBlockData* pBlock) {
    if (!pBlock->IsAllPiecesFinished()) return;
    std::vector<uint8_t> digests(size_t(pBlock->GetPieceCount()) * kDigest);
    if (!ReadBlockPieceDigests(pBlock, digests.data())) {
        // Neither digest nor data can be read back: fetch the block again.
        pBlock->m_FinishedMap.Clear();
        // The block's idle list is made from the cleared map first, and the seed's list is rebuilt
        // after it.
        pBlock->m_IdleList.BuildFromBitFieldMap(&pBlock->m_FinishedMap);
        m_pSeedInfo->RebuildIdlePieceList();
        return;
    }
    uint8_t ucBlockSHA[kDigest];
    SHA1Digest(digests.data(), digests.size(), ucBlockSHA);
    // The result needs no test: on a mismatch the block is emptied, and the loop below then finds
    // it unfinished and returns before m_DGI is computed.
    pBlock->VerifyBlockBySHA(ucBlockSHA);
    uint32_t uiBlocks = m_pSeedInfo->GetBlockCount();
    for (uint32_t b = 0; b < uiBlocks; ++b)
        if (!m_pSeedInfo->GetBlockData(b)->IsAllPiecesFinished()) return;
    std::vector<uint8_t> all(size_t(uiBlocks) * kDigest);
    for (uint32_t b = 0; b < uiBlocks; ++b)
        std::memcpy(all.data() + size_t(b) * kDigest, m_pSeedInfo->GetBlockData(b)->m_SHA, kDigest);
    SHA1Digest(all.data(), all.size(), m_pSeedInfo->m_DGI);
}

// Checks the blocks a seed calls complete against their stored SHA-1. It hashes the piece digests,
// not the data; only pieces whose digest is missing are read from the target file. Takes m_pMutex
// itself, so the caller must not hold it, and does nothing without an open digest file.
void CDGFileConnection::CheckSeedCompleteBlocks() {
    ConnGuard guard(m_pMutex);
    if (m_pSeedInfo == nullptr || !m_pTmpSHAFileHandle) return;
    // Every complete block was checked when its last piece came, and its
    // digest is known since; a damaged seed can call a block complete that
    // never was, and nothing would read its pieces again.
    bool bChanged = false;
    std::vector<uint8_t> digests;
    for (uint32_t b = 0; b < m_pSeedInfo->GetBlockCount(); ++b) {
        CDGBlockData* pBlock = m_pSeedInfo->GetBlockData(b);
        if (pBlock == nullptr || !pBlock->IsAllPiecesFinished()) continue;
        digests.assign(size_t(pBlock->GetPieceCount()) * kDigest, 0);
        // A complete block without a known SHA-1 has nothing to be compared with, so it fails at
        // once and no digest is read.
        bool bOk = pBlock->m_bSHAKnown && ReadBlockPieceDigests(pBlock, digests.data());
        if (bOk) {
            uint8_t ucBlockSHA[kDigest];
            SHA1Digest(digests.data(), digests.size(), ucBlockSHA);
            bOk = std::memcmp(ucBlockSHA, pBlock->m_SHA, kDigest) == 0;
        }
        if (bOk) continue;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) block %u of the seed is complete but unchecked, fetched again "
               "<CDGFileConnection::CheckSeedCompleteBlocks>",
               b);
        pBlock->m_FinishedMap.Clear();
        pBlock->m_IdleList.BuildFromBitFieldMap(&pBlock->m_FinishedMap);
        bChanged = true;
    }
    if (!bChanged) return;
    // One rebuild after the loop serves all emptied blocks. The pending store then carries the
    // lowered state into the seed file.
    m_pSeedInfo->RebuildIdlePieceList();
    m_bSeedStorePending = true;
}

// Closes the files and moves the finished target from its temporary to its final name. It returns
// nothing; a caller learns the outcome by looking whether the temporary name is still there.
void CDGFileConnection::RenameFinishedTargetFile() {
    KH_LOG(
        LOG_LEVEL_MSG,
        "(PM) Download finished, rename target file <CDGFileConnection::RenameFinishedTargetFile>");
    // Only the file this connection wrote is moved: something put at the
    // temporary name since (a link, another file) is never taken for it.
    struct stat stOwn {};
    // Asked before the close, because the handle is the only sure link to the file that was
    // written. Device and inode number together identify it afterwards.
    const bool bOwnKnown = m_pTargetFileHandle && m_pTargetFileHandle->Stat(&stOwn) == 0;
    CloseTargetFile();
    if (m_pSeedInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSeedInfo is "
               "NULL<CDGFileConnection::RenameFinishedTargetFile>");
        return;
    }
    if (m_pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSeedHeaderInfo is "
               "NULL<CDGFileConnection::RenameFinishedTargetFile>");
        return;
    }
    const std::string sTemp = m_pHeader->GetTempTargetFileName();
    struct stat stAt {};
    // lstat is used so that a link pointing to the right file is refused too: the link has its own
    // inode. When no handle was open there is nothing to compare, and the move goes ahead.
    if (bOwnKnown && (::lstat(kitholm::NativePath(sTemp).c_str(), &stAt) != 0 ||
                      stAt.st_dev != stOwn.st_dev || stAt.st_ino != stOwn.st_ino)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s is not the file the download wrote, left as it is "
               "<CDGFileConnection::RenameFinishedTargetFile>",
               sTemp.c_str());
        return;
    }
    if (!MoveToFreeFinalName(sTemp))
        KH_LOG(LOG_LEVEL_ERR, "(PM) rename %s failed<CDGFileConnection::RenameFinishedTargetFile>",
               sTemp.c_str());
    // Done even after a failed move: a later finish makes the digest file afresh, and
    // ReadBlockPieceDigests gets the missing digests from the data.
    m_pHeader->DeleteTempSHAFile();
}

// Tries the final name first and, only when that is taken, numbered ones. sTemp is passed in
// because the name in the header changes on the way. On false the file still lies under sTemp.
bool CDGFileConnection::MoveToFreeFinalName(const std::string& sTemp) {
    // The name was free when the task was made; a file put there since is
    // the person's, and the download takes the first free numbered name.
    if (kitholm::MoveFileNoReplace(sTemp, m_pHeader->GetFinalTargetFileName())) return true;
    // errno must be read before another call can change it. An error other than a taken name would
    // meet a numbered name as well, so there is no retry.
    if (errno != EEXIST) return false;
    const std::string sAsked = m_pHeader->GetRequestedName();
    const std::string sFolder = m_pHeader->m_TargetFilePath;
    auto IsTaken = [&](const std::string& sName) {
        const std::string sPath = kitholm::JoinPath(sFolder, sName);
        // Links are asked for separately, so that a name held by a dangling link counts as taken.
        // The same name with ".dg!" behind it must be free too.
        return sName == sAsked || kitholm::PathExists(sPath) || IsLink(sPath) ||
               kitholm::PathExists(sPath + ".dg!") || IsLink(sPath + ".dg!");
    };
    // A few rounds: another file may take the chosen name before the rename.
    for (int nRound = 0; nRound < 4; ++nRound) {
        // The limit is one less than the header's array, which leaves room for the closing zero.
        // An empty result means no name was found.
        const std::string sName =
            kitholm::FreeNumberedName(sAsked, IsTaken, sizeof(m_pHeader->m_TargetFileName) - 1,
                                      CDGISeedHeaderInfo::MAX_FINISH_NUMBER);
        if (sName.empty()) return false;
        // The seed names the file before it is moved: a process that ends
        // in between leaves a seed the next start completes by the same rename.
        const std::string sOldTarget = m_pHeader->m_TargetFileName;
        const bool bOwnSeedName = m_pHeader->HasOwnSeedName();
        // Pins the seed's present name before the target's name changes, so that the store below
        // goes to the same seed file.
        if (!bOwnSeedName) m_pHeader->SetSeedName(m_pHeader->GetSeedName());
        m_pHeader->SetTargetFileName(sName.c_str());
        if (StoreInfoToSeedFile() != 0) {
            // Takes back both names, so the header agrees again with the seed last stored. The
            // seed name is cleared only if this round set it.
            m_pHeader->SetTargetFileName(sOldTarget.c_str());
            if (!bOwnSeedName) m_pHeader->SetSeedName(std::string());
            return false;
        }
        KH_LOG(LOG_LEVEL_STA,
               "(PM) %s is taken, the download is named "
               "%s<CDGFileConnection::RenameFinishedTargetFile>",
               sAsked.c_str(), sName.c_str());
        if (kitholm::MoveFileNoReplace(sTemp, m_pHeader->GetFinalTargetFileName())) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Handles a start that finds a seed marked finished while its data still has the temporary name.
// Returns -1 when that is not the case, and leaves the files alone.
int CDGFileConnection::CompleteCutShortFinish() {
    if (ReadInfoFromSeedFile() != 0 || !IsFinished()) return -1;
    const std::string sTemp = m_pHeader->GetTempTargetFileName();
    if (kitholm::FileSize(sTemp) != int64_t(m_pSeedInfo->m_FileSize)) return -1;
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s is finished but was never renamed, its blocks are checked first "
           "<CDGFileConnection::CompleteCutShortFinish>",
           sTemp.c_str());
    return FinishUnderTemporaryName();
}

// Opens, checks, stores and renames, in that order. Must be called without m_pMutex, which
// CheckSeedCompleteBlocks takes itself. A return of 0 means either renamed or found unfinished, so
// a caller that cares has to ask IsFinished.
int CDGFileConnection::FinishUnderTemporaryName() {
    if (m_pSeedInfo == nullptr || m_pHeader == nullptr ||
        kitholm::FileSize(m_pHeader->GetTempTargetFileName()) != int64_t(m_pSeedInfo->m_FileSize))
        return -1;
    // OpenTargetFile would go for the final name when the seed says finished, and would open no
    // digest file for the check below.
    if (OpenTargetFileAs(false) != 0) return -1;
    // The data was on the disk before the seed said finished; the digests
    // tell whether the seed and the data still belong together.
    CheckSeedCompleteBlocks();
    // Stored before the rename, as the write-data thread does: an end
    // between the two is completed by the next start.
    if ((m_bSeedStorePending || IsFinished()) && StoreInfoToSeedFile() != 0) return -1;
    // The check may have emptied blocks. The download then goes on as an ordinary unfinished one,
    // with its temporary file open.
    if (!IsFinished()) return 0;
    const std::string sTemp = m_pHeader->GetTempTargetFileName();
    RenameFinishedTargetFile();
    // The name was noted before the rename, which may change the header. If something still exists
    // there, the move did not happen.
    return kitholm::PathExists(sTemp) ? -1 : 0;
}

// Starts the download over for another size. Layout, seed file and open target change under one
// hold of m_pMutex, so no connection gets a piece between the steps.
int CDGFileConnection::ResetForNewFileSize(uint32_t uiFileSize) {
    KH_LOG(LOG_LEVEL_STA, "(PM) Reset for new file size %u<CDGFileConnection::ResetForNewFileSize>",
           uiFileSize);
    {
        ConnGuard guard(m_pMutex);
        if (EnsureFileSize(uiFileSize) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) EnsureFileSize(%u) failed<CDGFileConnection::ResetForNewFileSize>",
                   uiFileSize);
            return -1;
        }
        if (StoreInfoToSeedFile() != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) StoreInfoToSeedFile failed<CDGFileConnection::ResetForNewFileSize>");
            return -1;
        }
        // EnsureFileSize has opened the temporary file already, so this returns at once unless it
        // was closed in between.
        if (OpenTargetFile() != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) OpenTargetFile failed<CDGFileConnection::ResetForNewFileSize>");
            return -1;
        }
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) ResetForNewFileSize(%u) successfully<CDGFileConnection::ResetForNewFileSize>",
           uiFileSize);
    return 0;
}

// Leaves the download to the original URL alone. Pieces handed out before this call are not
// recalled: they carry m_bExclusive false, and are dropped when they come back.
int CDGFileConnection::ResetForOriginalURLExclusiveDownload() {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Reset for original url exclusive download "
           "<CDGFileConnection::ResetForOriginalURLExclusiveDownload>");
    {
        ConnGuard guard(m_pMutex);
        if (m_pSeedInfo == nullptr || m_pSeedInfo->SetExclusiveDownload() != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) reset for original URL exclusive download "
                   "failed<CDGFileConnection::ResetForOriginalURLExclusiveDownload>");
            return -1;
        }
        // Stored at once, so that a restart does not return to the former mode.
        if (StoreInfoToSeedFile() != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) StoreInfoToSeedFile "
                   "failed<CDGFileConnection::ResetForOriginalURLExclusiveDownload>");
            return -1;
        }
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) ResetForOriginalURLExclusiveDownload "
           "successfully<CDGFileConnection::ResetForOriginalURLExclusiveDownload>");
    return 0;
}

int CDGFileConnection::SetDGResourceInfo(const uint8_t* pDGI, const CDGResourceInfo& stInfo) {
    ConnGuard guard(m_pMutex);
    int nRet = m_pSeedInfo != nullptr ? m_pSeedInfo->SetDGResourceInfo(pDGI, stInfo) : -1;
    // The server's digests reach the seed file with the next store even when
    // no piece is written before the task stops: a resumed task needs them.
    if (nRet == 0) m_bSeedStorePending = true;
    return nRet;
}

// Brings data and digests to the disk. Should run before the seed is stored, as the flush may turn
// pieces back to idle and the seed must not claim them. A failure on one file does not keep the
// other from being synced, and a file that is not open is no error.
int CDGFileConnection::SyncWrittenData() {
    FlushPendingDigests();
    int nRet = 0;
    if (m_pTargetFileHandle && m_pTargetFileHandle->IsOpen() && m_pTargetFileHandle->SyncData() != 0)
        nRet = -1;
    if (m_pTmpSHAFileHandle && m_pTmpSHAFileHandle->IsOpen() && m_pTmpSHAFileHandle->SyncData() != 0)
        nRet = -1;
    return nRet;
}

// Gives the caller descriptors of its own, target file first, so it can sync without holding this
// connection's locks even if the handles are closed meanwhile. The caller has to close the
// returned ones.
int CDGFileConnection::DuplicateWrittenFiles(int* pFds, int nMax) {
    // The kept digests go with the data the caller is about to sync.
    FlushPendingDigests();
    int n = 0;
    for (CDGFileHandle* p : {m_pTargetFileHandle.get(), m_pTmpSHAFileHandle.get()}) {
        if (p == nullptr || n >= nMax) continue;
        // A descriptor that cannot be duplicated is left out, so the result may be smaller than
        // the number of open files.
        int fd = p->DuplicateDescriptor();
        if (fd >= 0) pFds[n++] = fd;
    }
    return n;
}

// Without a seed the answer is false, the same as for a seed with a block whose SHA-1 is still
// unknown.
bool CDGFileConnection::HaveCompletedSHAInfo() {
    ConnGuard guard(m_pMutex);
    bool b = m_pSeedInfo != nullptr && m_pSeedInfo->IsAllBlockSHAKnown();
    return b;
}
