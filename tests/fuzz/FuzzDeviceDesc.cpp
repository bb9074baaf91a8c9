// A USB drive's "device.desc" as another program, a damaged stick or an
// attacker may have left it: read by a rescan over a drive whose store holds
// three songs, the third's record naming a folder that is gone while its
// file lies at the root and in the folder "p" (a description listing it
// there gives it its file back; a song kept names a file that is there).
// Each run starts from that store. A description whose head is damaged is
// set aside and the drive has no library; one nested or grown past the
// tree's limits is set aside and written again from what was kept. A
// library that loads is written, read back by a fresh manager and written
// again; from then on it must read and write back the same bytes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "support/TempDir.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

qvtest::TempDir* g_pDir = nullptr;
TMetaInfoSHAHost* g_pHost = nullptr;
TQueuedDispatcher* g_pDispatcher = nullptr;
std::string g_sRoot;
std::string g_sStore;
std::string g_sStoreBytes;

std::unique_ptr<TRemovableStorageManager> NewManager() {
    auto manager = std::make_unique<TRemovableStorageManager>(g_pHost, *g_pDispatcher);
    manager->ScanDrives = [](std::vector<std::string>& AList) { AList = {g_sRoot}; };
    manager->NowText = [] { return std::string("2026-12-15 15:00:00"); };
    return manager;
}

[[noreturn]] void Fail(int ALine) {
    std::fprintf(stderr, "device.desc check failed at line %d\n", ALine);
    __builtin_trap();
}

std::string Desc();

// A fresh manager reads the drive and writes its description again.
std::string Resave() {
    auto manager = NewManager();
    if (!manager->NotifyDeviceChanged(false)) Fail(__LINE__);
    if (!manager->GetDevice(0)->SaveCategoryToFile()) Fail(__LINE__);
    return Desc();
}

std::string Desc() {
    std::string data;
    kitholm::ReadWholeFile(g_sRoot + "quaverly/device.desc", &data);
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_pDir = new qvtest::TempDir;
    g_pHost = new TMetaInfoSHAHost(&Sha);
    g_pDispatcher = new TQueuedDispatcher;
    g_sRoot = *g_pDir / "drive/";
    kitholm::CreateDirectories(g_sRoot + "quaverly");
    // Two finished songs in the drive's store, whose keys a description may name.
    TMetaInfoManager store(g_sRoot + "quaverly/", g_pHost);
    store.UnifiedIOMode = true;
    store.BackupLibEnabled = false;
    store.Open();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    for (const char* name : {"a", "b", "c"}) {
        TMIKey key{};
        music->CalcMIKeyFromValues({name, "s"}, key);
        TMetaInfo* item = music->CreateMetaInfoWithMIKey(
            key, {std::string("SongName=") + name, "SingerName=s", std::string("SongDownloadURL=http://h/") + name});
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = g_sRoot;
        file->FileName = std::string(name) + ".mp3";
        file->State = 2;
        kitholm::WriteFileAtomic(g_sRoot + file->FileName, "x", 1);
        if (*name == 'c') {
            file->LocalDir = g_sRoot + "gone/";
            kitholm::CreateDirectories(g_sRoot + "p");
            kitholm::WriteFileAtomic(g_sRoot + "p/c.mp3", "x", 1);
        }
        item->SaveToFile();
    }
    g_sStore = store.GetUnifiedIOFileName(music);
    if (!kitholm::ReadWholeFile(g_sStore, &g_sStoreBytes)) Fail(__LINE__);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bad = g_sRoot + "quaverly/device.desc.bad";
    kitholm::DeleteFile(bad);
    kitholm::WriteFileAtomic(g_sStore, g_sStoreBytes.data(), g_sStoreBytes.size());
    kitholm::WriteFileAtomic(g_sRoot + "quaverly/device.desc", data, size);
    {
        auto manager = NewManager();
        if (!manager->NotifyDeviceChanged(false)) return 0;
        TRemovableStorageDevice* device = manager->GetDevice(0);
        if (!device) {
            // No library: its description's head was damaged.
            if (!kitholm::FileExists(bad)) Fail(__LINE__);
            return 0;
        }
        for (TMetaInfoListItem* node = device->MetaInfoManager->MetaInfoList.Head; node;
             node = node->Next)
            if (!kitholm::FileExists(
                    node->Item->GetAttachedFile("SongDownloadURL")->GetLocalFileName()))
                Fail(__LINE__);
        if (!device->SaveCategoryToFile()) Fail(__LINE__);
        // Unchanged, it is the same library at the next rescan.
        if (manager->NotifyDeviceChanged(false) || manager->GetDeviceCount() != 1) Fail(__LINE__);
    }
    // Texts that GBK cannot carry became '?' in the first write: from the
    // second on, what is read is written back byte for byte.
    std::string first = Desc();
    std::string second = Resave();
    if (second != first && Resave() != second) Fail(__LINE__);
    return 0;
}
