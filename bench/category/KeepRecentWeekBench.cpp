// A start reading a song list that keeps the recent week ("KeepRecentWeek"),
// its recent songs first and as many older ones after them, which the read
// trims; beside it the same number of songs, all recent, which it keeps.
// Usage: bench_keep_recent_week [entries ...]   (default 4000 16000 50000)
// Prints the milliseconds of each read, best of three.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfoManager.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& APath, const std::string& AData) {
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {4000, 16000, 50000};
    const std::string base = std::filesystem::temp_directory_path() / "qv_keep_recent_week_bench";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/MetaInfo");
    const std::string dataDir = base + "/MetaInfo/category/";
    const std::string templates = base + "/CMConfig.ini";
    WriteAll(templates,
             "[System]\nRootNodeCount=1\nRootNode0=W\n[W]\nNodeName=Week\nCanOwnMI=True\n"
             "KeptMIAfterDispatch=True\nSpecialProperty=KeepRecentWeek\nAutoNodeAcceptMIRule=*\n");
    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(base, &host);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    // Wednesday noon: the week goes back to Sunday noon.
    const TDateTime now = EncodeCMTime(2024, 5, 15, 12, 0, 0);
    auto clock = [now] { return now; };
    auto key = [music](int ASong) {
        TMIKey k{};
        music->CalcMIKeyFromValues({"song" + std::to_string(ASong), "singer"}, k);
        return k;
    };

    // The tree and a list as the program writes them, for the head of a list.
    std::string listFile;
    {
        TCategoryManager categories(dataDir, nullptr, nullptr, &store, templates, clock);
        categories.AddMIToCategory("Week", key(0));
        categories.Flush();
        listFile = dataDir + categories.MIListFileName("Week");
    }
    const std::string written = ReadAll(listFile);
    TCMFileReader head(written);
    std::string marker, version;
    if (!head.ReadShortText(marker) || !head.ReadShortText(version)) {
        std::fprintf(stderr, "no song list written\n");
        return 1;
    }
    auto list = [&](int ACount, int ARecent) {
        TCMFileWriter w;
        w.WriteShortText(marker);
        w.WriteShortText(version);
        w.WriteInteger(ACount);
        const std::string recent = CMTimeToText(EncodeCMTime(2024, 5, 14, 9, 0, 0));
        const std::string old = CMTimeToText(EncodeCMTime(2024, 5, 1, 9, 0, 0));
        for (int i = 0; i < ACount; ++i) {
            const TMIKey k = key(i);
            w.WriteBytes(k.data(), k.size());
            w.WriteShortText(i < ARecent ? recent : old);
        }
        return w.Data();
    };
    // Best of three reads of the list; each read trims and writes it back.
    auto read = [&](const std::string& AList, size_t& AKept) {
        double best = 1e30;
        for (int run = 0; run < 3; ++run) {
            WriteAll(listFile, AList);
            const auto t0 = std::chrono::steady_clock::now();
            TCategoryManager categories(dataDir, nullptr, nullptr, &store, templates, clock);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            best = std::min(best, ms);
            const TCategory* week = categories.FindCategory("Week");
            AKept = week != nullptr ? week->MIItems.size() : 0;
        }
        return best;
    };
    std::printf("%10s %22s %22s\n", "entries", "half old, trimmed", "all recent");
    for (const int n : counts) {
        size_t keptTrimmed = 0, keptAll = 0;
        const double trimmed = read(list(n, n / 2), keptTrimmed);
        const double all = read(list(n, n), keptAll);
        std::printf("%10d %12.1f ms (%6zu) %12.1f ms (%6zu)\n", n, trimmed, keptTrimmed, all,
                    keptAll);
    }
    std::filesystem::remove_all(base);
    return 0;
}
