// An offline cache whose categories sit side by side under one server
// category, read at start as the program reads it: the main file into the
// offline tree, then the cached children into the configured category of the
// global user tree. Shapes: plain keys, and keys sharing a long prefix (as
// keys built from a long server path do).
//
//   bench_offline_cache [siblings...] [--prefix bytes]   (default 5000 20000, prefix 1000)
//
// Prints the milliseconds of each load, best of three (one run for loads
// over ten seconds).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteCache(const std::string& AFile, size_t ASiblings, const std::string& APrefix) {
    std::ofstream main(AFile, std::ios::binary);
    main << "%%A%%K--NULL--K--NULL--2024\\-01\\-02 03:04:05\r\n";
    for (size_t i = 0; i < ASiblings; ++i) {
        const std::string key = APrefix + "c" + std::to_string(i);
        main << key << "--%%A%%K--c" << i << "--NULL--2024\\-01\\-02 03:04:05\r\n";
    }
}

// One start's read of the cache; the categories that reached the tree.
double LoadMs(const std::string& AFile, const std::string& AFolder, int32_t& AChildren) {
    TBrowserManager manager;
    TOffLineBrowser offline(&manager, AFolder);
    const auto t0 = Clock::now();
    offline.LoadGuideTreeFromFile(AFile);
    auto* root = new TGlobalGuideNode("%%A", TGlobalGuideNodeInfo::kStatic, "A");
    manager.GlobalUserTree().AddNode(nullptr, root);
    auto* k = new TGlobalGuideNode("%%A%%K", TGlobalGuideNodeInfo::kKestrum, "K");
    k->SetOffLineBrowser(&offline, "qvsite", "Top", TGlobalGuideNode::kChildCategories);
    manager.GlobalUserTree().AddNode(root, k);
    const bool bBuilt = offline.Loaded && offline.CreateChildFromOffLineData(k);
    const double fMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    AChildren = bBuilt ? k->ChildCount() : -1;
    return fMs;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts;
    size_t nPrefix = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--prefix") == 0 && i + 1 < argc)
            nPrefix = std::strtoul(argv[++i], nullptr, 10);
        else
            counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (counts.empty()) counts = {5000, 20000};
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("qvbench-offline-shapes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (size_t nSiblings : counts) {
        for (const std::string& prefix :
             {std::string("qvsite$$"), "qvsite$$" + std::string(nPrefix, 'p')}) {
            const std::string file = dir + "/offline.dat";
            WriteCache(file, nSiblings, prefix);
            const auto nBytes = std::filesystem::file_size(file);
            double fBest = 0;
            int32_t nChildren = 0;
            for (int run = 0; run < 3; ++run) {
                const double fMs = LoadMs(file, dir, nChildren);
                fBest = run == 0 ? fMs : std::min(fBest, fMs);
                if (fMs > 10000) break;
            }
            std::printf(
                "offline cache: %zu sibling categories, keys of %zu bytes (%.0f KB): %d in the "
                "tree in %.1f ms\n",
                nSiblings, prefix.size() + 1 + std::to_string(nSiblings - 1).size(),
                static_cast<double>(nBytes) / 1024, nChildren, fBest);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
