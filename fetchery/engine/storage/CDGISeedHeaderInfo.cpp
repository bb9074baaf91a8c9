/*
 * Keeps the header of a seed file: it decodes and checks the fixed fields, encodes them again, and
 * handles an optional named section of added information behind the body. Reading works on an open
 * file, while writing builds an image in memory, with AppendTo laying down the header and
 * WriteAddedInfoToFile later attaching the section at m_AddedInfoOffset. It also derives the names
 * of the seed, its companions and the target from the stored names and the URL key, and deletes
 * the temporaries. ReadFromFile settles the offset that the section methods rely on.
 */
#include "CDGISeedHeaderInfo.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "CDGFileHandle.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {
const char kAddedInfoName[] = "DGSEEDADDEDINFO";
// The tag is stored without its terminating zero: 15 bytes, then the length.
const uint32_t kAddedInfoNameLen = 15;


// The name as the file system will see it: one plain component, short
// enough to name the seed and the temporary beside it.
bool IsPlainFileName(const char* szName) {
    if (!kitholm::IsBareName(szName)) return false;
    // The limit applies to the native form of the name, not to the GBK text. The suffix takes 6
    // bytes, more than ".dgi" or ".mac" need, so a name that passes leaves room for those too;
    // with a NAME_MAX of 255 it may have 249.
    return kitholm::NativePath(szName).size() + sizeof(".dgtmp") - 1 <= NAME_MAX;
}
}  // namespace

CDGISeedHeaderInfo::CDGISeedHeaderInfo(const std::string& sSeedFolder)
    : m_sSeedFolder(sSeedFolder) {}

void CDGISeedHeaderInfo::SetTargetFilePath(const char* sz) {
    CopyText(m_TargetFilePath, sizeof(m_TargetFilePath), sz);
}

void CDGISeedHeaderInfo::SetTargetFileName(const char* sz) {
    CopyText(m_TargetFileName, sizeof(m_TargetFileName), sz);
}

// Fills the members as it goes, so after -1 the object may hold a mix of old and new values and
// should not be used as a header. Damage to the added information only clears its offset and does
// not fail the read.
int CDGISeedHeaderInfo::ReadFromFile(CDGFileHandle* pFile) {
    if (pFile == nullptr || pFile->Seek(0) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) fseek to 0 failed<CDGISeedHeaderInfo::ReadFromFile>");
        return -1;
    }
    uint8_t ucBuf[HEADER_SIZE];
    if (!ReadU32(pFile, &m_Version)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_Version failed<CDGISeedHeaderInfo::ReadFromFile>");
        return -1;
    }
    // The version decides the layout: newer files hold the section offset in bytes 4 to 7, older
    // ones have the seed type there at once.
    if (m_Version > OLD_VERSION_LIMIT) {
        if (!ReadU32(pFile, &m_AddedInfoOffset)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) read m_AddedInfoOffset failed<CDGISeedHeaderInfo::ReadFromFile>");
            return -1;
        }
        int64_t nFileSize = pFile->Size();
        // The section lies behind the body, at most at the end of the file
        // (where it is written later); anywhere else the offset is damage.
        if (m_AddedInfoOffset != 0 &&
            (m_AddedInfoOffset < HEADER_SIZE || int64_t(m_AddedInfoOffset) > nFileSize)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't seek to m_AddedInfoOffset=%d, ignore added info "
                   "<CDGISeedHeaderInfo::ReadFromFile>",
                   int(m_AddedInfoOffset));
            m_AddedInfoOffset = 0;
        } else if (m_AddedInfoOffset != 0) {
            // A short read is not taken for damage, since an offset equal to the file size points
            // to a section not yet written. The offset is cleared only when 15 bytes are there and
            // differ from the tag.
            char szName[kAddedInfoNameLen];
            if (pFile->Seek(m_AddedInfoOffset) != int64_t(m_AddedInfoOffset)) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) can't seek to m_AddedInfoOffset=%d, ignore added info "
                       "<CDGISeedHeaderInfo::ReadFromFile>",
                       int(m_AddedInfoOffset));
                m_AddedInfoOffset = 0;
            } else if (pFile->Read(szName, kAddedInfoNameLen) == kAddedInfoNameLen &&
                       std::memcmp(szName, kAddedInfoName, kAddedInfoNameLen) != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) added info section name is not valid, ignore added info "
                       "<CDGISeedHeaderInfo::ReadFromFile>");
                m_AddedInfoOffset = 0;
            }
        }
        // The look at the section moved the position; the fields go on at byte 8, behind the
        // version and the offset.
        if (pFile->Seek(8) != 8) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) fseek to iOldPosition=%d failed<CDGISeedHeaderInfo::ReadFromFile>", 8);
            return -1;
        }
    } else {
        // An older layout has no place for the offset, and 0 makes both section methods refuse.
        m_AddedInfoOffset = 0;
    }
    // The rest of the header, field by field as it lies in the file.
    uint32_t uiFinishedPercent = 0;
    // The table order is the file order, and AppendTo must write the same one.
    struct Field {
        void* p;
        uint32_t n;
        const char* szLog;
    } fields[] = {
        {&m_SeedType, 4, "(PM) read m_SeedType failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {m_TargetFilePath, 257,
         "(PM) read m_TargetFilePath failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {m_TargetFileName, 199,
         "(PM) read m_TargetFileName failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {&m_SyncStatus, 4, "(PM) read m_SyncStatus failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {m_URLKey, 20, "(PM) read m_URLKey failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {&m_DGRID, 4, "(PM) read m_DGRID failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {&uiFinishedPercent, 4,
         "(PM) read m_FinishedPercent failed<CDGISeedHeaderInfo::ReadFromFile>"},
        {&m_NeedRegisterURLMapping, 4,
         "(PM) read m_NeedRegisterURLMapping failed<CDGISeedHeaderInfo::ReadFromFile>"},
    };
    for (const Field& f : fields) {
        if (pFile->Read(ucBuf, f.n) != f.n) {
            KH_LOG(LOG_LEVEL_ERR, "%s", f.szLog);
            return -1;
        }
        // A length of 4 stands for an integer to decode. The byte fields are 257, 199 and 20 long;
        // one of 4 bytes added here would be wrongly treated as a number.
        if (f.n == 4)
            *static_cast<uint32_t*>(f.p) = GetU32(ucBuf);
        else
            std::memcpy(f.p, ucBuf, f.n);
    }
    // Assigned after the last field is in, so a read that breaks off earlier leaves the previous
    // percentage.
    m_FinishedPercent = uiFinishedPercent;
    // The target name also names the seed beside it: a name with a folder
    // part would move every later store of this seed somewhere else.
    if (!IsTerminated(m_TargetFilePath, sizeof(m_TargetFilePath)) ||
        !IsTerminated(m_TargetFileName, sizeof(m_TargetFileName)) ||
        !IsPlainFileName(m_TargetFileName) || m_FinishedPercent > 100) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) the seed header is damaged<CDGISeedHeaderInfo::ReadFromFile>");
        return -1;
    }
    // The flag counts for a finished download alone, so a value stored with an unfinished one is
    // dropped.
    if (m_FinishedPercent < 100) m_NeedRegisterURLMapping = 0;
    return 0;
}

// Mirror of ReadFromFile. The offset is written only for newer versions, which gives 504 bytes
// with it and 500 without. Both the order and the version test must change together with the
// reader, or existing seeds become unreadable.
void CDGISeedHeaderInfo::AppendTo(std::string* pImage) const {
    uint8_t ucBuf[HEADER_SIZE];
    uint32_t n = 0;
    PutU32(ucBuf + n, m_Version), n += 4;
    if (m_Version > OLD_VERSION_LIMIT) PutU32(ucBuf + n, m_AddedInfoOffset), n += 4;
    PutU32(ucBuf + n, m_SeedType), n += 4;
    std::memcpy(ucBuf + n, m_TargetFilePath, 257), n += 257;
    std::memcpy(ucBuf + n, m_TargetFileName, 199), n += 199;
    PutU32(ucBuf + n, m_SyncStatus), n += 4;
    std::memcpy(ucBuf + n, m_URLKey, 20), n += 20;
    PutU32(ucBuf + n, m_DGRID), n += 4;
    PutU32(ucBuf + n, m_FinishedPercent), n += 4;
    PutU32(ucBuf + n, m_NeedRegisterURLMapping), n += 4;
    pImage->append(reinterpret_cast<const char*>(ucBuf), n);
}

// An unfinished download counts as valid, as its final file is not expected yet. A finished one
// needs both path parts and an existing file.
bool CDGISeedHeaderInfo::IsTargetFileValid() const {
    if (!IsFinished()) return true;
    if (m_TargetFilePath[0] == '\0' || m_TargetFileName[0] == '\0') return false;
    return kitholm::FileExists(GetFinalTargetFileName());
}

// Puts the section at the offset of an image that already holds header and body. With an offset of
// 1000 and 20 data bytes the image ends up 1000 + 15 + 4 + 20 = 1039 bytes long.
int CDGISeedHeaderInfo::WriteAddedInfoToFile(std::string* pImage, const uint8_t* pData,
                                             uint32_t uiLength) {
    if (m_AddedInfoOffset == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the seed file can't contail added information "
               "<CDGISeedHeaderInfo::WriteAddedInfoToFile>");
        return -1;
    }
    // The image must reach the offset, so that the resize below cuts and does not pad, and must
    // have 8 bytes, so that the offset field can be replaced.
    if (pImage == nullptr || pImage->size() < m_AddedInfoOffset || pImage->size() < 8) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't seek to file m_AddedInfoOffset=%d "
               "<CDGISeedHeaderInfo::WriteAddedInfoToFile>",
               int(m_AddedInfoOffset));
        return -1;
    }
    if (uiLength > 0 && pData == nullptr) return -1;
    // Cuts off a section from an earlier call, so a repeated call replaces it instead of adding
    // another.
    pImage->resize(m_AddedInfoOffset);
    uint8_t ucLen[4];
    PutU32(ucLen, uiLength);
    pImage->append(kAddedInfoName, kAddedInfoNameLen);
    pImage->append(reinterpret_cast<const char*>(ucLen), 4);
    if (uiLength > 0) pImage->append(reinterpret_cast<const char*>(pData), uiLength);
    uint8_t ucOff[4];
    PutU32(ucOff, m_AddedInfoOffset);
    // Brings bytes 4 to 7 in line with where the section now lies, in case the header was appended
    // with another offset. In an old layout these bytes are the seed type; ReadFromFile leaves the
    // offset 0 for those, and the first check turns them away.
    pImage->replace(4, 4, reinterpret_cast<const char*>(ucOff), 4);
    return 0;
}

// Reads tag, length and data in that order and repeats the tag check, because ReadFromFile lets an
// offset pass whose section was still absent.
int CDGISeedHeaderInfo::ReadAddedInfoFromFile(CDGFileHandle* pFile, uint8_t* pBuf,
                                              uint32_t uiBufSize, uint32_t* puiLength) {
    if (m_AddedInfoOffset == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the seed file does not contail added information "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>");
        return -1;
    }
    if (pFile == nullptr || pFile->Seek(m_AddedInfoOffset) != int64_t(m_AddedInfoOffset)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't seek to file m_AddedInfoOffset=%d "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>",
               int(m_AddedInfoOffset));
        return -1;
    }
    char szName[kAddedInfoNameLen];
    if (pFile->Read(szName, kAddedInfoNameLen) != kAddedInfoNameLen) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) can't read added info section name <CDGISeedHeaderInfo::ReadAddedInfoFromFile>");
        return -1;
    }
    if (std::memcmp(szName, kAddedInfoName, kAddedInfoNameLen) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) added info section name is not valid "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>");
        return -1;
    }
    uint32_t uiLen = 0;
    if (!ReadU32(pFile, &uiLen)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't read added information length "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>");
        return -1;
    }
    // Reported before the size check, so a caller whose buffer is too small learns the length it
    // needs. On the earlier failures the value stays untouched.
    if (puiLength != nullptr) *puiLength = uiLen;
    if (uiLen > uiBufSize) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiAddedInfoBufSize(%u) less than iAddedInfoSize(%u) "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>",
               uiBufSize, uiLen);
        return -1;
    }
    // An empty section succeeds even with a null buffer. The length comes from the file and has
    // been held to uiBufSize above.
    if (uiLen > 0 && (pBuf == nullptr || pFile->Read(pBuf, uiLen) != uiLen)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read added information length=%d failed "
               "<CDGISeedHeaderInfo::ReadAddedInfoFromFile>",
               int(uiLen));
        return -1;
    }
    return 0;
}

// A seed without a name of its own goes by the target's name.
std::string CDGISeedHeaderInfo::GetSeedName() const {
    return m_sSeedName.empty() ? std::string(m_TargetFileName) : m_sSeedName;
}

// Appends a dot and the first nDigits hex digits of the URL key, high half of each byte first. For
// "a.zip", a key starting 3F A2 and 4 digits the result is "a.zip.3fa2". The cap of 40 is the two
// digits for each of the 20 key bytes.
std::string CDGISeedHeaderInfo::MakeOwnSeedName(size_t nDigits) const {
    static const char kHex[] = "0123456789abcdef";
    std::string s = std::string(m_TargetFileName) + ".";
    for (size_t i = 0; i < nDigits && i < 40; ++i)
        s += kHex[(m_URLKey[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F];
    return s;
}

// Checked apart from the target's name because the seed name can be longer: 40 digits and the dot
// add 41 characters.
bool CDGISeedHeaderInfo::IsSeedNameUsable() const {
    return IsPlainFileName(GetSeedName().c_str());
}

std::string CDGISeedHeaderInfo::GetSeedFileName() const {
    return kitholm::JoinPath(m_sSeedFolder, GetSeedName() + ".dgi");
}

std::string CDGISeedHeaderInfo::GetTempSHAFileName() const {
    return kitholm::JoinPath(m_sSeedFolder, GetSeedName() + ".mac");
}

// Works back from a finished target's numbered name to the name the task asked for, and falls back
// to the target name itself when it finds no proof. Without an own seed name, before the finish or
// without a "(" there is nothing to work back from.
std::string CDGISeedHeaderInfo::GetRequestedName() const {
    if (m_sSeedName.empty() || !IsFinished() || std::strchr(m_TargetFileName, '(') == nullptr)
        return m_TargetFileName;
    // The seed's own name is the asked name, or that with the URL key's digits.
    std::string sAsked = m_sSeedName;
    const size_t nTarget = std::strlen(m_TargetFileName);
    // MakeOwnSeedName starts with the target name, so cutting nTarget characters leaves the dot
    // and digits. If the seed name ends in them, the part in front is the asked name:
    // "a.zip.3fa2b1c0" gives "a.zip" for a key starting 3F A2 B1 C0. The size test keeps that part
    // from being empty.
    for (size_t nDigits : {8, 40}) {
        const std::string sSuffix = MakeOwnSeedName(nDigits).substr(nTarget);
        if (m_sSeedName.size() > sSuffix.size() &&
            m_sSeedName.compare(m_sSeedName.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
            sAsked = m_sSeedName.substr(0, m_sSeedName.size() - sSuffix.size());
    }
    // Only a numbered form of the asked name stands for it: a seed file named
    // otherwise keeps its target's temporary name. The numbers tried are the
    // "(n)" the target's name holds ('(', ')' and digits are never a GBK
    // character's second byte).
    const std::string_view sTarget(m_TargetFileName, nTarget);
    for (size_t nOpen = sTarget.find('('); nOpen != std::string_view::npos;
         nOpen = sTarget.find('(', nOpen + 1)) {
        // At most five digits are taken, so n stays below 100000 and cannot overflow.
        uint32_t n = 0;
        size_t i = nOpen + 1;
        for (; i < sTarget.size() && i - nOpen <= 5 && sTarget[i] >= '0' && sTarget[i] <= '9'; ++i)
            n = n * 10 + static_cast<uint32_t>(sTarget[i] - '0');
        // Passes over "()", a group without its closing bracket directly behind the digits, and
        // numbers outside 2 to MAX_FINISH_NUMBER. In "a(b)(3).zip" the first group has no digits
        // and the search goes on to the second, with n = 3.
        if (i == nOpen + 1 || i >= sTarget.size() || sTarget[i] != ')' || n < 2 ||
            n > MAX_FINISH_NUMBER)
            continue;
        // The numbered name is built anew and compared whole, so brackets that merely occur in the
        // target's name prove nothing. The limit is the name field less its terminator.
        if (kitholm::NumberedName(sAsked, n, sizeof(m_TargetFileName) - 1) == sTarget)
            return sAsked;
    }
    return m_TargetFileName;
}

// Built from the asked name, so a finished target that took a number still leads to the temporary
// of the asked name.
std::string CDGISeedHeaderInfo::GetTempTargetFileName() const {
    return kitholm::JoinPath(m_TargetFilePath, GetRequestedName()) + ".dg!";
}

std::string CDGISeedHeaderInfo::GetFinalTargetFileName() const {
    return kitholm::JoinPath(m_TargetFilePath, m_TargetFileName);
}

// The result of the deletion is not looked at, so a caller does not learn whether the file went.
// The same holds for the two deletions below.
void CDGISeedHeaderInfo::DeleteTempTargetFile() {
    std::string s = GetTempTargetFileName();
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Delete Temp Target File %s <CDGISeedHeaderInfo::DeleteTempTargetFile>", s.c_str());
    kitholm::DeleteFile(s);
}

void CDGISeedHeaderInfo::DeleteTempSHAFile() {
    std::string s = GetTempSHAFileName();
    KH_LOG(LOG_LEVEL_MSG, "(PM) Delete Temp SHA File %s <CDGISeedHeaderInfo::DeleteTempSHAFile>",
           s.c_str());
    kitholm::DeleteFile(s);
}

// One mutex for all seed headers of the process. As a local static it is made on first use, which
// the language keeps safe among threads.
std::mutex& CDGISeedHeaderInfo::SeedFileNameLock() {
    static std::mutex s_lock;
    return s_lock;
}

void CDGISeedHeaderInfo::DeleteSeedFile() {
    std::string s = GetSeedFileName();
    KH_LOG(LOG_LEVEL_MSG, "(PM) Delete Seed File %s <CDGISeedHeaderInfo::DeleteSeedFile>",
           s.c_str());
    // The mutex is not recursive, so neither this method nor CleanupAllTemporaryFiles may be
    // called by a thread that already holds it.
    std::lock_guard<std::mutex> names(SeedFileNameLock());
    kitholm::DeleteFile(s);
}

// The seed goes last: if the process stops in between, the seed that leads to the other files is
// still there. A finished target is not touched, as only its ".dg!" name is deleted.
void CDGISeedHeaderInfo::CleanupAllTemporaryFiles() {
    KH_LOG(LOG_LEVEL_MSG, "(PM) Enter... <CDGISeedHeaderInfo::CleanupAllTemporaryFiles>");
    DeleteTempTargetFile();
    DeleteTempSHAFile();
    DeleteSeedFile();
}
