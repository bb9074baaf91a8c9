// The offline cache: the tree written at stop and read back by the next
// manager, the main file's and song files' lines, and the song-file rewrite
// after a server answer.
#include <algorithm>
#include <set>

#include "LogCapture.h"
#include "NavigationFixture.h"
#include "platform/CodePage.h"
#include "quaverly/navigation/TOffLineGuideNode.h"
#include "support/GbkNames.h"

using namespace qvtest;

namespace {

// It must stay above kIni, which is built from it: strings at namespace scope in one source file
// are initialized in the order they are defined.
const std::string kHead = "[System]\nConfigurationName=ConfigTree\n";
// A root, a server category of sub-categories and one of songs.
const std::string kIni = kHead +
                         "[Root]\nCaption=A\nChild1=K\nChild2=P\n"
                         "[K]\nCategoryType=KESTRUM\nCaption=K\nReferSite=qvsite\nReferCategory=Top\nChildType=Category\n"
                         "[P]\nCategoryType=KESTRUM\nCaption=P\nReferSite=qvsite\nReferCategory=Pop\n";

// Makes a key text that is repeatable for a seed: seed 1 gives the bytes 7, 8, 9 and so on. The
// first byte differs between the small seeds used here, so mixed-up songs show.
std::string Hex(int ASeed) {
    TMIKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(ASeed * 7 + i);
    return MIKeyToHexStr(key);
}

class OffLineCacheTest : public NavigationFixture {
protected:
    // Runs after a failed ASSERT too, so a test that ends early does not leave its capture in
    // place for the next one.
    void TearDown() override { RemoveLogCapture(); }

    // A server category as the navigate browser makes it from an answer.
    TGlobalGuideNode* AddCategory(TGlobalGuideNode* AParent, const std::string& AName, int32_t AChildType,
                                  TDateTime ATime) {
        // The key is built as site$$category, the form in which the tests later look the category
        // up.
        auto* node = new TGlobalGuideNode("qvsite$$" + AName, TGlobalGuideNodeInfo::kKestrum, AName);
        node->SetOffLineBrowser(BM->OffLineBrowser(), "qvsite", AName, AChildType);
        node->LastUpdateTime = ATime;
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns a node.
        EXPECT_TRUE(BM->GlobalUserTree().AddNode(AParent, node));
        return node;
    }
    // The node key is category%%song%%singer. It has to match the key the cache reader builds,
    // since Describe compares keys before and after a restart.
    void AddSong(TGlobalGuideNode* ACategory, const std::string& ASong, const std::string& ASinger, int ASeed) {
        TMusicAllInfoData data;
        data.SongName = ASong;
        data.SingerName = ASinger;
        data.NodeIdentity = "MI_Music";
        TMIKey key{};
        HexStrToMIKey(Hex(ASeed), key);
        auto* song = new TMusicMetaInfoNode(ACategory->Key() + "%%" + ASong + "%%" + ASinger, ASong);
        song->SetToOffLineNode(BM->OffLineBrowser(), data, key);
        EXPECT_TRUE(BM->GlobalUserTree().AddNode(ACategory, song));
    }
    // "key|caption|kind" for guide nodes, "key|song|singer|hex|identity" for songs.
    void Describe(TNotifyTreeNode* ANode, std::vector<std::string>& AOut) {
        // Lists the subtree parent first and children in index order, so comparing two lists
        // checks the order of the children as well as their contents. It calls itself once per
        // level and suits the shallow trees here.
        if (auto* song = dynamic_cast<TMusicMetaInfoNode*>(ANode)) {
            const TMusicNodeInfo* m = song->MusicInfo();
            AOut.push_back(ANode->Key() + "|" + m->SongName + "|" + m->SingerName + "|" + MIKeyToHexStr(m->MIKey) +
                           "|" + m->NodeIdentity);
        } else if (auto* guide = dynamic_cast<TGlobalGuideNode*>(ANode)) {
            AOut.push_back(ANode->Key() + "|" + ANode->Caption() + "|" + std::to_string(guide->ChildType) + "|" +
                           guide->Info()->ReferSite + "$$" + guide->Info()->ReferCategory);
        }
        for (int32_t i = 0; i < ANode->ChildCount(); ++i) Describe(ANode->Child(i), AOut);
    }
};

}  // namespace

// Builds a tree full of awkward names, saves it, opens a second manager on the files and expects
// the same description from both.
TEST_F(OffLineCacheTest, ASavedTreeIsRebuiltByTheNextManager) {
    ASSERT_TRUE(Open(kIni));
    TGlobalGuideNode* k = Guide("%%A%%K");
    TGlobalGuideNode* p = Guide("%%A%%P");
    // Captions that would break an unescaped line, and a name too long for a file.
    std::string sLongUtf8;
    // Each of these characters takes two bytes in GBK, so the caption is 300 bytes long, more than
    // the 200 a file name may have.
    for (int i = 0; i < 150; ++i) sLongUtf8 += "流";
    const std::string sLong = G(sLongUtf8.c_str());
    // The name holds the field separator "--" itself, and the category below holds the escape
    // character.
    TGlobalGuideNode* rock = AddCategory(k, "Rock-n-Roll--Live", TGlobalGuideNode::kChildSongs, 45000.5);
    TGlobalGuideNode* folk = AddCategory(k, "Folk\\Songs", TGlobalGuideNode::kChildCategories, 45001);
    TGlobalGuideNode* inner = AddCategory(folk, G("流行"), TGlobalGuideNode::kChildSongs, 45002.25);
    TGlobalGuideNode* longer = AddCategory(k, sLong, TGlobalGuideNode::kChildSongs, 0);
    // Names that differ only in a byte a file name cannot hold.
    TGlobalGuideNode* slash = AddCategory(k, "Rock/Pop", TGlobalGuideNode::kChildSongs, 0);
    // Both names would become Rock_Pop if the byte were merely replaced, and one category would
    // then overwrite the other's songs.
    TGlobalGuideNode* colon = AddCategory(k, "Rock:Pop", TGlobalGuideNode::kChildSongs, 0);
    AddSong(rock, "One-Two", "Band--X", 1);
    // An unescaped line end here would cut the song's record in two.
    AddSong(rock, "Line\r\nBreak", "Back\\slash", 2);
    AddSong(inner, G("月亮"), G("歌手"), 3);
    AddSong(longer, "L", "M", 4);
    AddSong(p, "Pop", "Star", 5);
    AddSong(slash, "S", "T", 6);
    AddSong(colon, "C", "D", 7);
    // P comes from the configuration and not from AddCategory, so its time is set by hand for the
    // check after the restart.
    p->LastUpdateTime = 45100;
    std::vector<std::string> before;
    // Taken before saving, as the old tree is not at hand once the next manager has been made.
    Describe(k, before);
    Describe(p, before);

    BM->OffLineBrowser()->SaveGlobalTreeToFile(OffLineFile, OffLineFolder);
    const std::string sMain = ReadText(OffLineFile);
    // The fields are key, parent, caption, data file and time. NULL stands for no parent and no
    // song file, the unset time 0 reads 1899-12-30, and the dashes in the date are escaped like
    // those in names.
    EXPECT_EQ(sMain.rfind("%%A--NULL--A--NULL--1899\\-12\\-30\r\n", 0), 0u) << sMain;
    EXPECT_NE(sMain.find("qvsite$$Rock\\-n\\-Roll\\-\\-Live--%%A%%K--Rock\\-n\\-Roll\\-\\-Live--qvsite$$Rock\\-n\\-Roll\\-\\-Live--"
                         "2023\\-03\\-15 12:00:00\r\n"),
              std::string::npos)
        << sMain;
    // The song file of the long name has a name that fits on disk.
    size_t nFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(OffLineFolder)) {
        ++nFiles;
        // The limit covers the whole file name including its extension.
        EXPECT_LE(entry.path().filename().string().size(), 200u) << entry.path();
    }
    // The outer Folk category holds categories and no songs, so it gets no song file.
    EXPECT_EQ(nFiles, 6u);  // Rock, the inner category, the long one, Rock/Pop, Rock:Pop, P

    Make();
    ASSERT_TRUE(Open(kIni));
    ASSERT_TRUE(BM->OffLineBrowser()->Loaded);
    std::vector<std::string> after;
    // The nodes are looked up again by key, because the pointers above belong to the previous
    // manager's tree.
    Describe(Guide("%%A%%K"), after);
    Describe(Guide("%%A%%P"), after);
    EXPECT_EQ(after, before);
    // The cached children are filed for the server's later answers.
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("qvsite$$Folk\\Songs"), Find("qvsite$$Folk\\Songs"));
    EXPECT_EQ(BM->ParserToGuideMap().ValueOf("qvsite$$" + G("流行")), Find("qvsite$$" + G("流行")));
    // 45002.25 is 06:00 exactly, so nothing is lost by storing times as text in whole seconds.
    EXPECT_NEAR(BM->OffLineBrowser()->GetReferOffLineNodeLastUpdateTime(Guide("qvsite$$" + G("流行"))), 45002.25, 1e-9);
    EXPECT_NEAR(BM->OffLineBrowser()->GetReferOffLineNodeLastUpdateTime(Guide("%%A%%P")), 45100, 1e-9);
    EXPECT_EQ(BM->OffLineBrowser()->GetReferOffLineNodeLastUpdateTime(Guide("%%A")), 0);
}

TEST_F(OffLineCacheTest, MainFileLinesAreWholeOrTheCacheIsNotUsed) {
    const char* const kTime = "2024-01-02 03:04:05";
    // Nodes counts which of k, j and x can be found after loading. Lines read before a bad one
    // stay in the tree, so a refused file can still show nodes: with the empty line in between, k
    // is there and j is not. Callers must therefore go by Loaded.
    const struct {
        const char* Name;
        std::string Text;
        bool Loaded;
        size_t Nodes;
    } cases[] = {
        {"one line", std::string("k--NULL--c--NULL--") + kTime + "\r\n", true, 1},
        {"no final line end", std::string("k--NULL--c--NULL--") + kTime, true, 1},
        {"a child and an unknown parent's node",
         std::string("k--NULL--c--NULL--") + kTime + "\r\nj--k--d--j--" + kTime + "\r\nx--zz--e--NULL--" + kTime + "\r\n",
         true, 3},
        {"an empty line in between",
         std::string("k--NULL--c--NULL--") + kTime + "\r\n\r\nj--k--d--j--" + kTime + "\r\n", false, 1},
        {"a blank line at the end", std::string("k--NULL--c--NULL--") + kTime + "\r\n \r\n", false, 1},
        {"the fifth field holds the separator", std::string("k--NULL--c--NULL--") + kTime + "--x\r\n", false, 0},
        {"an escaped time and a regional one",
         "k--NULL--c--NULL--2024\\-01\\-02\r\nj--k--d--NULL--2024/1/2 3:04\r\n", true, 2},
        {"four fields", "k--NULL--c--NULL\r\n", false, 0},
        {"a blank field", std::string("k--NULL-- --NULL--") + kTime + "\r\n", false, 0},
        {"not a time", "k--NULL--c--NULL--soon\r\n", false, 0},
        {"a key twice under one parent",
         std::string("k--NULL--c--NULL--") + kTime + "\r\nj--k--d--NULL--" + kTime + "\r\nj--k--e--NULL--" + kTime + "\r\n",
         false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteText(OffLineFile, c.Text);
        // Reading the main file alone needs no manager, so null is passed for it.
        TOffLineBrowser offline(nullptr, OffLineFolder);
        offline.LoadGuideTreeFromFile(OffLineFile);
        EXPECT_EQ(offline.Loaded, c.Loaded);
        std::vector<std::string> keys;
        // Keys are looked up and not counted, so j, given twice under k, adds one to the total.
        for (const char* key : {"k", "j", "x"})
            if (offline.OffLineTree().FindNode(key)) keys.push_back(key);
        EXPECT_EQ(keys.size(), c.Nodes);
    }
    std::filesystem::remove(OffLineFile);
    TOffLineBrowser none(nullptr, OffLineFolder);
    none.LoadGuideTreeFromFile(OffLineFile);
    // A missing main file is no error; the cache is just not loaded.
    EXPECT_FALSE(none.Loaded);
}

TEST_F(OffLineCacheTest, EscapedFieldsSplitOnlyAtPlainSeparators) {
    // Two escaped fields are followed by a raw one. In it \q is no known escape and keeps its
    // backslash while \- becomes a plain dash, giving \q-x.
    const std::string sLine = TOffLineBrowser::EscapeField("a--b\\") + "--" + TOffLineBrowser::EscapeField("c\r\nd-") +
                              "--\\q\\-x--rest--with--dashes";
    // With four fields asked for, the last one takes the rest of the line, separators included.
    EXPECT_EQ(TOffLineBrowser::SplitLine(sLine, 4),
              (std::vector<std::string>{"a--b\\", "c\r\nd-", "\\q-x", "rest--with--dashes"}));
    // An older unescaped line reads as it was written.
    EXPECT_EQ(TOffLineBrowser::SplitLine("k--p--c-d--NULL--2006-12-25 14:30:05", 5),
              (std::vector<std::string>{"k", "p", "c-d", "NULL", "2006-12-25 14:30:05"}));
    // Names keep no path or device character and fit on disk.
    const std::string sReplaced = TOffLineBrowser::DataFileNameOf("a/b\\c:d*e?f\"g<h>i|j\nk");
    // Ten bytes are replaced, which makes 21 characters. The underscore after them begins an added
    // ending that keeps such names apart.
    EXPECT_EQ(sReplaced.substr(0, 22), "a_b_c_d_e_f_g_h_i_j_k_");
    EXPECT_TRUE(TOffLineBrowser::IsSafeDataFileName(sReplaced));
    // Categories whose keys differ only in such a byte keep a file each.
    EXPECT_NE(TOffLineBrowser::DataFileNameOf("qvsite$$Rock/Pop"), TOffLineBrowser::DataFileNameOf("qvsite$$Rock:Pop"));
    // The replaced name must also differ from a key that really contains the underscore. That one
    // needs no replacement and is used as it is, without an ending.
    EXPECT_NE(TOffLineBrowser::DataFileNameOf("qvsite$$Rock/Pop"), TOffLineBrowser::DataFileNameOf("qvsite$$Rock_Pop"));
    EXPECT_EQ(TOffLineBrowser::DataFileNameOf("qvsite$$Rock_Pop"), "qvsite$$Rock_Pop");
    const std::string sLong = TOffLineBrowser::DataFileNameOf(std::string(300, 'n'));
    // The 4 is for the extension .dat, which is added to this name.
    EXPECT_EQ(sLong.size() + 4, 200u);
    // Both keys begin with the same 300 letters, so cutting them short would not tell them apart;
    // the name has to depend on the whole key.
    EXPECT_NE(sLong, TOffLineBrowser::DataFileNameOf(std::string(301, 'n')));
    EXPECT_FALSE(TOffLineBrowser::IsSafeDataFileName("../x"));
    EXPECT_FALSE(TOffLineBrowser::IsSafeDataFileName(".."));
    EXPECT_TRUE(TOffLineBrowser::IsSafeDataFileName("qvsite$$Pop"));
    // A character whose second byte is '\' or '|' is no such byte.
    for (const std::string& n : qvtest::SecondByteSeparatorNames()) {
        SCOPED_TRACE(kitholm::GbkToUtf8(n));
        // Names are checked character by character in GBK. Testing single bytes would replace half
        // of a two-byte character and ruin the name.
        EXPECT_EQ(TOffLineBrowser::DataFileNameOf("qvsite$$" + n), "qvsite$$" + n);
        EXPECT_TRUE(TOffLineBrowser::IsSafeDataFileName("qvsite$$" + n));
        // A real slash after such a character is still replaced, and the character before it stays
        // whole.
        EXPECT_EQ(TOffLineBrowser::DataFileNameOf(n + "/").substr(0, n.size() + 1), n + "_");
    }
}

TEST_F(OffLineCacheTest, SongFilesGiveTheirGoodLinesAndAFailingFileFailsTheConfiguration) {
    // The messages checked below are logged while the configuration opens, so the capture has to
    // be in place before that.
    InstallLogCapture();
    const char* const kTime = "2024-01-02";
    // K's only cached category has no song file; P's songs come from "P".
    WriteText(OffLineFile, std::string("%%A%%K--NULL--K--NULL--") + kTime + "\r\nqvsite$$Empty--%%A%%K--Empty--NULL--" +
                               kTime + "\r\n%%A%%P--NULL--P--P--" + kTime + "\r\n");
    // Five lines: a good one, one without a song name, an empty one, one with a key of the wrong
    // length and one without an identity.
    WriteText(OffLineFolder + "/P.dat", "S1--T1--" + Hex(1) + "--MI_Music\r\n--T2--" + Hex(2) +
                                            "--MI_Music\r\n\r\nS3--T3--short--MI_Music\r\nS4--T4--" + Hex(4) + "--\r\n");
    ASSERT_TRUE(Open(kIni));
    TGlobalGuideNode* empty = Guide("qvsite$$Empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->ChildCount(), 0);
    // A cached category with no categories below it is taken as one of songs, even when it names
    // no song file.
    EXPECT_EQ(empty->ChildType, TGlobalGuideNode::kChildSongs);
    EXPECT_TRUE(LogHas("(Node:qvsite$$Empty) can not find related file!<TOffLineBrowser.CreateOffLineMetaInfoChild>"));
    TGlobalGuideNode* p = Guide("%%A%%P");
    // S1 and S3 remain. A line without song name or identity is skipped and logged, while a bad
    // key text just leaves S3 with an all-zero key.
    ASSERT_EQ(p->ChildCount(), 2);
    EXPECT_EQ(Song("%%A%%P%%S1%%T1")->MusicInfo()->SourceKind, TMusicNodeInfo::kSourceAllInfoData);
    EXPECT_EQ(Song("%%A%%P%%S3%%T3")->MusicInfo()->MIKey, TMIKey{});
    EXPECT_TRUE(LogHas("(Node:%%A%%P) vSongName is null!<TOffLineBrowser.CreateOffLineMetaInfoChild>"));
    EXPECT_TRUE(LogHas("(Node:%%A%%P) vMetaInfoLine is null!<TOffLineBrowser.CreateOffLineMetaInfoChild>"));
    EXPECT_TRUE(LogHas("(Node:%%A%%P) vIdentity is null!<TOffLineBrowser.CreateOffLineMetaInfoChild>"));

    // A song twice, a missing file, a name that leaves the folder: each
    // fails the configuration.
    for (const std::string& sSongs :
         {std::string("S--T--") + Hex(1) + "--MI_Music\r\nS--T--" + Hex(2) + "--MI_Music\r\n", std::string()}) {
        // The empty text stands for the case of the missing file.
        if (sSongs.empty())
            std::filesystem::remove(OffLineFolder + "/P.dat");
        else
            WriteText(OffLineFolder + "/P.dat", sSongs);
        Make();
        EXPECT_FALSE(Open(kIni));
    }
    // This file sits in Dir and holds a good line, so its contents give no reason for the refusal;
    // the name with ../ in it does.
    WriteText(Dir / "escape.dat", "S--T--" + Hex(1) + "--MI_Music\r\n");
    WriteText(OffLineFile, std::string("%%A%%K--NULL--K--NULL--") + kTime + "\r\n%%A%%P--NULL--P--../escape--" + kTime +
                               "\r\n");
    Make();
    EXPECT_FALSE(Open(kIni));
    // A configured category the cache lacks (saved without children) stays empty.
    WriteText(OffLineFile, std::string("%%A%%K--NULL--K--NULL--") + kTime + "\r\n");
    Make();
    // Unlike a missing song file, a configured category that is missing from the cache does not
    // fail the configuration.
    EXPECT_TRUE(Open(kIni));
    EXPECT_EQ(Guide("%%A%%P")->ChildCount(), 0);
    EXPECT_TRUE(LogHas("(Node:%%A%%P) is not in the offline cache, left without children!<TUserBrowser.ParseKestrumNode>"));
}

TEST_F(OffLineCacheTest, AServerAnswerRewritesOnlyASongCategorysFile) {
    InstallLogCapture();
    WriteText(OffLineFile, "%%A%%K--NULL--K--NULL--2024-01-02\r\n%%A%%P--NULL--P--P--2024-01-02\r\n");
    WriteText(OffLineFolder + "/P.dat", "Old--Song--" + Hex(1) + "--MI_Music\r\n");
    ASSERT_TRUE(Open(kIni));
    TOffLineBrowser* offline = BM->OffLineBrowser();
    // The server's lines give identity, key, song, singer and disc. The song file takes song,
    // singer, key and identity, so the fields are reordered and the disc is dropped.
    const std::vector<std::string> songs = {"MI_Music--" + Hex(7) + "--New-Song--Singer--Disc",
                                            "MI_Music--" + Hex(8) + "--Second--Other--"};
    offline->UpdateOffLineData("%%A%%K", songs, TGlobalGuideNode::kChildCategories, 45000);
    // The answer about categories changed nothing: the time is still the one from the main file,
    // not the 45000 passed in.
    EXPECT_NEAR(offline->GetReferOffLineNodeLastUpdateTime(Guide("%%A%%K")), 45293, 1e-9);  // 2024-01-02
    // 9 is no known kind of children, so the call logs this and leaves the files alone.
    offline->UpdateOffLineData("%%A%%K", songs, 9, 45000);
    EXPECT_TRUE(LogHas("(Node:%%A%%K) AChildType is unknown!<TOffLineBrowser.UpdateOffLineData>"));
    offline->UpdateOffLineData("nowhere", songs, TGlobalGuideNode::kChildSongs, 45000);
    EXPECT_TRUE(LogHas("(Node:nowhere) can not found in OffLineTree!<TOffLineBrowser.UpdateOffLineData>"));
    EXPECT_EQ(std::filesystem::directory_iterator(OffLineFolder)->path().filename(), "P.dat");

    offline->UpdateOffLineData("%%A%%P", songs, TGlobalGuideNode::kChildSongs, 45500);
    // The old song is gone, as the file is replaced and not added to. The dash in New-Song is
    // escaped on writing.
    EXPECT_EQ(ReadText(OffLineFolder + "/P.dat"),
              "New\\-Song--Singer--" + Hex(7) + "--MI_Music\r\nSecond--Other--" + Hex(8) + "--MI_Music\r\n");
    EXPECT_NEAR(offline->GetReferOffLineNodeLastUpdateTime(Guide("%%A%%P")), 45500, 1e-9);
    // The tree still shows the cached songs; the file serves the next start.
    EXPECT_NE(Song("%%A%%P%%Old%%Song"), nullptr);
    Make();
    ASSERT_TRUE(Open(kIni));
    // The key holds the plain name again, so reading has undone the escape.
    EXPECT_NE(Song("%%A%%P%%New-Song%%Singer"), nullptr);
    EXPECT_NE(Song("%%A%%P%%Second%%Other"), nullptr);
}

TEST_F(OffLineCacheTest, DumpingLeavesOutCategoriesWithoutChildren) {
    ASSERT_TRUE(Open(kIni));
    TGlobalGuideNode* k = Guide("%%A%%K");
    // Bare has no songs and is itself left out, but it counts as a child of K, which is why K gets
    // a line.
    AddCategory(k, "Bare", TGlobalGuideNode::kChildSongs, 0);
    BM->OffLineBrowser()->SaveGlobalTreeToFile(OffLineFile, OffLineFolder);
    const std::string sMain = ReadText(OffLineFile);
    EXPECT_NE(sMain.find("%%A%%K--%%A--K--NULL--"), std::string::npos);
    EXPECT_EQ(sMain.find("Bare"), std::string::npos);
    EXPECT_EQ(sMain.find("%%A%%P"), std::string::npos);
    // The next start still opens: the configured category left out stays empty.
    Make();
    ASSERT_TRUE(Open(kIni));
    ASSERT_TRUE(BM->OffLineBrowser()->Loaded);
    ASSERT_NE(Guide("%%A%%P"), nullptr);
    EXPECT_EQ(Guide("%%A%%P")->ChildCount(), 0);
    // K's one child was not written, so K comes back empty.
    EXPECT_EQ(Guide("%%A%%K")->ChildCount(), 0);
    // Without a tree nothing is written.
    Make();
    TOffLineBrowser offline(BM.get(), OffLineFolder);
    offline.SaveGlobalTreeToFile(OffLineFile, OffLineFolder);
    // The browser made here has a manager with no configuration opened, so there is no tree to
    // save. The file must keep its former contents and not be emptied.
    EXPECT_EQ(ReadText(OffLineFile), sMain);
}

// A cache written here never nests past the limit nor names a category its
// own ancestor; a main file that does would lead the reader without end.
TEST_F(OffLineCacheTest, AMainFileNestingPastTheLimitOrNamingItsOwnAncestorIsNotUsed) {
    // A std::string here, since the lines below are joined with + starting from plain literals.
    const std::string kTime = "2024-01-02 03:04:05";
    // Writes ALevels lines in which n0 has depth 0 and each node names the one before it as
    // parent. 201 lines end at n200, at depth 200, which is still kept; 202 lines add n201, the
    // first one refused.
    auto Chain = [&](int ALevels) {
        std::string s = "n0--NULL--c--NULL--" + kTime + "\r\n";
        for (int i = 1; i < ALevels; ++i)
            s += "n" + std::to_string(i) + "--n" + std::to_string(i - 1) + "--c--NULL--" + kTime +
                 "\r\n";
        return s;
    };
    // The tree refuses a repeated key among siblings alone, so k below k, or a below b below a,
    // would be accepted without the ancestor check. The 6,000 levels give the same message as 202,
    // since reading stops at the first line that is too deep.
    const struct {
        const char* Name;
        std::string Text;
        bool Loaded;
        std::string Logged;
    } cases[] = {
        {"as deep as kept", Chain(TOffLineBrowser::kMaxDepth + 1), true, ""},
        {"one level deeper", Chain(TOffLineBrowser::kMaxDepth + 2), false,
         "Defence Code Check, Node:n201 lies deeper than 200 "
         "levels!<TOffLineBrowser.ProcessTextLineToBuildTree>"},
        {"6,000 levels", Chain(6000), false,
         "Defence Code Check, Node:n201 lies deeper than 200 "
         "levels!<TOffLineBrowser.ProcessTextLineToBuildTree>"},
        {"a category its own parent",
         "k--NULL--c--NULL--" + kTime + "\r\nk--k--c--NULL--" + kTime + "\r\n", false,
         "Defence Code Check, Node:k names itself as its own ancestor in line: k--k--c--NULL--" +
             kTime + "!<TOffLineBrowser.ProcessTextLineToBuildTree>"},
        {"a category below itself",
         "a--NULL--c--NULL--" + kTime + "\r\nb--a--c--NULL--" + kTime + "\r\na--b--c--NULL--" +
             kTime + "\r\n",
         false,
         "Defence Code Check, Node:a names itself as its own ancestor in line: a--b--c--NULL--" +
             kTime + "!<TOffLineBrowser.ProcessTextLineToBuildTree>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The capture is set up anew for every case, so a message from an earlier one cannot
        // satisfy the check.
        InstallLogCapture();
        WriteText(OffLineFile, c.Text);
        TOffLineBrowser offline(nullptr, OffLineFolder);
        offline.LoadGuideTreeFromFile(OffLineFile);
        EXPECT_EQ(offline.Loaded, c.Loaded);
        // An empty text means that the case expects no particular message.
        if (!c.Logged.empty()) {
            EXPECT_TRUE(LogHas(c.Logged));
        }
        RemoveLogCapture();
    }
}

// The global tree can be deeper than the cache keeps (a server category's
// categories are the server's): what is saved stops at the limit and reads
// back, and the rest of the tree is neither walked by calls nor lost from it.
TEST_F(OffLineCacheTest, ATreeDeeperThanTheCacheKeepsIsSavedDownToTheLimitAndReadBack) {
    ASSERT_TRUE(Open(kIni));
    TGlobalGuideNode* parent = Guide("%%A%%K");
    for (int i = 0; i < 100000; ++i) {
        // The root has depth 0 and K depth 1, so d0 has depth 2 and the node numbered i has depth
        // i + 2.
        auto* node = new TGlobalGuideNode("qvsite$$d" + std::to_string(i),
                                          TGlobalGuideNodeInfo::kKestrum, "d" + std::to_string(i));
        node->SetOffLineBrowser(BM->OffLineBrowser(), "qvsite", "d",
                                TGlobalGuideNode::kChildCategories);
        ASSERT_TRUE(BM->GlobalUserTree().AddNode(parent, node));
        parent = node;
    }
    // The song gives the last category a child, so no category in the chain counts as empty.
    AddSong(parent, "S", "T", 1);
    InstallLogCapture();
    BM->OffLineBrowser()->SaveGlobalTreeToFile(OffLineFile, OffLineFolder);
    // The root %%A, %%A%%K, then d0 .. d197 at depths 2 .. 199, and d198 with
    // its only child d199 at depth 201 left out.
    const std::string sMain = ReadText(OffLineFile);
    // Depths 0 to 200 make 201 lines. P has no children and adds none.
    EXPECT_EQ(static_cast<size_t>(std::count(sMain.begin(), sMain.end(), '\n')),
              TOffLineBrowser::kMaxDepth + 1u);
    // d198 lies at depth 200, the last one kept, and has a line because it has a child, although
    // that child is not written.
    EXPECT_NE(sMain.find("qvsite$$d198--qvsite$$d197--"), std::string::npos);
    EXPECT_EQ(sMain.find("qvsite$$d199"), std::string::npos);
    EXPECT_TRUE(
        LogHas("(Node: qvsite$$d199) lies deeper than 200 levels and is not cached!"
               "<TOffLineBrowser.DumpNodeInfoToFile>"));
    RemoveLogCapture();
    Make();
    ASSERT_TRUE(Open(kIni));
    EXPECT_TRUE(BM->OffLineBrowser()->Loaded);
    ASSERT_NE(BM->GlobalUserTree().FindNode("qvsite$$d198"), nullptr);
    // With d199 cut off, d198 comes back as a category without children or song file, and the
    // configuration opens all the same.
    EXPECT_EQ(BM->GlobalUserTree().FindNode("qvsite$$d198")->ChildCount(), 0);
}
