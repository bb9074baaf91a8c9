// The library view on the main window: the category tree, the downloading
// list and a category's list over a real store, real metadata-item tasks on
// the Fetchery of the run layout, the shipped category templates and the
// download-operate interface; commands, dialogs and the page's picture.
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "MITaskFixture.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "support/ModelCheck.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"
#include "quaverly/platform/TScriptedMediaPlayer.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/playback/TPlayerPanelWidget.h"
#include "quaverly/shell/TSmallForms.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/category/TDownloadOperateInterface.h"
#include "quaverly/category/TDownloadingTaskAgent.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/library/TGUIDragObject.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/library/TLibraryDialogs.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGUIBMContext.h"
#include "quaverly/navigation/TNavigatePage.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "support/CMusicSite.h"
#include "support/FdName.h"
#include "support/LoopbackPort.h"
#include "support/TestApplication.h"

namespace {

using namespace qvtest;

// The literals here are UTF-8, while category paths, prompt texts and file names are compared as
// GBK, so those pass through this call. Model texts are QString and are compared with
// QStringLiteral instead.
std::string G(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

// A file's bytes by its GBK path; empty when it cannot be read.
std::string ReadNative(const std::string& AGbkPath) {
    // A stream that failed to open gives an iterator already at its end, so the string comes out
    // empty. Binary mode keeps the bytes as they are, which the key search in Names and the byte
    // comparisons rely on.
    std::ifstream in(kitholm::NativePath(AGbkPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One name serves twice: it is the property that holds the song's link and the name under which
// its attached file is created and looked up.
const char* const kSong = "SongDownloadURL";

// Whether notes of songs downloaded again, as "CMReDownload.dat" holds them,
// name the song.
bool Names(const std::string& ANotes, const TMetaInfo* ASong) {
    // The key is searched as its raw bytes, not as the hex text that GetMIKeyText gives, so ANotes
    // must hold the file's bytes unchanged.
    return ANotes.find(std::string(ASong->MIKey.begin(), ASong->MIKey.end())) != std::string::npos;
}

// Counts each change of a model's rows a view must lay out again for: a
// removal, a layout change, a reset.
void CountRowChanges(QAbstractItemModel* AModel, int& ACount) {
    // Insertions are not connected, so rows that are only added leave the count alone. Filling a
    // list may still reset it, which is why the callers set the count to zero just before the
    // command they measure.
    QObject::connect(AModel, &QAbstractItemModel::rowsRemoved, [&ACount] { ++ACount; });
    QObject::connect(AModel, &QAbstractItemModel::layoutChanged, [&ACount] { ++ACount; });
    QObject::connect(AModel, &QAbstractItemModel::modelReset, [&ACount] { ++ACount; });
}

// Syncs of "CMReDownload.dat" (written through a temporary beside it), from
// any thread.
std::atomic<int> g_nNoteSyncs{0};
void CountNoteSyncs(int AFd) {
    // The test is for a prefix, so the name with anything after it counts too, as a temporary
    // written beside the file may have.
    if (qvtest::FdFileName(AFd).rfind("CMReDownload.dat", 0) == 0) ++g_nNoteSyncs;
}

// One command that downloads finished songs again, as the disk sees it: the
// syncs of the notes that keep the songs in the person's lists, and when the
// first song was reset (its file gone), the songs' files still there and
// the songs the notes on the disk named.
class TReDownloadWatch : public TMetaInfoManagerContext {
public:
    // Made just before the command and destroyed just after it: everything the constructor notes
    // down is the state before the first song is reset.
    TReDownloadWatch(TMetaInfoManager* AStore, std::string ANotes, const std::vector<TMetaInfo*>& ASongs)
        : TMetaInfoManagerContext(AStore), m_sNotes(std::move(ANotes)), m_Songs(ASongs) {
        // The file names are taken now, so that the callback looks for the files the songs had
        // before the command, whatever the reset does to the songs' attached files.
        for (TMetaInfo* p : m_Songs) m_Files.push_back(p->GetAttachedFile(kSong)->GetLocalFileName());
        AttachToManager();
        // CountNoteSyncs has no object to write to, so the count is global and must start again
        // for each watch. It goes to zero before the hook is set, so that no sync counted by the
        // new hook is wiped out.
        g_nNoteSyncs = 0;
        kitholm::SetSyncHook(&CountNoteSyncs);
    }
    // The hook ends with the watch. The tests keep the watch in a block of its own, so that the
    // Flush after the block does not add to the count.
    ~TReDownloadWatch() override { kitholm::SetSyncHook(nullptr); }
    void OnReDownloadMIInstance(TMetaInfo* /*AItem*/) override {
        // The increment comes after the comparison: the first call goes on to look at the disk,
        // later ones only count. Resets therefore ends as the number of songs reset.
        if (Resets++ != 0) return;
        const std::string sNotes = ReadNative(m_sNotes);
        // Each true adds 1. With six songs noted together before any file goes, the first reset
        // finds 5 files left (its own is gone) and 6 names; notes written song by song would give
        // fewer names.
        for (size_t i = 0; i < m_Songs.size(); ++i) {
            FilesLeftAtFirstReset += std::filesystem::exists(kitholm::NativePath(m_Files[i]));
            NamedAtFirstReset += Names(sNotes, m_Songs[i]);
        }
    }
    int NoteSyncs() const { return g_nNoteSyncs; }

    int Resets = 0;
    int FilesLeftAtFirstReset = 0;
    int NamedAtFirstReset = 0;

private:
    std::string m_sNotes;
    std::vector<TMetaInfo*> m_Songs;
    std::vector<std::string> m_Files;
};

// Builds the library view over a real store, task manager, category manager and main window, all
// in a fresh folder. Dialogs are answered by the scripted prompter or by the view's Ask callbacks,
// and calls to the player are only recorded. Tests act through the commands, then read the models,
// the categories and the disk.
class LibraryViewTest : public MITaskFixture {
protected:
    // Qt chooses its platform plugin when the application object is made, so the variable has to
    // be set before that. Offscreen needs no display.
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        qvtest::StartTestApplication("quaverly_library_view_test");
    }
    // The order follows who is given whom: the agent needs the store, the categories need the
    // agent and the store, the download interface needs agent and categories, and the view needs
    // them all along with the form's widgets.
    void SetUp() override {
        MITaskFixture::SetUp();
        // False in this fixture, so its tasks are created but nothing is fetched.
        // LibraryDownloadTest sets the flag before it calls this method.
        if (engine) StartEngine();
        MakeManager(4, engine);
        agent = std::make_unique<TDownloadingTaskAgent>(store.get());
        agent->Open();
        // The folder above the category folder is made first, as the category manager is handed a
        // path two levels below the test's folder.
        std::filesystem::create_directories(dir / "MetaInfo");
        categories = std::make_unique<TCategoryManager>(dir / "MetaInfo/category/", nullptr, agent.get(),
                                                        store.get(), QV_CMCONFIG);
        categories->Start();
        doi = std::make_unique<TDownloadOperateInterface>(agent.get(), categories.get());
        doi->Open();
        form = std::make_unique<TQuaverlyDownloadMainFrm>();
        // The hints are made from the address of cfg, so a test that changes ReDownloadHint or
        // DeleteHint later changes what the view asks from then on.
        view = std::make_unique<TLibraryView>(
            doi.get(), TQuaverlyDownloadMainFrm::LibraryHints(&cfg), store.get(), manager.get(),
            categories.get(), form.get(), form->LibraryPage, form->LibraryActions(), prompter);
        view->Open();
        // One check for each model, held until TearDown, so that a change which breaks the model's
        // rules is noticed in whichever test makes it. The casts give the braced list a single
        // element type.
        for (QAbstractItemModel* m : {static_cast<QAbstractItemModel*>(view->CategoryModel()),
                                      static_cast<QAbstractItemModel*>(view->DownloadingModel()),
                                      static_cast<QAbstractItemModel*>(view->DetailModel())})
            checks.push_back(std::make_unique<TModelCheck>(m));
        view->Player.AddSongToPlayList = [this](const TMIKey& AKey, const std::string& ALyric,
                                                const std::string&) {
            // An entry is a plus sign, the first six characters of the key's text, a space and the
            // lyric, so a song without a lyric file reads like "+1A2B3C nolyric".
            played.push_back("+" + MIKeyToHexStr(AKey).substr(0, 6) + " " + ALyric);
        };
        // Reordering and replacing the play list both overwrite the same field, so it holds the
        // whole key list of the latest call, whichever of the two it was.
        view->Player.ReorderPlayingSongs = [this](const std::vector<std::string>& AKeys) { order = AKeys; };
        view->Player.SetPlayListSongs = [this](const std::vector<std::string>& AKeys) { order = AKeys; };
    }
    void TearDown() override {
        // The checks point at models the view owns, and the view works on widgets the form owns,
        // so they go in that order: checks, view, form.
        checks.clear();
        view.reset();
        form.reset();
        // The download interface uses the agent and the categories, so it is closed and destroyed
        // while both are still there.
        doi->Close();
        doi.reset();
        agent->Close();
        categories->Stop();
        // The event thread ends before the engine stops and before the manager closes, so that no
        // event is delivered into parts being taken down. The checks for null serve a SetUp that
        // failed before the manager was made.
        if (manager) manager->TerminateDGEventThread();
        StopEngine();
        if (manager) manager->Close();
        // The categories were given a pointer to the agent and go first. The base fixture takes
        // the store down last, after everything that was built on it.
        categories.reset();
        agent.reset();
        MITaskFixture::TearDown();
    }
    static bool Pump(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return ADone();
        });
    }

    // A song whose file is complete and on disk, filed into the categories.
    TMetaInfo* Finished(const std::string& AName, const std::string& ASinger = "Singer", int32_t ALinks = 1) {
        // Builds by hand the state a completed download leaves: properties, an attached file with
        // ALinks links, a real file of three bytes and the filing. A song made this way lands in
        // three of the library's own categories, so with one user list it is in four.
        TMetaInfo* p = Song(AName, ASinger);
        p->SetPropValue(kSong, "http://h/" + AName + ".mp3");
        p->SetPropValue("FileFormat", "mp3");
        TMIAttachedFile* f = Music()->CreateAttachedFile(p, kSong);
        for (int32_t i = 0; i < ALinks; ++i) {
            TMIAttachFileDPInfo dp{};
            dp.URL = "http://h/" + AName + std::to_string(i) + ".mp3";
            f->AddDP(dp);
        }
        // State 2 and a size equal to the three bytes written below make the song count as
        // finished without any task having run.
        f->State = 2;
        f->FileSize = 3;
        std::filesystem::create_directories(kitholm::NativePath(f->LocalDir));
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // the disk before the song is filed.
        std::ofstream(kitholm::NativePath(f->GetLocalFileName())) << "ID3";
        categories->FileMetaInfo(p);
        return p;
    }
    // The file the category manager keeps while songs of a user list are downloaded again. The
    // last test but one expects it to be gone when no song needs it any more.
    std::string NotesFile() { return dir / "MetaInfo/category/CMReDownload.dat"; }
    // Whether the notes of the songs downloaded again name the song, as the
    // disk holds them now.
    bool NotedOnDisk(TMetaInfo* ASong) { return Names(ReadNative(NotesFile()), ASong); }
    // Makes a child of the user's own lists and returns its whole path, parent and name joined by
    // a slash, which is the form the other helpers take. A list that exists already, or cannot be
    // made, fails the expectation, but the path is still returned.
    std::string UserList(const char* AUtf8) {
        const std::string sParent = G("我的播放列表");
        EXPECT_TRUE(categories->CreateCategory(sParent, G(AUtf8)));
        return sParent + "/" + G(AUtf8);
    }
    // Null when the tree has no such node, which tests use to see that a category was removed from
    // the tree.
    QTreeWidgetItem* Node(const std::string& APath) {
        return static_cast<QTreeWidgetItem*>(view->NodeOf(APath));
    }
    // Shows a category as a click on its node does. The view's handler is called directly, so the
    // lists are filled before the next statement reads them. A missing node ends only this helper
    // with a failure; the calling test goes on.
    void Show(const std::string& APath) {
        QTreeWidgetItem* node = Node(APath);
        ASSERT_NE(node, nullptr) << kitholm::GbkToUtf8(APath);
        form->tvDownload->setCurrentItem(node);
        view->TreeNodeSelected();
    }
    // Column 0 is the row's caption and column n is its sub-item n - 1, so column 7 of the
    // downloading list is SubItem(row, 6).
    QString Text(TListModel* AModel, int32_t ARow, int32_t ACol) {
        return ACol == 0 ? AModel->Caption(ARow) : AModel->SubItem(ARow, ACol - 1);
    }
    // The texts in row order, as the list shows them after sorting or moving; SongNames gives the
    // category's own order to compare with.
    std::vector<QString> Column(TListModel* AModel, int32_t ACol) {
        std::vector<QString> out;
        for (int32_t i = 0; i < AModel->Count(); ++i) out.push_back(Text(AModel, i, ACol));
        return out;
    }
    // Replaces the selection by whole rows. The first row given becomes the current one, set with
    // NoUpdate so that the selection just made is not changed again. With no rows given the
    // current index stays where it was.
    void Select(QTreeView* AList, const std::vector<int32_t>& ARows) {
        AList->selectionModel()->clearSelection();
        for (int32_t r : ARows)
            AList->selectionModel()->select(AList->model()->index(r, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (!ARows.empty())
            AList->selectionModel()->setCurrentIndex(AList->model()->index(ARows.front(), 0),
                                                     QItemSelectionModel::NoUpdate);
        // Called directly, so that the details and the toolbar fit the new selection when the
        // helper returns.
        view->ListSelectionChanged();
    }
    // Finds a song by the key text its row carries, without following the row's item pointer. It
    // gives -1 when no row has the key, and several tests use that as the sign that a song has
    // left the list.
    int32_t RowOf(TListModel* AModel, TMetaInfo* AItem) {
        for (int32_t i = 0; i < AModel->Count(); ++i)
            if (AModel->Data(i)->Key == AItem->GetMIKeyText()) return i;
        return -1;
    }
    QAction* Item(const char* AName) { return form->findChild<QAction*>(AName); }
    // Four digits in the order start, pause, delete, wrong item; 1 is enabled. "1011" is a
    // finished song selected alone: it can be started again, deleted or reported, but there is
    // nothing to pause.
    std::string Enabled() {
        std::string s;
        for (const char* n : {"dxBarLargeButtonStart", "dxBarLargeButtonPause", "dxBarLargeButtonDelete",
                              "dxBarLargeButtonBlackList"})
            s += Item(n)->isEnabled() ? "1" : "0";
        return s;
    }
    // A category that does not exist gives false, just as a song that is not in it does.
    bool InCategory(const std::string& APath, TMetaInfo* AItem) {
        TCategory* c = categories->FindCategory(APath);
        return c != nullptr && c->HasMI(AItem->MIKey);
    }
    // Names in the order the category itself keeps, which need not be the order of a sorted list.
    // The path must name an existing category and every song in it must still be in the store,
    // since neither lookup is checked.
    std::vector<std::string> SongNames(const std::string& APath) {
        std::vector<std::string> out;
        for (const TCMMIItem& i : categories->FindCategory(APath)->MIItems)
            out.push_back(store->GetMetaInfoByMIKey(i.Key)->GetPropValue("SongName"));
        return out;
    }
    // The song's categories, in sorted order, as the next start finds them:
    // a store and a category manager of their own over the files written.
    std::vector<std::string> CategoriesAfterRestart(const TMIKey& AKey) {
        // Category changes still held in memory are written first; without this the second manager
        // would read an older state than the running one has.
        EXPECT_TRUE(categories->Flush());
        TMITaskMetaInfoHost restartHost{&TestSHA};
        TMetaInfoManager restartStore(dir.path(), &restartHost, &settings);
        restartStore.BackupLibEnabled = false;
        EXPECT_TRUE(restartStore.Open());
        // The second manager gets no download agent, since only the filed state is asked for. It
        // is gone again when the method returns, while the running one goes on.
        TCategoryManager restarted(dir / "MetaInfo/category/", nullptr, nullptr, &restartStore,
                                   QV_CMCONFIG);
        // Checked before Start: the manager must have read the written files. Otherwise the answer
        // would say nothing about what a restart finds.
        EXPECT_TRUE(restarted.LoadedFromFile);
        restarted.Start();
        return Sorted(restarted.CategoriesOfMI(AKey));
    }
    // Takes the list by value, so the caller's own order stays. Tests sort where only membership
    // matters, since the order of filing differs after a download.
    static std::vector<std::string> Sorted(std::vector<std::string> AList) {
        std::sort(AList.begin(), AList.end());
        return AList;
    }
    // Draws the window into a picture in the artifacts folder, which also works with the offscreen
    // platform. Only the saving is checked, not what the picture shows.
    void Screenshot(const char* AName) {
        const char* pDir = QV_ARTIFACTS_DIR;
        std::filesystem::create_directories(pDir);
        EXPECT_TRUE(form->grab().save(QString::fromUtf8(pDir) + "/" + AName, "PNG"));
    }

    // Read once, in SetUp. A derived fixture has to set it before it calls SetUp of this class.
    bool engine = false;
    TAppCfg cfg{7, "/nonexistent/", nullptr};
    std::unique_ptr<TDownloadingTaskAgent> agent;
    std::unique_ptr<TCategoryManager> categories;
    std::unique_ptr<TDownloadOperateInterface> doi;
    std::unique_ptr<TQuaverlyDownloadMainFrm> form;
    std::unique_ptr<TLibraryView> view;
    // Songs the view added to the play list, oldest first. Nothing empties it during a test.
    std::vector<std::string> played;
    // The keys of the play list as the view last set or reordered it.
    std::vector<std::string> order;
    std::vector<std::unique_ptr<TModelCheck>> checks;
};

// Goes once round the view's life. Activate fills the tree and shows the default list, Deactivate
// empties the tree and gives the toolbar back, and the path shown last is remembered for the next
// Activate.
TEST_F(LibraryViewTest, ActivateBuildsTheTreeShowsTheDefaultListAndDeactivateGivesEverythingBack) {
    TMetaInfo* a = Finished("a");
    EXPECT_FALSE(view->Active());
    EXPECT_TRUE(form->lvArrange->isHidden() || form->LibraryPage->RzPanelDownloaded->isHidden());
    view->Activate();
    EXPECT_TRUE(view->Active());
    EXPECT_EQ(view->CurrentPath(), G("我的播放列表"));
    EXPECT_NE(Node(G("我的音乐/歌手/Singer")), nullptr);
    EXPECT_NE(Node(G("正在下载")), nullptr);
    // The window is not shown in this test, so isVisible would be false for every widget in it.
    // isHidden tells whether the widget itself was hidden.
    EXPECT_FALSE(form->LibraryPage->RzPanelDownloaded->isHidden());
    EXPECT_TRUE(form->lvDownloading->isHidden());
    EXPECT_TRUE(form->LibraryPage->dxBarButtonMoveTo->isVisible());
    EXPECT_EQ(Enabled(), "0000");

    Show(G("我的音乐"));
    // Children first, then the songs with their positions.
    ASSERT_EQ(view->CategoryModel()->Count(), 3);
    // Rows 0 and 1 are the child categories and row 2 is the song.
    EXPECT_EQ(Text(view->CategoryModel(), 0, 1), QStringLiteral("最近下载"));
    EXPECT_EQ(Text(view->CategoryModel(), 0, 3), QStringLiteral("音乐分类"));
    EXPECT_EQ(view->CategoryModel()->Image(0), 16);
    // The song stands in row 2 but is numbered 1: positions count the songs only, not the child
    // categories above them.
    EXPECT_EQ(Text(view->CategoryModel(), 2, 0), "1");
    EXPECT_EQ(Text(view->CategoryModel(), 2, 1), "a");
    EXPECT_EQ(Text(view->CategoryModel(), 2, 6), "mp3");
    EXPECT_EQ(Text(view->CategoryModel(), 2, 8), "1");
    EXPECT_TRUE(form->lvArrange->isColumnHidden(4)) << "no removable device";

    // The song's details; its row selected alone allows start, delete and the wrong-item report.
    Select(form->lvArrange, {2});
    EXPECT_TRUE(view->DetailShown());
    EXPECT_EQ(form->LibraryPage->lblMetaInfoStatus->text(), QStringLiteral("已下载"));
    EXPECT_EQ(form->LibraryPage->lblMetaInfo->text(), "a[Singer]");
    EXPECT_EQ(view->DetailModel()->Count(), 1);
    EXPECT_EQ(Enabled(), "1011");
    // Row 0 is a child category, not a song, so there are no details and none of the four commands
    // applies.
    Select(form->lvArrange, {0});
    EXPECT_FALSE(view->DetailShown());
    EXPECT_EQ(Enabled(), "0000");
    Select(form->lvArrange, {0, 2});
    EXPECT_EQ(Enabled(), "1010") << "the wrong-item report needs one row";

    view->Deactivate();
    EXPECT_FALSE(view->Active());
    EXPECT_EQ(view->CurrentPath(), G("我的音乐"));
    EXPECT_EQ(form->tvDownload->topLevelItemCount(), 0);
    EXPECT_TRUE(form->lvArrange->isHidden() || form->LibraryPage->RzPanelDownloaded->isHidden());
    EXPECT_FALSE(form->LibraryPage->dxBarButtonMoveTo->isVisible());
    EXPECT_EQ(Enabled(), "0000");
    // Off the page the toolbar items are the main window's again.
    Item("dxBarLargeButtonDelete")->setEnabled(true);
    // An action that is disabled ignores trigger, so it was enabled first. Only then do the
    // missing prompt and the song still in place show that the inactive view no longer answers the
    // button.
    Item("dxBarLargeButtonDelete")->trigger();
    EXPECT_TRUE(prompter.Prompts().empty());
    EXPECT_TRUE(InCategory(G("我的音乐"), a));
    view->Activate();
    EXPECT_EQ(view->CurrentPath(), G("我的音乐"));
}

// Changes go to the category manager, not to the view, so each expectation here shows that the
// view followed an event while the category was on screen.
TEST_F(LibraryViewTest, TheListsFollowTheEventsAndAChildOfACategoryWithoutAutoExpandStaysCollapsed) {
    const std::string sList = UserList("mine");
    TMetaInfo* a = Finished("a");
    TMetaInfo* b = Finished("b");
    view->Activate();
    Show(sList);
    EXPECT_EQ(view->CategoryModel()->Count(), 0);
    categories->AddMIToCategory(sList, a->MIKey);
    categories->AddMIToCategory(sList, b->MIKey);
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"a", "b"}));
    EXPECT_EQ(Column(view->CategoryModel(), 0), (std::vector<QString>{"1", "2"}));
    Select(form->lvArrange, {0});
    // The song is taken out while its row is selected and its details are shown, which covers the
    // removal of the row the details depend on.
    categories->RemoveMIFromCategory(sList, a->MIKey);
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"b"}));
    EXPECT_FALSE(view->DetailShown()) << "the shown song's row went";

    // A child: a row in the list and a node in the tree; the parent expands
    // only when it has AutoExpand.
    ASSERT_TRUE(categories->CreateCategory(sList, "sub"));
    // The new child comes after song "b", in row 1. Only a list filled afresh, as Show does, puts
    // the children before the songs.
    EXPECT_EQ(Text(view->CategoryModel(), 1, 1), "sub");
    ASSERT_NE(Node(sList + "/sub"), nullptr);
    EXPECT_TRUE(Node(sList)->isExpanded());
    // The flag is cleared and the node closed before the leaf is made, so that only the arrival of
    // the leaf could open the node.
    categories->FindCategory(sList + "/sub")->AutoExpand = false;
    Node(sList + "/sub")->setExpanded(false);
    ASSERT_TRUE(categories->CreateCategory(sList + "/sub", "leaf"));
    ASSERT_NE(Node(sList + "/sub/leaf"), nullptr);
    EXPECT_FALSE(Node(sList + "/sub")->isExpanded());
    // Deleting a category takes its children along, so both nodes must be gone, as well as the row
    // in the parent's list.
    categories->DeleteCategory(sList + "/sub");
    EXPECT_EQ(Node(sList + "/sub"), nullptr);
    EXPECT_EQ(Node(sList + "/sub/leaf"), nullptr);
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"b"}));

    // A song filed into the playing category joins the play list only with its song file finished.
    view->SetPlayingPath(sList);
    // This song has no attached file and so nothing to play: it joins the category, but not the
    // play list.
    TMetaInfo* c = Song("c");
    categories->AddMIToCategory(sList, c->MIKey);
    EXPECT_TRUE(played.empty());
    // Song "a" was taken out of the list above, so this adds it anew, now to the playing category
    // and with its file finished.
    categories->AddMIToCategory(sList, a->MIKey);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], "+" + a->GetMIKeyText().substr(0, 6) + " nolyric");
}

TEST_F(LibraryViewTest, SortingComparesPercentsAsNumbersAndASecondClickReverses) {
    for (const char* n : {"b", "c", "a"}) Finished(n);
    view->Activate();
    Show(G("我的音乐/最近下载"));
    // The header's signal is raised as a click raises it. The first click on a column sorts
    // upwards, the second on the same column downwards.
    form->lvArrange->header()->sectionClicked(1);
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"a", "b", "c"}));
    form->lvArrange->header()->sectionClicked(1);
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"c", "b", "a"}));
    form->lvArrange->header()->sectionClicked(7);  // "大小": ignored
    // The last click was on a column that does not sort, so both the column and the order of the
    // click before it stay.
    EXPECT_EQ(view->CategorySortColumn(), 1);

    // Pending songs in the downloading list; percents set as a download gives them.
    TMetaInfo* p9 = Song("nine");
    TMetaInfo* p10 = Song("ten");
    // With a size of 100 the progress is the percent, giving 9 and 10. As texts "10" would come
    // before "9"; as numbers "nine" comes first, and that tells the two ways of comparing apart.
    for (auto [p, n] : {std::pair{p9, 9}, std::pair{p10, 10}}) {
        TMIAttachedFile* f = Music()->CreateAttachedFile(p, kSong);
        f->FileSize = 100;
        f->Progress = n;
        // State 1 with no task behind it stands for a download that was begun and is not running,
        // so the rows show the stopped image and no time left.
        f->State = 1;
    }
    Show(G("正在下载"));
    EXPECT_FALSE(form->lvDownloading->isHidden());
    ASSERT_EQ(view->DownloadingModel()->Count(), 2);
    const int32_t r10 = RowOf(view->DownloadingModel(), p10);
    ASSERT_GE(r10, 0);
    form->lvDownloading->header()->sectionClicked(7);
    const std::vector<QString> percents = Column(view->DownloadingModel(), 7);
    ASSERT_EQ(percents.size(), 2u);
    // The expected order is checked with ParsePercentText, which takes GBK text, hence the way
    // through UTF-8 from the model's QString.
    EXPECT_EQ(ParsePercentText(kitholm::Utf8ToGbk(percents[0].toStdString())) <
                  ParsePercentText(kitholm::Utf8ToGbk(percents[1].toStdString())),
              true);
    EXPECT_EQ(Text(view->DownloadingModel(), 0, 1), "nine");
    EXPECT_EQ(Text(view->DownloadingModel(), 0, 10), "") << "no task: no time left";
    EXPECT_EQ(view->DownloadingModel()->Image(0), 6) << "stopped";
    Select(form->lvDownloading, {0});
    // A stopped download can be started or deleted. It has nothing to pause, and no finished file
    // to report as the wrong item.
    EXPECT_EQ(Enabled(), "1010");
    EXPECT_EQ(form->LibraryPage->lblMetaInfoStatus->text(), QStringLiteral("未知"));
}

// A start of a finished song's row downloads it again, deleting its file:
// the first start asks as every later one does while the hint is on, No the
// default.
TEST_F(LibraryViewTest, ASongRowAsksBeforeItsFirstStartAsBeforeEveryOther) {
    TMetaInfo* a = Finished("a");
    TMetaInfo* b = Finished("b");
    const std::string sFile = a->GetAttachedFile(kSong)->GetLocalFileName();
    view->Activate();
    Show(G("我的音乐"));
    Select(form->lvArrange, {RowOf(view->CategoryModel(), a)});
    // Makes sure the row is in the state the test is about, one that was never started, before the
    // command is given.
    ASSERT_FALSE(view->CategoryModel()->Data(RowOf(view->CategoryModel(), a))->StartedOnce);
    // The answer is queued before the command, because the scripted box is answered while CmdStart
    // is still running.
    prompter.AddAnswer(IDNO);
    view->CmdStart();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Caption, G("重新下载提示 - 换一个听听"));
    EXPECT_EQ(prompter.Prompts()[0].Text,
              G("是否希望在当前歌曲可用下载链接中选择一个新的下载链接重新下载歌曲？"));
    // The second button, No, is the default, so a careless Enter does not delete the finished
    // file.
    EXPECT_EQ(prompter.Prompts()[0].Flags, uint32_t(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
    // After No three things must be unchanged: there is no task, the file has its bytes, and the
    // song is still in its category.
    EXPECT_EQ(a->MITask, nullptr);
    EXPECT_EQ(ReadNative(sFile), "ID3");
    EXPECT_TRUE(InCategory(G("我的音乐"), a));

    prompter.AddAnswer(IDYES);
    view->CmdStart();
    EXPECT_EQ(prompter.Prompts().size(), 2u);
    // After Yes the song is no longer finished. It leaves the library's own category at once, and
    // its row goes with it.
    ASSERT_NE(a->MITask, nullptr);
    EXPECT_FALSE(InCategory(G("我的音乐"), a)) << "filed again when it completes";
    EXPECT_EQ(RowOf(view->CategoryModel(), a), -1);

    // With the hint off the person's start is their say.
    cfg.ReDownloadHint = false;
    Select(form->lvArrange, {RowOf(view->CategoryModel(), b)});
    view->CmdStart();
    // Still two prompts, so this start asked nothing, yet the task was made.
    EXPECT_EQ(prompter.Prompts().size(), 2u);
    EXPECT_NE(b->MITask, nullptr);
}

// Several rows ask once, whatever the hint, for the finished songs among
// them; on No those keep their files and lists while the others start.
TEST_F(LibraryViewTest, AStartOfSeveralRowsKeepsItsFinishedSongsUnlessThePersonAgreesOnce) {
    const std::string sList = UserList("mine");
    cfg.ReDownloadHint = false;
    // Both answers run in one test over the same list. The songs' names carry the answer, so the
    // second round works on new keys rather than on the first round's songs.
    for (const int32_t nAnswer : {IDNO, IDYES}) {
        SCOPED_TRACE(nAnswer);
        const std::string n = std::to_string(nAnswer);
        TMetaInfo* a = Finished("a" + n);
        TMetaInfo* b = Finished("b" + n);
        // A song of the list whose file is not finished.
        TMetaInfo* c = Song("c" + n);
        c->SetPropValue(kSong, "http://h/c.mp3");
        // The attached file is created but never set to finished, so this song is not among those
        // the question is about.
        Music()->CreateAttachedFile(c, kSong);
        for (TMetaInfo* p : {a, b, c}) categories->AddMIToCategory(sList, p->MIKey);
        view->Activate();
        Show(sList);
        // The unfinished song is placed between the finished ones, so a start that stopped at the
        // first refused row would be noticed.
        Select(form->lvArrange, {RowOf(view->CategoryModel(), a), RowOf(view->CategoryModel(), c),
                                 RowOf(view->CategoryModel(), b)});
        // Prompts add up over both rounds, so one question is seen as a growth by one and not as a
        // total.
        const size_t nPrompts = prompter.Prompts().size();
        prompter.AddAnswer(nAnswer);
        view->CmdStart();
        ASSERT_EQ(prompter.Prompts().size(), nPrompts + 1) << "one question for both";
        // The text must begin with this sentence: it names 2 finished songs although 3 rows are
        // selected.
        EXPECT_EQ(prompter.Prompts().back().Text.rfind(G("当前选中的歌曲中有2首已下载完成，"), 0),
                  0u);
        EXPECT_EQ(prompter.Prompts().back().Flags,
                  uint32_t(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
        EXPECT_NE(c->MITask, nullptr) << "the unfinished song starts either way";
        for (TMetaInfo* p : {a, b}) {
            const std::string sFile = p->GetAttachedFile(kSong)->GetLocalFileName();
            // After No a finished song keeps everything: no task, its finished state, its file and
            // both its categories.
            if (nAnswer == IDNO) {
                EXPECT_EQ(p->MITask, nullptr);
                EXPECT_TRUE(p->IsMandatoryDownloadFinished());
                EXPECT_EQ(ReadNative(sFile), "ID3");
                EXPECT_TRUE(InCategory(G("我的音乐"), p));
                EXPECT_TRUE(InCategory(sList, p));
            } else {
                EXPECT_NE(p->MITask, nullptr);
                // The file is gone as soon as the command returns, before any download has
                // replaced it. The user's list keeps the song all the same.
                EXPECT_FALSE(std::filesystem::exists(kitholm::NativePath(sFile)));
                EXPECT_TRUE(InCategory(sList, p)) << "kept in the person's list meanwhile";
            }
        }
        // Closes the view, so that the next round activates it again and fills the lists from the
        // categories.
        view->Deactivate();
    }
}

// A start of many finished songs of the person's list, agreed to once,
// writes the notes that keep them there once, every song named on the disk
// before the first file goes.
TEST_F(LibraryViewTest, AStartOfManyFinishedSongsOfAListNotesThemAllInOneWrite) {
    const std::string sList = UserList("mine");
    std::vector<TMetaInfo*> songs;
    // Each song is in the library's categories and also in the user's list. Only the user's list
    // is something the notes have to remember.
    for (int i = 0; i < 6; ++i) {
        songs.push_back(Finished("noted " + std::to_string(i)));
        categories->AddMIToCategory(sList, songs.back()->MIKey);
    }
    view->Activate();
    Show(sList);
    std::vector<int32_t> rows;
    for (TMetaInfo* p : songs) rows.push_back(RowOf(view->CategoryModel(), p));
    Select(form->lvArrange, rows);
    prompter.AddAnswer(IDYES);
    {
        // Watches the command alone: made after the selection and gone before the Flush below,
        // which would otherwise be counted too.
        TReDownloadWatch watch(store.get(), NotesFile(), songs);
        view->CmdStart();
        EXPECT_EQ(watch.Resets, 6);
        // One sync for six songs; a note written for each song on its own would give six.
        EXPECT_EQ(watch.NoteSyncs(), 1);
        // At the first reset one of the six files is gone and five are left, while all six names
        // are already on the disk. A program ended at that moment loses no song from the list.
        EXPECT_EQ(watch.FilesLeftAtFirstReset, 5);
        EXPECT_EQ(watch.NamedAtFirstReset, 6);
    }
    // After a further write the notes must still name the songs, since none of these downloads has
    // completed.
    ASSERT_TRUE(categories->Flush());
    for (TMetaInfo* p : songs) {
        EXPECT_NE(p->MITask, nullptr);
        EXPECT_TRUE(InCategory(sList, p));
        EXPECT_TRUE(NotedOnDisk(p));
    }
    view->Deactivate();
}

// Finished songs started again leave the automatic list that shows them:
// many at once change that list once, and the songs left keep their order.
TEST_F(LibraryViewTest, StartingManyFinishedSongsAgainChangesTheirListOnce) {
    // Several finished songs are asked about even with the hint off, so an answer is still queued
    // further down.
    cfg.ReDownloadHint = false;
    std::vector<std::string> names;
    for (int32_t i = 0; i < 12; ++i) names.push_back("again " + std::to_string(i));
    std::vector<TMetaInfo*> songs;
    for (const std::string& n : names) songs.push_back(Finished(n));
    int nChanges = 0;
    CountRowChanges(view->CategoryModel(), nChanges);
    view->Activate();
    Show(G("我的音乐"));
    // Every other song: one removal each, before the list changed once.
    std::vector<int32_t> selected;
    // Songs 1, 3, 5, 7, 9 and 11 are taken: six rows with a row left between each two, so no two
    // removals can be joined into one block.
    for (size_t i = 1; i < songs.size(); i += 2)
        selected.push_back(RowOf(view->CategoryModel(), songs[i]));
    std::sort(selected.begin(), selected.end());
    // The texts of the rows that are not selected, in the order shown before the command. The list
    // afterwards must equal this exactly.
    std::vector<std::string> kept;
    for (int32_t i = 0; i < view->CategoryModel()->Count(); ++i)
        if (std::find(selected.begin(), selected.end(), i) == selected.end())
            kept.push_back(Text(view->CategoryModel(), i, 1).toStdString());
    Select(form->lvArrange, selected);
    prompter.AddAnswer(IDYES);
    // Activating and showing the category changed the rows already; only what the command does
    // shall count.
    nChanges = 0;
    view->CmdStart();
    EXPECT_EQ(nChanges, 1);
    std::vector<std::string> left;
    for (int32_t i = 0; i < view->CategoryModel()->Count(); ++i)
        left.push_back(Text(view->CategoryModel(), i, 1).toStdString());
    EXPECT_EQ(left, kept);
    int32_t nStarted = 0;
    for (TMetaInfo* p : songs) nStarted += p->MITask != nullptr;
    // Exactly the six selected songs got a task, none of the others.
    EXPECT_EQ(nStarted, static_cast<int32_t>(selected.size()));
    view->Deactivate();
}

// A box's loop serves the engines' hand-overs; one of them may destroy the
// song whose row asked. The command then leaves it alone.
TEST_F(LibraryViewTest, ASongDestroyedWhileAQuestionIsOpenIsLeftAlone) {
    // One way to reach a question. An Answer of 0 means that no scripted answer is queued, because
    // the question is asked through one of the callbacks below.
    struct TCase {
        const char* Name;
        int32_t Answer;
        std::function<void()> Command;
    };
    int32_t nWrongItem = 0;
    // Stands in for the dialog. It runs what the prompter would run while a box is open, here the
    // destruction of the song, and only then returns the choice.
    view->AskWrongItem = [&] {
        prompter.WhileOpen();
        return nWrongItem;
    };
    view->AskDeleteMode = [&] {
        prompter.WhileOpen();
        return 1;
    };
    const std::vector<TCase> cases{
        {"start again", IDYES, [&] { view->CmdStart(); }},
        {"wrong item", 0,
         [&] {
             // Choice 2, wrong sound, would download the song again, so the command would use the
             // song right after the question.
             nWrongItem = 2;
             view->CmdWrongItem();
         }},
        {"delete from the list", 0, [&] { view->CmdDelete(); }},
    };
    const std::string sList = UserList("mine");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMetaInfo* song = Finished(c.Name);
        categories->AddMIToCategory(sList, song->MIKey);
        const std::string sKey = song->GetMIKeyText();
        view->Activate();
        Show(sList);
        Select(form->lvArrange, {RowOf(view->CategoryModel(), song)});
        // Marks the row as started before, so that this case asks as a repeated start does.
        view->CategoryModel()->Data(RowOf(view->CategoryModel(), song))->StartedOnce = true;
        // Looks the song up by its key and destroys it only when it is found, so a second box in
        // the same command would do no harm.
        prompter.WhileOpen = [&] {
            if (TMetaInfo* p = store->GetMetaInfoByMIKeyText(sKey))
                Music()->DestroyMetaInfoInstance(p, true);
        };
        if (c.Answer != 0) prompter.AddAnswer(c.Answer);
        c.Command();
        // The callback refers to variables of this round of the loop, so it is taken away before
        // they go.
        prompter.WhileOpen = nullptr;
        // The pointer to the song may no longer be used from here on; the checks go by the key
        // text kept before the command.
        EXPECT_EQ(store->GetMetaInfoByMIKeyText(sKey), nullptr);
        EXPECT_EQ(manager->GetRunningTaskCount(), 0);
        for (int32_t i = 0; i < view->CategoryModel()->Count(); ++i)
            EXPECT_NE(view->CategoryModel()->Data(i)->Key, sKey);
        view->Deactivate();
    }
}

// The callback's answer 0 cancels, 1 reports the wrong song and blacklists its link, and 2 reports
// the wrong sound and downloads again without blacklisting. Three songs are used, because each
// command changes the song it works on.
TEST_F(LibraryViewTest, TheWrongItemReportBlacklistsOrDownloadsAgainAndCancellingDoesNothing) {
    TMetaInfo* one = Finished("one", "Singer", 1);
    TMetaInfo* two = Finished("two", "Singer", 2);
    TMetaInfo* sound = Finished("sound", "Singer", 2);
    view->Activate();
    Show(G("我的音乐"));
    int32_t nAnswer = 0;
    view->AskWrongItem = [&] { return nAnswer; };

    // With a single link there is nothing to switch to: the link is blacklisted and a message
    // appears, but the file, the category and the missing task stay as they were.
    Select(form->lvArrange, {RowOf(view->CategoryModel(), one)});
    view->CmdWrongItem();  // cancelled
    EXPECT_TRUE(prompter.Prompts().empty());
    EXPECT_EQ(one->MITask, nullptr);

    nAnswer = 1;
    view->CmdWrongItem();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Caption, G("货不对版提示 - 换一个试试"));
    EXPECT_EQ(one->MITask, nullptr);
    EXPECT_TRUE(InCategory(G("我的音乐"), one));
    EXPECT_TRUE(std::filesystem::exists(kitholm::NativePath(one->GetAttachedFile(kSong)->GetLocalFileName())));
    EXPECT_TRUE(manager->IsBlackListed(one, kSong, one->GetAttachedFile(kSong)->GetURL()));

    // Kept before the command, which moves the song on to its other link; afterwards GetURL would
    // give the new one.
    const std::string sTwoURL = two->GetAttachedFile(kSong)->GetURL();
    Select(form->lvArrange, {RowOf(view->CategoryModel(), two)});
    view->CmdWrongItem();
    EXPECT_TRUE(manager->IsBlackListed(two, kSong, sTwoURL));
    EXPECT_NE(two->GetAttachedFile(kSong)->GetURL(), sTwoURL) << "fetched from another link";
    // Still the one prompt from the first song: with another link at hand the report goes ahead
    // without a question.
    EXPECT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_NE(two->MITask, nullptr);
    EXPECT_FALSE(InCategory(G("我的音乐"), two));

    nAnswer = 2;
    // The link is taken from the list of links, to see after the command that a complaint about
    // the sound did not blacklist it.
    const std::string sURL = sound->GetAttachedFile(kSong)->DPList[0].URL;
    Select(form->lvArrange, {RowOf(view->CategoryModel(), sound)});
    view->CmdWrongItem();
    EXPECT_FALSE(manager->IsBlackListed(sound, kSong, sURL));
    EXPECT_NE(sound->MITask, nullptr);
    EXPECT_FALSE(InCategory(G("我的音乐"), sound));
    EXPECT_EQ(prompter.Prompts().size(), 1u);
}

// The mode is 0 for cancelled, 1 for out of this category only and 2 for destroying the songs with
// their files. The songs go step by step, so each part starts from what the one before left.
TEST_F(LibraryViewTest, DeleteByModeAndRowsCopiedAsKeys) {
    const std::string sList = UserList("mine");
    std::vector<TMetaInfo*> songs;
    for (const char* n : {"a", "b", "c", "d"}) {
        songs.push_back(Finished(n));
        categories->AddMIToCategory(sList, songs.back()->MIKey);
    }
    view->Activate();
    Show(sList);
    int32_t nMode = 1;
    int nAsked = 0;
    view->AskDeleteMode = [&] {
        ++nAsked;
        return nMode;
    };
    Select(form->lvArrange, {0, 1, 2});
    view->CmdDelete();
    EXPECT_EQ(nAsked, 1);
    EXPECT_EQ(SongNames(sList), (std::vector<std::string>{"d"}));
    // Mode 1 took three songs out of the user's list only: they are still in the library and their
    // files are still on the disk.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(InCategory(G("我的音乐"), songs[i]));
        EXPECT_TRUE(std::filesystem::exists(kitholm::NativePath(songs[i]->GetAttachedFile(kSong)->GetLocalFileName())));
    }
    // Cancelled: nothing.
    nMode = 0;
    // This selection outlives the cancelled delete, and the next CmdDelete, given without the
    // hint, works on it.
    Select(form->lvArrange, {0});
    view->CmdDelete();
    EXPECT_EQ(SongNames(sList), (std::vector<std::string>{"d"}));

    // Without the hint, this category only.
    cfg.DeleteHint = false;
    view->CmdDelete();
    // Two questions so far, the first delete and the cancelled one. The delete without the hint
    // added none.
    EXPECT_EQ(nAsked, 2);
    EXPECT_TRUE(SongNames(sList).empty());
    EXPECT_TRUE(InCategory(G("我的音乐"), songs[3]));

    // Mode 2 destroys the songs with their files.
    cfg.DeleteHint = true;
    nMode = 2;
    Show(G("我的音乐/最近下载"));
    // The file name and the keys are copied before the delete, since the song objects are gone
    // after it.
    const std::string sFile = songs[0]->GetAttachedFile(kSong)->GetLocalFileName();
    const std::string sKey0 = songs[0]->GetMIKeyText(), sKey1 = songs[1]->GetMIKeyText();
    Select(form->lvArrange,
           {RowOf(view->CategoryModel(), songs[0]), RowOf(view->CategoryModel(), songs[1])});
    view->CmdDelete();
    EXPECT_EQ(store->GetMetaInfoByMIKeyText(sKey0), nullptr);
    EXPECT_EQ(store->GetMetaInfoByMIKeyText(sKey1), nullptr);
    EXPECT_FALSE(std::filesystem::exists(kitholm::NativePath(sFile)));
    // Four songs less the two destroyed. The two that were only taken out of the user's list are
    // still here.
    EXPECT_EQ(view->CategoryModel()->Count(), 2);

    // A category that deletes the songs themselves asks its own question.
    Show(G("我的音乐"));
    // In this category a delete means the songs themselves, so the question comes from the
    // prompter, and cancelling it must leave the song in the store.
    prompter.AddAnswer(IDCANCEL);
    Select(form->lvArrange, {RowOf(view->CategoryModel(), songs[2])});
    view->CmdDelete();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Text, G("您是否确认要彻底删除当前选中的所有歌曲?"));
    EXPECT_NE(store->GetMetaInfoByMIKeyText(songs[2]->GetMIKeyText()), nullptr);
}

TEST_F(LibraryViewTest, MovingSongsCopiesOutOfTheLibraryMovesOutOfListsAndRefusesTemplates) {
    const std::string sA = UserList("A");
    const std::string sB = UserList("B");
    TMetaInfo* a = Finished("a");
    TMetaInfo* b = Finished("b");
    view->Activate();
    Show(G("我的音乐"));
    std::string sTarget = sA;
    // Stands in for the category chooser: it writes the target into APath, and true means
    // confirmed. The target is read at each call, so a test step only has to change sTarget.
    view->AskChooseCategory = [&](std::string& APath) {
        APath = sTarget;
        return true;
    };
    Select(form->lvArrange, {RowOf(view->CategoryModel(), a), RowOf(view->CategoryModel(), b)});
    view->CmdMoveSongs();
    EXPECT_EQ(SongNames(sA), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(InCategory(G("我的音乐"), a)) << "copied out of the library";

    // From a user's list the same command moves: "a" leaves A and appears in B, while out of the
    // library above it was only copied.
    Show(sA);
    sTarget = sB;
    Select(form->lvArrange, {RowOf(view->CategoryModel(), a)});
    view->CmdMoveSongs();
    EXPECT_EQ(SongNames(sA), (std::vector<std::string>{"b"}));
    EXPECT_EQ(SongNames(sB), (std::vector<std::string>{"a"}));

    // A category the library fills by itself takes no songs by hand. The refusal names it, and the
    // source list keeps its song.
    sTarget = G("我的音乐/最近下载");
    Select(form->lvArrange, {0});
    view->CmdMoveSongs();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Text, G("不支持移动歌曲到分类:【最近下载】"));
    EXPECT_EQ(SongNames(sA), (std::vector<std::string>{"b"}));
}

// Three orders have to agree after a move: that of the category, that of the rows shown and that
// of the play list, because this category is the one playing.
TEST_F(LibraryViewTest, MovingToTheTopKeepsTheSelectionOrderAndThePlayListFollows) {
    const std::string sList = UserList("mine");
    for (const char* n : {"s1", "s2", "s3", "s4", "s5"})
        categories->AddMIToCategory(sList, Finished(n)->MIKey);
    view->Activate();
    Show(sList);
    view->SetPlayingPath(sList);
    // Rows 2 and 4 are s3 and s5. They go to the top as a group and keep their order, giving s3,
    // s5, s1, s2, s4.
    Select(form->lvArrange, {2, 4});
    view->CmdMoveTop();
    EXPECT_EQ(SongNames(sList), (std::vector<std::string>{"s3", "s5", "s1", "s2", "s4"}));
    EXPECT_EQ(Column(view->CategoryModel(), 1),
              (std::vector<QString>{"s3", "s5", "s1", "s2", "s4"}));
    // The play list is given all five keys in the new order, not just the two that moved.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], store->GetMetaInfoByMIKey(categories->FindCategory(sList)->MIItems[0].Key)->GetMIKeyText());
    EXPECT_EQ(view->CategoryModel()->Data(0)->Key, order[0])
        << "the first moved row is selected again";

    // Row 0 is now s3, so moving it to the bottom gives s5, s1, s2, s4, s3.
    Select(form->lvArrange, {0});
    view->CmdMoveBottom();
    EXPECT_EQ(SongNames(sList), (std::vector<std::string>{"s5", "s1", "s2", "s4", "s3"}));
    // A drop of the selected songs on another song row.
    Select(form->lvArrange, {3, 4});
    EXPECT_TRUE(view->DropOnRow(0));
    // Only the number is checked here: the drop neither loses a song nor enters one twice. The
    // exact place of a drop is checked in the test on dragging.
    EXPECT_EQ(SongNames(sList).size(), 5u);
}

// Drags are delivered as events to the viewports, which lets the test see both answers of the
// view: whether a place takes the data, and what a drop there does.
TEST_F(LibraryViewTest, DraggedSongsAreTakenByOwningListsAndUnselectedRowsOnly) {
    const std::string sA = UserList("A");
    const std::string sB = UserList("B");
    for (const char* n : {"s1", "s2", "s3", "s4"}) categories->AddMIToCategory(sA, Finished(n)->MIKey);
    // The places below are computed from the layout, so the window has to have a size and be shown
    // on the right page first.
    form->resize(1000, 680);
    form->show();
    form->ManagerGroup->setCurrentWidget(form->DownloadManagerPage);
    view->Activate();
    Show(sA);
    Select(form->lvArrange, {0, 1});
    QCoreApplication::processEvents();
    // In a scrolling view the mouse and drag events go to the viewport, and the rectangles of rows
    // and nodes are in its coordinates.
    QWidget* tree = form->tvDownload->viewport();
    QWidget* list = form->lvArrange->viewport();
    auto nodeAt = [&](const std::string& APath) {
        // A node further down may lie outside the viewport, so it is scrolled into view before its
        // rectangle is taken. An empty rectangle would mean the node is not laid out.
        form->tvDownload->scrollToItem(Node(APath));
        const QRect r = form->tvDownload->visualItemRect(Node(APath));
        EXPECT_FALSE(r.isEmpty()) << kitholm::GbkToUtf8(APath);
        return r.center();
    };
    auto rowAt = [&](int32_t ARow) {
        return form->lvArrange->visualRect(view->CategoryModel()->index(ARow, 0)).center();
    };
    // Three pixels above the lower edge, which with only four songs in the list is below the last
    // row.
    const QPoint below(5, list->height() - 3);
    // As a window delivers a drag: entering, moving, and dropping there when
    // the move was taken. Whether it was taken (and dropped).
    auto drag = [](QWidget* ATarget, QPoint AAt, const QMimeData* AData, bool ADrop) {
        const Qt::DropActions actions = Qt::MoveAction | Qt::CopyAction;
        QDragEnterEvent enter(AAt, actions, AData, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(ATarget, &enter);
        QDragMoveEvent move(AAt, actions, AData, Qt::LeftButton, Qt::NoModifier);
        // Cleared before sending, so that an accepted event can only come from the view's own
        // handler. The drop event is treated the same way.
        move.setAccepted(false);
        QCoreApplication::sendEvent(ATarget, &move);
        // A move that was refused is never followed by a drop, as in a real drag. For a case that
        // does not drop, the answer to the move is the result.
        if (!ADrop || !move.isAccepted()) return move.isAccepted();
        QDropEvent drop(AAt, actions, AData, Qt::LeftButton, Qt::NoModifier);
        drop.setAccepted(false);
        QCoreApplication::sendEvent(ATarget, &drop);
        return drop.isAccepted();
    };

    // Kind 1 stands for the selected songs, kind 0 for a node of the tree.
    std::unique_ptr<TGUIDragObject> songs = view->NewDragObject(1);
    std::unique_ptr<TGUIDragObject> node = view->NewDragObject(0);
    // The same kind as the songs, but made for the form and not for the view: the source has to be
    // looked at, not only the kind.
    TGUIDragObject foreign(form.get(), 1);
    QMimeData text;
    text.setText("s1");
    struct {
        const char* What;
        QWidget* Target;
        QPoint At;
        const QMimeData* Data;
        bool Taken;
    } cases[] = {
        {"songs over another list", tree, nodeAt(sB), songs.get(), true},
        {"songs over their own list", tree, nodeAt(sA), songs.get(), true},
        {"songs over a list of lists", tree, nodeAt(G("我的播放列表")), songs.get(), false},
        {"songs over a template category", tree, nodeAt(G("我的音乐/最近下载")), songs.get(), false},
        {"songs over the downloads", tree, nodeAt(G("正在下载")), songs.get(), false},
        {"a tree node over a list", tree, nodeAt(sB), node.get(), false},
        {"another view's kind 1", tree, nodeAt(sB), &foreign, false},
        {"plain text", tree, nodeAt(sB), &text, false},
        {"songs over an unselected row", list, rowAt(2), songs.get(), true},
        {"songs over a selected row", list, rowAt(1), songs.get(), false},
        {"songs below the rows", list, below, songs.get(), false},
        {"a tree node over a row", list, rowAt(3), node.get(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(drag(c.Target, c.At, c.Data, false), c.Taken) << c.What;

    // The pointer pressed on a selected row and moved starts the view's drag.
    int nStarted = 0;
    // The real handler is kept and called from a wrapper that counts, so the drag truly runs. It
    // is put back afterwards.
    const std::function<void()> start = form->LibraryPage->lvArrange->OnStartDrag;
    ASSERT_TRUE(start);
    form->LibraryPage->lvArrange->OnStartDrag = [&] {
        ++nStarted;
        start();
    };
    const QPoint from = rowAt(0);
    QMouseEvent press(QEvent::MouseButtonPress, from, list->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(list, &press);
    for (int i = 1; i <= 2; ++i) {
        // The pointer goes 3 and then 6 times the distance at which Qt takes a press for a drag,
        // so both moves are well past it. Two moves must still start only one drag.
        const QPoint to = from + QPoint(0, 3 * i * QApplication::startDragDistance());
        QMouseEvent moved(QEvent::MouseMove, to, list->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &moved);
    }
    EXPECT_EQ(nStarted, 1);
    EXPECT_EQ(view->DragObject(), nullptr) << "the drag ended";
    form->LibraryPage->lvArrange->OnStartDrag = start;
    // The press and the drag may have changed the selection, and the drops below need s1 and s2
    // selected.
    Select(form->lvArrange, {0, 1});
    // Qt sends no moves to a widget that refused the entry. The tree therefore takes songs on
    // entry even over a node that refuses them, or they could never reach a node that accepts.
    QDragEnterEvent enterSongs(nodeAt(G("正在下载")), Qt::MoveAction, songs.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree, &enterSongs);
    EXPECT_TRUE(enterSongs.isAccepted()) << "entering takes the songs; moves decide where";
    QDragEnterEvent enterNode(nodeAt(sB), Qt::MoveAction, node.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree, &enterNode);
    EXPECT_FALSE(enterNode.isAccepted());

    // Dropped on another list the songs move there; on a refused node nothing happens.
    EXPECT_FALSE(drag(tree, nodeAt(G("我的音乐/最近下载")), songs.get(), true));
    EXPECT_TRUE(prompter.Prompts().empty());
    EXPECT_EQ(SongNames(sA).size(), 4u);
    EXPECT_TRUE(drag(tree, nodeAt(sB), songs.get(), true));
    EXPECT_EQ(SongNames(sB), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(SongNames(sA), (std::vector<std::string>{"s3", "s4"}));

    // Dropped on an unselected row of the list the selected songs go before it.
    ASSERT_EQ(view->CategoryModel()->Count(), 2);
    Select(form->lvArrange, {1});
    // This is the drag object made when s1 and s2 were selected, yet s4 is what moves: a drop
    // works on the selection of the moment, not on one held in the object.
    EXPECT_TRUE(drag(list, rowAt(0), songs.get(), true));
    EXPECT_EQ(SongNames(sA), (std::vector<std::string>{"s4", "s3"}));
    EXPECT_EQ(Column(view->CategoryModel(), 1), (std::vector<QString>{"s4", "s3"}));
    form->hide();
}

// The popup's items are triggered as a click does, each on the category shown at that moment.
TEST_F(LibraryViewTest, TheCategoryPopupAddsRemovesAndPlaysCategories) {
    view->Activate();
    Show(G("我的播放列表"));
    std::string sPreselected;
    view->AskCreateCategory = [&](std::string& APath, std::string& AName) {
        sPreselected = APath;
        AName = "new";
        return true;
    };
    form->LibraryPage->dxBarButtonAddCategory->trigger();
    EXPECT_EQ(sPreselected, G("我的播放列表"));
    const std::string sNew = G("我的播放列表/new");
    ASSERT_NE(categories->FindCategory(sNew), nullptr);
    EXPECT_NE(Node(sNew), nullptr);

    // The library's root refuses both adding and removing by hand. Each refusal is a message that
    // names the category.
    Show(G("我的音乐"));
    form->LibraryPage->dxBarButtonAddCategory->trigger();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Text, G("分类:【我的音乐】 不支持手工创建子分类!"));
    form->LibraryPage->dxBarButtonRemoveCategory->trigger();
    EXPECT_EQ(prompter.Prompts().back().Text, G("分类:【我的音乐】 不支持手工删除!"));

    TMetaInfo* a = Finished("a");
    categories->AddMIToCategory(sNew, a->MIKey);
    Show(sNew);
    form->LibraryPage->dxBarButtonPlayCategory->trigger();
    EXPECT_EQ(view->PlayingPath(), sNew);
    // Playing a category hands the whole list of its songs to the player, here the one finished
    // song.
    EXPECT_EQ(order, std::vector<std::string>{a->GetMIKeyText()});
    EXPECT_TRUE(view->CanPlaySelection());

    // Removing a user's category asks first; with OK both the category and its node go.
    prompter.AddAnswer(IDOK);
    form->LibraryPage->dxBarButtonRemoveCategory->trigger();
    EXPECT_EQ(categories->FindCategory(sNew), nullptr);
    EXPECT_EQ(Node(sNew), nullptr);
}

// The same dialog class creates a category and chooses one; only creating needs a name.
TEST_F(LibraryViewTest, TheCategoryDialogWantsANameUnlessItOnlyChooses) {
    TCategoryFrm frm(categories.get(), prompter, form.get());
    frm.InitialPath = G("我的播放列表");
    frm.FillTree();
    ASSERT_NE(frm.tvCategory->currentItem(), nullptr);
    // Only spaces, which must count as no name at all.
    frm.editName->setText("   ");
    frm.show();
    frm.RzBitBtn1Click();
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(prompter.Prompts()[0].Text, G("请先填写新建分类的名字!"));
    // The result is untouched and the dialog still open, so the person can type a name after the
    // message.
    EXPECT_EQ(frm.result(), 0);
    EXPECT_TRUE(frm.isVisible());
    frm.hide();

    // The chooser confirms without a name.
    QTimer::singleShot(0, [] {
        // The dialog call below blocks in a loop of its own. The timer set before it fires inside
        // that loop and presses the button, which lets the call return. The cast makes sure the
        // button belongs to the expected dialog.
        auto* p = qobject_cast<TCategoryFrm*>(QApplication::activeModalWidget());
        if (p != nullptr) p->RzBitBtn1->click();
    });
    // Starts as true, so that false afterwards can only come from the confirmed dialog.
    bool bCancelled = true;
    std::string sPath = G("我的音乐");
    ShowChooseCategoryDialog(form.get(), categories.get(), prompter, bCancelled, sPath);
    EXPECT_FALSE(bCancelled);
    EXPECT_EQ(sPath, G("我的音乐"));
    EXPECT_EQ(prompter.Prompts().size(), 1u);

    // The wrong-item dialog cancelled leaves the answer; its default is the sound.
    QTimer::singleShot(0, [] {
        auto* p = qobject_cast<TBlackListFrm*>(QApplication::activeModalWidget());
        if (p != nullptr) p->btnCancel->click();
    });
    int32_t nAnswer = 0;
    ShowBlackListDialog(form.get(), nAnswer);
    EXPECT_EQ(nAnswer, 0);
    QTimer::singleShot(0, [] {
        auto* p = qobject_cast<TBlackListFrm*>(QApplication::activeModalWidget());
        if (p != nullptr) p->btnOK->click();
    });
    ShowBlackListDialog(form.get(), nAnswer);
    // Pressing OK without choosing gives 2, the wrong sound, which downloads again without
    // blacklisting a link.
    EXPECT_EQ(nAnswer, 2);
    QTimer::singleShot(0, [] {
        auto* p = qobject_cast<TDeleteDownloadedMIFrm*>(QApplication::activeModalWidget());
        if (p != nullptr) p->btnOK->click();
    });
    // Starts at a value that is no mode, so the 1 found afterwards is the dialog's own default:
    // out of this category only.
    int32_t nMode = -1;
    ShowDeleteDownloadedMIDialog(form.get(), nMode);
    EXPECT_EQ(nMode, 1);
}

// A delete of many selected rows changes the list once, whatever their
// number: one removal for a block of neighbouring rows, one layout change for
// rows here and there; the view's current row moves once, as a view moves it
// off a removed row (to the nearest row left above it), the songs left keep
// their order, and the details and the toolbar follow the selection left.
TEST_F(LibraryViewTest, DeletingManyRowsChangesTheListOnce) {
    struct TCase {
        const char* Name;
        int32_t Songs;
        std::vector<int32_t> Selected;
    };
    // The last row is included: rows(2, 4, 1) gives 2, 3, 4, and rows(1, 41, 2) gives the 21 odd
    // rows from 1 to 41.
    auto rows = [](int32_t AFirst, int32_t ALast, int32_t AStep) {
        std::vector<int32_t> out;
        for (int32_t r = AFirst; r <= ALast; r += AStep) out.push_back(r);
        return out;
    };
    const std::vector<TCase> cases{
        {"a block of 3", 8, rows(2, 4, 1)},
        {"a block of 40", 48, rows(3, 42, 1)},
        {"every other row", 48, rows(1, 41, 2)},
    };
    view->AskDeleteMode = [] { return 1; };
    int nChanges = 0;
    CountRowChanges(view->CategoryModel(), nChanges);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sList = UserList(c.Name);
        std::vector<std::string> names;
        // Songs are added in the order of their numbers, so row i shows names[i] before the
        // delete. The expected results are worked out from that.
        for (int32_t i = 0; i < c.Songs; ++i) {
            names.push_back(std::string(c.Name) + " " + std::to_string(i));
            categories->AddMIToCategory(sList, Finished(names.back())->MIKey);
        }
        view->Activate();
        Show(sList);
        // As Shift with Page Down leaves it: the current row is the last selected.
        Select(form->lvArrange, c.Selected);
        const int32_t nLast = c.Selected.back();
        form->lvArrange->selectionModel()->setCurrentIndex(view->CategoryModel()->index(nLast, 0),
                                                           QItemSelectionModel::NoUpdate);
        view->ListSelectionChanged();
        ASSERT_TRUE(view->DetailShown());
        // Looks upwards from the current row for the first one that stays. For the block 2 to 4
        // that is row 1; for every other row up to 41 it is row 40. Its name is kept, since its
        // row number changes with the delete.
        int32_t nAbove = nLast - 1;
        while (std::find(c.Selected.begin(), c.Selected.end(), nAbove) != c.Selected.end())
            --nAbove;
        const std::string sNext = names[static_cast<size_t>(nAbove)];
        // Adding the songs and showing the list is over; from here only the delete is counted.
        nChanges = 0;
        view->CmdDelete();
        EXPECT_EQ(nChanges, 1);
        // Erased from the highest row down, so that the row numbers still to come stay right.
        for (auto it = c.Selected.rbegin(); it != c.Selected.rend(); ++it)
            names.erase(names.begin() + *it);
        // The category, and then each row shown, must equal the remaining names in their old
        // order.
        EXPECT_EQ(SongNames(sList), names);
        ASSERT_EQ(view->CategoryModel()->Count(), static_cast<int32_t>(names.size()));
        for (int32_t i = 0; i < view->CategoryModel()->Count(); ++i)
            EXPECT_EQ(Text(view->CategoryModel(), i, 1).toStdString(),
                      names[static_cast<size_t>(i)]);
        // The current row is compared by its text, as the row above the deleted ones may have
        // moved up.
        const QModelIndex cur = form->lvArrange->currentIndex();
        ASSERT_TRUE(cur.isValid());
        EXPECT_EQ(Text(view->CategoryModel(), cur.row(), 1).toStdString(), sNext);
        // Being the current row does not make it selected: with nothing selected the details close
        // and the four buttons are off.
        EXPECT_TRUE(form->lvArrange->selectionModel()->selectedRows().isEmpty());
        EXPECT_FALSE(view->DetailShown());
        EXPECT_EQ(Enabled(), "0000");
        view->Deactivate();
    }
}

// Each change the library view makes of a list, with rows whose texts are
// made only when asked for and a view holding a current row, keeps what
// views count and index in step with the rows.
TEST(LibraryListModelTest, EveryChangeKeepsTheViewsInStep) {
    // The tree view needs an application object, so this test, which has no fixture, starts it
    // itself.
    StartTestApplication("quaverly_library_view_test");
    TReportListModelT<int> model({QString(), QStringLiteral("歌曲"), QStringLiteral("歌手")});
    TModelCheck check(&model);
    QTreeView view;
    view.setModel(&model);
    int nFilled = 0;
    // Called by the model for a row added as pending, when its texts are wanted. The count shows
    // whether a row is filled again without need.
    model.SetRowFiller([&](int32_t ARow) {
        ++nFilled;
        model.SetCaption(ARow, QString::number(*model.Data(ARow)));
        model.SetSubItem(ARow, 0, QStringLiteral("song %1").arg(*model.Data(ARow)));
    });
    for (int i = 0; i < 6; ++i) {
        // The rows hold 9, 8, 7, 6, 5, 4. Those at even places are pending and wait for the
        // filler; the others get their caption at once, so both kinds stand side by side.
        const int32_t nRow = model.AddRow(std::make_unique<int>(9 - i), i % 2 == 0);
        if (i % 2 != 0) model.SetCaption(nRow, QString::number(9 - i));
    }
    // Gives the view a current index that it has to carry through every change that follows.
    view.setCurrentIndex(model.index(1, 1));
    // An addition, a removal and a text change inside one update. The new row 0 is added as row 6
    // and moves up to row 5 when the first row goes.
    model.BeginUpdate();
    model.AddRow(std::make_unique<int>(0), true);
    model.DeleteRow(0);
    model.SetSubItem(2, 1, QStringLiteral("x"));
    model.EndUpdate();
    EXPECT_EQ(model.Caption(5), QStringLiteral("0"));
    EXPECT_EQ(model.SubItem(5, 0), QStringLiteral("song 0"));
    // Four rows were added as pending: 9, 7, 5 and 0. Filling each at most once gives no more than
    // four calls, even with the captions read several times.
    EXPECT_LE(nFilled, 4) << "each pending row is filled once";
    // Captions are compared as text, which is the order of the numbers here, since each has one
    // digit. "0" must come first.
    model.Sort([&](int32_t a, int32_t b) { return model.Caption(a).compare(model.Caption(b)); },
               true);
    EXPECT_EQ(model.Caption(0), QStringLiteral("0"));
    // Single cells, a removal and the emptying follow on the sorted rows, where a mapping left
    // over from the old order would show up.
    model.SetSubItemImage(1, 2, 4);
    model.SetImage(2, 3);
    model.DeleteRow(3);
    model.Clear();
    EXPECT_EQ(model.rowCount(), 0);
}

// The same view, now with the engine running and links that lead to the test's own HTTP server, so
// downloads really run to their end.
class LibraryDownloadTest : public LibraryViewTest {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which reads the flag to start the engine and to make
        // the task manager.
        engine = true;
        LibraryViewTest::SetUp();
    }
    // Puts a body on the test's server and returns its link. Throttled to 4096 bytes a second, the
    // slow song's 400000 bytes are still on their way long after the fast song's 5000 have
    // arrived.
    std::string Served(const std::string& APath, const std::string& ABody, bool AThrottle) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes(ABody));
        if (AThrottle) r.m_nBytesPerSecond = 4096;
        http.SetRoute(APath, r);
        return http.Url(APath);
    }
    // A song that can be downloaded but is not yet: it has its link and an attached file without a
    // finished state, so it stands in the downloading list as a pending row.
    TMetaInfo* ReadySong(const std::string& AName, const std::string& AURL) {
        TMetaInfo* p = Song(AName);
        p->SetPropValue(kSong, AURL);
        Music()->CreateAttachedFile(p, kSong);
        return p;
    }
    // What lets the tests' trickled links end. The fixture holds them: the
    // test server's threads read them until it stops, after the test's body.
    std::atomic<bool> release[2] = {false, false};
    // Gives a finished song a second link whose body trickles until ARelease
    // is set; returns the link's path on the test's server.
    std::string TrickledSecondLink(TMetaInfo* ASong, const std::string& AName,
                                   std::atomic<bool>& ARelease) {
        // The flag is taken by reference and read by the server's threads while they send, so it
        // must live as long as the server.
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes(std::string(20000, 'a')));
        r.m_fnTrickleUntil = [&ARelease] { return ARelease.load(); };
        const std::string sPath = "/" + AName + ".mp3";
        http.SetRoute(sPath, r);
        // Replaces the second link, so the song must have been made with two. The first still
        // leads to the host "h", which the test's server does not answer for.
        ASong->GetAttachedFile(kSong)->DPList[1].URL = http.Url(sPath);
        return sPath;
    }
    // A song downloaded again over that link: while its download runs it stays
    // in the person's list AList, also through a restart; once done it is back
    // in every category of AFiled, also after a restart.
    void ExpectTheListHeldThroughTheDownload(TMetaInfo* ASong, const std::string& APath,
                                             std::atomic<bool>& ARelease,
                                             const std::string& AList,
                                             const std::vector<std::string>& AFiled) {
        // The request has reached the server, so the download is truly under way before the
        // restart is tried.
        ASSERT_TRUE(Serve([&] {
            QCoreApplication::processEvents();
            return http.HitCount(APath) > 0;
        }));
        // A start at this moment finds the song in the user's list alone, because the library's
        // own categories hold finished songs.
        EXPECT_EQ(CategoriesAfterRestart(ASong->MIKey), std::vector<std::string>{AList});

        // Lets the body end. The wait is for the finished file and for the task to be gone, since
        // the checks after it are about the settled state.
        ARelease = true;
        ASSERT_TRUE(Serve([&] {
            QCoreApplication::processEvents();
            return ASong->IsMandatoryDownloadFinished() && ASong->MITask == nullptr;
        }));
        EXPECT_EQ(Sorted(categories->CategoriesOfMI(ASong->MIKey)), AFiled);
        EXPECT_EQ(CategoriesAfterRestart(ASong->MIKey), AFiled);
    }
};

TEST_F(LibraryDownloadTest, ASongStartedFromTheViewLeavesTheDownloadingListWhenDoneAndIsFiled) {
    TMetaInfo* done = Finished("finished");
    TMetaInfo* slow = ReadySong("slow", Served("/slow.mp3", std::string(400000, 's'), true));
    TMetaInfo* fast = ReadySong("fast", Served("/fast.mp3", std::string(5000, 'f'), false));
    form->resize(1000, 680);
    form->AttachDownloadView(view.get());
    form->show();
    form->ManagerGroup->setCurrentWidget(form->DownloadManagerPage);
    // AttachDownloadView ties the view to the page, so Activate is not called here.
    ASSERT_TRUE(view->Active()) << "the page change activates the view";
    Show(G("正在下载"));
    ASSERT_EQ(view->DownloadingModel()->Count(), 2);
    // Before the start there is no task, so the row is of the pending kind; while the download
    // runs it is of the task kind.
    EXPECT_EQ(view->DownloadingModel()->Data(0)->Kind, TListItemData::kPendingRow);

    // Both songs are started with one command. Neither is finished, so there is no question to
    // answer.
    Select(form->lvDownloading,
           {RowOf(view->DownloadingModel(), slow), RowOf(view->DownloadingModel(), fast)});
    EXPECT_EQ(Enabled(), "1010");
    Item("dxBarLargeButtonStart")->trigger();
    ASSERT_NE(slow->MITask, nullptr);
    ASSERT_NE(fast->MITask, nullptr);
    // The quick one finishes and leaves the list at that status event; it is filed.
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        return RowOf(view->DownloadingModel(), fast) < 0;
    }));
    EXPECT_TRUE(fast->IsMandatoryDownloadFinished());
    EXPECT_TRUE(InCategory(G("我的音乐"), fast));
    EXPECT_TRUE(InCategory(G("我的音乐/歌手/Singer"), fast));
    // The slow one is still downloading.
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        // The row is looked up in every round, since the fast song's row left the list and the
        // numbers may have changed.
        const int32_t r = RowOf(view->DownloadingModel(), slow);
        return r >= 0 && view->DownloadingModel()->Image(r) == 4;
    }));
    const int32_t r = RowOf(view->DownloadingModel(), slow);
    EXPECT_EQ(view->DownloadingModel()->Data(r)->Kind, TListItemData::kTaskRow);
    EXPECT_TRUE(Text(view->DownloadingModel(), r, 7).endsWith("%"));
    Select(form->lvDownloading, {r});
    EXPECT_EQ(form->LibraryPage->lblMetaInfoStatus->text(), QStringLiteral("下载中..."));
    QCoreApplication::processEvents();
    Screenshot("library-downloading.png");

    Show(G("我的音乐"));
    Select(form->lvArrange, {RowOf(view->CategoryModel(), done)});
    QCoreApplication::processEvents();
    Screenshot("library-category.png");

    // On the navigation page the toolbar is that page's: the download's
    // progress and end here leave it as that page set it.
    form->ManagerGroup->setCurrentWidget(form->NavigatePage);
    ASSERT_FALSE(view->Active());
    for (const char* n : {"dxBarLargeButtonStart", "dxBarLargeButtonPause", "dxBarLargeButtonDelete",
                          "dxBarLargeButtonBlackList"})
        Item(n)->setEnabled(true);
    // The slow download ends while the view is inactive. All four buttons were enabled by hand
    // before, and any touch by the view would show in the digits.
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        return slow->IsMandatoryDownloadFinished() && slow->MITask == nullptr;
    }));
    EXPECT_EQ(Enabled(), "1111");
    form->hide();
}

TEST_F(LibraryDownloadTest, ARunningDownloadIsNotDeletedAndPausesFromTheToolbar) {
    // A body that stops after its first bytes until the server ends: the
    // download surely runs while the test looks at it.
    SHttpResponse held = SHttpResponse::Ok(SHttpBody::Bytes(std::string(2000000, 'h')));
    // After a first piece of 65536 bytes the server waits ten minutes before the next one, far
    // longer than the test looks.
    held.m_nWriteBytes = 65536;
    held.m_nWriteDelayMs = 600000;
    http.SetRoute("/held.mp3", held);
    TMetaInfo* song = ReadySong("held", http.Url("/held.mp3"));
    view->Activate();
    Show(G("正在下载"));
    Select(form->lvDownloading, {RowOf(view->DownloadingModel(), song)});
    Item("dxBarLargeButtonStart")->trigger();
    ASSERT_NE(song->MITask, nullptr);
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        // The task must also have no operation under way, so that the row and the toolbar are read
        // in a settled state. On failure the state and the number of requests are printed.
        return song->MITask != nullptr && http.HitCount("/held.mp3") > 0 &&
               !song->MITask->IsAsyncOperationProcessing() &&
               TLibraryView::GetDownloadState(song) == dsDownloading;
    })) << TLibraryView::GetDownloadState(song)
        << " " << http.HitCount("/held.mp3");
    const std::string sKey = song->GetMIKeyText();
    int32_t r = RowOf(view->DownloadingModel(), song);
    ASSERT_GE(r, 0);
    Select(form->lvDownloading, {r});
    EXPECT_EQ(Enabled(), "0100") << "a running download can only be paused";

    // Deleting it is refused without a word, as a task row and as a song row.
    prompter.AddAnswer(IDOK);
    view->CmdDelete();
    ASSERT_EQ(prompter.Prompts().size(), 1u) << "only the confirmation";
    // The same attempt by the other way: a song row made by hand, deleted with mode 2, which would
    // destroy the song with its file. It must be refused too, and without a message.
    view->DeleteRow(TListItemData{song, TListItemData::kSongRow, false, false, sKey}, 2);
    EXPECT_EQ(store->GetMetaInfoByMIKeyText(sKey), song);
    EXPECT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_EQ(TLibraryView::GetDownloadState(song), dsDownloading);

    Item("dxBarLargeButtonPause")->trigger();
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        // Stopped, and nothing still being worked on: a pause takes its time, and the start and
        // delete buttons are checked after it.
        return TLibraryView::GetDownloadState(song) == dsStopped &&
               (song->MITask == nullptr || !song->MITask->IsAsyncOperationProcessing());
    }));
    // Looked up again, since the change of state may have moved or rebuilt the row.
    r = RowOf(view->DownloadingModel(), song);
    ASSERT_GE(r, 0) << "a paused download stays in the list";
    EXPECT_EQ(view->DownloadingModel()->Image(r), 6);
    Select(form->lvDownloading, {r});
    EXPECT_EQ(Enabled(), "1010");
}

// The view inside the running program: the application manager made it on
// the main window and plays what it asks through the current play list.
class LibraryPlaybackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvtest::StartTestApplication("quaverly_library_view_test"); }
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        char sz[4096];
        // Kept so that TearDown can go back to it; a test after this one would otherwise resolve
        // relative paths from another folder.
        if (::getcwd(sz, sizeof sz) != nullptr) oldDir = sz;
        std::filesystem::create_directories(home / "cfg");
        // The settings are written before the manager starts. Free ports keep it from clashing
        // with other programs on the machine, and the music folder lies in the test's own home.
        std::ofstream(home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\n[AppManager]\r\nSysMIAttachedFilePath0="
            << (home / "music") << "\r\n";
        std::filesystem::copy_file(QV_CMCONFIG, home / "cfg/CMConfig.ini");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(home / "cfg/navigate_quaverly.dat",
                                              "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n"));
        // One site, whose pages nobody asks for.
        ASSERT_TRUE(site.Start());
        std::filesystem::create_directories(home / "Parser");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(home / "Parser/music.psr", qvtest::MusicSiteRules(site.Url(""))));
        form = std::make_unique<TQuaverlyDownloadMainFrm>();
        app = std::make_unique<TAppManager>(7, "*.*", home.path() + "/", prompter, dispatcher, form.get());
        app->LibraryFolder = QV_PROGRAM_DIR;
        // The serial source and the media platform are set before Initialize. With the scripted
        // platform a test can read what would be played without any sound device.
        app->SerialSource = [] { return std::string("ABC123"); };
        app->MediaPlatform = &platform;
        ASSERT_EQ(app->Initialize(), 0);
        ASSERT_EQ(app->Start(), 0);
        // The manager made the view and put it on the form. The fixture only borrows the pointer.
        view = form->DownloadView;
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override {
        if (app) {
            // The program is stopped, finalized and destroyed while the form, the dispatcher and
            // the prompter it was given still exist. The form goes after it.
            app->Stop();
            app->Finalize();
            app.reset();
        }
        form.reset();
        SetLogBinding(nullptr);
        site.Stop();
        if (!oldDir.empty()) {
            EXPECT_EQ(::chdir(oldDir.c_str()), 0);
        }
    }
    TMetaInfoDefine* Music() { return app->MetaInfoManager()->GetMetaInfoDefine("MI_Music"); }
    // A song whose file is complete and on disk, filed into the categories.
    TMetaInfo* Finished(const std::string& AName) {
        // The key is computed from song name and singer, so the same name gives the same song and
        // a test has to use different names.
        TMIKey key{};
        EXPECT_TRUE(Music()->CalcMIKeyFromValues({AName, "Singer"}, key));
        TMetaInfo* p = Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + AName, "SingerName=Singer"});
        EXPECT_NE(p, nullptr);
        p->SetPropValue(kSong, "http://h/" + AName + ".mp3");
        p->SetPropValue("FileFormat", "mp3");
        TMIAttachedFile* f = Music()->CreateAttachedFile(p, kSong);
        f->FileName += ".mp3";
        f->State = 2;
        f->FileSize = 3;
        std::filesystem::create_directories(kitholm::NativePath(f->LocalDir));
        std::ofstream(kitholm::NativePath(f->GetLocalFileName())) << "ID3";
        app->CategoryManager()->FileMetaInfo(p);
        return p;
    }
    static std::string FileOf(TMetaInfo* AItem) { return AItem->GetAttachedFile(kSong)->GetLocalFileName(); }
    // The files of the current play list. The tests compare them with FileOf, since the player
    // knows songs by their files and not by their keys.
    std::vector<std::string> PlayList() {
        std::vector<std::string> out;
        app->PlayMgmtModule()->GetPlayListSongs(app->CurrentPlayListId(), out);
        return out;
    }
    void Show(const std::string& APath) {
        auto* node = static_cast<QTreeWidgetItem*>(view->NodeOf(APath));
        ASSERT_NE(node, nullptr);
        form->tvDownload->setCurrentItem(node);
        view->TreeNodeSelected();
    }
    int32_t RowOf(TMetaInfo* AItem) {
        for (int32_t i = 0; i < view->CategoryModel()->Count(); ++i)
            if (view->CategoryModel()->Data(i)->Key == AItem->GetMIKeyText()) return i;
        return -1;
    }
    // Selects one row and makes it current in a single step, as a click does, then tells the view.
    void SelectRow(int32_t ARow) {
        QItemSelectionModel* sel = form->lvArrange->selectionModel();
        sel->setCurrentIndex(form->lvArrange->model()->index(ARow, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->ListSelectionChanged();
    }

    qvtest::TempDir home;
    std::string oldDir;
    qvtest::CScriptedHttpServer site;
    TQueuedDispatcher dispatcher;
    TScriptedPrompter prompter{IDOK};
    TScriptedMediaPlatform platform;
    std::unique_ptr<TQuaverlyDownloadMainFrm> form;
    std::unique_ptr<TAppManager> app;
    TLibraryView* view = nullptr;
};

TEST_F(LibraryPlaybackTest, SongsOpenedInTheLibraryPlayThroughTheCurrentPlayList) {
    TMetaInfo* a = Finished("a");
    TMetaInfo* b = Finished("b");
    // The song's file lies below the music folder named in the settings, which shows that the
    // program has read them.
    ASSERT_EQ(FileOf(a).rfind(home / "music", 0), 0u) << FileOf(a);
    EXPECT_EQ(app->LibrarySelection, static_cast<TPlaySelection*>(view));
    form->ManagerGroup->setCurrentWidget(form->DownloadManagerPage);
    ASSERT_TRUE(view->Active());
    const std::string sMusic = G("我的音乐");
    Show(sMusic);

    // An empty play list: the play button plays the category shown, from its head.
    EXPECT_TRUE(form->PlayerPanel->dxBarLargeButtonPlay->isEnabled());
    // Nothing was playing and the play list was empty, so Play takes the category shown as the
    // playing one and starts with its first song.
    app->Play();
    ASSERT_NE(platform.Player(), nullptr);
    EXPECT_EQ(PlayList(), (std::vector<std::string>{FileOf(a), FileOf(b)}));
    EXPECT_EQ(platform.Player()->URL, FileOf(a));
    EXPECT_EQ(app->PlayMgmtModule()->GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_EQ(view->PlayingPath(), sMusic);

    // Enter on a song row plays that song.
    app->Pause();
    SelectRow(RowOf(b));
    // The key goes to the list as the window system would deliver it, so the list's own handling
    // is part of the test.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(form->lvArrange, &enter);
    EXPECT_EQ(platform.Player()->URL, FileOf(b));
    EXPECT_EQ(app->PlayMgmtModule()->GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_FALSE(form->PlayerPanel->dxBarLargeButtonPlay->isVisibleTo(form.get()));

    // A song finished into the playing category joins the list; moving it to
    // the top puts it before the playing song.
    TMetaInfo* c = Finished("c");
    // Filing the song put it into the library's category, which is the playing one, so it was
    // added at the end of the play list.
    EXPECT_EQ(PlayList(), (std::vector<std::string>{FileOf(a), FileOf(b), FileOf(c)}));
    SelectRow(RowOf(c));
    view->CmdMoveTop();
    std::string sCurrent;
    std::vector<std::string> played, pending;
    ASSERT_TRUE(app->PlayMgmtModule()->GetPlayingSongs(sCurrent, &played, &pending));
    // Moving "c" to the top does not interrupt "b". "c" now stands before the current song, so it
    // counts among the played ones and nothing is pending.
    EXPECT_EQ(sCurrent, FileOf(b));
    EXPECT_EQ(played, (std::vector<std::string>{FileOf(c), FileOf(a)}));
    EXPECT_TRUE(pending.empty());

    // Taken out of the playing category, a song leaves the list.
    app->CategoryManager()->RemoveMIFromCategory(sMusic, a->MIKey);
    // "b" still comes before "c" here although "c" was moved to the top: that move shows in
    // GetPlayingSongs, not in the order GetPlayListSongs gives.
    EXPECT_EQ(PlayList(), (std::vector<std::string>{FileOf(b), FileOf(c)}));
}

}  // namespace

// A song of the user's list downloaded again, from its row or as a wrong item
// with another link, keeps its place in the list while it downloads (a start
// in between too) and afterwards; the library's own categories take it back
// when it completes.
TEST_F(LibraryDownloadTest, ASongDownloadedAgainKeepsItsPlaceInTheUsersList) {
    // Both ways of downloading again go through the same checks: the state right after the
    // command, during the download, after it and after a restart.
    const std::string sList = UserList("Party");
    int32_t nAnswer = 0;
    view->AskWrongItem = [&] { return nAnswer; };
    const struct {
        const char* Name;
        std::function<void()> Command;
    } cases[] = {
        {"row",
         [&] {
             prompter.AddAnswer(IDYES);
             view->CmdStart();
         }},
        {"wrong",
         [&] {
             nAnswer = 1;
             view->CmdWrongItem();
         }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        // Two links, because the first leads nowhere and a wrong-item report needs another one to
        // go on with.
        TMetaInfo* song = Finished(cases[i].Name, "Singer", 2);
        // The other link, whose body trickles until the test lets it end.
        const std::string sPath = TrickledSecondLink(song, cases[i].Name, release[i]);
        categories->AddMIToCategory(sList, song->MIKey);
        // Three of the library's categories and the user's list. The same four must be back at the
        // end.
        const std::vector<std::string> filed = Sorted(categories->CategoriesOfMI(song->MIKey));
        ASSERT_EQ(filed.size(), 4u);
        view->Activate();
        Show(sList);
        Select(form->lvArrange, {RowOf(view->CategoryModel(), song)});
        // Taken before the command, because the attached file may get another name when the song
        // is reset.
        const std::string sFile =
            kitholm::NativePath(song->GetAttachedFile(kSong)->GetLocalFileName());
        cases[i].Command();
        // Its file went only once the note that keeps it in the list was on
        // the disk: a program ended now keeps it there.
        EXPECT_FALSE(std::filesystem::exists(sFile));
        EXPECT_TRUE(NotedOnDisk(song));
        ASSERT_NE(song->MITask, nullptr);
        EXPECT_EQ(categories->CategoriesOfMI(song->MIKey), std::vector<std::string>{sList});
        EXPECT_GE(RowOf(view->CategoryModel(), song), 0);
        // The helper's own fatal failures end only the helper; this makes them end the test too.
        // Each round has its own release flag, so the first cannot let the second's body end
        // early.
        ASSERT_NO_FATAL_FAILURE(
            ExpectTheListHeldThroughTheDownload(song, sPath, release[i], sList, filed));
        view->Deactivate();
    }
}

// The navigation page over the library: a song offered as a navigation
// category's line, complete, whose task still checks its lyric's link.
class NavigationReDownloadTest : public LibraryDownloadTest {
protected:
    void TearDown() override {
        // The navigation context holds a pointer to the browser manager, so the manager is closed
        // first, then the context goes, then the manager. The base fixture follows, as both work
        // on its store and form.
        if (bm) bm->Close();
        navigation.reset();
        bm.reset();
        LibraryDownloadTest::TearDown();
    }
    // The song downloads; its lyric's link is still being checked.
    TMetaInfo* CompleteWithLyricInCheck(const std::string& AName) {
        // Plays the site's part by hand: the task is created and run, then it is given the
        // properties, the two links and the end of each query. Only the song's link check is
        // answered.
        TMetaInfo* song = Song(AName);
        TMITask* task = manager->CreateMITask(song, nullptr);
        EXPECT_NE(task, nullptr);
        if (task == nullptr) return nullptr;
        EXPECT_TRUE(task->Run());
        const std::vector<std::string> names{"DiscName"}, values{"Disc"};
        task->OnQueryMIPropInfoActioned(song->MIKey, 0, &names, &values);
        const std::string sURL = Served("/" + AName + ".mp3", "ID3 song", false);
        task->OnMIDPInfoCreated(song->MIKey, kSong, sURL, 1, "mp3");
        task->OnMIDPInfoCreated(song->MIKey, "LyricDownloadURL", http.Url("/" + AName + ".lrc"), 1,
                                "lrc");
        task->OnQueryMIDPInfoActioned(song->MIKey, kSong);
        task->OnQueryMIDPInfoActioned(song->MIKey, "LyricDownloadURL");
        // The task asked for a check of this link; the reference is needed to answer exactly that
        // request. 0 would mean it never asked.
        const uint32_t nRef = SiteOf(task).CheckRefOf(sURL);
        EXPECT_NE(nRef, 0u);
        // A result of 0 reports the link as good, so the song downloads. The lyric's check gets no
        // answer, and that keeps the task busy.
        task->OnCheckURLHealthActioned(song->MIKey, nRef, 0);
        EXPECT_TRUE(Serve([&] {
            QCoreApplication::processEvents();
            return song->IsMandatoryDownloadFinished();
        }));
        // The two facts the tests need together: the song is complete, and its task is still there
        // with an operation under way.
        EXPECT_EQ(song->MITask, task);
        EXPECT_TRUE(task->IsAsyncOperationProcessing());
        // Filed as a start files a complete song.
        categories->FileMetaInfo(song);
        return song;
    }
    // The navigation with one category holding the songs, on the main
    // window's navigation page, every row selected.
    void OpenNavigation(TMetaInfo* ASong) { OpenNavigation(std::vector<TMetaInfo*>{ASong}); }
    void OpenNavigation(const std::vector<TMetaInfo*>& ASongs) {
        // A test may open the navigation once per round, so the one before is taken down first, in
        // the same order as in TearDown.
        if (bm) {
            bm->Close();
            navigation.reset();
            bm.reset();
        }
        const std::string sFile = dir / "navigate_quaverly.dat";
        // One line per song, numbered from 1: "MetaInfo1=busy--Singer--" and the key's text. The
        // key lets the navigation find the very song in the store.
        std::string sLines;
        for (size_t i = 0; i < ASongs.size(); ++i)
            sLines += "MetaInfo" + std::to_string(i + 1) + "=" +
                      ASongs[i]->GetPropValue("SongName") + "--" +
                      ASongs[i]->GetPropValue("SingerName") + "--" + ASongs[i]->GetMIKeyText() +
                      "\n";
        ASSERT_TRUE(WriteSiteRuleFile(sFile,
                                      "[System]\nConfigurationName=ConfigTree\n"
                                      "[Root]\nCaption=Nav\nRootVisible=false\nChild1=A\n"
                                      "[A]\nCategoryType=METAINFO\nCaption=Songs\n" +
                                          sLines));
        TBrowserManagerEnv env;
        env.Prompter = &prompter;
        env.DecodeIniLine = Engines().Siftery.abcd;
        bm = std::make_unique<TBrowserManager>(store.get(), manager.get(), env);
        TGUIBMEnv view;
        view.TreeView = form->tvNavigate;
        view.ListView = form->lvNavigate;
        view.ListModel = form->NavigateControls->ListModel;
        view.Prompter = &prompter;
        // The hint is always on here, so a single finished song is asked about each time.
        view.ReDownloadHint = [] { return true; };
        // The choice is read when the dialog would open, so a test can change it between commands
        // without opening the navigation again.
        view.ShowBlackListDialog = [this] { return blackListChoice; };
        navigation = std::make_unique<TGUIBMContext>(bm.get(), std::move(view));
        ASSERT_TRUE(bm->Open(navigation.get(), sFile, dir / "offline_quaverly.dat",
                             dir / "quaverly", dir / "sgdata"));
        // The root is set to be invisible, so the one category is the only item at the top level.
        ASSERT_EQ(form->tvNavigate->topLevelItemCount(), 1);
        navigation->TreeViewOnClick(form->tvNavigate->topLevelItem(0));
        ASSERT_EQ(form->lvNavigate->model()->rowCount(), static_cast<int>(ASongs.size()));
        // The first row replaces the selection and becomes current; the loop adds the other rows
        // without dropping it.
        form->lvNavigate->selectionModel()->setCurrentIndex(
            form->lvNavigate->model()->index(0, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        for (int r = 1; r < static_cast<int>(ASongs.size()); ++r)
            form->lvNavigate->selectionModel()->select(
                form->lvNavigate->model()->index(r, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Every category file with its bytes.
    std::map<std::string, std::string> CategoryFiles() {
        // Written out first, so that two snapshots compare the state of the categories and not how
        // far the writing had got.
        EXPECT_TRUE(categories->Flush());
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir / "MetaInfo/category")) {
            std::ifstream in(e.path(), std::ios::binary);
            files[e.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    // True as long as one of the agent's watchers belongs to the task. Without a watcher the end
    // of the task would go unnoticed by the categories.
    bool AgentWatches(TMITask* ATask) {
        return std::any_of(
            agent->TaskWatchers.begin(), agent->TaskWatchers.end(),
            [ATask](const auto& AWatcher) { return AWatcher->GetMITask() == ATask; });
    }

    // What the wrong-item dialog answers: 0 cancels, 1 is the wrong song, 2 the wrong sound.
    int32_t blackListChoice = 0;
    std::unique_ptr<TBrowserManager> bm;
    std::unique_ptr<TGUIBMContext> navigation;
};

// "Download" on the complete song, and the wrong-sound report that downloads
// it again, find its task busy: the song is kept as a delete keeps it, in
// every category and list, and its task stays watched.
TEST_F(NavigationReDownloadTest, ABusySongDownloadedAgainKeepsItsCategoriesAndLists) {
    TMetaInfo* song = CompleteWithLyricInCheck("busy");
    ASSERT_NE(song, nullptr);
    TMITask* task = song->MITask;
    categories->AddMIToCategory(UserList("Mix"), song->MIKey);
    const std::vector<std::string> filed = Sorted(categories->CategoriesOfMI(song->MIKey));
    ASSERT_EQ(filed.size(), 4u);
    // The files' bytes before the commands. They must be the same after each, which also covers a
    // note written and not taken back.
    const auto files = CategoryFiles();
    ASSERT_NO_FATAL_FAILURE(OpenNavigation(song));
    const struct {
        const char* Name;
        int32_t Command;
        // Command 4 is the download and 8 the wrong-item report; the choice matters only for the
        // second.
        int32_t Choice;
    } cases[] = {{"download", 4, 0}, {"wrong sound quality", 8, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        blackListChoice = c.Choice;
        prompter.AddAnswer(IDYES);
        const size_t nPrompts = prompter.Prompts().size();
        navigation->ProcessGUICommand(c.Command);
        // The question is asked although the song then stays as it is: that the task is busy shows
        // only when the command is carried out.
        EXPECT_EQ(prompter.Prompts().size(), nPrompts + 1) << "the re-download question";
        EXPECT_EQ(store->GetMetaInfoByMIKeyText(song->GetMIKeyText()), song);
        // The same task object as before, so it was neither ended nor replaced.
        EXPECT_EQ(song->MITask, task);
        EXPECT_TRUE(AgentWatches(task));
        EXPECT_EQ(Sorted(categories->CategoriesOfMI(song->MIKey)), filed);
        EXPECT_EQ(CategoryFiles(), files);
    }
    EXPECT_EQ(CategoriesAfterRestart(song->MIKey), filed);
}

// "Download" on a complete song of the navigation page, and the wrong-song
// report that fetches it from its other link, download it again: it keeps
// its place in the user's list while it downloads (a start in between too)
// and afterwards, and the library's own categories take it back when it
// completes.
TEST_F(NavigationReDownloadTest, ASongDownloadedAgainFromTheNavigationKeepsItsPlaceInTheUsersList) {
    const std::string sList = UserList("Party");
    const struct {
        const char* Name;
        int32_t Command;
        int32_t Choice;
    } cases[] = {{"download", 4, 0}, {"wrong", 8, 1}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.Name);
        TMetaInfo* song = Finished(c.Name, "Singer", 2);
        // The other link, whose body trickles until the test lets it end.
        const std::string sPath = TrickledSecondLink(song, c.Name, release[i]);
        categories->AddMIToCategory(sList, song->MIKey);
        const std::vector<std::string> filed = Sorted(categories->CategoriesOfMI(song->MIKey));
        ASSERT_EQ(filed.size(), 4u);
        ASSERT_NO_FATAL_FAILURE(OpenNavigation(song));
        blackListChoice = c.Choice;
        // Only the download asks. The report of a wrong song goes straight on to the other link,
        // so no answer may be left queued.
        if (c.Choice == 0) prompter.AddAnswer(IDYES);
        const std::string sKey = song->GetMIKeyText();
        const std::string sFile =
            kitholm::NativePath(song->GetAttachedFile(kSong)->GetLocalFileName());
        navigation->ProcessGUICommand(c.Command);
        EXPECT_FALSE(std::filesystem::exists(sFile));
        EXPECT_TRUE(NotedOnDisk(song));
        // The song is looked up by its key text before its members are used any further. Had its
        // record been replaced, the pointer would no longer be the song's, and the round ends
        // there.
        if (store->GetMetaInfoByMIKeyText(sKey) != song) {
            ADD_FAILURE() << "the song's record was replaced";
            continue;
        }
        ASSERT_NE(song->MITask, nullptr);
        EXPECT_EQ(categories->CategoriesOfMI(song->MIKey), std::vector<std::string>{sList});
        ASSERT_NO_FATAL_FAILURE(
            ExpectTheListHeldThroughTheDownload(song, sPath, release[i], sList, filed));
        // The song's link is now the second one, so the file came from there.
        EXPECT_EQ(song->GetPropValue(kSong), http.Url(sPath));
    }
}

// "开始" on many complete songs of the person's list, agreed to once: the
// notes that keep them there are written once, every song named on the disk
// before the first file goes. A song whose task is busy is left as it is,
// every category kept, and the notes let it go once the command is over;
// the others are let go as their downloads complete.
TEST_F(NavigationReDownloadTest, AStartOfManyCompleteSongsNotesThemInOneWriteAndLetsTheKeptOneGo) {
    const std::string sList = UserList("Party");
    std::vector<TMetaInfo*> again;
    for (int i = 0; i < 4; ++i) {
        const std::string n = "many" + std::to_string(i);
        TMetaInfo* p = Finished(n, "Singer", 2);
        // Both links of a song lead to the same body on the test's server, so the download
        // completes whichever of them is chosen.
        for (TMIAttachFileDPInfo& dp : p->GetAttachedFile(kSong)->DPList)
            dp.URL = Served("/" + n + ".mp3", "again " + n, false);
        again.push_back(p);
    }
    TMetaInfo* busy = CompleteWithLyricInCheck("busy");
    ASSERT_NE(busy, nullptr);
    TMITask* busyTask = busy->MITask;
    // The busy song is selected and filed with the others, but the watch below gets only the four
    // that are really reset.
    std::vector<TMetaInfo*> all = again;
    all.push_back(busy);
    for (TMetaInfo* p : all) categories->AddMIToCategory(sList, p->MIKey);
    const std::vector<std::string> busyFiled = Sorted(categories->CategoriesOfMI(busy->MIKey));
    ASSERT_EQ(busyFiled.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(OpenNavigation(all));
    prompter.AddAnswer(IDYES);
    {
        TReDownloadWatch watch(store.get(), NotesFile(), again);
        navigation->ProcessGUICommandOn(false, 4);
        // Four resets for five selected songs: the busy one is not reset. At the first of them
        // three of the four files are left and all four names are on the disk.
        EXPECT_EQ(watch.Resets, 4);
        EXPECT_EQ(watch.NoteSyncs(), 1);
        EXPECT_EQ(watch.FilesLeftAtFirstReset, 3);
        EXPECT_EQ(watch.NamedAtFirstReset, 4);
    }
    EXPECT_EQ(busy->MITask, busyTask);
    EXPECT_EQ(Sorted(categories->CategoriesOfMI(busy->MIKey)), busyFiled);
    ASSERT_TRUE(categories->Flush());
    // While their downloads run, the four songs are noted and stand in the user's list alone.
    for (TMetaInfo* p : again) {
        EXPECT_TRUE(NotedOnDisk(p));
        EXPECT_EQ(categories->CategoriesOfMI(p->MIKey), std::vector<std::string>{sList});
    }
    // The busy song kept all its categories, so it has nothing to be remembered for and its note
    // is gone already.
    EXPECT_FALSE(NotedOnDisk(busy));
    ASSERT_TRUE(Serve([&] {
        QCoreApplication::processEvents();
        return std::all_of(again.begin(), again.end(), [](TMetaInfo* p) {
            return p->IsMandatoryDownloadFinished() && p->MITask == nullptr;
        });
    }));
    ASSERT_TRUE(categories->Flush());
    // With the last download complete no song is left to name, and the file itself is removed.
    EXPECT_FALSE(std::filesystem::exists(NotesFile()));
}

// "开始" on the navigation page over a finished song and a song not yet
// downloaded: one question for the finished one. On No it keeps its file
// byte for byte, its record and its categories while the other song
// downloads; on Yes it is fetched again from its other link.
TEST_F(NavigationReDownloadTest, AStartOfSeveralRowsKeepsAFinishedSongUnlessThePersonAgrees) {
    // The answer is part of each name and route, so the second round has songs and links of its
    // own.
    for (const int32_t nAnswer : {IDNO, IDYES}) {
        SCOPED_TRACE(nAnswer);
        const std::string n = std::to_string(nAnswer);
        TMetaInfo* done = Finished("done" + n, "Singer", 2);
        const std::string sFile = done->GetAttachedFile(kSong)->GetLocalFileName();
        const std::string sBefore = ReadNative(sFile);
        ASSERT_FALSE(sBefore.empty());
        // 50000 equal bytes cannot be mistaken for the three bytes Finished writes, so the
        // comparison at the end shows whether the file was fetched again.
        const std::string sAgain(50000, 'n');
        for (TMIAttachFileDPInfo& dp : done->GetAttachedFile(kSong)->DPList)
            dp.URL = Served("/again" + n + ".mp3", sAgain, false);
        TMetaInfo* fresh = ReadySong("fresh" + n, Served("/fresh" + n + ".mp3", "fresh", false));
        const std::vector<std::string> filed = Sorted(categories->CategoriesOfMI(done->MIKey));
        // Three, as this song is in the library's own categories and in no user list.
        ASSERT_EQ(filed.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(OpenNavigation({done, fresh}));
        const size_t nPrompts = prompter.Prompts().size();
        prompter.AddAnswer(nAnswer);
        navigation->ProcessGUICommandOn(false, 4);
        ASSERT_EQ(prompter.Prompts().size(), nPrompts + 1);
        EXPECT_EQ(prompter.Prompts().back().Text.rfind(G("当前选中的歌曲中有1首已下载完成，"), 0),
                  0u);
        // The unfinished song must download in both rounds. Waiting for it first also means that
        // after No the finished song is looked at when the command has had its full effect.
        ASSERT_TRUE(Serve([&] {
            QCoreApplication::processEvents();
            return fresh->IsMandatoryDownloadFinished() && fresh->MITask == nullptr;
        }));
        if (nAnswer == IDNO) {
            EXPECT_EQ(done->MITask, nullptr);
            EXPECT_TRUE(done->IsMandatoryDownloadFinished());
            EXPECT_TRUE(ReadNative(sFile) == sBefore) << "the finished file byte for byte";
            EXPECT_EQ(Sorted(categories->CategoriesOfMI(done->MIKey)), filed);
        } else {
            ASSERT_TRUE(Serve([&] {
                QCoreApplication::processEvents();
                return done->IsMandatoryDownloadFinished() && done->MITask == nullptr;
            }));
            // The name is asked of the song again and not taken from sFile, since the new download
            // may have given the file another name.
            EXPECT_TRUE(ReadNative(done->GetAttachedFile(kSong)->GetLocalFileName()) == sAgain);
        }
    }
}
