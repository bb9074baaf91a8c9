// Peer messages 1000 to 1007 as the DG client receives them, and the images
// they carry (the resource record and the two bit maps) read after the
// parse: the content becomes the items of a valid envelope, byte 0 picks the
// command. An image that reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EnvelopeFuzz.h"
#include "protocol/CDGMessage.h"
#include "protocol/CDGPeerMsg1001.h"
#include "protocol/CDGPeerMsg1002.h"
#include "protocol/PeerImages.h"

namespace {

// Round trip: read, check the bounds, write, read again, compare. The reader gets no length, so
// pImage must point at a whole resource image.
void CheckResource(const uint8_t* pImage) {
    CDGResourceInfo info;
    ReadResourceInfoImage(pImage, info);
    // A result equal to the array's size means no terminator was found. This has to pass before
    // the strcmp below, which stops at this name's NUL at the latest.
    if (strnlen(info.FileName, sizeof(info.FileName)) == sizeof(info.FileName)) __builtin_trap();
    if (info.GetHashCount() > DG_MAX_BLOCK_COUNT) __builtin_trap();
    std::vector<uint8_t> image(PEER_RESOURCE_IMAGE_SIZE);
    WriteResourceInfoImage(info, image.data());
    CDGResourceInfo back;
    ReadResourceInfoImage(image.data(), back);
    if (back.m_bEmpty != info.m_bEmpty || std::strcmp(back.FileName, info.FileName) != 0 ||
        back.FileSizeGB != info.FileSizeGB || back.FileSizeB != info.FileSizeB ||
        back.BlockCount != info.BlockCount ||
        std::memcmp(back.BlockSHA, info.BlockSHA, sizeof(info.BlockSHA)) != 0)
        __builtin_trap();
}

// uiBits is 128 or 32 here; the 16-byte buffers hold the larger map. A refused image ends the
// check, but one that was accepted must be accepted again once rewritten.
void CheckBitMap(const uint8_t* pImage, uint32_t uiBits) {
    uint8_t bits[16];
    uint32_t uiSet = 0;
    if (!ReadBitMapImage(pImage, uiBits, bits, &uiSet)) return;
    if (uiSet > uiBits) __builtin_trap();
    uint8_t image[PEER_BITMAP128_IMAGE_SIZE];
    WriteBitMapImage(image, uiBits, bits);
    uint8_t again[16];
    uint32_t uiAgain = 0;
    // Only uiBits / 8 bytes are compared, 4 of the 16 for a 32-bit map, as the rest of both
    // buffers is never initialised here.
    if (!ReadBitMapImage(image, uiBits, again, &uiAgain) || uiAgain != uiSet ||
        std::memcmp(again, bits, uiBits / 8) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    // The remainder keeps the command in 1000 to 1007: byte 9 gives 1001.
    const uint32_t uiCmd = 1000 + data[0] % 8;
    std::vector<uint8_t> buf;
    const uint32_t uiContent = uint32_t(size - 1);
    fuzzenv::Put32(buf, DG_MSG_MAGIC);
    // 84 is 16 bytes for the first four words, 60 for the five 12-byte items and 8 for the
    // content's tag and length.
    fuzzenv::Put32(buf, 84 + uiContent);
    fuzzenv::Put32(buf, 1);
    fuzzenv::Put32(buf, 60);
    const uint32_t fields[5] = {1, 121, 7, 0, uiCmd};
    for (uint32_t tag = 1; tag <= 5; ++tag) {
        fuzzenv::Put32(buf, tag);
        fuzzenv::Put32(buf, 4);
        fuzzenv::Put32(buf, fields[tag - 1]);
    }
    fuzzenv::Put32(buf, 2);
    fuzzenv::Put32(buf, uiContent);
    buf.insert(buf.end(), data + 1, data + size);

    CDGMessage msg(buf.data(), uint32_t(buf.size()));
    if (msg.Parse() != 0) return 0;
    CDGMsgContent* pContent = msg.GetContent();
    // A parse that succeeds must yield content of the requested command; the static_casts below
    // rely on it.
    if (pContent == nullptr || pContent->GetCmdOperationCode() != uiCmd) __builtin_trap();
    if (uiCmd == 1001) {
        auto* p = static_cast<CDGPeerMsg1001*>(pContent);
        CheckResource(p->GetDGResourceInfo());
        CheckBitMap(p->GetBitFieldMap(), 128);
        CheckBitMap(p->GetStatusBitMap(), 32);
    } else if (uiCmd == 1002) {
        CheckBitMap(static_cast<CDGPeerMsg1002*>(pContent)->GetBitFieldMap(), 128);
    }
    return 0;
}
