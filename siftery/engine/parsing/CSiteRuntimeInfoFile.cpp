/*
 * Keeps the nodes of one site's tree in a single file: a header, then blocks of equal size. Open
 * reads the header and starts the file afresh when it is unreadable, expired or made for another
 * site or version. Two lists start in the header: live nodes, doubly linked through their first
 * blocks, and freed chains, whose blocks RequireEmptyBlock hands out again before it lengthens the
 * file. Links are file offsets, with 0 as the end of a list. An operation edits a copy of the
 * header and adopts and writes it last, after the block links.
 */
#include "CSiteRuntimeInfoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <ace/FILE_IO.h>

#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "RuleText.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"

namespace siftery {

namespace {

uint32_t NowSeconds() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Offsets are 32-bit in the format: the file may not grow past them.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// The bound the environment asks for, when it is a lower one.
uint64_t BoundFromEnvironment() {
    // The variable holds a plain decimal count of bytes, and the whole string must be digits.
    // "64M" stops the parse at the M, so pEnd is not reached and the default stands; a number too
    // large for 64 bits gives an error code and ends the same way.
    const uint64_t uiDefault = CSiteRuntimeInfoFile::kMaxStoreSize;
    const char* psz = std::getenv(CSiteRuntimeInfoFile::kMaxStoreSizeVariable);
    if (psz == nullptr || *psz == '\0') return uiDefault;
    uint64_t uiValue = 0;
    const char* pEnd = psz + std::strlen(psz);
    auto res = std::from_chars(psz, pEnd, uiValue);
    // One node takes four blocks after the header.
    const uint64_t uiLeast = SRI_FILE_HEADER_SIZE + 4 * uint64_t{SRI_BLOCK_SIZE};
    // The value can lower the bound but not raise it, and a bound too small for even one node is
    // ignored instead of leaving a store that refuses everything.
    if (res.ec != std::errc() || res.ptr != pEnd || uiValue < uiLeast || uiValue > uiDefault)
        return uiDefault;
    return uiValue;
}

}  // namespace

// Touches no file: it fixes the bound, the clock and a fresh header in memory, and Open does the
// rest. The clock has to be set before InitHeader runs, since that stamps the creation time from
// it.
CSiteRuntimeInfoFile::CSiteRuntimeInfoFile(const std::string& strPath, CSiteConfigInfo* pSiteCfg,
                                           uint32_t uiExpireTime)
    : m_pSiteCfg(pSiteCfg),
      m_strPath(strPath),
      m_uiExpireTime(uiExpireTime),
      m_uiMaxStoreSize(BoundFromEnvironment()),
      m_pfnNow(NowSeconds) {
    InitHeader();
}

CSiteRuntimeInfoFile::~CSiteRuntimeInfoFile() {
    Close();
}

// Resets the header in memory only; WriteHeaderInfo must follow for the file to change. Zeroing
// the structure empties both lists, because 0 is the null link, and also ends the identity with a
// null byte, as the copy below stops at SRI_SITE_IDENTIFY_MAX_LEN.
void CSiteRuntimeInfoFile::InitHeader() {
    m_uiFileFmtVersion = SRI_FILE_FMT_VERSION;
    m_uiFileCreatedTime = m_pfnNow ? m_pfnNow() : NowSeconds();
    std::memset(&m_stHeaderInfo, 0, sizeof(m_stHeaderInfo));
    m_stHeaderInfo.uiHeaderSize = SRI_HEADER_INFO_SIZE;
    if (m_pSiteCfg != nullptr) {
        const std::string& strId = m_pSiteCfg->GetSiteIdentify();
        std::memcpy(m_stHeaderInfo.szSiteIdentify, strId.data(),
                    std::min<size_t>(strId.size(), SRI_SITE_IDENTIFY_MAX_LEN));
        m_stHeaderInfo.uiVersion = m_pSiteCfg->GetVersion();
    }
    m_stHeaderInfo.uiBlockSize = SRI_BLOCK_DATA_SIZE;
}

// Returns 0 at once when already open. A new file gets a header, an existing one is judged by
// NeedsTruncate and either kept as it is or emptied. Nodes are not loaded here; that is
// LoadAllNodeRuntimeInfo's work.
int CSiteRuntimeInfoFile::Open() {
    if (IsOpen()) return 0;
    auto pHandle = std::unique_ptr<ACE_FILE_IO>(new (std::nothrow) ACE_FILE_IO());
    if (!pHandle) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) Defensive code check, m_pTargetFileHandle is NULL<CSiteRuntimeInfoFile::Open>");
        return -1;
    }
    // Must be asked before the open call, because O_CREAT makes the file and it would then exist
    // in every case.
    bool bExists = kitholm::FileExists(m_strPath);
    int fd = kitholm::OpenFile(m_strPath, O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        KH_LOG(LOG_LEVEL_ERR, "(PM) Open %s failed<CSiteRuntimeInfoFile::Open>", m_strPath.c_str());
        return -1;
    }
    pHandle->set_handle(fd);
    m_pTargetFileHandle = std::move(pHandle);
    // The size has to be known before the header is read: HeaderLooksSound checks the links
    // against it, and with a size of 0 every link other than 0 would be rejected.
    m_uiFileSize = static_cast<uint64_t>(st.st_size);

    const char* szPath = m_strPath.c_str();
    if (!bExists) {
        KH_LOG(LOG_LEVEL_STA, "(PM) Try to write header info to %s <CSiteRuntimeInfoFile::Open>",
               szPath);
        InitHeader();
        if (WriteHeaderInfo() != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) Write header info to %s failed<CSiteRuntimeInfoFile::Open>",
                   szPath);
            return -1;
        }
        return 0;
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s already exist, try to read header info<CSiteRuntimeInfoFile::Open>", szPath);
    if (!NeedsTruncate()) return 0;
    // With startup type 1 NeedsTruncate answers true only for a header it could not read, so this
    // branch fails the open and leaves the contents of such a file alone.
    if (m_pSiteCfg != nullptr && m_pSiteCfg->GetStartupType() == 1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) sri file need truncate, but currently is running in backup mode "
               "<CSiteRuntimeInfoFile::Open>");
        return -1;
    }
    return Truncate();
}

// Decides whether the stored tree can still be used, and fills the header members from the file on
// the way. An existing but empty file counts as unreadable, since ReadAt treats the end of the
// file as a failure, and so it is given a new header.
bool CSiteRuntimeInfoFile::NeedsTruncate() {
    const char* szPath = m_strPath.c_str();
    if (ReadHeaderInfo() != 0) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Read %s header info failed, try to re-write header info"
               "<CSiteRuntimeInfoFile::Open>",
               szPath);
        return true;
    }
    // With startup type 1 a readable header is enough: neither age nor identity nor version is
    // looked at, so the contents are kept.
    if (m_pSiteCfg != nullptr && m_pSiteCfg->GetStartupType() == 1) return false;
    uint32_t uiNow = m_pfnNow();
    KH_LOG(LOG_LEVEL_STA,
           "(PM) FileCreatedTime is %u, current time is %u <CSiteRuntimeInfoFile::Open>",
           m_uiFileCreatedTime, uiNow);
    // Both times are 32-bit counts compared unsigned: correct until 2106.
    uint32_t uiAge =
        uiNow >= m_uiFileCreatedTime ? uiNow - m_uiFileCreatedTime : m_uiFileCreatedTime - uiNow;
    // The age is the distance between the two times in either direction, so a clock set far back
    // expires the file too. Created at 1000, read at 400 with an expiry of 600, the age is 600 and
    // the file is dropped. An expiry of 0 drops every file.
    if (uiAge >= m_uiExpireTime) {
        KH_LOG(LOG_LEVEL_STA, "(PM) File is expired, %s <CSiteRuntimeInfoFile::Open>", szPath);
        return true;
    }
    std::string strLocalId = m_pSiteCfg ? m_pSiteCfg->GetSiteIdentify() : std::string();
    uint32_t uiLocalVersion = m_pSiteCfg ? m_pSiteCfg->GetVersion() : 0;
    KH_LOG(LOG_LEVEL_STA, "(PM) PSRInfo in data file is %s %u <CSiteRuntimeInfoFile::Open>",
           m_stHeaderInfo.szSiteIdentify, m_stHeaderInfo.uiVersion);
    KH_LOG(LOG_LEVEL_STA, "(PM) Local PSRInfo is %s %u <CSiteRuntimeInfoFile::Open>",
           strLocalId.c_str(), uiLocalVersion);
    // The header keeps at most 128 characters of the identity.
    if (strLocalId.size() > SRI_SITE_IDENTIFY_MAX_LEN) strLocalId.resize(SRI_SITE_IDENTIFY_MAX_LEN);
    // The version has to be equal, so a lower local version discards the store just as a higher
    // one does.
    return !siftery_rules::EqualNoCase(m_stHeaderInfo.szSiteIdentify, strLocalId) ||
           m_stHeaderInfo.uiVersion != uiLocalVersion;
}

// Drops all stored nodes and starts again with an empty header. Offsets held by handles made
// earlier mean nothing afterwards, so it belongs to opening, before any node is loaded.
int CSiteRuntimeInfoFile::Truncate() {
    const char* szPath = m_strPath.c_str();
    KH_LOG(LOG_LEVEL_STA, "(PM) File %s need truncate <CSiteRuntimeInfoFile::Open>", szPath);
    if (::ftruncate(m_pTargetFileHandle->get_handle(), 0) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Write header info to %s failed, when truncate file "
               "<CSiteRuntimeInfoFile::Open>",
               szPath);
        return -1;
    }
    // WriteAt only ever raises the recorded size, so it has to be brought to 0 by hand or offsets
    // of the old contents would still pass as valid blocks.
    m_uiFileSize = 0;
    KH_LOG(LOG_LEVEL_STA, "(PM) Try to write header info to %s <CSiteRuntimeInfoFile::Open>",
           szPath);
    // Also renews the creation time, so the age used by the expiry check counts from this point.
    InitHeader();
    if (WriteHeaderInfo() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Write header info to %s failed, when truncate file "
               "<CSiteRuntimeInfoFile::Open>",
               szPath);
        return -1;
    }
    return 0;
}

// Nothing needs flushing here, because each change of the lists writes its block headers and the
// file header as it is made. A second call does nothing.
void CSiteRuntimeInfoFile::Close() {
    if (m_pTargetFileHandle) {
        m_pTargetFileHandle->close();
        m_pTargetFileHandle.reset();
    }
}

// Reads exactly uiLen bytes or fails. Short reads are continued and interrupted calls repeated,
// while reaching the end of the file is a failure, after which pData may be partly filled. The
// offset is passed with each call, so the descriptor's file position is neither used nor moved.
int CSiteRuntimeInfoFile::ReadAt(uint64_t uiOffset, void* pData, uint32_t uiLen) {
    if (!IsOpen()) return -1;
    auto* p = static_cast<char*>(pData);
    uint32_t uiDone = 0;
    while (uiDone < uiLen) {
        ssize_t n = ::pread(m_pTargetFileHandle->get_handle(), p + uiDone, uiLen - uiDone,
                            static_cast<off_t>(uiOffset + uiDone));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        uiDone += static_cast<uint32_t>(n);
    }
    return 0;
}

// The counterpart of ReadAt, refusing a write that would end past the 32-bit limit. If it fails
// midway, some bytes may already be in the file, but m_uiFileSize keeps its old value.
int CSiteRuntimeInfoFile::WriteAt(uint64_t uiOffset, const void* pData, uint32_t uiLen) {
    if (!IsOpen() || uiOffset + uiLen > kMaxFileSize) return -1;
    auto* p = static_cast<const char*>(pData);
    uint32_t uiDone = 0;
    while (uiDone < uiLen) {
        ssize_t n = ::pwrite(m_pTargetFileHandle->get_handle(), p + uiDone, uiLen - uiDone,
                             static_cast<off_t>(uiOffset + uiDone));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        uiDone += static_cast<uint32_t>(n);
    }
    if (uiOffset + uiLen > m_uiFileSize) m_uiFileSize = uiOffset + uiLen;
    return 0;
}

// True for the start of a block that lies wholly inside the file. The first test keeps the
// subtraction from wrapping below zero and also rules out 0, which leaves 0 free as the null link.
// The end is summed in 64 bits, as an offset near the 32-bit limit would wrap.
bool CSiteRuntimeInfoFile::IsValidBlockOffset(uint32_t uiOffset) const {
    return uiOffset >= SRI_FILE_HEADER_SIZE &&
           (uiOffset - SRI_FILE_HEADER_SIZE) % SRI_BLOCK_SIZE == 0 &&
           static_cast<uint64_t>(uiOffset) + SRI_BLOCK_SIZE <= m_uiFileSize;
}

// Offsets come from links stored in the file, so each is checked before it is followed.
int CSiteRuntimeInfoFile::ReadBlockHeader(uint32_t uiOffset, stSriBlockHeader_t* pHeader) {
    if (!IsValidBlockOffset(uiOffset)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s block offset %u is not a block of the file<CSiteRuntimeInfoFile::"
               "ReadBlockHeader>",
               m_strPath.c_str(), uiOffset);
        return -1;
    }
    return ReadAt(uiOffset, pHeader, sizeof(*pHeader));
}

// Does not check the offset as ReadBlockHeader does: RequireEmptyBlock writes the header of a new
// block at the end of the file, where no valid block exists yet. Callers check links taken from
// the file themselves.
int CSiteRuntimeInfoFile::WriteBlockHeader(uint32_t uiOffset, const stSriBlockHeader_t* pHeader) {
    return WriteAt(uiOffset, pHeader, sizeof(*pHeader));
}

// Judges m_stHeaderInfo, so the candidate must already be stored there. Only the sizes and the
// ends of the two lists are tested; links between blocks are checked when they are followed.
bool CSiteRuntimeInfoFile::HeaderLooksSound() const {
    const stSriHeaderInfo_t& h = m_stHeaderInfo;
    if (h.uiHeaderSize != SRI_HEADER_INFO_SIZE || h.uiBlockSize != SRI_BLOCK_DATA_SIZE)
        return false;
    for (uint32_t uiLink : {h.uiFreeHead, h.uiFreeTail, h.uiFirstNode, h.uiLastNode})
        if (uiLink != 0 && !IsValidBlockOffset(uiLink)) return false;
    // Either list is empty at both ends or at neither.
    return (h.uiFirstNode == 0) == (h.uiLastNode == 0) &&
           (h.uiFreeHead == 0) == (h.uiFreeTail == 0);
}

// The file starts with the format version at 0, the creation time at 4 and the header structure at
// 8, all raw bytes of memory. The members change only if everything is read and accepted; on
// failure they keep their former values. An older format version is refused, a newer one passes if
// its sizes and links fit.
int CSiteRuntimeInfoFile::ReadHeaderInfo() {
    if (!IsOpen()) return -1;
    const char* szPath = m_strPath.c_str();
    uint32_t uiVersion = 0, uiCreated = 0;
    if (ReadAt(0, &uiVersion, 4) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s read m_uiFileFmtVersion failed<CSiteRuntimeInfoFile::ReadHeaderInfo>",
               szPath);
        return -1;
    }
    if (ReadAt(4, &uiCreated, 4) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s read m_iFileCreatedTime failed<CSiteRuntimeInfoFile::ReadHeaderInfo>",
               szPath);
        return -1;
    }
    if (uiVersion < SRI_FILE_FMT_VERSION) return -1;
    stSriHeaderInfo_t stHeader;
    if (ReadAt(8, &stHeader, sizeof(stHeader)) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s read m_stHeaderInfo failed<CSiteRuntimeInfoFile::ReadHeaderInfo>", szPath);
        return -1;
    }
    // HeaderLooksSound works on the member, so the header read is put in place for the check and
    // the former one kept to be restored.
    stSriHeaderInfo_t stKept = m_stHeaderInfo;
    m_stHeaderInfo = stHeader;
    // The stored identity need not end in a null byte, and it is used as a string later.
    m_stHeaderInfo.szSiteIdentify[SRI_SITE_IDENTIFY_MAX_LEN] = '\0';
    if (!HeaderLooksSound()) {
        m_stHeaderInfo = stKept;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s header info is damaged<CSiteRuntimeInfoFile::ReadHeaderInfo>", szPath);
        return -1;
    }
    m_uiFileFmtVersion = uiVersion;
    m_uiFileCreatedTime = uiCreated;
    return 0;
}

// Writes version, creation time and structure in one piece at offset 0, in the layout
// ReadHeaderInfo expects. The version written is the one of this code, whatever was read before.
int CSiteRuntimeInfoFile::WriteHeaderInfo() {
    if (!IsOpen()) return -1;
    char buf[SRI_FILE_HEADER_SIZE];
    uint32_t uiVersion = SRI_FILE_FMT_VERSION;
    std::memcpy(buf, &uiVersion, 4);
    std::memcpy(buf + 4, &m_uiFileCreatedTime, 4);
    std::memcpy(buf + 8, &m_stHeaderInfo, sizeof(m_stHeaderInfo));
    if (WriteAt(0, buf, sizeof(buf)) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s seek to file header failed<CSiteRuntimeInfoFile::WriteHeaderInfo>",
               m_strPath.c_str());
        return -1;
    }
    m_uiFileFmtVersion = uiVersion;
    return 0;
}

// Gives the handle one more block: the first block of a new node, or the next segment of a node
// that already has some. A freed chain is preferred, otherwise the file grows by one block. In an
// empty store the first node gets the block right after the header and is both first and last; a
// second node gets the next block, points back at the first, and becomes last.
int CSiteRuntimeInfoFile::RequireEmptyBlock(CNodeRuntimeInfoFileIO* pNodeInfoIO) {
    if (pNodeInfoIO == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeInfoIO is NULL<CSiteRuntimeInfoFile::"
               "RequireEmptyBlock>");
        return -1;
    }
    if (!IsOpen()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, TargetFile is not opened<CSiteRuntimeInfoFile::"
               "RequireEmptyBlock>");
        return -1;
    }
    // A working copy: the member and the header on disk change only at the end, so a failure
    // before that leaves the list ends as they were.
    stSriHeaderInfo_t stHeader = m_stHeaderInfo;
    stSriBlockHeader_t stEmpty = {};
    // Because freed blocks come first, a store that has reached its bound can still take nodes
    // once others were destroyed.
    bool bFromFreeList = stHeader.uiFreeHead != 0;
    uint32_t uiNew = 0;
    if (bFromFreeList) {
        uiNew = stHeader.uiFreeHead;
        if (!IsValidBlockOffset(uiNew)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to uiNewSegmentOffset %ld <CSiteRuntimeInfoFile::"
                   "RequireEmptyBlock>",
                   static_cast<long>(uiNew));
            return -1;
        }
        // The old header is needed for two links that the new one replaces: the next freed chain
        // and the remaining segments of this one.
        if (ReadBlockHeader(uiNew, &stEmpty) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't read empty segment's header info<CSiteRuntimeInfoFile::"
                   "RequireEmptyBlock>");
            return -1;
        }
        // The rest of the freed chain and the next freed chain are links from the file.
        if ((stEmpty.uiNextSegment != 0 && !IsValidBlockOffset(stEmpty.uiNextSegment)) ||
            (stHeader.uiFreeHead != stHeader.uiFreeTail && stEmpty.m_uiNextBlockOffset != 0 &&
             !IsValidBlockOffset(stEmpty.m_uiNextBlockOffset))) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't read empty segment's header info<CSiteRuntimeInfoFile::"
                   "RequireEmptyBlock>");
            return -1;
        }
        if (stHeader.uiFreeHead == stHeader.uiFreeTail) {
            stHeader.uiFreeHead = stHeader.uiFreeTail = 0;
        } else {
            stHeader.uiFreeHead = stEmpty.m_uiNextBlockOffset;
            // The two ends must be 0 together, or HeaderLooksSound would refuse the file at the
            // next open.
            if (stHeader.uiFreeHead == 0) stHeader.uiFreeTail = 0;
        }
    } else {
        // Whole blocks only, even after a torn end.
        uint64_t uiEnd =
            m_uiFileSize < SRI_FILE_HEADER_SIZE ? uint64_t{SRI_FILE_HEADER_SIZE} : m_uiFileSize;
        // Rounds up to whole blocks. With header size H and block size B, a file of H + 2B + 5
        // bytes counts as 3 blocks, so the new one starts at H + 3B and does not overlap the torn
        // piece.
        uint64_t uiBlocks = (uiEnd - SRI_FILE_HEADER_SIZE + SRI_BLOCK_SIZE - 1) / SRI_BLOCK_SIZE;
        uint64_t uiAt = SRI_FILE_HEADER_SIZE + uiBlocks * SRI_BLOCK_SIZE;
        if (uiAt + SRI_BLOCK_SIZE > m_uiMaxStoreSize) {
            // Set when a block is refused for size, here or at the 32-bit limit, and not for a
            // failed read or write, so the two kinds of failure can be told apart.
            m_bBoundRefused = true;
            // The tree makes room (or fails the expansion with its own line).
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) the store %s has reached its bound of %llu bytes: no block is added "
                   "at %llu <CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   m_strPath.c_str(), static_cast<unsigned long long>(m_uiMaxStoreSize),
                   static_cast<unsigned long long>(uiAt));
            return -1;
        }
        if (uiAt + SRI_BLOCK_SIZE > kMaxFileSize) {
            m_bBoundRefused = true;
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) the store %s is full: a block at %llu would pass its 32-bit offsets "
                   "<CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   m_strPath.c_str(), static_cast<unsigned long long>(uiAt));
            return -1;
        }
        uiNew = static_cast<uint32_t>(uiAt);
    }

    stSriBlockHeader_t stNew = {};
    // A segment count of 0 marks a handle that has no block yet. Only this first block joins the
    // list of nodes; later segments keep both node links at 0 and are reached through the segment
    // links.
    if (pNodeInfoIO->m_stCurHeader.uiSegmentNum == 0) {
        stNew.uiSegmentNum = 1;
        stNew.m_uiPriorBlockOffset = stHeader.uiLastNode;
        stNew.m_uiNextBlockOffset = 0;
        stHeader.uiLastNode = uiNew;
        pNodeInfoIO->m_uiStartOffset = uiNew;
        pNodeInfoIO->m_stCurHeader.uiSegmentNum = 1;
    } else {
        stNew.uiSegmentNum = pNodeInfoIO->m_stCurHeader.uiSegmentNum + 1;
    }
    // LoadAllNodeRuntimeInfo takes a block with a prior segment for a continuation and refuses it
    // as the start of a node.
    stNew.uiPriorSegment = pNodeInfoIO->m_uiCurSegmentFileOffset;
    // The free list links chains, not single blocks. When a node of three blocks was freed and its
    // first block is taken here, the link to the second is kept, so the other two move along with
    // it instead of being lost.
    stNew.uiNextSegment = bFromFreeList ? stEmpty.uiNextSegment : 0;

    // The block's own header is written before any neighbour or the file header points to it, so a
    // link does not lead to a block whose header is still old.
    if (WriteBlockHeader(uiNew, &stNew) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't seek to uiNewSegmentOffset %ld <CSiteRuntimeInfoFile::"
               "RequireEmptyBlock>",
               static_cast<long>(uiNew));
        return -1;
    }
    if (!bFromFreeList) {
        // Only the block's header has been written so far. Extending the file to the full block
        // makes the offset pass IsValidBlockOffset, and the added bytes read as zeros.
        if (::ftruncate(m_pTargetFileHandle->get_handle(),
                        static_cast<off_t>(uiNew) + SRI_BLOCK_SIZE) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) truncate file to %u failed<CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   uiNew + SRI_BLOCK_SIZE);
            return -1;
        }
        // WriteAt has raised the size only to the end of the block header, so the rest of the
        // block is added here.
        if (m_uiFileSize < uint64_t{uiNew} + SRI_BLOCK_SIZE)
            m_uiFileSize = uint64_t{uiNew} + SRI_BLOCK_SIZE;
    }

    // Holds only for a new node that is not the first: the node that was last now has to point
    // forward to it. The header is read and written back whole, so its segment links survive.
    if (stNew.m_uiPriorBlockOffset != 0) {
        stSriBlockHeader_t stPrior;
        if (!IsValidBlockOffset(stNew.m_uiPriorBlockOffset)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to NewSegmentHeaderInfo.uiPriorBlockOffset %ld "
                   "<CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   static_cast<long>(stNew.m_uiPriorBlockOffset));
            return -1;
        }
        if (ReadBlockHeader(stNew.m_uiPriorBlockOffset, &stPrior) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't read prior node block's header info<CSiteRuntimeInfoFile::"
                   "RequireEmptyBlock>");
            return -1;
        }
        stPrior.m_uiNextBlockOffset = uiNew;
        if (WriteBlockHeader(stNew.m_uiPriorBlockOffset, &stPrior) != 0) return -1;
    }

    if (stNew.uiPriorSegment != 0) {
        // The handle's copy of its block header may predate a node-list change
        // (a node appended after this one rewrote its first block's links):
        // change only the segment link of what the file holds now.
        stSriBlockHeader_t stCur;
        if (ReadBlockHeader(stNew.uiPriorSegment, &stCur) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to pNodeInfoIO->m_uiCurSegmentFileOffset %ld "
                   "<CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   static_cast<long>(stNew.uiPriorSegment));
            return -1;
        }
        stCur.uiNextSegment = uiNew;
        if (WriteBlockHeader(stNew.uiPriorSegment, &stCur) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to pNodeInfoIO->m_uiCurSegmentFileOffset %ld "
                   "<CSiteRuntimeInfoFile::RequireEmptyBlock>",
                   static_cast<long>(stNew.uiPriorSegment));
            return -1;
        }
        // Brings the handle's copy up to date, including node links that changed on disk since it
        // was read.
        pNodeInfoIO->m_stCurHeader = stCur;
    }

    // The list was empty, so the node just added is its first as well as its last.
    if (stHeader.uiFirstNode == 0) stHeader.uiFirstNode = stHeader.uiLastNode;
    m_stHeaderInfo = stHeader;
    return WriteHeaderInfo();
}

// Makes a handle for a new node together with its first block, or returns null. The caller owns
// the handle.
std::unique_ptr<CNodeRuntimeInfoFileIO> CSiteRuntimeInfoFile::CreateNodeRuntimeInfoIO() {
    // The file size is only a provisional start: RequireEmptyBlock replaces it with the offset of
    // the block it picks, which may be a reused one in the middle of the file. Init therefore has
    // to wait until the block exists.
    auto pIO = std::unique_ptr<CNodeRuntimeInfoFileIO>(
        new (std::nothrow) CNodeRuntimeInfoFileIO(this, static_cast<uint32_t>(m_uiFileSize)));
    if (!pIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check,can't create pNewNodeInfoIO "
               "<CSiteRuntimeInfoFile::CreateNodeRuntimeInfoIO>");
        return nullptr;
    }
    if (RequireEmptyBlock(pIO.get()) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't require new empty block for pNewNodeInfoIO "
               "<CSiteRuntimeInfoFile::CreateNodeRuntimeInfoIO>");
        return nullptr;
    }
    if (pIO->Init() != 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) pNewNodeInfoIO->Init() failed <CSiteRuntimeInfoFile::CreateNodeRuntimeInfoIO>");
        return nullptr;
    }
    return pIO;
}

// Takes the node out of the list of nodes and puts its chain at the head of the free list. With
// nodes A, B and C, destroying B makes A point to C and C back to A. Only B's first block is
// rewritten, so the cost does not depend on the length of the chain, and the file does not shrink.
// The handle stays the caller's to free.
int CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO(CNodeRuntimeInfoFileIO* pIO) {
    if (pIO == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeInfoIO is NULL<CSiteRuntimeInfoFile::"
               "DestroyNodeRuntimeInfoIO>");
        return -1;
    }
    if (!IsOpen()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, TargetFile is not opened<CSiteRuntimeInfoFile::"
               "DestroyNodeRuntimeInfoIO>");
        return -1;
    }
    stSriHeaderInfo_t stHeader = m_stHeaderInfo;
    const uint32_t uiStart = pIO->m_uiStartOffset;
    if (pIO->GotoPos(0) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't go to 0 position <CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO>");
        return -1;
    }
    // The node-list links come from the file, not from the handle's copy: a
    // node appended after this one changed them on disk.
    stSriBlockHeader_t stFirst;
    if (ReadBlockHeader(uiStart, &stFirst) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't go to 0 position <CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO>");
        return -1;
    }
    const uint32_t uiPrior = stFirst.m_uiPriorBlockOffset;
    const uint32_t uiNext = stFirst.m_uiNextBlockOffset;
    if (uiPrior != 0) {
        stSriBlockHeader_t stPrior;
        if (!IsValidBlockOffset(uiPrior)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to pNodeInfoFileIO->m_uiPriorBlockOffset %ld "
                   "<CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO>",
                   static_cast<long>(uiPrior));
            return -1;
        }
        if (ReadBlockHeader(uiPrior, &stPrior) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't read prior node block's header info<CSiteRuntimeInfoFile::"
                   "DestroyNodeRuntimeInfoIO>");
            return -1;
        }
        stPrior.m_uiNextBlockOffset = uiNext;
        if (WriteBlockHeader(uiPrior, &stPrior) != 0) return -1;
    }
    if (uiNext != 0) {
        stSriBlockHeader_t stNext;
        if (!IsValidBlockOffset(uiNext)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't seek to pNodeInfoFileIO->m_uiNextBlockOffset %ld "
                   "<CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO>",
                   static_cast<long>(uiNext));
            return -1;
        }
        if (ReadBlockHeader(uiNext, &stNext) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't read next node block's header info<CSiteRuntimeInfoFile::"
                   "DestroyNodeRuntimeInfoIO>");
            return -1;
        }
        stNext.m_uiPriorBlockOffset = uiPrior;
        if (WriteBlockHeader(uiNext, &stNext) != 0) return -1;
    }
    stFirst.m_uiPriorBlockOffset = 0;
    // The same field has two uses: in the list of nodes it leads to the next node, in the free
    // list to the next freed chain.
    stFirst.m_uiNextBlockOffset = stHeader.uiFreeHead;
    if (WriteBlockHeader(uiStart, &stFirst) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't seek to pNodeInfoFileIO->m_uiStartOffset %ld "
               "<CSiteRuntimeInfoFile::DestroyNodeRuntimeInfoIO>",
               static_cast<long>(uiStart));
        return -1;
    }
    pIO->m_stCurHeader = stFirst;
    stHeader.uiFreeHead = uiStart;
    // Chains are added only at the head, so the tail is set just when the list was empty.
    // RequireEmptyBlock also takes from the head, which means the chain freed last is reused
    // first.
    if (stHeader.uiFreeTail == 0) stHeader.uiFreeTail = uiStart;
    // If the node was at an end, its neighbour takes that place; for the only node both ends
    // become 0.
    if (stHeader.uiFirstNode == uiStart) stHeader.uiFirstNode = uiNext;
    if (stHeader.uiLastNode == uiStart) stHeader.uiLastNode = uiPrior;
    m_stHeaderInfo = stHeader;
    return WriteHeaderInfo();
}

// Walks the list of nodes from the first and has the tree rebuild each one from its handle, in the
// order of the list. The walk ends with -1 at the first damaged link or failed node, and the nodes
// rebuilt until then stay with the tree. An empty store gives 0.
int CSiteRuntimeInfoFile::LoadAllNodeRuntimeInfo(CSiteRuntimeInfo* pSiteRuntimeInfo) {
    if (pSiteRuntimeInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pSiteRuntimeInfo is NULL<CSiteRuntimeInfoFile::"
               "LoadAllNodeRuntimeInfo>");
        return -1;
    }
    if (!IsOpen()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, Target file is not opened<CSiteRuntimeInfoFile::"
               "LoadAllNodeRuntimeInfo>");
        return -1;
    }
    // A list longer than the file has blocks is a loop.
    const uint64_t uiMaxNodes = m_uiFileSize > SRI_FILE_HEADER_SIZE
                                    ? (m_uiFileSize - SRI_FILE_HEADER_SIZE) / SRI_BLOCK_SIZE
                                    : 0;
    uint64_t uiCount = 0;
    uint32_t uiPrev = 0;
    uint32_t uiBlock = m_stHeaderInfo.uiFirstNode;
    while (uiBlock != 0) {
        // Each node needs at least one block, so in a file of five blocks a sixth step proves a
        // loop. Without the count such a loop would never end.
        if (++uiCount > uiMaxNodes || !IsValidBlockOffset(uiBlock)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't seek to posotion %u <CSiteRuntimeInfoFile::LoadAllNodeRuntimeInfo>",
                   uiBlock);
            return -1;
        }
        auto pIO = std::unique_ptr<CNodeRuntimeInfoFileIO>(
            new (std::nothrow) CNodeRuntimeInfoFileIO(this, uiBlock));
        if (!pIO || pIO->Init() != 0) return -1;
        const stSriBlockHeader_t& stFirst = pIO->GetCurHeader();
        // A first block that does not point back at its predecessor is not in this list.
        if (stFirst.m_uiPriorBlockOffset != uiPrev || stFirst.uiPriorSegment != 0) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) %s node list is damaged at %u<CSiteRuntimeInfoFile::LoadAllNodeRuntimeInfo>",
                m_strPath.c_str(), uiBlock);
            return -1;
        }
        // Both values must be taken before the handle is moved into the tree, because stFirst
        // refers to a header inside it.
        uiPrev = uiBlock;
        uiBlock = stFirst.m_uiNextBlockOffset;
        if (pSiteRuntimeInfo->RebuildNodeRuntimeInstanceByIOObject(std::move(pIO)) == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) RebuildNodeRuntimeInstanceByIOObject failed<CSiteRuntimeInfoFile::"
                   "LoadAllNodeRuntimeInfo>");
            return -1;
        }
    }
    // Catches a list that stops too early, for example at a link wrongly set to 0: the last node
    // visited is then not the one the header names. For an empty list both are 0.
    if (uiPrev != m_stHeaderInfo.uiLastNode) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s node list is damaged at %u<CSiteRuntimeInfoFile::LoadAllNodeRuntimeInfo>",
               m_strPath.c_str(), uiPrev);
        return -1;
    }
    return 0;
}

}  // namespace siftery
