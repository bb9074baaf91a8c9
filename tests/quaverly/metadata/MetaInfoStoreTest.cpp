#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MetadataFixture.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/TLocDirSnapshot.h"
#include "support/GbkNames.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;
using StoreTest = MetadataTest;

TEST_F(StoreTest, NamesSongAndLyricFiles) {
    struct Case {
        int32_t nameRule, dirRule;
        std::string song, singer;
        std::string dir, file;  // dir relative to the download folder; "-" when not placed
    } cases[] = {
        {1, 0, "A/B", "C", "", "A2fB_C"},
        {0, 1, "S", "AC/DC", "AC/", "AC2fDC_S"},
        {2, 0, "S", "X", "", "S"},
        {0, 1, "S", "NULL", "\xC6\xE4\xCB\xFB\xB8\xE8\xCA\xD6/",
         "\xC6\xE4\xCB\xFB\xB8\xE8\xCA\xD6_S"},
        {0, 0, "S", "", "-", ""},
        {2, 1, "..", "..", "2e2e/", "2e2e"},  // no name climbs out of the folder
        {7, 0, "a:b", "x", "", "x_a3ab"},
    };
    for (const Case& c : cases) {
        m_Settings.NameRule = c.nameRule;
        m_Settings.DirRule = c.dirRule;
        std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
        item->SetPropValue("SongName", c.song);
        item->SetPropValue("SingerName", c.singer);
        TMIAttachedFile* song = Music()->CreateAttachedFile(item.get(), "SongDownloadURL");
        if (c.dir == "-") {
            EXPECT_EQ(song, nullptr);
            EXPECT_EQ(item->GetAttachedFileCount(), 0);
            continue;
        }
        ASSERT_NE(song, nullptr) << c.song;
        EXPECT_EQ(song->FileName, c.file);
        EXPECT_EQ(song->LocalDir, m_Settings.Folder0 + "/" + c.dir);
        TMIAttachedFile* lyric = Music()->CreateAttachedFile(item.get(), "LyricDownloadURL");
        // ".." + ".lrc" is a name of its own, no longer dots only.
        EXPECT_EQ(lyric->FileName, c.file == "2e2e" ? "...lrc" : c.file + ".lrc");
        EXPECT_EQ(Music()->CreateAttachedFile(item.get(), "Other"), nullptr);
    }
}

TEST_F(StoreTest, SavedItemsLoadIdenticallyInAFreshManager) {
    m_Manager->DropIncomplete = false;
    TMetaInfo* item = AddSong("\xB8\xE8", "\xB8\xE8\xCA\xD6");
    ASSERT_NE(item, nullptr);
    item->SetPropValue("DiscName", std::string(300, 'd'));
    item->SetPropValue("SongDownloadURL", "http://h/a.mp3");
    item->SetPropUploaded("DiscName", true);
    TMIAttachedFile* f = Music()->CreateAttachedFile(item, "SongDownloadURL");
    ASSERT_NE(f, nullptr);
    f->FileSize = 0xC0000000u;  // above 2 GiB: stored with tag 0x13
    f->Progress = 30;
    f->State = 1;
    TMIAttachFileDPInfo dp;
    dp.URL = "http://h/a.mp3";
    dp.Extension = "mp3";
    dp.SizeKB = 3 << 20;
    dp.Uploaded = true;
    f->AddDP(dp);
    item->NotifyUpdated();
    std::string file = item->GetMIFileName();
    EXPECT_EQ(file, m_Dir.path() + "/music/LocDir1/" + item->MIKeyText + ".mfd");
    ASSERT_TRUE(fs::exists(file));
    std::string key = item->MIKeyText;

    auto fresh = NewManager();
    ASSERT_TRUE(fresh->Open());
    TMetaInfo* back = fresh->GetMetaInfoByMIKeyText(key);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Values, item->Values);
    EXPECT_EQ(back->Uploaded, item->Uploaded);
    EXPECT_EQ(back->MIKey, item->MIKey);
    EXPECT_DOUBLE_EQ(back->SaveDate, item->SaveDate);
    ASSERT_EQ(back->GetAttachedFileCount(), 1);
    TMIAttachedFile* g = back->GetAttachedFile("songdownloadurl");
    EXPECT_EQ(g->FileName, f->FileName);
    EXPECT_EQ(g->LocalDir, f->LocalDir);
    EXPECT_EQ(g->FileSize, 0xC0000000u);
    EXPECT_EQ(g->Progress, 30);
    EXPECT_EQ(g->State, 1);
    ASSERT_EQ(g->GetDPCount(), 1);
    EXPECT_EQ(g->GetDP(0)->Extension, "mp3");
    EXPECT_EQ(g->GetDP(0)->SizeKB, 3u << 20);
    EXPECT_TRUE(g->GetDP(0)->Uploaded);
    // The file beside the record holds nothing else: no temporary is left.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(m_Dir / "music/LocDir1"), fs::directory_iterator()),
        1);
}

// Songs and singers whose names hold a character with '\' or '|' as its
// second byte: each file is named "<singer>_<song>" in its singer's folder,
// found there by the next load, and deleted there.
TEST_F(StoreTest, NamesWithASeparatorAsSecondByteAreFiledUnderTheirSingerWhole) {
    m_Settings.DirRule = 1;
    const std::vector<std::string>& names = SecondByteSeparatorNames();
    std::vector<std::string> keys;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& song = names[i];
        const std::string& singer = names[(i + 1) % names.size()];
        SCOPED_TRACE(kitholm::GbkToUtf8(singer + "_" + song));
        TMetaInfo* item = AddSong(song, singer);
        ASSERT_NE(item, nullptr);
        item->SetPropValue("SongDownloadURL", "http://h/" + std::to_string(i) + ".mp3");
        TMIAttachedFile* f = Music()->CreateAttachedFile(item, "SongDownloadURL");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->FileName, singer + "_" + song);
        EXPECT_EQ(f->LocalDir, m_Settings.Folder0 + "/" + singer + "/");
        f->FileName += ".mp3";
        MakeDirectoryPath(f->LocalDir);
        ASSERT_TRUE(kitholm::WriteFileAtomic(f->GetLocalFileName(), "ID3", 3));
        EXPECT_TRUE(fs::exists(kitholm::GbkToUtf8(m_Settings.Folder0 + "/" + singer + "/" + singer +
                                                  "_" + song + ".mp3")));
        f->FileSize = 3;
        f->Progress = 100;
        f->State = 2;
        item->NotifyUpdated();
        keys.push_back(item->MIKeyText);
    }

    auto fresh = NewManager();
    ASSERT_TRUE(fresh->Open());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& singer = names[(i + 1) % names.size()];
        SCOPED_TRACE(kitholm::GbkToUtf8(singer + "_" + names[i]));
        TMetaInfo* back = fresh->GetMetaInfoByMIKeyText(keys[i]);
        ASSERT_NE(back, nullptr);
        TMIAttachedFile* g = back->GetAttachedFile("SongDownloadURL");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->LocalDir, m_Settings.Folder0 + "/" + singer + "/");
        EXPECT_EQ(g->FileName, singer + "_" + names[i] + ".mp3");
        EXPECT_EQ(g->State, 2);
        const std::string file = g->GetLocalFileName();
        g->DestroyFileOnDisk();
        EXPECT_FALSE(kitholm::FileExists(file));
    }
}

// A raw version-N record of song A by B, with the given property entries.
std::string Record(int32_t AVersion, const TMIKey& AKey,
                   const std::vector<std::pair<std::string, std::string>>& AProps,
                   int32_t ACount = -1) {
    TMIWriter w;
    w.WriteInteger(AVersion);
    if (AVersion >= 2) w.WriteDateTime(40000.5);
    w.WriteBytes(AKey.data(), AKey.size());
    w.WriteInteger(ACount >= 0 ? ACount : static_cast<int32_t>(AProps.size()));
    for (const auto& p : AProps) {
        w.WriteString(p.first);
        w.WriteString(p.second);
        if (AVersion >= 2) w.WriteBoolean(true);
    }
    return w.Data();
}

TEST_F(StoreTest, ReadsRecordsByTheirVersion) {
    TMIKey key{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({"A", "B"}, key));
    std::vector<std::pair<std::string, std::string>> props = {
        {"SongName", "A"},
        {"Mood", "x"},
        {"SingerName", "B"},
        {"SongDownloadURL", "http://h/cur.mp3"}};
    // Version 2 with an unknown property: skipped, the rest read.
    {
        TMIWriter w;
        w.WriteInteger(1);
        w.WriteString("SongDownloadURL");
        w.WriteString("B_A.mp3");
        w.WriteString(m_Dir.path());
        w.WriteSize(10);
        w.WriteInteger(5);
        w.WriteInteger(1);
        w.WriteInteger(1);
        w.WriteString("http://h/other");
        w.WriteString("*");
        w.WriteSize(0);
        w.WriteBoolean(false);
        std::string data = Record(2, key, props) + w.Data();
        std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
        TMIReader r(data.data(), data.size());
        ASSERT_TRUE(item->LoadFromReader(r));
        ASSERT_TRUE(item->LoadAttachedFilesFromReader(r));
        EXPECT_EQ(item->GetPropValue("SingerName"), "B");
        EXPECT_TRUE(item->IsPropUploaded("SingerName"));
        EXPECT_EQ(item->GetAttachedFile("SongDownloadURL")->GetDP(0)->URL, "http://h/other");
        EXPECT_EQ(r.Remaining(), 0u);
        item->HasMIKey = false;
    }
    // Too many entries: refused.
    {
        std::string data = Record(2, key, props, 11);
        std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
        TMIReader r(data.data(), data.size());
        EXPECT_FALSE(item->LoadFromReader(r));
        item->HasMIKey = false;
    }
    // Version 1: the current URL first, then the stored URLs with extension "*".
    {
        WriteFile(m_Dir / "B_A.mp3", std::string(1025, 'x'));
        TMIWriter w;
        w.WriteInteger(1);
        w.WriteString("SongDownloadURL");
        w.WriteString("B_A.mp3");
        w.WriteString(m_Dir.path());
        w.WriteSize(1025);
        w.WriteInteger(100);
        w.WriteInteger(2);
        w.WriteInteger(2);
        w.WriteString("http://h/u1");
        w.WriteString("http://h/cur.mp3");
        std::vector<std::pair<std::string, std::string>> v1 = {props[0], props[2], props[3]};
        std::string data = Record(1, key, v1) + w.Data();
        std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
        TMIReader r(data.data(), data.size());
        ASSERT_TRUE(item->LoadFromReader(r));
        ASSERT_TRUE(item->LoadAttachedFilesFromReader(r));
        TMIAttachedFile* f = item->GetAttachedFile("SongDownloadURL");
        ASSERT_EQ(f->GetDPCount(), 3);
        EXPECT_EQ(f->GetDP(0)->URL, "http://h/cur.mp3");
        EXPECT_EQ(f->GetDP(0)->Extension, "mp3");
        EXPECT_EQ(f->GetDP(0)->SizeKB, 2u);
        EXPECT_EQ(f->GetDP(1)->URL, "http://h/u1");
        EXPECT_EQ(f->GetDP(2)->URL, "http://h/cur.mp3");
        EXPECT_EQ(f->GetDP(2)->Extension, "*");
        EXPECT_EQ(f->State, 2);
        item->HasMIKey = false;
    }
}

// Writes a record for song AName by B into LocDir<ADir>, returning its key text.
// Without AURL the song lacks a mandatory value: every load drops it.
std::string PlantRecord(TMetaInfoDefine* ADefine, const std::string& AStore, int ADir,
                        const std::string& AName, const std::string& ATail,
                        const std::string& AURL = "u") {
    TMIKey key{};
    ADefine->CalcMIKeyFromValues({AName, "B"}, key);
    std::string dir = AStore + "LocDir" + std::to_string(ADir);
    fs::create_directories(dir);
    std::string text = MIKeyToHexStr(key);
    WriteFile(
        dir + "/" + text + ".mfd",
        Record(2, key, {{"SongName", AName}, {"SingerName", "B"}, {"SongDownloadURL", AURL}}) +
            ATail);
    return text;
}

struct TProgress : TMetaInfoManagerContext {
    using TMetaInfoManagerContext::TMetaInfoManagerContext;
    std::vector<int> Percents;
    bool DetachOnce = false;
    void OnLoadProgress(TMetaInfoDefine*, int32_t, uint16_t APercent) override {
        Percents.push_back(APercent);
        if (DetachOnce) {
            DetachOnce = false;
            DetachFromManager();
        }
    }
};

std::string SongTail(const std::string& ADir, const std::string& AFile, int AState) {
    TMIWriter w;
    w.WriteInteger(1);
    w.WriteString("SongDownloadURL");
    w.WriteString(AFile);
    w.WriteString(ADir);
    w.WriteSize(4);
    w.WriteInteger(AState == 2 ? 100 : 50);
    w.WriteInteger(AState);
    w.WriteInteger(0);
    return w.Data();
}

TEST_F(StoreTest, LoadReportsProgressAndSkipsCorruptFiles) {
    std::string store = Music()->GetMIStoreDir();
    for (int i = 0; i < 8; ++i)
        PlantRecord(Music(), store, 1, "S" + std::to_string(i), SongTail("", "", 1));
    // A corrupt record: skipped, left on disk; the ninth key keeps percentages of eight.
    auto fresh = NewManager();
    TProgress first(fresh.get()), second(fresh.get());
    first.AttachToManager();
    second.AttachToManager();
    first.DetachOnce = true;
    ASSERT_TRUE(fresh->Open());
    EXPECT_EQ(second.Percents, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100, 100}));
    EXPECT_EQ(first.Percents, (std::vector<int>{0}));
    EXPECT_EQ(fresh->MetaInfoList.Count, 8);

    std::string corrupt = PlantRecord(Music(), store, 2, "Bad", "");
    WriteFile(store + "LocDir2/" + corrupt + ".mfd", "\x02\x02\x11\x01");
    std::string refused = PlantRecord(Music(), store, 2, "Refused", "");
    {
        TMIKey key{};
        HexStrToMIKey(refused, key);
        WriteFile(store + "LocDir2/" + refused + ".mfd", Record(2, key, {{"SongName", "x"}}, 99));
    }
    auto again = NewManager();
    ASSERT_TRUE(again->Open());
    EXPECT_EQ(again->MetaInfoList.Count, 8);
    EXPECT_TRUE(fs::exists(store + "LocDir2/" + corrupt + ".mfd"));
    EXPECT_TRUE(fs::exists(store + "LocDir2/" + refused + ".mfd"));
}

// An observer indexes what it hears of: an item the store does not hold,
// such as a twin of a registered key, would be left in its index once freed.
TEST_F(StoreTest, UpdatesAreToldToObserversOfTheRegisteredItemOnly) {
    struct TUpdates : TMetaInfoManagerContext {
        using TMetaInfoManagerContext::TMetaInfoManagerContext;
        std::vector<TMetaInfo*> Items;
        void AfterMetaInfoUpdated(TMetaInfo* AItem) override { Items.push_back(AItem); }
    } updates(m_Manager.get());
    updates.AttachToManager();
    TMetaInfo* item = AddSong("S", "B");
    ASSERT_NE(item, nullptr);
    item->NotifyUpdated();
    std::unique_ptr<TMetaInfo> twin(Music()->CreateMetaInfo());
    twin->SetPropValue("SongName", "S");
    twin->SetPropValue("SingerName", "B");
    twin->SetMIKey(item->MIKey);
    twin->NotifyUpdated();
    twin->HasMIKey = false;
    EXPECT_EQ(updates.Items, std::vector<TMetaInfo*>{item});
}

TEST_F(StoreTest, LoadTakesRegularFilesAndLinksToThemOnly) {
    std::string store = Music()->GetMIStoreDir();
    PlantRecord(Music(), store, 1, "Plain", SongTail("", "", 1));
    // A record reached through a link, and names that are no record files:
    // a folder, a dangling link, a link to a folder, a pipe.
    const std::string linked = PlantRecord(Music(), store, 7, "Linked", SongTail("", "", 1));
    fs::rename(store + "LocDir7/" + linked + ".mfd", m_Dir / "outside.mfd");
    fs::remove(store + "LocDir7");
    fs::create_symlink(m_Dir / "outside.mfd", store + "LocDir1/" + linked + ".mfd");
    TMIKey key{};
    Music()->CalcMIKeyFromValues({"Folder", "B"}, key);
    fs::create_directories(store + "LocDir1/" + MIKeyToHexStr(key) + ".mfd");
    Music()->CalcMIKeyFromValues({"Dangling", "B"}, key);
    fs::create_symlink(m_Dir / "missing.mfd", store + "LocDir1/" + MIKeyToHexStr(key) + ".mfd");
    Music()->CalcMIKeyFromValues({"FolderLink", "B"}, key);
    fs::create_directory_symlink(store + "LocDir1", store + "LocDir1/" + MIKeyToHexStr(key) + ".mfd");
    Music()->CalcMIKeyFromValues({"Pipe", "B"}, key);
    ASSERT_EQ(::mkfifo((store + "LocDir1/" + MIKeyToHexStr(key) + ".mfd").c_str(), 0600), 0);

    auto fresh = NewManager();
    ASSERT_TRUE(fresh->Open());
    EXPECT_EQ(fresh->MetaInfoList.Count, 2);
    EXPECT_NE(fresh->GetMetaInfoByMIKeyText(linked), nullptr);
}

TEST_F(StoreTest, FolderListingsFindTheFilesLookUpsFind) {
    const std::string songs = m_Settings.Folder0 + "/", other = m_Dir / "other/";
    fs::create_directories(songs);
    fs::create_directories(other);
    WriteFile(songs + "here.mp3", "m");
    WriteFile(other + "there.mp3", "m");
    fs::create_symlink(songs + "here.mp3", songs + "linked.mp3");
    fs::create_symlink(songs + "missing.mp3", songs + "dangling.mp3");
    fs::create_directories(songs + "folder.mp3");
    // Lyrics beside a song, under each name a lyric may have.
    WriteFile(songs + "Lyr1.lrc", "[00:01]a");
    WriteFile(songs + "Lyr2_B.lrc", "[00:01]b");
    WriteFile(songs + "B_Lyr3.lrc", "[00:01]c");
    fs::create_directories(songs + "LyrDir.lrc");
    fs::create_symlink(songs + "Lyr1.lrc", songs + "LyrLink.lrc");
    struct TCase {
        const char* Song;
        std::string Dir;
        const char* File;
        int State;  // after the load
        const char* Lyric;
    };
    const std::vector<TCase> cases = {
        {"Here", songs, "here.mp3", 2, ""},          {"Gone", songs, "gone.mp3", 0, ""},
        {"Linked", songs, "linked.mp3", 2, ""},      {"Dangling", songs, "dangling.mp3", 0, ""},
        {"Folder", songs, "folder.mp3", 0, ""},      {"There", other, "there.mp3", 2, ""},
        {"NoDir", m_Dir / "none/", "here.mp3", 0, ""}, {"Lyr1", songs, "here.mp3", 2, "Lyr1.lrc"},
        {"Lyr2", songs, "here.mp3", 2, "Lyr2_B.lrc"}, {"Lyr3", songs, "here.mp3", 2, "B_Lyr3.lrc"},
        {"LyrDir", songs, "here.mp3", 2, ""},        {"LyrLink", songs, "here.mp3", 2, "LyrLink.lrc"},
    };
    const std::string store = Music()->GetMIStoreDir();
    // Each load rewrites the records it completes, so each starts afresh.
    auto load = [&](bool AListing) {
        fs::remove_all(store);
        for (const TCase& c : cases)
            PlantRecord(Music(), store, 1, c.Song, SongTail(c.Dir, c.File, 2));
        auto fresh = NewManager();
        fresh->ListFoldersAtLoad = AListing;
        EXPECT_TRUE(fresh->Open());
        EXPECT_EQ(fresh->LoadListing, nullptr);
        std::vector<std::string> seen;
        for (const TCase& c : cases) {
            TMIKey key{};
            Music()->CalcMIKeyFromValues({c.Song, "B"}, key);
            TMetaInfo* item = fresh->GetMetaInfoByMIKey(key);
            EXPECT_NE(item, nullptr) << c.Song;
            if (item == nullptr) continue;
            TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
            const std::string sLyric = lyric != nullptr && lyric->State == 2 ? lyric->FileName : "";
            const int nState = item->GetAttachedFile("SongDownloadURL")->State;
            EXPECT_EQ(nState, c.State) << c.Song << (AListing ? " listed" : " looked up");
            EXPECT_EQ(sLyric, c.Lyric) << c.Song << (AListing ? " listed" : " looked up");
            seen.push_back(std::to_string(nState) + sLyric);
        }
        // The start's later checks may take a file the load listed, and
        // nothing else, until the listing is forgotten.
        for (const TCase& c : cases)
            EXPECT_EQ(fresh->ListedAtLoad(c.Dir + c.File), AListing && c.State == 2) << c.Song;
        WriteFile(songs + "later.mp3", "m");
        EXPECT_FALSE(fresh->ListedAtLoad(songs + "later.mp3"));
        fs::remove(songs + "later.mp3");
        fresh->ForgetLoadListing();
        EXPECT_FALSE(fresh->ListedAtLoad(songs + "here.mp3"));
        return seen;
    };
    EXPECT_EQ(load(true), load(false));
}

// The songs a load drops lose their files only once every song is read, and
// only the files no song it keeps names: whichever folder is read first, and
// whether the folders are listed or each file looked up.
TEST_F(StoreTest, ASongDroppedAtLoadDeletesOnlyTheFilesNoKeptSongNames) {
    const std::string songs = m_Settings.Folder0 + "/";
    const std::string store = Music()->GetMIStoreDir();
    for (bool listing : {true, false})
        for (auto [dropDir, keepDir] : {std::pair{1, 2}, std::pair{2, 1}}) {
            SCOPED_TRACE(std::to_string(listing) + " " + std::to_string(dropDir));
            fs::remove_all(store);
            fs::create_directories(songs);
            WriteFile(songs + "shared.mp3", "m");
            WriteFile(songs + "alone.mp3", "a");
            PlantRecord(Music(), store, dropDir, "DroppedShared", SongTail(songs, "shared.mp3", 2),
                        "");
            PlantRecord(Music(), store, dropDir, "DroppedAlone", SongTail(songs, "alone.mp3", 2),
                        "");
            const std::string kept =
                PlantRecord(Music(), store, keepDir, "Kept", SongTail(songs, "shared.mp3", 2));
            auto fresh = NewManager();
            fresh->ListFoldersAtLoad = listing;
            EXPECT_TRUE(fresh->Open());
            TMetaInfo* item = fresh->GetMetaInfoByMIKeyText(kept);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->GetAttachedFile("SongDownloadURL")->State, 2);
            EXPECT_EQ(fresh->MetaInfoList.Count, 1);
            EXPECT_TRUE(fs::exists(songs + "shared.mp3"));
            EXPECT_FALSE(fs::exists(songs + "alone.mp3"));
            EXPECT_FALSE(fresh->ListedAtLoad(songs + "alone.mp3"));
        }
}

TEST_F(StoreTest, DropIncompleteDropsASongStillDownloading) {
    std::string store = Music()->GetMIStoreDir();
    std::string songs = m_Settings.Folder0 + "/";
    fs::create_directories(songs);
    WriteFile(songs + "B_Done.mp3", "done");
    WriteFile(songs + "B_Part", "part");
    std::string done = PlantRecord(Music(), store, 1, "Done", SongTail(songs, "B_Done.mp3", 2));
    std::string part = PlantRecord(Music(), store, 1, "Part", SongTail(songs, "B_Part", 1));
    auto fresh = NewManager();
    fresh->DropIncomplete = true;
    ASSERT_TRUE(fresh->Open());
    EXPECT_NE(fresh->GetMetaInfoByMIKeyText(done), nullptr);
    EXPECT_EQ(fresh->GetMetaInfoByMIKeyText(part), nullptr);
    EXPECT_FALSE(fs::exists(store + "LocDir1/" + part + ".mfd"));
    // An unfinished download never wrote its final name: only what the
    // download left goes, with its seed.
    EXPECT_TRUE(fs::exists(songs + "B_Part"));
    EXPECT_EQ(m_Host.SeedFiles, std::vector<std::string>{"u"});
    EXPECT_TRUE(fs::exists(songs + "B_Done.mp3"));
}

TEST_F(StoreTest, DeletesOnlyInsideTheLibraryFolders) {
    std::string outside = m_Dir / "precious.txt";
    WriteFile(outside, "keep");
    fs::create_directories(m_Settings.Folder0);
    struct Case {
        std::string dir, name;
        bool deleted;
    } cases[] = {
        {m_Dir.path(), "precious.txt", false},
        {m_Settings.Folder0 + "/..", "precious.txt", false},
        {m_Settings.Folder0, "../precious.txt", false},
        {m_Settings.Folder0, "mine.mp3", true},
    };
    for (const Case& c : cases) {
        WriteFile(m_Settings.Folder0 + "/mine.mp3", "x");
        std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
        TMIAttachedFile* f = item->AddAttachedFile("SongDownloadURL");
        f->LocalDir = c.dir;
        f->FileName = c.name;
        f->State = 2;
        f->DestroyFileOnDisk();
        EXPECT_EQ(f->State, 0);
        EXPECT_TRUE(fs::exists(outside));
        EXPECT_EQ(fs::exists(m_Settings.Folder0 + "/mine.mp3"), !c.deleted)
            << c.dir << " " << c.name;
    }
}

TEST_F(StoreTest, MusicItemsAtLoadAndSave) {
    std::string songs = m_Settings.Folder0 + "/";
    fs::create_directories(songs);
    std::string store = Music()->GetMIStoreDir();
    // File names reach the disk as UTF-8.
    std::string gbkName = "\xB8\xE8\xCA\xD6_\xB8\xE8";  // 歌手_歌
    WriteFile(songs + "\xE6\xAD\x8C\xE6\x89\x8B_\xE6\xAD\x8C.flac", "music");
    WriteFile(songs + "\xE6\xAD\x8C_\xE6\xAD\x8C\xE6\x89\x8B.lrc", "[00:01]la");  // song_singer.lrc
    TMIKey key{};
    Music()->CalcMIKeyFromValues({"\xB8\xE8", "\xB8\xE8\xCA\xD6"}, key);
    std::string text = MIKeyToHexStr(key);
    fs::create_directories(store + "LocDir1");
    WriteFile(store + "LocDir1/" + text + ".mfd", Record(2, key,
                                                         {{"SongName", "\xB8\xE8"},
                                                          {"SingerName", "\xB8\xE8\xCA\xD6"},
                                                          {"SongDownloadURL", "u"}}) +
                                                      SongTail(songs, gbkName + ".flac", 2));
    auto fresh = NewManager();
    ASSERT_TRUE(fresh->Open());
    auto* item = static_cast<TMIMusic*>(fresh->GetMetaInfoByMIKeyText(text));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetPropValue("FileFormat"), "FLAC");
    EXPECT_EQ(item->GetPropValue("AccessTimes"), "0");
    EXPECT_EQ(item->GetPropValue("CreateTime").size(), 14u);
    TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
    ASSERT_NE(lyric, nullptr);
    EXPECT_EQ(lyric->State, 2);
    EXPECT_EQ(lyric->Progress, 100);
    EXPECT_EQ(lyric->FileName, "\xB8\xE8_\xB8\xE8\xCA\xD6.lrc");
    EXPECT_EQ(lyric->FileSize, 9u);
    // A save sets "FileFormat" only from an extension of two to four characters.
    item->SetPropValue("FileFormat", "");
    item->NotifyUpdated();
    EXPECT_EQ(item->GetPropValue("FileFormat"), "");
    TMIAttachedFile* song = item->GetAttachedFile("SongDownloadURL");
    WriteFile(songs + "x.mp3", "m");
    song->FileName = "x.mp3";
    item->IncAccessTimes();
    EXPECT_EQ(item->GetPropValue("FileFormat"), "MP3");
    EXPECT_EQ(item->GetPropValue("AccessTimes"), "1");
    item->SetPropValue("AccessTimes", "many");
    item->IncAccessTimes();
    EXPECT_EQ(item->GetPropValue("AccessTimes"), "many");
    // A finished song whose file went away reads back as not started.
    fs::remove(songs + "x.mp3");
    auto third = NewManager();
    ASSERT_TRUE(third->Open());
    TMIAttachedFile* gone = third->GetMetaInfoByMIKeyText(text)->GetAttachedFile("SongDownloadURL");
    EXPECT_EQ(gone->State, 0);
    EXPECT_EQ(gone->Progress, 0);
}

// A lyric the program did not download for a song (found beside it by its
// name, or recorded by another song too) stays when the song goes, at this
// start and the next; a lyric it downloaded goes with its song.
TEST_F(StoreTest, ALyricFoundByItsNameStaysWhenItsSongsGo) {
    const std::string songs = m_Settings.Folder0 + "/";
    fs::create_directories(songs);
    auto plant = [&](const std::string& ASong, const std::string& ASinger,
                     const std::string& ALyric, uint8_t AState, const std::string& AURL) {
        TMIMusic* item = AddSong(ASong, ASinger);
        item->SetPropValue("SongDownloadURL", "http://h/" + ASong + ASinger + ".mp3");
        TMIAttachedFile* song = item->AddAttachedFile("SongDownloadURL");
        song->LocalDir = songs;
        song->FileName = ASong + "_" + ASinger + ".mp3";
        song->State = 2;
        WriteFile(songs + song->FileName, "music");
        if (!ALyric.empty()) {
            item->SetPropValue("LyricDownloadURL", AURL);
            TMIAttachedFile* lyric = item->AddAttachedFile("LyricDownloadURL");
            lyric->LocalDir = songs;
            lyric->FileName = ALyric;
            lyric->State = AState;
        }
        item->NotifyUpdated();
        return item->GetMIKeyText();
    };
    WriteFile(songs + "Hello.lrc", "[00:01]placed");
    WriteFile(songs + "Solo.lrc", "[00:01]placed");
    WriteFile(songs + "Bye_Z.lrc", "[00:01]downloaded");
    const std::string x = plant("Hello", "X", "", 0, "");
    // As older records hold a lyric found by its name: finished, with no link.
    const std::string y = plant("Hello", "Y", "Hello.lrc", 2, "");
    // A lyric still to download, which the person's file stands in for.
    const std::string w = plant("Solo", "W", "W_Solo.lrc", 0, "http://h/solo.lrc");
    const std::string z = plant("Bye", "Z", "Bye_Z.lrc", 2, "http://h/bye.lrc");
    auto lyricState = [](TMetaInfoManager& AStore, const std::string& AKey) {
        TMetaInfo* item = AStore.GetMetaInfoByMIKeyText(AKey);
        TMIAttachedFile* lyric = item ? item->GetAttachedFile("LyricDownloadURL") : nullptr;
        return lyric ? static_cast<int>(lyric->State) : -1;
    };
    auto destroy = [](TMetaInfoManager& AStore, const std::string& AKey) {
        TMetaInfo* item = AStore.GetMetaInfoByMIKeyText(AKey);
        if (item != nullptr) item->Define->DestroyMetaInfoInstance(item, true);
        return item != nullptr;
    };
    {
        auto first = NewManager();
        ASSERT_TRUE(first->Open());
        for (const std::string& key : {x, y, w, z}) EXPECT_EQ(lyricState(*first, key), 2);
        ASSERT_TRUE(destroy(*first, x));
        EXPECT_FALSE(fs::exists(songs + "Hello_X.mp3"));
        EXPECT_TRUE(fs::exists(songs + "Hello.lrc"));
        EXPECT_EQ(lyricState(*first, y), 2);
        ASSERT_TRUE(destroy(*first, z));
        EXPECT_FALSE(fs::exists(songs + "Bye_Z.mp3"));
        EXPECT_FALSE(fs::exists(songs + "Bye_Z.lrc"));
    }
    auto second = NewManager();
    ASSERT_TRUE(second->Open());
    EXPECT_EQ(lyricState(*second, w), 2);
    ASSERT_TRUE(destroy(*second, y));
    ASSERT_TRUE(destroy(*second, w));
    EXPECT_TRUE(fs::exists(songs + "Hello.lrc"));
    EXPECT_TRUE(fs::exists(songs + "Solo.lrc"));
}

// Two records that name one file (as two downloads of one name could make
// them): the file goes with the last of the songs, not the first.
TEST_F(StoreTest, AFileTwoSongsNameGoesOnlyWithTheLastOfThem) {
    const std::string songs = m_Settings.Folder0 + "/";
    fs::create_directories(songs);
    WriteFile(songs + "Hello.mp3", "music");
    std::vector<TMetaInfo*> items;
    for (const char* singer : {"AC", "AC/DC"}) {
        TMetaInfo* item = AddSong("Hello", singer);
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = songs;
        // The other spelt with '\' and in capitals: taken for the same file, as
        // a drive that ignores case takes it.
        file->FileName = items.empty() ? "Hello.mp3" : "HELLO.mp3";
        if (!items.empty()) file->LocalDir = m_Settings.Folder0 + "\\.";
        file->State = 2;
        items.push_back(item);
    }
    Music()->DestroyMetaInfoInstance(items[0], true);
    EXPECT_TRUE(fs::exists(songs + "Hello.mp3"));
    items[1]->GetAttachedFile("SongDownloadURL")->FileName = "Hello.mp3";
    Music()->DestroyMetaInfoInstance(items[1], true);
    EXPECT_FALSE(fs::exists(songs + "Hello.mp3"));
}

// Whether another record names a file comes from the store's index of the
// files its songs name: every change of a registered song's files (renamed,
// moved, added, removed, copied over, the song destroyed, loaded at a start)
// reaches it, folders and names compared as the deletes compare them.
TEST_F(StoreTest, TheFilesOtherSongsNameStayRightThroughEveryChangeOfTheirFiles) {
    const std::string songs = m_Settings.Folder0 + "/", other = m_Settings.Folder0 + "/Other/";
    TMetaInfo* a = AddSong("A", "X");
    TMetaInfo* asker = AddSong("B", "X");
    auto named = [&](const std::string& AFolder, const std::string& AName) {
        return m_Manager->AnyOtherRecordNames(asker, AFolder, AName);
    };
    TMIAttachedFile* file = a->AddAttachedFile("SongDownloadURL");
    file->LocalDir = songs;
    file->FileName = "Hello.mp3";
    // '\', a doubled separator, "." and capitals: the same folder and file.
    EXPECT_TRUE(named(m_Settings.Folder0 + "\\.", "HELLO.MP3"));
    EXPECT_FALSE(m_Manager->AnyOtherRecordNames(a, songs, "Hello.mp3"));
    EXPECT_FALSE(named(songs + "sub/", "Hello.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(songs + "hello.mp3"), 1);
    file->FileName = "Bye.mp3";
    EXPECT_FALSE(named(songs, "Hello.mp3"));
    EXPECT_TRUE(named(songs, "Bye.mp3"));
    file->LocalDir = other;
    EXPECT_FALSE(named(songs, "Bye.mp3"));
    EXPECT_TRUE(named(other, "bye.MP3"));
    // A name that reaches into a folder is asked as it stands; counting by
    // path is then left to whoever asks.
    file->FileName = "sub/Bye.mp3";
    EXPECT_TRUE(named(other, "sub/Bye.mp3"));
    EXPECT_FALSE(named(other + "sub/", "Bye.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(other + "x.mp3"), -1);
    a->RemoveAttachedFile("SongDownloadURL");
    EXPECT_FALSE(named(other, "sub/Bye.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(other + "x.mp3"), 0);
    // Names whose characters differ only in a second byte's case are two.
    for (const auto& [small, capital] : SecondByteCaseTwins()) {
        TMIAttachedFile* lyric = a->AddAttachedFile("LyricDownloadURL");
        lyric->LocalDir = songs;
        lyric->FileName = small;
        EXPECT_TRUE(named(songs, small));
        EXPECT_FALSE(named(songs, capital)) << small;
        a->RemoveAttachedFile("LyricDownloadURL");
    }
    // A song that is not registered names nothing.
    TLooseItem loose = LooseSong(Music(), "C", "X");
    TMIAttachedFile* looseFile = loose->AddAttachedFile("SongDownloadURL");
    looseFile->LocalDir = songs;
    looseFile->FileName = "Loose.mp3";
    EXPECT_FALSE(named(songs, "Loose.mp3"));
    // Two songs naming one file: counted twice, and once when one goes.
    TMetaInfo* twin = AddSong("D", "X");
    twin->SetPropValue("SongDownloadURL", "http://h/d.mp3");
    for (TMetaInfo* item : {a, twin}) {
        TMIAttachedFile* song = item->AddAttachedFile("SongDownloadURL");
        song->LocalDir = songs;
        song->FileName = item == a ? "Loose.mp3" : "LOOSE.mp3";
        item->NotifyUpdated();
    }
    EXPECT_EQ(m_Manager->RecordsNaming(songs + "Loose.mp3"), 2);
    Music()->DestroyMetaInfoInstance(a, false);
    EXPECT_EQ(m_Manager->RecordsNaming(songs + "Loose.mp3"), 1);
    // A start: the loaded songs' files count, and only those.
    auto fresh = NewManager();
    fresh->BackupLibEnabled = false;
    ASSERT_TRUE(fresh->Open());
    EXPECT_TRUE(fresh->AnyOtherRecordNames(nullptr, songs, "loose.mp3"));
    EXPECT_EQ(fresh->RecordsNaming(songs + "Loose.mp3"), 1);
    Music()->DestroyMetaInfoInstance(twin, false);
    EXPECT_FALSE(named(songs, "Loose.mp3"));
    // A file moved to its folder spelt otherwise, renamed, and gone: the
    // folder answers under every spelling, and none once its last file left.
    const std::string otherSpelt = m_Settings.Folder0 + "\\OTHER\\.";
    TMIAttachedFile* moved = asker->AddAttachedFile("SongDownloadURL");
    moved->LocalDir = other;
    moved->FileName = "e.mp3";
    moved->LocalDir = otherSpelt;
    EXPECT_TRUE(m_Manager->AnyOtherRecordNames(nullptr, other, "E.mp3"));
    moved->FileName = "f.mp3";
    EXPECT_FALSE(m_Manager->AnyOtherRecordNames(nullptr, otherSpelt, "e.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(other + "F.mp3"), 1);
    moved->LocalDir = other;
    EXPECT_TRUE(m_Manager->AnyOtherRecordNames(nullptr, otherSpelt, "f.mp3"));
    asker->RemoveAttachedFile("SongDownloadURL");
    EXPECT_FALSE(m_Manager->AnyOtherRecordNames(nullptr, otherSpelt, "f.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(other + "f.mp3"), 0);
}

// While a load registers songs their files go into the index only at its
// end, yet every question asked meanwhile is answered from every song
// registered so far, and a song's files renamed or the song destroyed before
// the end leave the index as they stand at the end.
TEST_F(StoreTest, TheIndexOfFilesIsWholeAtEveryQuestionDuringALoad) {
    const std::string songs = m_Settings.Folder0 + "/";
    auto withFile = [&](const char* ASong, const char* AName) {
        TMetaInfo* item = AddSong(ASong, "X");
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = songs;
        file->FileName = AName;
        return item;
    };
    TMetaInfo* before = withFile("Before", "before.mp3");
    m_Manager->RecordedFiles.BeginLoad();
    TMetaInfo* renamed = withFile("Renamed", "old.mp3");
    TMetaInfo* gone = withFile("Gone", "gone.mp3");
    EXPECT_TRUE(m_Manager->AnyOtherRecordNames(nullptr, songs, "OLD.mp3"));
    EXPECT_EQ(m_Manager->RecordsNaming(songs + "before.mp3"), 1);
    renamed->GetAttachedFile("SongDownloadURL")->FileName = "new.mp3";
    TMetaInfo* later = withFile("Later", "later.mp3");
    later->GetAttachedFile("SongDownloadURL")->FileName = "later2.mp3";
    Music()->DestroyMetaInfoInstance(withFile("Waiting", "waiting.mp3"), false);
    Music()->DestroyMetaInfoInstance(gone, false);
    m_Manager->RecordedFiles.EndLoad();
    for (const auto& [name, count] :
         std::vector<std::pair<std::string, int32_t>>{{"before.mp3", 1},
                                                      {"old.mp3", 0},
                                                      {"new.mp3", 1},
                                                      {"gone.mp3", 0},
                                                      {"later.mp3", 0},
                                                      {"later2.mp3", 1},
                                                      {"waiting.mp3", 0}}) {
        EXPECT_EQ(m_Manager->RecordsNaming(songs + name), count) << name;
    }
    Music()->DestroyMetaInfoInstance(later, false);
    EXPECT_EQ(m_Manager->RecordsNaming(songs + "later2.mp3"), 0);
    EXPECT_FALSE(m_Manager->AnyOtherRecordNames(before, songs, "before.mp3"));
}

// A song stored with the singer unknown ("NULL") and again with its singer:
// both registered, so both are there after a restart, whichever of their
// files the folders list first (each in a folder of its own, the two
// folders then swapped).
TEST_F(StoreTest, TheSongOfTheUnknownSingerLoadsBesideItsSingersInEitherListingOrder) {
    for (bool swapped : {false, true}) {
        const std::string work = m_Dir / (swapped ? "swapped" : "kept");
        auto open = [&] {
            auto store = std::make_unique<TMetaInfoManager>(work, &m_Host, &m_Settings);
            store->MaxFilesPerLocDir = 1;
            store->BackupLibEnabled = false;
            EXPECT_TRUE(store->Open());
            return store;
        };
        std::map<std::string, std::string> singerOf;
        {
            auto store = open();
            TMetaInfoDefine* music = store->GetMetaInfoDefine("MI_Music");
            for (const char* singer : {"NULL", "Beatles"}) {
                TMIKey key{};
                music->CalcMIKeyFromValues({"Yesterday", singer}, key);
                TMetaInfo* item = music->CreateMetaInfoWithMIKey(
                    key, {"SongName=Yesterday", std::string("SingerName=") + singer});
                ASSERT_NE(item, nullptr);
                item->SetPropValue("SongDownloadURL", "http://h/y.mp3");
                item->NotifyUpdated();
                singerOf[item->MIKeyText] = singer;
            }
            ASSERT_EQ(store->MetaInfoList.Count, 2);
        }
        const std::string folders = work + "/music/";
        if (swapped) {
            fs::rename(folders + "LocDir1", folders + "LocDir0");
            fs::rename(folders + "LocDir2", folders + "LocDir1");
            fs::rename(folders + "LocDir0", folders + "LocDir2");
        }
        for (int start = 0; start < 2; ++start) {
            auto store = open();
            EXPECT_EQ(store->MetaInfoList.Count, 2) << swapped;
            for (const auto& [key, singer] : singerOf) {
                TMetaInfo* item = store->GetMetaInfoByMIKeyText(key);
                ASSERT_NE(item, nullptr) << singer << swapped;
                EXPECT_EQ(item->GetPropValue("SingerName"), singer);
            }
        }
    }
}

TEST_F(StoreTest, AllocatesFolders) {
    struct Case {
        std::vector<uint32_t> counts;
        size_t expected;  // index into the folders, or the new one at the end
    } cases[] = {{{0, 5000, 4999, 12, 12}, 0},
                 {{3, 5000, 12, 12}, 0},
                 {{20, 5000, 12, 12}, 2},
                 {{5000, 5000}, 2}};
    for (const Case& c : cases) {
        Music()->ClearLocDirs();
        for (size_t i = 0; i < c.counts.size(); ++i) Music()->AllocLocDir()->FileCount = 5000;
        for (size_t i = 0; i < c.counts.size(); ++i) Music()->LocDirs[i]->FileCount = c.counts[i];
        TMetaInfoLocDir* dir = Music()->AllocLocDir();
        ASSERT_LT(c.expected, Music()->LocDirs.size());
        EXPECT_EQ(dir, Music()->LocDirs[c.expected].get());
    }
    EXPECT_EQ(Music()->LocDirs.back()->Path, Music()->GetMIStoreDir() + "LocDir3");

    // LocDir2 and LocDir10 on disk, both full: the next is LocDir11.
    std::string store = Music()->GetMIStoreDir();
    fs::create_directories(store + "LocDir2");
    fs::create_directories(store + "LocDir10");
    fs::create_directories(store + "LocDirX");
    std::vector<std::string> keys;
    Music()->RestoreAllLocDirs(keys);
    ASSERT_EQ(Music()->LocDirs.size(), 2u);
    for (auto& d : Music()->LocDirs) d->FileCount = 5000;
    EXPECT_EQ(Music()->AllocLocDir()->Path, store + "LocDir11");
}

// Everything a start makes of a song, by key.
std::map<std::string, std::string> Describe(TMetaInfoManager& AStore) {
    std::map<std::string, std::string> out;
    for (TMetaInfoListItem* p = AStore.MetaInfoList.Head; p != nullptr; p = p->Next) {
        TMetaInfo* item = p->Item;
        std::string& s = out[item->GetMIKeyText()];
        for (size_t i = 0; i < item->Values.size(); ++i)
            s += item->Values[i] + (item->Uploaded[i] ? "+|" : "|");
        for (int32_t i = 0; i < item->GetAttachedFileCount(); ++i) {
            TMIAttachedFile* f = item->GetAttachedFileByIndex(i);
            s += f->Name + ":" + f->LocalDir + f->FileName + ":" + std::to_string(f->FileSize) +
                 ":" + std::to_string(f->Progress) + ":" + std::to_string(f->State);
            for (const auto& dp : f->DPList) s += ":" + dp.URL + "," + dp.Extension;
        }
    }
    return out;
}

// Until a file made now has a later time than the last change of the
// folder and of its files: a snapshot is taken only of a folder that did not
// change in the current tick of the file system's clock.
void WaitForTickAfterChangeOf(const std::string& AFolder) {
    const std::string probe = AFolder + "/../probe";
    struct stat last {
    }, made{};
    auto later = [](const struct timespec& A, const struct timespec& B) {
        return A.tv_sec > B.tv_sec || (A.tv_sec == B.tv_sec && A.tv_nsec > B.tv_nsec);
    };
    do {
        fs::remove(probe);
        std::ofstream(probe) << "p";
        ASSERT_EQ(::stat(AFolder.c_str(), &last), 0);
        for (const auto& e : fs::directory_iterator(AFolder)) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0 && later(st.st_ctim, last.st_ctim))
                last.st_ctim = st.st_ctim;
        }
        ASSERT_EQ(::stat(probe.c_str(), &made), 0);
    } while (!later(made.st_mtim, last.st_ctim));
    fs::remove(probe);
}

class StoreSnapshotTest : public MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        InstallLogCapture(7);
    }
    void TearDown() override { RemoveLogCapture(); }
    std::unique_ptr<TMetaInfoManager> Store() {
        auto p = NewManager();
        p->MaxFilesPerLocDir = 4;
        p->BackupLibEnabled = false;
        return p;
    }
    // Opens the store once; AFrom gets where its folders came from, and
    // m_Changed how many of their item files had changed since the snapshot.
    std::map<std::string, std::string> Load(std::string& AFrom) {
        for (const char* folder : {"LocDir1", "LocDir2", "LocDir3"})
            if (fs::exists(Music()->GetMIStoreDir() + folder))
                WaitForTickAfterChangeOf(Music()->GetMIStoreDir() + folder);
        auto store = Store();
        EXPECT_TRUE(store->Open());
        AFrom.clear();
        m_Changed.clear();
        for (const std::string& line : CapturedLines()) {
            if (line.find("locdir(s) read") != std::string::npos)
                AFrom = line.substr(0, line.find(" <"));
            if (line.find("changed since their locdir's snapshot") != std::string::npos)
                m_Changed = line.substr(0, line.find(" <"));
            if (line.find("Loaded ") == 0) m_Loaded = line.substr(0, line.find(" <"));
        }
        RemoveLogCapture();
        InstallLogCapture(7);
        return Describe(*store);
    }
    void AddSongs(TMetaInfoManager& AStore, int AFirst, int ACount) {
        TMetaInfoDefine* music = AStore.GetMetaInfoDefine("MI_Music");
        for (int i = AFirst; i < AFirst + ACount; ++i) {
            const std::string song = "S" + std::to_string(i);
            TMIKey key{};
            music->CalcMIKeyFromValues({song, "B"}, key);
            TMetaInfo* item =
                music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=B"});
            item->SetPropValue("SongDownloadURL", "http://h/" + song + ".mp3");
            music->CreateAttachedFile(item, "SongDownloadURL")
                ->AddDP({"http://h/" + song + ".mp3", "mp3", 1, true});
            item->NotifyUpdated();
        }
    }
    // The songs as their item files hold them, read without the snapshots.
    std::map<std::string, std::string> FromItemFiles() {
        auto p = Store();
        p->FolderSnapshots = false;
        EXPECT_TRUE(p->Open());
        return Describe(*p);
    }
    std::string m_Changed;
    std::string m_Loaded;
};

// A snapshot as a version without the checksum would have written it.
void SetVersion(const std::string& ASnapshot, char AVersion) {
    std::string bytes = ReadFile(ASnapshot);
    // The version follows the magic text: tag, then one byte.
    const size_t at = bytes.find("Snapshot") + 8;
    ASSERT_EQ(bytes.substr(at, 2), std::string("\x02\x03"));
    bytes[at + 1] = AVersion;
    bytes.resize(bytes.size() - 4);
    WriteFile(ASnapshot, bytes);
}

// A start reads each folder of item files that did not change since the
// last start from one snapshot file, and a folder any save, deletion or new
// song touched from its files: the songs are the same either way.
TEST_F(StoreSnapshotTest, UnchangedFoldersComeFromSnapshotsAndChangedOnesFromTheirFiles) {
    {
        auto store = Store();
        ASSERT_TRUE(store->Open());
        AddSongs(*store, 0, 8);
    }
    std::string from;
    const auto files = Load(from);
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(from, "0 locdir(s) read from their snapshots, 2 from their files");
    EXPECT_EQ(Load(from), files);
    EXPECT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");

    {
        auto store = Store();
        ASSERT_TRUE(store->Open());
        TMetaInfo* first = store->MetaInfoList.Head->Item;
        first->SetPropValue("DiscName", "changed");
        first->NotifyUpdated();
        TMetaInfo* last = store->MetaInfoList.Tail->Item;
        last->Define->DestroyMetaInfoInstance(last, false);
        AddSongs(*store, 8, 1);
    }
    const auto changed = Load(from);
    ASSERT_EQ(changed.size(), 8u);
    EXPECT_NE(changed, files);
    EXPECT_EQ(from, "0 locdir(s) read from their snapshots, 2 from their files");
    EXPECT_EQ(Load(from), changed);
    EXPECT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");

    // A snapshot that is not the folder's as it stands is passed over for
    // the files, and the start takes a good one again.
    const std::string cache = Music()->GetMIStoreDir() + "StartCache/";
    const std::string snapshot = cache + "LocDir1.smfd";
    const struct {
        const char* Name;
        std::function<void()> Spoil;
    } cases[] = {
        {"cut short", [&] { fs::resize_file(snapshot, fs::file_size(snapshot) - 3); }},
        {"another folder's",
         [&] {
             fs::copy_file(cache + "LocDir2.smfd", snapshot, fs::copy_options::overwrite_existing);
         }},
        {"not a snapshot", [&] { WriteFile(snapshot, std::string(600, '\x7f')); }},
        {"empty", [&] { WriteFile(snapshot, ""); }},
        {"naming a file outside its folder",
         [&] {
             std::string bytes = ReadFile(snapshot);
             const size_t ext = bytes.find(".mfd");
             ASSERT_NE(ext, std::string::npos);
             bytes.replace(ext - 40, 3, "../");
             WriteFile(snapshot, bytes);
         }},
        {"of the first version, whose records name no file state",
         [&] { SetVersion(snapshot, 1); }},
        {"of the second version, whose bytes carry no checksum",
         [&] { SetVersion(snapshot, 2); }},
        {"a count beyond its end",
         [&] {
             std::fstream f(snapshot, std::ios::in | std::ios::out | std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(f)), {});
             // The record count follows the magic, version, name and stamp.
             const size_t at = bytes.find("LocDir1") + 7 + 48;
             ASSERT_LT(at + 4, bytes.size());
             f.seekp(static_cast<std::streamoff>(at));
             f.write("\xff\xff\xff\x0f", 4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(fs::exists(snapshot));
        c.Spoil();
        EXPECT_EQ(Load(from), changed);
        EXPECT_EQ(from, "1 locdir(s) read from their snapshots, 1 from their files");
        EXPECT_EQ(Load(from), changed);
        EXPECT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");
    }
}

// Writes the bytes over the file's own, keeping its inode as a copy over it,
// a restore or "rsync --inplace" do.
void WriteInPlace(const std::string& APath, const std::string& AData) {
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(APath.c_str(), &before), 0);
    std::ofstream(APath, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc)
        << AData;
    ASSERT_EQ(::stat(APath.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, static_cast<off_t>(AData.size()));
}

// A song's item file written over in place changes nothing its folder shows:
// the start still reads it from itself, and the folder's snapshot is taken
// again with the new record, so the next start reads all from snapshots.
TEST_F(StoreSnapshotTest, AnItemFileWrittenInPlaceIsReadFromItself) {
    {
        auto store = Store();
        ASSERT_TRUE(store->Open());
        AddSongs(*store, 0, 8);
    }
    std::string from;
    Load(from);
    auto last = Load(from);
    ASSERT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");
    const std::string folder = Music()->GetMIStoreDir() + "LocDir1/";
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 4u);
    // The record of the song in AFile with one property set.
    auto changed = [&](const std::string& AFile, const char* AName, const std::string& AValue) {
        auto store = Store();
        store->FolderSnapshots = false;
        EXPECT_TRUE(store->Open());
        TMetaInfo* item = store->GetMetaInfoByMIKeyText(fs::path(AFile).stem().string());
        EXPECT_NE(item, nullptr);
        item->SetPropValue(AName, AValue);
        return RecordOf(item);
    };

    const struct {
        const char* Name;
        std::function<void(const std::string&)> Change;
    } cases[] = {
        {"the same size",
         [&](const std::string& AFile) {
             const std::string record = changed(AFile, "SongDownloadURL", "http://h/T0.mp3");
             ASSERT_EQ(record.size(), fs::file_size(AFile));
             WriteInPlace(AFile, record);
         }},
        {"another size",
         [&](const std::string& AFile) { WriteInPlace(AFile, changed(AFile, "DiscName", "D")); }},
        {"its old times put back",
         [&](const std::string& AFile) {
             struct stat old {};
             ASSERT_EQ(::stat(AFile.c_str(), &old), 0);
             WriteInPlace(AFile, changed(AFile, "SongDownloadURL", "http://h/U2.mp3"));
             const struct timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, AFile.c_str(), times, 0), 0);
         }},
        {"through a hard link that replaced it",
         [&](const std::string& AFile) {
             // The file is replaced by a link to one outside the store: its
             // folder shows that, and the start reads the new file.
             const std::string other = m_Dir / "other.mfd";
             WriteFile(other, changed(AFile, "DiscName", "linked"));
             fs::create_hard_link(other, AFile + ".new");
             fs::rename(AFile + ".new", AFile);
             std::string linked;
             EXPECT_EQ(Load(linked), FromItemFiles());
             EXPECT_EQ(linked, "1 locdir(s) read from their snapshots, 1 from their files");
             // Then it is written through its other name.
             WriteInPlace(other, changed(AFile, "DiscName", "written"));
         }},
    };
    size_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = files[next++ % files.size()];
        c.Change(file);
        const auto now = FromItemFiles();
        ASSERT_NE(now, last);
        last = now;
        EXPECT_EQ(Load(from), now);
        EXPECT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");
        EXPECT_EQ(m_Changed,
                  "1 item file(s) changed since their locdir's snapshot, read from themselves");
        EXPECT_EQ(Load(from), now);
        EXPECT_EQ(from, "2 locdir(s) read from their snapshots, 0 from their files");
        EXPECT_EQ(m_Changed, "");
    }
}

// Every item file of the store folder (not the snapshots) with its bytes.
std::map<std::string, std::string> ItemFiles(const std::string& AStore) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(AStore)) {
        const std::string path = e.path().string();
        if (!e.is_regular_file() || path.find("/StartCache/") != std::string::npos) continue;
        std::ifstream in(path, std::ios::binary);
        out[path].assign(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// A home that has never had snapshots (songs saved by the store and one
// record of the first version) loads the same songs with them as without,
// its item files stay as they were, and a start that does not use the
// snapshots still reads the home after they were taken.
TEST_F(StoreSnapshotTest, AHomeWithoutSnapshotsLoadsAsItDidWithout) {
    {
        auto store = Store();
        ASSERT_TRUE(store->Open());
        AddSongs(*store, 0, 6);
    }
    TMIKey key{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({"Old", "B"}, key));
    TMIWriter tail;
    tail.WriteInteger(1);
    tail.WriteString("SongDownloadURL");
    tail.WriteString("B_Old.mp3");
    tail.WriteString("");
    tail.WriteSize(0);
    tail.WriteInteger(0);
    tail.WriteInteger(1);
    tail.WriteInteger(2);
    tail.WriteString("http://h/old1.mp3");
    tail.WriteString("http://h/old.mp3");
    const std::string store = Music()->GetMIStoreDir();
    fs::create_directories(store + "LocDir3");
    WriteFile(
        store + "LocDir3/" + MIKeyToHexStr(key) + ".mfd",
        Record(
            1, key,
            {{"SongName", "Old"}, {"SingerName", "B"}, {"SongDownloadURL", "http://h/old.mp3"}}) +
            tail.Data());
    const auto files = ItemFiles(store);

    auto withoutSnapshots = [&] {
        auto p = Store();
        p->FolderSnapshots = false;
        EXPECT_TRUE(p->Open());
        return Describe(*p);
    };
    const auto before = withoutSnapshots();
    ASSERT_EQ(before.size(), 7u);
    EXPECT_FALSE(fs::exists(store + "StartCache"));

    std::string from;
    EXPECT_EQ(Load(from), before);
    EXPECT_EQ(from, "0 locdir(s) read from their snapshots, 3 from their files");
    EXPECT_EQ(Load(from), before);
    EXPECT_EQ(from, "3 locdir(s) read from their snapshots, 0 from their files");
    EXPECT_EQ(ItemFiles(store), files);
    EXPECT_EQ(withoutSnapshots(), before);
}

// A folder that changes while the start reads it (a song the load itself
// saves) gets no snapshot: it may lack the change. The next start reads it
// from its files again and takes one.
TEST_F(StoreSnapshotTest, AFolderChangedWhileItIsReadGetsNoSnapshot) {
    const std::string songs = m_Settings.Folder0 + "/";
    fs::create_directories(songs);
    WriteFile(songs + "done.mp3", "m");
    // Finished but without its download time: the load sets and saves it.
    PlantRecord(Music(), Music()->GetMIStoreDir(), 1, "Done", SongTail(songs, "done.mp3", 2));
    std::string from;
    const auto first = Load(from);
    EXPECT_FALSE(fs::exists(Music()->GetMIStoreDir() + "StartCache/LocDir1.smfd"));
    EXPECT_EQ(Load(from), first);
    EXPECT_EQ(from, "0 locdir(s) read from their snapshots, 1 from their files");
    EXPECT_EQ(Load(from), first);
    EXPECT_EQ(from, "1 locdir(s) read from their snapshots, 0 from their files");
}

// A snapshot only stands in for the item files: one whose bytes were
// damaged, or that names a file twice, is passed over for the files and
// taken again, and a record that would have the start delete or lose a song
// is read again from its file first. Nothing is deleted and each song loads
// once.
TEST_F(StoreSnapshotTest, ASnapshotNeverDeletesASongThatIsWhole) {
    const std::string songs = m_Settings.Folder0 + "/";
    const std::string store = Music()->GetMIStoreDir();
    fs::create_directories(songs);
    for (const char* song : {"A", "B", "C"}) {
        WriteFile(songs + song + ".mp3", "song");
        PlantRecord(Music(), store, 1, song, SongTail(songs, song + std::string(".mp3"), 2));
    }
    // The first start completes the records (a save each), the second
    // takes the snapshot.
    std::string from;
    Load(from);
    Load(from);
    const auto whole = Load(from);
    ASSERT_EQ(whole.size(), 3u);
    ASSERT_EQ(from, "1 locdir(s) read from their snapshots, 0 from their files");
    const auto files = ItemFiles(store);
    const std::string snapshot = store + "StartCache/LocDir1.smfd";
    const std::string nameTag = std::string("\x06\x08", 2) + "SongName";

    // The snapshot as it stands, with AChange made to its records, written
    // as the store writes one, so that it checks.
    auto rewritten = [&](const std::function<void(std::vector<TLocDirSnapshot::TRecord>&)>& AChange) {
        const int fd = ::open((store + "LocDir1").c_str(), O_RDONLY | O_DIRECTORY);
        TFolderStamp stamp;
        const bool stamped = StampFolder(fd, stamp);
        ::close(fd);
        EXPECT_TRUE(stamped);
        TLocDirSnapshot read;
        EXPECT_TRUE(read.Read(snapshot, "LocDir1", stamp));
        std::vector<TLocDirSnapshot::TRecord> records;
        for (const auto& e : read.Entries())
            records.push_back({e.Name, e.Stamp, std::string(e.Record)});
        AChange(records);
        WriteFile(snapshot, TLocDirSnapshot::Encode("LocDir1", stamp, records));
    };
    // A record whose song has lost its name: it reads as an incomplete song.
    auto nameless = [&](std::string ARecord) {
        const size_t at = ARecord.find(nameTag);
        EXPECT_NE(at, std::string::npos);
        ARecord[at + nameTag.size() - 1] = 'f';
        return ARecord;
    };

    const char* const fromSnapshot = "1 locdir(s) read from their snapshots, 0 from their files";
    const char* const fromFiles = "0 locdir(s) read from their snapshots, 1 from their files";
    const struct {
        const char* Name;
        std::function<void()> Spoil;
        const char* From;  // where the spoilt start read the folder from
        const char* Next;  // and the start after it
    } cases[] = {
        {"one byte of a record changed in place",
         [&] {
             std::string bytes = ReadFile(snapshot);
             const size_t at = bytes.find(nameTag);
             ASSERT_NE(at, std::string::npos);
             bytes[at + nameTag.size() - 1] = 'f';
             WriteFile(snapshot, bytes);
         },
         fromFiles, fromSnapshot},
        {"a record listed again after its own",
         [&] { rewritten([](auto& ARecords) { ARecords.push_back(ARecords[1]); }); },
         fromFiles, fromSnapshot},
        {"an incomplete copy of a record after its own",
         [&] {
             rewritten([&](auto& ARecords) {
                 ARecords.push_back(ARecords[0]);
                 ARecords.back().Bytes = nameless(ARecords.back().Bytes);
             });
         },
         fromFiles, fromSnapshot},
        // The snapshot checks: it is read, then dropped.
        {"a record that checks but reads as an incomplete song",
         [&] {
             rewritten([&](auto& ARecords) { ARecords[2].Bytes = nameless(ARecords[2].Bytes); });
         },
         fromSnapshot, fromFiles},
        {"a record that checks but is cut in half",
         [&] {
             rewritten(
                 [](auto& ARecords) { ARecords[1].Bytes.resize(ARecords[1].Bytes.size() / 2); });
         },
         fromSnapshot, fromFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Spoil();
        EXPECT_EQ(Load(from), whole);
        EXPECT_EQ(from, c.From);
        EXPECT_EQ(m_Loaded, "Loaded 3 meta info from disk");
        EXPECT_EQ(ItemFiles(store), files);
        for (const char* song : {"A", "B", "C"})
            EXPECT_TRUE(fs::exists(songs + song + ".mp3")) << song;
        EXPECT_EQ(Load(from), whole);
        EXPECT_EQ(from, c.Next);
        EXPECT_EQ(m_Loaded, "Loaded 3 meta info from disk");
        EXPECT_EQ(Load(from), whole);
        EXPECT_EQ(from, fromSnapshot);
    }
}

// Two names of one key ("K.mfd" and "K.MFD") are both read from the one
// file: the folder's snapshot would name that file twice and never be read,
// so none is taken.
TEST_F(StoreSnapshotTest, AFolderNamingOneKeyTwiceGetsNoSnapshot) {
    const std::string store = Music()->GetMIStoreDir();
    const std::string key = PlantRecord(Music(), store, 1, "A", SongTail("", "", 1));
    fs::copy_file(store + "LocDir1/" + key + ".mfd", store + "LocDir1/" + key + ".MFD");
    std::string from;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Load(from).size(), 1u);
        EXPECT_EQ(from, "0 locdir(s) read from their snapshots, 1 from their files");
        EXPECT_FALSE(fs::exists(store + "StartCache/LocDir1.smfd"));
    }
}

TEST(MusicRoutinesTest, TimeStamps) {
    EXPECT_EQ(FormatTimeStampText("20061225143005"), "2006/12/25 14:30:05");
    EXPECT_EQ(FormatTimeStampText("2006122514300"), "");
    EXPECT_NEAR(TimeStampToDateTime("20061225143005"), 39076 + (14 * 3600 + 30 * 60 + 5) / 86400.0,
                1e-9);
    double now = NowDateTime();
    EXPECT_GE(TimeStampToDateTime("20061325143005"), now);
    EXPECT_GE(TimeStampToDateTime("2006122514300"), now);
    EXPECT_GE(TimeStampToDateTime("20070229000000"), now);
    EXPECT_EQ(CutAtFirstDelimiter("AC/DC", "/\\"), "AC");
    EXPECT_EQ(CutAtFirstDelimiter("/x", "/\\"), "");
}

}  // namespace
}  // namespace qvtest
