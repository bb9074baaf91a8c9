// A site browsed past its store's bound, as a person browses it: the
// navigation page over the real Siftery (its bound lowered through the
// environment), the program's site tasks and a loopback site of big
// categories, a small one and a singer search. Every category opened lists
// its songs or says where the person looks why not, the search ends either
// way, and a category let go to make room lists its songs again when it is
// opened again.
#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "MetadataFixture.h"
#include "NavigationFixture.h"
#include "quaverly/navigation/TGUIBMContext.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TNavigatePage.h"
#include "quaverly/platform/QtGbk.h"
#include "quaverly/platform/TReportListModel.h"
#include "support/TestApplication.h"

using namespace qvtest;

namespace {

const char* const kSite = "bigsite.example";

// Root -> categories (A to E) and a search root; categories and singer
// searches list songs of a name and a singer. The site searches by singer or
// album, not by song: it cannot make a song search's node.
std::string BigSiteRules(const std::string& ABase) {
    const std::string song =
        "RuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
        "RegEx=<li class=\"song\"><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\nRegion=n\n"
        "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
        "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=MI_Music\n"
        "Info0=V2,SongName\nInfo1=V3,SingerName\nInfo2=\"1\",SongLevel\n";
    return std::string("[System]\nSiteIdentify=") + kSite +
           "\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=" +
           ABase +
           "/index.html\nChild0=Cat\nChild1=Search\n"
           "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\n"
           "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=Song\n"
           "[Song]\n" +
           song +
           "[Search]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<a class=\"search\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\n"
           "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=KeyWordSingerSearchRoot\nChild1=KeyWordAlbumSearchRoot\n"
           "[KeyWordSingerSearchRoot]\nRuntimeNodeName=[歌手]%s\nRuntimeNodeNameVar=P1\n"
           "NodeGenerateType=Normal\nGuideURL=" +
           ABase +
           "/search/%s.html\nGuideURLVar=P1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=SearchSong\n"
           "[KeyWordAlbumSearchRoot]\nRuntimeNodeName=[专辑]%s\nRuntimeNodeNameVar=P1\n"
           "NodeGenerateType=Normal\nGuideURL=" +
           ABase +
           "/album/%s.html\nGuideURLVar=P1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=SearchSong\n"
           "[SearchSong]\n" +
           song;
}

const char* const kNavigation =
    "[System]\nConfigurationName=ConfigTree\n"
    "[Root]\nCaption=导航\nRootVisible=false\nChild1=Site\nChild2=Search\n"
    "[Site]\nCategoryType=DYNAMIC\nCaption=大站\nParserSiteIdentify0=bigsite.example\n"
    "ParserNodeName0=root\n"
    "[Search]\nCategoryType=DYNAMIC\nCaption=搜索\nIsSearchIF=true\n"
    "ParserSiteIdentify0=bigsite.example\nParserNodeName0=Search\n";

// The songs of each category, and of the singer search "Lin".
const std::vector<std::pair<std::string, int>> kCategories = {
    {"A", 40}, {"B", 40}, {"C", 40}, {"D", 5}, {"E", 150}};
const int kSingerSongs = 10;
// Room for 110 nodes: the root, the search root, five categories and the
// songs of two big categories and a half.
const uint64_t kBound = 4264 + 110 * 4 * uint64_t{4116};

class StoreBoundTest : public SiteTaskFixture {
protected:
    static void SetUpTestSuite() { StartTestApplication("navigation_bound_test"); }

    void SetUp() override {
        SiteTaskFixture::SetUp();
        ASSERT_EQ(setenv("SIFTERY_SRI_MAX_BYTES", std::to_string(kBound).c_str(), 1), 0);
        StartService();
        ServeSite();
        ASSERT_TRUE(WriteSiteRuleFile(ParserDir + "/big.psr", BigSiteRules(Site->Base())));
        MakeManager();
        ASSERT_EQ(Manager->LoadFromFile(), 0);

        Window = std::make_unique<QWidget>();
        auto* pLayout = new QVBoxLayout(Window.get());
        Box = new QComboBox(Window.get());
        Box->setEditable(true);
        Music = new QRadioButton(QStringLiteral("歌曲名"), Window.get());
        Singer = new QRadioButton(QStringLiteral("歌手名"), Window.get());
        Singer->setChecked(true);
        Page = new TNavigatePage(Window.get());
        pLayout->addWidget(Box);
        pLayout->addWidget(Music);
        pLayout->addWidget(Singer);
        pLayout->addWidget(Page);
        Store = std::make_unique<TMetaInfoManager>(StoreDir.path(), &Host);
        ASSERT_TRUE(Store->InitAllMetaInfoDefines());
        TBrowserManagerEnv bmEnv;
        bmEnv.DecodeIniLine = RealSiftery().abcd;
        bmEnv.Prompter = &Prompter;
        BM = std::make_unique<TBrowserManager>(Store.get(), nullptr, bmEnv);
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
        env.SetStatusPanelText = [this](int32_t, const std::string& AText) {
            Status = FromGbk(AText);
        };
        Ctx = std::make_unique<TGUIBMContext>(BM.get(), std::move(env));
        QObject::connect(Page->tvNavigate, &QTreeWidget::currentItemChanged, Ctx.get(),
                         [this](QTreeWidgetItem* p) { Ctx->TreeViewOnClick(p); });
        const std::string nav = m_Dir / "navigate.dat";
        ASSERT_TRUE(WriteNavigationFile(nav, kNavigation));
        ASSERT_TRUE(BM->Open(Ctx.get(), nav, m_Dir / "off.dat", m_Dir / "off", m_Dir / "sgdata"));
        Manager->SetBrowserManager(BM.get());
        Window->show();
        ASSERT_EQ(Manager->StartAllTask(), 0);
        // The site is ready: its root has ended, its search root is bound.
        ASSERT_TRUE(Until([&] {
            return CountEvents(siftery::ET_RUNTIME_NODE_ACTIONED) > 0 &&
                   Guide(SearchRootKey())->GetParserReferNode(0)->ReferStatus ==
                       TParserReferNode::kFound;
        }));
    }
    void TearDown() override {
        Manager->SetBrowserManager(nullptr);
        if (BM) BM->Close();
        Ctx.reset();
        Window.reset();
        BM.reset();
        Store.reset();
        SiteTaskFixture::TearDown();
        unsetenv("SIFTERY_SRI_MAX_BYTES");
    }

    void ServeSite() {
        const std::string& L = Site->Base();
        auto line = [&](const std::string& AId, const std::string& AName,
                        const std::string& ASinger) {
            return "<li class=\"song\"><a href=\"" + L + "/song/" + AId + ".html\">" + AName +
                   "</a><b>" + ASinger + "</b></li>\n";
        };
        std::string index;
        for (const auto& [name, count] : kCategories) {
            index += "<a class=\"cat\" href=\"" + L + "/big/" + name + ".html\">" + name + "</a>\n";
            std::string songs;
            for (int i = 0; i < count; ++i)
                songs += line(name + std::to_string(i), name + std::to_string(i), "Singer");
            Server.SetRoute("/big/" + name + ".html", HtmlResponse(songs));
        }
        index += "<a class=\"search\" href=\"" + L + "/search/index.html\">Search</a>\n";
        Server.SetRoute("/index.html", HtmlResponse(index));
        Server.SetRoute("/search/index.html", HtmlResponse("search"));
        std::string hits;
        for (int i = 0; i < kSingerSongs; ++i)
            hits += line("lin" + std::to_string(i), "L" + std::to_string(i), "Lin");
        Server.SetRoute("/search/Lin.html", HtmlResponse(hits));
    }

    // Siftery's events handed to the program, and the window's, until ADone.
    bool Until(const std::function<bool()>& ADone) {
        return PumpUntil([&] {
            QCoreApplication::processEvents();
            return ADone();
        });
    }
    TGlobalGuideNode* Guide(const std::string& AKey) {
        return dynamic_cast<TGlobalGuideNode*>(BM->GlobalUserTree().FindNode(AKey));
    }
    static std::string G(const char* AUtf8) { return kitholm::Utf8ToGbk(AUtf8); }
    std::string SiteKey() { return "%%" + G("导航") + "%%" + G("大站"); }
    std::string SearchRootKey() { return "%%" + G("导航") + "%%" + G("搜索"); }
    // The person searches from the box: by singer, or by song name.
    TGlobalGuideNode* Search(const char* AText, bool ABySinger) {
        (ABySinger ? Singer : Music)->setChecked(true);
        Box->setEditText(QString::fromUtf8(AText));
        Ctx->ProcessSearchInput();
        return Guide(SearchRootKey() + "%%" + G(ABySinger ? "[歌手]" : "[歌曲]") + AText);
    }
    TGlobalGuideNode* Category(const std::string& AName) { return Guide(SiteKey() + "%%" + AName); }
    QTreeWidgetItem* TreeItem(TGlobalGuideNode* ANode) {
        QTreeWidget* tree = Page->tvNavigate;
        QTreeWidgetItemIterator it(tree);
        const QString caption = FromGbk(ANode->Caption());
        for (; *it; ++it) {
            const QTreeWidgetItem* parent = (*it)->parent();
            if ((*it)->text(0) == caption && parent != nullptr &&
                parent->text(0) == FromGbk(ANode->Parent()->Caption()))
                return *it;
        }
        return nullptr;
    }
    static bool Finished(const TGlobalGuideNode* ANode) {
        const uint8_t n = ANode->Info()->NavigateStatus;
        return n == TGlobalGuideNodeInfo::kExpanded || n == TGlobalGuideNodeInfo::kPartlyExpanded ||
               n == TGlobalGuideNodeInfo::kFailed;
    }
    // What the person sees of the node shown, once its expansion has ended:
    // "<n> songs" when its list shows them and nothing says they are cut,
    // "cut at <n>" when the tree says "搜索失败..." under it and the status
    // line names it with the songs listed, "silent" otherwise.
    std::string Seen(TGlobalGuideNode* ANode) {
        QTreeWidgetItem* item = TreeItem(ANode);
        if (item == nullptr) return "no tree node";
        const int rows = Page->ListModel->Count();
        const bool bPrompt =
            item->childCount() > 0 &&
            item->child(item->childCount() - 1)->text(0) == QStringLiteral("搜索失败...");
        if (!bPrompt && ANode->Info()->NavigateStatus == TGlobalGuideNodeInfo::kExpanded)
            return std::to_string(rows) + " songs";
        const QString caption = FromGbk(ANode->Caption());
        if (bPrompt && Status.contains(QStringLiteral("“%1”").arg(caption)) &&
            (rows == 0 || Status.contains(QString::number(rows))))
            return "cut at " + std::to_string(rows);
        return "silent at " + std::to_string(rows);
    }
    // The person clicks the node in the tree and waits for its end.
    std::string Open(TGlobalGuideNode* ANode) {
        Page->tvNavigate->setCurrentItem(TreeItem(ANode));
        EXPECT_TRUE(Until([&] { return Finished(ANode); })) << ANode->Caption();
        return Seen(ANode);
    }

    std::unique_ptr<QWidget> Window;
    QComboBox* Box = nullptr;
    QRadioButton* Music = nullptr;
    QRadioButton* Singer = nullptr;
    TNavigatePage* Page = nullptr;
    TempDir StoreDir;
    TTestHost Host;
    std::unique_ptr<TMetaInfoManager> Store;
    std::unique_ptr<TBrowserManager> BM;
    TKeyWordDict SongDict{"songs"};
    TKeyWordDict SingerDict{"singers"};
    std::unique_ptr<TGUIBMContext> Ctx;
    QString Status;
};

TEST_F(StoreBoundTest, PastTheBoundEverySearchAndCategoryListsItsSongsOrSaysWhyNot) {
    for (const char* name : {"A", "B", "C"}) EXPECT_EQ(Open(Category(name)), "40 songs") << name;
    // A made room for C, not being looked at: it is new again.
    EXPECT_EQ(Category("A")->Info()->NavigateStatus, TGlobalGuideNodeInfo::kNeverExpanded);

    // A singer search: its node makes room in its turn and lists its hits.
    TGlobalGuideNode* search = Search("Lin", true);
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(Until([&] { return Finished(search); }));
    EXPECT_EQ(Seen(search), std::to_string(kSingerSongs) + " songs");

    EXPECT_EQ(Open(Category("D")), "5 songs");
    // A opened again lists its songs anew.
    EXPECT_EQ(Open(Category("A")), "40 songs");
    // A category bigger than the whole store lists what fits and says so.
    const std::string e = Open(Category("E"));
    EXPECT_EQ(e.rfind("cut at ", 0), 0u) << e;
    EXPECT_NE(e, "cut at 0");

    // The store stayed under its bound all along.
    struct stat st {};
    ASSERT_EQ(stat((m_Dir / "sgdata/" + kSite + ".sri").c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), kBound);
}

// A search whose node the site does not make (the site answers so), and one
// asked while the last is under way, end as failed searches do instead of
// searching for ever; the search under way lists its hits.
TEST_F(StoreBoundTest, ASearchWithoutItsSitesNodeEndsAsAFailedSearch) {
    TGlobalGuideNode* singer = Search("Lin", true);
    TGlobalGuideNode* early = Search("Moon", false);  // before the site answered the first
    ASSERT_TRUE(singer && early);
    ASSERT_TRUE(Until([&] { return Finished(singer) && Finished(early); }));
    EXPECT_EQ(Seen(early), "cut at 0");
    EXPECT_EQ(Open(singer), std::to_string(kSingerSongs) + " songs");

    TGlobalGuideNode* song = Search("Sun", false);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(Until([&] { return Finished(song); }));
    EXPECT_EQ(Seen(song), "cut at 0");
}

// The category the person looks at is let go when another, filling
// meanwhile, needs its room: it is fetched again at once, and its list stays
// whole; the next one opened longest ago gives the room for it.
TEST_F(StoreBoundTest, TheCategoryShownIsFetchedAgainWhenItsSongsAreLetGo) {
    EXPECT_EQ(Open(Category("A")), "40 songs");
    EXPECT_EQ(Open(Category("B")), "40 songs");
    // C asked for, then A looked at again before C's songs come.
    Page->tvNavigate->setCurrentItem(TreeItem(Category("C")));
    Page->tvNavigate->setCurrentItem(TreeItem(Category("A")));
    ASSERT_TRUE(Until([&] {
        return Finished(Category("C")) && Server.HitCount("/big/A.html") == 2 &&
               Finished(Category("A"));
    }));
    EXPECT_EQ(Seen(Category("A")), "40 songs");
    EXPECT_EQ(Category("B")->Info()->NavigateStatus, TGlobalGuideNodeInfo::kNeverExpanded);
    EXPECT_EQ(Open(Category("C")), "40 songs");
}

}  // namespace
