// A seed file as a crash, a full disk or another program may have left it:
// read through the seed's own entry point (header, body, block records), then
// the added information, then every piece handed out once. A seed that reads
// must store and read back to the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "FuzzQuietLog.h"
#include "support/TempDir.h"

namespace {

qvtest::TempDir* g_pDir = nullptr;
const char kName[] = "f.mp3";

std::string SeedPath() {
    return *g_pDir / (std::string(kName) + ".dgi");
}

bool WriteFile(const std::string& strPath, const uint8_t* data, size_t size) {
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool bOk = true;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            bOk = false;
            break;
        }
        data += n;
        size -= size_t(n);
    }
    ::close(fd);
    return bOk;
}

std::vector<uint8_t> ReadFile(const std::string& strPath) {
    std::vector<uint8_t> out;
    int fd = ::open(strPath.c_str(), O_RDONLY);
    if (fd < 0) return out;
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// Stores the seed and gives the file's bytes.
std::vector<uint8_t> StoreAndRead(CDGISeedInfo& seed) {
    if (seed.StoreToFile() != 0) __builtin_trap();
    seed.CloseSeedFile();
    return ReadFile(SeedPath());
}

void CheckSeed(CDGISeedInfo& seed, CDGISeedHeaderInfo& header) {
    const uint32_t uiBlocks = seed.GetBlockCount();
    if (uiBlocks > CDGISeedInfo::MAX_BLOCKS) __builtin_trap();
    if (header.m_FinishedPercent > 100) __builtin_trap();
    uint64_t ullPieces = 0;
    for (uint32_t b = 0; b < uiBlocks; ++b) {
        CDGBlockData* pBlock = seed.GetBlockData(b);
        if (pBlock == nullptr) __builtin_trap();
        ullPieces += pBlock->GetPieceCount();
    }
    // Every idle piece is handed out once, and never a finished one.
    std::set<uint32_t> handed;
    uint32_t uiLast = CDGISeedInfo::NO_PIECE;
    uint32_t uiGlobal = 0;
    while (seed.RequirePieceForURLDownload(&uiGlobal, uiLast)) {
        uint32_t uiBlock = 0, uiPiece = 0;
        seed.FromGlobalPieceId(uiGlobal, &uiBlock, &uiPiece);
        CDGBlockData* pBlock = seed.GetBlockData(uiBlock);
        if (pBlock == nullptr || uiPiece >= pBlock->GetPieceCount()) __builtin_trap();
        if (pBlock->IsPieceFinished(uiPiece)) __builtin_trap();
        if (!handed.insert(uiGlobal).second) __builtin_trap();
        if (handed.size() > ullPieces) __builtin_trap();
        uiLast = uiGlobal;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    static qvtest::TempDir dir;
    if (!dir.ok()) __builtin_trap();
    g_pDir = &dir;
    return 0;
}

// Byte 0 sizes the buffer for the added information; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const uint32_t uiAddedBuf = uint32_t(data[0]) * 16;
    if (!WriteFile(SeedPath(), data + 1, size - 1)) __builtin_trap();

    std::vector<uint8_t> stored;
    {
        CDGISeedHeaderInfo header(g_pDir->path());
        header.SetTargetFileName(kName);
        CDGISeedInfo seed(&header, nullptr);
        if (seed.ReadFromFile() != 0) {
            if (seed.IsSeedFileOpen()) __builtin_trap();
            return 0;
        }
        std::vector<uint8_t> added(uiAddedBuf + 1);
        uint32_t uiLength = 0;
        if (seed.ReadAddedInfoFromSeedFile(added.data(), uiAddedBuf, &uiLength) == 0 &&
            uiLength > uiAddedBuf)
            __builtin_trap();
        stored = StoreAndRead(seed);
        CheckSeed(seed, header);
    }
    CDGISeedHeaderInfo header(g_pDir->path());
    header.SetTargetFileName(kName);
    CDGISeedInfo again(&header, nullptr);
    if (again.ReadFromFile() != 0) __builtin_trap();
    if (StoreAndRead(again) != stored) __builtin_trap();
    return 0;
}
