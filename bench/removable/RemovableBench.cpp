// Mobile music libraries: attaching a drive whose library holds N songs in
// F folders (the rescan: its store, description and folder tree), and
// exporting E songs of the computer's library onto it, beside `cp` of the
// same files. Then what the window sees of it: the longest the event loop is
// held by one turn during a rescan and during an export of 16 songs (each
// sync slowed to SYNC_MS as on a USB stick), beside the same rescan done on
// the loop's thread; how long a close takes while a copy runs (each block of
// a copy slowed to BLOCK_MS); the removal of the whole library; and the
// rescan of a drive whose description nests 200,000 folders deep, and the
// mount table read at 2 MiB.
// bench_removable [songs=10000] [folders=100] [exports=100] [KiB=1024] [SYNC_MS=20] [BLOCK_MS=50]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "quaverly/removable/USBDrives.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Uses the steady clock, so a change of the system's time during a run cannot bend a figure.
double Ms(Clock::time_point AStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// CPU time of this process's threads, or of its waited-for children, in ms.
double CpuMs(int AWho) {
    struct rusage usage {};
    ::getrusage(AWho, &usage);
    // Joins a timeval's two parts into milliseconds: 1 s and 250,000 us give 1000.0 + 250.0 =
    // 1250.0. User and system time are converted apart and then added.
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Answers the question whether to create a library by saving the device's description at once, the
// outcome of the save being the answer. It lets the first section turn an empty directory into a
// drive with a library without a user.
struct TCreate : TRSManagerContext {
    using TRSManagerContext::TRSManagerContext;
    bool QueryCreateLibrary(TRemovableStorageDevice* ADevice) override { return ADevice->SaveCategoryToFile(); }
};

// Counts successes and failures apart, but the waiting loops compare their sum with the number of
// songs handed over, so a failed copy still ends the wait instead of hanging the bench.
struct TCounts : TRSManagerContext {
    using TRSManagerContext::TRSManagerContext;
    int32_t Added = 0;
    int32_t Failed = 0;
    void OnMIAdded(TMetaInfo*, TRSCategoryItem*) override { ++Added; }
    void OnMIFailed(TMetaInfo*, TRSCategoryItem*) override { ++Failed; }
};

// Makes one song: a record whose key comes from its name and singer, and a real file for it on
// disk. Distinct indexes give distinct keys. AFolder must end in a slash, since the file name is
// appended to it as it stands. The caller decides whether the record is saved.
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

// A global because the sync hook is a plain function and can capture nothing. It is set from the
// arguments before the hook is installed.
int g_nSyncMs = 20;

void SlowSync(int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_nSyncMs));
}

// Serves hand-overs as the window's event loop does until ADone holds; the
// longest one turn took, in ms (the loop shows nothing else meanwhile).
template <class F>
double LongestTurn(TQueuedDispatcher& ADispatcher, F ADone) {
    // Stays 0 if ADone holds from the start, so callers take the larger of this result and the
    // time of the call that began the work.
    double longest = 0;
    while (!ADone()) {
        auto start = Clock::now();
        ADispatcher.ServePending();
        // Taken before the wait below, so that only the serving of hand-overs counts and idle time
        // does not.
        longest = std::max(longest, Ms(start));
        // The wait is kept to 1 ms so that ADone is asked again soon, even when nothing is queued.
        ADispatcher.WaitForWork(std::chrono::milliseconds(1));
    }
    return longest;
}

}  // namespace

// The sections share one drive directory and their order matters. The first writes the library,
// the attach check needs exactly that many songs and so comes before any export, and the removal
// comes after every section that uses the library. The arguments are positional, so giving a later
// one means giving all before it.
int main(int argc, char** argv) {
    int32_t songs = argc > 1 ? std::atoi(argv[1]) : 10000;
    int32_t folders = argc > 2 ? std::atoi(argv[2]) : 100;
    int32_t exports = argc > 3 ? std::atoi(argv[3]) : 100;
    int32_t kib = argc > 4 ? std::atoi(argv[4]) : 1024;
    g_nSyncMs = argc > 5 ? std::atoi(argv[5]) : 20;
    int32_t blockMs = argc > 6 ? std::atoi(argv[6]) : 50;
    qvtest::TempDir dir;
    TMetaInfoSHAHost host(&Sha);
    TQueuedDispatcher dispatcher;
    std::string root = dir / "drive/";
    kitholm::CreateDirectories(root);
    std::vector<std::string> drives{root};
    // Stands in for the search for real drives, so that just the temporary directory is found. It
    // holds drives by reference, which must therefore outlive the managers using it.
    auto scan = [&drives](std::vector<std::string>& AList) { AList = drives; };

    // The drive's library, written once.
    {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        TCreate create(&manager);
        // Attached before the drive is announced, so that there is someone to answer when the
        // drive turns out to have no library.
        create.Attach();
        manager.NotifyDeviceChanged(false);
        TRemovableStorageDevice* device = manager.GetDevice(0);
        TRSCategoryItem* top = device->CategoryManager->Root.get();
        std::vector<TRSCategoryItem*> made;
        for (int32_t f = 0; f < folders; ++f) {
            TRSCategoryItem* folder = top->CreateChild("folder" + std::to_string(f));
            // The directory is made on disk as well as in the tree, because Song writes its file
            // straight into it.
            kitholm::CreateDirectories(folder->GetFullPath());
            made.push_back(folder);
        }
        TMetaInfoDefine* music = device->MetaInfoManager->GetMetaInfoDefine("MI_Music");
        for (int32_t i = 0; i < songs; ++i) {
            // Deals the songs out in turn: with 100 folders, songs 0, 100 and 200 go to folder0,
            // and 10,000 songs make 100 in each. The number of folders must be at least 1 when
            // there are songs, as it is the divisor.
            TRSCategoryItem* folder = made[static_cast<size_t>(i % folders)];
            TMetaInfo* item = Song(music, i, folder->GetFullPath() + "/", "x");
            item->SaveToFile();
            folder->AddItem(item, false);
        }
        // Saved once, after all folders and songs are in the tree, so that the description the
        // later managers read is complete.
        device->SaveCategoryToFile();
        manager.Stop();
    }
    // Larger than any real time, so the first run replaces it. Each run has a new manager and so
    // attaches from nothing, and the best of three plays down the noise of other work on the
    // machine.
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        auto start = Clock::now();
        manager.NotifyDeviceChanged(false);
        best = std::min(best, Ms(start));
        // A fast attach that lost songs would be a meaningless figure, so the bench ends here. The
        // count is tested first, so GetDevice(0) is asked only when there is a device.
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
    // The cast comes before the multiplication, so the product is worked out in size_t: 2,097,152
    // KiB times 1024 is 2,147,483,648, one more than an int32_t holds.
    std::string data(static_cast<size_t>(kib) * 1024, 'm');
    // These pointers are used again by the later export sections, so store must stay alive until
    // those are over. The indexes start at 100000 to keep the keys apart from those of the drive's
    // own songs, numbered from 0.
    std::vector<TMetaInfo*> sources;
    for (int32_t i = 0; i < exports; ++i)
        sources.push_back(Song(store.GetMetaInfoDefine("MI_Music"), 100000 + i, library, data));
    {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        manager.NotifyDeviceChanged(false);
        TCounts counts(&manager);
        counts.Attach();
        manager.Start();
        // Both clocks start after the scan and the worker's start, so the figures cover the
        // exports alone. RUSAGE_SELF sums all threads, so the worker's CPU time is included.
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
        // The children's total grows only when a child has been waited for. std::system waits for
        // its shell, so the difference taken afterwards holds the time of cp and sync.
        cpu = CpuMs(RUSAGE_CHILDREN);
        start = Clock::now();
        // The sync makes cp's time include reaching the disk instead of ending in the page cache.
        // With && a failure of either command shows in rc.
        std::string command = "cp " + library + "*.mp3 " + target + " && sync -f " + target;
        int rc = std::system(command.c_str());
        double copied = Ms(start);
        double copyCpu = CpuMs(RUSAGE_CHILDREN) - cpu;
        std::printf(
            "export %d songs of %d KiB: %.1f ms, CPU %.1f ms (%d failed); cp and sync: %.1f ms, "
            "CPU %.1f ms "
            "(rc %d); ratios: wall %.2f, CPU %.2f\n",
            exports, kib, exported, exportCpu, counts.Failed, copied, copyCpu, rc,
            exported / copied, copyCpu > 0 ? exportCpu / copyCpu : 0.0);
    }

    // What the window sees, each sync as slow as a stick's.
    kitholm::SetSyncHook(&SlowSync);
    {
        // This manager is not started, and the rescan and the save are plain calls, so their whole
        // duration is time for which an event loop on this thread would be held.
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        auto start = Clock::now();
        manager.NotifyDeviceChanged(false);
        double rescan = Ms(start);
        start = Clock::now();
        manager.GetDevice(0)->SaveCategoryToFile();
        std::printf(
            "on the loop's own thread (as before) the loop was held: rescan %.1f ms, "
            "description written %.1f ms\n",
            rescan, Ms(start));
        manager.Stop();
    }
    {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        TCounts counts(&manager);
        counts.Attach();
        manager.Start();
        bool done = false;
        auto start = Clock::now();
        manager.NotifyDeviceChangedAsync(false, [&](bool) { done = true; });
        // The call itself runs on the loop's thread, so it counts as a turn: if it takes 3 ms and
        // the longest later turn 2 ms, the result is 3 ms.
        double turn = Ms(start);
        double rescan = std::max(turn, LongestTurn(dispatcher, [&] { return done; }));
        double rescanWall = Ms(start);
        TRSCategoryItem* top = manager.GetDevice(0)->CategoryManager->Root.get();
        TRSCategoryItem* into = top->CreateChild("export16");
        start = Clock::now();
        // Keeps the index inside sources when fewer songs were asked for: with exports at 5, five
        // are exported.
        int32_t sixteen = std::min<int32_t>(16, exports);
        for (int32_t i = 0; i < sixteen; ++i)
            manager.ExportMetaInfoToCategory(sources[static_cast<size_t>(i)], into);
        turn = Ms(start);
        double export16 = std::max(turn, LongestTurn(dispatcher, [&] {
                                       // Waiting for the outcomes alone would stop too early. The
                                       // loop goes on until DescriptionChanged is cleared, so that
                                       // turns dealing with the description after the last copy
                                       // are measured too.
                                       return counts.Added + counts.Failed >= sixteen &&
                                              !manager.GetDevice(0)->DescriptionChanged;
                                   }));
        double exportWall = Ms(start);
        std::printf(
            "longest turn of the event loop (syncs %d ms): rescan %.1f ms (of %.1f ms), export of "
            "%d songs "
            "%.1f ms (of %.1f ms)\n",
            g_nSyncMs, rescan, rescanWall, sixteen, export16, exportWall);
        manager.Stop();
    }
    // The remaining sections run with syncs at their own speed.
    kitholm::SetSyncHook(nullptr);

    // A close while a copy runs, each block of it as slow as a stick's.
    {
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        manager.NotifyDeviceChanged(false);
        TRSCategoryItem* into = manager.GetDevice(0)->CategoryManager->Root->CreateChild("closing");
        // Atomic because the copying thread raises it while this one polls it. It is declared
        // after manager and so destroyed first, which is why the manager must be stopped before
        // this scope ends.
        std::atomic<int> blocks{0};
        manager.Worker()->BlockCopied = [&] {
            ++blocks;
            std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
        };
        // Queued before the start, so that the worker has the whole list ahead of it and the close
        // comes with copies still waiting.
        for (TMetaInfo* item : sources) manager.ExportMetaInfoToCategory(item, into);
        // The wait below ends only after two blocks, which proves that a copy is under way. The
        // exports must therefore amount to at least two blocks.
        manager.Start();
        while (blocks < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto start = Clock::now();
        manager.Stop();
        std::printf("close while a copy runs (blocks %d ms): %.1f ms\n", blockMs, Ms(start));
    }

    // The whole library removed ("删除设备"): each song's files and record,
    // every folder listing it looked at.
    {
        struct TRemoved : TRSManagerContext {
            using TRSManagerContext::TRSManagerContext;
            bool Removed = false;
            void OnLibraryRemoved(TRemovableStorageDevice*) override { Removed = true; }
        };
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = scan;
        manager.NotifyDeviceChanged(false);
        TRemovableStorageDevice* device = manager.GetDevice(0);
        // Read before the removal empties the list. It includes songs added by the earlier
        // exports, so it can be higher than the number the drive began with.
        int32_t listed = device->MetaInfoManager->MetaInfoList.Count;
        TRemoved removed(&manager);
        removed.Attach();
        manager.Start();
        auto start = Clock::now();
        manager.RemoveCategory(device->CategoryManager->Root.get());
        while (!removed.Removed) {
            dispatcher.ServePending();
            dispatcher.WaitForWork(std::chrono::milliseconds(1));
        }
        std::printf("library of %d songs removed: %.1f ms\n", listed, Ms(start));
        manager.Stop();
    }

    // A description nested 200,000 folders deep.
    {
        // A root of its own, so this section does not depend on the first drive, whose library is
        // gone by now.
        std::string deep = dir / "deep/";
        kitholm::CreateDirectories(deep + "quaverly");
        std::string desc(
            "\x02\x02\x06\x01"
            "D"
            "\x06\x01"
            "R"
            "\x06\x00"
            "\x06\x00\x02\x00\x02\x01",
            15);
        // Each pass adds seven bytes, 1,400,000 in all. The letter has a literal to itself
        // because, written right after \x01, it would be read as one more hex digit of that
        // escape.
        for (int32_t i = 0; i < 200000; ++i)
            desc += std::string(
                        "\x06\x01"
                        "a"
                        "\x02\x00\x02",
                        6) +
                    (i + 1 < 200000 ? '\x01' : '\x00');
        kitholm::WriteFileAtomic(deep + "quaverly/device.desc", desc.data(), desc.size());
        TRemovableStorageManager manager(&host, dispatcher);
        manager.ScanDrives = [&](std::vector<std::string>& AList) { AList = {deep}; };
        auto start = Clock::now();
        manager.NotifyDeviceChanged(false);
        double ms = Ms(start);
        std::printf(
            "rescan of a description %zu bytes, 200000 folders deep: %.1f ms, %d device(s)\n",
            desc.size(), ms, manager.GetDeviceCount());
        manager.Stop();
    }

    // The mount table at 2 MiB, read at each rescan: lines without a blank,
    // and real lines with a label each.
    {
        std::string blankless, labelled;
        while (blankless.size() < (2u << 20)) blankless += "a\n";
        // The number changes on each line, so no two mounts share an id, a device number or a
        // label. The doubled backslash puts the text \040 in the table, which is how mountinfo
        // writes a space.
        for (int32_t i = 0; labelled.size() < (2u << 20); ++i)
            labelled += std::to_string(i) + " 25 8:" + std::to_string(i) +
                        " / /media/u/label\\040" + std::to_string(i) +
                        " rw shared:1 - vfat /dev/sdb1 rw\n";
        for (const std::string* text : {&blankless, &labelled}) {
            auto start = Clock::now();
            // The parse is finished before the clock is read in the printf below, so the figure
            // leaves out the printing.
            size_t mounts = ParseMountInfo(*text).size();
            std::printf("mount table of %zu bytes, %s: %.1f ms, %zu mount(s)\n", text->size(),
                        text == &blankless ? "lines without a blank" : "a label a line", Ms(start),
                        mounts);
        }
    }
    return 0;
}
