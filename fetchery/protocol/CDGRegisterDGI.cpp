/*
 * Moves a file's registration between its fields and the tags: 1 to 5 hold the key, name, two size
 * parts and block count, and the block hashes follow from tag 6 on. The count must be handled
 * before the hashes, since GetHashCount takes the loop length from it.
 */
#include "CDGRegisterDGI.h"

#include <cstring>

void CDGRegisterDGI::Clear() {
    memset(DGI, 0, sizeof(DGI));
    memset(FileName, 0, sizeof(FileName));
    FileSizeGB = 0;
    FileSizeB = 0;
    BlockCount = 0;
    memset(BlockSHA, 0, sizeof(BlockSHA));
}

int CDGRegisterDGI::Parse() {
    if (ParseBin(1, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (ParseText(2, FileName, sizeof(FileName) - 1, "FileName") != 0) return -1;
    if (ParseUInt(3, FileSizeGB, "FileSizeGB") != 0) return -1;
    if (ParseUInt(4, FileSizeB, "FileSizeB") != 0) return -1;
    if (ParseUInt(5, BlockCount, "BlockCount") != 0) return -1;
    // BlockCount keeps the received number even above 128. With 200, only 128 hashes are read,
    // under tags 6 to 133.
    for (uint32_t i = 0; i < GetHashCount(); ++i) {
        // Set anew for each hash, because the call gets its address and may change it.
        uint32_t uiSize = DG_SHA_SIZE;
        if (m_Msg.GetStrValueByTag(6 + i, &uiSize, BlockSHA[i]) != 0) {
            SetErrorText("Parsing BlockSHA[%u/%u] failed", i, BlockCount);
            return -1;
        }
    }
    return 0;
}

int CDGRegisterDGI::Build() {
    if (BuildBin(1, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (BuildText(2, FileName, sizeof(FileName) - 1, "FileName") != 0) return -1;
    if (BuildUInt(3, FileSizeGB, "FileSizeGB") != 0) return -1;
    if (BuildUInt(4, FileSizeB, "FileSizeB") != 0) return -1;
    if (BuildUInt(5, BlockCount, "BlockCount") != 0) return -1;
    // With a BlockCount of 3 the hashes go out under tags 6, 7 and 8.
    for (uint32_t i = 0; i < GetHashCount(); ++i) {
        if (m_Msg.SetTagValue(6 + i, DG_SHA_SIZE, BlockSHA[i]) != 0) {
            SetErrorText("Build BlockSHA[%u/%u] failed", i, BlockCount);
            return -1;
        }
    }
    return 0;
}
