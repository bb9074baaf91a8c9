// The category manager over the shipped templates: filing, trimming, user
// lists, removal and the announcements.
#include "quaverly/category/TCategoryManager.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <algorithm>

#include "CategoryFixture.h"
#include "LogCapture.h"
#include "quaverly/mitask/TMIReDownloadBatch.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "support/FileSizeLimit.h"
#include "support/KillAtSync.h"
#include "support/TempDir.h"

namespace {

class CategoryManagerTest : public qvtest::CategoryTest {
protected:
    std::string Path(const char* AUtf8) { return Gbk(AUtf8); }
    std::string TimeStamp(int AMinute) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "20240501%02d%02d00", AMinute / 60, AMinute % 60);
        return sz;
    }

    // A finished song with another link to take, its record on the disk.
    TMetaInfo* FinishedWithTwoLinks(const std::string& AName) {
        TMetaInfo* p = FinishedSong(AName, "X", "", false);
        TMIAttachedFile* f = p->GetAttachedFile("SongDownloadURL");
        for (const std::string& sURL : {"http://h/" + AName + ".mp3", "http://h/" + AName + "2.mp3"}) {
            TMIAttachFileDPInfo dp;
            dp.URL = sURL;
            dp.Extension = "mp3";
            f->AddDP(dp);
        }
        if (!p->SaveToFile() || !m_Manager->RegisterMetaInfo(p)) return nullptr;
        return p;
    }

    // The home as it is now, put back after each killed run.
    static constexpr auto kCopying =
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
    void SaveHome(const qvtest::TempDir& ATo) { std::filesystem::copy(m_Dir.path(), ATo.path(), kCopying); }
    void RestoreHome(const qvtest::TempDir& AFrom) {
        m_Categories.reset();
        m_Manager.reset();
        for (const auto& e : std::filesystem::directory_iterator(m_Dir.path()))
            std::filesystem::remove_all(e);
        std::filesystem::copy(AFrom.path(), m_Dir.path(), kCopying);
    }
    // The child's start before its command: the store, the categories and
    // a task manager, as the program has them; false when AKey is missing.
    bool StartWithTasks(std::unique_ptr<TMITaskManager>& ATasks, const TMIKey& AKey,
                        TPrompter* APrompter = nullptr) {
        if (!ReopenStore()) return false;
        Open().Start();
        TMITaskManagerEnv env;
        env.DG.Prompter = APrompter;
        ATasks = std::make_unique<TMITaskManager>("CLIENT", 16, nullptr, 1, m_Dir.path(),
                                                  std::move(env));
        return m_Manager->GetMetaInfoByMIKey(AKey) != nullptr;
    }
};

}  // namespace

TEST_F(CategoryManagerTest, ShippedTemplatesGiveTheLibraryTree) {
    TCategoryManager& cm = Open();
    ASSERT_EQ(cm.Roots.size(), 3u);
    EXPECT_EQ(cm.Roots[0]->Name, Gbk("正在下载"));
    EXPECT_EQ(cm.Roots[2]->Name, Gbk("我的播放列表"));
    const TCategory* mine = cm.Roots[1];
    EXPECT_EQ(mine->Path, Gbk("我的音乐"));
    EXPECT_TRUE(mine->CanOwnMI && mine->KeptMIAfterDispatch && mine->DeleteMIInstance && mine->IsRoot);
    EXPECT_EQ(mine->AcceptRule->Text, "$M[AllMAttachedFileReady]=$C[B:True]");
    EXPECT_EQ(Names(mine), (std::vector<std::string>{Gbk("最近下载"), Gbk("歌手")}));
    EXPECT_EQ(cm.FindCategory(Gbk("我的音乐/最近下载"))->SpecialProperty, "KeepRecent50");
    const TCategory* singers = cm.FindCategory(Gbk("我的音乐/歌手"));
    ASSERT_EQ(singers->DynamicRules.size(), 1u);
    EXPECT_EQ(singers->DynamicRules[0]->ChildTemplate, "Singer");
    EXPECT_FALSE(singers->CanOwnMI);
    const TCategory* lists = cm.Roots[2];
    EXPECT_TRUE(lists->CanOwnChildCategory && lists->CanCreateChildCategoryManually && !lists->CanOwnMI);
    EXPECT_FALSE(cm.Roots[0]->CanOwnMI);
}

TEST_F(CategoryManagerTest, AFinishedSongLandsInMyMusicRecentAndItsSinger) {
    TCategoryManager& cm = Open();
    cm.Start();
    qvtest::TCMRecorder rec(&cm);
    FinishedSong("a", Gbk("周杰伦"));
    FinishedSong("b", Gbk("周杰伦"));
    FinishedSong("c", "NULL");
    AddSong("unfinished", "Y");
    const std::string singer = Gbk("我的音乐/歌手/周杰伦");
    EXPECT_EQ(Names(cm.FindCategory(Gbk("我的音乐/歌手"))), (std::vector<std::string>{Gbk("周杰伦"), Gbk("其他歌手")}));
    EXPECT_EQ(Songs(cm.FindCategory(singer)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Songs(cm.FindCategory(Gbk("我的音乐"))), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Songs(cm.FindCategory(Gbk("我的音乐/最近下载"))), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(std::count(rec.Lines.begin(), rec.Lines.end(), "+cat " + Gbk("我的音乐/歌手") + ">" + singer), 1);
    // Filed into the leaves first, then the category that keeps it.
    EXPECT_EQ(cm.CategoriesOfMI(KeyOf("a", Gbk("周杰伦"))),
              (std::vector<std::string>{Gbk("我的音乐/最近下载"), singer, Gbk("我的音乐")}));
    EXPECT_EQ(cm.FindFirstCategoryOfMI(KeyOf("a", Gbk("周杰伦")))->Path, Gbk("我的音乐/最近下载"));
    // Filing again adds nothing anywhere.
    const size_t nLines = rec.Lines.size();
    cm.FileMI(KeyOf("a", Gbk("周杰伦")));
    EXPECT_EQ(rec.Lines.size(), nLines);
    EXPECT_EQ(cm.CategoriesOfMI(KeyOf("a", Gbk("周杰伦"))).size(), 3u);
    EXPECT_TRUE(cm.CategoriesOfMI(KeyOf("unfinished", "Y")).empty());
}

TEST_F(CategoryManagerTest, TheFiftyFirstSongEvictsTheOldestAndSongsByHandDoNot) {
    TCategoryManager& cm = Open();
    cm.Start();
    const std::string recent = Gbk("我的音乐/最近下载");
    // Song 10 and song 20 are the oldest, equally old: song 10 goes first.
    for (int i = 0; i < 51; ++i)
        FinishedSong("s" + std::to_string(i), "X", TimeStamp(i == 10 || i == 20 ? 0 : 100 + i));
    std::vector<std::string> songs = Songs(cm.FindCategory(recent));
    EXPECT_EQ(songs.size(), 50u);
    EXPECT_EQ(std::count(songs.begin(), songs.end(), "s10"), 0);
    EXPECT_EQ(std::count(songs.begin(), songs.end(), "s20"), 1);
    EXPECT_EQ(cm.CategoriesOfMI(KeyOf("s10", "X")).size(), 2u);  // still in its singer's and in my music
    FinishedSong("s51", "Y");
    // The 52nd filed song evicts s20; two put in by hand stay above fifty.
    songs = Songs(cm.FindCategory(recent));
    EXPECT_EQ(std::count(songs.begin(), songs.end(), "s20"), 0);
    cm.AddMIToCategory(recent, KeyOf("s10", "X"));
    cm.AddMIToCategory(recent, KeyOf("s20", "X"));
    EXPECT_EQ(cm.FindCategory(recent)->MIItems.size(), 52u);
    EXPECT_DOUBLE_EQ(cm.FindCategory(recent)->MIItems.back().AddedTime, m_Now);
}

TEST_F(CategoryManagerTest, EmptyCategoriesGoUpwardsAsFarAsTheyMay) {
    UseTemplates("[System]\nRootNodeCount=1\nRootNode0=R\n[R]\nNodeName=R\nStaticChildCount=1\nStaticChild0=A\n"
                 "[A]\nNodeName=A\nRemoveIfEmpty=True\nStaticChildCount=1\nStaticChild0=B\n"
                 "[B]\nNodeName=B\nRemoveIfEmpty=True\nCanOwnMI=True\n");
    TCategoryManager& cm = Open();
    qvtest::TCMRecorder rec(&cm);
    const TMIKey key = FinishedSong("s", "X")->MIKey;
    cm.AddMIToCategory("R/A/B", key);
    cm.RemoveMIFromCategory("R/A/B", key);
    EXPECT_EQ(cm.FindCategory("R/A"), nullptr);
    EXPECT_EQ(cm.FindCategory("R/A/B"), nullptr);
    ASSERT_NE(cm.FindCategory("R"), nullptr);
    EXPECT_TRUE(cm.FindCategory("R")->Children.empty());
    const std::string k = MIKeyToHexStr(key).substr(0, 4);
    EXPECT_EQ(rec.Lines, (std::vector<std::string>{"+song R/A/B " + k, "-song R/A/B " + k, "-cat R/A>R/A/B",
                                                   "-cat R>R/A"}));
}

TEST_F(CategoryManagerTest, DeletingACategoryAnnouncesItsSongsThenItsCategoriesInPreOrder) {
    TCategoryManager& cm = Open();
    const std::string lists = Gbk("我的播放列表");
    const std::string l1 = lists + "/L1", l2 = l1 + "/L2", l3 = l1 + "/L3";
    ASSERT_TRUE(cm.CreateCategory(lists, "L1"));
    ASSERT_TRUE(cm.CreateCategory(l1, "L2"));
    ASSERT_TRUE(cm.CreateCategory(l1, "L3"));
    const TMIKey a = FinishedSong("a", "X")->MIKey, b = FinishedSong("b", "X")->MIKey, c = FinishedSong("c", "X")->MIKey;
    cm.AddMIToCategory(l1, a);
    cm.AddMIToCategory(l1, b);
    cm.AddMIToCategory(l2, c);
    qvtest::TCMRecorder rec(&cm);
    cm.DeleteCategory(l1);
    auto K = [](const TMIKey& k) { return MIKeyToHexStr(k).substr(0, 4); };
    EXPECT_EQ(rec.Lines, (std::vector<std::string>{"-song " + l1 + " " + K(a), "-song " + l1 + " " + K(b),
                                                   "-song " + l2 + " " + K(c), "-cat " + lists + ">" + l1,
                                                   "-cat " + l1 + ">" + l2, "-cat " + l1 + ">" + l3}));
    EXPECT_EQ(cm.FindCategory(l2), nullptr);
    EXPECT_TRUE(cm.CategoriesOfMI(c).empty());
    EXPECT_NE(cm.FindCategory(lists), nullptr);
}

TEST_F(CategoryManagerTest, UserCategoriesTakeSongsByHandWherePathsAreFree) {
    TCategoryManager& cm = Open();
    const std::string lists = Gbk("我的播放列表");
    EXPECT_FALSE(cm.CreateCategory(Gbk("我的音乐"), "x"));  // takes no child categories
    EXPECT_FALSE(cm.CreateCategory("nowhere", "x"));
    ASSERT_TRUE(cm.CreateCategory(lists, "a"));
    EXPECT_FALSE(cm.CreateCategory(lists, "a"));
    ASSERT_TRUE(cm.CreateCategory(lists + "/a", "b"));
    // "a/b" under the lists would be the path of b.
    EXPECT_FALSE(cm.CreateCategory(lists, "a/b"));
    ASSERT_TRUE(cm.CreateCategory("", "Mine"));
    EXPECT_FALSE(cm.CreateCategory("", "Mine"));
    const TCategory* p = cm.FindCategory(lists + "/a");
    EXPECT_TRUE(p->CanOwnMI && p->CanOwnChildCategory && p->DispatchToFirstChildOnly && p->CanBeDeletedManually &&
                !p->FromTemplate && !p->RemoveIfEmpty && !p->KeptMIAfterDispatch);
    EXPECT_TRUE(cm.FindCategory("Mine")->IsRoot);
    // A song put in by hand is never filed automatically, and leaves when destroyed
    // even though it never finished.
    cm.Start();
    TMetaInfo* pending = AddSong("pending", "Y");
    cm.AddMIToCategory(lists + "/a", pending->MIKey);
    cm.AddMIToCategory(lists, pending->MIKey);  // the root of the lists holds no songs
    EXPECT_EQ(cm.CategoriesOfMI(pending->MIKey), std::vector<std::string>{lists + "/a"});
    Music()->DestroyMetaInfoInstance(pending, false);
    EXPECT_TRUE(cm.FindCategory(lists + "/a")->MIItems.empty());
}

TEST_F(CategoryManagerTest, StartDropsSongsWhoseItemOrFileIsGone) {
    TCategoryManager& cm = Open();
    cm.Start();
    FinishedSong("kept", "X");
    TMetaInfo* noFile = FinishedSong("nofile", "Y");
    TMetaInfo* noItem = FinishedSong("noitem", "Z");
    ASSERT_TRUE(cm.Flush());
    std::filesystem::remove(kitholm::NativePath(noFile->GetAttachedFile("SongDownloadURL")->GetLocalFileName()));
    const TMIKey gone = noItem->MIKey;
    m_Categories.reset();
    // The store forgets the item without telling anyone (a store file lost).
    ASSERT_TRUE(m_Manager->UnregisterMetaInfo(noItem));
    noItem->HasMIKey = false;
    delete noItem;
    Open().Start();
    EXPECT_EQ(Songs(m_Categories->FindCategory(Gbk("我的音乐"))), std::vector<std::string>{"kept"});
    EXPECT_EQ(Names(m_Categories->FindCategory(Gbk("我的音乐/歌手"))), std::vector<std::string>{"X"});
    EXPECT_TRUE(m_Categories->CategoriesOfMI(gone).empty());
    EXPECT_TRUE(m_Categories->CategoriesOfMI(noFile->MIKey).empty());
}

// A music folder away for one start (a disk not mounted yet: gone, or its
// mount point left empty) tells nothing of its songs: each keeps every
// category, hand-made lists included, and has them when the disk is back.
TEST_F(CategoryManagerTest, AStartWhileTheMusicFolderIsAwayKeepsEverySongsCategories) {
    Open().Start();
    FinishedSong("a", "X");
    FinishedSong("b", "Y");
    const std::string party = Gbk("我的播放列表/Party");
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "Party"));
    m_Categories->AddMIToCategory(party, KeyOf("a", "X"));
    // In the order the files are read.
    auto CategoriesOfA = [this] {
        std::vector<std::string> paths = m_Categories->CategoriesOfMI(KeyOf("a", "X"));
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const std::vector<std::string> categoriesOfA = CategoriesOfA();
    ASSERT_EQ(categoriesOfA.size(), 4u);
    m_Categories.reset();
    const std::string folder = m_Dir / "songs", away = m_Dir / "songs.away";
    for (bool bMountPoint : {false, true}) {
        SCOPED_TRACE(bMountPoint ? "empty mount point" : "folder gone");
        std::filesystem::rename(folder, away);
        if (bMountPoint) std::filesystem::create_directory(folder);
        qvtest::InstallLogCapture();
        Open().Start();
        qvtest::RemoveLogCapture();
        EXPECT_EQ(CategoriesOfA(), categoriesOfA);
        EXPECT_EQ(m_Categories->CategoriesOfMI(KeyOf("b", "Y")).size(), 3u);
        EXPECT_TRUE(qvtest::LogHas("(GUI) Folder " + folder +
                                   "/ is missing or empty: its 2 songs not found there keep their categories "
                                   "<TCategoryManager.Start>"));
        m_Categories.reset();
        std::filesystem::remove(folder);
        std::filesystem::rename(away, folder);
        Open().Start();
        EXPECT_EQ(Songs(m_Categories->FindCategory(party)), std::vector<std::string>{"a"});
        EXPECT_EQ(CategoriesOfA(), categoriesOfA);
        m_Categories.reset();
    }
}

TEST_F(CategoryManagerTest, ReorderingMovesSongsAndIsSaved) {
    TCategoryManager& cm = Open();
    ASSERT_TRUE(cm.CreateCategory("", "L"));
    std::vector<TMIKey> k;
    for (const char* s : {"a", "b", "c", "d", "e"}) {
        k.push_back(FinishedSong(s, "X")->MIKey);
        cm.AddMIToCategory("L", k.back());
    }
    TCategory* p = cm.FindCategory("L");
    auto T = [&](int i) { return MIKeyToHexStr(k[i]); };
    EXPECT_FALSE(p->MoveMIUp(k[0]));
    EXPECT_FALSE(p->MoveMIDown(k[4]));
    EXPECT_TRUE(p->MoveMIDown(k[0]));                                  // b a c d e
    EXPECT_TRUE(p->MoveMIToIndex(k[3], 0));                             // d b a c e
    EXPECT_FALSE(p->MoveMIToIndex(k[1], 2));                            // only upwards
    EXPECT_TRUE(p->MoveMIToEnd(k[3], 1));                               // b a c d e
    EXPECT_FALSE(p->MoveMIToEnd(k[3], 1));
    EXPECT_EQ(Songs(p), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    EXPECT_TRUE(p->MoveMIs(T(0), {T(3), T(4)}));                        // b d e a c
    EXPECT_EQ(Songs(p), (std::vector<std::string>{"b", "d", "e", "a", "c"}));
    EXPECT_TRUE(p->MoveMIs(T(2), {T(1), T(3)}));                        // e a c b d
    EXPECT_EQ(Songs(p), (std::vector<std::string>{"e", "a", "c", "b", "d"}));
    EXPECT_FALSE(p->MoveMIs(T(2), {T(0), T(1)}));                       // target between them
    EXPECT_FALSE(p->MoveMIs(T(2), {T(2)}));
    EXPECT_EQ(p->IndexOfMI(k[2]), 3);
    ASSERT_TRUE(cm.Flush());
    Open();
    EXPECT_EQ(Songs(m_Categories->FindCategory("L")), (std::vector<std::string>{"e", "a", "c", "b", "d"}));
}

TEST_F(CategoryManagerTest, CategoryNamesAreInThePinyinIndexWhileTheyLive) {
    TPYFastSearchManager index;
    TCategoryManager& cm = Open(&index);
    cm.Start();
    FinishedSong("a", "Zed");
    TPYSearchItemResultList found;
    index.Search("ZE", found);
    ASSERT_EQ(found.GetCount(), 1);
    EXPECT_EQ(found.GetItem(0)->Object, cm.FindCategory(Gbk("我的音乐/歌手/Zed")));
    EXPECT_EQ(found.GetItem(0)->Kind, kPYLibraryCategory);
    index.Search("W", found);  // 我的音乐, 我的播放列表
    EXPECT_EQ(found.GetCount(), 2);
    cm.RemoveMIFromAllCategories(KeyOf("a", "Zed"));
    index.Search("ZE", found);
    EXPECT_EQ(found.GetCount(), 0);
    m_Categories.reset();
    index.Search("W", found);
    EXPECT_EQ(found.GetCount(), 0);
}

TEST_F(CategoryManagerTest, FillTreeViewCaptionsRootsByPathAndChildrenByName) {
    struct TSink : TCMTreeSink {
        void* AddNode(void* AParent, const std::string& ACaption, TCategory*) override {
            Lines.push_back((AParent != nullptr ? *static_cast<std::string*>(AParent) + " > " : std::string()) + ACaption);
            Nodes.push_back(std::make_unique<std::string>(Lines.back()));
            return Nodes.back().get();
        }
        std::vector<std::string> Lines;
        std::vector<std::unique_ptr<std::string>> Nodes;
    } sink;
    Open().FillTreeView(sink);
    EXPECT_EQ(sink.Lines, (std::vector<std::string>{Gbk("正在下载"), Gbk("我的音乐"), Gbk("我的音乐 > 最近下载"),
                                                    Gbk("我的音乐 > 歌手"), Gbk("我的播放列表")}));
}

// A song downloaded again leaves the template categories and keeps its place
// in the user's list, through a start while it has no file; it is filed
// again when it completes. Its mark ends with the download or the song: a
// later loss of its file, or its destroy, takes it out of the list.
TEST_F(CategoryManagerTest, ASongDownloadedAgainKeepsItsPlaceInTheUsersListsUntilItCompletes) {
    const std::string party = Gbk("我的播放列表/Party");
    TCategoryManager& cm = Open();
    cm.Start();
    ASSERT_TRUE(cm.CreateCategory(Gbk("我的播放列表"), "Party"));
    TMetaInfo* a = FinishedSong("a", "X");
    TMetaInfo* b = FinishedSong("b", "X");
    for (TMetaInfo* p : {b, a}) cm.AddMIToCategory(party, p->MIKey);
    const std::string reDownloads = m_sDataDir + "CMReDownload.dat";
    const std::vector<std::string> filed = cm.CategoriesOfMI(a->MIKey);
    ASSERT_EQ(filed.size(), 4u);
    auto again = [&](TMetaInfo* AItem) {
        AItem->ResetAllForReDownload();
        m_Categories->RemoveMIForReDownload(AItem->MIKey);
    };
    auto restart = [&] {
        ASSERT_TRUE(m_Categories->Flush());
        Open().Start();
    };

    again(a);
    EXPECT_EQ(cm.CategoriesOfMI(a->MIKey), std::vector<std::string>{party});
    restart();
    EXPECT_EQ(m_Categories->CategoriesOfMI(a->MIKey), std::vector<std::string>{party});
    EXPECT_TRUE(std::filesystem::exists(reDownloads));

    // Completed: filed again, still second in the list.
    TMIAttachedFile* f = a->GetAttachedFile("SongDownloadURL");
    f->State = 2;
    qvtest::WriteFile(kitholm::NativePath(f->GetLocalFileName()), "ID3");
    m_Categories->FileMetaInfo(a);
    std::vector<std::string> now = m_Categories->CategoriesOfMI(a->MIKey);
    std::sort(now.begin(), now.end());
    std::vector<std::string> expected = filed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
    EXPECT_EQ(Songs(m_Categories->FindCategory(party)), (std::vector<std::string>{"b", "a"}));
    restart();
    EXPECT_FALSE(std::filesystem::exists(reDownloads));
    // Its file lost afterwards: the list lets it go at the next start.
    std::filesystem::remove(kitholm::NativePath(f->GetLocalFileName()));
    f->State = 0;
    restart();
    EXPECT_TRUE(m_Categories->CategoriesOfMI(a->MIKey).empty());

    // Destroyed while it downloads again: gone from the list, not noted.
    again(b);
    EXPECT_EQ(m_Categories->CategoriesOfMI(b->MIKey), std::vector<std::string>{party});
    const TMIKey keyB = b->MIKey;
    Music()->DestroyMetaInfoInstance(b, true);
    EXPECT_TRUE(m_Categories->CategoriesOfMI(keyB).empty());
    ASSERT_TRUE(m_Categories->Flush());
    EXPECT_FALSE(std::filesystem::exists(reDownloads));
}

// A song of a user's list downloaded again (from its row, or as a wrong item
// with another link to take), and the program ended at any step of the reset
// or of the idle turn after it: after the restart the list holds the song in
// its place; the library's own categories hold it while its file is there.
TEST_F(CategoryManagerTest, ASongDownloadedAgainKeepsItsPlaceInTheUsersListWheneverTheProgramEnds) {
    const std::string party = Gbk("我的播放列表/Party");
    Open().Start();
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "Party"));
    TMetaInfo* b = FinishedWithTwoLinks("b");
    TMetaInfo* a = CompletedSong("a", "X");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, nullptr);
    for (TMetaInfo* p : {b, a}) m_Categories->AddMIToCategory(party, p->MIKey);
    const TMIKey keyB = b->MIKey;
    const std::string fileB = kitholm::NativePath(b->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
    ASSERT_TRUE(m_Categories->Flush());
    m_Categories.reset();
    qvtest::TempDir saved;
    ASSERT_TRUE(saved.ok());
    SaveHome(saved);

    std::unique_ptr<TMITaskManager> tasks;
    for (bool bWrong : {false, true}) {
        for (int nKillAt = 0; nKillAt < 40; ++nKillAt) {
            SCOPED_TRACE(std::string(bWrong ? "wrong item" : "again") + ", killed before sync " +
                         std::to_string(nKillAt));
            const qvtest::TKilledChild child = qvtest::RunKilledBeforeSync(
                nKillAt,
                [&] { return StartWithTasks(tasks, keyB); },
                [&] {
                    tasks->ResetForReDownload(m_Manager->GetMetaInfoByMIKey(keyB), bWrong);
                    m_Categories->Flush();
                });
            ASSERT_TRUE(child.Ran) << child.Error;
            ASSERT_TRUE(ReopenStore());
            Open().Start();
            EXPECT_EQ(Songs(m_Categories->FindCategory(party)),
                      (std::vector<std::string>{"b", "a"}));
            const std::vector<std::string> mine =
                Songs(m_Categories->FindCategory(Gbk("我的音乐")));
            EXPECT_EQ(std::count(mine.begin(), mine.end(), "b"),
                      std::filesystem::exists(fileB) ? 1 : 0);
            EXPECT_EQ(Leftovers(), std::vector<std::string>{});
            RestoreHome(saved);
            if (!child.KilledAtSync) break;
        }
    }
    ASSERT_TRUE(ReopenStore());
}

// Songs of a user's list downloaded again by one command, noted together
// before the first reset, one of them left as it was (as a song whose task
// is busy is): the program ended at any step of the command or of the idle
// turn after it keeps the list whole and in order, the song left keeps its
// file and every category, and once the command is over the notes name only
// the songs that are downloading.
TEST_F(CategoryManagerTest, SongsDownloadedAgainByOneCommandKeepTheirPlacesWheneverTheProgramEnds) {
    const std::string party = Gbk("我的播放列表/Party");
    Open().Start();
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "Party"));
    TMetaInfo* b = FinishedWithTwoLinks("b");
    TMetaInfo* c = FinishedWithTwoLinks("c");
    TMetaInfo* k = CompletedSong("k", "X");
    TMetaInfo* a = CompletedSong("a", "X");
    for (TMetaInfo* p : {b, c, k, a}) {
        ASSERT_NE(p, nullptr);
        m_Categories->AddMIToCategory(party, p->MIKey);
    }
    const std::vector<TMIKey> again{b->MIKey, c->MIKey};
    const TMIKey keyK = k->MIKey;
    const std::string fileK = kitholm::NativePath(k->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
    // The order a song entered its categories is the load's after a restart.
    auto filedSet = [&](const TMIKey& AKey) {
        std::vector<std::string> v = m_Categories->CategoriesOfMI(AKey);
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<std::string> filedK = filedSet(keyK);
    ASSERT_EQ(filedK.size(), 4u);
    ASSERT_TRUE(m_Categories->Flush());
    m_Categories.reset();
    qvtest::TempDir saved;
    ASSERT_TRUE(saved.ok());
    SaveHome(saved);
    auto notedOnDisk = [&](const TMIKey& AKey) {
        std::ifstream in(kitholm::NativePath(m_sDataDir + "CMReDownload.dat"), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return bytes.find(std::string(AKey.begin(), AKey.end())) != std::string::npos;
    };

    std::unique_ptr<TMITaskManager> tasks;
    for (int nKillAt = 0; nKillAt < 40; ++nKillAt) {
        SCOPED_TRACE("killed before sync " + std::to_string(nKillAt));
        const qvtest::TKilledChild child = qvtest::RunKilledBeforeSync(
            nKillAt,
            [&] { return StartWithTasks(tasks, keyK); },
            [&] {
                std::vector<TMetaInfo*> items;
                for (const TMIKey& key : {again[0], again[1], keyK})
                    items.push_back(m_Manager->GetMetaInfoByMIKey(key));
                {
                    const TMIReDownloadBatch batch(items, tasks.get());
                    for (const TMIKey& key : again)
                        tasks->ResetForReDownload(m_Manager->GetMetaInfoByMIKey(key), false);
                }
                m_Categories->Flush();
            });
        ASSERT_TRUE(child.Ran) << child.Error;
        if (!child.KilledAtSync) {
            for (const TMIKey& key : again) EXPECT_TRUE(notedOnDisk(key));
            EXPECT_FALSE(notedOnDisk(keyK)) << "the song left as it was";
        }
        ASSERT_TRUE(ReopenStore());
        Open().Start();
        EXPECT_EQ(Songs(m_Categories->FindCategory(party)),
                  (std::vector<std::string>{"b", "c", "k", "a"}));
        EXPECT_TRUE(std::filesystem::exists(fileK));
        EXPECT_EQ(filedSet(keyK), filedK);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        RestoreHome(saved);
        if (!child.KilledAtSync) break;
    }
    ASSERT_TRUE(ReopenStore());
}

// The note that keeps a song of the person's list there while it downloads
// again cannot be written (a full disk): the song is not reset, the person
// is told (once for a command of several songs), and a program ended right
// after keeps the song's file and its place in the list. A song of the
// command that is in no list of the person's needs no note and is reset.
TEST_F(CategoryManagerTest, ASongWhoseNoteCannotBeWrittenIsNotDownloadedAgainAndThePersonIsTold) {
    const std::string party = Gbk("我的播放列表/Party");
    Open().Start();
    ASSERT_TRUE(m_Categories->CreateCategory(Gbk("我的播放列表"), "Party"));
    TMetaInfo* b = FinishedWithTwoLinks("b");
    TMetaInfo* c = FinishedWithTwoLinks("c");
    TMetaInfo* k = FinishedWithTwoLinks("k");
    TMetaInfo* a = CompletedSong("a", "X");
    for (TMetaInfo* p : {b, c, k, a}) ASSERT_NE(p, nullptr);
    for (TMetaInfo* p : {b, c, a}) m_Categories->AddMIToCategory(party, p->MIKey);
    const TMIKey keyB = b->MIKey, keyC = c->MIKey, keyK = k->MIKey;
    auto fileOf = [](TMetaInfo* AItem) {
        return kitholm::NativePath(AItem->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
    };
    const std::string fileB = fileOf(b), fileC = fileOf(c), fileK = fileOf(k);
    ASSERT_TRUE(m_Categories->Flush());
    m_Categories.reset();
    qvtest::TempDir saved;
    ASSERT_TRUE(saved.ok());
    SaveHome(saved);
    const std::string prompts = m_Dir / "prompts";
    const std::string caption = Gbk("重新下载提示 - 换一个听听");
    const std::string one =
        Gbk("由于无法在磁盘上记录这首歌曲的重新下载（磁盘可能已满或没有响应），为保留它在您播放列表"
            "中的位置，我们没有重新下载它，并保留了您当前的文件!");
    const std::string two =
        Gbk("由于无法在磁盘上记录这2首歌曲的重新下载（磁盘可能已满或没有响应），为保留它们在您播放"
            "列表中的位置，我们没有重新下载它们，并保留了它们现有的文件!");
    std::unique_ptr<TMITaskManager> tasks;
    const struct {
        const char* Name;
        std::function<void()> Command;
        std::string Told;
        bool ResetsK;
    } cases[] = {
        {"row", [&] { tasks->ResetForReDownload(m_Manager->GetMetaInfoByMIKey(keyB), false); }, one,
         false},
        {"wrong item",
         [&] { tasks->ResetForReDownload(m_Manager->GetMetaInfoByMIKey(keyB), true); }, one, false},
        {"several rows",
         [&] {
             std::vector<TMetaInfo*> items;
             for (const TMIKey& key : {keyB, keyC, keyK})
                 items.push_back(m_Manager->GetMetaInfoByMIKey(key));
             const TMIReDownloadBatch batch(items, tasks.get());
             for (TMetaInfo* p : items) tasks->ResetForReDownload(p, false);
         },
         two, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        TScriptedPrompter prompter;
        const qvtest::TKilledChild child = qvtest::RunKilledBeforeSync(
            1000, [&] { return StartWithTasks(tasks, keyB, &prompter); },
            [&] {
                {
                    // Not even the notes of one song fit.
                    const qvtest::TFileSizeLimit full(32);
                    if (full.Set()) t.Command();
                }
                std::string told;
                for (const TScriptedPrompter::TPrompt& p : prompter.Prompts())
                    told += p.Text + "|" + p.Caption + "|" + std::to_string(p.Flags) + "\n";
                qvtest::WriteFile(prompts, told);
            });
        ASSERT_TRUE(child.Ran) << child.Error;
        EXPECT_EQ(qvtest::ReadFile(prompts),
                  t.Told + "|" + caption + "|" + std::to_string(MB_OK | MB_ICONWARNING) + "\n");
        EXPECT_TRUE(std::filesystem::exists(fileB));
        EXPECT_TRUE(std::filesystem::exists(fileC));
        EXPECT_EQ(std::filesystem::exists(fileK), !t.ResetsK);
        ASSERT_TRUE(ReopenStore());
        Open().Start();
        EXPECT_EQ(Songs(m_Categories->FindCategory(party)),
                  (std::vector<std::string>{"b", "c", "a"}));
        const std::vector<std::string> mine = Songs(m_Categories->FindCategory(Gbk("我的音乐")));
        for (const char* song : {"b", "c"})
            EXPECT_EQ(std::count(mine.begin(), mine.end(), song), 1);
        RestoreHome(saved);
    }
    ASSERT_TRUE(ReopenStore());
}
