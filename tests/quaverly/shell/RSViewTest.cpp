// The removable-storage page over folders standing in for USB drives, on
// the main window offscreen: drives come and go in the tree, folders are
// renamed and removed through the prompter, categories dropped on folders
// are exported, and a library removed leaves only "创建移动乐库".
#include <gtest/gtest.h>

#include <QAction>
#include <QDropEvent>
#include <QTimer>
#include <QTabWidget>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MetadataFixture.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/removable/TCreateRSMILibDialog.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "quaverly/removable/TUSBPage.h"
#include "quaverly/library/TGUIDragObject.h"
#include "quaverly/shell/TSmallForms.h"
#include "support/ModelCheck.h"
#include "support/TestApplication.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The program keeps its text as GBK in std::string while this source is UTF-8, so names passed in
// and messages expected go through here.
std::string G(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

// The way back, from the program's GBK to the Unicode text the widgets hold.
QString Q(const std::string& AGbk) {
    return QString::fromStdString(kitholm::GbkToUtf8(AGbk));
}

// Takes the place of the navigation and only records: how often the storage columns were to be
// refreshed, and the key of each song whose export state changed.
struct TNavRecorder : TBrowserManagerContext {
    TNavRecorder() : TBrowserManagerContext(nullptr) {}
    int ColumnRefreshes = 0;
    std::vector<std::string> States;
    void OnRemovableStorageChanged() override { ++ColumnRefreshes; }
    void OnMIExportStatusChanged(const std::string& AKey) override { States.push_back(AKey); }
};

class RSViewTest : public qvtest::MetadataTest {
protected:
    static void SetUpTestSuite() { qvtest::StartTestApplication("rs_view_test"); }
    // Builds the page from the form, the application manager and the storage manager, which must
    // exist first. The library, the navigation and the dialog hook are set before Open, so the
    // page has them from its first use.
    void SetUp() override {
        MetadataTest::SetUp();
        m_pForm = std::make_unique<TQuaverlyDownloadMainFrm>();
        m_pApp = std::make_unique<TAppManager>(0, "", m_Dir.path() + "/", m_Prompter, m_Dispatcher, m_pForm.get());
        m_pStorage = std::make_unique<TRemovableStorageManager>(&m_Host, m_Dispatcher);
        // The drive list comes from m_Drives instead of the machine. A test changes that list and
        // then calls NotifyDeviceChanged, since the change alone is not noticed.
        m_pStorage->ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
        m_pView =
            std::make_unique<TUSBPage>(m_pStorage.get(), m_pForm->RemovableStoragePageEnv(*m_pApp));
        m_pView->Library = m_Manager.get();
        m_pView->Navigation = &m_Nav;
        // Answers the create dialog without a modal loop, which would wait for a person. With
        // m_bCreate set, the dialog's own create handler runs and its result is passed on;
        // otherwise the dialog counts as rejected.
        m_pView->ExecCreateDialog = [this](TfmCreateRSMILibDialog& ADialog) {
            ++m_nDialogs;
            if (!m_bCreate) return static_cast<int>(QDialog::Rejected);
            ADialog.btnCreateRSMILibClick();
            return ADialog.result();
        };
        ASSERT_TRUE(m_pView->Open());
        // Attached to the list model once the page is open, and kept for the whole test.
        m_pListCheck = std::make_unique<qvtest::TModelCheck>(m_pView->ListModel());
        m_pForm->resize(1000, 700);
        m_pForm->show();
    }
    // The model check goes before the page that owns its model, and the storage is stopped before
    // the page and the manager are destroyed. The categories go last because the page may hold a
    // plain pointer to them.
    void TearDown() override {
        m_pListCheck.reset();
        m_pStorage->Stop();
        m_pView.reset();
        m_pStorage.reset();
        m_pApp.reset();
        m_pForm.reset();
        m_pCategories.reset();
    }
    // Makes the folder that plays the drive and returns its path with a closing slash, as the
    // drive list holds it. The folder is not listed until the test puts it into m_Drives.
    std::string Drive(const std::string& AName) {
        std::string root = (m_Dir / AName) + "/";
        fs::create_directories(root);
        return root;
    }
    QTreeWidget* Tree() { return m_pForm->LibraryPage->tvRSNavigate; }
    TRSListModel* List() { return m_pView->ListModel(); }
    // Runs the dispatcher's queued work and Qt's events by turns on the test's thread until the
    // condition holds. A condition already true returns at once with nothing served; after 60
    // seconds the answer is false.
    template <class F>
    bool ServeUntil(F ACondition) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ACondition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_Dispatcher.ServePending();
            QCoreApplication::processEvents();
            // Waits at most 10 ms for queued work, so Qt's events and the condition are looked at
            // again even when the dispatcher stays idle.
            m_Dispatcher.WaitForWork(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Makes a library song with a real file behind it, so an export has something to copy. For
    // "one" the file is songs/one.mp3 in the test folder and holds "ID3 one". AName goes unchanged
    // into both the song's data and the file name.
    TMetaInfo* LibrarySong(const std::string& AName) {
        TMetaInfo* item = AddSong(AName, "Singer");
        item->SetPropValue("SongDownloadURL", "http://h/" + AName + ".mp3");
        std::string folder = m_Dir / "songs/";
        fs::create_directories(folder);
        TMIAttachedFile* song = item->AddAttachedFile("SongDownloadURL");
        song->LocalDir = folder;
        song->FileName = AName + ".mp3";
        song->State = 2;
        std::string data = "ID3 " + AName;
        kitholm::WriteFileAtomic(folder + song->FileName, data.data(), data.size());
        return item;
    }

    // The library's category APath dragged onto the node as a person drops
    // it; entering first makes the tree the drop's target.
    void DropOnNode(TCategoryManager* ACategories, const std::string& APath,
                    QTreeWidgetItem* ANode) {
        // The drag object carries the category's pointer as well as its path. It lives on the
        // stack, which is enough because both events are handled before sendEvent returns.
        TGUIDragObject object(ACategories->FindCategory(APath), 0, APath);
        // visualItemRect gives viewport coordinates, so the events go to the viewport and not to
        // the tree itself.
        const QPoint at = Tree()->visualItemRect(ANode).center();
        QDragEnterEvent enter(at, Qt::CopyAction, &object, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree()->viewport(), &enter);
        // A failed assertion here leaves only this helper, and the calling test runs on.
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent event(at, Qt::CopyAction, &object, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Tree()->viewport(), &event);
    }

    // A category manager with no templates, for categories to drop.
    TCategoryManager* Categories() {
        // Made on first use and shared from then on, so tests that drop nothing never create it.
        if (!m_pCategories)
            m_pCategories = std::make_unique<TCategoryManager>(m_Dir / "category", nullptr, nullptr, m_Manager.get(),
                                                               m_Dir / "none.ini");
        return m_pCategories.get();
    }

    std::unique_ptr<TCategoryManager> m_pCategories;
    std::unique_ptr<qvtest::TModelCheck> m_pListCheck;
    TScriptedPrompter m_Prompter;
    TQueuedDispatcher m_Dispatcher;
    TNavRecorder m_Nav;
    // What the next scan will report, as full paths ending in a slash.
    std::vector<std::string> m_Drives;
    // The answer the replaced create dialog gives; m_nDialogs counts how often it was asked for.
    bool m_bCreate = true;
    int m_nDialogs = 0;
    std::unique_ptr<TQuaverlyDownloadMainFrm> m_pForm;
    std::unique_ptr<TAppManager> m_pApp;
    std::unique_ptr<TRemovableStorageManager> m_pStorage;
    std::unique_ptr<TUSBPage> m_pView;
};

TEST_F(RSViewTest, DrivesComeAndGoWithTheirColumnsAndMenuItems) {
    EXPECT_TRUE(m_pView->dxBarButtonDetectRSDevice->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonFocusRSManager->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonRSManagerRootDir->isEnabled());
    // Another page is put in front, so that the management page coming forward can be seen below.
    m_pForm->ManagerGroup->setCurrentWidget(m_pForm->NavigatePage);

    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    // A drive without a library asks once whether to make one. The dialog accepts, and the tree
    // gets a root node with the default name.
    EXPECT_EQ(m_nDialogs, 1);
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Tree()->topLevelItem(0)->text(0), QStringLiteral("我的移动乐库1"));
    EXPECT_EQ(m_Nav.ColumnRefreshes, 1);
    EXPECT_FALSE(m_pView->dxBarButtonDetectRSDevice->isEnabled());
    EXPECT_TRUE(m_pView->dxBarButtonFocusRSManager->isEnabled());
    // From a USB event the management page comes forward.
    m_Drives.push_back(Drive("f"));
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(true));
    EXPECT_EQ(m_pForm->ManagerGroup->currentWidget(), m_pForm->DownloadManagerPage);
    EXPECT_EQ(Tree()->topLevelItemCount(), 2);

    m_pForm->ManagerGroup->setCurrentWidget(m_pForm->NavigatePage);
    // The count is taken just before the drives go. Two leave at once, so the test asks only for
    // more refreshes than before, not for an exact number.
    int before = m_Nav.ColumnRefreshes;
    // The folders are deleted as well as unlisted, as nothing remains to be read on a drive pulled
    // out.
    fs::remove_all(m_Dir / "e");
    fs::remove_all(m_Dir / "f");
    m_Drives.clear();
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(true));
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    EXPECT_GT(m_Nav.ColumnRefreshes, before);
    EXPECT_TRUE(m_pView->dxBarButtonDetectRSDevice->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonFocusRSManager->isEnabled());
}

TEST_F(RSViewTest, RenamingAFolderToItsOwnNameIsADuplicate) {
    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    ASSERT_TRUE(m_pStorage->Start());
    QTreeWidgetItem* root = Tree()->topLevelItem(0);
    Tree()->setCurrentItem(root);
    m_pView->CmdNewFolder();
    ASSERT_EQ(root->childCount(), 1);
    QTreeWidgetItem* node = root->child(0);
    // CmdNewFolder leaves the new node in its editor. It is closed here so that NodeEdited can be
    // called directly with chosen texts.
    Tree()->closePersistentEditor(node, 0);
    EXPECT_EQ(node->text(0), QStringLiteral("新建文件夹"));
    EXPECT_EQ(List()->Count(), 1);

    // The check for equal names does not leave out the node being edited, so confirming the
    // unchanged name brings the duplicate message.
    m_pView->NodeEdited(node, G("新建文件夹"));
    auto prompts = m_Prompter.Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].Text, G("此目录下已经有一个与 \"新建文件夹\" 同名的目录了，请重新命名!"));
    EXPECT_EQ(prompts[0].Caption, G("系统"));

    // The blanks round the name are trimmed. The tree shows the new name at once, while the folder
    // on the drive is renamed by queued work and has to be waited for.
    m_pView->NodeEdited(node, G(" 流行 "));
    EXPECT_EQ(node->text(0), QStringLiteral("流行"));
    EXPECT_TRUE(ServeUntil([&] { return fs::is_directory(m_Dir / "e/流行"); }));
    EXPECT_EQ(List()->SubItem(0, 0), QStringLiteral("流行"));
    // The library's own name is renamed on its root node.
    m_pView->NodeEdited(root, G("我的歌"));
    EXPECT_EQ(m_pStorage->GetDevice(0)->Name, G("我的歌"));
}

TEST_F(RSViewTest, ARemovedLibraryOffersOnlyCreation) {
    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    ASSERT_TRUE(m_pStorage->Start());
    QTreeWidgetItem* root = Tree()->topLevelItem(0);
    Tree()->setCurrentItem(root);
    // An empty library goes at once from the tree.
    m_pView->CmdRemove();
    // The drive keeps its node after its library is gone, but the text becomes the drive's path in
    // brackets.
    ASSERT_TRUE(ServeUntil([&] { return root->text(0) == "(" + Q(m_Dir / "e/") + ")"; }));
    m_pView->UpdateTreeButtons();
    EXPECT_TRUE(m_pView->dxBarButtonCreateRSMILib->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonAddDir->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonReNameDir->isEnabled());
    EXPECT_FALSE(m_pView->dxBarButtonDelDir->isEnabled());
    // With no library there is no name to change, so the node must not open an editor.
    EXPECT_FALSE(root->flags() & Qt::ItemIsEditable);

    // The dialog hook accepts, so a new library is made on the same node; root stays valid and
    // takes the default name again. The description file is written later, hence the wait.
    m_pView->CmdCreateLibrary();
    Tree()->closePersistentEditor(root, 0);
    EXPECT_TRUE(ServeUntil([&] { return fs::exists(m_Dir / "e/quaverly/device.desc"); }));
    EXPECT_EQ(root->text(0), QStringLiteral("我的移动乐库1"));
    EXPECT_TRUE(m_pView->dxBarButtonAddDir->isEnabled());
}

TEST_F(RSViewTest, ACategoryDroppedOnAFolderOfItsNameExportsIntoIt) {
    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    ASSERT_TRUE(m_pStorage->Start());
    TRemovableStorageDevice* device = m_pStorage->GetDevice(0);
    TRSCategoryItem* root = device->CategoryManager->Root.get();

    // Built by hand and given straight to DropCategory, so this test covers the export without any
    // drag events.
    TCategory category(Categories(), nullptr, G("流行"), true);
    TMetaInfo* one = LibrarySong("one");
    TMetaInfo* two = LibrarySong("two");
    category.MIItems.push_back({one->MIKey, 0});
    // A drop on the drive itself makes a folder named after the category and exports into that.
    m_pView->DropCategory(&category, root);
    TRSCategoryItem* pop = root->FindChild(G("流行"));
    ASSERT_NE(pop, nullptr);
    ASSERT_TRUE(ServeUntil([&] { return pop->ItemCount() == 1; }));
    // Again onto the drive: the folder of its name takes the rest.
    category.MIItems.push_back({two->MIKey, 0});
    m_pView->DropCategory(&category, root);
    // Still one child: the second drop used the existing folder. Its count then ends at 2, not 3,
    // so the song already there was not added again.
    EXPECT_EQ(root->ChildCount(), 1);
    ASSERT_TRUE(ServeUntil([&] { return pop->ItemCount() == 2; }));
    EXPECT_TRUE(fs::exists(m_Dir / "e/流行/one.mp3"));
    EXPECT_EQ(m_pStorage->GetMIExportStatus(one->GetMIKeyText()), 2);
    // The navigation was told about the exports, which is how its own view of the songs can
    // follow.
    EXPECT_FALSE(m_Nav.States.empty());

    // Shown, the folder lists both songs with their names and sizes.
    Tree()->setCurrentItem(m_pView->NodeOf(pop));
    ASSERT_EQ(List()->Count(), 2);
    EXPECT_EQ(List()->SubItem(0, 0), QStringLiteral("one"));
    EXPECT_EQ(List()->SubItem(0, 1), QStringLiteral("Singer"));
    EXPECT_EQ(List()->Data(0)->Key, one->GetMIKeyText());
    EXPECT_GE(List()->Image(0), 0);
    // A click on the song column sorts; a second one reverses.
    QTreeView* view = m_pForm->LibraryPage->lvRSListView;
    // The header's signal is emitted directly in place of a mouse click. The first click sorts
    // upwards, with "one" before "two", and the second turns the order round.
    emit view->header()->sectionClicked(1);
    EXPECT_EQ(List()->SubItem(0, 0), QStringLiteral("one"));
    emit view->header()->sectionClicked(1);
    EXPECT_EQ(List()->SubItem(0, 0), QStringLiteral("two"));
    // A third click restores the upward order, so row 0 is "one" again for the removal below.
    emit view->header()->sectionClicked(1);

    // Removing a song from the list leaves the folder.
    view->selectionModel()->select(List()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Steers CmdRemove to the songs selected in the list; in the test above, the same command
    // worked on the tree's current node.
    m_pView->ListFocused = true;
    m_pView->CmdRemove();
    ASSERT_TRUE(ServeUntil([&] { return pop->ItemCount() == 1; }));
    ASSERT_EQ(List()->Count(), 1);
    EXPECT_EQ(List()->SubItem(0, 0), QStringLiteral("two"));
    // The removal reaches the drive too: the exported copy is deleted, not just its row.
    EXPECT_FALSE(fs::exists(m_Dir / "e/流行/one.mp3"));
}

// A drop lets the waiting events run first; one of them may delete the
// dragged category. The drop then finds it by its path or leaves it alone.
TEST_F(RSViewTest, ACategoryDeletedWhileItsDropRunsTheEventsIsNotExported) {
    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    ASSERT_TRUE(m_pStorage->Start());
    TRSCategoryItem* root = m_pStorage->GetDevice(0)->CategoryManager->Root.get();
    TCategoryManager* categories = Categories();
    // The page needs the manager to look the category up again by its path once the waiting events
    // have run.
    m_pView->Categories = categories;
    // The page shown, its tree laid out: the drop lands on the drive's node.
    m_pView->CmdShowPage();
    QCoreApplication::processEvents();
    const std::string sPath = G("流行");
    TMetaInfo* one = LibrarySong("one");
    // Each run creates the category afresh and deletes it at the end, so the two runs differ only
    // in whether the category vanishes during the drop.
    auto drop = [&](bool ADeleteFirst) {
        ASSERT_TRUE(categories->CreateCategory("", sPath));
        categories->AddMIToCategory(sPath, one->MIKey);
        // As the tree drags it: the category's path, and the pointer a drop
        // before used after the events had run.
        if (ADeleteFirst) QTimer::singleShot(0, [&] { categories->DeleteCategory(sPath); });
        // The zero timer set above has not fired yet. It goes off when the drop itself runs the
        // events, after the drag object has already taken the category's pointer.
        DropOnNode(categories, sPath, m_pView->NodeOf(root));
        categories->DeleteCategory(sPath);
    };
    drop(true);
    EXPECT_EQ(root->FindChild(sPath), nullptr);
    // The same drop without the deletion must export. This shows that the missing folder above
    // came from the deleted category and not from a drop that missed the node.
    drop(false);
    TRSCategoryItem* pop = root->FindChild(sPath);
    ASSERT_NE(pop, nullptr);
    EXPECT_TRUE(ServeUntil([&] { return pop->ItemCount() == 1; }));
}

// The drive's work folder keeps its name, in any case: a category of that
// name dropped on the drive, and a new folder given it in the tree's editor,
// are refused with a message; nothing is made, copied or moved on the drive.
TEST_F(RSViewTest, TheWorkFolderNameIsRefusedWithAMessageForADropAndARename) {
    const std::string drive = Drive("e");
    m_Drives = {drive};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(false));
    ASSERT_TRUE(m_pStorage->Start());
    TRemovableStorageDevice* device = m_pStorage->GetDevice(0);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TCategoryManager* categories = Categories();
    m_pView->Categories = categories;
    m_pView->CmdShowPage();
    QCoreApplication::processEvents();
    // True when no write of the drive's description is due or queued. Both flags are read under
    // the storage's guard, which is released on return.
    auto settled = [&] {
        auto guard = m_pStorage->Guard();
        return !device->DescriptionChanged && !device->DescriptionQueued;
    };
    // The listing is taken only after the description is on the drive and no further write waits;
    // otherwise the library's own files could appear later and upset the comparison.
    ASSERT_TRUE(ServeUntil([&] { return fs::exists(device->GetDescFileName()) && settled(); }));
    auto entries = [&] { return qvtest::EntriesBelow(drive); };
    std::vector<std::string> expected = entries();

    // The folder on the drive is "quaverly" in small letters, so this name and the "Quaverly"
    // typed below differ from it only in case.
    ASSERT_TRUE(categories->CreateCategory("", "QUAVERLY"));
    categories->AddMIToCategory("QUAVERLY", LibrarySong("one")->MIKey);
    DropOnNode(categories, "QUAVERLY", m_pView->NodeOf(root));
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Text,
              G("目录名 \"QUAVERLY\" 为移动乐库保留，不能使用或更改!"));
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, G("系统"));
    // The refusal comes before anything is made: the drive's root has no child, not even an empty
    // folder.
    EXPECT_EQ(root->ChildCount(), 0);

    Tree()->setCurrentItem(m_pView->NodeOf(root));
    m_pView->dxBarButtonAddDir->trigger();
    ASSERT_EQ(root->ChildCount(), 1);
    QTreeWidgetItem* node = m_pView->NodeOf(root->GetChild(0));
    // The tree puts its editor inside the viewport, so the line edit is looked for there. Its
    // default text is selected first, so that typing replaces it.
    auto* editor = Tree()->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Quaverly"));
    QTest::keyClick(editor, Qt::Key_Return);
    // The editor commits from the event loop.
    ASSERT_TRUE(ServeUntil([&] { return m_Prompter.Prompts().size() > 1; }));
    // The wait ends at more than one message; this makes sure that the refused rename gave exactly
    // one.
    ASSERT_EQ(m_Prompter.Prompts().size(), 2u);
    EXPECT_EQ(m_Prompter.Prompts()[1].Text,
              G("目录名 \"Quaverly\" 为移动乐库保留，不能使用或更改!"));
    // The refused name does not stay in the tree: the node shows its default name again.
    EXPECT_EQ(node->text(0), QStringLiteral("新建文件夹"));

    // The new folder itself is still made, under the default name, and it is the one entry the
    // drive may gain.
    ASSERT_TRUE(ServeUntil([&] { return fs::is_directory(m_Dir / "e/新建文件夹") && settled(); }));
    expected.push_back("新建文件夹");
    // The new name was appended at the end, and the lists are compared in order, so the expected
    // one is sorted again.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

TEST_F(RSViewTest, RemovableStoragePageScreenshot) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "pictures under Xvfb only";
    m_Drives = {Drive("e")};
    ASSERT_TRUE(m_pStorage->NotifyDeviceChanged(true));
    ASSERT_TRUE(m_pStorage->Start());
    TRSCategoryItem* root = m_pStorage->GetDevice(0)->CategoryManager->Root.get();
    // A drop that carries no category must do no harm; the real drop below has to work after it.
    m_pView->DropCategory(nullptr, root);
    TCategory category(Categories(), nullptr, G("流行"), true);
    // The names are turned into GBK before LibrarySong uses them, and each song gets its own file,
    // so the export has three files to copy.
    for (const char* name : {"晴天", "稻香", "夜曲"}) category.MIItems.push_back({LibrarySong(G(name))->MIKey, 0});
    m_pView->DropCategory(&category, root);
    TRSCategoryItem* pop = root->FindChild(G("流行"));
    ASSERT_NE(pop, nullptr);
    // The picture waits for all three songs, so the list shown in it is complete.
    ASSERT_TRUE(ServeUntil([&] { return pop->ItemCount() == 3; }));
    Tree()->setCurrentItem(m_pView->NodeOf(pop));
    m_pView->CmdShowPage();
    // Lets the page just brought forward lay itself out before the form is grabbed.
    QCoreApplication::processEvents();
    std::filesystem::create_directories(QV_ARTIFACTS_DIR);
    ASSERT_TRUE(m_pForm->grab().save(QStringLiteral(QV_ARTIFACTS_DIR "/removable-storage.png")));
}

}  // namespace
