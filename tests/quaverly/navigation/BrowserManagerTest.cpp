// The navigation configuration as the browser manager opens it (scrambled
// INI through Siftery's real line decoder), what a failing or cancelled Open
// leaves, the Siftery data folder, searches and idle steps.
#include <functional>

#include "LogCapture.h"
#include "NavigationFixture.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TEncodedMemIniFile.h"
#include "quaverly/navigation/TUserBrowser.h"

using namespace qvtest;

namespace {

// The cases append their [Root] section to this header. The configuration name must match in
// letter case too: "configtree" is refused in the first case below.
const std::string kHead = "[System]\nConfigurationName=ConfigTree\nVersion=1\n";
// Forty hex digits make a 20-byte key. They are upper case so that the text MIKeyToHexStr returns
// can be compared with this string directly.
const std::string kKey40 = "00112233445566778899AABBCCDDEEFF00112233";

class BrowserManagerTest : public NavigationFixture {
protected:
    // Runs after every test in this fixture, including those that never install the capture and
    // the one that already removes it in its loop.
    void TearDown() override { RemoveLogCapture(); }
};

// Loads is the expected result of both Open and Opened. Check may be null; when set it runs for
// refused configurations too, which is how the refusals' log lines are tested.
struct TConfigCase {
    const char* Name;
    std::string Ini;
    bool Loads;
    // Runs on the opened (or refused) manager.
    std::function<void(BrowserManagerTest&)> Check;
};

}  // namespace

TEST_F(BrowserManagerTest, ConfigurationsLoadOrFailAsTheirGrammarSays) {
    const std::vector<TConfigCase> cases = {
        {"name differs only in case", "[System]\nConfigurationName=configtree\n[Root]\nCaption=A\n", false, nullptr},
        {"keys of static, song list and song",
         kHead + "[Root]\nCaption=A\nChild1=B\n[B]\nCaption=B\nChild1=C\n[C]\nCategoryType=metainfo\nCaption=C\n"
                 "MetaInfo1=S--T--" + kKey40 + "\n",
         true,
         [](BrowserManagerTest& t) {
             std::vector<std::string> keys;
             t.Keys(t.BM->GlobalUserTree().Root(), keys);
             // A key is the parent's key, "%%" and the node's own caption. A song adds two parts,
             // its name and its singer, so S by T under %%A%%B%%C becomes %%A%%B%%C%%S%%T.
             EXPECT_EQ(keys, (std::vector<std::string>{"%%A", "%%A%%B", "%%A%%B%%C", "%%A%%B%%C%%S%%T"}));
             TMusicMetaInfoNode* song = t.Song("%%A%%B%%C%%S%%T");
             ASSERT_NE(song, nullptr);
             // A MetaInfo line reads name--singer--key, and each of the three parts ends up in its
             // own field.
             EXPECT_EQ(song->Caption(), "S");
             EXPECT_EQ(song->MusicInfo()->SingerName, "T");
             EXPECT_EQ(MIKeyToHexStr(song->MusicInfo()->MIKey), kKey40);
             EXPECT_EQ(song->MusicInfo()->SourceKind, TMusicNodeInfo::kSourceConfigLine);
             // A section without a type is static; the root is shown unless told.
             EXPECT_EQ(t.Guide("%%A%%B")->Info()->CategoryKind, TGlobalGuideNodeInfo::kStatic);
             EXPECT_TRUE(t.View->RootVisible);
             // Created records parent>child, with "-" in place of a missing parent. The root comes
             // first and the song last, so a parent reaches the view before its children.
             EXPECT_EQ(t.View->Created.front(), "->%%A");
             EXPECT_EQ(t.View->Created.back(), "%%A%%B%%C>%%A%%B%%C%%S%%T");
         }},
        {"combo categories: flags, rescan hours, maps and the last one searches",
         kHead + "[Root]\nCaption=A\nRootVisible=false\nGUIViewType=SmallTreeView\nChild1=D\nChild2=E\n"
                 "[D]\nCategoryType=dynamic\nCaption=D\nIsSearchIF=true\nParserSiteIdentify0=SiteA\n"
                 "ParserNodeName0=Rock\nParserSiteIdentify1=SiteB\nParserNodeName1=Rock\n"
                 "ParserSiteIdentify3=SiteC\nParserNodeName3=X\n"
                 "[E]\nCategoryType=DYNAMIC\nCaption=E\nRescanHours=6\nGUIViewType=Odd\n"
                 "ParserSiteIdentify0=SiteA\nParserNodeName0=Pop\n",
         true,
         [](BrowserManagerTest& t) {
             TGlobalGuideNode* d = t.Guide("%%A%%D");
             TGlobalGuideNode* e = t.Guide("%%A%%E");
             ASSERT_TRUE(d && e);
             EXPECT_FALSE(t.View->RootVisible);
             EXPECT_EQ(t.Guide("%%A")->ViewType, TGlobalGuideNode::kViewSmallTree);
             // "Odd" is no known view type; the category falls back to the normal view and the
             // configuration still loads.
             EXPECT_EQ(e->ViewType, TGlobalGuideNode::kViewNormal);
             // IsSearchIF sets both flags at once. Its value "true" is accepted in lower case here
             // and in upper case in the search test.
             EXPECT_TRUE(d->Info()->SearchFlag && d->Info()->SearchInterfaceFlag);
             EXPECT_FALSE(e->Info()->SearchFlag || e->Info()->SearchInterfaceFlag);
             // D gives no RescanHours and gets 24. A value that is not a number also yields 24,
             // while the number 5 makes the whole configuration fail.
             EXPECT_EQ(d->RescanHours, 24);
             EXPECT_EQ(e->RescanHours, 6);
             // D has pairs 0, 1 and 3. Reading stops at the missing 2, so SiteC is not bound.
             EXPECT_EQ(d->GetParserReferNodeCount(), 2);  // pairs end at the first gap
             // The last DYNAMIC section read becomes the search parent. That is E, even though D
             // is the one carrying IsSearchIF.
             EXPECT_EQ(t.BM->SearchParent(), e);
             // The map is keyed by site, "%%" and parser node name, so one category can be found
             // under several keys: D under both its sites.
             EXPECT_EQ(t.BM->ParserToGuideMap().ValueOf("SiteA%%Rock"), d);
             EXPECT_EQ(t.BM->ParserToGuideMap().ValueOf("SiteB%%Rock"), d);
             EXPECT_EQ(t.BM->ParserToGuideMap().ValueOf("SiteA%%Pop"), e);
             const auto& link = t.BM->ParserToGuideLink();
             // The link list has one entry per site, in the order the sites were first met, and
             // each entry lists its categories in reading order. SiteA serves D and E, SiteB just
             // D.
             ASSERT_EQ(link.size(), 2u);
             EXPECT_EQ(link[0].first, "SiteA");
             EXPECT_EQ(link[0].second, (std::vector<TGlobalGuideNode*>{d, e}));
             EXPECT_EQ(link[1].second, (std::vector<TGlobalGuideNode*>{d}));
         }},
        {"rescan hours 5", kHead + "[Root]\nCaption=A\nChild1=D\n[D]\nCategoryType=DYNAMIC\nCaption=D\nRescanHours=5\n",
         false, nullptr},
        {"rescan hours not a number", kHead + "[Root]\nCaption=A\nChild1=D\n[D]\nCategoryType=DYNAMIC\nCaption=D\nRescanHours=x\n",
         true, [](BrowserManagerTest& t) { EXPECT_EQ(t.Guide("%%A%%D")->RescanHours, 24); }},
        {"children 1 and 3 without 2",
         kHead + "[Root]\nCaption=A\nChild1=B\nChild3=C\n[B]\nCaption=B\n[C]\nCaption=C\n", true,
         [](BrowserManagerTest& t) {
             // Children are read as Child1, Child2 and so on until a number is missing. Without
             // Child2 the reader never gets to Child3, and that is not an error.
             EXPECT_NE(t.Find("%%A%%B"), nullptr);
             EXPECT_EQ(t.Find("%%A%%C"), nullptr);
         }},
        {"song line ending after the second separator",
         kHead + "[Root]\nCategoryType=METAINFO\nCaption=A\nMetaInfo1=S--T--\n", false,
         [](BrowserManagerTest&) {
             // The key part is required: a line that stops right after the second separator fails
             // the whole load, not just this song.
             EXPECT_TRUE(LogHas("(Node:%%A) vMetaInfoKey is null!<TUserBrowser.ParseMetaInfoNode>"));
         }},
        {"song line whose key part holds the separator",
         kHead + "[Root]\nCategoryType=METAINFO\nCaption=A\nMetaInfo1=S--T--AB--CD\nMetaInfo2=U--V--" + kKey40 + "\n",
         true,
         [](BrowserManagerTest& t) {
             ASSERT_NE(t.Song("%%A%%S%%T"), nullptr);
             // "AB--CD" yields no usable key, but the song is still added with an empty one and
             // the next MetaInfo line is read as usual. A malformed key is tolerated where a
             // missing one is not.
             EXPECT_EQ(t.Song("%%A%%S%%T")->MusicInfo()->MIKey, TMIKey{});
             EXPECT_NE(t.Song("%%A%%U%%V"), nullptr);
         }},
        {"song line without separators", kHead + "[Root]\nCategoryType=METAINFO\nCaption=A\nMetaInfo1=ST\n", false,
         [](BrowserManagerTest&) {
             // With no separator at all, the text is not taken as a song name; the name counts as
             // missing and the load fails.
             EXPECT_TRUE(LogHas("(Node:%%A) vSongName is null!<TUserBrowser.ParseMetaInfoNode>"));
         }},
        {"song line without a singer", kHead + "[Root]\nCategoryType=METAINFO\nCaption=A\nMetaInfo1=S----" + kKey40 + "\n",
         false, nullptr},
        {"the same song twice", kHead + "[Root]\nCategoryType=METAINFO\nCaption=A\nMetaInfo1=S--T--1\nMetaInfo2=S--T--2\n",
         false, nullptr},
        {"server category at the root", kHead + "[Root]\nCategoryType=KESTRUM\nCaption=A\nReferSite=s\nReferCategory=c\n",
         false, nullptr},
        {"server category without refer site",
         kHead + "[Root]\nCaption=A\nChild1=K\n[K]\nCategoryType=KESTRUM\nCaption=K\nReferCategory=c\n", false,
         [](BrowserManagerTest&) {
             // K sits below a static root, so it is the missing ReferSite that fails the load
             // here, unlike the earlier case where the server category is itself the root.
             EXPECT_TRUE(LogHas("(Node:%%A%%K) read ReferSite failed!<TUserBrowser.ParseKestrumNode>"));
         }},
        {"server category of unknown child type",
         kHead + "[Root]\nCaption=A\nChild1=K\n[K]\nCategoryType=KESTRUM\nCaption=K\nReferSite=s\nReferCategory=c\n"
                 "ChildType=Songs\n",
         false, nullptr},
        {"server categories",
         kHead + "[Root]\nCaption=A\nChild1=K\nChild2=L\n[K]\nCategoryType=KESTRUM\nCaption=K\nReferSite=qvsite\n"
                 "ReferCategory=Top\nChildType=category\nIsBackupOfflineData=TRUE\n"
                 "[L]\nCategoryType=KESTRUM\nCaption=L\nReferSite=qvsite\nReferCategory=Pop\n",
         true,
         [](BrowserManagerTest& t) {
             TGlobalGuideNode* k = t.Guide("%%A%%K");
             ASSERT_NE(k, nullptr);
             EXPECT_EQ(k->Info()->CategoryKind, TGlobalGuideNodeInfo::kKestrum);
             EXPECT_EQ(k->Info()->ReferSite, "qvsite");
             EXPECT_EQ(k->Info()->ReferCategory, "Top");
             // ChildType=category makes K hold categories. L leaves the setting out and holds
             // songs, the default, whereas an unknown value such as "Songs" is refused.
             EXPECT_EQ(k->ChildType, TGlobalGuideNode::kChildCategories);
             EXPECT_TRUE(k->IsBackupOfflineData());
             EXPECT_EQ(t.Guide("%%A%%L")->ChildType, TGlobalGuideNode::kChildSongs);
             // Server categories share the map with the parser pairs but join site and category
             // with "$$" instead of "%%", so the two kinds of key stay apart.
             EXPECT_EQ(t.BM->ParserToGuideMap().ValueOf("qvsite$$Top"), k);
             EXPECT_EQ(k->OffLineBrowser, t.BM->OffLineBrowser());
             // Not offered to the auto-run unless the configuration asks.
             EXPECT_TRUE(t.BM->AutoExpandingList()->Nodes().empty());
         }},
        {"unknown category type", kHead + "[Root]\nCaption=A\nChild1=B\n[B]\nCategoryType=Other\nCaption=B\n", false,
         nullptr},
        {"a child without a caption", kHead + "[Root]\nCaption=A\nChild1=B\n[B]\nRootVisible=x\n", false, nullptr},
        {"no root", kHead, false, nullptr},
    };
    for (const TConfigCase& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallLogCapture();
        // Called for every case, so that nothing a refused configuration left in its manager can
        // reach the next one.
        Make();
        EXPECT_EQ(Open(c.Ini), c.Loads);
        EXPECT_EQ(BM->Opened(), c.Loads);
        if (c.Check) c.Check(*this);
    }
}

TEST_F(BrowserManagerTest, AFileThatIsNotScrambledOrTooLongALineIsReadSafely) {
    InstallLogCapture();
    // Plain text does not decode: empty sections, and the load fails on the name.
    WriteText(NavFile, "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=A\n");
    Make();
    // Calls the manager directly, because the fixture's Open() takes INI text and would scramble
    // it, while this file has to stay plain.
    EXPECT_FALSE(BM->Open(View.get(), NavFile, OffLineFile, OffLineFolder, SGData));
    EXPECT_TRUE(LogHas("GlobalTreeFile:" + NavFile + " is invalid for error CfgName!<TUserBrowser.LoadTreeFromFile>"));
    // A missing file is an ordinary refusal as well: Open returns false.
    EXPECT_FALSE(BM->Open(View.get(), Dir / "missing.dat", OffLineFile, OffLineFolder, SGData));

    // A line longer than the decoder takes is dropped whole: the first
    // caption read is the next one, not the long line's start.
    const std::string sLong = "Caption=" + std::string(5000, 'L');
    Make();
    ASSERT_TRUE(Open(kHead + "[Root]\n" + sLong + "\nCaption=A\n"));
    // Had the start of the long line been kept, the root's key would begin with %%L.
    EXPECT_EQ(BM->GlobalUserTree().Root()->Key(), "%%A");
    EXPECT_TRUE(LogHas("(GUI) Line 4 of " + NavFile + " is too long to decode, dropped!<TEncodedMemIniFile.Create>"));
    // The reader's own text: the dropped line is simply not there.
    const std::string sText = TEncodedMemIniFile::DecodeFile(NavFile, RealSiftery().abcd);
    EXPECT_EQ(sText.find("LLLL"), std::string::npos);
    EXPECT_NE(sText.find("Caption=A"), std::string::npos);
}

// Sections refer to sections by name: a file can name a section inside
// itself, or describe a tree without end in a few lines.
TEST_F(BrowserManagerTest,
       SectionsThatNameThemselvesNestTooDeepOrFanOutWithoutEndAreCutWithALogLine) {
    // Walks the tree with its own stack instead of recursion, so depth costs no call stack. It
    // reads the root without a null check and must follow a successful Open.
    auto Count = [this] {
        size_t n = 0;
        std::vector<TNotifyTreeNode*> pending{BM->GlobalUserTree().Root()};
        while (!pending.empty()) {
            TNotifyTreeNode* node = pending.back();
            pending.pop_back();
            ++n;
            for (int32_t i = 0; i < node->ChildCount(); ++i) pending.push_back(node->Child(i));
        }
        return n;
    };
    // Each section has one child, the next section. S20000 names S20001, which does not exist, but
    // the depth limit cuts the chain long before that name is read.
    std::string chain = kHead + "[Root]\nCaption=C\nChild1=S1\n";
    for (int i = 1; i <= 20000; ++i)
        chain += "[S" + std::to_string(i) + "]\nCaption=C\nChild1=S" + std::to_string(i + 1) + "\n";
    // Every section names two of the next level: a tree of 2^40 nodes.
    std::string fan = kHead + "[Root]\nCaption=R\nChild1=L1\nChild2=R1\n";
    // Both sections of a level name the same two sections of the next, so about eighty sections
    // describe a tree that doubles at each level. The last level names no children; without a node
    // limit the load would have to build all of it.
    for (int i = 1; i <= 40; ++i)
        for (const char* side : {"L", "R"})
            fan += "[" + std::string(side) + std::to_string(i) + "]\nCaption=" + side + "\n" +
                   (i < 40 ? "Child1=L" + std::to_string(i + 1) + "\nChild2=R" +
                                 std::to_string(i + 1) + "\n"
                           : "");
    const struct {
        const char* Name;
        std::string Ini;
        size_t Nodes;
        std::string Logged;
    } cases[] = {
        {"a section naming itself",
         kHead + "[Root]\nCaption=A\nChild1=Root\nChild2=B\n[B]\nCaption=B\n", 2,
         "Cfg child node:Root of Node: %%A names a section that holds it, left "
         "out!<TUserBrowser.ParseStaticNode>"},
        {"a loop through another section, in other letter case",
         kHead + "[Root]\nCaption=A\nChild1=B\n[B]\nCategoryType=DYNAMIC\nCaption=B\nChild1=root\n",
         2,
         "Cfg child node:root of Node: %%A%%B names a section that holds it, left "
         "out!<TUserBrowser.ParseComboNode>"},
        {"20,000 chained sections", chain, TUserBrowser::kMaxDepth + 1,
         "Cfg child node:S201 of Node: " +
             [] {
                 std::string key;
                 // The loop runs kMaxDepth + 1 times because the root has depth 0. With a limit of
                 // 200 the kept nodes are the root and S1 to S200, 201 in all, and S201 is the
                 // first left out. The captions are all C, so the logged parent key is "%%C" 201
                 // times.
                 for (int i = 0; i <= TUserBrowser::kMaxDepth; ++i) key += "%%C";
                 return key;
             }() +
             " lies deeper than 200 levels, left out!<TUserBrowser.ParseStaticNode>"},
        {"sections fanning out", fan, TUserBrowser::kMaxNodes,
         "GlobalTreeFile:" + NavFile +
             " makes more than 20000 nodes or 8388608 bytes of keys, the rest left out!"
             "<TUserBrowser.ParseStaticNode>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallLogCapture(1);
        Make();
        // A cut is not a refusal: the configuration still opens with what was kept. In the first
        // case the child Root is left out and Child2 is still read, which gives two nodes, A and
        // B.
        ASSERT_TRUE(Open(c.Ini));
        EXPECT_EQ(Count(), c.Nodes);
        EXPECT_TRUE(LogHas(c.Logged));
        RemoveLogCapture();
    }
}

TEST_F(BrowserManagerTest, AFailingOpenLeavesNothingAndCloseFreesEverything) {
    // Counts index entries added minus entries removed. Zero after a failed or closed run means
    // that each addition was undone.
    int nPinyin = 0;
    Make();
    // The handlers are set after Make and before Open, since loading is what adds the items. They
    // stay on this manager, so they also count during the second, successful Open below.
    BM->OnAddSearchItem = [&](const std::string&, int32_t, void*) { ++nPinyin; };
    BM->OnRemoveSearchItem = [&](const std::string&, int32_t, void*) { --nPinyin; };
    // Categories and a song are added before the third child fails.
    ASSERT_FALSE(Open(kHead + "[Root]\nCaption=A\nChild1=B\nChild2=C\nChild3=X\n[B]\nCategoryType=DYNAMIC\nCaption=B\n"
                              "ParserSiteIdentify0=S\nParserNodeName0=N\n[C]\nCategoryType=METAINFO\nCaption=C\n"
                              "MetaInfo1=S--T--" + kKey40 + "\n[X]\nCategoryType=KESTRUM\nCaption=X\n"));
    // B, its parser pair, C and its song were all in place when X failed for want of a ReferSite.
    // The checks below go through each container that could still point at one of those nodes.
    EXPECT_FALSE(BM->Opened());
    EXPECT_EQ(BM->GlobalUserTree().Root(), nullptr);
    EXPECT_EQ(BM->GlobalUserTree().FindNode("%%A%%B"), nullptr);
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("S%%N"), nullptr);
    EXPECT_TRUE(BM->ParserToGuideLink().empty());
    EXPECT_EQ(BM->SearchParent(), nullptr);
    EXPECT_EQ(BM->UserBrowser(), nullptr);
    EXPECT_EQ(BM->OffLineBrowser(), nullptr);
    EXPECT_EQ(BM->UploadQueue(), nullptr);
    EXPECT_EQ(BM->AutoExpandingList(), nullptr);
    EXPECT_EQ(nPinyin, 0);  // the index keeps nothing of the freed nodes
    BM->Close();            // nothing to do
    EXPECT_FALSE(BM->Opened());

    // A good configuration opens; a second Open changes nothing; Close frees.
    ASSERT_TRUE(Open(kHead + "[Root]\nCaption=A\nChild1=B\n[B]\nCategoryType=DYNAMIC\nCaption=B\n"
                             "ParserSiteIdentify0=S\nParserNodeName0=N\n"));
    // One entry for each of the two nodes, A and B. This also shows that the handlers do fire, so
    // the zero above was not simply a count that never moved.
    EXPECT_EQ(nPinyin, 2);
    TNotifyTreeNode* root = BM->GlobalUserTree().Root();
    // The path does not exist, so a real load would fail. Open returns true because the manager is
    // already open, and the unchanged root pointer shows that the tree was not rebuilt.
    EXPECT_TRUE(BM->Open(View.get(), Dir / "missing.dat", OffLineFile, OffLineFolder, SGData));
    EXPECT_EQ(BM->GlobalUserTree().Root(), root);
    BM->ProcessOnIdle();
    // An idle step on an open manager reports the upload status once. After Close the count has to
    // stay at 1.
    EXPECT_EQ(View->UploadStatuses, 1);
    BM->Close();
    EXPECT_FALSE(BM->Opened());
    EXPECT_EQ(BM->GlobalUserTree().Root(), nullptr);
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("S%%N"), nullptr);
    EXPECT_EQ(nPinyin, 0);
    BM->ProcessOnIdle();  // closed: nothing
    EXPECT_EQ(View->UploadStatuses, 1);
}

TEST_F(BrowserManagerTest, OpenEmptiesSifteryDataFolderButKeepsItsFolders) {
    WriteText(SGData + "/MusicSite.sri", "x");
    // A second extension shows that the clearing is not limited to .sri files.
    WriteText(SGData + "/other.tmp", "y");
    WriteText(SGData + "/keep/inner.sri", "z");
    ASSERT_TRUE(Open(kHead + "[Root]\nCaption=A\n"));
    EXPECT_FALSE(std::filesystem::exists(SGData + "/MusicSite.sri"));
    EXPECT_FALSE(std::filesystem::exists(SGData + "/other.tmp"));
    // Clearing does not go into subfolders: keep and the file inside it both survive.
    EXPECT_TRUE(std::filesystem::exists(SGData + "/keep/inner.sri"));
}

TEST_F(BrowserManagerTest, TheOfflineLibraryQuestionCancelsOrReplacesTheCache) {
    const std::string sIni = kHead + "[Root]\nCaption=A\nChild1=K\n[K]\nCategoryType=KESTRUM\nCaption=K\n"
                                     "ReferSite=qvsite\nReferCategory=Top\n";
    // A cache whose only category has no song file: the folder stays empty.
    WriteText(OffLineFile, "%%A%%K--NULL--K--NULL--2024-01-02 03:04:05\r\n");
    // Created by hand so that its removal after the second Open can be seen.
    std::filesystem::create_directories(OffLineFolder);
    // The question belongs to the mode that builds the offline library, and is asked when that
    // mode finds a cache already there.
    Env.BackupOfflineData = true;

    InstallLogCapture();
    // One answer is queued, for the first Open. The second Open asks again and gets the prompter's
    // default, with which it goes on.
    Prompter.AddAnswer(IDCANCEL);
    Make();
    EXPECT_FALSE(Open(sIni));
    ASSERT_EQ(Prompter.Prompts().size(), 1u);
    EXPECT_EQ(Prompter.Prompts()[0].Caption, G("友情提示"));
    EXPECT_EQ(Prompter.Prompts()[0].Text, G("准备生成离线库，但发现已有离线库数据，是否删除离线数据并继续运行！"));
    EXPECT_TRUE(LogHas("(GUI) cancel open flow by user!<TBrowserManager.Open>"));
    // Cancelling must leave the existing cache untouched, so the file is still there for the
    // second Open to find.
    EXPECT_TRUE(std::filesystem::exists(OffLineFile));
    EXPECT_EQ(BM->GlobalUserTree().Root(), nullptr);

    Make();
    ASSERT_TRUE(Open(sIni));
    EXPECT_EQ(Prompter.Prompts().size(), 2u);
    // Going on without a cancel removes both the cache file and the song folder before the new
    // library is made.
    EXPECT_FALSE(std::filesystem::exists(OffLineFile));
    EXPECT_FALSE(std::filesystem::exists(OffLineFolder));
    // The cache read before still serves this run.
    EXPECT_TRUE(BM->OffLineBrowser()->Loaded);

    // Without a cache nobody is asked.
    Make();
    // This relies on the Open above having deleted the cache file: the prompt count stays at 2
    // because there is nothing left to ask about.
    ASSERT_TRUE(Open(sIni));
    EXPECT_EQ(Prompter.Prompts().size(), 2u);
}

TEST_F(BrowserManagerTest, SearchesMakeOneNodePerCaptionUnderTheSearchParent) {
    Make();
    // Without a search interface nothing happens.
    ASSERT_TRUE(Open(kHead + "[Root]\nCaption=A\n"));
    // With just a static root there is no search parent, so the request is dropped without a call
    // to the view.
    BM->ProcessSearch("x", "KeyWordSongSearchRoot");
    EXPECT_TRUE(View->Searches.empty());

    Make();
    ASSERT_TRUE(Open(kHead + "[Root]\nCaption=A\nChild1=S\n[S]\nCategoryType=DYNAMIC\nCaption=S\nIsSearchIF=TRUE\n"
                             "RescanHours=30\nParserSiteIdentify0=SiteA\nParserNodeName0=Search\n"
                             "ParserSiteIdentify1=SiteB\nParserNodeName1=Find\n"));
    TGlobalGuideNode* parent = BM->SearchParent();
    ASSERT_NE(parent, nullptr);
    BM->ProcessSearch("abc", "KeyWordSongSearchRoot");
    // The search root chooses the prefix, and prefix plus search text form the caption. The node's
    // key follows the usual pattern of parent key, "%%" and caption.
    const std::string sKey = "%%A%%S%%" + G("[歌曲]") + "abc";
    TGlobalGuideNode* node = Guide(sKey);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(View->Searches, (std::vector<std::string>{"KeyWordSongSearchRoot:" + G("[歌曲]") + "abc"}));
    EXPECT_EQ(node->Info()->CategoryKind, TGlobalGuideNodeInfo::kCombo);
    EXPECT_TRUE(node->Info()->SearchFlag);
    // The new node takes its rescan hours from the search parent: 30 as configured there, not the
    // default 24.
    EXPECT_EQ(node->RescanHours, 30);
    // The node is bound to the same sites as its parent, but with its own caption as the parser
    // node name in place of Search and Find. Results that arrive under that caption can then be
    // led to this node.
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("SiteA%%" + node->Caption()), node);
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("SiteB%%" + node->Caption()), node);
    ASSERT_EQ(node->GetParserReferNodeCount(), 2);
    EXPECT_EQ(node->GetParserReferNode(1)->ParserNodeName, node->Caption());
    // SiteA's list already held the parent from loading; the search node is appended behind it.
    EXPECT_EQ(BM->ParserToGuideLink()[0].second.back(), node);
    // The parent was asked to search (it has no sites bound yet: it waits).
    EXPECT_EQ(parent->SearchText, "abc");
    EXPECT_EQ(parent->SearchType, "KeyWordSongSearchRoot");

    // The same search again selects the node; the singer root is another node.
    BM->ProcessSearch("abc", "KeyWordSongSearchRoot");
    // The second search gives the same caption and therefore the same key, so the existing node is
    // found and no other is made.
    EXPECT_EQ(parent->ChildCount(), 1);
    EXPECT_EQ(View->Updates.back(), sKey + ":5");
    BM->ProcessSearch("abc", "KeyWordSingerSearchRoot");
    EXPECT_NE(Guide("%%A%%S%%" + G("[歌手]") + "abc"), nullptr);
    // An unknown root gives an empty caption.
    BM->ProcessSearch("abc", "Elsewhere");
    // An empty caption leaves a key that ends in the bare separator, and it still gets a node of
    // its own.
    EXPECT_NE(Guide("%%A%%S%%"), nullptr);
    // One child each for the song search, the singer search and the unknown root; the repeated
    // search added none.
    EXPECT_EQ(parent->ChildCount(), 3);

    // A search node may be deleted through the user browser; the parent may not.
    TCommandParam del;
    del.SetDelete();
    BM->UserBrowser()->NodeDoCommand(sKey, del);
    EXPECT_EQ(Find(sKey), nullptr);
    // The map holds plain node pointers, so deleting a search node has to remove its entries too,
    // or a later lookup would return a freed node.
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("SiteA%%" + G("[歌曲]") + "abc"), nullptr);
    // The same command on the search parent has no effect. It comes from the configuration, and
    // later searches need it to hang their nodes under.
    BM->UserBrowser()->NodeDoCommand("%%A%%S", del);
    EXPECT_NE(Find("%%A%%S"), nullptr);
}

TEST_F(BrowserManagerTest, ServerCategoriesJoinTheAutoRunWhenTheConfigurationAsks) {
    // Both switches are set before Make and Open, because loading reads them as it creates the
    // categories.
    Env.AutoRunAllSuggest = true;
    Env.BackupOfflineData = true;
    Make();
    ASSERT_TRUE(Open(kHead + "[Root]\nCaption=A\nChild1=K\nChild2=D\n[K]\nCategoryType=KESTRUM\nCaption=K\n"
                             "GUIViewType=SmallTreeView\nReferSite=s\nReferCategory=c\n"
                             "[D]\nCategoryType=DYNAMIC\nCaption=D\nGUIViewType=SmallTreeView\n"));
    // Just the server category K joins. D is a DYNAMIC category and stays out, although both sit
    // under the same root.
    EXPECT_EQ(BM->AutoExpandingList()->Nodes(), (std::vector<TGlobalGuideNode*>{Guide("%%A%%K")}));
    // The offline-library mode shows both in the normal view.
    EXPECT_EQ(Guide("%%A%%K")->ViewType, TGlobalGuideNode::kViewNormal);
    EXPECT_EQ(Guide("%%A%%D")->ViewType, TGlobalGuideNode::kViewNormal);
}
