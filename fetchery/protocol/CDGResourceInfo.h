#pragma once
// The resource record of command 31: one nest item with the file name, size,
// block count and one hash item per block (at most 128). Failure texts go to
// the owning content. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGResourceInfo {
public:
    CDGResourceInfo() { Clear(); }
    // Empties the record (the empty flag set).
    void Clear();
    // Reads the first item with the tag, when there is one; a present record
    // clears the empty flag. BlockCount keeps the value sent; only the first
    // min(BlockCount, 128) hashes are held (GetHashCount).
    int ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner);
    int BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const;
    bool IsEmpty() const { return m_bEmpty; }
    uint32_t GetHashCount() const {
        return BlockCount < DG_MAX_BLOCK_COUNT ? BlockCount : DG_MAX_BLOCK_COUNT;
    }

    bool m_bEmpty = true;
    char FileName[200] = {};
    uint32_t FileSizeGB = 0;
    uint32_t FileSizeB = 0;
    uint32_t BlockCount = 0;
    uint8_t BlockSHA[DG_MAX_BLOCK_COUNT][DG_SHA_SIZE] = {};
};
