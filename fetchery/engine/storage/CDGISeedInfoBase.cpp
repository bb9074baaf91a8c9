/*
 * Loads and saves a seed file: the header, the URL fields and whatever body a derived class adds
 * through the virtual body methods. Reading goes through one open descriptor, m_File, in sequence
 * from header to body. Saving collects the bytes in memory and puts a complete new file in place
 * by renaming, so a crash leaves either the old seed or the new one. After such a replacement
 * m_File is closed, and the next OpenSeedFile call opens the new file.
 */
#include "CDGISeedInfoBase.h"

#include <cstring>
#include <mutex>

#include <sys/stat.h>

#include "CDGISeedHeaderInfo.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"

CDGISeedInfoBase::CDGISeedInfoBase(CDGISeedHeaderInfo* pHeader, CDGFileConnectionBase* pOwner)
    : m_pHeader(pHeader), m_pOwner(pOwner) {}

CDGISeedInfoBase::~CDGISeedInfoBase() {
    // The header may already be gone (removed with the seed's files): only
    // the file is closed here.
    m_File.Close();
}

// Clears the body fields alone; the header, the open file and the exclusive flag stay as they are.
void CDGISeedInfoBase::ResetSeedInfo() {
    std::memset(m_URL, 0, sizeof(m_URL));
    std::memset(m_FinalURL, 0, sizeof(m_FinalURL));
    std::memset(m_FinalURLKey, 0, sizeof(m_FinalURLKey));
    std::memset(m_DGI, 0, sizeof(m_DGI));
    m_FileSize = 0;
    std::memset(m_RefURL, 0, sizeof(m_RefURL));
}

void CDGISeedInfoBase::CloseSeedFile() {
    m_File.Close();
}

// Can be called before each access: an open file is kept together with its read position, and
// after a replacement has closed it the path is taken from the header again.
int CDGISeedInfoBase::OpenSeedFile() {
    if (m_File.IsOpen()) return 0;
    if (m_pHeader == nullptr) return -1;
    kitholm::CreateDirectories(m_pHeader->GetSeedFolder());
    return m_File.Open(m_pHeader->GetSeedFileName(), CDGFileHandle::EXISTING_FILE);
}

// The header has to come first, since its version decides where the body starts. A failure closes
// the file again, while success leaves it open. The percentage is then recalculated from the body
// and replaces the one read with the header.
int CDGISeedInfoBase::ReadFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadFromFile>");
        return -1;
    }
    if (ReadSeedHeaderFromFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) ReadSeedHeaderFromFile() failed<CDGISeedInfoBase::ReadFromFile>");
        CloseSeedFile();
        return -1;
    }
    if (ReadSeedBodyFromFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) ReadSeedBodyFromFile() failed<CDGISeedInfoBase::ReadFromFile>");
        CloseSeedFile();
        return -1;
    }
    UpdateFinishedPercent();
    return 0;
}

// Builds the whole file in m_Image, which the virtual StoreSeedBodyToFile of this class and of
// derived ones append to. Nothing on disk changes until the image is complete, so a failing body
// leaves the old seed untouched.
int CDGISeedInfoBase::StoreToFile() {
    if (m_pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreToFile>");
        return -1;
    }
    // Must run before the header is appended, or the file would carry the percentage of the
    // previous store.
    UpdateFinishedPercent();
    m_Image.clear();
    m_pHeader->AppendTo(&m_Image);
    if (StoreSeedBodyToFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) StoreSeedBodyToFile() failed<CDGISeedInfoBase::StoreToFile>");
        return -1;
    }
    int nRet = ReplaceSeedFile(m_Image);
    // The length is needed after the image is released: it is where the body ends and so where
    // added information begins. The header takes it only after a successful replacement, and only
    // for versions above the old limit.
    uint32_t uiBodyEnd = uint32_t(m_Image.size());
    m_Image.clear();
    if (nRet != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreToFile>");
        return -1;
    }
    if (m_pHeader->m_Version > CDGISeedHeaderInfo::OLD_VERSION_LIMIT)
        m_pHeader->m_AddedInfoOffset = uiBodyEnd;
    return 0;
}

// Passes on the header bytes alone; unlike StoreToFile it neither recalculates the percentage nor
// builds the body.
int CDGISeedInfoBase::StoreSeedHeaderToFile() {
    if (m_pHeader == nullptr) return -1;
    std::string sHead;
    m_pHeader->AppendTo(&sHead);
    if (ReplaceSeedFile(sHead) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreSeedHeaderToFile>");
        return -1;
    }
    return 0;
}

// Writes the new contents beside the seed, syncs them and renames them over it. With bKeepTail,
// what the present file holds beyond sHead is carried over: a head of 504 bytes and a file of 9000
// keep the 8496 bytes from offset 504 on. If no file can be opened, as on a first store, sHead is
// the whole content.
int CDGISeedInfoBase::ReplaceSeedFile(const std::string& sHead, bool bKeepTail) {
    kitholm::CreateDirectories(m_pHeader->GetSeedFolder());
    std::string sAll = sHead;
    if (bKeepTail && OpenSeedFile() == 0) {
        int64_t nSize = m_File.Size();
        if (nSize > int64_t(sHead.size())) {
            size_t uiTail = size_t(nSize) - sHead.size();
            sAll.resize(size_t(nSize));
            // A tail that cannot be read in full ends the call before the temporary file exists;
            // going on would write zero bytes over good data.
            if (m_File.ReadAt(&sAll[sHead.size()], uiTail, sHead.size()) != uiTail) return -1;
        }
    }
    // Not named like a seed: a leftover from a crash is never read as one.
    const std::string sPath = m_pHeader->GetSeedFileName();
    // Cuts the four characters of ".dgi", so "a.dgi" is prepared as "a.dgtmp".
    const std::string sTemp = sPath.substr(0, sPath.size() - 4) + ".dgtmp";
    CDGFileHandle temp;
    // Synced before the rename, or a crash could leave the seed's name on contents that had not
    // reached the disk.
    bool bOk = temp.Open(sTemp, CDGFileHandle::FRESH_FILE) == 0 &&
               temp.WriteAt(sAll.data(), sAll.size(), 0) == sAll.size() && temp.SyncData() == 0;
    temp.Close();
    if (bOk) {
        // The lock covers just the rename; the slow writing and syncing stay outside so other
        // seeds do not wait for it.
        std::lock_guard<std::mutex> names(CDGISeedHeaderInfo::SeedFileNameLock());
        bOk = kitholm::RenameReplace(sTemp, sPath);
    }
    if (!bOk) {
        kitholm::DeleteFile(sTemp);
        return -1;
    }
    // The rename is an entry in the folder, which needs a sync of its own to last through a crash.
    kitholm::SyncFolderOf(sPath);
    // The open descriptor still names the replaced file.
    m_File.Close();
    return 0;
}

// Captures which version of a file stands at a path. A replacement by rename brings another inode,
// and writing in place moves the change time, so comparing two results shows either. The time is
// joined into nanoseconds: 5 s and 20 ns become 5000000020. If stat fails, bValid is not set.
CDGISeedInfoBase::SFileId CDGISeedInfoBase::IdentifyFile(const std::string& sPath) {
    SFileId id;
    struct stat st {};
    if (::stat(kitholm::NativePath(sPath).c_str(), &st) != 0) return id;
    id.bValid = true;
    id.ullInode = st.st_ino;
    id.llChangeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id.llSize = st.st_size;
    return id;
}

// Swaps the header of a seed file by path, without using m_File, provided the file is still the
// version in `seen`. Returns 0 when replaced, 1 when another version is there or none was seen,
// and -1 on a read or write error.
int CDGISeedInfoBase::ReplaceSeedHeader(const std::string& sPath, const std::string& sHead,
                                        const SFileId& seen) {
    if (!seen.bValid) return 1;
    std::string sAll;
    {
        CDGFileHandle file;
        if (file.Open(sPath, CDGFileHandle::EXISTING_FILE) != 0) return -1;
        const int64_t nSize = file.Size();
        if (nSize < int64_t(sHead.size())) return -1;
        sAll.resize(size_t(nSize));
        if (file.ReadAt(&sAll[0], sAll.size(), 0) != sAll.size()) return -1;
    }
    // Read whole from the version seen, or given up.
    if (!(IdentifyFile(sPath) == seen)) return 1;
    // Head and replaced part have the same length, so the body keeps its offsets.
    sAll.replace(0, sHead.size(), sHead);
    // Its own temporary name: a store of the seed's connection may be writing
    // the usual one at the same time.
    const std::string sTemp = sPath.substr(0, sPath.size() - 4) + ".dghead";
    CDGFileHandle temp;
    bool bOk = temp.Open(sTemp, CDGFileHandle::FRESH_FILE) == 0 &&
               temp.WriteAt(sAll.data(), sAll.size(), 0) == sAll.size() && temp.SyncData() == 0;
    temp.Close();
    int nRet = bOk ? 0 : -1;
    if (bOk) {
        std::lock_guard<std::mutex> names(CDGISeedHeaderInfo::SeedFileNameLock());
        // Checked a second time because a store may have replaced the seed while the temporary
        // file was being written. Under the lock no other holder can rename between this check and
        // the rename, so newer contents are not overwritten by older ones.
        if (!(IdentifyFile(sPath) == seen))
            nRet = 1;
        else if (!kitholm::RenameReplace(sTemp, sPath))
            nRet = -1;
    }
    // A result of 1 also has a finished temporary file to remove, not just an error.
    if (nRet != 0) {
        kitholm::DeleteFile(sTemp);
        return nRet;
    }
    kitholm::SyncFolderOf(sPath);
    return 0;
}

int CDGISeedInfoBase::ReadSeedHeaderFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadSeedHeaderFromFile>");
        return -1;
    }
    return m_pHeader->ReadFromFile(&m_File);
}

// The URL arrays are written at full size, not up to their terminator, so each field has a fixed
// offset. ReadSeedBodyFromFile expects exactly this order.
int CDGISeedInfoBase::StoreSeedBodyToFile() {
    uint8_t ucSize[4];
    PutU32(ucSize, m_FileSize);
    m_Image.append(m_URL, sizeof(m_URL));
    m_Image.append(m_FinalURL, sizeof(m_FinalURL));
    m_Image.append(reinterpret_cast<const char*>(m_FinalURLKey), 20);
    m_Image.append(reinterpret_cast<const char*>(m_DGI), 20);
    m_Image.append(reinterpret_cast<const char*>(ucSize), 4);
    m_Image.append(m_RefURL, sizeof(m_RefURL));
    return 0;
}

// Reads the fields in sequence and leaves the position behind them, where a derived class
// continues. On failure the fields read so far keep their new values.
int CDGISeedInfoBase::ReadSeedBodyFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    // The body starts at 504 or 500 depending on the version, so m_Version must already come from
    // this file.
    uint32_t uiHeader = m_pHeader->GetHeaderSize();
    if (m_File.Seek(uiHeader) != int64_t(uiHeader)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) fseek to %u failed<CDGISeedInfoBase::ReadSeedBodyFromFile>",
               uiHeader);
        return -1;
    }
    if (m_File.Read(m_URL, sizeof(m_URL)) != sizeof(m_URL)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_URL failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    if (m_File.Read(m_FinalURL, sizeof(m_FinalURL)) != sizeof(m_FinalURL)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read m_FinalURL failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    if (m_File.Read(m_FinalURLKey, 20) != 20) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read m_FinalURLKey failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    if (m_File.Read(m_DGI, 20) != 20) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_DGI failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    if (!ReadU32(&m_File, &m_FileSize)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read m_FileSize failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    // m_RefURL is optional: if fewer bytes remain than it takes, it stays empty and the position
    // does not move. If enough remain, a short read is an error.
    std::memset(m_RefURL, 0, sizeof(m_RefURL));
    if (m_File.Size() >= m_File.Tell() + int64_t(sizeof(m_RefURL)) &&
        m_File.Read(m_RefURL, sizeof(m_RefURL)) != sizeof(m_RefURL)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_RefURL failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    // These arrays are used as C strings, and one without a terminator would be read past its end.
    if (!IsTerminated(m_URL, sizeof(m_URL)) || !IsTerminated(m_FinalURL, sizeof(m_FinalURL)) ||
        !IsTerminated(m_RefURL, sizeof(m_RefURL))) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) the seed body holds an unterminated URL<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    return 0;
}

// Sets the flag only; the derived class resets its blocks in its own version, which calls this one
// first.
int CDGISeedInfoBase::SetExclusiveDownload() {
    m_bExclusive = true;
    return 0;
}

// Loads the entire file, lets the header work the data into that image and replaces the file with
// it.
int CDGISeedInfoBase::WriteAddedInfoToFile(const uint8_t* pData, uint32_t uiLength) {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::WriteAddedInfoToFile>");
        return -1;
    }
    int64_t nSize = m_File.Size();
    if (nSize < 0) return -1;
    std::string sImage(size_t(nSize), '\0');
    if (m_File.ReadAt(&sImage[0], sImage.size(), 0) != sImage.size()) return -1;
    if (m_pHeader->WriteAddedInfoToFile(&sImage, pData, uiLength) != 0) return -1;
    // The image is already the complete file. Keeping the tail here would bring back old bytes if
    // the image had become shorter than the file on disk.
    return ReplaceSeedFile(sImage, false);
}

// Leaves finding and reading the data to the header, which holds the offset of the added
// information; this method just makes sure the file is open.
int CDGISeedInfoBase::ReadAddedInfoFromSeedFile(uint8_t* pBuf, uint32_t uiBufSize,
                                                uint32_t* puiLength) {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadAddedInfoFromSeedFile>");
        return -1;
    }
    return m_pHeader->ReadAddedInfoFromFile(&m_File, pBuf, uiBufSize, puiLength);
}
