/*
 * Moves one resource record between its fields and a nest item in the owner's message. Parsing
 * reads the nest through a sub-message and lowers m_bEmpty as its last step. Building refuses a
 * record whose flag is still up, so a sender that fills the fields by hand must also set m_bEmpty
 * to false.
 */
#include "CDGResourceInfo.h"

#include <cstring>

#include "NestReader.h"

void CDGResourceInfo::Clear() {
    m_bEmpty = true;
    memset(FileName, 0, sizeof(FileName));
    FileSizeGB = 0;
    FileSizeB = 0;
    BlockCount = 0;
    memset(BlockSHA, 0, sizeof(BlockSHA));
}

int CDGResourceInfo::ParseForNestTag(uint32_t uiTag, CMsgContent* pOwner) {
    Clear();
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    // A missing item is not an error: the result is 0 with m_bEmpty still true, so callers need
    // IsEmpty to tell it from a record that was read.
    if (pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue) != 0) return 0;
    uint8_t aEmpty[8] = {};
    CMessage sub;
    AttachNest(sub, uiLength, pValue, aEmpty);
    if (!ReadNestText(sub, 1, FileName, sizeof(FileName) - 1)) {
        pOwner->SetErrorText("Parsing FileName failed");
        return -1;
    }
    if (sub.GetUIntValueByTag(2, &FileSizeGB) != 0) {
        pOwner->SetErrorText("Parsing FileSizeGB failed");
        return -1;
    }
    if (sub.GetUIntValueByTag(3, &FileSizeB) != 0) {
        pOwner->SetErrorText("Parsing FileSizeB failed");
        return -1;
    }
    if (sub.GetUIntValueByTag(4, &BlockCount) != 0) {
        pOwner->SetErrorText("Parsing BlockCount failed");
        return -1;
    }
    // Hash i sits under tag 5 + i. With a BlockCount of 200, GetHashCount gives 128, so tags 5 to
    // 132 are read and BlockSHA is not overrun.
    for (uint32_t i = 0; i < GetHashCount(); ++i) {
        uint32_t uiSize = DG_SHA_SIZE;
        if (sub.GetStrValueByTag(5 + i, &uiSize, BlockSHA[i]) != 0) {
            pOwner->SetErrorText("Parsing BlockSHA[%u/%u] failed", i, BlockCount);
            return -1;
        }
    }
    // Reached after all reads succeeded, so a record that failed half way may hold some fields but
    // still counts as empty.
    m_bEmpty = false;
    return 0;
}

int CDGResourceInfo::BuildForNestTag(uint32_t uiTag, CMsgContent* pOwner) const {
    CMessage& msg = pOwner->m_Msg;
    if (m_bEmpty) {
        pOwner->SetErrorText("Build empty content");
        return -1;
    }
    // Opens the nest that the values below go into, so it must come first. A later failure returns
    // without taking back what was already added.
    if (msg.SetNestTag(uiTag) != 0) {
        pOwner->SetErrorText("Build for nest tag %u", uiTag);
        return -1;
    }
    if (msg.SetNestTagValue(1, uint32_t(strnlen(FileName, sizeof(FileName) - 1)), FileName) != 0) {
        pOwner->SetErrorText("Build FileName failed");
        return -1;
    }
    if (msg.SetNestTagUIntValue(2, FileSizeGB) != 0) {
        pOwner->SetErrorText("Build FileSizeGB failed");
        return -1;
    }
    if (msg.SetNestTagUIntValue(3, FileSizeB) != 0) {
        pOwner->SetErrorText("Build FileSizeB failed");
        return -1;
    }
    if (msg.SetNestTagUIntValue(4, BlockCount) != 0) {
        pOwner->SetErrorText("Build BlockCount failed");
        return -1;
    }
    for (uint32_t i = 0; i < GetHashCount(); ++i) {
        if (msg.SetNestTagValue(5 + i, DG_SHA_SIZE, BlockSHA[i]) != 0) {
            pOwner->SetErrorText("Build BlockSHA[%u/%u] failed", i, BlockCount);
            return -1;
        }
    }
    return 0;
}
