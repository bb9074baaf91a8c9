/*
 * Loads and saves a seed file: a header, left to the header object, followed by a body of
 * fixed-size fields. ReadFromFile and StoreToFile open the file when needed, handle the header and
 * then the body, and close the file if either part fails. After success it stays open, and later
 * calls share the one m_File and its position.
 */
#include "CDGISeedInfoBase.h"

#include <cstring>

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

// Clears the body fields only; the header object and an open file are left alone. Whole arrays are
// zeroed because whole arrays are written, so no remains of a longer old URL reach the file.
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

int CDGISeedInfoBase::OpenSeedFile() {
    // An open file counts as success, which lets each method call this first, whether it runs
    // alone or from ReadFromFile or StoreToFile.
    if (m_File.IsOpen()) return 0;
    if (m_pHeader == nullptr) return -1;
    // The folder must exist before the open; if it could not be made, the failure shows in the
    // result of Open.
    kitholm::CreateDirectories(m_pHeader->GetSeedFolder());
    return m_File.Open(m_pHeader->GetSeedFileName());
}

int CDGISeedInfoBase::ReadFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadFromFile>");
        return -1;
    }
    // The header goes first because the body is looked for at the size the header object reports.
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

int CDGISeedInfoBase::StoreToFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreToFile>");
        return -1;
    }
    // Runs before anything is written, so a stored field that it changes still reaches the file.
    // ReadFromFile calls it last, once both parts are loaded.
    UpdateFinishedPercent();
    if (StoreSeedHeaderToFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) StoreSeedHeaderToFile() failed<CDGISeedInfoBase::StoreToFile>");
        CloseSeedFile();
        return -1;
    }
    if (StoreSeedBodyToFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) StoreSeedBodyToFile() failed<CDGISeedInfoBase::StoreToFile>");
        CloseSeedFile();
        return -1;
    }
    if (m_pHeader->m_Version > CDGISeedHeaderInfo::OLD_VERSION_LIMIT) {
        // The position is now just behind the body, and that is recorded as the offset of the
        // added info. A failed or zero Tell keeps the former offset.
        int64_t nPos = m_File.Tell();
        if (nPos > 0) m_pHeader->m_AddedInfoOffset = uint32_t(nPos);
    }
    return 0;
}

int CDGISeedInfoBase::StoreSeedHeaderToFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreSeedHeaderToFile>");
        return -1;
    }
    // The header object does the writing through this object's file, and its result is returned
    // unchanged.
    return m_pHeader->WriteToFile(&m_File);
}

int CDGISeedInfoBase::ReadSeedHeaderFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadSeedHeaderFromFile>");
        return -1;
    }
    return m_pHeader->ReadFromFile(&m_File);
}

int CDGISeedInfoBase::StoreSeedBodyToFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::StoreSeedBodyToFile>");
        return -1;
    }
    uint32_t uiHeader = m_pHeader->GetHeaderSize();
    // Seeks to an absolute position, so the body lands in the same place wherever the header code
    // left the file. The comparison is made in 64 bits, so an error value of -1 cannot pass for a
    // valid offset.
    if (m_File.Seek(uiHeader) != int64_t(uiHeader)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) fseek to %u failed<CDGISeedInfoBase::StoreSeedBodyToFile>",
               uiHeader);
        return -1;
    }
    // A short write (a full disk) is reported, so that nobody trusts the seed.
    bool bOk = m_File.Write(m_URL, sizeof(m_URL)) == sizeof(m_URL) &&
               m_File.Write(m_FinalURL, sizeof(m_FinalURL)) == sizeof(m_FinalURL) &&
               m_File.Write(m_FinalURLKey, 20) == 20 && m_File.Write(m_DGI, 20) == 20 &&
               WriteU32(&m_File, m_FileSize) &&
               m_File.Write(m_RefURL, sizeof(m_RefURL)) == sizeof(m_RefURL);
    // The writes are chained, so the first short one stops the rest; the fields before it have
    // already been written.
    return bOk ? 0 : -1;
}

// Fields are read in the order StoreSeedBodyToFile writes them, straight into the members. After
// -1 some members may hold new values and others old ones, so the record must not be used as a
// whole.
int CDGISeedInfoBase::ReadSeedBodyFromFile() {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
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
    // This count and the one for m_DGI must match the 20 bytes stored, or every later field would
    // be read from the wrong place.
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
    std::memset(m_RefURL, 0, sizeof(m_RefURL));
    // The last field is optional: a file that ends too early for it is accepted and leaves it
    // empty. With the position at 1000 and, say, a 256-byte array, a file of 1256 bytes is read,
    // while one of 1255 skips the read.
    if (m_File.Size() >= m_File.Tell() + int64_t(sizeof(m_RefURL)) &&
        m_File.Read(m_RefURL, sizeof(m_RefURL)) != sizeof(m_RefURL)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_RefURL failed<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    // The URLs come from disk and are used as C strings; without a zero byte inside the array, a
    // reader would run past its end.
    if (!IsTerminated(m_URL, sizeof(m_URL)) || !IsTerminated(m_FinalURL, sizeof(m_FinalURL)) ||
        !IsTerminated(m_RefURL, sizeof(m_RefURL))) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) the seed body holds an unterminated URL<CDGISeedInfoBase::ReadSeedBodyFromFile>");
        return -1;
    }
    return 0;
}

int CDGISeedInfoBase::SetExclusiveDownload() {
    // Only sets the flag; the file is not touched, and the result is always 0.
    m_bExclusive = true;
    return 0;
}

int CDGISeedInfoBase::WriteAddedInfoToFile(const uint8_t* pData, uint32_t uiLength) {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) OpenSeedFile() failed<CDGISeedInfoBase::WriteAddedInfoToFile>");
        return -1;
    }
    // A failure here leaves the file open, unlike one in StoreToFile, so the caller may try again
    // or call CloseSeedFile.
    return m_pHeader->WriteAddedInfoToFile(&m_File, pData, uiLength);
}

int CDGISeedInfoBase::ReadAddedInfoFromSeedFile(uint8_t* pBuf, uint32_t uiBufSize,
                                                uint32_t* puiLength) {
    if (OpenSeedFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) OpenSeedFile() failed<CDGISeedInfoBase::ReadAddedInfoFromSeedFile>");
        return -1;
    }
    // The buffer, its size and the length pointer go to the header object as they are; nothing is
    // checked here beyond opening the file.
    return m_pHeader->ReadAddedInfoFromFile(&m_File, pBuf, uiBufSize, puiLength);
}
