// A first start of the library: songs of many singers filed into the shipped
// category tree as the store registers them, then the idle turn that writes
// the category files; then a second start reading them back.
// Usage: bench_category_filing [songs=50000] [singers=5000] [folder=/tmp]
// Reports wall and CPU time, bytes and files written, and what saving every
// changed list whole after each change (no deferred turn) would have written.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = CpuSeconds();
    void Report(const char* AWhat) const {
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        std::printf("%-34s wall %8.3f s, cpu %8.3f s\n", AWhat, w, CpuSeconds() - cpu);
    }
};

// What writing a whole list after each of its changes, and the whole tree
// after each new category, would cost: the bytes of those files.
struct TEagerBytes : TCategoryManagerContext {
    using TCategoryManagerContext::TCategoryManagerContext;
    void OnCategoryMIAdded(const std::string& APath, const TMIKey&) override { List(APath); }
    void OnCategoryMIRemoved(const std::string& APath, const TMIKey&) override { List(APath); }
    void OnCategoryAdded(const std::string&, const std::string& APath) override {
        // A leaf record: path, name, flags, tag, property, rule, counts.
        const TCategory* p = Manager->FindCategory(APath);
        Tree += 1 + p->Path.size() + 1 + p->Name.size() + 12 + 2 + 1 + p->SpecialProperty.size() + 1 +
                p->AcceptRule->Text.size() + 2 + 2;
        Bytes += Tree;
    }
    void List(const std::string& APath) {
        const TCategory* p = Manager->FindCategory(APath);
        Bytes += 13 + 40 * (p != nullptr ? p->MIItems.size() : 0);
    }
    uint64_t Tree = 200;
    uint64_t Bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int nSongs = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int nSingers = argc > 2 ? std::atoi(argv[2]) : 5000;
    const std::string base = (argc > 3 ? argv[3] : "/tmp") + std::string("/qv_category_bench");
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/MetaInfo");
    const std::string dataDir = base + "/MetaInfo/category/";

    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(base, &host);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    // The songs as the store has them before it registers them.
    auto MakeItems = [&](TMetaInfoDefine* music) {
    std::vector<TMetaInfo*> items;
    items.reserve(nSongs);
    for (int i = 0; i < nSongs; ++i) {
        const std::string song = "song" + std::to_string(i), singer = "singer" + std::to_string(i % nSingers);
        TMetaInfo* item = music->CreateMetaInfo();
        item->SetPropValue("SongName", song);
        item->SetPropValue("SingerName", singer);
        item->SetPropValue("SongDownloadURL", "http://h/" + song + ".mp3");
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024%02d%02d%02d%02d%02d", 1 + i / 100000 % 12, 1 + i / 3600 % 28,
                      i / 60 % 24, i % 60, i % 60);
        item->SetPropValue("CreateTime", stamp);
        TMIKey key{};
        music->CalcMIKeyFromValues({song, singer}, key);
        item->SetMIKey(key);
        music->CreateAttachedFile(item, "SongDownloadURL")->State = 2;
        items.push_back(item);
    }
    return items;
    };
    {
        // The store's own part, for comparison.
        TMetaInfoManager alone(base, &host);
        alone.LargeLocDirIndex = false;
        alone.InitAllMetaInfoDefines();
        std::vector<TMetaInfo*> items = MakeItems(alone.GetMetaInfoDefine("MI_Music"));
        Measure m;
        for (TMetaInfo* item : items) alone.RegisterMetaInfo(item);
        m.Report(("register " + std::to_string(nSongs) + " without categories").c_str());
    }
    std::vector<TMetaInfo*> items = MakeItems(music);

    uint64_t nEager = 0;
    {
        Measure build;
        TCategoryManager categories(dataDir, nullptr, nullptr, &store, QV_CMCONFIG);
        categories.Start();
        build.Report("tree from the templates");
        TEagerBytes eager(&categories);
        Measure filing;
        for (TMetaInfo* item : items) store.RegisterMetaInfo(item);
        filing.Report(("register and file " + std::to_string(nSongs)).c_str());
        Measure turn;
        categories.Flush();
        turn.Report("idle turn: write the files");
        nEager = eager.Bytes;
        size_t nFiles = 0;
        for (const auto& e : std::filesystem::directory_iterator(dataDir)) nFiles += e.is_regular_file();
        const TCategory* singers = categories.FindCategory(kitholm::Utf8ToGbk("我的音乐/歌手"));
        std::printf("written: %llu bytes in %zu files (%zu singer categories)\n",
                    static_cast<unsigned long long>(categories.BytesWritten()), nFiles,
                    singers != nullptr ? singers->Children.size() : 0);
        categories.Stop();
    }
    std::printf("saving every list and the tree at each change: %.1f MB\n", nEager / 1e6);
    {
        Measure read;
        TCategoryManager categories(dataDir, nullptr, nullptr, &store, QV_CMCONFIG);
        read.Report("second start: read the tree and lists");
        std::printf("  read back: %s\n", categories.LoadedFromFile ? "from the files" : "from the templates");
    }
    std::filesystem::remove_all(base);
    return 0;
}
