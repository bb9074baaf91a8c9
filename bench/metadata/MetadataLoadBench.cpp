// Load time and memory of a song library kept in ".mfd" item files (read one
// by one, then from the folders' snapshots) and in one unified ".umfd" file (a
// removable device's store), beside SQLite reading the same records from one
// table and parsing them the same way. The heap is set up as the program's.
// Usage: bench_metadata_load [songs=100000] [folder=/tmp]
// Each load runs in a process of its own, so that its peak memory is its own.
// bench_metadata_load saves [songs=1000] [folder=/tmp] times saving new songs
// one by one instead, each on the medium when its save returns.
// The ".mfd" load runs again with the upload queue attached (every song of the
// bench needs an upload, so each is queued as it loads), and the queue's idle
// step is timed with the whole store queued and with 1,000 songs queued.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSBinding.h"
#include "quaverly/navigation/TKRSServerTalk.h"
#include "quaverly/platform/HeapPages.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

long RssKB() {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The calling thread's alone: the load's helper threads are left out.
double ThreadCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = CpuSeconds();
    double threadCpu = ThreadCpuSeconds();
    long rss = RssKB();
    void Report(const char* AWhat, int ACount) {
        double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf(
            "%-8s %d songs: wall %.3f s, cpu %.3f s (its own thread %.3f s), memory +%ld KB "
            "(peak %ld KB)\n",
            AWhat, ACount, w, CpuSeconds() - cpu, ThreadCpuSeconds() - threadCpu, RssKB() - rss,
            ru.ru_maxrss);
    }
};

}  // namespace

// Saves `ACount` new songs one by one, each through SaveToFile as a finished
// download does, into a store of either kind: every save is on the medium
// when it returns (one sync each, per-item files also sync their folder).
void SaveNewSongs(const std::string& AWork, bool AUnified, int ACount) {
    std::filesystem::remove_all(AWork);
    std::filesystem::create_directories(AWork);
    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(AWork, &host);
    store.UnifiedIOMode = AUnified;
    store.BackupLibEnabled = false;
    store.Open();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    std::vector<TMetaInfo*> items;
    for (int i = 0; i < ACount; ++i) {
        std::string song = "Saved " + std::to_string(i);
        TMIKey key{};
        music->CalcMIKeyFromValues({song, "Singer"}, key);
        items.push_back(
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=Singer"}));
    }
    const auto start = std::chrono::steady_clock::now();
    for (TMetaInfo* item : items) item->SaveToFile();
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-8s %d saves: wall %.3f s, %.3f ms per song\n", AUnified ? ".umfd" : ".mfd",
                ACount, w, w * 1000 / ACount);
}

int32_t AlwaysConnected() {
    return 1;
}

// Mean time of one idle step over ASteps steps, in microseconds. The store's
// host has no metadata-server binding, so each started upload ends at once
// and the queue never fills its five places.
double IdleStepMicros(TKRSServerTalk& AQueue, int ASteps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ASteps; ++i) AQueue.ProcessOnIdle();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / ASteps;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "saves") {
        const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
        const std::string work = std::string(argc > 3 ? argv[3] : "/tmp") + "/qv-metadata-saves";
        SaveNewSongs(work, false, n);
        SaveNewSongs(work, true, n);
        std::filesystem::remove_all(work);
        return 0;
    }
    if (argc > 3) {
        // The heap as the program has it while it loads its store.
        THeapLoadScope heapLoad;
        std::string work = argv[3];
        TMetaInfoSHAHost host(&Sha);
        sqlite3* db = nullptr;
        if (std::string(argv[1]) == "mfd") {
            Measure m;
            TMetaInfoManager store(work, &host);
            store.Open();
            m.Report(".mfd", store.MetaInfoList.Count);
            return 0;
        }
        if (std::string(argv[1]) == "mfdq") {
            TFetcheryLib lib{};
            lib.krs_SvrIsConnected = &AlwaysConnected;
            TKRSBinding binding(lib);
            TMetaInfoManager store(work, &host);
            store.InitAllMetaInfoDefines();
            TKRSServerTalk queue(&store, false, &binding);
            store.Open();
            const int count = queue.QueueLength();
            // What the queue adds to the load: each song's need is asked and
            // its key queued, as the store registers it.
            TKRSServerTalk again(&store, false, &binding);
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = CpuSeconds();
            for (TMetaInfoListItem* p = store.MetaInfoList.Head; p != nullptr; p = p->Next)
                again.ManagerContext()->AfterMetaInfoRegister(p->Item);
            const double added = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double addedCpu = CpuSeconds() - cpu0;
            const double whole = IdleStepMicros(queue, 1000);
            TKRSServerTalk small(&store, false, &binding);
            int few = 0;
            for (TMetaInfoListItem* p = store.MetaInfoList.Head; p != nullptr && few < 1000; p = p->Next, ++few)
                small.InsertMetaInfo(p->Item->MIKey);
            const double fewStep = IdleStepMicros(small, 1000);
            double load[1] = {0};
            getloadavg(load, 1);
            std::printf("upload queue: %d of %d songs queued while loading, adding %.3f s to the load (cpu %.3f s, "
                        "goal < 0.2 s); idle step %.2f us with %d queued, %.2f us with %d queued; load average %.1f\n",
                        count, store.MetaInfoList.Count, added, addedCpu, whole, count, fewStep, few, load[0]);
            return 0;
        }
        if (std::string(argv[1]) == "umfd") {
            Measure m;
            TMetaInfoManager store(work, &host);
            store.UnifiedIOMode = true;
            store.Open();
            m.Report(".umfd", store.MetaInfoList.Count);
            return 0;
        }
        {
            Measure m;
            TMetaInfoManager store(work, &host);
            store.InitAllMetaInfoDefines();
            TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
            sqlite3_open((work + "/songs.db").c_str(), &db);
            sqlite3_stmt* sel = nullptr;
            sqlite3_prepare_v2(db, "SELECT key, record FROM songs", -1, &sel, nullptr);
            while (sqlite3_step(sel) == SQLITE_ROW) {
                TMetaInfo* item = music->CreateMetaInfo();
                item->MIKeyText = reinterpret_cast<const char*>(sqlite3_column_text(sel, 0));
                TMIReader r(sqlite3_column_blob(sel, 1),
                            static_cast<size_t>(sqlite3_column_bytes(sel, 1)));
                if (item->LoadFromReader(r) && item->LoadAttachedFilesFromReader(r) &&
                    store.RegisterMetaInfo(item))
                    continue;
                item->HasMIKey = false;
                delete item;
            }
            sqlite3_finalize(sel);
            sqlite3_close(db);
            m.Report("sqlite", store.MetaInfoList.Count);
        }
        return 0;
    }
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string work = base + "/qv-metadata-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    TMetaInfoSHAHost host(&Sha);
    std::vector<std::pair<std::string, std::string>> records;
    {
        TMetaInfoManager writer(work, &host);
        writer.InitAllMetaInfoDefines();
        TMetaInfoDefine* music = writer.GetMetaInfoDefine("MI_Music");
        for (int i = 0; i < n; ++i) {
            std::string song = "Song " + std::to_string(i),
                        singer = "Singer " + std::to_string(i % 997);
            TMIKey key{};
            music->CalcMIKeyFromValues({song, singer}, key);
            TMetaInfo* item =
                music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=" + singer});
            item->SetPropValue("DiscName", "Disc " + std::to_string(i % 5000));
            item->SetPropValue("SongDownloadURL",
                               "http://music.example/" + std::to_string(i) + ".mp3");
            TMIAttachedFile* f = music->CreateAttachedFile(item, "SongDownloadURL");
            f->State = 1;
            f->FileSize = 4000000;
            TMIAttachFileDPInfo dp;
            dp.URL = item->GetPropValue("SongDownloadURL");
            f->AddDP(dp);
            item->NotifyUpdated();
            TMIWriter w;
            item->SaveToWriter(w);
            item->SaveAttachedFilesToWriter(w);
            records.emplace_back(item->MIKeyText, w.Data());
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open((work + "/songs.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE songs(key TEXT PRIMARY KEY, record BLOB); BEGIN", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO songs VALUES(?, ?)", -1, &ins, nullptr);
    for (const auto& r : records) {
        sqlite3_bind_text(ins, 1, r.first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(ins, 2, r.second.data(), static_cast<int>(r.second.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    {
        // The same records framed as the unified file holds them: valid flag, length, record.
        TMIWriter unified;
        for (const auto& r : records) {
            unified.WriteBoolean(true);
            unified.WriteInteger(static_cast<int32_t>(r.second.size()));
            unified.WriteBytes(r.second.data(), r.second.size());
        }
        FILE* f = std::fopen((work + "/MI_Music.umfd").c_str(), "wb");
        if (f) {
            std::fwrite(unified.Data().data(), 1, unified.Data().size(), f);
            std::fclose(f);
        }
    }
    records.clear();
    records.shrink_to_fit();
    std::system("sync");

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The first ".mfd" load reads every item file and takes the folders'
    // snapshots; the second reads the unchanged folders from those.
    const std::pair<const char*, const char*> loads[] = {
        {"mfd", "item files, each read (a first start; it takes the folders' snapshots):"},
        {"mfd", "item files again, unchanged folders read from their snapshots (a later start):"},
        {"umfd", "one unified file:"},
        {"sqlite", "one SQLite table:"},
        {"mfdq", "item files with the upload queue attached:"}};
    for (const auto& [kind, title] : loads) {
        std::printf("%s\n", title);
        std::fflush(stdout);
        std::string cmd = self + " " + kind + " " + std::to_string(n) + " '" + work + "'";
        if (std::system(cmd.c_str()) != 0) std::printf("%s load failed\n", kind);
    }
    if (std::getenv("QV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(work);
    return 0;
}
