// The store's own files as a crash, an unplugged drive or another program may
// have left them. Byte 0 bit 0 clear: the rest is a unified file (".umfd"),
// opened by a store in unified mode (scan, load, the saves its items queue,
// the optimiser); bit 1 drops incomplete songs while loading. Bit 0 set: the
// rest is a backup library (".bmfd"), indexed, then the first records it
// indexed restored into fresh items. Bit 2 set (before both): the rest is a
// LocDir folder's snapshot, read for folder "LocDir1" in the state stamped
// 1, 2, 3, 4, 5, 6, its records loaded into fresh items; with bit 3 its last
// four bytes are first made the checksum of the rest, so that changes reach
// past the check. While a snapshot is read, no block of the heap may pass
// what its bytes could ask for: a count in them is not a size.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hash/CRC32C.h"
#include "hash/SHA1.h"
#include "quaverly/metadata/MIBackupLibManager.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/metadata/TLocDirSnapshot.h"
#include "support/TempDir.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

qvtest::TempDir* g_pDir = nullptr;
TMetaInfoSHAHost* g_pHost = nullptr;

// Set while a snapshot is read. Its entries and names take a few times the
// input's 2 MiB at most.
bool g_bReadingSnapshot = false;
const size_t kLargestSnapshotBlock = size_t(64) << 20;

void WatchMalloc(const volatile void*, size_t ASize) {
    if (g_bReadingSnapshot && ASize > kLargestSnapshotBlock) __builtin_trap();
}

void WatchFree(const volatile void*) {}

void WriteFile(const std::string& APath, const uint8_t* AData, size_t ASize) {
    int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) __builtin_trap();
    while (ASize > 0) {
        ssize_t n = ::write(fd, AData, ASize);
        if (n <= 0) __builtin_trap();
        AData += n;
        ASize -= static_cast<size_t>(n);
    }
    ::close(fd);
}

struct TLooseFree {
    void operator()(TMetaInfo* AItem) const {
        AItem->HasMIKey = false;
        delete AItem;
    }
};

void Unified(const uint8_t* AData, size_t ASize, bool ADropIncomplete) {
    std::string work = *g_pDir / "unified";
    ::unlink((work + "/MI_Music.umfd.tmp").c_str());
    WriteFile(work + "/MI_Music.umfd", AData, ASize);
    TMetaInfoManager store(work, g_pHost);
    store.UnifiedIOMode = true;
    store.BackupLibEnabled = false;
    store.LargeLocDirIndex = false;
    store.DropIncomplete = ADropIncomplete;
    store.Open();
    // The flags and positions must still describe the file.
    for (TMetaInfoListItem* node = store.MetaInfoList.Head; node; node = node->Next)
        if (node->Item->UnifiedIOPosition < 0) __builtin_trap();
    if (store.MetaInfoList.Head)
        store.GetMetaInfoDefine("MI_Music")
            ->DestroyMetaInfoInstance(store.MetaInfoList.Head->Item, false);
}

void Backup(const uint8_t* AData, size_t ASize) {
    std::string work = *g_pDir / "backup";
    WriteFile(work + "/music/MI_Music.bmfd", AData, ASize);
    TMetaInfoManager store(work, g_pHost);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    TMIBackupLibManager lib(&store);
    // What the indexing thread does, on this thread.
    try {
        lib.LoadFromLibFile(music);
    } catch (const std::exception&) {
    }
    lib.Ready = true;
    std::vector<std::string> keys;
    lib.PositionIndex.GetKeys(&keys);
    for (size_t i = 0; i < keys.size() && i < 8; ++i) {
        TMIKey key{};
        HexStrToMIKey(keys[i], key);
        std::unique_ptr<TMetaInfo, TLooseFree> item(music->CreateMetaInfo());
        item->SetMIKey(key);
        lib.GetMetaInfoDetailByMIKey(key, item.get());
        if (item->MIKey != key) __builtin_trap();
    }
}

void Snapshot(const uint8_t* AData, size_t ASize, bool AChecksum) {
    const std::string path = *g_pDir / "LocDir1.smfd";
    std::vector<uint8_t> bytes(AData, AData + ASize);
    if (AChecksum && ASize >= 4) {
        const uint32_t crc = kitholm::CRC32C(bytes.data(), ASize - 4);
        for (size_t i = 0; i < 4; ++i) bytes[ASize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    WriteFile(path, bytes.data(), bytes.size());
    TFolderStamp stamp;
    stamp.Device = 1;
    stamp.Inode = 2;
    stamp.ChangeSec = 3;
    stamp.ChangeNsec = 4;
    stamp.ModifySec = 5;
    stamp.ModifyNsec = 6;
    TLocDirSnapshot snapshot;
    g_bReadingSnapshot = true;
    const bool bRead = snapshot.Read(path, "LocDir1", stamp);
    g_bReadingSnapshot = false;
    if (!bRead) return;
    TMetaInfoManager store(*g_pDir / "snapshot", g_pHost);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    for (const auto& entry : snapshot.Entries()) {
        std::unique_ptr<TMetaInfo, TLooseFree> item(music->CreateMetaInfo());
        item->LoadFromRecord(entry.Record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_pDir = new qvtest::TempDir;
    g_pHost = new TMetaInfoSHAHost(&Sha);
    __sanitizer_install_malloc_and_free_hooks(&WatchMalloc, &WatchFree);
    ::mkdir((*g_pDir / "unified").c_str(), 0700);
    ::mkdir((*g_pDir / "backup").c_str(), 0700);
    ::mkdir((*g_pDir / "backup/music").c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 4)
        Snapshot(data + 1, size - 1, (data[0] & 8) != 0);
    else if (data[0] & 1)
        Backup(data + 1, size - 1);
    else
        Unified(data + 1, size - 1, (data[0] & 2) != 0);
    return 0;
}
