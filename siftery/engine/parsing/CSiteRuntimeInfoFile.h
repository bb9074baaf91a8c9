#pragma once
// One site's runtime store (".sri", ".bsri" in backup mode): a fixed header
// naming the site, its rule-file Version and the file's creation time,
// followed by fixed-size blocks. Each runtime node owns a chain of blocks
// holding its record; the nodes' first blocks form a doubly linked node
// list, destroyed nodes' chains a free list that is reused before the file
// grows.
//
// The file is outside input: every link read from it is checked to name a
// block inside the file before it is followed, and every walk is bounded by
// the number of blocks, so a damaged file is refused rather than looped on.
//
// Threads: opened and loaded by the connector's open on the process thread,
// then used by the parsing worker and the program's node reads under the
// site lock. No lock of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "CNodeRuntimeInfoFileIO.h"

class ACE_FILE_IO;
class CSiteConfigInfo;

namespace siftery {

class CSiteRuntimeInfo;

enum : uint32_t {
    SRI_FILE_FMT_VERSION = 2,
    SRI_HEADER_INFO_SIZE = 4256,
    SRI_FILE_HEADER_SIZE = 4264,
    SRI_BLOCK_HEADER_SIZE = 20,
    SRI_BLOCK_DATA_SIZE = 4096,
    SRI_BLOCK_SIZE = SRI_BLOCK_HEADER_SIZE + SRI_BLOCK_DATA_SIZE,
    SRI_SITE_IDENTIFY_MAX_LEN = 128,
};

struct stSriHeaderInfo_t {
    uint32_t uiHeaderSize;
    char szSiteIdentify[SRI_SITE_IDENTIFY_MAX_LEN + 1];
    uint8_t Unused[3];
    uint32_t uiVersion;
    uint32_t uiFreeHead;
    uint32_t uiFreeTail;
    uint32_t uiFirstNode;
    uint32_t uiLastNode;
    uint32_t uiBlockSize;
    uint8_t Reserved[4096];
};
static_assert(sizeof(stSriHeaderInfo_t) == SRI_HEADER_INFO_SIZE, "stSriHeaderInfo_t");

class CSiteRuntimeInfoFile {
public:
    // The size past which the store takes no new block. A node is four
    // blocks (16 KiB): the sites' categories need a few MB, and a quarter of
    // a GiB holds some 16,000 nodes. Past it the tree makes room by letting
    // go of the song lists opened longest ago, and an expansion that still
    // finds none fails, keeping what it made, rather than one endless
    // category filling the site's store to its 4 GiB of 32-bit offsets.
    static constexpr uint64_t kMaxStoreSize = uint64_t{256} << 20;
    // The environment variable that lowers the bound (a count of bytes, at
    // least one node's worth), so that a run of the whole program reaches it
    // with a small site; a value above the bound, or not a number, is ignored.
    static constexpr const char* kMaxStoreSizeVariable = "SIFTERY_SRI_MAX_BYTES";

    // strPath: GBK path. pSiteCfg (not owned, may be null) gives the
    // SiteIdentify, Version and startup type (1: backup mode).
    // uiExpireTime: seconds after which an existing store is emptied.
    CSiteRuntimeInfoFile(const std::string& strPath, CSiteConfigInfo* pSiteCfg,
                         uint32_t uiExpireTime);
    virtual ~CSiteRuntimeInfoFile();
    CSiteRuntimeInfoFile(const CSiteRuntimeInfoFile&) = delete;
    CSiteRuntimeInfoFile& operator=(const CSiteRuntimeInfoFile&) = delete;

    // Creates, keeps or empties the file. 0 or -1.
    virtual int Open();
    virtual void Close();
    // A new handle whose node owns one new block at the end of the node list, or null.
    virtual std::unique_ptr<CNodeRuntimeInfoFileIO> CreateNodeRuntimeInfoIO();
    // Unlinks the node and puts its chain on the free list; the handle stays
    // with its owner. 0 or -1.
    virtual int DestroyNodeRuntimeInfoIO(CNodeRuntimeInfoFileIO* pNodeInfoIO);
    // Hands a handle for every stored node, in node-list order, to the tree. 0 or -1.
    virtual int LoadAllNodeRuntimeInfo(CSiteRuntimeInfo* pSiteRuntimeInfo);

    int ReadHeaderInfo();
    int WriteHeaderInfo();
    // Gives the handle's node one more block. 0 or -1.
    int RequireEmptyBlock(CNodeRuntimeInfoFileIO* pNodeInfoIO);

    bool IsOpen() const { return m_pTargetFileHandle != nullptr; }
    const std::string& GetPath() const { return m_strPath; }
    const stSriHeaderInfo_t& GetHeaderInfo() const { return m_stHeaderInfo; }
    uint32_t GetFileCreatedTime() const { return m_uiFileCreatedTime; }
    uint64_t GetFileSize() const { return m_uiFileSize; }
    // Seconds since 1970 as the format's 32 bits; tests move it.
    void SetTimeSource(uint32_t (*pfnNow)()) { m_pfnNow = pfnNow; }
    // The size past which the file does not grow (tests move it); freed
    // blocks are still reused past it.
    void SetMaxStoreSize(uint64_t uiMax) { m_uiMaxStoreSize = uiMax; }
    uint64_t GetMaxStoreSize() const { return m_uiMaxStoreSize; }
    // Set when a block was refused because the file may not grow (its bound
    // or its 32-bit offsets), until cleared: the tree then makes room.
    bool BoundRefused() const { return m_bBoundRefused; }
    void ClearBoundRefusal() { m_bBoundRefused = false; }

    // Block access for the handles: a block offset is valid when it names a
    // whole block inside the file. The reads refuse invalid offsets. 0 or -1.
    bool IsValidBlockOffset(uint32_t uiOffset) const;
    int ReadBlockHeader(uint32_t uiOffset, stSriBlockHeader_t* pHeader);
    int WriteBlockHeader(uint32_t uiOffset, const stSriBlockHeader_t* pHeader);
    int ReadAt(uint64_t uiOffset, void* pData, uint32_t uiLen);
    int WriteAt(uint64_t uiOffset, const void* pData, uint32_t uiLen);

private:
    void InitHeader();
    bool HeaderLooksSound() const;
    bool NeedsTruncate();
    int Truncate();

    CSiteConfigInfo* m_pSiteCfg;
    uint32_t m_uiFileFmtVersion = SRI_FILE_FMT_VERSION;
    // The format keeps it as a signed 32-bit count; it is compared unsigned so
    // that it keeps working past 2038.
    uint32_t m_uiFileCreatedTime = 0;
    std::string m_strPath;
    std::unique_ptr<ACE_FILE_IO> m_pTargetFileHandle;
    stSriHeaderInfo_t m_stHeaderInfo;
    uint32_t m_uiExpireTime;
    uint64_t m_uiFileSize = 0;
    uint64_t m_uiMaxStoreSize = kMaxStoreSize;
    bool m_bBoundRefused = false;
    uint32_t (*m_pfnNow)();
};

}  // namespace siftery
