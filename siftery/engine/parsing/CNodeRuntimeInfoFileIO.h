#pragma once
// One runtime node's storage handle: reads and writes the node's record
// through its chain of blocks in the site's runtime store. Created by the
// store (a new node, or the load at open), owned by the node.
//
// Threads: the parsing worker, or the program's node reads under the site
// lock; the connector's open during the rebuild. No lock of its own.

#include <cstdint>

#include "stNodeRuntimeInfo.h"

namespace siftery {

class CSiteRuntimeInfoFile;
class CNodeRuntimeInfo;

// The 20-byte header in front of every block's data area (file layout,
// little-endian on disk as in memory here).
struct stSriBlockHeader_t {
    uint32_t uiSegmentNum;
    uint32_t m_uiPriorBlockOffset;  // node list, first blocks only
    uint32_t m_uiNextBlockOffset;   // node list or free list, first blocks only
    uint32_t uiPriorSegment;
    uint32_t uiNextSegment;
};
static_assert(sizeof(stSriBlockHeader_t) == 20, "stSriBlockHeader_t");

class CNodeRuntimeInfoFileIO {
public:
    // uiStartOffset: the node's first block, or the place a new node starts from.
    CNodeRuntimeInfoFileIO(CSiteRuntimeInfoFile* pOwner, uint32_t uiStartOffset);
    CNodeRuntimeInfoFileIO(const CNodeRuntimeInfoFileIO&) = delete;
    CNodeRuntimeInfoFileIO& operator=(const CNodeRuntimeInfoFileIO&) = delete;

    // Reads the first block's header and goes to position 0. 0 or -1.
    int Init();
    int GotoPos(uint32_t uiPos);
    int GotoPriorSegment();
    // Requires a new block when the chain ends here.
    int GotoNextSegment();
    // At the current position, across blocks; the position ends after the last byte.
    int WriteData(const void* pData, uint32_t uiLen);
    int ReadData(void* pData, uint32_t uiLen);
    // The status triple (status, children in memory, expand result) at position 0.
    int WriteNodeInfo(const CNodeRuntimeInfo* pNode);
    int WriteNodeInfo(const stNodeRuntimeInfo_t* pInfo);
    int ReadNodeInfo(stNodeRuntimeInfo_t* pInfo);

    uint32_t GetStartOffset() const { return m_uiStartOffset; }
    uint32_t GetCurPos() const { return m_uiCurPos; }
    const stSriBlockHeader_t& GetCurHeader() const { return m_stCurHeader; }

private:
    friend class CSiteRuntimeInfoFile;

    CSiteRuntimeInfoFile* m_pOwner;
    uint32_t m_uiCurPos = 0;
    uint32_t m_uiStartOffset;
    stSriBlockHeader_t m_stCurHeader = {};
    uint32_t m_uiCurSegmentStart = 0;
    uint32_t m_uiCurSegmentDataFileOffset = 0;
    uint32_t m_uiCurSegmentFileOffset = 0;
};

}  // namespace siftery
