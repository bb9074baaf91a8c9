// The navigation page over a global user tree the browser manager builds from
// a navigation configuration: what the tree and list show, the prompts, the
// export column, the toolbar state, the commands and the search box.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QRadioButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "MetadataFixture.h"
#include "NavigationFixture.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TGUIBMContext.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/navigation/TNavigatePage.h"
#include "support/ModelCheck.h"
#include "support/TestApplication.h"

using namespace qvtest;

namespace {

// Each song's MIKey as the store computes it from its name and singer.
std::string SongKeyText(int i) {
    static TTestHost host;
    static TempDir dir;
    static TMetaInfoManager store(dir.path(), &host);
    static bool ready = store.InitAllMetaInfoDefines();
    (void)ready;
    TMIKey key{};
    store.GetMetaInfoDefine("MI_Music")->CalcMIKeyFromValues(
        {kitholm::Utf8ToGbk("歌曲" + std::to_string(i)), kitholm::Utf8ToGbk("歌手")}, key);
    return MIKeyToHexStr(key);
}

std::string Song(int i) {
    return "歌曲" + std::to_string(i) + "--歌手--" + SongKeyText(i);
}

// Root hidden; a song list, a small-tree category, a server category and the
// search interface.
std::string Configuration() {
    std::string ini =
        "[System]\nConfigurationName=ConfigTree\n"
        "[Root]\nCaption=音乐导航\nRootVisible=false\nChild1=A\nChild2=Small\nChild3=Server\nChild4=Search\n"
        "[A]\nCategoryType=METAINFO\nCaption=经典\n";
    for (int i = 0; i < 6; ++i) ini += "MetaInfo" + std::to_string(i + 1) + "=" + Song(i) + "\n";
    ini += "[Small]\nCaption=小树\nGUIViewType=SmallTreeView\nChild1=Inner\n"
           "[Inner]\nCategoryType=METAINFO\nCaption=内层\nMetaInfo1=" + Song(9) + "\n"
           "[Server]\nCategoryType=KESTRUM\nCaption=服务器\nReferSite=KRSSystem\nReferCategory=Top\nChildType=METAINFO\n"
           "[Search]\nCategoryType=DYNAMIC\nCaption=超级搜索\nIsSearchIF=true\n"
           "ParserSiteIdentify0=music.quendal.example\nParserNodeName0=Search\n";
    return ini;
}

// The adapter with its commands and reports kept instead of carried out.
class TRecordingGUIBMContext : public TGUIBMContext {
public:
    using TGUIBMContext::TGUIBMContext;
    std::vector<std::string> Commands;  // "<key>:<type>"
    std::vector<std::string> Reports;
    bool PassCommands = false;

protected:
    void SendNodeCommand(const std::string& AKey, TCommandParam& ACommand) override {
        Commands.push_back(AKey + ":" + std::to_string(ACommand.CommandType));
        if (PassCommands) TGUIBMContext::SendNodeCommand(AKey, ACommand);
    }
    void ReportDownload(TMusicMetaInfoNode* ANode) override { Reports.push_back("download:" + ANode->Key()); }
    void ReportSearch(const std::string& ARoot, const std::string& AText) override {
        Reports.push_back("search:" + ARoot + ":" + AText);
    }
    void ReportExport(TMusicMetaInfoNode* ANode, const std::string&, int32_t AResult) override {
        Reports.push_back("export:" + ANode->Key() + ":" + std::to_string(AResult));
    }
};

class NavigationPageTest : public NavigationFixture {
protected:
    static void SetUpTestSuite() { StartTestApplication("navigation_page_test"); }

    void SetUp() override {
        NavigationFixture::SetUp();
        Window = std::make_unique<QWidget>();
        Window->resize(1000, 600);
        auto* pLayout = new QVBoxLayout(Window.get());
        Box = new QComboBox(Window.get());
        Box->setEditable(true);
        Music = new QRadioButton(QStringLiteral("歌曲名"), Window.get());
        Music->setChecked(true);
        Singer = new QRadioButton(QStringLiteral("歌手名"), Window.get());
        Page = new TNavigatePage(Window.get());
        ListCheck = std::make_unique<TModelCheck>(Page->ListModel);
        pLayout->addWidget(Box);
        pLayout->addWidget(Music);
        pLayout->addWidget(Singer);
        pLayout->addWidget(Page);
        Store = std::make_unique<TMetaInfoManager>(StoreDir.path(), &Host);
        ASSERT_TRUE(Store->InitAllMetaInfoDefines());
        BM = std::make_unique<TBrowserManager>(Store.get(), nullptr, Env);
        TGUIBMEnv env;
        env.TreeView = Page->tvNavigate;
        env.ListView = Page->lvNavigate;
        env.ListModel = Page->ListModel;
        env.SearchBox = Box;
        env.RadioMusic = Music;
        env.RadioSinger = Singer;
        env.SongDict = &SongDict;
        env.SingerDict = &SingerDict;
        env.Prompter = &Prompter;
        env.TreeImages = &TNavigatePage::TreeImage;
        env.DeleteHint = [this] { return DeleteHint; };
        env.ReDownloadHint = [this] { return ReDownloadHint; };
        env.SetNavigateButtonsEnabled = [this](uint32_t AMask) { Mask = AMask; };
        env.DeviceCount = [this] { return Devices; };
        env.GetMIExportStatus = [this](const std::string&) { return ExportState; };
        env.ExportMetaInfo = [this](TMetaInfo*) { ++Exports; };
        env.ShowBlackListDialog = [this] { return BlackListChoice; };
        Ctx = std::make_unique<TRecordingGUIBMContext>(BM.get(), std::move(env));
        QObject::connect(Page->tvNavigate, &QTreeWidget::currentItemChanged, Ctx.get(),
                         [this](QTreeWidgetItem* p) { Ctx->TreeViewOnClick(p); });
        Ctx->OnRemovableStorageChanged();
        ASSERT_TRUE(WriteNavigationFile(NavFile, Configuration()));
        ASSERT_TRUE(BM->Open(Ctx.get(), NavFile, OffLineFile, OffLineFolder, SGData));
        Window->show();
    }
    void TearDown() override {
        BM->Close();
        ListCheck.reset();
        Ctx.reset();
        Window.reset();
        BM.reset();
        Store.reset();
    }
    // A song's item with its song file in a state (0 none, 2 complete, 3 failed) and links.
    TMIMusic* AddItem(int i, uint8_t AFileState, int ALinks) {
        TMetaInfoDefine* music = Store->GetMetaInfoDefine("MI_Music");
        TMIKey key{};
        HexStrToMIKey(SongKeyText(i), key);
        auto* item = static_cast<TMIMusic*>(music->CreateMetaInfoWithMIKey(
            key, {"SongName=" + G(("歌曲" + std::to_string(i)).c_str()), "SingerName=" + G("歌手"),
                  "DiscName=" + G("专辑")}));
        if (item == nullptr) return nullptr;
        item->SetPropValue("DiscName", G("专辑"));
        item->SetPropValue("SongDownloadURL", "http://127.0.0.1/" + std::to_string(i) + ".mp3");
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->State = AFileState;
        file->FileSize = 4096000;
        for (int n = 0; n < ALinks; ++n) {
            TMIAttachFileDPInfo dp;
            dp.URL = "http://127.0.0.1/" + std::to_string(i) + "/" + std::to_string(n) + ".mp3";
            file->AddDP(dp);
        }
        return item;
    }

    QTreeWidgetItem* Top(const char* ACaption) {
        for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
            if (Tree()->topLevelItem(i)->text(0) == QString::fromUtf8(ACaption)) return Tree()->topLevelItem(i);
        return nullptr;
    }
    QTreeWidget* Tree() { return Page->tvNavigate; }
    TReportListModel& List() { return *Page->ListModel; }
    // A row as a view shows it: a song row is filled (its song bound to its
    // item) when first drawn.
    const TReportListItem* Row(int32_t ARow) { return List().FilledItem(ARow); }
    // The list drawn now, as the window shows it.
    void Draw() {
        QApplication::processEvents();
        Page->lvNavigate->viewport()->repaint();
    }
    QStringList Children(QTreeWidgetItem* AItem) {
        QStringList out;
        for (int i = 0; i < AItem->childCount(); ++i) out << AItem->child(i)->text(0);
        return out;
    }
    std::string Key(const char* ACaption) { return "%%" + G("音乐导航") + "%%" + G(ACaption); }
    std::string SongKey(int i) { return Key("经典") + "%%" + G(("歌曲" + std::to_string(i)).c_str()) + "%%" + G("歌手"); }
    TMusicMetaInfoNode* SongNode(int i) { return Song(SongKey(i)); }
    void SelectRows(std::initializer_list<int> ARows) {
        QItemSelectionModel* s = Page->lvNavigate->selectionModel();
        s->clearSelection();
        bool first = true;
        for (int r : ARows) {
            const QModelIndex i = List().index(r, 0);
            if (first) s->setCurrentIndex(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            else s->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            first = false;
        }
    }
    std::string Buttons() {
        std::string s;
        for (int i = 0; i < 4; ++i) s += ((Mask >> (8 * i)) & 0xFF) ? "1" : "0";
        return s;
    }

    std::unique_ptr<QWidget> Window;
    QComboBox* Box = nullptr;
    QRadioButton* Music = nullptr;
    QRadioButton* Singer = nullptr;
    TNavigatePage* Page = nullptr;
    std::unique_ptr<TModelCheck> ListCheck;
    TempDir StoreDir;
    TTestHost Host;
    std::unique_ptr<TMetaInfoManager> Store;
    int32_t BlackListChoice = 0;
    TKeyWordDict SongDict{"songs"};
    TKeyWordDict SingerDict{"singers"};
    std::unique_ptr<TRecordingGUIBMContext> Ctx;
    uint32_t Mask = 0xFFFFFFFF;
    bool DeleteHint = true;
    bool ReDownloadHint = false;
    int32_t Devices = 0;
    int32_t ExportState = 0;
    int Exports = 0;
};

}  // namespace

TEST_F(NavigationPageTest, TheTreeShowsTheRootsChildrenAndTheListTheSelectedNodesChildren) {
    // The root is hidden: its children are the top level.
    ASSERT_EQ(Tree()->topLevelItemCount(), 4);
    ASSERT_TRUE(Top("经典") && Top("小树") && Top("服务器") && Top("超级搜索"));
    EXPECT_EQ(Top("超级搜索")->icon(0).isNull(), false);
    // A small-tree category's child is only in the list.
    EXPECT_EQ(Top("小树")->childCount(), 0);
    Tree()->setCurrentItem(Top("经典"));
    ASSERT_EQ(List().Count(), 6);
    EXPECT_EQ(List().ViewStyle(), TReportListModel::vsReport);
    EXPECT_EQ(Row(3)->Caption, "3");
    EXPECT_EQ(Row(3)->SubItems[0], QStringLiteral("歌曲3"));
    EXPECT_EQ(Row(3)->SubItems[1], QStringLiteral("歌手"));
    // A song without an item shows the image of one.
    EXPECT_EQ(Row(3)->Image, 15);
    EXPECT_EQ(List().headerData(12, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("状态"));
    // Without a device the export column is hidden and no row is in the MIKey map.
    EXPECT_TRUE(Page->lvNavigate->isColumnHidden(4));
    EXPECT_EQ(Ctx->ItemListCount(), 0u);
    // A device: the column shows, each song's rows are in the map, states read back.
    Devices = 1;
    ExportState = 1;
    Ctx->OnRemovableStorageChanged();
    Draw();
    EXPECT_FALSE(Page->lvNavigate->isColumnHidden(4));
    EXPECT_EQ(Page->lvNavigate->columnWidth(4), 65);
    EXPECT_EQ(List().headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("移动乐库"));
    EXPECT_EQ(Ctx->ItemListCount(), 6u);
    EXPECT_EQ(Row(0)->SubItems[3], QStringLiteral("同步中"));
    EXPECT_EQ(Row(0)->SubImages[3], 21);
    ExportState = 3;
    Ctx->OnMIExportStatusChanged(SongKeyText(0));
    EXPECT_EQ(Row(0)->SubItems[3], QStringLiteral("失败.."));
    EXPECT_EQ(Row(1)->SubItems[3], QStringLiteral("同步中"));
    Devices = 0;
    Ctx->OnRemovableStorageChanged();
    EXPECT_TRUE(Page->lvNavigate->isColumnHidden(4));
    EXPECT_EQ(Ctx->ItemListCount(), 0u);
}

TEST_F(NavigationPageTest, SongRowsShowTheirItemsStatusProgressAndLinks) {
    ASSERT_NE(AddItem(1, 0, 2), nullptr);
    ASSERT_NE(AddItem(4, 3, 2), nullptr);
    ASSERT_NE(AddItem(5, 2, 3), nullptr);
    Tree()->setCurrentItem(Top("经典"));
    ASSERT_EQ(List().Count(), 6);
    struct {
        int Row;
        int32_t Image;
        const char* Status;
    } rows[] = {{0, 15, ""}, {1, 6, "已停止"}, {4, 5, "失败!"}, {5, 8, "已完成"}};
    for (const auto& r : rows) {
        const TReportListItem* p = Row(r.Row);
        EXPECT_EQ(p->Image, r.Image) << r.Row;
        EXPECT_EQ(p->SubItems[11].trimmed(), QString::fromUtf8(r.Status)) << r.Row;
    }
    // The item's album, size, links, and "0%" for a failed song.
    EXPECT_EQ(Row(5)->SubItems[2], QStringLiteral("专辑"));
    EXPECT_EQ(Row(5)->SubItems[6], QStringLiteral("3.91 M"));
    EXPECT_EQ(Row(5)->SubItems[7], QStringLiteral("3"));
    EXPECT_EQ(Row(4)->SubItems[8], QStringLiteral("0%"));
    // A status the node reports later redraws its row.
    SongNode(1)->MusicInfo()->Status = 2;
    Ctx->OnNodeUpdate(SongNode(1), 4);
    EXPECT_EQ(Row(1)->Image, 4);
    EXPECT_EQ(Row(1)->SubItems[11], QStringLiteral("下载中"));
    SongNode(1)->MusicInfo()->Status = 3;
    Ctx->OnNodeUpdate(SongNode(1), 4);
    EXPECT_EQ(Row(1)->Image, 7);
    EXPECT_EQ(Row(1)->SubItems[11], QStringLiteral("排队中"));
}

TEST_F(NavigationPageTest, AWrongSongWithItsOnlyLinkOrNoneKeepsTheFile) {
    ASSERT_NE(AddItem(4, 2, 0), nullptr);
    ASSERT_NE(AddItem(5, 2, 1), nullptr);
    Tree()->setCurrentItem(Top("经典"));
    Draw();
    ASSERT_EQ(SongNode(4)->MusicInfo()->Status, 5);
    ASSERT_EQ(SongNode(5)->MusicInfo()->Status, 5);
    SelectRows({5});
    // Cancelled: nothing.
    Ctx->ProcessGUICommand(8);
    EXPECT_TRUE(Ctx->Commands.empty());
    // The song's content is wrong and no other link is left (or none was
    // ever recorded): the link is black-listed, the file stays, the user is
    // told.
    BlackListChoice = 1;
    for (int i : {5, 4}) {
        SCOPED_TRACE(i);
        SelectRows({i});
        Ctx->Commands.clear();
        const size_t nPrompts = Prompter.Prompts().size();
        Ctx->ProcessGUICommand(8);
        EXPECT_EQ(Ctx->Commands, std::vector<std::string>{SongKey(i) + ":8"});
        ASSERT_EQ(Prompter.Prompts().size(), nPrompts + 1);
        EXPECT_EQ(Prompter.Prompts().back().Caption, G("货不对版提示 - 换一个试试"));
        EXPECT_NE(Store->GetMetaInfoByMIKeyText(SongKeyText(i)), nullptr);
    }
    SelectRows({5});
    // With another link the song is fetched again, as the same record.
    TMIAttachFileDPInfo dp;
    dp.URL = "http://127.0.0.1/other.mp3";
    TMetaInfo* pSong = Store->GetMetaInfoByMIKeyText(SongKeyText(5));
    pSong->GetAttachedFile("SongDownloadURL")->AddDP(dp);
    Ctx->Commands.clear();
    Ctx->ProcessGUICommand(8);
    EXPECT_EQ(Ctx->Commands, (std::vector<std::string>{SongKey(5) + ":8", SongKey(5) + ":4"}));
    EXPECT_EQ(Store->GetMetaInfoByMIKeyText(SongKeyText(5)), pSong);
}

TEST_F(NavigationPageTest, ADoubleClickGivesASmallTreeChildItsTreeNodeBeforeThePrompt) {
    Tree()->setCurrentItem(Top("小树"));
    ASSERT_EQ(List().Count(), 1);
    EXPECT_EQ(List().ViewStyle(), TReportListModel::vsIcon);
    EXPECT_EQ(Row(0)->Caption, QStringLiteral("内层"));
    // A prompt is trailing the parent's children.
    auto* pPrompt = new QTreeWidgetItem(QStringList{QStringLiteral("正在搜索...")});
    Top("小树")->addChild(pPrompt);
    Page->lvNavigate->setCurrentIndex(List().index(0, 0));
    Ctx->ListViewOnDblClick();
    EXPECT_EQ(Children(Top("小树")), (QStringList{QStringLiteral("内层"), QStringLiteral("正在搜索...")}));
    EXPECT_EQ(Tree()->currentItem(), Top("小树")->child(0));
    // The list now holds the inner node's song.
    ASSERT_EQ(List().Count(), 1);
    EXPECT_EQ(Row(0)->SubItems[0], QStringLiteral("歌曲9"));
}

TEST_F(NavigationPageTest, AFailedExpansionIsPromptedAndSentAgainWhenSelectedAgain) {
    Tree()->setCurrentItem(Top("服务器"));
    EXPECT_EQ(Children(Top("服务器")), QStringList{QStringLiteral("正在搜索...")});
    EXPECT_EQ(Ctx->Commands, std::vector<std::string>{Key("服务器") + ":3"});
    // The server answers with a failure.
    TGlobalGuideNode* pServer = Guide(Key("服务器"));
    pServer->Info()->NavigateStatus = TGlobalGuideNodeInfo::kFailed;
    Ctx->OnNodeUpdate(pServer, TBrowserManagerContext::kUpdateStatus);
    EXPECT_EQ(Children(Top("服务器")), QStringList{QStringLiteral("搜索失败...")});
    // Selected again: the failure goes, the search prompt comes, the command is sent again.
    Tree()->setCurrentItem(Top("经典"));
    Tree()->setCurrentItem(Top("服务器"));
    EXPECT_EQ(Children(Top("服务器")), QStringList{QStringLiteral("正在搜索...")});
    EXPECT_EQ(Ctx->Commands.size(), 2u);
    // An expansion that succeeds takes the prompt away.
    pServer->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    Ctx->OnNodeUpdate(pServer, TBrowserManagerContext::kUpdateStatus);
    EXPECT_TRUE(Children(Top("服务器")).isEmpty());
    // A search interface lists its children but is never expanded.
    Ctx->Commands.clear();
    Tree()->setCurrentItem(Top("超级搜索"));
    EXPECT_TRUE(Ctx->Commands.empty());
}

// A server category the loaded offline cache lacks is asked of the server:
// the person sees it being searched for, as without a cache.
TEST_F(NavigationPageTest, AServerCategoryTheLoadedCacheLacksShowsItIsBeingSearched) {
    ASSERT_NE(BM->OffLineBrowser(), nullptr);
    BM->OffLineBrowser()->Loaded = true;
    Tree()->setCurrentItem(Top("服务器"));
    EXPECT_EQ(Children(Top("服务器")), QStringList{QStringLiteral("正在搜索...")});
    EXPECT_EQ(Ctx->Commands, std::vector<std::string>{Key("服务器") + ":3"});
}

TEST_F(NavigationPageTest, ASearchRowShowsItsSourceCaption) {
    Guide(Key("经典"))->Info()->SearchFlag = true;
    Tree()->setCurrentItem(Top("经典"));
    // No site task behind these songs: an unknown source.
    EXPECT_EQ(Row(0)->SubItems[2], QStringLiteral("未知"));
    EXPECT_EQ(Ctx->GetSourceCaption("music.ostrel.example"), G("来源-Ostrel"));
    EXPECT_EQ(Ctx->GetSourceCaption(""), G("未知"));
    const std::pair<const char*, const char*> images[] = {{"Quendal音乐", ""}, {"超级搜索", "x"}};
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G(images[0].first), ""), 13);
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G(images[1].first), "x"), 18);
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G("热门DJ"), G("Quendal音乐")), 14);
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G("某人"), G("华语组合")), 19);
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G("某类"), G("某类")), 16);
    EXPECT_EQ(TGUIBMContext::GetGuideNodeImageIndex(G("某类"), ""), 16);
}

TEST_F(NavigationPageTest, TheToolbarFollowsTheSelectedSongsStatuses) {
    Tree()->setCurrentItem(Top("经典"));
    // Start, Pause, Delete, BlackList per status.
    const char* table[] = {"1000", "1010", "0100", "0110", "1010", "1011"};
    for (uint8_t status = 0; status < 6; ++status) {
        SongNode(0)->MusicInfo()->Status = status;
        SelectRows({0});
        Ctx->UpdateMenusButtons();
        EXPECT_EQ(Buttons(), table[status]) << int(status);
    }
    // Two complete songs: BlackList goes off; Start is on when either allows it.
    SongNode(0)->MusicInfo()->Status = 5;
    SongNode(1)->MusicInfo()->Status = 5;
    SelectRows({0, 1});
    Ctx->UpdateMenusButtons();
    EXPECT_EQ(Buttons(), "1010");
    SongNode(0)->MusicInfo()->Status = 2;
    Ctx->UpdateMenusButtons();
    EXPECT_EQ(Buttons(), "1110");
}

TEST_F(NavigationPageTest, DeleteAsksOnceAndSkipsStatusesZeroAndTwo) {
    Tree()->setCurrentItem(Top("经典"));
    const uint8_t statuses[] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i) SongNode(i)->MusicInfo()->Status = statuses[i];
    SelectRows({0, 1, 2, 3, 4, 5});
    Page->lvNavigate->setFocus();
    Prompter.AddAnswer(IDCANCEL);
    Ctx->ProcessGUICommand(7);
    EXPECT_TRUE(Ctx->Commands.empty());
    Ctx->ProcessGUICommand(7);
    EXPECT_EQ(Prompter.Prompts().size(), 2u);
    EXPECT_EQ(Prompter.Prompts().back().Text, G("您是否确认要删除当前选中的所有歌曲?"));
    EXPECT_EQ(Ctx->Commands, (std::vector<std::string>{SongKey(1) + ":7", SongKey(3) + ":7", SongKey(4) + ":7",
                                                       SongKey(5) + ":7"}));
    // Without the hint nothing is asked.
    DeleteHint = false;
    Ctx->Commands.clear();
    Ctx->ProcessGUICommand(7);
    EXPECT_EQ(Prompter.Prompts().size(), 2u);
    EXPECT_EQ(Ctx->Commands.size(), 4u);
    // Start and pause walk every row with the statuses they accept; the
    // first download of a song is reported.
    Ctx->Commands.clear();
    Ctx->ProcessGUICommand(4);
    // A failed or complete song without an item is not downloaded again.
    EXPECT_EQ(Ctx->Commands, (std::vector<std::string>{SongKey(0) + ":4", SongKey(1) + ":4"}));
    EXPECT_EQ(Ctx->Reports, std::vector<std::string>{"download:" + SongKey(0)});
    Ctx->Commands.clear();
    Ctx->ProcessGUICommand(9);
    EXPECT_EQ(Ctx->Commands, (std::vector<std::string>{SongKey(2) + ":9", SongKey(3) + ":9"}));
}

// A start downloads a complete song again (deleting its file) only on the
// person's say: several rows ask once for all their complete songs, whatever
// the hint, and on No start only the others; one row asks while the hint is on.
TEST_F(NavigationPageTest, AStartDownloadsCompleteSongsAgainOnlyWhenThePersonAgrees) {
    // 0 without an item, 1 and 2 complete, 3 stopped.
    ASSERT_NE(AddItem(1, 2, 2), nullptr);
    ASSERT_NE(AddItem(2, 2, 2), nullptr);
    ASSERT_NE(AddItem(3, 0, 2), nullptr);
    Tree()->setCurrentItem(Top("经典"));
    Draw();
    ASSERT_EQ(SongNode(1)->MusicInfo()->Status, 5);
    ASSERT_EQ(SongNode(2)->MusicInfo()->Status, 5);
    ASSERT_EQ(SongNode(3)->MusicInfo()->Status, 1);
    const std::string sSeveral = G("当前选中的歌曲中有2首已下载完成，");
    const std::string sOne = G("是否希望在当前可用下载链接中选择一个新的下载链接重新下载歌曲？");
    const struct {
        const char* Name;
        bool Hint;
        std::initializer_list<int> Rows;
        int32_t Answer;  // 0: nothing asked
        std::vector<int> Started;
    } cases[] = {
        {"several, No", true, {0, 1, 2, 3}, IDNO, {0, 3}},
        {"several, closed unanswered", true, {0, 1, 2, 3}, IDCANCEL, {0, 3}},
        {"several, Yes", true, {0, 1, 2, 3}, IDYES, {0, 1, 2, 3}},
        {"several, the hint off", false, {1, 2, 3}, IDNO, {3}},
        {"several, none complete", true, {0, 3}, 0, {0, 3}},
        {"one, No", true, {1}, IDNO, {}},
        {"one, Yes", true, {1}, IDYES, {1}},
        {"one, the hint off", false, {1}, 0, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ReDownloadHint = c.Hint;
        SelectRows(c.Rows);
        Ctx->Commands.clear();
        const size_t nPrompts = Prompter.Prompts().size();
        if (c.Answer != 0) Prompter.AddAnswer(c.Answer);
        Ctx->ProcessGUICommandOn(false, 4);
        // Commands are recorded, not carried out: every case starts alike.
        std::vector<std::string> started;
        for (int i : c.Started) started.push_back(SongKey(i) + ":4");
        EXPECT_EQ(Ctx->Commands, started);
        ASSERT_EQ(Prompter.Prompts().size(), nPrompts + (c.Answer != 0 ? 1 : 0));
        if (c.Answer == 0) continue;
        const TScriptedPrompter::TPrompt asked = Prompter.Prompts().back();
        EXPECT_EQ(asked.Caption, G("重新下载提示 - 换一个听听"));
        EXPECT_EQ(asked.Flags, uint32_t(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
        if (c.Rows.size() > 1)
            EXPECT_EQ(asked.Text.rfind(sSeveral, 0), 0u) << kitholm::GbkToUtf8(asked.Text);
        else
            EXPECT_EQ(asked.Text, sOne);
    }
}

TEST_F(NavigationPageTest, ExportOfACompleteSongBeingCopiedOrFailedReportsButCopiesNothing) {
    Tree()->setCurrentItem(Top("经典"));
    SongNode(0)->MusicInfo()->Status = 5;
    for (int32_t state : {1, 3}) {
        ExportState = state;
        Ctx->ProcessExport(SongKey(0));
    }
    EXPECT_EQ(Ctx->Reports, (std::vector<std::string>{"export:" + SongKey(0) + ":1", "export:" + SongKey(0) + ":1"}));
    EXPECT_EQ(Exports, 0);
    // An unfinished song: the export waits for the download.
    SongNode(1)->MusicInfo()->Status = 1;
    Ctx->ProcessExport(SongKey(1));
    EXPECT_TRUE(SongNode(1)->MusicInfo()->PostDownloadActionRequested);
    EXPECT_EQ(Ctx->Commands, std::vector<std::string>{SongKey(1) + ":4"});
}

TEST_F(NavigationPageTest, SearchesAndSearchResultDeletion) {
    // The radio button's hint is no search.
    Box->setEditText(QStringLiteral("请输入歌曲名"));
    Ctx->ProcessSearchInput();
    Singer->setChecked(true);
    Box->setEditText(QStringLiteral("  请输入歌手名 "));
    Ctx->ProcessSearchInput();
    TGlobalGuideNode* pSearch = Guide(Key("超级搜索"));
    ASSERT_NE(pSearch, nullptr);
    EXPECT_EQ(pSearch->ChildCount(), 0);
    EXPECT_TRUE(Ctx->Reports.empty());
    // A search result is deleted only once expanded and idle.
    TGlobalGuideNodeInfo* pInfo = Guide(Key("经典"))->Info();
    pInfo->SearchFlag = true;
    for (uint8_t status : {TGlobalGuideNodeInfo::kExpanding, TGlobalGuideNodeInfo::kFailed,
                           TGlobalGuideNodeInfo::kExpanded, TGlobalGuideNodeInfo::kPartlyExpanded}) {
        pInfo->NavigateStatus = status;
        Ctx->ProcessDelete(Key("经典"));
    }
    EXPECT_EQ(Ctx->Commands, (std::vector<std::string>{Key("经典") + ":7", Key("经典") + ":7"}));
    // A search interface is never deleted.
    Ctx->Commands.clear();
    pSearch->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    Ctx->ProcessDelete(Key("超级搜索"));
    EXPECT_TRUE(Ctx->Commands.empty());
}

// A search typed and entered answers where the person looks: its node is
// opened to and selected, searching, then lists the songs the sites find;
// the same search again comes back to that node.
TEST_F(NavigationPageTest, ASearchFromTheBoxSelectsItsNodeNewOrRepeated) {
    const std::string sKey = Key("超级搜索") + "%%" + G("[歌手]林小雨");
    Tree()->setCurrentItem(Top("经典"));
    Singer->setChecked(true);
    Box->setEditText(QStringLiteral("林小雨"));
    Ctx->ProcessSearchInput();
    TGlobalGuideNode* pNode = Guide(sKey);
    ASSERT_NE(pNode, nullptr);
    QTreeWidgetItem* pTree = Tree()->currentItem();
    ASSERT_NE(pTree, nullptr);
    EXPECT_EQ(pTree->text(0), QStringLiteral("[歌手]林小雨"));
    EXPECT_TRUE(Top("超级搜索")->isExpanded());
    EXPECT_EQ(Children(pTree), QStringList{QStringLiteral("正在搜索...")});
    EXPECT_EQ(List().Count(), 0);
    EXPECT_EQ(Ctx->Commands, std::vector<std::string>{sKey + ":3"});

    // A site's song comes, then the search ends.
    auto* pSong = new TMusicMetaInfoNode(sKey + "%%" + G("月光小夜曲"), G("月光小夜曲"));
    pSong->SetToConfigNode(BM->UserBrowser(), G("月光小夜曲"), G("林小雨"), SongKeyText(7));
    ASSERT_TRUE(BM->GlobalUserTree().AddNode(pNode, pSong));
    Ctx->OnNodeCreate(pNode, pSong);
    pNode->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    Ctx->OnNodeUpdate(pNode, TBrowserManagerContext::kUpdateStatus);
    EXPECT_TRUE(Children(pTree).isEmpty());
    ASSERT_EQ(List().Count(), 1);
    EXPECT_EQ(Row(0)->SubItems[0], QStringLiteral("月光小夜曲"));

    // Elsewhere, the search folded away: the same search comes back to it.
    Tree()->setCurrentItem(Top("经典"));
    Top("超级搜索")->setExpanded(false);
    Ctx->ProcessSearchInput();
    EXPECT_EQ(Guide(Key("超级搜索"))->ChildCount(), 1);
    EXPECT_EQ(Tree()->currentItem(), pTree);
    EXPECT_TRUE(Top("超级搜索")->isExpanded());
    ASSERT_EQ(List().Count(), 1);
    EXPECT_EQ(Row(0)->SubItems[0], QStringLiteral("月光小夜曲"));
    EXPECT_EQ(Ctx->Commands.size(), 1u);
}

TEST_F(NavigationPageTest, TypingCompletesFromTheDictionaryOfTheCheckedButton) {
    const std::string file = Dir.path() + "/songlist.dic";
    NavigationFixture::WriteText(file, G("月亮代表我的心\r\n月亮\r\n星星\r\n"));
    ASSERT_TRUE(SongDict.LoadFromFile(file));
    Box->setEditText(QStringLiteral("月"));
    Ctx->SearchBoxOnChange();
    QStringList items;
    for (int i = 0; i < Box->count(); ++i) items << Box->itemText(i);
    EXPECT_EQ(items, (QStringList{QStringLiteral("月"), QStringLiteral("月亮"), QStringLiteral("月亮代表我的心")}));
    EXPECT_EQ(Box->currentText(), QStringLiteral("月"));
    // An existing completion is selected without refilling the items.
    Box->setEditText(QStringLiteral("月亮"));
    Ctx->SearchBoxOnChange();
    EXPECT_EQ(Box->count(), 3);
    EXPECT_EQ(Box->currentIndex(), 1);
    EXPECT_EQ(Box->currentText(), QStringLiteral("月亮"));
    // The singer dictionary has not loaded: the items stay.
    Singer->setChecked(true);
    Box->setEditText(QStringLiteral("星"));
    Ctx->SearchBoxOnChange();
    EXPECT_EQ(Box->count(), 3);
    Box->hidePopup();
}

TEST_F(NavigationPageTest, Screenshot) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "pictures under Xvfb only";
    Devices = 1;
    Ctx->OnRemovableStorageChanged();
    Tree()->setCurrentItem(Top("经典"));
    Tree()->expandAll();
    SongNode(0)->MusicInfo()->Status = 5;
    SelectRows({0});
    Ctx->OnNodeUpdate(SongNode(0), 3);
    QApplication::processEvents();
    const char* pDir = QV_ARTIFACTS_DIR;
    std::filesystem::create_directories(pDir);
    EXPECT_TRUE(Window->grab().save(QString::fromUtf8(pDir) + "/navigation_page.png", "PNG"));
}

// A view hears of rows added inside an update bracket only when it can count
// them, and of a row deleted there without losing track of the others.
TEST(NavigateListModelTest, RowsAnnouncedAtTheEndOfAnUpdateAreCountedWhenAnnounced) {
    TReportListModel model({QStringLiteral("序号"), QStringLiteral("歌曲")});
    model.SetUpdateBatch(TReportListModel::ubAnnounceAdded);
    TModelCheck check(&model);
    std::vector<std::pair<int, int>> seen;  // (last row announced, rowCount then)
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int, int ALast) { seen.emplace_back(ALast, model.rowCount()); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int, int ALast) { seen.emplace_back(-ALast - 1, model.rowCount()); });
    TReportListItem* first = model.Add();
    model.BeginUpdate();
    TReportListItem* second = model.Add();
    model.Add();
    model.Add();
    model.Delete(second);  // never announced
    model.Delete(first);   // announced: the pending rows move up with it
    model.EndUpdate();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 1}, {-1, 0}, {1, 2}}));
    EXPECT_EQ(model.rowCount(), 2);
}

// Each change the navigation view makes of its list, with a view holding a
// current row, keeps what views count and index in step with the rows.
TEST(NavigateListModelTest, EveryChangeKeepsTheViewsInStep) {
    StartTestApplication("navigation_page_test");
    TReportListModel model(
        {QStringLiteral("序号"), QStringLiteral("歌曲"), QStringLiteral("歌手")});
    model.SetUpdateBatch(TReportListModel::ubAnnounceAdded);
    model.SetSubItemBlock(12, QStringLiteral(" "));
    TModelCheck check(&model);
    QTreeView view;
    view.setModel(&model);
    auto byCaption = [](const TReportListItem& a, const TReportListItem& b) {
        return a.Caption < b.Caption;
    };
    std::vector<TReportListItem*> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(model.Add());
        model.SetCaption(items.back(), QString::number(9 - i));
        model.SetSubItem(items.back(), 0, QStringLiteral("s"));
    }
    view.setCurrentIndex(model.index(1, 1));
    model.BeginUpdate();
    TReportListItem* late = model.Add();
    model.SetCaption(late, QStringLiteral("0"));
    model.SetViewStyle(TReportListModel::vsIcon);
    model.Delete(items[0]);
    model.Sort(byCaption);
    model.SetImage(items[2], 3);
    model.EndUpdate();
    EXPECT_EQ(model.rowCount(), 5);
    model.SetViewStyle(TReportListModel::vsReport);
    model.Sort(byCaption);
    EXPECT_EQ(model.Item(0)->Caption, QStringLiteral("0"));
    model.SetSubItemImage(items[3], 1, 2);
    model.Delete(items[4]);
    model.Clear();
    EXPECT_EQ(model.rowCount(), 0);
}

namespace {

// Songs 10 onwards of the category "经典", added to the tree as a site's
// browser adds them, each shown in the list when it is selected.
void AddSongs(TBrowserManager& ABM, TGUIBMContext& ACtx, TGlobalGuideNode* AParent, int AFirst,
              int ACount) {
    for (int i = AFirst; i < AFirst + ACount; ++i) {
        const std::string sName = kitholm::Utf8ToGbk("歌曲" + std::to_string(i));
        auto* pSong = new TMusicMetaInfoNode(
            AParent->Key() + "%%" + sName + "%%" + kitholm::Utf8ToGbk("歌手"), sName);
        pSong->SetToConfigNode(ABM.UserBrowser(), sName, kitholm::Utf8ToGbk("歌手"),
                               SongKeyText(i));
        ASSERT_TRUE(ABM.GlobalUserTree().AddNode(AParent, pSong));
        ACtx.OnNodeCreate(AParent, pSong);
    }
}

}  // namespace

// Showing a category of many songs costs what a view costs: its rows are
// there at once, each filled (its song bound to its item) when first drawn.
// A command on rows never drawn (a selection made by keys) reads them bound.
TEST_F(NavigationPageTest, ShowingACategoryFillsOnlyTheRowsDrawnAndACommandReadsItsRowsBound) {
    AddSongs(*BM, *Ctx, Guide(Key("经典")), 10, 400);
    // Complete: one in sight, one far below it.
    ASSERT_NE(AddItem(1, 2, 2), nullptr);
    ASSERT_NE(AddItem(400, 2, 2), nullptr);
    const int32_t nFar = 6 + 400 - 10;
    Tree()->setCurrentItem(Top("经典"));
    Draw();
    ASSERT_EQ(List().Count(), 406);
    ASSERT_EQ(List().rowCount(), 406);
    EXPECT_EQ(SongNode(1)->MusicInfo()->Status, 5);
    EXPECT_TRUE(List().Item(nFar)->SubItems.empty()) << "a row out of sight is not filled";
    EXPECT_EQ(Song(SongKey(400))->MusicInfo()->Status, 0);

    // A start of every row, selected by keys: both complete songs are asked
    // about, and on No neither is started.
    Page->lvNavigate->selectAll();
    ReDownloadHint = true;
    Prompter.AddAnswer(IDNO);
    const size_t nPrompts = Prompter.Prompts().size();
    Ctx->ProcessGUICommandOn(false, 4);
    ASSERT_EQ(Prompter.Prompts().size(), nPrompts + 1);
    EXPECT_EQ(Prompter.Prompts().back().Text.rfind(G("当前选中的歌曲中有2首已下载完成，"), 0), 0u)
        << kitholm::GbkToUtf8(Prompter.Prompts().back().Text);
    EXPECT_EQ(std::count(Ctx->Commands.begin(), Ctx->Commands.end(), SongKey(400) + ":4"), 0);
    EXPECT_EQ(std::count(Ctx->Commands.begin(), Ctx->Commands.end(), SongKey(399) + ":4"), 1);

    // The far row as the view draws it when scrolled to.
    Page->lvNavigate->scrollTo(List().index(nFar, 0));
    Draw();
    EXPECT_EQ(List().Item(nFar)->SubItems[0], QStringLiteral("歌曲400"));
    EXPECT_EQ(List().Item(nFar)->Image, 8);
}

// A turn's site events reach the shown list as one change: the rows they
// add are announced together at the turn's end.
TEST_F(NavigationPageTest, TheSongsOfOneTurnReachTheShownListAsOneChange) {
    Tree()->setCurrentItem(Top("经典"));
    ASSERT_EQ(List().rowCount(), 6);
    int nInserts = 0;
    QObject::connect(Page->ListModel, &QAbstractItemModel::rowsInserted, [&] { ++nInserts; });
    BM->SGEventBatchBegin();
    AddSongs(*BM, *Ctx, Guide(Key("经典")), 10, 200);
    EXPECT_EQ(List().rowCount(), 6) << "the view hears of them at the turn's end";
    BM->SGEventBatchEnd();
    EXPECT_EQ(nInserts, 1);
    ASSERT_EQ(List().rowCount(), 206);
    EXPECT_EQ(Row(205)->SubItems[0], QStringLiteral("歌曲209"));
    // Outside a turn, as the list's own changes, one row at a time.
    AddSongs(*BM, *Ctx, Guide(Key("经典")), 210, 2);
    EXPECT_EQ(nInserts, 3);
}
