/*
 * Ties a download's seed to the piece manager: it creates and frees the seed, reads and stores it,
 * checks it against a task and posts events about the task. The three public senders all go
 * through SendEvent, which stamps the task ID and sequence set by SetTaskIdentity, so the identity
 * has to be set before the first event. A seed that could not be made leaves m_pSeedInfo null, and
 * the methods that need it then report failure. Release takes the connection out of the registry
 * once, ahead of the freeing of the seed.
 */
#include "CDGFileConnectionBase.h"

#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGPieceData.h"
#include "CDGPieceManager.h"
#include "DGEvent.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

namespace {
// Seeds keep the first 300 characters of a URL; a longer task URL is the
// same download when it starts with them.
bool SameStoredText(const char* szStored, size_t uiField, const char* szTask) {
    // A field with room to spare holds the whole text and must match exactly; a full one may have
    // been cut, so it is taken as a prefix. In a 301-byte field, 299 stored characters give 300 <
    // 301 and a full compare, while 300 give 301 < 301, which is false, and a compare of those 300
    // only. strnlen keeps the scan inside the field even without a terminator.
    size_t uiLen = strnlen(szStored, uiField);
    if (uiLen + 1 < uiField) return std::strcmp(szStored, szTask) == 0;
    return std::strncmp(szStored, szTask, uiLen) == 0;
}

// The task carries its size as whole GiB plus remaining bytes. Widening to 64 bits comes before
// the multiplication, since 4 * 2^30 would already wrap to 0 in 32 bits. With 1 and 5 the result
// is 1073741829.
uint64_t TaskFileSize(const stTaskBasicProfile_t& b) {
    return uint64_t(b.uiFileSizeGB) * (1u << 30) + b.uiFileSizeB;
}
}  // namespace

// With a null header, another seed type or a failed allocation no seed exists, and the constructor
// reports none of this. Callers notice it through GetSeedInfo or through the failing read, store
// and verify calls.
CDGFileConnectionBase::CDGFileConnectionBase(CDGPieceManager* pPieceManager, const char* szURL,
                                             CDGISeedHeaderInfo* pHeader)
    : m_pPieceManager(pPieceManager), m_pHeader(pHeader) {
    if (pHeader != nullptr && pHeader->m_SeedType == 0) {
        m_pSeedInfo = new (std::nothrow) CDGISeedInfo(pHeader, this);
        if (m_pSeedInfo != nullptr) CopyText(m_pSeedInfo->m_URL, sizeof(m_pSeedInfo->m_URL), szURL);
    }
}

CDGFileConnectionBase::~CDGFileConnectionBase() {
    // Does nothing when a derived destructor has already released. The registry has to be left
    // before the seed is deleted, or the connection could still be found there with a dead seed
    // pointer.
    Release();
    delete m_pSeedInfo;
}

void CDGFileConnectionBase::Release() {
    if (m_bReleased) return;
    // Set ahead of the call, so that a Release reached again from within it returns at once.
    m_bReleased = true;
    if (m_pPieceManager != nullptr) m_pPieceManager->UnRegisteFileConnection(this);
}

bool CDGFileConnectionBase::IsFinished() const {
    return m_pSeedInfo != nullptr && m_pHeader != nullptr && m_pHeader->IsFinished();
}

// Changes the header in memory under the connection lock, so the caller must not already hold that
// lock. ReadFromFile of the header clears the flag again for a download below 100 percent.
void CDGFileConnectionBase::SetNeedRegisterURLMapping(bool b) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_pMutex);
    if (m_pHeader != nullptr) m_pHeader->m_NeedRegisterURLMapping = b ? 1 : 0;
}

int CDGFileConnectionBase::ReadInfoFromSeedFile() {
    return m_pSeedInfo != nullptr ? m_pSeedInfo->ReadFromFile() : -1;
}

// The order is sync, store, then clear the pending flag. A failure in either of the first two
// steps leaves m_bSeedStorePending as it was, so a store that was due stays due. The method takes
// no lock itself, although the flag belongs to the connection lock.
int CDGFileConnectionBase::StoreInfoToSeedFile() {
    if (m_pSeedInfo == nullptr) return -1;
    // A seed never marks a piece whose bytes could still be lost.
    if (SyncWrittenData() != 0) return -1;
    if (m_pSeedInfo->StoreToFile() != 0) return -1;
    m_bSeedStorePending = false;
    return 0;
}

// Takes over pData in all cases: on success it travels with the queued element, and each failure
// path frees it before returning -1. A caller must therefore not touch or free it afterwards,
// whatever the result.
int CDGFileConnectionBase::SendEvent(uint32_t uiCode, void* pData, uint32_t uiDataLen,
                                     const char* szSender) {
    if (m_pPieceManager == nullptr || m_pPieceManager->GetEventQueue() == nullptr) {
        FreeEventData(pData);
        return -1;
    }
    ACE_Message_Block* pmb = nullptr;
    // A full pool and any other failure differ only in the log line; both give up at once and the
    // event is lost.
    int nTaken = TakeEventElement(m_pPieceManager->GetEventPoolID(), &pmb);
    if (nTaken == EVENT_POOL_FULL) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Memory Event Pool is full!<CDGFileConnectionBase::%s>",
               szSender);
        FreeEventData(pData);
        return -1;
    }
    if (nTaken != EVENT_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Memory Event Pool is override!<CDGFileConnectionBase::%s>",
               szSender);
        FreeEventData(pData);
        return -1;
    }
    // The receiver gets the task's ID and sequence rather than a pointer to this connection, so
    // the event itself does not depend on the connection staying alive.
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = uiCode;
    pElement->uiID = uint32_t(m_nTaskID);
    pElement->uiSeq = m_uiTaskSeq;
    pElement->pData = pData;
    pElement->uiDataLen = uiDataLen;
    // After a failed put no receiver will release anything, so both the data and the pool element
    // have to be given back here. Missing the second would shrink the pool with each failure.
    if (PutTailNoWait(m_pPieceManager->GetEventQueue(), pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Event add into EventQueue failed <CDGFileConnectionBase::%s>",
               szSender);
        FreeEventData(pData);
        GiveEventElement(pmb, m_pPieceManager->GetEventPoolID());
        return -1;
    }
    return 0;
}

int CDGFileConnectionBase::SendFinishEvent() {
    KH_LOG(LOG_LEVEL_MSG, "(PM) task download OK");
    return SendEvent(ET_FILE_FINISH, nullptr, 0, "SendFinishEvent");
}

int CDGFileConnectionBase::SendPieceCancelEvent() {
    KH_LOG(LOG_LEVEL_MSG, "(PM) Try to send piece cancel event");
    return SendEvent(ET_PIECE_CANCEL, nullptr, 0, "SendPieceCancelEvent");
}

int CDGFileConnectionBase::SendBlockInvalidEvent(CDGBlockData* pBlock) {
    if (pBlock == nullptr) return -1;
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Try to send Block Invalid Event , BlockID=%u "
           "<CDGFileConnectionBase::SendBlockInvalidEvent>",
           pBlock->m_BlockId);
    // Comes from NewEventData because SendEvent releases it with FreeEventData when it fails.
    auto* pInfo = static_cast<stPieceInvalidInfo_t*>(NewEventData(sizeof(stPieceInvalidInfo_t)));
    if (pInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Memory for stPieceInvalidInfo_t is failed "
               "<CDGFileConnectionBase::SendBlockInvalidEvent>");
        return -1;
    }
    // The URL is copied into the event's own block, so the block data may go away before the event
    // is handled.
    CopyText(pInfo->sURL, sizeof(pInfo->sURL), pBlock->m_ReservingResource.GetURL());
    return SendEvent(ET_BLOCK_INVALID, pInfo, sizeof(stPieceInvalidInfo_t),
                     "SendBlockInvalidEvent");
}

void CDGFileConnectionBase::RenameFinishedTargetFile() {
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Download finished, rename target file "
           "<CDGFileConnectionBase::RenameFinishedTargetFile>");
}

// Compares the seed with the task field by field and stops at the first difference, which it logs.
// It changes nothing and takes no lock.
bool CDGFileConnectionBase::VerifyWithTaskInfo(const stTaskInfo_t* pstTaskInfo) {
    if (pstTaskInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) v_pstTaskInfo is NULL<CDGFileConnectionBase::VerifyWithTaskInfo>");
        return false;
    }
    if (m_pSeedInfo == nullptr || m_pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pSeedInfo is NULL<CDGFileConnectionBase::VerifyWithTaskInfo>");
        return false;
    }
    const stTaskBasicProfile_t& b = pstTaskInfo->stBasicProfile;
    const CDGISeedInfo& s = *m_pSeedInfo;
    // Compared in 64 bits, so a task of 4 GiB and 5 bytes does not pass for a seed of 5 bytes.
    if (s.m_FileSize != TaskFileSize(b)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the file size %u stored in seed is not equal the file size %llu in task "
               "info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               s.m_FileSize, static_cast<unsigned long long>(TaskFileSize(b)));
        return false;
    }
    if (!SameStoredText(s.m_URL, sizeof(s.m_URL), b.sOriginalURL)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the Original url %s stored in seed is not equal the original url %s in task "
               "info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               UrlForLog(s.m_URL).c_str(), UrlForLog(b.sOriginalURL).c_str());
        return false;
    }
    // Needed beside the text check, which accepts a cut URL by its beginning: two task URLs that
    // differ only behind the stored part both pass there, and the 20 key bytes have to tell them
    // apart.
    if (std::memcmp(m_pHeader->m_URLKey, b.ucOriginalURLKey, 20) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the Original url key stored in seed is not equal the original url key in "
               "task info<CDGFileConnectionBase::VerifyWithTaskInfo>");
        return false;
    }
    if (!SameStoredText(s.m_FinalURL, sizeof(s.m_FinalURL), b.sFinalURL)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the FinalURL url %s stored in seed is not equal the FinalURL url %s in task "
               "info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               UrlForLog(s.m_FinalURL).c_str(), UrlForLog(b.sFinalURL).c_str());
        return false;
    }
    if (std::memcmp(s.m_FinalURLKey, b.ucFinalURLKey, 20) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the FinalURL url key stored in seed is not equal the FinalURL url key in task "
               "info<CDGFileConnectionBase::VerifyWithTaskInfo>");
        return false;
    }
    // The limits 257 here and 199 for the name are the lengths these fields have in the seed
    // header, so the compare ends with the field.
    if (std::strncmp(m_pHeader->m_TargetFilePath, b.sTargetFilePath, 257) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the TargetFilePath %s stored in seed is not equal the TargetFilePath %s in "
               "task info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               m_pHeader->m_TargetFilePath, b.sTargetFilePath);
        return false;
    }
    // A finished file that went by a numbered name still answers to the task's.
    if (std::strncmp(m_pHeader->m_TargetFileName, b.sTargetFileName, 199) != 0 &&
        !(m_pHeader->IsFinished() &&
          std::strncmp(m_pHeader->GetRequestedName().c_str(), b.sTargetFileName, 199) == 0)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the sTargetFileName %s stored in seed is not equal the sTargetFileName %s in "
               "task info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               m_pHeader->m_TargetFileName, b.sTargetFileName);
        return false;
    }
    if (!SameStoredText(s.m_RefURL, sizeof(s.m_RefURL), b.sRefURL)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the Reference url %s stored in seed is not equal the ReferenceURL url %s in "
               "task info<CDGFileConnectionBase::VerifyWithTaskInfo>",
               s.m_RefURL, b.sRefURL);
        return false;
    }
    return true;
}

// The piece is dropped with whatever it had received. The result is 0 even when the cancel event
// could not be sent.
int CDGFileConnectionBase::DownloadPieceDataCanceled(CDGPieceData* pPieceData,
                                                     const IDGPieceRequester* /*pConnection*/) {
    delete pPieceData;
    SendPieceCancelEvent();
    return 0;
}
