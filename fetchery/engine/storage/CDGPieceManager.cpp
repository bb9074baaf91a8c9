/*
 * Keeps the registry of seeds and running downloads, both found by a 20-byte URL key, and passes
 * finished pieces on to the write-data thread. Start turns the seed folder into headers,
 * CreateFileConnection begins or resumes a download and registers it, and buffers given to
 * PutWriteData reach the disk through WriteBuffer. m_pFileConnectionMutex guards the lists and
 * maps and is taken before a connection's own lock. Slow disk work on a connection runs mostly
 * without it, so m_pWriting marks the connection in use and UnRegisteFileConnection waits for that
 * mark to go.
 */
#include "CDGPieceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CDGFileConnection.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGPieceData.h"
#include "CDGPieceDataBuffer.h"
#include "CDGSeedRegistrar.h"
#include "CDGWriteDataThread.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "protocol/BinToHexString.h"

namespace {
// How long a hand-over waits for the write-data thread to make room.
const unsigned kPutWaitMsec = 5000;

// The length is given explicitly because a key is raw bytes: a zero byte inside it would end a C
// string early and make different keys equal. The pointer must not be null, which the callers
// check where it comes from outside.
std::string KeyOf(const uint8_t* pKey) {
    return std::string(reinterpret_cast<const char*>(pKey), 20);
}

// Two hex digits for each of the 20 bytes, plus the closing zero, make the 41 characters.
struct KeyText {
    explicit KeyText(const uint8_t* pKey) { BinToHexString(pKey, 20, sz, sizeof(sz)); }
    char sz[41] = {};
};

// A target file name names files in the seed folder as well: it must stay a
// plain name there.
bool IsPlainFileName(const char* sz) {
    return kitholm::IsBareName(sz);
}

// Anything at the name, a dangling link included.
bool NameStands(const std::string& sGbkPath) {
    // lstat looks at the name itself and does not follow a link. A failure of the call for another
    // reason than a missing name also reads as false.
    struct stat st {};
    return ::lstat(kitholm::NativePath(sGbkPath).c_str(), &st) == 0;
}

bool IsLinkName(const std::string& sGbkPath) {
    struct stat st {};
    return ::lstat(kitholm::NativePath(sGbkPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

CDGPieceManager::CDGPieceManager() = default;

// The write-data thread has to end first, since it works on the headers and connections that are
// let go below. The headers are owned here and deleted; the connections are only forgotten, not
// deleted.
CDGPieceManager::~CDGPieceManager() {
    if (m_pWriteDataThread) {
        m_pWriteDataThread->StopAndWait();
        m_pWriteDataThread->DropQueued();
    }
    for (CDGISeedHeaderInfo* p : m_DGSeedHeaderList) delete p;
    m_DGSeedHeaderList.clear();
    m_pSeedHeaderKey.clear();
    m_pFileConnectionKey.clear();
    m_FileConnections.clear();
}

// Only remembers the settings, with "./Seed" for a null or empty folder. It has to come before
// Start, which reads the folder.
int CDGPieceManager::Init(const char* szSeedFilePath, int nEventPoolID,
                          DGMessageQueue* pEventQueue) {
    m_sSeedFilePath = szSeedFilePath != nullptr && szSeedFilePath[0] ? szSeedFilePath : "./Seed";
    m_nEventPoolID = nEventPoolID;
    m_pEventQueue = pEventQueue;
    return 0;
}

// The seed list comes first, then the thread, and m_bStarted last, because PutWriteData and
// WakeSeedHeaderStores hold back until it is set. A further call after a successful start does
// nothing. A failure leaves m_bStarted false, so the start can be tried again.
int CDGPieceManager::Start() {
    if (m_bStarted) return 0;
    m_pFileConnectionKey.reserve(MAX_FILE_CONNECTIONS);
    // The process thread already runs: a server answer may walk the list
    // while it is built.
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        if (BuildSeedHeaderList(m_sSeedFilePath) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) BuildSeedHeaderList failed<CDGPieceManager::Start>");
            return -1;
        }
        m_uiSeedHeaderIterator = 0;
    }
    // Stop keeps the thread object, so a later Start opens the same one again.
    if (!m_pWriteDataThread) m_pWriteDataThread.reset(new (std::nothrow) CDGWriteDataThread(this));
    if (!m_pWriteDataThread) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) m_pWriteDataThread create failed<CDGPieceManager::Start>");
        return -1;
    }
    if (m_pWriteDataThread->Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) m_pWriteDataThread->Open() failed<CDGPieceManager::Start>");
        return -1;
    }
    m_bStarted = true;
    // Headers queued before m_bStarted was set could not wake the thread, so it is woken for them
    // now.
    WakeSeedHeaderStores();
    return 0;
}

// The thread is stopped first, so the loop below has the queue to itself. StoreNextSeedHeader
// returns true for each entry it takes off, even when the store fails, so a file that cannot be
// written does not keep the loop going.
void CDGPieceManager::Stop() {
    if (m_pWriteDataThread) m_pWriteDataThread->StopAndWait();
    m_bStarted = false;
    // Answers taken in while nothing wrote them still reach the files.
    while (StoreNextSeedHeader()) {
    }
}

// Reads each seed file of the folder into a header and registers it. A missing folder is created
// and counts as empty. A file that cannot be opened or read is skipped and left where it is; only
// one whose target is not valid, and cannot be finished late either, is deleted. Nothing but a
// failed allocation of a header gives -1. The caller holds the registry lock.
int CDGPieceManager::BuildSeedHeaderList(const std::string& sFolder) {
    if (!kitholm::DirectoryExists(sFolder)) {
        kitholm::CreateDirectories(sFolder);
        return 0;
    }
    for (const std::string& sName : kitholm::ListDirectory(sFolder)) {
        std::string sFull = sFolder + "/" + sName;
        if (sName.find(".dgi") == std::string::npos || !kitholm::FileExists(sFull)) continue;
        CDGFileHandle file;
        if (file.Open(sFull, CDGFileHandle::EXISTING_FILE) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) Open %s failed<CDGPieceManager::BuildSeedHeaderList>",
                   sFull.c_str());
            continue;
        }
        auto* pHeader = new (std::nothrow) CDGISeedHeaderInfo(sFolder);
        if (pHeader == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) new CDGISeedHeaderInfo failed<CDGPieceManager::BuildSeedHeaderList>");
            return -1;
        }
        int nRead = pHeader->ReadFromFile(&file);
        file.Close();
        if (nRead != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) CDGISeedHeaderInfo->ReadFromFile() "
                   "failed<CDGPieceManager::BuildSeedHeaderList>");
            delete pHeader;
            continue;
        }
        // A seed of a name of its own keeps it (the target's name alone
        // is the default).
        if (sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".dgi") == 0 &&
            sName.compare(0, sName.size() - 4, pHeader->m_TargetFileName) != 0)
            pHeader->SetSeedName(sName.substr(0, sName.size() - 4));
        // The late finish is tried before the seed is given up: when the data still lies under the
        // temporary name, the seed is good and lacks only the last steps of its finish.
        if (!pHeader->IsTargetFileValid() && !CompleteCutShortFinish(pHeader)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s is not valid seed header <CDGPieceManager::BuildSeedHeaderList>",
                   sFull.c_str());
            kitholm::DeleteFile(sFull);
            delete pHeader;
            continue;
        }
        // Finished seeds need no digests; a process that ended right after
        // the rename left them.
        if (pHeader->IsFinished() && kitholm::FileExists(pHeader->GetTempSHAFileName()) &&
            !kitholm::FileExists(pHeader->GetTempTargetFileName()))
            pHeader->DeleteTempSHAFile();
        // From here on a rejected seed is merely left out of the registry; its file stays in the
        // folder.
        if (m_DGSeedHeaderList.size() >= MAX_SEED_HEADERS) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) m_DGSeedHeaderList is full, insert for %s failed "
                   "<CDGPieceManager::BuildSeedHeaderList>",
                   sFull.c_str());
            delete pHeader;
            continue;
        }
        std::string sKey = KeyOf(pHeader->m_URLKey);
        // Two files may carry the same URL key. The one listed first wins, because the map can
        // hold one header for a key.
        if (m_pSeedHeaderKey.count(sKey) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s repeats a registered URL key, "
                   "skipped<CDGPieceManager::BuildSeedHeaderList>",
                   sFull.c_str());
            delete pHeader;
            continue;
        }
        m_DGSeedHeaderList.push_back(pHeader);
        m_pSeedHeaderKey[sKey] = pHeader;
    }
    // A finish cut short while a file of the person's stood at the final
    // name: the data is still under the temporary name, unless that is
    // another download's now (whose seed is read only by this point).
    for (CDGISeedHeaderInfo* pHeader : m_DGSeedHeaderList) {
        if (pHeader->IsFinished() && kitholm::FileExists(pHeader->GetTempTargetFileName()) &&
            !SharesTempTarget(pHeader))
            CompleteCutShortFinish(pHeader);
    }
    return 0;
}

// Applies only while the header says finished and the temporary file is still there. A short-lived
// connection on the stack does the work; it is never registered, and the header stays with the
// caller.
bool CDGPieceManager::CompleteCutShortFinish(CDGISeedHeaderInfo* pHeader) {
    if (!pHeader->IsFinished() || !kitholm::FileExists(pHeader->GetTempTargetFileName()))
        return false;
    // Its URL is read from the seed.
    CDGFileConnection conn(this, "", pHeader);
    return conn.CompleteCutShortFinish() == 0;
}

// Returns null when the new download may go ahead, otherwise the reason as text for the log. It
// may also give pHeader another seed name on the way, so the name has to be read after the call.
// It walks the registry, so the caller holds the registry lock.
const char* CDGPieceManager::FindSeedConflict(CDGISeedHeaderInfo* pHeader) {
    std::string sKey = KeyOf(pHeader->m_URLKey);
    if (m_pFileConnectionKey.count(sKey) != 0) return "the URL key is being downloaded";
    if (SharesTempTarget(pHeader)) return "another URL key is downloading the target file";
    // A new download of a registered URL key takes its seed's place, under its name.
    auto itSame = m_pSeedHeaderKey.find(sKey);
    if (itSame != m_pSeedHeaderKey.end() && itSame->second->HasOwnSeedName()) {
        pHeader->SetSeedName(itSame->second->GetSeedName());
        return nullptr;
    }
    // Two songs of one name, from two sites or from a new link beside the old
    // seed: the later one's seed and digest files take a name of their own.
    auto IsTaken = [&](const std::string& sName) {
        for (const CDGISeedHeaderInfo* p : m_DGSeedHeaderList) {
            if (std::memcmp(p->m_URLKey, pHeader->m_URLKey, 20) != 0 && p->GetSeedName() == sName)
                return true;
        }
        return false;
    };
    if (!IsTaken(pHeader->GetSeedName())) return nullptr;
    // The name made with 40 digits is tried only when another key already has the one made with 8;
    // if both are taken, the download is refused. The name is set before IsSeedNameUsable is
    // asked, since that judges the name the header has.
    for (size_t nDigits : {8, 40}) {
        const std::string sOwn = pHeader->MakeOwnSeedName(nDigits);
        if (IsTaken(sOwn)) continue;
        pHeader->SetSeedName(sOwn);
        if (!pHeader->IsSeedNameUsable()) return "the target file name is too long for a seed";
        return nullptr;
    }
    return "the seed file name belongs to another URL key";
}

// Settles what happens when something already stands at the temporary name of a new download. A
// leftover of the same URL key is deleted and made anew; anything else stays untouched and the
// download gets another name. Null means go ahead, perhaps under a changed name; a text means
// refuse. The caller holds the registry lock and has already called FindSeedConflict for the name
// asked for.
const char* CDGPieceManager::NameApartFromTakenTemp(CDGISeedHeaderInfo* pHeader) {
    const std::string sTemp = pHeader->GetTempTargetFileName();
    if (!NameStands(sTemp)) return nullptr;
    // The same URL key's stopped download left it: its own file, made anew.
    auto itSame = m_pSeedHeaderKey.find(KeyOf(pHeader->m_URLKey));
    // The file is deleted only if it can be tied to this key: the registered seed must be
    // unfinished and point to the same temporary file, and the name must not be a link. If one
    // test fails, the file counts as someone else's.
    if (itSame != m_pSeedHeaderKey.end() && !itSame->second->IsFinished() &&
        SameTempTarget(itSame->second, pHeader) && kitholm::FileExists(sTemp) &&
        !IsLinkName(sTemp)) {
        itSame->second->DeleteTempTargetFile();
        return nullptr;
    }
    // A link, a file of the person's or of another download: never taken,
    // the download goes by the first numbered name free of both files.
    const std::string sAsked = pHeader->m_TargetFileName;
    const std::string sFolder = pHeader->m_TargetFilePath;
    // Both names must be free, because the data is first written under the ".dg!" name and gets
    // the plain name at the end. The asked name is ruled out outright, since its temporary name is
    // the one that is taken.
    auto IsTaken = [&](const std::string& sName) {
        const std::string sPath = kitholm::JoinPath(sFolder, sName);
        return sName == sAsked || NameStands(sPath) || NameStands(sPath + ".dg!");
    };
    // One byte of the name field is kept back for the closing zero, so the name found fits without
    // being cut.
    const std::string sName =
        kitholm::FreeNumberedName(sAsked, IsTaken, sizeof(pHeader->m_TargetFileName) - 1,
                                  CDGISeedHeaderInfo::MAX_FINISH_NUMBER);
    if (sName.empty()) return "no free name beside the taken temporary file";
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s is taken, the download is named %s<CDGPieceManager::CreateFileConnection>",
           sTemp.c_str(), sName.c_str());
    pHeader->SetTargetFileName(sName.c_str());
    // The seed name settled for the old file name no longer fits. The closing call of
    // FindSeedConflict goes through the conflicts once more, as its first answer was for the old
    // name.
    pHeader->SetSeedName(std::string());
    if (!IsPlainFileName(pHeader->m_TargetFileName) || !pHeader->IsSeedNameUsable())
        return "the target file name is too long for a numbered name";
    return FindSeedConflict(pHeader);
}

// The names are compared first, which settles most pairs without asking the file system. For the
// folders, device and inode number together identify a directory. If either folder cannot be
// examined, the full temporary paths are compared as text.
bool CDGPieceManager::SameTempTarget(const CDGISeedHeaderInfo* pA, const CDGISeedHeaderInfo* pB) {
    if (pA->GetRequestedName() != pB->GetRequestedName()) return false;
    // One folder may be spelled many ways ("dl/.", "dl//", "dl/../dl", a
    // link to it): folders that exist are compared as the files they are.
    struct stat stA {
    }, stB{};
    if (::stat(kitholm::NativePath(pA->m_TargetFilePath).c_str(), &stA) == 0 &&
        ::stat(kitholm::NativePath(pB->m_TargetFilePath).c_str(), &stB) == 0)
        return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
    return pA->GetTempTargetFileName() == pB->GetTempTargetFileName();
}

// Only unfinished seeds of other URL keys count: a finished one no longer claims its temporary
// name, and a seed of the same key is the one being resumed or replaced. pHeader need not be in
// the list itself. The caller holds the registry lock.
bool CDGPieceManager::SharesTempTarget(const CDGISeedHeaderInfo* pHeader) {
    for (const CDGISeedHeaderInfo* p : m_DGSeedHeaderList) {
        if (p != pHeader && std::memcmp(p->m_URLKey, pHeader->m_URLKey, 20) != 0 &&
            !p->IsFinished() && SameTempTarget(p, pHeader))
            return true;
    }
    return false;
}

// Deletes files, not the header. Callers take the header out of the registry before this and
// delete it afterwards.
void CDGPieceManager::CleanupSeedFiles(CDGISeedHeaderInfo* pHeader) {
    // A finished seed's target name may be downloaded anew under another
    // URL key: that download's temporary file is not this seed's.
    if (pHeader->IsFinished() && SharesTempTarget(pHeader)) {
        pHeader->DeleteTempSHAFile();
        pHeader->DeleteSeedFile();
        return;
    }
    pHeader->CleanupAllTemporaryFiles();
}

// A non-zero eDownloadStatus resumes a registered seed through the overload below; zero builds a
// new header and new files. On success the registry owns the header and the caller gets the
// connection. A new download that fails frees both, while a header that was to be resumed stays
// registered.
CDGFileConnection* CDGPieceManager::CreateFileConnection(const stTaskInfo_t* pstTaskInfo) {
    if (pstTaskInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, v_pstTaskInfo is "
               "NULL<CDGPieceManager::CreateFileConnection>");
        return nullptr;
    }
    const stTaskBasicProfile_t& b = pstTaskInfo->stBasicProfile;
    if (b.eDownloadStatus != 0) {
        CDGISeedHeaderInfo* pHeader = GetSeedHeaderInfo(b.ucOriginalURLKey);
        if (pHeader == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) The taskinfo's filestatus is %d, but Can't get seed header "
                   "info<CDGPieceManager::CreateFileConnection>",
                   b.eDownloadStatus);
            return nullptr;
        }
        if (pHeader->m_SeedType != 0) return nullptr;
        CDGFileConnection* pConn = CreateFileConnection(b.sOriginalURL, pHeader);
        if (pConn == nullptr) return nullptr;
        if (!pConn->VerifyWithTaskInfo(pstTaskInfo)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) VerifyWithTaskInfo failed <CDGPieceManager::CreateFileConnection>");
            delete pConn;
            return nullptr;
        }
        pConn->SetTaskIdentity(b.nTaskID, b.uiTaskSeq);
        return pConn;
    }
    auto* pHeader = new (std::nothrow) CDGISeedHeaderInfo(m_sSeedFilePath);
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't create CDGISeedHeaderInfo<CDGPieceManager::CreateFileConnection>");
        return nullptr;
    }
    std::memcpy(pHeader->m_URLKey, b.ucOriginalURLKey, 20);
    pHeader->SetTargetFileName(b.sTargetFileName);
    pHeader->SetTargetFilePath(b.sTargetFilePath);
    if (!IsPlainFileName(pHeader->m_TargetFileName)) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) target file name %s is not a plain name<CDGPieceManager::CreateFileConnection>",
            pHeader->m_TargetFileName);
        delete pHeader;
        return nullptr;
    }
    // Checked before any file is touched: the other download's seed and
    // temporary files must survive.
    const char* szConflict = nullptr;
    {
        // Both checks run under one hold of the lock, so the registry cannot change between them.
        // The lock is let go before the files are made; RegisteFileConnection therefore looks once
        // more for a connection that took the key in the meantime.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        szConflict = FindSeedConflict(pHeader);
        if (szConflict == nullptr) szConflict = NameApartFromTakenTemp(pHeader);
    }
    if (szConflict != nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) %s refused: %s<CDGPieceManager::CreateFileConnection>",
               pHeader->m_TargetFileName, szConflict);
        delete pHeader;
        return nullptr;
    }
    auto* pConn = new (std::nothrow) CDGFileConnection(this, b.sOriginalURL, pHeader);
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't create CDGFileConnection<CDGPieceManager::CreateFileConnection>");
        delete pHeader;
        return nullptr;
    }
    CDGISeedInfo* pSeed = pConn->GetSeedInfo();
    if (pSeed == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) GetSeedInfo() return NULL<CDGPieceManager::CreateFileConnection>");
        delete pConn;
        delete pHeader;
        return nullptr;
    }
    if (b.sFinalURL[0] != '\0') {
        CopyText(pSeed->m_FinalURL, sizeof(pSeed->m_FinalURL), b.sFinalURL);
        std::memcpy(pSeed->m_FinalURLKey, b.ucFinalURLKey, 20);
    }
    if (b.sRefURL[0] != '\0') CopyText(pSeed->m_RefURL, sizeof(pSeed->m_RefURL), b.sRefURL);
    pConn->SetTaskIdentity(b.nTaskID, b.uiTaskSeq);
    pConn->SetNewFiles(true);
    // The size arrives as whole GiB plus bytes: 1 and 5 give 1073741829. It is summed in 64 bits
    // because 4 GiB and 5 bytes would shrink to 5 in 32 bits. uiSize is used only once ullSize has
    // passed the limit.
    const uint64_t ullSize = uint64_t(b.uiFileSizeGB) * (1u << 30) + b.uiFileSizeB;
    const uint32_t uiSize = static_cast<uint32_t>(ullSize);
    // Null means success, an empty text a failure that is already logged, and any other text is
    // logged below. The first failing step ends the chain. Registration comes last, so that other
    // threads can find only a connection whose seed is stored and whose target file is open.
    const char* szFail = nullptr;
    if (ullSize > CDGFileConnection::SIZE_LIMIT) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) file size %llu is 4 GiB or more<CDGPieceManager::CreateFileConnection>",
               static_cast<unsigned long long>(ullSize));
        szFail = "";
    } else if (pConn->EnsureFileSize(uiSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) EnsureFileSize(%u) failed<CDGPieceManager::CreateFileConnection>", uiSize);
        szFail = "";
    } else if (pConn->StoreInfoToSeedFile() != 0)
        szFail = "(PM) StoreInfoToSeedFile failed<CDGPieceManager::CreateFileConnection>";
    else if (pConn->OpenTargetFile() != 0)
        szFail = "(PM) OpenTargetFile failed<CDGPieceManager::CreateFileConnection>";
    else if (RegisteFileConnection(pConn) != 0)
        szFail = "(PM) RegisteFileConnection failed<CDGPieceManager::CreateFileConnection>";
    if (szFail != nullptr) {
        if (szFail[0] != '\0') KH_LOG(LOG_LEVEL_ERR, "%s", szFail);
        // The connection goes before the header it points to. Registration is the last step and
        // enters nothing when it fails, so the registry does not know this header and it has to be
        // deleted here.
        delete pConn;
        delete pHeader;
        return nullptr;
    }
    return pConn;
}

// Decides whether the progress recorded in the seed still has its data. With a recorded size of
// 1000, a temporary file of 1000 bytes passes and one of 999 does not. Without a recorded size, a
// file of whatever length passes. A seed that was finished before is not expected to have a
// temporary file and passes at once.
bool CDGPieceManager::HasPartialFile(CDGFileConnection* pConn, bool bFinishedBefore) {
    CDGISeedInfo* pSeed = pConn->GetSeedInfo();
    CDGISeedHeaderInfo* pHeader = pConn->GetSeedHeaderInfo();
    if (bFinishedBefore) return true;
    // Finished pieces are trusted only while the file that holds them is there;
    // a download without a size has no size to check it by, only the file.
    const int64_t llOnDisk = kitholm::FileSize(pHeader->GetTempTargetFileName());
    if (pSeed->m_FileSize == 0 ? llOnDisk >= 0 : llOnDisk == int64_t(pSeed->m_FileSize))
        return true;
    KH_LOG(LOG_LEVEL_ERR,
           "(PM) %s is missing or cut, download starts over<CDGPieceManager::CreateFileConnection>",
           pHeader->GetTempTargetFileName().c_str());
    return false;
}

// Resumes a seed: reads it, decides whether its data can be kept, opens or remakes the files,
// checks the blocks and registers the connection. If a step fails, only the connection is deleted,
// because the header belongs to the registry.
CDGFileConnection* CDGPieceManager::CreateFileConnection(const char* szURL,
                                                         CDGISeedHeaderInfo* pHeader) {
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSeedHeaderInfo is "
               "NULL<CDGPieceManager::CreateFileConnection>");
        return nullptr;
    }
    auto* pConn = new (std::nothrow) CDGFileConnection(this, szURL, pHeader);
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't create CDGFileConnection<CDGPieceManager::CreateFileConnection>");
        return nullptr;
    }
    // A header read as finished at the start had its file at the final name
    // then; one that the block maps alone make finished never had it.
    const bool bFinishedBefore = pHeader->IsFinished();
    const char* szFail = nullptr;
    bool bChecked = false;
    bool bPartial = false;
    // The conditions do the work, and a step that succeeds makes its condition false, so control
    // falls through to the next. Without usable data, something standing at the temporary name is
    // left alone and the resume fails. If the name is free, the comma expression makes the files
    // anew and stores the seed, and the chain still goes on to open the target file. bPartial is
    // set in the second condition and read in the third.
    if (pConn->ReadInfoFromSeedFile() != 0)
        szFail = "(PM) ReadInfoFromSeedFile failed<CDGPieceManager::CreateFileConnection>";
    else if (!(bPartial = HasPartialFile(pConn, bFinishedBefore)) &&
             NameStands(pConn->GetSeedHeaderInfo()->GetTempTargetFileName()))
        szFail =
            "(PM) the temporary file is not the download's "
            "own<CDGPieceManager::CreateFileConnection>";
    else if (!bPartial && (pConn->SetNewFiles(true),
                           pConn->EnsureFileSize(pConn->GetSeedInfo()->m_FileSize) != 0 ||
                               pConn->StoreInfoToSeedFile() != 0))
        szFail = "(PM) EnsureFileSize failed<CDGPieceManager::CreateFileConnection>";
    else if (!bFinishedBefore && pConn->IsFinished()) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) %s reads as finished only by its block maps, its blocks are checked "
               "<CDGPieceManager::CreateFileConnection>",
               pHeader->GetTempTargetFileName().c_str());
        bChecked = true;
        if (pConn->FinishUnderTemporaryName() != 0)
            szFail = "(PM) FinishUnderTemporaryName failed<CDGPieceManager::CreateFileConnection>";
    } else if (pConn->OpenTargetFile() != 0)
        szFail = "(PM) OpenTargetFile failed<CDGPieceManager::CreateFileConnection>";
    if (szFail == nullptr) {
        // A seed finished only by its block maps has been through FinishUnderTemporaryName by now,
        // so its blocks are not checked a second time.
        if (!bChecked) pConn->CheckSeedCompleteBlocks();
        if (RegisteFileConnection(pConn) != 0)
            szFail = "(PM) RegisteFileConnection failed<CDGPieceManager::CreateFileConnection>";
    }
    if (szFail != nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s", szFail);
        delete pConn;
        return nullptr;
    }
    return pConn;
}

// Enters the connection and its header under the header's URL key. A full list or another
// connection with the key gives -1 and leaves the registry as it was. While there is room,
// registering the same connection again changes nothing and returns 0.
int CDGPieceManager::RegisteFileConnection(CDGFileConnectionBase* pConnection) {
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pFileConnection is "
               "NULL<CDGPieceManager::RegisteFileConnection>");
        return -1;
    }
    CDGISeedHeaderInfo* pHeader = pConnection->GetSeedHeaderInfo();
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSeedHeaderInfo is "
               "NULL<CDGPieceManager::RegisteFileConnection>");
        return -1;
    }
    std::string sKey = KeyOf(pHeader->m_URLKey);
    KeyText key(pHeader->m_URLKey);
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    if (m_FileConnections.size() >= MAX_FILE_CONNECTIONS) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_FileConnections is FULL<CDGPieceManager::RegisteFileConnection>");
        return -1;
    }
    auto itConn = m_pFileConnectionKey.find(sKey);
    if (itConn != m_pFileConnectionKey.end() && itConn->second != pConnection) {
        // Its task still writes through it and its header: never displaced.
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) a FileConnection with same key %s is still in use, "
               "refused<CDGPieceManager::RegisteFileConnection>",
               key.sz);
        return -1;
    }
    // A resumed download brings the registered header itself and passes this by. A different
    // header means that the download was started anew although its key already had a seed, and the
    // new header takes the old one's place.
    auto itHeader = m_pSeedHeaderKey.find(sKey);
    if (itHeader != m_pSeedHeaderKey.end() && itHeader->second != pHeader) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) find a SeedHeader with same key %s, remove the old object and insert new "
               "one<CDGPieceManager::RegisteFileConnection>",
               key.sz);
        CDGISeedHeaderInfo* pOld = itHeader->second;
        // Taken out before the delete, because RemoveSeedHeader reads the key from the header.
        RemoveSeedHeader(pOld);
        delete pOld;  // no connection holds it: the key had none
    }
    // The list serves the walks and the map the lookups by key; both must change together under
    // the lock.
    if (itConn == m_pFileConnectionKey.end()) {
        m_FileConnections.push_back(pConnection);
        m_pFileConnectionKey[sKey] = pConnection;
    }
    if (m_pSeedHeaderKey.count(sKey) == 0) {
        m_DGSeedHeaderList.push_back(pHeader);
        m_pSeedHeaderKey[sKey] = pHeader;
    }
    return 0;
}

// Takes the header out of the map and the list without deleting it; the caller holds the registry
// lock. The two positions adjusted here then still point at the same next header. If a position is
// 5 and index 2 goes, the later entries move down and it becomes 4; if index 5 goes, its successor
// moves into that place and the position stays.
void CDGPieceManager::RemoveSeedHeader(CDGISeedHeaderInfo* pHeader) {
    m_pSeedHeaderKey.erase(KeyOf(pHeader->m_URLKey));
    auto it = std::find(m_DGSeedHeaderList.begin(), m_DGSeedHeaderList.end(), pHeader);
    if (it == m_DGSeedHeaderList.end()) return;
    size_t uiIndex = size_t(it - m_DGSeedHeaderList.begin());
    m_DGSeedHeaderList.erase(it);
    if (m_uiSeedHeaderIterator > uiIndex) --m_uiSeedHeaderIterator;
    if (m_nFinishedSeedIterator > int64_t(uiIndex)) --m_nFinishedSeedIterator;
}

// Takes the connection out of the registry, waits until the writer has let go of it, and then
// removes its seed if that was asked for. The connection itself is not deleted here. One that is
// not registered, or no longer is, returns early, so a second call changes nothing.
void CDGPieceManager::UnRegisteFileConnection(CDGFileConnectionBase* pConnection) {
    if (pConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pFileConnection is "
               "NULL<CDGPieceManager::RegisteFileConnection>");
        return;
    }
    CDGISeedHeaderInfo* pHeader = pConnection->GetSeedHeaderInfo();
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSeedHeaderInfo is "
               "NULL<CDGPieceManager::RegisteFileConnection>");
        return;
    }
    std::string sKey = KeyOf(pHeader->m_URLKey);
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        auto it = m_pFileConnectionKey.find(sKey);
        // The key may belong to another connection by now, or this one may have been refused at
        // registration. Only its own entry may be removed.
        if (it == m_pFileConnectionKey.end() || it->second != pConnection) return;
        m_pFileConnectionKey.erase(it);
        m_FileConnections.erase(
            std::remove(m_FileConnections.begin(), m_FileConnections.end(), pConnection),
            m_FileConnections.end());
    }
    // Out of the registry, the writer can no longer find it; wait until it
    // is done with what it found before the connection and header go away.
    {
        std::unique_lock<std::mutex> inUse(m_writingLock);
        // The registry lock must be free during this wait. WriteBuffer takes it again for the
        // finish while its mark is still set, so waiting with the lock held would block both
        // threads for good.
        m_writingDone.wait(inUse, [&] { return m_pWriting != pConnection; });
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    // Looked up afresh, since the registry was unlocked during the wait and another download may
    // have put its own header under the key. The seed is removed only if the registered header is
    // still this one.
    auto itHeader = m_pSeedHeaderKey.find(sKey);
    if (pConnection->GetRemoveSeedOnRelease() && itHeader != m_pSeedHeaderKey.end() &&
        itHeader->second == pHeader) {
        RemoveSeedHeader(pHeader);
        CleanupSeedFiles(pHeader);
        delete pHeader;
    }
}

// The lock covers only the lookup. The pointer is good for as long as the connection stays
// registered, which the caller has to know by other means.
CDGFileConnectionBase* CDGPieceManager::GetFileConnection(const uint8_t* pszURLKey) {
    if (pszURLKey == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pszURLKey is NULL<CDGPieceManager::GetFileConnection>");
        return nullptr;
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pFileConnectionKey.find(KeyOf(pszURLKey));
    CDGFileConnectionBase* p = it != m_pFileConnectionKey.end() ? it->second : nullptr;
    return p;
}

// Returns a header that the registry goes on owning. It is deleted when a new download replaces
// it, when its connection is released with the seed to be removed, or by DeleteTemporaryFile.
CDGISeedHeaderInfo* CDGPieceManager::GetSeedHeaderInfo(const uint8_t* vURLKey) {
    if (vURLKey == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, vURLKey is NULL<CDGPieceManager::GetSeedHeaderInfo>");
        return nullptr;
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pSeedHeaderKey.find(KeyOf(vURLKey));
    CDGISeedHeaderInfo* p = it != m_pSeedHeaderKey.end() ? it->second : nullptr;
    return p;
}

size_t CDGPieceManager::GetSeedHeaderCount() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    size_t n = m_DGSeedHeaderList.size();
    return n;
}

// Refuses with -1 before Start has succeeded and again after Stop.
int CDGPieceManager::PutWriteData(CDGPieceDataBuffer* pBuffer) {
    // Started first: the thread object is made while the process thread runs.
    if (pBuffer == nullptr || !m_bStarted || !m_pWriteDataThread) return -1;
    return m_pWriteDataThread->PutBuffer(pBuffer, kPutWaitMsec);
}

// Finds and marks the connection under the registry lock, writes under the connection's lock
// alone, and takes both only for the finish. The result says whether a seed store is still due,
// which StorePendingSeeds then carries out. It is false when no connection has the buffer's key or
// the file was finished before.
bool CDGPieceManager::WriteBuffer(CDGPieceDataBuffer* pBuffer) {
    CDGFileConnectionBase* pConn = nullptr;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        // The buffer carries a key and not a pointer, because its connection may have left the
        // registry while the buffer waited in the queue.
        auto it = m_pFileConnectionKey.find(KeyOf(pBuffer->GetURLKey()));
        if (it == m_pFileConnectionKey.end()) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) Can't get connection <CDGWriteDataThread::svc>");
            return false;
        }
        pConn = it->second;
        BeginWriting(pConn);
    }
    // The disk, the digests and the seed store run without the registry lock,
    // so the process thread's tick never waits for a slow disk.
    SWritingDone done{this};
    // The digests need no lock: worked out here, the process thread does not
    // wait on the connection's lock for them when it hands out the next piece.
    for (uint32_t i = 0; i < pBuffer->GetCount(); ++i) {
        CDGPieceData* pPiece = pBuffer->GetItem(i);
        if (pPiece != nullptr && pPiece->m_uiFileSize != 0) pPiece->ComputeDigest();
    }
    ACE_Guard<ACE_Thread_Mutex> connGuard(pConn->GetMutex());
    // Asked under the connection's lock, so the answer holds for the write that follows. A buffer
    // that was queued before the finish but comes up after it is not written.
    if (pConn->IsFinished()) {
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) The finished percent of the connection is 100%%<CDGWriteDataThread::svc>");
        return false;
    }
    pConn->WriteDataBufferToFile(pBuffer);
    // The store, with the sync before it, waits for StorePendingSeeds unless
    // the file is complete now; progress is known at once.
    pConn->m_bSeedStorePending = true;
    if (pConn->GetSeedInfo() != nullptr) pConn->GetSeedInfo()->UpdateFinishedPercent();
    if (!pConn->IsFinished()) return pConn->m_bSeedStorePending;
    // Other paths, such as StorePendingSeeds and ConnLock, take the registry lock first and the
    // connection's second. Asking for the registry lock while still holding this one could
    // deadlock with them.
    connGuard.release();
    // The finish may give the header another name, which the registry's
    // readers read: under the registry lock, taken before the connection's.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    ACE_Guard<ACE_Thread_Mutex> finishGuard(pConn->GetMutex());
    // A new file size in the gap starts the download over.
    if (!pConn->IsFinished()) return pConn->m_bSeedStorePending;
    // The seed is stored as finished before the rename. If the process ends between the two, the
    // next start finds a finished seed with its data still under the temporary name, which
    // CompleteCutShortFinish deals with. The event goes last, after the rename has been tried.
    pConn->StoreInfoToSeedFile();
    pConn->RenameFinishedTargetFile();
    pConn->SendFinishEvent();
    return pConn->m_bSeedStorePending;
}

// The caller holds the registry lock. A single pointer is enough because one connection at a time
// is worked on in this way, and each mark is cleared by an SWritingDone before the next is set.
void CDGPieceManager::BeginWriting(CDGFileConnectionBase* pConn) {
    // Marked before the registry lock goes: leaving the registry waits for it.
    std::lock_guard<std::mutex> inUse(m_writingLock);
    m_pWriting = pConn;
}

// Clears the mark however the scope is left, early returns included. In those scopes it is
// declared before the connection's guard and so destroyed after it: the mutex is released while
// the connection is still sure to exist. Waiters are told after the change, and check the pointer
// again themselves.
CDGPieceManager::SWritingDone::~SWritingDone() {
    {
        std::lock_guard<std::mutex> inUse(pThis->m_writingLock);
        pThis->m_pWriting = nullptr;
    }
    pThis->m_writingDone.notify_all();
}

// Carries out the stores that WriteBuffer put off. The first pass collects the waiting connections
// and duplicates of their file descriptors under the locks, the sync then runs on the duplicates,
// and the second pass stores each seed. Syncing before storing means that a seed does not record
// pieces whose data has yet to reach the disk.
void CDGPieceManager::StorePendingSeeds() {
    // Most of the sync runs without any lock; the sync the store makes under
    // the connection's lock then finds little left to write.
    std::vector<int> fds;
    std::vector<CDGFileConnectionBase*> pending;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        for (CDGFileConnectionBase* p : m_FileConnections) {
            ACE_Guard<ACE_Thread_Mutex> connGuard(p->GetMutex());
            if (!p->m_bSeedStorePending) continue;
            pending.push_back(p);
            // At most two descriptors for each connection. Being duplicates, they stay usable if
            // the connection closes its own files during the sync, and they must be closed here.
            int pair[2];
            int n = p->DuplicateWrittenFiles(pair, 2);
            fds.insert(fds.end(), pair, pair + n);
        }
    }
    for (int fd : fds) {
        ::fdatasync(fd);
        ::close(fd);
    }
    for (CDGFileConnectionBase* p : pending) {
        {
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
            // Gone meanwhile: it stored its own seed on the way out.
            if (std::find(m_FileConnections.begin(), m_FileConnections.end(), p) ==
                m_FileConnections.end())
                continue;
            // Marked before the registry lock goes, as in WriteBuffer, so the connection cannot
            // finish leaving the registry while its seed is being stored.
            BeginWriting(p);
        }
        SWritingDone done{this};
        ACE_Guard<ACE_Thread_Mutex> connGuard(p->GetMutex());
        // Asked again, since no lock was held during the sync and another store may have settled
        // it by then.
        if (p->m_bSeedStorePending) p->StoreInfoToSeedFile();
    }
}

void CDGPieceManager::OnTimer() {
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        // The recursive lock lets this thread come back into the registry during a call. Walking a
        // copy keeps the loop valid if m_FileConnections changes on the way.
        std::vector<CDGFileConnectionBase*> conns = m_FileConnections;
        for (CDGFileConnectionBase* p : conns) p->OnTimer();
    }
    RegisterFinishedSeed();
}

// A header with a connection is also read and stored by the write-data thread
// under that connection's lock; the registry lock alone does not cover it.
class CDGPieceManager::ConnLock {
public:
    // The caller holds the registry lock for as long as this object lives. The lookup needs it, it
    // keeps the connection from leaving the registry, and it keeps the order of registry first,
    // connection second. Without a connection for the key, nothing more is locked and Conn() is
    // null.
    ConnLock(CDGPieceManager* pManager, CDGISeedHeaderInfo* pHeader) {
        auto it = pManager->m_pFileConnectionKey.find(KeyOf(pHeader->m_URLKey));
        if (it != pManager->m_pFileConnectionKey.end()) {
            m_pConn = it->second;
            m_pConn->GetMutex().acquire();
        }
    }
    ~ConnLock() {
        if (m_pConn != nullptr) m_pConn->GetMutex().release();
    }
    CDGFileConnectionBase* Conn() const { return m_pConn; }
    ConnLock(const ConnLock&) = delete;
    ConnLock& operator=(const ConnLock&) = delete;

private:
    CDGFileConnectionBase* m_pConn = nullptr;
};

// Looks at one header in each call, so a tick does at most one registration. m_nSeedHeaderWalk
// goes round the list, and the call that finds it at the end only sets it back: with three
// headers, a round takes four calls.
void CDGPieceManager::RegisterFinishedSeed() {
    if (m_pSeedRegistrar == nullptr || !m_pSeedRegistrar->IsConnected()) return;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    if (m_nSeedHeaderWalk >= m_DGSeedHeaderList.size()) {
        m_nSeedHeaderWalk = 0;
        return;
    }
    CDGISeedHeaderInfo* pHeader = m_DGSeedHeaderList[m_nSeedHeaderWalk++];
    ConnLock connGuard(this, pHeader);
    if (!pHeader->IsFinished() || pHeader->m_bReported || pHeader->m_NeedRegisterURLMapping == 0 ||
        pHeader->m_SyncStatus != 1)
        return;
    auto register_seed = [&](CDGISeedInfo* pSeed) {
        // A file below the registrar's minimum is not sent. With m_SyncStatus at 0 the header
        // fails the test above in later rounds and is not looked at again.
        if (pSeed->m_FileSize < m_pSeedRegistrar->GetMinFileSizeReport()) {
            pHeader->m_SyncStatus = 0;
            return 0;
        }
        const int nRet = pHeader->m_DGRID == 0 ? m_pSeedRegistrar->RegisterDGI(pSeed)
                                               : m_pSeedRegistrar->RegisterURLMapping(pSeed);
        // Keeps the seed from being sent again in the next round while the answer is awaited;
        // UpdateSeedHeaderInfoBySvrTalker clears it. After a failed call it stays false, so the
        // next round tries again.
        if (nRet == 0) pHeader->m_bReported = true;
        return nRet;
    };
    // connGuard already holds this connection's lock, so its seed can be used directly.
    if (connGuard.Conn() != nullptr && connGuard.Conn()->GetSeedInfo() != nullptr) {
        register_seed(connGuard.Conn()->GetSeedInfo());
        return;
    }
    // Without a connection, a temporary seed without an owner reads the file. If that fails, the
    // status 3 takes the header out of the later rounds, so an unreadable file is not opened again
    // each time.
    CDGISeedInfo seed(pHeader, nullptr);
    if (seed.ReadFromFile() != 0)
        pHeader->m_SyncStatus = 3;
    else
        register_seed(&seed);
}

// The folder and the name are joined by exactly one separator: "/music" and "/music/" with "a.mp3"
// both give "/music/a.mp3". snprintf writes no more than uiBufSize bytes, the closing zero
// included. An unknown key gives -1 and leaves the buffer untouched.
int CDGPieceManager::GetTargetFileFullName(const uint8_t* pURLKey, char* szBuf,
                                           uint32_t uiBufSize) {
    if (pURLKey == nullptr || szBuf == nullptr || uiBufSize == 0) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pSeedHeaderKey.find(KeyOf(pURLKey));
    int nRet = -1;
    if (it != m_pSeedHeaderKey.end()) {
        // The program opens this path: join with the file system's separator.
        const char* szPath = it->second->m_TargetFilePath;
        const size_t uiLen = std::strlen(szPath);
        const bool bHasSep = uiLen > 0 && szPath[uiLen - 1] == '/';
        std::snprintf(szBuf, uiBufSize, "%s%s%s", szPath, bHasSep ? "" : "/",
                      it->second->m_TargetFileName);
        nRet = 0;
    }
    return nRet;
}

// Hands fn the seed that belongs to the header: the connection's own under its lock, or else a
// temporary one that lasts only for the call, so fn must not keep the pointer. The temporary seed
// has not been read from its file at this point. The caller holds the registry lock but not the
// connection's, because ACE_Thread_Mutex is not recursive.
template <class Fn>
int CDGPieceManager::WithSeedOf(CDGISeedHeaderInfo* pHeader, Fn fn) {
    auto it = m_pFileConnectionKey.find(KeyOf(pHeader->m_URLKey));
    if (it != m_pFileConnectionKey.end() && it->second->GetSeedInfo() != nullptr) {
        ACE_Guard<ACE_Thread_Mutex> connGuard(it->second->GetMutex());
        int nRet = fn(it->second->GetSeedInfo());
        return nRet;
    }
    CDGISeedInfo seed(pHeader, nullptr);
    return fn(&seed);
}

// Takes in the server's answer for one seed. The header changes in memory at once, and its file
// follows through the store queue. With m_bReported cleared, RegisterFinishedSeed may send the
// seed again if the new status is 1.
void CDGPieceManager::UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey, uint32_t uiSyncStatus,
                                                      uint32_t uiDGRID) {
    if (pURLKey == nullptr) return;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        auto it = m_pSeedHeaderKey.find(KeyOf(pURLKey));
        if (it == m_pSeedHeaderKey.end()) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) GetSeedHeaderInfo failed<CDGPieceManager::UpdateSeedHeaderInfoBySvrTalker>");
            return;
        }
        CDGISeedHeaderInfo* pHeader = it->second;
        {
            ConnLock connGuard(this, pHeader);
            pHeader->m_bReported = false;
            pHeader->m_SyncStatus = uiSyncStatus;
            pHeader->m_DGRID = uiDGRID;
        }
        QueueSeedHeaderStore(pHeader);
    }
    // Woken after the registry lock is released, so that the thread does not run straight into it.
    WakeSeedHeaderStores();
}

void CDGPieceManager::UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOldStatus, uint32_t uiNewStatus) {
    // The files are written by the write-data thread, one at a time between
    // buffers: a walk over every finished seed must not hold up this thread's
    // loop, nor the registry lock that the program takes.
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        for (CDGISeedHeaderInfo* pHeader : m_DGSeedHeaderList) {
            {
                ConnLock connGuard(this, pHeader);
                // The other headers are neither changed nor queued, so their files are not
                // written. Leaving the block by continue also releases the connection's lock.
                if (pHeader->m_SyncStatus != uiOldStatus || pHeader->m_FinishedPercent < 100)
                    continue;
                pHeader->m_bReported = false;
                pHeader->m_SyncStatus = uiNewStatus;
            }
            QueueSeedHeaderStore(pHeader);
        }
    }
    WakeSeedHeaderStores();
}

// Queues the key rather than the header, which may be deleted before its turn comes. A key stands
// in the queue only once: two changes before the store cost one write, and that write takes the
// header as it is then. The caller holds the registry lock.
void CDGPieceManager::QueueSeedHeaderStore(CDGISeedHeaderInfo* pHeader) {
    std::string sKey = KeyOf(pHeader->m_URLKey);
    if (!m_SeedHeadersQueued.insert(sKey).second) return;
    m_SeedHeadersToStore.push_back(std::move(sKey));
    m_nSeedHeadersToStore.store(m_SeedHeadersToStore.size(), std::memory_order_release);
}

void CDGPieceManager::WakeSeedHeaderStores() {
    // Started first: the thread object is made while the process thread runs.
    if (m_bStarted && m_pWriteDataThread) m_pWriteDataThread->WakeForSeedHeaders();
}

// The count follows the queue's length at each change, so this question can be asked without the
// registry lock. The answer may be out of date at once; StoreNextSeedHeader looks at the queue
// itself.
bool CDGPieceManager::HasSeedHeadersToStore() const {
    return m_nSeedHeadersToStore.load(std::memory_order_acquire) != 0;
}

// Takes one key off the queue and writes that header to its seed file. False means only that the
// queue was empty; a deleted seed or a failed store still returns true, so callers can loop until
// false. With a connection the store goes through the connection's seed, and without one the file
// is replaced while no lock is held.
bool CDGPieceManager::StoreNextSeedHeader() {
    std::string sPath;
    std::string sHead;
    CDGISeedInfoBase::SFileId seen;
    CDGFileConnectionBase* pConn = nullptr;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
        if (m_SeedHeadersToStore.empty()) return false;
        const std::string sKey = std::move(m_SeedHeadersToStore.front());
        m_SeedHeadersToStore.pop_front();
        // Removed from the set as well, so that a change made after this lock is released can
        // queue the key again and is not lost.
        m_SeedHeadersQueued.erase(sKey);
        m_nSeedHeadersToStore.store(m_SeedHeadersToStore.size(), std::memory_order_release);
        auto it = m_pSeedHeaderKey.find(sKey);
        if (it == m_pSeedHeaderKey.end()) return true;  // deleted meanwhile
        auto itConn = m_pFileConnectionKey.find(sKey);
        if (itConn != m_pFileConnectionKey.end() && itConn->second->GetSeedInfo() != nullptr) {
            pConn = itConn->second;
            BeginWriting(pConn);
        } else {
            // The header's bytes, the path and the identity of the file are taken under one hold
            // of the lock, so they belong together. The identity lets ReplaceSeedHeader notice
            // that the file was replaced or deleted after the lock was released.
            it->second->AppendTo(&sHead);
            sPath = it->second->GetSeedFileName();
            seen = CDGISeedInfoBase::IdentifyFile(sPath);
        }
    }
    int nRet = 0;
    if (pConn != nullptr) {
        // Its connection's seed: stored as the connection's stores are.
        SWritingDone done{this};
        ACE_Guard<ACE_Thread_Mutex> connGuard(pConn->GetMutex());
        nRet = pConn->GetSeedInfo()->StoreSeedHeaderToFile();
    } else {
        // Another store since the header was read wrote it as it is now.
        nRet = CDGISeedInfoBase::ReplaceSeedHeader(sPath, sHead, seen) < 0 ? -1 : 0;
    }
    if (nRet != 0)
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pDGISeedInfo->StoreSeedHeaderToFile() "
               "failed<CDGPieceManager::UpdateSeedHeaderInfoBySvrTalker>");
    return true;
}

// Deletes a seed and its files as long as no connection has its key. A null key, an unknown key or
// a seed in use gives -1 and changes nothing. If a header store is still queued for the key,
// StoreNextSeedHeader finds no header for it later and drops the entry.
int CDGPieceManager::DeleteTemporaryFile(const uint8_t* pURLKey) {
    if (pURLKey == nullptr) return -1;
    std::string sKey = KeyOf(pURLKey);
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pSeedHeaderKey.find(sKey);
    if (it == m_pSeedHeaderKey.end()) {
        return -1;
    }
    if (m_pFileConnectionKey.count(sKey) != 0) {
        // The connection and its seed still work on the header and its files.
        KeyText key(pURLKey);
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) seed %s is in use by a download, not "
               "deleted<CDGPieceManager::DeleteTemporaryFile>",
               key.sz);
        return -1;
    }
    CDGISeedHeaderInfo* pHeader = it->second;
    RemoveSeedHeader(pHeader);
    CleanupSeedFiles(pHeader);
    delete pHeader;
    return 0;
}

// The registry lock is held during the file access too, so the header cannot be deleted under the
// seed that works on it. An unknown key gives -1 without a log entry.
int CDGPieceManager::WriteAddedInfoToSeedFile(const uint8_t* pURLKey, const uint8_t* pData,
                                              uint32_t uiLength) {
    if (pURLKey == nullptr) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pSeedHeaderKey.find(KeyOf(pURLKey));
    int nRet = -1;
    if (it != m_pSeedHeaderKey.end()) {
        nRet = WithSeedOf(
            it->second, [&](CDGISeedInfo* p) { return p->WriteAddedInfoToFile(pData, uiLength); });
        if (nRet != 0)
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) pDGISeedInfo->WriteAddedInfoToFile() "
                   "failed<CDGPieceManager::WriteAddedInfoToSeedFile>");
    }
    return nRet;
}

// Looks up and locks as WriteAddedInfoToSeedFile does. The result is that of the seed's own read,
// or -1 for an unknown key.
int CDGPieceManager::ReadAddedInfoFromSeedFile(const uint8_t* pURLKey, uint8_t* pBuf,
                                               uint32_t uiBufSize, uint32_t* puiLength) {
    if (pURLKey == nullptr) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    auto it = m_pSeedHeaderKey.find(KeyOf(pURLKey));
    int nRet = -1;
    if (it != m_pSeedHeaderKey.end()) {
        nRet = WithSeedOf(it->second, [&](CDGISeedInfo* p) {
            return p->ReadAddedInfoFromSeedFile(pBuf, uiBufSize, puiLength);
        });
        if (nRet != 0)
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) pDGISeedInfo->ReadAddedInfoFromSeedFile() "
                   "failed<CDGPieceManager::ReadAddedInfoFromSeedFile>");
    }
    return nRet;
}

// There is one position for the whole manager, so opening again restarts an enumeration that is
// already under way.
int CDGPieceManager::OpenFinishedSeedFileEnum() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    m_nFinishedSeedIterator = 0;
    return 0;
}

// Fills in the next finished seed and returns 0, or -1 when the list is through or the enumeration
// is closed. The order of calls is open, find until -1, close. The lock is not held between calls;
// if a header is removed in between, RemoveSeedHeader moves the position along, so no seed is
// skipped.
int CDGPieceManager::FindFinishedSeedFileInfo(stDGISeedFileHeaderInfo* pInfo, uint8_t* pBuf,
                                              uint32_t uiBufSize, uint32_t* puiLength) {
    if (pInfo == nullptr) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    int nRet = -1;
    while (m_nFinishedSeedIterator >= 0 &&
           size_t(m_nFinishedSeedIterator) < m_DGSeedHeaderList.size()) {
        // The position moves on before the header is looked at, so the next call starts behind it
        // whatever happens below.
        CDGISeedHeaderInfo* pHeader = m_DGSeedHeaderList[size_t(m_nFinishedSeedIterator++)];
        if (!pHeader->IsFinished()) continue;
        std::memcpy(pInfo->URLKey, pHeader->m_URLKey, 20);
        CopyText(pInfo->sTargetFilePath, sizeof(pInfo->sTargetFilePath), pHeader->m_TargetFilePath);
        CopyText(pInfo->sTargetFileName, sizeof(pInfo->sTargetFileName), pHeader->m_TargetFileName);
        if (WithSeedOf(pHeader, [&](CDGISeedInfo* p) {
                return p->ReadAddedInfoFromSeedFile(pBuf, uiBufSize, puiLength);
            }) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) pDGISeedInfo->ReadAddedInfoFromSeedFile() "
                   "failed<CDGPieceManager::FindFinishedSeedFileInfo>");
            // Added information that cannot be read does not hide the seed: it is still returned,
            // with a length of 0.
            if (puiLength != nullptr) *puiLength = 0;
        }
        nRet = 0;
        break;
    }
    return nRet;
}

// With the position at -1, FindFinishedSeedFileInfo finds nothing until the next open, and
// RemoveSeedHeader leaves it alone.
void CDGPieceManager::CloseFinishedSeedFileEnum() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_pFileConnectionMutex);
    m_nFinishedSeedIterator = -1;
}
