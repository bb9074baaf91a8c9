// The offline cache as the next start finds it: the input's parts, split at
// NUL bytes, are the main file and then the song files "s1.dat", "s2.dat",
// ... of the offline folder. The cache is read into the configured server
// categories "%%A%%K" (sub-categories) and "%%A%%P" (songs) under the root
// "%%A"; a tree that builds is saved, read by a fresh manager and must come
// back with the same songs (a category without children is not saved, nor
// one deeper than the cache keeps, so categories may only go).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"

namespace {

// The songs as "key|song|singer|hex|identity", depth first, and the keys of
// the guide nodes.
struct TDescription {
    std::vector<std::string> Songs;
    std::set<std::string> Guides;
};

// A loop with a stack of its own: the tree's depth is the input's. A save
// keeps categories down to the cache's depth limit (the root at 0), and with
// them their songs: the songs of deeper categories are not described.
void Describe(TNotifyTreeNode* ARoot, TDescription& AOut) {
    std::vector<std::pair<TNotifyTreeNode*, int32_t>> pending;
    if (ARoot != nullptr) pending.emplace_back(ARoot, 0);
    while (!pending.empty()) {
        const auto [node, nDepth] = pending.back();
        pending.pop_back();
        if (auto* song = dynamic_cast<TMusicMetaInfoNode*>(node)) {
            if (nDepth > TOffLineBrowser::kMaxDepth + 1) continue;
            const TMusicNodeInfo* m = song->MusicInfo();
            AOut.Songs.push_back(node->Key() + "|" + m->SongName + "|" + m->SingerName + "|" +
                                 MIKeyToHexStr(m->MIKey) + "|" + m->NodeIdentity);
        } else {
            AOut.Guides.insert(node->Key());
        }
        for (int32_t i = node->ChildCount(); i-- > 0;)
            pending.emplace_back(node->Child(i), nDepth + 1);
    }
}

// Reads AMain and AFolder into the configured tree; false when the cache is
// not used or a category's cached children cannot be built (the program
// then fails its start).
bool Build(TBrowserManager& AManager, TOffLineBrowser& AOffLine, const std::string& AMain) {
    AOffLine.LoadGuideTreeFromFile(AMain);
    if (!AOffLine.Loaded) return false;
    TNotifyTreeView& tree = AManager.GlobalUserTree();
    auto* root = new TGlobalGuideNode("%%A", TGlobalGuideNodeInfo::kStatic, "A");
    if (!tree.AddNode(nullptr, root)) {
        delete root;
        return false;
    }
    struct {
        const char* Caption;
        const char* Category;
        int32_t ChildType;
    } const kServer[] = {{"K", "Top", TGlobalGuideNode::kChildCategories}, {"P", "Pop", TGlobalGuideNode::kChildSongs}};
    for (const auto& s : kServer) {
        auto* node = new TGlobalGuideNode(std::string("%%A%%") + s.Caption, TGlobalGuideNodeInfo::kKestrum, s.Caption);
        node->SetOffLineBrowser(&AOffLine, "qvsite", s.Category, s.ChildType);
        if (!tree.AddNode(root, node)) {
            delete node;
            return false;
        }
        AManager.ParserToGuideMap().Add(std::string("qvsite$$") + s.Category, node);
        // As the configuration reads it: a category the cache left out stays empty.
        if (AOffLine.OffLineTree().FindNode(node->Key()) != nullptr && !AOffLine.CreateChildFromOffLineData(node))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzzscratch::Dir();
    const std::string folder = dir + "/off", again = dir + "/again";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove_all(again, ec);
    std::filesystem::create_directories(folder, ec);
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    const std::string main = dir + "/main.dat";
    fuzzscratch::WriteFile(main, parts[0].data(), parts[0].size());
    for (size_t i = 1; i < parts.size() && i < 9; ++i)
        fuzzscratch::WriteFile(folder + "/s" + std::to_string(i) + ".dat", parts[i].data(), parts[i].size());

    // Made once: their tables are large, and clearing them is what a fresh
    // manager amounts to.
    struct TSide {
        TBrowserManager Manager;
        TOffLineBrowser OffLine;
        explicit TSide(const std::string& AFolder) : OffLine(&Manager, AFolder) {}
        // Only what a run filled: a clear walks every bucket. The access-code
        // map stays empty here.
        void Reset() {
            if (Manager.GlobalUserTree().Root() != nullptr) Manager.GlobalUserTree().Clear();
            Manager.ParserToGuideMap().Clear();
            if (OffLine.OffLineTree().Root() != nullptr) OffLine.OffLineTree().Clear();
            OffLine.Loaded = false;
        }
    };
    static TSide* const one = new TSide(folder);
    static TSide* const two = new TSide(again);
    one->Reset();
    two->Reset();

    TDescription first, second;
    if (!Build(one->Manager, one->OffLine, main)) return 0;
    Describe(one->Manager.GlobalUserTree().Root(), first);
    one->OffLine.SaveGlobalTreeToFile(dir + "/main2.dat", again);
    if (!Build(two->Manager, two->OffLine, dir + "/main2.dat")) {
        std::fprintf(stderr, "the saved cache does not build\n");
        __builtin_trap();
    }
    Describe(two->Manager.GlobalUserTree().Root(), second);
    bool bSame = first.Songs == second.Songs;
    for (const std::string& key : second.Guides) bSame = bSame && first.Guides.count(key) == 1;
    if (!bSame) {
        for (const std::string& key : second.Guides)
            if (first.Guides.count(key) == 0) std::fprintf(stderr, "guide only after the reload: %s\n", key.c_str());
        for (size_t i = 0; i < first.Songs.size() || i < second.Songs.size(); ++i)
            std::fprintf(stderr, "%s\n  %s\n", i < first.Songs.size() ? first.Songs[i].c_str() : "-",
                         i < second.Songs.size() ? second.Songs[i].c_str() : "-");
        __builtin_trap();
    }
    return 0;
}
