// Mobile music libraries: attaching a drive whose library holds N songs in
// F folders (the rescan: its store, description and folder tree), and
// exporting E songs of the computer's library onto it, beside `cp` of the
// same files. bench_removable [songs=10000] [folders=100] [exports=100] [KiB=1024]
#include <sys/resource.h>

#include <chrono>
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
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

double Ms(Clock::time_point AStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// CPU time of this process's threads, or of its waited-for children, in ms.
double CpuMs(int AWho) {
    struct rusage usage {};
    ::getrusage(AWho, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct TCreate : TRSManagerContext {
    using TRSManagerContext::TRSManagerContext;
    bool QueryCreateLibrary(TRemovableStorageDevice* ADevice) override { return ADevice->SaveCategoryToFile(); }
};

struct TCounts : TRSManagerContext {
    using TRSManagerContext::TRSManagerContext;
    int32_t Added = 0;
    int32_t Failed = 0;
    void OnMIAdded(TMetaInfo*, TRSCategoryItem*) override { ++Added; }
    void OnMIFailed(TMetaInfo*, TRSCategoryItem*) override { ++Failed; }
};

TMetaInfo* Song(TMetaInfoDefine* ADefine, int32_t AIndex, const std::string& AFolder, const std::string& AData) {
    std::string name = "song" + std::to_string(AIndex);
    TMIKey key{};
    ADefine->CalcMIKeyFromValues({name, "singer"}, key);
    TMetaInfo* item = ADefine->CreateMetaInfoWithMIKey(
        key, {"SongName=" + name, "SingerName=singer", "SongDownloadURL=http://h/" + name + ".mp3"});
    item->SetPropValue("SongDownloadURL", "http://h/" + name + ".mp3");
    TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
    file->LocalDir = AFolder;
    file->FileName = name + ".mp3";
    file->State = 2;
    kitholm::WriteFileAtomic(AFolder + file->FileName, AData.data(), AData.size());
    return item;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t songs = argc > 1 ? std::atoi(argv[1]) : 10000;
    int32_t folders = argc > 2 ? std::atoi(argv[2]) : 100;
    int32_t exports = argc > 3 ? std::atoi(argv[3]) : 100;
    int32_t kib = argc > 4 ? std::atoi(argv[4]) : 1024;
    qvtest::TempDir dir;
    TMetaInfoSHAHost host(&Sha);
    TQueuedDispatcher dispatcher;
    std::string root = dir / "drive/";
    kitholm::CreateDirectories(root);
    std::vector<std::string> drives{root};
    auto scan = [&drives](std::vector<std::string>& AList) { AList = drives; };

    // The drive's library, written once.
    {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        TCreate create(&manager);
        create.Attach();
        manager.NotifyDeviceChanged(false);
        TRemovableStorageDevice* device = manager.GetDevice(0);
        TRSCategoryItem* top = device->CategoryManager->Root.get();
        std::vector<TRSCategoryItem*> made;
        for (int32_t f = 0; f < folders; ++f) {
            TRSCategoryItem* folder = top->CreateChild();
            folder->Rename("folder" + std::to_string(f));
            made.push_back(folder);
        }
        TMetaInfoDefine* music = device->MetaInfoManager->GetMetaInfoDefine("MI_Music");
        for (int32_t i = 0; i < songs; ++i) {
            TRSCategoryItem* folder = made[static_cast<size_t>(i % folders)];
            TMetaInfo* item = Song(music, i, folder->GetFullPath() + "/", "x");
            item->SaveToFile();
            folder->AddItem(item, false);
        }
        device->SaveCategoryToFile();
        manager.Stop();
    }
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        auto start = Clock::now();
        manager.NotifyDeviceChanged(false);
        best = std::min(best, Ms(start));
        if (manager.GetDeviceCount() != 1 ||
            manager.GetDevice(0)->MetaInfoManager->MetaInfoList.Count != songs) {
            std::fprintf(stderr, "attach lost songs: %d devices, %d songs\n", manager.GetDeviceCount(),
                         manager.GetDeviceCount() ? manager.GetDevice(0)->MetaInfoManager->MetaInfoList.Count : -1);
            return 1;
        }
        manager.Stop();
    }
    std::printf("attach %d songs in %d folders: %.1f ms (best of 3)\n", songs, folders, best);

    // Exporting songs of the computer's library into one folder of the drive.
    std::string library = dir / "library/";
    kitholm::CreateDirectories(library);
    TMetaInfoManager store(dir / "store/", &host);
    store.LargeLocDirIndex = false;
    store.BackupLibEnabled = false;
    store.Open();
    std::string data(static_cast<size_t>(kib) * 1024, 'm');
    std::vector<TMetaInfo*> sources;
    for (int32_t i = 0; i < exports; ++i)
        sources.push_back(Song(store.GetMetaInfoDefine("MI_Music"), 100000 + i, library, data));
    TRemovableStorageManager manager(&host, dispatcher);
    manager.ScanDrives = scan;
    manager.NotifyDeviceChanged(false);
    TCounts counts(&manager);
    counts.Attach();
    manager.Start();
    double cpu = CpuMs(RUSAGE_SELF);
    auto start = Clock::now();
    for (TMetaInfo* item : sources) manager.ExportMetaInfo(item);
    while (counts.Added + counts.Failed < exports) {
        dispatcher.ServePending();
        dispatcher.WaitForWork(std::chrono::milliseconds(5));
    }
    double exported = Ms(start);
    double exportCpu = CpuMs(RUSAGE_SELF) - cpu;
    manager.Stop();
    std::string target = dir / "cp/";
    kitholm::CreateDirectories(target);
    cpu = CpuMs(RUSAGE_CHILDREN);
    start = Clock::now();
    std::string command = "cp " + library + "*.mp3 " + target + " && sync -f " + target;
    int rc = std::system(command.c_str());
    double copied = Ms(start);
    double copyCpu = CpuMs(RUSAGE_CHILDREN) - cpu;
    std::printf("export %d songs of %d KiB: %.1f ms, CPU %.1f ms (%d failed); cp and sync: %.1f ms, CPU %.1f ms "
                "(rc %d); ratios: wall %.2f, CPU %.2f\n",
                exports, kib, exported, exportCpu, counts.Failed, copied, copyCpu, rc, exported / copied,
                copyCpu > 0 ? exportCpu / copyCpu : 0.0);
    return 0;
}
