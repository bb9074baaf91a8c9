// The backup library: written at stop, indexed on its own thread, items
// restored from it by key.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MetadataFixture.h"
#include "quaverly/metadata/MIBackupLibManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "support/TestTiming.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// Makes library files, either by letting a store save its songs or by writing the bytes directly,
// then opens another store over the same folder and asks its BackupLib for them. The index is
// built on a thread of its own, so lookups wait for the Ready flag, which Indexed does.
// GetPosition tells whether a key is in the index, and GetMetaInfoDetailByMIKey fills an existing
// item from the record found. A library file must be in place before the store that is to index it
// is opened.
class BackupLibTest : public MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        InstallLogCapture(7);
    }
    void TearDown() override { RemoveLogCapture(); }

    std::string LibFile() { return m_Dir / "music/MI_Music.bmfd"; }
    // Keys depend only on the two names, so one worked out with the fixture's own store also fits
    // any other store in these tests.
    TMIKey Key(const std::string& ASong, const std::string& ASinger) {
        TMIKey key{};
        Music()->CalcMIKeyFromValues({ASong, ASinger}, key);
        return key;
    }
    // A store opened over the library, once its index is ready.
    std::unique_ptr<TMetaInfoManager> Indexed() {
        auto store = NewManager();
        EXPECT_TRUE(store->Open());
        // Ready is set by the indexing thread, hence the atomic load and the polling. Positions
        // asked for earlier would not be answered from the full index.
        EXPECT_TRUE(WaitUntil([&] { return store->BackupLib->Ready.load(); }));
        return store;
    }
    // A library file of the given identifier and records.
    void WriteLib(const std::string& AID, int32_t ACount, const std::string& ARecords) {
        // The head is the identifier followed by the record count. The count is written as given
        // and not compared with the records, so a test can claim more than it supplies.
        TMIWriter head;
        head.WriteString(AID);
        head.WriteInteger(ACount);
        fs::create_directories(m_Dir / "music");
        WriteFile(LibFile(), head.Data() + ARecords);
    }
    TMetaInfo* CompleteSong(TMetaInfoManager& AStore, const std::string& ASong,
                            const std::string& ASinger, const std::string& ADisc) {
        TMetaInfoDefine* music = AStore.GetMetaInfoDefine("MI_Music");
        TMIKey key{};
        music->CalcMIKeyFromValues({ASong, ASinger}, key);
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=" + ASinger});
        // The address and the disc are set after registration and take no part in the key. With an
        // empty disc the song is left with a gap that a restore can be seen to fill.
        item->SetPropValue("SongDownloadURL", "http://h/" + ASong + ".mp3");
        item->SetPropValue("DiscName", ADisc);
        return item;
    }
};

TEST_F(BackupLibTest, WrittenAtStopOnlyWithTheFlagAndNeverLostByAFailedWrite) {
    fs::create_directories(m_Dir / "music");
    // This is no valid library, just a text that is easy to recognise: if it is still there
    // afterwards, the stop did not touch the file.
    WriteFile(LibFile(), "previous");
    auto fill = [&](TMetaInfoManager& AStore) {
        AStore.InitAllMetaInfoDefines();
        CompleteSong(AStore, "A", "X", "D1");
        CompleteSong(AStore, "B", "Y", "D2");
        CompleteSong(AStore, "C", "Z", "")->SetPropValue("SongDownloadURL", "");  // incomplete
    };
    auto off = NewManager();
    fill(*off);
    off->StopStore(false);
    EXPECT_EQ(ReadFile(LibFile()), "previous");

    // The new library cannot be written: the previous one stays whole.
    fs::create_directories(LibFile() + ".tmp/busy");
    // The directory at the temporary's name has a child, so it can neither be opened as a file nor
    // be removed as an empty directory, and the write has to fail.
    auto blocked = NewManager();
    fill(*blocked);
    blocked->StopStore(true);
    EXPECT_EQ(ReadFile(LibFile()), "previous");
    fs::remove_all(LibFile() + ".tmp");

    auto on = NewManager();
    fill(*on);
    on->StopStore(true);
    // Three songs were filled in but two are written: C has neither an address nor a disc. Its
    // position is therefore -1 in the new index, while A and B get offsets of 0 or more.
    EXPECT_TRUE(LogHas("Write 2 meta info to backup file <TMIBackupLibManager.SaveToLibFile>"));
    EXPECT_FALSE(fs::exists(LibFile() + ".tmp"));
    auto store = Indexed();
    EXPECT_GE(store->BackupLib->GetPosition(Key("A", "X")), 0);
    EXPECT_GE(store->BackupLib->GetPosition(Key("B", "Y")), 0);
    EXPECT_EQ(store->BackupLib->GetPosition(Key("C", "Z")), -1);
}

// A pipe at the temporary's name held the store's stop for good; a link sent
// the library to the link's target and then took the library's place.
TEST_F(BackupLibTest, APipeOrALinkAtTheTemporaryNameNeitherHoldsNorTakesTheLibrary) {
    fs::create_directories(m_Dir / "music");
    const std::string outside = m_Dir / "outside";
    for (bool bLink : {true, false}) {
        SCOPED_TRACE(bLink ? "link" : "pipe");
        // The library of the previous round is removed, so the one checked below must come from
        // this round.
        fs::remove(LibFile());
        WriteFile(outside, "outside");
        const std::string temporary = LibFile() + ".tmp";
        // Opening a pipe for writing blocks until somebody reads from it, and nobody does here.
        // Opening the link for writing would reach the outside file instead.
        ASSERT_EQ(bLink ? ::symlink(outside.c_str(), temporary.c_str()) : ::mkfifo(temporary.c_str(), 0600), 0);
        auto store = NewManager();
        store->InitAllMetaInfoDefines();
        CompleteSong(*store, "A", "X", "D1");
        store->StopStore(true);
        EXPECT_EQ(ReadFile(outside), "outside");
        // symlink_status looks at the name itself and does not follow it. With plain status a link
        // to a regular file would pass as the library.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(LibFile())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        // A regular file could still be empty or broken, so a fresh store has to find the song in
        // it.
        EXPECT_GE(Indexed()->BackupLib->GetPosition(Key("A", "X")), 0);
    }
}

TEST_F(BackupLibTest, RestoresThroughTheSecondaryKeyOnlyOnceReady) {
    TMetaInfo* known = CompleteSong(*m_Manager, "S", "X", "Disc");
    // Access count and creation time are given values here so that the restore can be seen to
    // leave them out.
    known->SetPropValue("AccessTimes", "5");
    known->SetPropValue("CreateTime", "20200101120000");
    TMIAttachFileDPInfo dp;
    dp.URL = "http://h/S.mp3";
    dp.Extension = "mp3";
    known->AddAttachedFile("SongDownloadURL")->AddDP(dp);
    m_Manager->SaveAllMetaInfoToBackupDataFile();

    // This store gets its definitions but is not opened, so its library is not indexed and the
    // request must be turned down with a log line.
    auto early = NewManager();
    early->InitAllMetaInfoDefines();
    // The key of a song with "NULL" as its singer is the secondary key of every song of that name.
    // S by X can thus be found by an item that does not know its singer.
    TMetaInfo* waiting = CompleteSong(*early, "S", "NULL", "");
    EXPECT_FALSE(early->BackupLib->GetMetaInfoDetailByMIKey(waiting->MIKey, waiting));
    EXPECT_TRUE(LogHas("backup lib is not inited, MIKey=" + waiting->MIKeyText +
                       " <TMIBackupLibManager.GetMetaInfoDetailByMIKey>"));
    early.reset();

    auto store = Indexed();
    TMetaInfo* item = CompleteSong(*store, "S", "NULL", "");
    // The key is copied because the restore writes into the item. The record belongs to S by X and
    // has another key, but the item must stay registered under its own.
    TMIKey own = item->MIKey;
    ASSERT_TRUE(store->BackupLib->GetMetaInfoDetailByMIKey(own, item));
    EXPECT_EQ(item->MIKey, own);
    EXPECT_EQ(store->GetMetaInfoByMIKey(own), item);
    EXPECT_EQ(item->GetPropValue("DiscName"), "Disc");
    // The singer changes from "NULL" to X although the key made from "NULL" stays, so after a
    // restore the key no longer follows from the item's names.
    EXPECT_EQ(item->GetPropValue("SingerName"), "X");
    EXPECT_EQ(item->GetPropValue("AccessTimes"), "");
    EXPECT_EQ(item->GetPropValue("CreateTime"), "");
    ASSERT_NE(item->GetAttachedFile("SongDownloadURL"), nullptr);
    EXPECT_EQ(item->GetAttachedFile("SongDownloadURL")->GetDPCount(), 1);

    // Neither the key of this song nor its secondary key is in the library, which gives the second
    // kind of refusal: indexed, but no position.
    TMetaInfo* unknown = CompleteSong(*store, "Other", "Y", "");
    EXPECT_FALSE(store->BackupLib->GetMetaInfoDetailByMIKey(unknown->MIKey, unknown));
    EXPECT_TRUE(LogHas("Can't get file position by MIKey=" + unknown->MIKeyText +
                       " <TMIBackupLibManager.GetMetaInfoDetailByMIKey>"));
}

TEST_F(BackupLibTest, IndexesForeignDuplicateAndDamagedFilesSoundly) {
    // The first two have the same names and so the same key; only the disc tells which of the
    // records was used.
    TLooseItem first = LooseSong(Music(), "A", "X", "first");
    TLooseItem second = LooseSong(Music(), "A", "X", "second");
    TLooseItem other = LooseSong(Music(), "B", "Y", "other");
    std::string a = RecordOf(first.get());
    struct Case {
        const char* name;
        std::string id;
        int32_t count;
        std::string records;
        std::string disc;  // of A once restored; empty: A is not indexed
    } cases[] = {
        {"identifier in another case", "mi_music", 1, a, ""},
        {"first record of a key wins", "MI_Music", 3,
         a + RecordOf(second.get()) + RecordOf(other.get()), "first"},
        {"second record cut short", "MI_Music", 2, a + RecordOf(other.get()).substr(0, 30),
         "first"},
        {"count beyond the records", "MI_Music", 1000000, a, "first"},
    };
    // In the last two cases the file ends early: after 30 bytes of the second record, or after one
    // record where a million are claimed. What was read whole before that point stays indexed, so
    // A is still restored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallLogCapture(7);
        WriteLib(c.id, c.count, c.records);
        auto store = Indexed();
        TMetaInfo* item = CompleteSong(*store, "A", "X", "");
        // The item is registered with an empty disc, so "first" can come only from the library.
        // For the refused identifier the call answers false and the disc stays empty.
        EXPECT_EQ(store->BackupLib->GetMetaInfoDetailByMIKey(item->MIKey, item), !c.disc.empty());
        EXPECT_EQ(item->GetPropValue("DiscName"), c.disc);
        if (c.id != "MI_Music") {
            EXPECT_TRUE(
                LogHas("vMetaInfoDefineID mi_music in backup file is not match with  "
                       "MetaInfoDefine(MI_Music) <TMIBackupLibManager.LoadFromLibFile>"));
        }
    }
}

// A host whose digests hold any thread but the test's at the first one it
// asks for, until the test lets it go.
class THoldingHost : public TTestHost {
public:
    bool CalculateSHA(const void* AData, uint32_t ALength, TMIKey& ADigest) override {
        // The test's own thread passes straight through. If it were held as well, it could not
        // register songs or call Release.
        if (std::this_thread::get_id() != m_Owner) {
            std::unique_lock<std::mutex> lock(m_Lock);
            if (!m_Released) {
                m_Held = true;
                m_Changed.notify_all();
                // The wait has a bound, so a test that fails before Release ends instead of
                // hanging. The lock is given up while waiting, which lets Held and Release in.
                m_Changed.wait_for(lock, kLoadedBound, [this] { return m_Released; });
            }
        }
        // The lock's scope has ended here, so digests are worked out without it and threads do not
        // hold each other up.
        return TTestHost::CalculateSHA(AData, ALength, ADigest);
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Held;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    // Taken when the host is constructed, so the host must be made on the thread that is to pass
    // freely.
    const std::thread::id m_Owner = std::this_thread::get_id();
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    // Once set it stays set, even after the release, so a poll of Held cannot miss the moment.
    bool m_Held = false;
    bool m_Released = false;
};

// An empty store registers nothing while it loads, so its indexing thread and
// the songs registered meanwhile are the first to want the secondary key's
// "NULL" digest: each must find it made once, and every secondary key right.
TEST_F(BackupLibTest, SongsRegisteredWhileAnEmptyStoreIndexesGetRightSecondaryKeys) {
    const int kLibrarySongs = 200;
    for (int i = 0; i < kLibrarySongs; ++i)
        CompleteSong(*m_Manager, "L" + std::to_string(i), "X", "D");
    m_Manager->SaveAllMetaInfoToBackupDataFile();

    THoldingHost host;
    // Built directly to pass in the holding host. The host is declared first and so is destroyed
    // after the store, whose indexing thread calls it.
    auto store = std::make_unique<TMetaInfoManager>(m_Dir.path(), &host, &m_Settings);
    ASSERT_TRUE(store->Open());
    ASSERT_EQ(store->MetaInfoList.Count, 0);
    // The indexing thread is at its first digest while songs are registered.
    ASSERT_TRUE(WaitUntil([&] { return host.Held(); }));
    std::vector<TMetaInfo*> registered;
    // These registrations need digests on this thread while the indexing thread waits inside its
    // first one, so both sides are at work on keys at the same time.
    for (int i = 0; i < 20; ++i)
        registered.push_back(CompleteSong(*store, "N" + std::to_string(i), "Y", ""));
    host.Release();
    ASSERT_TRUE(WaitUntil([&] { return store->BackupLib->Ready.load(); }));
    // One more song after the index is ready, to show that the digest made during the overlap
    // still serves later registrations.
    registered.push_back(CompleteSong(*store, "After", "Y", ""));

    // The songs were registered with singer Y but are looked up with "NULL", so each hit must come
    // through the secondary key and lead to the very same item.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(store->GetMetaInfoByMIKey(Key("N" + std::to_string(i), "NULL")), registered[i]);
    EXPECT_EQ(store->GetMetaInfoByMIKey(Key("After", "NULL")), registered.back());
    // Every seventh library song is sampled, from L0 to L196, 29 in all, again by secondary key.
    for (int i = 0; i < kLibrarySongs; i += 7)
        EXPECT_GE(store->BackupLib->GetPosition(Key("L" + std::to_string(i), "NULL")), 0) << i;
}

// A definition whose library cannot even be named.
class TFailingDefine : public TMIMusicDefine {
public:
    TFailingDefine(TMetaInfoManager* AManager, bool AStandard)
        : TMIMusicDefine(AManager), m_Standard(AStandard) {
        // The two forms get different identifiers so that both can stand in one list of
        // definitions.
        DefineID = AStandard ? "MI_Failing" : "MI_FailingOtherwise";
    }
    std::string GetMIStoreDir() override {
        // One form throws a standard exception, whose text can be logged; the other throws a plain
        // int, which only a catch-all handler stops and which has no text.
        if (m_Standard) throw std::runtime_error("store folder gone");
        throw 3;
    }

private:
    bool m_Standard;
};

TEST_F(BackupLibTest, ALibraryThatFailsIsLoggedAndTheOthersAreStillIndexed) {
    TLooseItem song = LooseSong(Music(), "A", "X", "disc");
    WriteLib("MI_Music", 1, RecordOf(song.get()));
    auto store = Indexed();
    // The indexing thread goes through MetaInfoDefines, and inserting may move the whole vector,
    // so the thread is stopped before the list is changed.
    store->BackupLib->StopIndexing();
    auto& defines = store->MetaInfoDefines;
    defines.insert(defines.begin(), std::make_unique<TFailingDefine>(store.get(), false));
    // Inserting at the front twice puts this one first, then the one that throws an int, then the
    // real definitions. Both failures thus come before MI_Music is reached.
    defines.insert(defines.begin(), std::make_unique<TFailingDefine>(store.get(), true));
    store->BackupLib->StartIndexing();
    ASSERT_TRUE(WaitUntil([&] { return store->BackupLib->Ready.load(); }));
    EXPECT_TRUE(LogHas("Exception: store folder gone <TFastMIBackupLibThread.Execute>"));
    EXPECT_TRUE(LogHas("Exception: unknown exception <TFastMIBackupLibThread.Execute>"));
    TMetaInfo* item = CompleteSong(*store, "A", "X", "");
    EXPECT_TRUE(store->BackupLib->GetMetaInfoDetailByMIKey(item->MIKey, item));
    EXPECT_EQ(item->GetPropValue("DiscName"), "disc");
    // The thread is stopped again before the list shrinks. The two entries erased from the front
    // are the failing ones, so the store is left with its usual definitions when it is destroyed.
    store->BackupLib->StopIndexing();
    defines.erase(defines.begin(), defines.begin() + 2);
}

}  // namespace
}  // namespace qvtest
