// The navigation page's per-keystroke and per-click paths: a pinyin search
// over a library-sized index, a completion in a large keyword dictionary,
// and the song list filled for a selected category.
//
//   bench_navigation_page [indexed names] [dictionary lines] [songs]
//   (default 50000 100000 1000); runs offscreen.
#include <QApplication>
#include <QTreeView>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/CodePage.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGUIBMContext.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/navigation/TNavigatePage.h"
#include "quaverly/navigation/TPYFastSearchManager.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point AStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// Picks three words by the base-16 digits of i, lowest digit first, and appends i itself, all in
// GBK. For i = 17 the digits are 1, 1 and 0, which gives "星星星星月亮17". The word triples repeat after
// 4096 names; the number at the end keeps the names distinct.
std::string Name(size_t i) {
    static const char* const kWords[] = {"月亮", "星星", "春天", "大海", "故乡", "青春", "梦想", "朋友",
                                         "Love", "晴天", "雨夜", "尴尬", "鑫", "Blue", "花开", "远方"};
    return kitholm::Utf8ToGbk(std::string(kWords[i % 16]) + kWords[(i / 16) % 16] + kWords[(i / 256) % 16]) +
           std::to_string(i);
}

void PinyinSearch(size_t ANames) {
    TPYFastSearchManager index;
    // The index is given the address of one int per name, so the vector has its full size from the
    // start: growing it later would move the ints and leave the index with stale pointers.
    std::vector<int> objects(ANames);
    auto t0 = Clock::now();
    for (size_t i = 0; i < ANames; ++i) index.AddSearchItem(Name(i), kPYLibrarySong, &objects[i]);
    std::printf("pinyin: %zu names indexed in %.1f ms\n", ANames, MsSince(t0));
    TPYSearchItemResultList results;
    // The keystrokes of typing "YLXX" and other prefixes, worst first: one
    // letter returns a whole first-character list.
    for (const char* query : {"Y", "YL", "YLX", "YLXX", "G", "GG", "L", "LQ", "X"}) {
        const int kRounds = 200;
        t0 = Clock::now();
        for (int r = 0; r < kRounds; ++r) index.Search(query, results);
        std::printf("pinyin: %-5s %6d results, %.3f ms a key\n", query, results.GetCount(), MsSince(t0) / kRounds);
    }
}

// A song name starting with one of the 3,666 common characters in turn, so
// buckets hold what a real list's would (about 30 names for 100,000 lines).
std::string SpreadName(size_t i) {
    // 3666 is 39 x 94: lead bytes 0xB0 to 0xD6 with 94 trail bytes each, 0xA1 to 0xFE. For i =
    // 1234 the quotient is 13 and the rest 12, so the name starts with 0xBD 0xAD; i = 3666 is back
    // at 0xB0 0xA1, with Name(1) behind it.
    const size_t c = i % 3666;
    std::string s{static_cast<char>(0xB0 + c / 94), static_cast<char>(0xA1 + c % 94)};
    return s + Name(i / 3666);
}

void Completion(size_t ALines) {
    // The process id keeps the files of two runs at the same time apart.
    const std::string file = "/tmp/bench_navpage_" + std::to_string(getpid()) + ".dic";
    {
        // The stream lives in its own block so that it is closed, and its buffer written out,
        // before LoadFromFile reads the file.
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < ALines; ++i) out << SpreadName(i) << "\r\n";
    }
    TKeyWordDict dict("bench");
    auto t0 = Clock::now();
    dict.LoadFromFile(file);
    std::printf("completion: %zu lines loaded and indexed in %.1f ms (%d buckets)\n", ALines, MsSince(t0),
                dict.BucketCount());
    std::filesystem::remove(file);
    std::vector<std::string> items;
    std::vector<std::string> queries;
    // The first, an inner and the last of the 3666 characters, each followed by Name(0). The
    // queries for each are the character alone (2 bytes), the character with the first one of the
    // name (4 bytes), and the whole line.
    for (size_t i : {size_t{0}, size_t{1234}, size_t{3665}}) {
        const std::string name = SpreadName(i);
        queries.push_back(name.substr(0, 2));
        queries.push_back(name.substr(0, 4));
        queries.push_back(name);
    }
    // Every line begins with a byte of 0xB0 or more, so none starts with this query.
    queries.push_back("x");
    for (const std::string& text : queries) {
        const std::string q = kitholm::GbkToUtf8(text);
        const int kRounds = 200;
        t0 = Clock::now();
        for (int r = 0; r < kRounds; ++r) dict.Lookup(text, items);
        std::printf("completion: %-24s %6zu items, %.4f ms\n", q.c_str(), items.size(), MsSince(t0) / kRounds);
    }
}

void ListFill(int ASongs) {
    // Declared first so that it is destroyed last: env takes pointers to its tree, list and model
    // and is handed to the view.
    TNavigatePage page;
    page.resize(1000, 600);
    page.show();
    TBrowserManager manager;
    TGUIBMEnv env;
    env.TreeView = page.tvNavigate;
    env.ListView = page.lvNavigate;
    env.ListModel = page.ListModel;
    env.TreeImages = &TNavigatePage::TreeImage;
    TGUIBMContext view(&manager, env);
    view.RootVisible = true;
    auto* root = new TGlobalGuideNode("%%Songs", TGlobalGuideNodeInfo::kStatic, "Songs");
    manager.GlobalUserTree().AddNode(nullptr, root);
    view.OnNodeCreate(nullptr, root);
    for (int i = 0; i < ASongs; ++i) {
        auto* song = new TMusicMetaInfoNode("%%Songs%%" + std::to_string(i), Name(static_cast<size_t>(i)));
        song->MusicInfo()->SetFromConfigLine(Name(static_cast<size_t>(i)), kitholm::Utf8ToGbk("歌手"),
                                             "00112233445566778899AABBCCDDEEFF00112233");
        manager.GlobalUserTree().AddNode(root, song);
    }
    QTreeWidgetItem* item = page.tvNavigate->topLevelItem(0);
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        // The fill time ends when the click returns. The second time runs from the same start
        // through processEvents, which delivers the pending events, so it includes the fill.
        view.TreeViewOnClick(item);
        const double fill = MsSince(t0);
        QApplication::processEvents();
        std::printf("list: %d rows filled in %.1f ms, drawn by %.1f ms\n", page.ListModel->Count(), fill, MsSince(t0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Has to exist before the page's widgets are made, and reads the platform variable, which is
    // therefore set first; the 0 there keeps a value the caller has already set.
    QApplication app(argc, argv);
    const size_t names = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const size_t lines = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    const int songs = argc > 3 ? std::atoi(argv[3]) : 1000;
    PinyinSearch(names);
    Completion(lines);
    ListFill(songs);
    return 0;
}
