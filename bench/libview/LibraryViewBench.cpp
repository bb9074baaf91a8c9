// The management page over a large library: entering it with thousands of
// categories in the tree, then showing a list of 1,000 songs and the library
// of all songs, sorting it, and deleting songs from it (with their files) as
// a person does: a block of `delete` neighbouring rows, then every third row
// of another `delete` / 3 rows.
// Usage: bench_library_view [songs=50000] [singers=5000] [list=1000] [folder=/tmp] [delete=1000]
// Runs offscreen unless QT_QPA_PLATFORM says otherwise; reports wall time of
// each step (best of three; a delete runs once, to the end of the events it
// leaves), the rows shown, and the changes the list's view was told of.
#include <QApplication>
#include <QTreeView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/category/TDownloadOperateInterface.h"
#include "quaverly/category/TDownloadingTaskAgent.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace {

// Passed by pointer to TMetaInfoSHAHost in main; SHA1Digest's return value is handed back
// unchanged.
int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Times AStep together with one processEvents call, so work the step leaves in Qt's event queue
// counts as part of it. Returns the shortest of three passes in seconds; the callers multiply by
// 1e3 to print milliseconds. The step runs three times, so it has to be repeatable, which is why
// the deletes below are timed on their own.
template <typename F>
double BestOfThree(F AStep) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        AStep();
        QCoreApplication::processEvents();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int nSongs = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int nSingers = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int nList = argc > 3 ? std::atoi(argv[3]) : 1000;
    // A subfolder of its own, because the whole tree is removed at the start and again at the end;
    // the folder given on the command line stays.
    const std::string base = (argc > 4 ? argv[4] : "/tmp") + std::string("/qv_library_view_bench");
    const int nDelete = argc > 5 ? std::atoi(argv[5]) : 1000;
    // Has to be set before the QApplication is built, which is when Qt picks its platform plugin.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt is shown the program name only, so it doesn't read the bench's own arguments.
    // QApplication keeps a reference to this variable, which therefore has to live as long as app.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/MetaInfo");

    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(base, &host);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    TDownloadingTaskAgent agent(&store);
    agent.Open();
    TCategoryManager categories(base + "/MetaInfo/category/", nullptr, &agent, &store, QV_CMCONFIG);
    categories.Start();
    const std::string sList = kitholm::Utf8ToGbk("我的播放列表");
    categories.CreateCategory(sList, "bench");
    const std::string sBench = sList + "/bench";
    // With the defaults, song 5003 gets singer3, so each singer has ten songs. The song names are
    // unique, which keeps the (song, singer) pairs apart.
    for (int i = 0; i < nSongs; ++i) {
        const std::string song = "song" + std::to_string(i), singer = "singer" + std::to_string(i % nSingers);
        TMetaInfo* item = music->CreateMetaInfo();
        item->SetPropValue("SongName", song);
        item->SetPropValue("SingerName", singer);
        item->SetPropValue("SongDownloadURL", "http://h/" + song + ".mp3");
        item->SetPropValue("FileFormat", "mp3");
        TMIKey key{};
        music->CalcMIKeyFromValues({song, singer}, key);
        item->SetMIKey(key);
        // Only the record of a downloaded file is filled in; nothing is written to disk here.
        // deleteRows creates the files of just those rows it is about to delete.
        TMIAttachedFile* f = music->CreateAttachedFile(item, "SongDownloadURL");
        f->State = 2;
        f->FileName = song + ".mp3";
        f->FileSize = 4000000;
        store.RegisterMetaInfo(item);
        // The first nList songs also go into the bench list, by key.
        if (i < nList) categories.AddMIToCategory(sBench, key);
    }
    TDownloadOperateInterface doi(&agent, &categories);
    doi.Open();
    TScriptedPrompter prompter;
    TQuaverlyDownloadMainFrm form;
    form.resize(1000, 680);
    form.show();
    TLibraryView view(&doi, TLibraryHints(), &store, nullptr, &categories, &form, form.LibraryPage,
                      form.LibraryActions(), prompter);
    view.Open();
    QCoreApplication::processEvents();

    // TreeNodeSelected takes no path, so the node is made the tree's current item before it is
    // called.
    auto show = [&](const std::string& APath) {
        auto* node = view.NodeOf(APath);
        form.tvDownload->setCurrentItem(node);
        view.TreeNodeSelected();
    };
    // Each pass leaves the page first, so that all three enter it anew; the cost of leaving is
    // part of the figure.
    const double tActivate = BestOfThree([&] {
        view.Deactivate();
        view.ShowOnActivate(sList);
        view.Activate();
    });
    // The iterator walks the items of all levels, not just the top ones.
    int nNodes = 0;
    for (QTreeWidgetItemIterator it(form.tvDownload); *it; ++it) ++nNodes;
    std::printf("Activate, %d categories in the tree:   %8.1f ms\n", nNodes, tActivate * 1e3);
    const double tList = BestOfThree([&] { show(sBench); });
    std::printf("show a list of %d songs:                %8.1f ms\n", view.CategoryModel()->Count(),
                tList * 1e3);
    const std::string sAll = kitholm::Utf8ToGbk("我的音乐");
    // Leaves the library of all songs on show, which the sort and the deletes below then work on.
    const double tAll = BestOfThree([&] { show(sAll); });
    std::printf("show the library (%d rows):          %8.1f ms\n", view.CategoryModel()->Count(),
                tAll * 1e3);
    const double tSort = BestOfThree([&] { view.SortCategoryList(1); });
    std::printf("sort the library by song:               %8.1f ms\n", tSort * 1e3);

    // The list's view as a person leaves it: scrolled to the rows, the
    // current row on the last one selected (Shift with Page Down).
    TListModel* model = view.CategoryModel();
    // Counts signals, not rows: 1,000 rows removed as one range add 1, removed one by one they add
    // 1,000.
    int nChanges = 0;
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, [&] { ++nChanges; });
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++nChanges; });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, [&] { ++nChanges; });
    // Selects ACount rows, AStep apart from AFirst on, in the model's present order, then times
    // one CmdDelete over them. For (5, 333, 3) these are rows 5, 8 and so on up to 5 + 332 * 3 =
    // 1001. All preparation stays outside the timed span.
    auto deleteRows = [&](const char* AWhat, int AFirst, int ACount, int AStep) {
        QTreeView* list = form.lvArrange;
        QItemSelection sel;
        int nLast = AFirst;
        for (int i = 0; i < ACount; ++i) {
            nLast = AFirst + i * AStep;
            const QModelIndex idx = model->index(nLast, 0);
            sel.select(idx, idx);
            // The songs' files are there, and go with them.
            auto* item = static_cast<TMetaInfo*>(model->Data(nLast)->Obj);
            const std::filesystem::path file =
                kitholm::NativePath(item->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "ID3";
        }
        // The whole selection is applied in one call, so the view sees one change instead of one
        // per row. Rows widens each column 0 index to its full row.
        list->selectionModel()->select(
            sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // NoUpdate moves the current row without touching the selection just made.
        list->selectionModel()->setCurrentIndex(model->index(nLast, 0),
                                                QItemSelectionModel::NoUpdate);
        list->scrollTo(model->index(nLast, 0));
        // Lets the work caused by selecting and scrolling finish before the counter is cleared and
        // the clock starts.
        QCoreApplication::processEvents();
        const int nRows = model->Count();
        nChanges = 0;
        // The answer is queued beforehand, since nobody is there to press OK while CmdDelete runs.
        prompter.AddAnswer(IDOK);
        const auto t0 = std::chrono::steady_clock::now();
        view.CmdDelete();
        QCoreApplication::processEvents();
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The rows deleted come from the model's count before and after, so the line shows what
        // really went, not what was asked for.
        std::printf("delete %s: %d of %d rows, %d view changes: %8.1f ms\n", AWhat,
                    nRows - model->Count(), nRows, nChanges, t * 1e3);
    };
    // Keeps both deletes inside the list. With nDelete 1000 it takes more than 2,010 rows; after
    // the block more than 1,010 are left, and the second delete reaches row 1001. A shorter list,
    // or a delete of 0, skips both.
    if (nDelete > 0 && model->Count() > 2 * nDelete + 10) {
        deleteRows("a block", 5, nDelete, 1);
        deleteRows("every third row", 5, nDelete / 3, 3);
    }
    // The view closes before the objects it was given, and doi before the agent it works on. The
    // folder is removed only after categories has stopped.
    view.Deactivate();
    view.Close();
    doi.Close();
    agent.Close();
    categories.Stop();
    std::filesystem::remove_all(base);
    return 0;
}
