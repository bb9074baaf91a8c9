// The category files: their bytes, their times, when they are written and
// how damaged ones are read.
#include "quaverly/category/CategoryFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CategoryFixture.h"
#include "LogCapture.h"
#include "platform/PlatformFile.h"
#include "support/FileSizeLimit.h"
#include "support/GbkNames.h"
#include "support/KillAtSync.h"
#include "support/TestTiming.h"

using qvtest::ReadFile;
using qvtest::WriteFile;

namespace {

std::string Bytes(std::initializer_list<int> ABytes) {
    std::string s;
    for (int b : ABytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Short(const std::string& AText) {
    return std::string(1, static_cast<char>(AText.size())) + AText;
}

class CategoryFilesTest : public qvtest::CategoryTest {
protected:
    using TFileTurn = std::function<void(const std::string& ANative, const std::string& ABytes)>;

    // The tree, a hand-made list's file and the notes of the songs being
    // downloaded again, each unreadable for one start (AHide, then AShow gives
    // it back): that start logs ACause, and whatever it changes, the file
    // stays as it was; the next start reads it whole.
    void ExpectUnreadableFilesLeftAsTheyAre(const TFileTurn& AHide, const TFileTurn& AShow, const std::string& ACause) {
        Open().Start();
        FinishedSong("a", "X");
        FinishedSong("b", "X");
        TMetaInfo* c = FinishedSong("c", "X");
        const std::string lists = Gbk("我的播放列表"), mine = lists + "/mine";
        ASSERT_TRUE(m_Categories->CreateCategory(lists, "mine"));
        m_Categories->AddMIToCategory(mine, KeyOf("a", "X"));
        m_Categories->AddMIToCategory(mine, c->MIKey);
        // c is being downloaded again: its file is gone meanwhile.
        c->ResetAllForReDownload();
        m_Categories->RemoveMIForReDownload(c->MIKey);
        std::filesystem::remove(kitholm::NativePath(c->GetAttachedFile("SongDownloadURL")->GetLocalFileName()));
        const std::string tree = m_sDataDir + "CMPersistent.dat", list = ListFile(mine),
                          notes = m_sDataDir + "CMReDownload.dat";
        m_Categories.reset();
        struct {
            const char* What;
            std::string File;
            std::string Logged;
        } cases[] = {
            {"tree", tree,
             "(GUI) " + tree + " could not be read: " + ACause +
                 "; it is left as it is, the categories are made from the templates and not written until the next "
                 "start <TCategoryManager.LoadPersistentFile>"},
            {"list", list,
             "(GUI) Song list " + list + " of " + mine + " could not be read: " + ACause +
                 "; it is left as it is and not written until the next start <TCategoryManager.ReadMIListFile>"},
            {"notes", notes,
             "(GUI) " + notes + " could not be read: " + ACause +
                 "; it is left as it is and not written until the next start <TCategoryManager.ReadReDownloadFile>"},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.What);
            const std::string& file = k.File;
            const std::string native = kitholm::NativePath(file);
            const std::string bytes = ReadFile(native);
            ASSERT_FALSE(bytes.empty());
            AHide(native, bytes);
            struct stat before {};
            ASSERT_EQ(::lstat(native.c_str(), &before), 0);
            qvtest::InstallLogCapture();
            Open().Start();
            // Changes that would write the list, and empty it again, the
            // tree and the notes.
            m_Categories->AddMIToCategory(mine, KeyOf("b", "X"));
            m_Categories->RemoveMIFromCategory(mine, KeyOf("b", "X"));
            ASSERT_TRUE(m_Categories->CreateCategory(lists, std::string("other ") + k.What));
            m_Categories->RemoveMIForReDownload(KeyOf("a", "X"));
            EXPECT_TRUE(m_Categories->Flush());
            m_Categories.reset();
            qvtest::RemoveLogCapture();
            EXPECT_TRUE(qvtest::LogHas(k.Logged));
            struct stat after {};
            ASSERT_EQ(::lstat(native.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_FALSE(std::filesystem::exists(native + ".bad"));
            AShow(native, bytes);
            EXPECT_EQ(ReadFile(native), bytes);
            Open().Start();
            EXPECT_TRUE(m_Categories->LoadedFromFile);
            ASSERT_NE(m_Categories->FindCategory(mine), nullptr);
            EXPECT_EQ(Songs(m_Categories->FindCategory(mine)), (std::vector<std::string>{"a", "c"}));
            m_Categories.reset();
        }
    }
};

}  // namespace

TEST(CategoryStreams, IntegersTakeTheirShortestTaggedFormAndReadBack) {
    struct {
        int32_t Value;
        std::string Bytes;
    } cases[] = {
        {100, Bytes({0x02, 0x64})},
        {-1, Bytes({0x02, 0xFF})},
        {127, Bytes({0x02, 0x7F})},
        {128, Bytes({0x03, 0x80, 0x00})},
        {300, Bytes({0x03, 0x2C, 0x01})},
        {-200, Bytes({0x03, 0x38, 0xFF})},
        {70000, Bytes({0x04, 0x70, 0x11, 0x01, 0x00})},
        {-70000, Bytes({0x04, 0x90, 0xEE, 0xFE, 0xFF})},
    };
    for (const auto& c : cases) {
        TCMFileWriter w;
        w.WriteInteger(c.Value);
        EXPECT_EQ(w.Data(), c.Bytes) << c.Value;
        TCMFileReader r(c.Bytes);
        int32_t n = 0;
        EXPECT_TRUE(r.ReadInteger(n));
        EXPECT_EQ(n, c.Value);
    }
    // Any writer's form is read; another tag, or a value cut short, fails.
    int32_t n = 0;
    const std::string sWide = Bytes({0x04, 0x05, 0x00, 0x00, 0x00}), sOther = Bytes({0x05, 0x01}),
                      sCut = Bytes({0x03, 0x01}), sShort = Bytes({0x05, 'a', 'b'});
    TCMFileReader wide(sWide);
    EXPECT_TRUE(wide.ReadInteger(n));
    EXPECT_EQ(n, 5);
    TCMFileReader other(sOther);
    EXPECT_FALSE(other.ReadInteger(n));
    EXPECT_TRUE(other.Failed());
    TCMFileReader cut(sCut);
    EXPECT_FALSE(cut.ReadInteger(n));

    TCMFileWriter w;
    w.WriteShortText(std::string(300, 'x'));
    w.WriteBool(true);
    w.WriteBool(false);
    EXPECT_EQ(w.Data(), std::string(1, '\xFF') + std::string(255, 'x') + "\x09\x08");
    const std::string sRead = w.Data() + Bytes({0x01});
    TCMFileReader r(sRead);
    std::string s;
    bool b1 = false, b2 = true, b3 = true;
    EXPECT_TRUE(r.ReadShortText(s) && r.ReadBool(b1) && r.ReadBool(b2) && r.ReadBool(b3));
    EXPECT_EQ(s.size(), 255u);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2 || b3);
    TCMFileReader shortText(sShort);
    EXPECT_FALSE(shortText.ReadShortText(s));
}

TEST(CategoryStreams, TimesAreWrittenOneWayAndReadInTheRegionalForms) {
    const TDateTime t = EncodeCMTime(2006, 12, 25, 14, 30, 5);
    EXPECT_EQ(CMTimeToText(t), "2006-12-25 14:30:05");
    EXPECT_EQ(CMTimeToText(EncodeCMTime(2006, 12, 25, 0, 0, 0)), "2006-12-25 00:00:00");
    EXPECT_EQ(CMTimeToText(t + 0.4 / 86400), "2006-12-25 14:30:05");
    struct {
        const char* Text;
        bool Ok;
        TDateTime Time;
    } cases[] = {
        {"2006-12-25 14:30:05", true, t},
        {"2006/12/25 14:30:05", true, t},
        {"2006.12.25 14:30:05", true, t},
        {"2006-1-5", true, EncodeCMTime(2006, 1, 5, 0, 0, 0)},
        {"2006-12-25 9:07", true, EncodeCMTime(2006, 12, 25, 9, 7, 0)},
        {"25.12.2006 14:30:05", true, t},
        {"12/25/2006 14:30:05", true, t},
        {"25-12-2006", true, EncodeCMTime(2006, 12, 25, 0, 0, 0)},
        {"2008-02-29", true, EncodeCMTime(2008, 2, 29, 0, 0, 0)},
        {"2007-02-29", false, 0},
        {"2006-13-01", false, 0},
        {"2006-12-25 24:00", false, 0},
        {"2006-12-25 14:3", false, 0},
        {"2006-12/25", false, 0},
        {"06-12-25", false, 0},
        {"2006-12-25x", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const auto& c : cases) {
        TDateTime got = -1;
        EXPECT_EQ(CMTextToTime(c.Text, got), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_NEAR(got, c.Time, 1e-9) << c.Text;
        }
    }
    EXPECT_EQ(CMDayOfWeek(EncodeCMTime(2024, 5, 13, 0, 0, 0)), 1);
    EXPECT_EQ(CMDayOfWeek(EncodeCMTime(2024, 5, 15, 23, 59, 59)), 3);
    EXPECT_EQ(CMDayOfWeek(EncodeCMTime(2024, 5, 19, 12, 0, 0)), 7);
}

TEST(CategoryStreams, NamesAreCutOnACharacterBoundary) {
    const std::string s = "a" + Gbk("周杰伦");  // 1 + 6 bytes
    EXPECT_EQ(CutGbkText(s, 7), s);
    EXPECT_EQ(CutGbkText(s, 6), "a" + Gbk("周杰"));
    EXPECT_EQ(CutGbkText(s, 4), "a" + Gbk("周"));
    EXPECT_EQ(CutGbkText(s, 0), "");
}

TEST_F(CategoryFilesTest, TreeAndSongListHaveTheirBytes) {
    UseTemplates("[System]\nRootNodeCount=1\nRootNode0=M\n[M]\nNodeName=我的音乐\nCanOwnMI=True\n"
                 "KeptMIAfterDispatch=True\nAutoNodeAcceptMIRule=*\nDynamicCreateChildRuleCount=1\n"
                 "DynamicCreateChildRule0=S, (a=a)|(b=b)\n");
    Open().Start();
    FinishedSong("s", "x", "20240515120000");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string name = Gbk("我的音乐");
    const std::string tree = Short("cpf888") + Short("1.0") + Bytes({0x02, 0x01}) + Short(name) + Short(name) +
                             Bytes({9, 9, 8, 9, 8, 9, 8, 8, 8, 8, 9, 9}) + Bytes({0x02, 100}) + Short("") +
                             Short("*") + Bytes({0x02, 0x01}) + Short("(a=a)|(b=b)") + Short("S") +
                             Bytes({0x02, 0x00});
    EXPECT_EQ(ReadFile(m_sDataDir + "CMPersistent.dat"), tree);
    const TMIKey key = KeyOf("s", "x");
    const std::string list = Short("cpf888") + Short("1.0") + Bytes({0x02, 0x01}) +
                             std::string(reinterpret_cast<const char*>(key.data()), key.size()) +
                             Short("2024-05-15 12:00:00");
    EXPECT_EQ(ReadFile(ListFile(name)), list);
    // The list is named after the SHA-1 of the path's GBK bytes.
    TMIKey digest{};
    SHA1Digest(name.data(), name.size(), digest.data());
    EXPECT_EQ(m_Categories->MIListFileName(name), MIKeyToHexStr(digest));
}

TEST_F(CategoryFilesTest, RestartKeepsTreeListsOrderAndTimes) {
    Open().Start();
    TCategoryManager& cm = *m_Categories;
    const std::string lists = Gbk("我的播放列表"), fav = lists + "/" + Gbk("最爱");
    FinishedSong("a", Gbk("周杰伦"), "20240101080000");
    FinishedSong("b", "Eason", "20240102080000");
    FinishedSong("c", Gbk("周杰伦"), "20240103080000");
    ASSERT_TRUE(cm.CreateCategory(lists, Gbk("最爱")));
    ASSERT_TRUE(cm.CreateCategory(fav, "inner"));
    cm.AddMIToCategory(fav, KeyOf("c", Gbk("周杰伦")));
    cm.AddMIToCategory(fav, KeyOf("a", Gbk("周杰伦")));
    ASSERT_TRUE(cm.FindCategory(fav)->MoveMIUp(KeyOf("a", Gbk("周杰伦"))));
    ASSERT_TRUE(cm.Flush());
    EXPECT_FALSE(cm.HasUnsavedChanges());

    Open();
    TCategoryManager& again = *m_Categories;
    EXPECT_TRUE(again.LoadedFromFile);
    ASSERT_EQ(again.Roots.size(), 3u);
    EXPECT_EQ(Names(again.FindCategory(Gbk("我的音乐/歌手"))), (std::vector<std::string>{Gbk("周杰伦"), "Eason"}));
    EXPECT_EQ(Songs(again.FindCategory(Gbk("我的音乐"))), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Songs(again.FindCategory(fav)), (std::vector<std::string>{"a", "c"}));
    ASSERT_NE(again.FindCategory(fav + "/inner"), nullptr);
    const TCategory* pSinger = again.FindCategory(Gbk("我的音乐/歌手/周杰伦"));
    ASSERT_NE(pSinger, nullptr);
    EXPECT_TRUE(pSinger->FromTemplate && pSinger->RemoveIfEmpty && !pSinger->IsRoot);
    EXPECT_NEAR(pSinger->MIItems[1].AddedTime, EncodeCMTime(2024, 1, 3, 8, 0, 0), 1e-9);
    EXPECT_EQ(again.CategoriesOfMI(KeyOf("a", Gbk("周杰伦"))).size(), 4u);
    // Reading writes nothing.
    EXPECT_FALSE(again.HasUnsavedChanges());
}

// A data folder, singers and lists whose names hold a character with '\'
// or '|' as its second byte: the files stay inside the folder and the tree
// comes back whole.
TEST_F(CategoryFilesTest, NamesWithASeparatorAsSecondByteKeepTheirFolderAndCategories) {
    const std::vector<std::string>& names = qvtest::SecondByteSeparatorNames();
    m_sDataDir = m_Dir / "MetaInfo/" + names[2];  // 許淺, no separator after it
    Open().Start();
    const std::string lists = Gbk("我的播放列表");
    for (const std::string& n : names) {
        FinishedSong(n, n);
        ASSERT_TRUE(m_Categories->CreateCategory(lists, n)) << kitholm::GbkToUtf8(n);
        m_Categories->AddMIToCategory(lists + "/" + n, KeyOf(n, n));
    }
    ASSERT_TRUE(m_Categories->Flush());
    const std::string folder = kitholm::NativePath(m_sDataDir);
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + m_Categories->MIListFileName(lists + "/" + names[0])));
    // The folder's parent holds the folder alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_Dir / "MetaInfo"),
                            std::filesystem::directory_iterator()),
              1);

    Open();
    EXPECT_TRUE(m_Categories->LoadedFromFile);
    for (const std::string& n : names) {
        SCOPED_TRACE(kitholm::GbkToUtf8(n));
        for (const std::string& path : {Gbk("我的音乐/歌手/") + n, lists + "/" + n}) {
            const TCategory* p = m_Categories->FindCategory(path);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Songs(p), std::vector<std::string>{n});
        }
    }
}

TEST_F(CategoryFilesTest, TheLastSongsRemovalDeletesItsListFile) {
    Open().Start();
    FinishedSong("a", "X");
    const std::string singer = Gbk("我的音乐/歌手/X");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string file = ListFile(singer);
    ASSERT_TRUE(std::filesystem::exists(file));
    m_Categories->RemoveMIFromCategory(singer, KeyOf("a", "X"));
    EXPECT_EQ(m_Categories->FindCategory(singer), nullptr);
    ASSERT_TRUE(m_Categories->Flush());
    EXPECT_FALSE(std::filesystem::exists(file));
    // The song stays out after a restart; the other lists still hold it.
    Open();
    EXPECT_EQ(m_Categories->FindCategory(singer), nullptr);
    EXPECT_EQ(m_Categories->CategoriesOfMI(KeyOf("a", "X")).size(), 2u);
}

TEST_F(CategoryFilesTest, KeepRecentWeekTrimsWhenReadNotWhileRunning) {
    UseTemplates("[System]\nRootNodeCount=1\nRootNode0=W\n[W]\nNodeName=Week\nCanOwnMI=True\n"
                 "KeptMIAfterDispatch=True\nSpecialProperty=KeepRecentWeek\nAutoNodeAcceptMIRule=*\n");
    Open().Start();
    // Wednesday noon: three days back is Sunday noon.
    FinishedSong("old", "x", "20240512115959");
    FinishedSong("edge", "x", "20240512120000");
    FinishedSong("new", "x", "20240515110000");
    EXPECT_EQ(Songs(m_Categories->FindCategory("Week")).size(), 3u);
    ASSERT_TRUE(m_Categories->Flush());
    Open();
    EXPECT_EQ(Songs(m_Categories->FindCategory("Week")), (std::vector<std::string>{"edge", "new"}));
    EXPECT_TRUE(m_Categories->CategoriesOfMI(KeyOf("old", "x")).empty());
    // The trimmed list is written at the next turn.
    EXPECT_TRUE(m_Categories->HasUnsavedChanges());
    ASSERT_TRUE(m_Categories->Flush());
    m_Now = EncodeCMTime(2024, 5, 20, 12, 0, 0);  // Monday: one day back
    Open();
    EXPECT_TRUE(Songs(m_Categories->FindCategory("Week")).empty());
}

// The trim keeps a list's recent songs in their order, wherever its old ones
// stand; a song listed twice goes or stays with its first entry.
TEST_F(CategoryFilesTest, KeepRecentWeekKeepsTheRecentSongsInTheirOrder) {
    UseTemplates(
        "[System]\nRootNodeCount=1\nRootNode0=W\n[W]\nNodeName=Week\nCanOwnMI=True\n"
        "KeptMIAfterDispatch=True\nSpecialProperty=KeepRecentWeek\nAutoNodeAcceptMIRule=*\n");
    Open().Start();
    FinishedSong("a", "x", "20240515110000");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string file = ListFile("Week");
    const std::string written = ReadFile(file);
    TCMFileReader header(written);
    std::string marker, version;
    ASSERT_TRUE(header.ReadShortText(marker) && header.ReadShortText(version));
    // Wednesday noon: the week goes back to Sunday noon.
    const TDateTime recent = EncodeCMTime(2024, 5, 14, 9, 0, 0),
                    edge = EncodeCMTime(2024, 5, 12, 12, 0, 0),
                    old = EncodeCMTime(2024, 5, 12, 11, 59, 59);
    struct TEntry {
        int Song;
        TDateTime Time;
    };
    std::vector<TEntry> recentFirst;
    for (int i = 0; i < 3000; ++i) recentFirst.push_back({i, i < 1000 ? recent : old});
    std::vector<int> firstThousand(1000);
    for (int i = 0; i < 1000; ++i) firstThousand[i] = i;
    const struct {
        const char* Name;
        std::vector<TEntry> Entries;
        std::vector<int> Kept;
    } cases[] = {
        {"old and recent interleaved",
         {{0, old}, {1, recent}, {2, old}, {3, edge}, {4, recent}, {5, old}, {6, old}, {7, recent}},
         {1, 3, 4, 7}},
        {"a song listed old, then recent", {{0, old}, {1, recent}, {0, recent}}, {1}},
        {"a song listed recent, then old", {{0, recent}, {1, old}, {0, old}}, {0}},
        {"all old", {{0, old}, {1, old}}, {}},
        {"none old", {{0, recent}, {1, edge}}, {0, 1}},
        {"the recent first, twice as many old ones last", recentFirst, firstThousand},
    };
    auto key = [this](int ASong) { return KeyOf("s" + std::to_string(ASong), "x"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The last case's manager writes its trimmed list as it goes.
        m_Categories.reset();
        TCMFileWriter w;
        w.WriteShortText(marker);
        w.WriteShortText(version);
        w.WriteInteger(static_cast<int32_t>(c.Entries.size()));
        for (const TEntry& e : c.Entries) {
            const TMIKey k = key(e.Song);
            w.WriteBytes(k.data(), k.size());
            w.WriteShortText(CMTimeToText(e.Time));
        }
        WriteFile(file, w.Data());
        Open();
        const TCategory* week = m_Categories->FindCategory("Week");
        ASSERT_NE(week, nullptr);
        std::vector<TMIKey> kept, expected;
        for (const TCMMIItem& item : week->MIItems) kept.push_back(item.Key);
        for (int song : c.Kept) expected.push_back(key(song));
        EXPECT_EQ(kept, expected);
        for (const TEntry& e : c.Entries) {
            const bool bKept = std::find(c.Kept.begin(), c.Kept.end(), e.Song) != c.Kept.end();
            EXPECT_EQ(week->HasMI(key(e.Song)), bKept) << e.Song;
            EXPECT_EQ(m_Categories->CategoriesOfMI(key(e.Song)).size(), bKept ? 1u : 0u) << e.Song;
        }
        EXPECT_EQ(m_Categories->HasUnsavedChanges(), kept.size() < c.Entries.size());
    }
}

TEST_F(CategoryFilesTest, ADamagedTreeIsSetAsideAndTheTemplatesServe) {
    Open().Start();
    FinishedSong("a", "X");
    ASSERT_TRUE(m_Categories->Flush());
    m_Categories.reset();
    const std::string tree = m_sDataDir + "CMPersistent.dat";
    const std::string whole = ReadFile(tree);
    struct {
        const char* Name;
        std::string Data;
    } damages[] = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"unknown integer tag", whole.substr(0, 11) + "\x07" + whole.substr(12)},
        {"negative count", Short("cpf888") + Short("1.0") + Bytes({0x02, 0xFF})},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.Name);
        WriteFile(tree, d.Data);
        qvtest::InstallLogCapture();
        Open();
        qvtest::RemoveLogCapture();
        EXPECT_FALSE(m_Categories->LoadedFromFile);
        EXPECT_EQ(ReadFile(tree + ".bad"), d.Data);
        EXPECT_FALSE(std::filesystem::exists(tree));
        ASSERT_EQ(m_Categories->Roots.size(), 3u);
        EXPECT_EQ(m_Categories->FindCategory(Gbk("我的音乐/歌手/X")), nullptr);
        EXPECT_TRUE(qvtest::LogHas("(GUI) " + tree + " is damaged, set aside as .bad; the categories are made from "
                                   "the templates <TCategoryManager.LoadPersistentFile>"));
        // The tree from the templates is written at the first turn.
        ASSERT_TRUE(m_Categories->Flush());
        EXPECT_TRUE(std::filesystem::exists(tree));
        m_Categories.reset();
    }
}

TEST_F(CategoryFilesTest, ADamagedListKeepsTheSongsBeforeTheDamage) {
    Open().Start();
    for (const char* s : {"a", "b", "c"}) FinishedSong(s, "X");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string mine = Gbk("我的音乐");
    const std::string file = ListFile(mine);
    const std::string whole = ReadFile(file);
    // Header 13 bytes, entries of 20 + 20 bytes: the third is cut, the second's
    // time cannot be read.
    std::string damaged = whole.substr(0, whole.size() - 5);
    damaged.replace(13 + 40 + 20 + 1, 4, "abcd");
    WriteFile(file, damaged);
    m_Now = EncodeCMTime(2024, 6, 1, 0, 0, 0);
    qvtest::InstallLogCapture();
    Open();
    qvtest::RemoveLogCapture();
    const TCategory* p = m_Categories->FindCategory(mine);
    EXPECT_EQ(Songs(p), (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(p->MIItems[1].AddedTime, m_Now);
    EXPECT_TRUE(qvtest::LogHas("(GUI) Unreadable time \"abcd-05-15 12:00:00\" in " + file +
                               ", taken as now <TCategoryManager.ReadMIListFile>"));
    EXPECT_TRUE(qvtest::LogHas("(GUI) Song list " + file + " of " + mine +
                               " is damaged, 2 songs kept <TCategoryManager.ReadMIListFile>"));
    ASSERT_TRUE(m_Categories->HasUnsavedChanges());
    ASSERT_TRUE(m_Categories->Flush());
    Open();
    EXPECT_EQ(Songs(m_Categories->FindCategory(mine)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CategoryFilesTest, AListThatIsNoRegularFileIsNoList) {
    Open().Start();
    FinishedSong("a", "X");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string mine = Gbk("我的音乐");
    const std::string file = ListFile(mine);
    const std::string native = kitholm::NativePath(file);
    // A pipe or a folder under the list's name holds no songs, is not read
    // (a pipe would never end) and is not called damaged.
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove_all(native);
        ASSERT_EQ(kind == 0 ? ::mkfifo(native.c_str(), 0600) : ::mkdir(native.c_str(), 0700), 0);
        qvtest::InstallLogCapture();
        Open();
        qvtest::RemoveLogCapture();
        EXPECT_TRUE(Songs(m_Categories->FindCategory(mine)).empty());
        EXPECT_FALSE(qvtest::LogHas("is damaged"));
    }
    std::filesystem::remove_all(native);
}

// A read that fails (an I/O error of a failing disk) is no damage: the file
// may read again at the next start. A link to this process's memory file
// fails its first read with EIO, for root too.
TEST_F(CategoryFilesTest, AFileThatFailsToReadIsLeftAsItIsAndReadWholeAtTheNextStart) {
    ExpectUnreadableFilesLeftAsTheyAre(
        [](const std::string& ANative, const std::string&) {
            std::filesystem::remove(ANative);
            ASSERT_EQ(::symlink("/proc/self/mem", ANative.c_str()), 0);
        },
        [](const std::string& ANative, const std::string& ABytes) {
            std::filesystem::remove(ANative);
            WriteFile(ANative, ABytes);
        },
        "Input/output error");
}

// A file left by a run under another user, as sudo leaves one.
TEST_F(CategoryFilesTest, AFileThatMayNotBeReadIsLeftAsItIsAndReadWholeAtTheNextStart) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
    ExpectUnreadableFilesLeftAsTheyAre(
        [](const std::string& ANative, const std::string&) { ASSERT_EQ(::chmod(ANative.c_str(), 0), 0); },
        [](const std::string& ANative, const std::string&) { ASSERT_EQ(::chmod(ANative.c_str(), 0644), 0); },
        "Permission denied");
}

TEST_F(CategoryFilesTest, FilingsOfOneTurnWriteEachFileOnceAtTheTurn) {
    Open().Start();
    ASSERT_TRUE(m_Categories->Flush());  // the new tree of a first start
    const uint64_t nFirst = m_Categories->BytesWritten();
    EXPECT_EQ(nFirst, ReadFile(m_sDataDir + "CMPersistent.dat").size());
    for (const char* s : {"a", "b", "c"}) FinishedSong(s, "X");
    // Nothing is written before the turn.
    EXPECT_FALSE(std::filesystem::exists(ListFile(Gbk("我的音乐"))));
    EXPECT_EQ(m_Categories->BytesWritten(), nFirst);
    ASSERT_TRUE(m_Categories->Flush());
    uint64_t nFiles = 0;
    for (const char* path : {"我的音乐", "我的音乐/最近下载", "我的音乐/歌手/X"}) nFiles += ReadFile(ListFile(Gbk(path))).size();
    nFiles += ReadFile(m_sDataDir + "CMPersistent.dat").size();
    EXPECT_EQ(m_Categories->BytesWritten() - nFirst, nFiles);
    // A turn without changes writes nothing.
    ASSERT_TRUE(m_Categories->Flush());
    EXPECT_EQ(m_Categories->BytesWritten() - nFirst, nFiles);
    // No temporary file, nor the note of a write, is left.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CategoryFilesTest, LongNamesAreRefusedFromTheUserAndCutFromARule) {
    Open().Start();
    const std::string lists = Gbk("我的播放列表");
    EXPECT_FALSE(m_Categories->CreateCategory(lists, std::string(256, 'n')));
    EXPECT_TRUE(m_Categories->CreateCategory(lists, std::string(255, 'n')));
    // 150 two-byte characters: the singer's category keeps 127 of them.
    std::string singer;
    for (int i = 0; i < 150; ++i) singer += Gbk("周");
    FinishedSong("a", singer);
    const std::string cut = Gbk("我的音乐/歌手/") + singer.substr(0, 254);
    ASSERT_NE(m_Categories->FindCategory(cut), nullptr);
    // A second song of that singer finds it.
    FinishedSong("b", singer);
    EXPECT_EQ(m_Categories->FindCategory(Gbk("我的音乐/歌手"))->Children.size(), 1u);
    ASSERT_TRUE(m_Categories->Flush());
    Open();
    EXPECT_EQ(Songs(m_Categories->FindCategory(cut)), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(m_Categories->FindCategory(lists + "/" + std::string(255, 'n')), nullptr);
}

TEST_F(CategoryFilesTest, AFailedWriteIsTriedAgainAfterTheNextChange) {
    Open().Start();
    FinishedSong("a", "X");
    // The folder is taken away: nothing can be written.
    std::filesystem::rename(m_sDataDir, m_Dir / "moved");
    qvtest::InstallLogCapture();
    EXPECT_FALSE(m_Categories->Flush());
    EXPECT_FALSE(m_Categories->Flush());  // no retry at every turn
    qvtest::RemoveLogCapture();
    // The first file of the turn fails; the others are left with it.
    const std::vector<std::string> lines = qvtest::CapturedLines();
    auto logged = [&lines](const std::string& AStart, const std::string& AEnd) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& s) {
            return s.size() > AStart.size() + AEnd.size() && s.rfind(AStart, 0) == 0 &&
                   s.compare(s.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
        });
    };
    EXPECT_EQ(logged("(GUI) Category file " + m_sDataDir,
                     " could not be written: No such file or directory "
                     "<TCategoryManager.SavePersistentFile>"),
              1);
    EXPECT_EQ(logged("(GUI) ", " other category files in " + m_sDataDir +
                                   " left as they were with their write "
                                   "<TCategoryManager.SavePersistentFile>"),
              1);
    EXPECT_TRUE(m_Categories->HasUnsavedChanges());
    std::filesystem::rename(m_Dir / "moved", m_sDataDir);
    FinishedSong("b", "Y");
    ASSERT_TRUE(m_Categories->Flush());
    Open();
    EXPECT_EQ(Songs(m_Categories->FindCategory(Gbk("我的音乐"))), (std::vector<std::string>{"a", "b"}));
}

// A song completes while the biggest list, 我的音乐's, cannot be written (a
// full disk), and the close's retry fails too: no file of the turn changes,
// so the song is in none of the library's own lists and the next start files
// it into all of them; a song the person took out of its singer's list
// stays out.
TEST_F(CategoryFilesTest, ATurnWithAListThatCannotBeWrittenChangesNoListAndTheStartFilesItsSong) {
    Open().Start();
    const char* const singers[] = {"X", "Y", "Z"};
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(CompletedSong("s" + std::to_string(i), singers[i % 3]), nullptr);
    const std::string singerX = Gbk("我的音乐/歌手/X");
    m_Categories->RemoveMIFromCategory(singerX, KeyOf("s0", "X"));
    ASSERT_TRUE(m_Categories->Flush());
    const std::map<std::string, std::string> before = FolderFiles();
    constexpr size_t kFull = 8192;
    ASSERT_GT(ReadFile(ListFile(Gbk("我的音乐"))).size(), kFull);
    ASSERT_NE(CompletedSong("new", "S"), nullptr);
    {
        const qvtest::TFileSizeLimit full(kFull);
        ASSERT_TRUE(full.Set());
        EXPECT_FALSE(m_Categories->Flush());
        EXPECT_EQ(ChangedSince(before), std::vector<std::string>{});
        m_Categories.reset();  // the close, which tries the whole turn again
    }
    EXPECT_EQ(ChangedSince(before), std::vector<std::string>{});

    ASSERT_TRUE(ReopenStore());
    Open().Start();
    for (const char* path : {"我的音乐", "我的音乐/最近下载", "我的音乐/歌手/S"}) {
        SCOPED_TRACE(path);
        const TCategory* p = m_Categories->FindCategory(Gbk(path));
        ASSERT_NE(p, nullptr);
        const std::vector<std::string> songs = Songs(p);
        EXPECT_EQ(std::count(songs.begin(), songs.end(), "new"), 1);
    }
    EXPECT_EQ(m_Categories->FindCategory(Gbk("我的音乐"))->MIItems.size(), 301u);
    const std::vector<std::string> x = Songs(m_Categories->FindCategory(singerX));
    EXPECT_EQ(x.size(), 99u);
    EXPECT_EQ(std::count(x.begin(), x.end(), "s0"), 0);
}

// The second file of a turn cannot be written: none of the turn's files is
// replaced or deleted, every one is named as failed, and no temporary or
// note of the turn is left.
TEST_F(CategoryFilesTest, ATurnWhoseSecondFileFailsLeavesEveryFileAsItWas) {
    std::filesystem::create_directories(kitholm::NativePath(m_sDataDir));
    std::vector<std::string> names;
    for (char c : {'1', '2', '3', '4'}) {
        names.emplace_back(40, c);
        WriteFile(kitholm::NativePath(m_sDataDir) + names.back(), std::string("old ") + c);
    }
    const std::map<std::string, std::string> before = FolderFiles();
    TCMFileBatch batch(m_sDataDir);
    batch.Put(names[0], "new 1");
    batch.Put(names[1], std::string(16384, '2'));
    batch.Put(names[2], "new 3");
    batch.Delete(names[3]);
    std::vector<TCMFileFailure> failed;
    {
        const qvtest::TFileSizeLimit full(8192);
        ASSERT_TRUE(full.Set());
        EXPECT_FALSE(batch.Commit(&failed));
    }
    EXPECT_EQ(ChangedSince(before), std::vector<std::string>{});
    std::vector<std::string> failedNames;
    for (const TCMFileFailure& f : failed) {
        failedNames.push_back(f.Name);
        if (f.Name == names[1]) {
            EXPECT_EQ(f.Error, EFBIG);
        }
    }
    std::sort(failedNames.begin(), failedNames.end());
    EXPECT_EQ(failedNames, names);
}

// A song completes and the program ends at any step of the write that files
// it: before the turn, with the new lists written but not synced, synced,
// noted, half or wholly in place, or done. The lists of the turn change
// together, and after the restart the song is under 我的音乐 and its singer,
// the song before it keeps its place, and nothing of the write is left.
TEST_F(CategoryFilesTest, ASongThatCompletedIsInTheLibraryWheneverTheProgramEnds) {
    Open().Start();
    ASSERT_NE(CompletedSong("a", "X"), nullptr);
    ASSERT_TRUE(m_Categories->Flush());
    m_Categories.reset();
    const std::string note = kitholm::NativePath(m_sDataDir) + "CMCommit.dat";
    bool bPartlyInPlace = false;
    for (int nKillAt = 0; nKillAt < 40; ++nKillAt) {
        SCOPED_TRACE("killed before sync " + std::to_string(nKillAt));
        const std::string song = "b" + std::to_string(nKillAt),
                          singer = "S" + std::to_string(nKillAt);
        const qvtest::TKilledChild child = qvtest::RunKilledBeforeSync(
            nKillAt,
            [&] {
                if (!ReopenStore()) return false;
                Open().Start();
                return CompletedSong(song, singer) != nullptr;
            },
            [&] { m_Categories->Flush(); });
        ASSERT_TRUE(child.Ran) << child.Error;
        // Killed between two renames: the note is there with a temporary put
        // in place and the others not yet.
        if (std::filesystem::exists(note)) {
            for (const std::string& name : Leftovers()) {
                const size_t nTmp = name.find(".tmp");
                if (nTmp == std::string::npos || name.compare(0, nTmp, "CMCommit.dat") == 0)
                    continue;
                std::filesystem::rename(kitholm::NativePath(m_sDataDir) + name,
                                        kitholm::NativePath(m_sDataDir) + name.substr(0, nTmp));
                bPartlyInPlace = true;
                break;
            }
        }
        ASSERT_TRUE(ReopenStore());
        Open().Start();
        EXPECT_EQ(Songs(m_Categories->FindCategory(Gbk("我的音乐/歌手/X"))),
                  std::vector<std::string>{"a"});
        const TCategory* pSinger = m_Categories->FindCategory(Gbk("我的音乐/歌手/") + singer);
        ASSERT_NE(pSinger, nullptr);
        EXPECT_EQ(Songs(pSinger), std::vector<std::string>{song});
        const std::vector<std::string> mine = Songs(m_Categories->FindCategory(Gbk("我的音乐")));
        EXPECT_EQ(std::count(mine.begin(), mine.end(), song), 1);
        EXPECT_EQ(mine.front(), "a");
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        m_Categories.reset();
        if (!child.KilledAtSync) {
            // Four files and their note: each written and synced, the note put
            // in place, then the names made durable, before and after the note goes.
            EXPECT_EQ(child.Syncs, 8);
            break;
        }
    }
    EXPECT_TRUE(bPartlyInPlace);
}

namespace {

// Holds every sync until released, noting the threads that asked and how
// many are held now. Never destroyed: a writing thread that a close gave up
// on may still sync the folder when the process ends.
std::mutex& g_SyncLock = *new std::mutex;
std::condition_variable& g_SyncReleased = *new std::condition_variable;
bool g_bSyncHeld = false;
std::vector<std::thread::id>& g_SyncThreads = *new std::vector<std::thread::id>;
int g_nSyncsHeld = 0;

void HoldSync(int) {
    std::unique_lock<std::mutex> guard(g_SyncLock);
    g_SyncThreads.push_back(std::this_thread::get_id());
    ++g_nSyncsHeld;
    g_SyncReleased.wait_for(guard, qvtest::kLoadedBound, [] { return !g_bSyncHeld; });
    --g_nSyncsHeld;
}

// Under the lock: a writing thread a close gave up on may still be about.
void HoldSyncs() {
    {
        std::lock_guard<std::mutex> guard(g_SyncLock);
        g_bSyncHeld = true;
        g_SyncThreads.clear();
    }
    kitholm::SetSyncHook(HoldSync);
}

}  // namespace

// The idle turn's flush must not wait for the disk: a sync of a busy disk
// takes long, and the window would stand still meanwhile.
TEST_F(CategoryFilesTest, AFlushAtTheIdleTurnLeavesTheSyncToAThreadOfItsOwn) {
    Open().Start();
    ASSERT_TRUE(m_Categories->Flush());  // the new tree of a first start
    const std::string tree = m_sDataDir + "CMPersistent.dat";
    const std::string before = ReadFile(tree);
    HoldSyncs();
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "new"));
    EXPECT_TRUE(m_Categories->FlushAsync());
    EXPECT_FALSE(m_Categories->HasUnsavedChanges());
    // The sync is held, on another thread; until it ends the old tree stands whole.
    EXPECT_TRUE(qvtest::WaitUntil([] {
        std::lock_guard<std::mutex> guard(g_SyncLock);
        return !g_SyncThreads.empty();
    }));
    EXPECT_EQ(ReadFile(tree), before);
    {
        std::lock_guard<std::mutex> guard(g_SyncLock);
        for (const std::thread::id& id : g_SyncThreads) EXPECT_NE(id, std::this_thread::get_id());
        g_bSyncHeld = false;
    }
    g_SyncReleased.notify_all();
    ASSERT_TRUE(m_Categories->Flush());
    kitholm::SetSyncHook(nullptr);
    EXPECT_NE(ReadFile(tree), before);
    Open();
    EXPECT_NE(m_Categories->FindCategory(Gbk("我的播放列表/new")), nullptr);
}

// A disk that does not answer (a share gone, a stick pulled mid-write) must
// not hold the close, and the settings written after it, for ever.
TEST_F(CategoryFilesTest, TheCloseWaitsForAStuckDiskOnlyUpToItsBound) {
    Open().Start();
    ASSERT_TRUE(m_Categories->Flush());
    const std::string tree = m_sDataDir + "CMPersistent.dat";
    const std::string before = ReadFile(tree);
    HoldSyncs();
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "new"));
    EXPECT_TRUE(m_Categories->FlushAsync());
    ASSERT_TRUE(qvtest::WaitUntil([] {
        std::lock_guard<std::mutex> guard(g_SyncLock);
        return g_nSyncsHeld == 1;
    }));
    m_Categories->CloseWriteBound = std::chrono::milliseconds(50);
    qvtest::InstallLogCapture();
    m_Categories.reset();
    qvtest::RemoveLogCapture();
    {
        std::lock_guard<std::mutex> guard(g_SyncLock);
        EXPECT_EQ(g_nSyncsHeld, 1);
        g_bSyncHeld = false;
    }
    g_SyncReleased.notify_all();
    EXPECT_TRUE(qvtest::LogHas("(GUI) Category files in " + m_sDataDir +
                               " still being written after 50 ms; the close goes on without them "
                               "<TCategoryManager.Destroy>"));
    // The writing goes on behind the close and still puts the files in place.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return ReadFile(tree) != before; }));
    kitholm::SetSyncHook(nullptr);
}

// Two songs of the person's list are downloaded again and one completes,
// which changes the notes of the songs being downloaded again: the idle
// turn and the close leave their write to the writing thread, as they leave
// the lists', so a disk that is slow holds neither the window nor a close
// past its bound, and one that does not answer does not hold it for ever.
TEST_F(CategoryFilesTest, TheNotesOfSongsDownloadedAgainAreSyncedOffTheWindowsThread) {
    const std::string notes = m_sDataDir + "CMReDownload.dat";
    const auto names = [&notes](const TMetaInfo* ASong) {
        return ReadFile(notes).find(std::string(ASong->MIKey.begin(), ASong->MIKey.end())) !=
               std::string::npos;
    };
    const auto releaseSyncs = [] {
        {
            std::lock_guard<std::mutex> guard(g_SyncLock);
            g_bSyncHeld = false;
        }
        g_SyncReleased.notify_all();
    };
    for (const bool bClose : {false, true}) {
        SCOPED_TRACE(bClose ? "the close" : "the idle turn");
        const std::string name = bClose ? "Party2" : "Party1";
        const std::string party = Gbk("我的播放列表/") + name;
        Open().Start();
        ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), name));
        TMetaInfo* a = FinishedSong(bClose ? "a2" : "a1", "X");
        TMetaInfo* b = FinishedSong(bClose ? "b2" : "b1", "X");
        for (TMetaInfo* p : {a, b}) {
            m_Categories->AddMIToCategory(party, p->MIKey);
            p->ResetAllForReDownload();
            m_Categories->RemoveMIForReDownload(p->MIKey);
        }
        ASSERT_TRUE(m_Categories->Flush());
        ASSERT_TRUE(names(a) && names(b));
        HoldSyncs();
        // a completes.
        TMIAttachedFile* f = a->GetAttachedFile("SongDownloadURL");
        f->State = 2;
        WriteFile(kitholm::NativePath(f->GetLocalFileName()), "ID3");
        m_Categories->FileMetaInfo(a);
        if (bClose) {
            m_Categories->CloseWriteBound = std::chrono::milliseconds(50);
            qvtest::InstallLogCapture();
            m_Categories.reset();
            qvtest::RemoveLogCapture();
            EXPECT_TRUE(qvtest::LogHas("(GUI) Category files in " + m_sDataDir +
                                       " still being written after 50 ms; the close goes on "
                                       "without them <TCategoryManager.Destroy>"));
        } else {
            EXPECT_TRUE(m_Categories->FlushAsync());
        }
        // The writing thread is held at its sync; the notes on the disk are the old ones.
        ASSERT_TRUE(qvtest::WaitUntil([] {
            std::lock_guard<std::mutex> guard(g_SyncLock);
            return g_nSyncsHeld == 1;
        }));
        {
            std::lock_guard<std::mutex> guard(g_SyncLock);
            for (const std::thread::id& id : g_SyncThreads)
                EXPECT_NE(id, std::this_thread::get_id());
        }
        EXPECT_TRUE(names(a));
        releaseSyncs();
        // The write goes on and puts the new notes in place.
        EXPECT_TRUE(qvtest::WaitUntil([&] { return !names(a) && names(b); }));
        if (!bClose) {
            ASSERT_TRUE(m_Categories->Flush());
        }
        kitholm::SetSyncHook(nullptr);
        m_Categories.reset();
    }
}

// What an earlier version's cut write left at "<name>.new", a pipe or a link
// included, is never opened (a pipe held the writing thread, and with it the
// close, for good; a link sent the list to the link's target) and is gone
// after the next start.
TEST_F(CategoryFilesTest, APipeOrALinkAtATemporaryNameNeitherHoldsTheCloseNorTakesTheWrite) {
    Open().Start();
    FinishedSong("a", "X");
    ASSERT_TRUE(m_Categories->Flush());
    const std::string lists = Gbk("我的播放列表"), mine = lists + "/mine";
    ASSERT_TRUE(m_Categories->CreateCategory(lists, "mine"));
    m_Categories->AddMIToCategory(mine, KeyOf("a", "X"));
    const std::string tree = kitholm::NativePath(m_sDataDir + "CMPersistent.dat");
    const std::string list = kitholm::NativePath(ListFile(mine));
    const std::string outside = m_Dir / "outside";
    WriteFile(outside, "outside");
    ASSERT_EQ(::mkfifo((tree + ".new").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (list + ".new").c_str()), 0);
    m_Categories.reset();  // the close
    EXPECT_EQ(ReadFile(outside), "outside");
    for (const std::string& file : {tree, list}) {
        struct stat st {};
        EXPECT_TRUE(::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << file;
    }
    Open();
    for (const std::string& file : {tree, list})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file + ".new")))
            << file;
    EXPECT_EQ(ReadFile(outside), "outside");
    ASSERT_NE(m_Categories->FindCategory(mine), nullptr);
    EXPECT_EQ(Songs(m_Categories->FindCategory(mine)), std::vector<std::string>{"a"});
}

// Trees deeper than "CMPersistent.dat" keeps would be lost, whole, at the
// next start: neither templates nor the user make one.
TEST_F(CategoryFilesTest, NoCategoryIsMadeDeeperThanTheTreeFileKeeps) {
    auto Count = [this] {
        std::vector<std::string> paths;
        m_Categories->CategoriesByPath.GetKeys(&paths);
        return paths.size();
    };
    const size_t nDeepest = TCategoryManager::kMaxDepth + 1;
    // A chain of 300 templates, each the static child of the one before.
    std::string chain = "[System]\nRootNodeCount=1\nRootNode0=S0\n";
    for (int i = 0; i < 300; ++i)
        chain += "[S" + std::to_string(i) + "]\nNodeName=n\nCanOwnChildCategory=True\nStaticChildCount=1\n"
                 "StaticChild0=S" + std::to_string(i + 1) + "\n";
    UseTemplates(chain);
    qvtest::InstallLogCapture();
    Open();
    qvtest::RemoveLogCapture();
    EXPECT_EQ(Count(), nDeepest);
    std::string deepest = "n";
    for (size_t i = 1; i < nDeepest; ++i) deepest += "/n";
    ASSERT_NE(m_Categories->FindCategory(deepest), nullptr);
    EXPECT_EQ(m_Categories->FindCategory(deepest)->Depth, TCategoryManager::kMaxDepth);
    EXPECT_TRUE(qvtest::LogHas("(GUI) Category template [S201] not made under " + deepest +
                               ": the templates nest too deep <TCategoryManager.CreateCategoryFromTemplate>"));
    // The user cannot go deeper either, and the tree reads back whole.
    EXPECT_FALSE(m_Categories->CreateCategory(deepest, "u"));
    EXPECT_TRUE(m_Categories->CreateCategory(deepest.substr(0, deepest.size() - 2), "u"));
    ASSERT_TRUE(m_Categories->Flush());
    Open();
    EXPECT_TRUE(m_Categories->LoadedFromFile);
    EXPECT_EQ(Count(), nDeepest + 1);

    // Each section names the next two: the first reading goes down the chain,
    // so every section has its record, and the tree they describe has
    // Fibonacci(40) categories.
    std::string doubling = "[System]\nRootNodeCount=1\nRootNode0=L0\n";
    for (int i = 0; i < 40; ++i)
        doubling += "[L" + std::to_string(i) + "]\nNodeName=L" + std::to_string(i) +
                    "\nStaticChildCount=2\nStaticChild0=L" + std::to_string(i + 1) + "\nStaticChild1=L" +
                    std::to_string(i + 2) + "\n";
    UseTemplates(doubling);
    m_Categories.reset();
    std::filesystem::remove(m_sDataDir + "CMPersistent.dat");
    qvtest::InstallLogCapture();
    Open();
    qvtest::RemoveLogCapture();
    EXPECT_FALSE(m_Categories->LoadedFromFile);
    EXPECT_EQ(Count(), static_cast<size_t>(TCategoryAutoCfg::kMaxRecords) + 1);
    const std::vector<std::string> lines = qvtest::CapturedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& s) {
                                return s.find("the templates make too many categories "
                                              "<TCategoryManager.CreateCategoryFromTemplate>") != std::string::npos;
                            }),
              1);
}
