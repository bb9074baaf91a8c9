#pragma once
// The content of the DG command 10; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGRegisterDGI : public CDGMsgContent {
public:
    CDGRegisterDGI() : CDGMsgContent(10) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    // Hashes held: min(BlockCount, 128).
    uint32_t GetHashCount() const {
        return BlockCount < DG_MAX_BLOCK_COUNT ? BlockCount : DG_MAX_BLOCK_COUNT;
    }
    uint8_t DGI[DG_SHA_SIZE];
    char FileName[200];
    uint32_t FileSizeGB;
    uint32_t FileSizeB;
    uint32_t BlockCount;
    uint8_t BlockSHA[DG_MAX_BLOCK_COUNT][DG_SHA_SIZE];
};
