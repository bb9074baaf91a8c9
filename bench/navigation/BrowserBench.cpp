// The navigation's bulk paths: a server category's page of songs becoming
// song nodes (tree, maps, pinyin index) as the check-health task's answers
// arrive, and a large offline cache read into the configured categories at
// start.
//
//   bench_navigation_browser [songs] [cached songs]   (default 1000 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/platform/TPrompter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds, so spans shorter than one millisecond still print as more than zero.
double MsSince(Clock::time_point AStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// Answers every message box with IDOK at once, so no prompt can stop the run to wait for a person.
class TQuiet : public TPrompter {
public:
    int32_t MessageBox(const std::string&, const std::string&, uint32_t) override { return IDOK; }
};

// Makes a distinct key for each seed below 2^32 without hashing, provided a key has at least four
// bytes.
std::string Hex(size_t ASeed) {
    TMIKey key;
    // The seed's four low bytes repeat along the key, each with its position added modulo 256.
    // Seed 258 (0x0102) gives 02 02 02 03, then 06 06 06 07. Adding a fixed position keeps
    // different seeds different.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>((ASeed >> (8 * (i % 4))) + i);
    return MIKeyToHexStr(key);
}

// Chinese song and singer names, as the pinyin index sees them.
std::string SongName(size_t i) {
    // Eight words in two places give 64 pairs, and the number appended after them keeps names
    // unique beyond that. For i = 10 the words are kWords[2] and kWords[1], followed by "10".
    static const char* const kWords[] = {"月亮", "星星", "春天", "大海", "故乡", "青春", "梦想", "朋友"};
    return kitholm::Utf8ToGbk(std::string(kWords[i % 8]) + kWords[(i / 8) % 8]) + std::to_string(i);
}

// Passes the manager's search items on to the index. Both lambdas hold AIndex by reference, so the
// index must outlive every call the manager makes; main therefore declares each index before its
// manager, which destroys it after.
void Hook(TBrowserManager& AManager, TPYFastSearchManager& AIndex) {
    AManager.OnAddSearchItem = [&AIndex](const std::string& AText, int32_t AKind, void* AObject) {
        AIndex.AddSearchItem(AText, AKind, AObject);
    };
    AManager.OnRemoveSearchItem = [&AIndex](const std::string& AText, int32_t AKind, void* AObject) {
        AIndex.RemoveSearchItem(AText, AKind, AObject);
    };
}

}  // namespace

int main(int argc, char** argv) {
    const size_t nSongs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const size_t nCached = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    {
        TSifteryLib lib;
        TQuiet prompter;
        TGUISGTaskManager tasks(lib, prompter, "/nonexistent", "*.*", 0);
        tasks.CreateKestrumSearchTask();
        TPYFastSearchManager index;
        TBrowserManager manager;
        // Hooked before the first node is added, so the index work is part of what gets timed.
        Hook(manager, index);
        TOffLineBrowser offline(&manager);
        TNavigateBrowser browser(tasks.FindTask(1, 1), &manager);
        auto* pop = new TGlobalGuideNode("%%A%%Pop", TGlobalGuideNodeInfo::kKestrum, "Pop");
        pop->SetOffLineBrowser(&offline, "qvsite", "Pop", TGlobalGuideNode::kChildSongs);
        manager.GlobalUserTree().AddNode(nullptr, pop);
        // The map key joins with "$$" the same site and category names that the answers below
        // carry.
        manager.ParserToGuideMap().Add("qvsite$$Pop", pop);
        // The answers as they come, then the end.
        std::vector<std::vector<std::string>> values(nSongs);
        // Names and keys are prepared ahead of the clock, so the GBK conversion and hex parsing
        // are not charged to the browser.
        std::vector<TMIKey> keys(nSongs);
        for (size_t i = 0; i < nSongs; ++i) {
            values[i] = {SongName(i), kitholm::Utf8ToGbk("歌手") + std::to_string(i % 50), "Disc"};
            HexStrToMIKey(Hex(i), keys[i]);
        }
        const auto t0 = Clock::now();
        for (size_t i = 0; i < nSongs; ++i)
            browser.TaskContext()->KRSOnSubMetaInfoCreated("qvsite", "Pop", static_cast<int32_t>(i), keys[i],
                                                           values[i]);
        // Kept inside the timed span, so work put off until the end of the query counts too.
        browser.TaskContext()->KRSOnQuerySubMetaInfoActioned("qvsite", "Pop", 0, 45000);
        // Taken before printing; the node count printed beside the song count shows whether every
        // answer became a node.
        const double fMs = MsSince(t0);
        std::printf("server category: %zu songs became %d song nodes in %.2f ms (%.1f us a song)\n", nSongs,
                    pop->ChildCount(), fMs, fMs * 1000 / static_cast<double>(nSongs));
    }
    {
        // The process id keeps runs going on at the same time out of each other's folder.
        const std::string dir = std::filesystem::temp_directory_path() / ("qvbench-offline-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir + "/songs");
        // Rounds up, so a remainder gets a category of its own: 20000 songs make 100 categories,
        // 20001 make 101.
        const size_t nPerCategory = 200, nCategories = (nCached + nPerCategory - 1) / nPerCategory;
        {
            // Both streams live in this block or deeper, so they are flushed and closed before the
            // load below opens the files.
            std::ofstream main(dir + "/offline.dat", std::ios::binary);
            // Fields are joined by "--", and the hyphens inside a date carry a backslash. The
            // second field of a record repeats the first field of the one above it in the tree:
            // "%%A" for K, "%%A%%K" for each category.
            main << "%%A--NULL--A--NULL--2024\\-01\\-02\r\n%%A%%K--%%A--K--NULL--2024\\-01\\-02 03:04:05\r\n";
            for (size_t c = 0; c < nCategories; ++c) {
                // One name serves the category's record and its song file, which ties the two
                // together.
                const std::string name = "C" + std::to_string(c);
                main << "qvsite$$" << name << "--%%A%%K--" << name << "--" << name << "--2024\\-01\\-02 03:04:05\r\n";
                std::ofstream songs(dir + "/songs/" + name + ".dat", std::ios::binary);
                // The second bound cuts the last category short: with 450 songs, category 2 holds
                // 400 to 449.
                for (size_t i = c * nPerCategory; i < (c + 1) * nPerCategory && i < nCached; ++i)
                    songs << SongName(i) << "--" << kitholm::Utf8ToGbk("歌手") << i % 50 << "--" << Hex(i)
                          << "--MI_Music\r\n";
            }
        }
        TPYFastSearchManager index;
        TBrowserManager manager;
        Hook(manager, index);
        TOffLineBrowser offline(&manager, dir + "/songs");
        // Covers reading the guide file as well as building the nodes; writing the files stays
        // outside.
        const auto t0 = Clock::now();
        offline.LoadGuideTreeFromFile(dir + "/offline.dat");
        auto* root = new TGlobalGuideNode("%%A", TGlobalGuideNodeInfo::kStatic, "A");
        manager.GlobalUserTree().AddNode(nullptr, root);
        // The same key as the K record written to offline.dat above.
        auto* k = new TGlobalGuideNode("%%A%%K", TGlobalGuideNodeInfo::kKestrum, "K");
        k->SetOffLineBrowser(&offline, "qvsite", "Top", TGlobalGuideNode::kChildCategories);
        manager.GlobalUserTree().AddNode(root, k);
        // Loaded is tested first, so no build is tried from a cache that was not read, and the
        // line then prints FAILED.
        const bool bBuilt = offline.Loaded && offline.CreateChildFromOffLineData(k);
        const double fMs = MsSince(t0);
        // Songs sit two levels below k, so the children of each category are summed, after the
        // clock has stopped.
        size_t nNodes = 0;
        for (int32_t c = 0; c < k->ChildCount(); ++c) nNodes += static_cast<size_t>(k->Child(c)->ChildCount());
        std::printf("offline cache: %zu songs in %zu categories built into %zu song nodes in %.1f ms (%s)\n", nCached,
                    nCategories, nNodes, fMs, bBuilt ? "built" : "FAILED");
        std::filesystem::remove_all(dir);
    }
    return 0;
}
