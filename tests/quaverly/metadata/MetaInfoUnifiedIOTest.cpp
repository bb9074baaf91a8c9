// The unified file of a store in unified mode: appends, invalid flags, the
// optimiser's rewrite, loading damaged files and saves queued by the load.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MetadataFixture.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// One record of a unified file as the format lays it out, read here on its
// own so that a misreading shared with the store is caught.
struct Record {
    // Byte offset of the record's first byte, the flag, so it can be compared directly with an
    // item's UnifiedIOPosition.
    int32_t pos;
    bool valid;
    std::string key;  // 40 hexadecimal characters
};

// Walks the file from header to header: one flag byte, one tag byte that tells the width of the
// length, the length, then the payload. The bytes 09 02 50 mean a valid record with 80 payload
// bytes, so the payload starts at p + 3 and the next record at p + 83. The input must consist of
// whole records.
std::vector<Record> Records(const std::string& APath) {
    std::string b = ReadFile(APath);
    std::vector<Record> out;
    size_t p = 0;
    while (p < b.size()) {
        Record r{static_cast<int32_t>(p), static_cast<uint8_t>(b[p]) == 0x09, ""};
        uint8_t tag = static_cast<uint8_t>(b[p + 1]);
        size_t width = tag == 0x02 ? 1 : tag == 0x03 ? 2 : 4;
        uint32_t length = 0;
        // The length is stored with its low byte first: 2C 01 after tag 03 gives 0x2C + 0x100 =
        // 300.
        for (size_t i = 0; i < width; ++i)
            length |= uint32_t(static_cast<uint8_t>(b[p + 2 + i])) << (8 * i);
        size_t payload = p + 2 + width;
        // The key starts 11 bytes into the payload: two for the version, one for the date's tag
        // and eight for the date. Its 20 bytes become the 40 characters of the text form.
        TMIKey key{};
        // Version 2 (02 02), the date (11 and 8 bytes), then the key.
        std::copy(b.begin() + payload + 11, b.begin() + payload + 31, key.begin());
        r.key = MIKeyToHexStr(key);
        out.push_back(r);
        // The step relies on the stored length alone, so records flagged invalid are listed too
        // and keep their place in the order.
        p = payload + length;
    }
    return out;
}

// A record framed as the unified file holds it.
std::string Frame(TMetaInfo* AItem, bool AValid = true) {
    // The payload is built first because its size has to stand in front of it. That size leaves
    // out the flag and the length field itself, which is how Records steps on.
    std::string payload = RecordOf(AItem);
    TMIWriter head;
    head.WriteBoolean(AValid);
    head.WriteInteger(static_cast<int32_t>(payload.size()));
    return head.Data() + payload;
}

// Tests take two routes to a file: they save items through a store opened here, or write framed
// loose items to disk before a store loads them. Closing a store and opening the same folder again
// shows what really reached the file.
class UnifiedIOTest : public MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        InstallLogCapture(7);
    }
    void TearDown() override { RemoveLogCapture(); }

    // The mode has to be set between construction and Open, since Open already loads the folder's
    // file. A failed Open is only an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<TMetaInfoManager> OpenUnified(const std::string& AWork) {
        fs::create_directories(AWork);
        auto m = std::make_unique<TMetaInfoManager>(AWork, &m_Host, &m_Settings);
        m->UnifiedIOMode = true;
        m->BackupLibEnabled = false;
        EXPECT_TRUE(m->Open());
        return m;
    }
    // Creates the item in the given store but does not save it; the caller decides between
    // NotifyUpdated and SaveToFile. The key comes from song and singer in the same order as in
    // KeyText, so both give the same key for the same pair.
    static TMetaInfo* Song(TMetaInfoManager& AManager, const std::string& ASong,
                           const std::string& ASinger = "X") {
        TMetaInfoDefine* music = AManager.GetMetaInfoDefine("MI_Music");
        TMIKey key{};
        music->CalcMIKeyFromValues({ASong, ASinger}, key);
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=" + ASinger});
        item->SetPropValue("SongDownloadURL", "http://h/" + ASong + ".mp3");
        return item;
    }
    // Saves S0, S1 and so on one after the other, so registration order and record order agree at
    // the start and S0 stands at position 0.
    static std::vector<TMetaInfo*> Saved(TMetaInfoManager& AManager, int ACount) {
        std::vector<TMetaInfo*> items;
        for (int i = 0; i < ACount; ++i) {
            items.push_back(Song(AManager, "S" + std::to_string(i)));
            items.back()->NotifyUpdated();
        }
        return items;
    }
    TLooseItem Loose(const std::string& ASong, const std::string& ADisc = "") {
        return LooseSong(Music(), ASong, "X", ADisc);
    }
    std::string File(const std::string& AWork) { return AWork + "/MI_Music.umfd"; }
    // Works through the fixture's own define rather than a store's, so a key can be worked out
    // before a store is open or after it is closed.
    std::string KeyText(const std::string& ASong, const std::string& ASinger = "X") {
        TMIKey key{};
        Music()->CalcMIKeyFromValues({ASong, ASinger}, key);
        return MIKeyToHexStr(key);
    }
};

// The share is invalid records over total records. Ten items with five updates give 5 of 15, about
// 33 percent, and a rewrite; four updates give 4 of 14, about 29 percent, and none. Seven items
// with three updates give 3 of 10, exactly 30 percent, which must not trigger it either.
TEST_F(UnifiedIOTest, OptimiserRewritesOnlyAboveThirtyPercentInRegistrationOrder) {
    struct Case {
        int items, updates;
        bool rewrite;
    } cases[] = {{10, 5, true}, {10, 4, false}, {7, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.updates) + " updates");
        std::string work =
            m_Dir / ("opt" + std::to_string(c.items) + "_" + std::to_string(c.updates));
        auto store = OpenUnified(work);
        std::vector<TMetaInfo*> items = Saved(*store, c.items);
        // Each update touches a different item, so it appends one record and makes one older
        // record invalid.
        for (int u = 0; u < c.updates; ++u) {
            items[u]->SetPropValue("DiscName", "D" + std::to_string(u));
            items[u]->NotifyUpdated();
        }
        TMetaInfoDefine* music = store->GetMetaInfoDefine("MI_Music");
        std::vector<Record> records = Records(File(work));
        if (c.rewrite) {
            ASSERT_EQ(records.size(), items.size());
            // Before the rewrite the updated songs S0 to S4 have their newest records behind S9.
            // Finding S0 to S9 in order again shows that the rewrite follows the store's list and
            // not the order of appends, and that the items were given their new offsets.
            for (size_t i = 0; i < items.size(); ++i) {
                EXPECT_TRUE(records[i].valid);
                EXPECT_EQ(records[i].key, items[i]->MIKeyText);
                EXPECT_EQ(items[i]->UnifiedIOPosition, records[i].pos);
            }
            EXPECT_EQ(music->InvalidMICount, 0);
            EXPECT_FALSE(fs::exists(File(work) + ".tmp"));
        } else {
            ASSERT_EQ(records.size(), size_t(c.items + c.updates));
            int invalid = 0;
            for (const Record& r : records) invalid += r.valid ? 0 : 1;
            EXPECT_EQ(invalid, c.updates);
            EXPECT_EQ(music->InvalidMICount, c.updates);
        }
        // Positions point at the current records: a destroy flags exactly its own.
        int32_t at = items[0]->UnifiedIOPosition;
        music->DestroyMetaInfoInstance(items[0], false);
        for (const Record& r : Records(File(work)))
            if (r.pos == at) {
                EXPECT_FALSE(r.valid);
            }
        // The first store must be gone before the folder is opened again, so that the second one
        // builds its items from the file.
        store.reset();

        auto again = OpenUnified(work);
        EXPECT_EQ(again->MetaInfoList.Count, c.items - 1);
        EXPECT_EQ(again->GetMetaInfoByMIKeyText(KeyText("S0")), nullptr);
        // S1 was updated, and its first record held no DiscName. Reading D1 back proves that the
        // load took the newer record and passed over the flagged one.
        TMetaInfo* updated = again->GetMetaInfoByMIKeyText(KeyText("S1"));
        ASSERT_NE(updated, nullptr);
        EXPECT_EQ(updated->GetPropValue("DiscName"), c.updates > 1 ? "D1" : "");
    }
}

TEST_F(UnifiedIOTest, DamagedFilesLoadWhatIsWholeAndLaterSavesStayVisible) {
    TLooseItem a = Loose("A"), b = Loose("B"), c = Loose("C");
    // Frame puts the header before the payload, so the total size less the payload size is the
    // header's length. Two more bytes skip the version and reach the date's tag.
    std::string badPayload = Frame(b.get());
    // The date's tag: the record's own length still holds.
    badPayload[badPayload.size() - RecordOf(b.get()).size() + 2] = '\xEE';
    // A header with length zero and a record cut off after 40 bytes both end the load, so only A
    // is found, even where a whole C follows. With a damaged payload the length still leads to the
    // next record, so only B is lost. The logged position is the size of A's frame plus the three
    // header bytes already read. An empty line means that no log text is checked.
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> loaded;
        std::string line;
    } cases[] = {
        {"zero length",
         Frame(a.get()) + std::string("\x09\x02\x00", 3) + Frame(c.get()),
         {"A"},
         "vMIDataLen is 0, current position is " + std::to_string(Frame(a.get()).size() + 3) +
             " <TMetaInfo.GetMIIOPositionInfo>"},
        {"cut short", Frame(a.get()) + Frame(b.get()).substr(0, 40), {"A"}, ""},
        {"damaged payload", Frame(a.get()) + badPayload + Frame(c.get()), {"A", "C"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        InstallLogCapture(7);
        // Only the first two letters of the name go into the folder, giving ze, cu and da; a new
        // case needs a different pair or it would share a folder.
        std::string work = m_Dir / (std::string("damaged_") + k.name[0] + k.name[1]);
        fs::create_directories(work);
        WriteFile(File(work), k.file);
        auto store = OpenUnified(work);
        EXPECT_EQ(store->MetaInfoList.Count, int32_t(k.loaded.size()));
        for (const std::string& song : k.loaded)
            EXPECT_NE(store->GetMetaInfoByMIKeyText(KeyText(song)), nullptr) << song;
        if (!k.line.empty()) {
            EXPECT_TRUE(LogHas(k.line)) << k.line;
        }
        // The first load may have stopped at the damage. A record simply appended behind that
        // point would be out of reach for the next load, so D has to be found after reopening,
        // together with the songs loaded before.
        Song(*store, "D")->NotifyUpdated();
        store.reset();
        auto again = OpenUnified(work);
        EXPECT_NE(again->GetMetaInfoByMIKeyText(KeyText("D")), nullptr);
        EXPECT_EQ(again->MetaInfoList.Count, int32_t(k.loaded.size() + 1));
    }
}

TEST_F(UnifiedIOTest, SaveDuringLoadIsDoneAfterItAndTheLaterOfTwoRecordsWins) {
    // A finished song without "CreateTime": loading it fills the time and saves.
    std::string songs = m_Settings.Folder0;
    fs::create_directories(songs);
    WriteFile(songs + "/X_F.mp3", "id3");
    TLooseItem finished = Loose("F");
    TMIAttachedFile* file = Music()->CreateAttachedFile(finished.get(), "SongDownloadURL");
    ASSERT_NE(file, nullptr);
    file->FileName = "X_F.mp3";
    file->State = 2;
    file->Progress = 100;
    // Both twins have the same song and singer and therefore the same key; only the disc name
    // tells which record the store kept.
    TLooseItem oldTwin = Loose("T", "old"), newTwin = Loose("T", "new");
    TLooseItem a = Loose("A"), b = Loose("B"), c = Loose("C"), e = Loose("E");
    std::string work = m_Dir / "queued";
    fs::create_directories(work);
    std::string content = Frame(oldTwin.get()) + Frame(a.get()) + Frame(finished.get()) +
                          Frame(b.get()) + Frame(c.get()) + Frame(e.get()) + Frame(newTwin.get());
    WriteFile(File(work), content);

    auto store = OpenUnified(work);
    // Seven records hold six different keys, because the two twins count as one item.
    EXPECT_EQ(store->MetaInfoList.Count, 6);
    TMetaInfo* twin = store->GetMetaInfoByMIKeyText(KeyText("T"));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->GetPropValue("DiscName"), "new");
    TMetaInfo* f = store->GetMetaInfoByMIKeyText(KeyText("F"));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->GetPropValue("CreateTime").empty());
    // Appended after the whole file, and the record just read is flagged
    // invalid: the save waited for the load.
    EXPECT_EQ(f->UnifiedIOPosition, int32_t(content.size()));
    // The eight records are the seven written above plus the new one for F. Record 0 is the older
    // twin and record 2 the F that was read, so both are flagged. Two of eight is 25 percent,
    // below the rewrite limit; without the fillers A, B, C and E it would be two of four, and a
    // rewrite would hide the flags.
    std::vector<Record> records = Records(File(work));
    ASSERT_EQ(records.size(), 8u);
    std::vector<bool> valid;
    for (const Record& r : records) valid.push_back(r.valid);
    EXPECT_EQ(valid, (std::vector<bool>{false, true, false, true, true, true, true, true}));
    EXPECT_EQ(records.back().key, f->MIKeyText);
    EXPECT_EQ(store->GetMetaInfoDefine("MI_Music")->InvalidMICount, 2);
}

// A song stored with the singer unknown ("NULL") and again with its singer,
// the records in either order: both load, and a rewrite keeps both.
TEST_F(UnifiedIOTest, TheSongOfTheUnknownSingerLoadsBesideItsSingersInEitherRecordOrder) {
    for (bool singerFirst : {false, true}) {
        SCOPED_TRACE(singerFirst ? "singer first" : "unknown singer first");
        TLooseItem unknown = LooseSong(Music(), "Yesterday", "NULL");
        TLooseItem known = LooseSong(Music(), "Yesterday", "Beatles");
        const std::string work = m_Dir / (singerFirst ? "known" : "unknown");
        fs::create_directories(work);
        WriteFile(File(work), singerFirst ? Frame(known.get()) + Frame(unknown.get())
                                          : Frame(unknown.get()) + Frame(known.get()));
        {
            auto store = OpenUnified(work);
            EXPECT_EQ(store->MetaInfoList.Count, 2);
            TMetaInfo* item = store->GetMetaInfoByMIKeyText(known->MIKeyText);
            ASSERT_NE(item, nullptr);
            // One record of three invalid: the file is rewritten from the store.
            item->NotifyUpdated();
            EXPECT_EQ(Records(File(work)).size(), 2u);
        }
        auto again = OpenUnified(work);
        EXPECT_EQ(again->MetaInfoList.Count, 2);
        // The loose items serve as the reference: each key must still lead to its own singer, so
        // neither record has replaced the other.
        for (TMetaInfo* stored : {unknown.get(), known.get()}) {
            TMetaInfo* item = again->GetMetaInfoByMIKeyText(stored->MIKeyText);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->GetPropValue("SingerName"), stored->GetPropValue("SingerName"));
        }
    }
}

TEST_F(UnifiedIOTest, DestroyingANeverSavedItemLeavesTheFileUntouched) {
    std::string work = m_Dir / "destroy";
    auto store = OpenUnified(work);
    Song(*store, "A")->NotifyUpdated();
    TMetaInfo* never = Song(*store, "B");
    // Read after B was created, so the comparison covers the destroy alone. B has no record, so
    // nothing may be flagged and the count of invalid records must stay at zero.
    std::string before = ReadFile(File(work));
    store->GetMetaInfoDefine("MI_Music")->DestroyMetaInfoInstance(never, false);
    EXPECT_EQ(ReadFile(File(work)), before);
    EXPECT_EQ(store->GetMetaInfoDefine("MI_Music")->InvalidMICount, 0);
}

// What stands at the rewrite's temporary name is replaced: a link that
// points nowhere sent the records to its target and then became the store
// file itself; a pipe must not hold the rewrite.
TEST_F(UnifiedIOTest, ALinkOrAPipeAtTheRewritesTemporaryNameIsReplaced) {
    for (bool bLink : {true, false}) {
        SCOPED_TRACE(bLink ? "link" : "pipe");
        std::string work = m_Dir / (bLink ? "link" : "pipe");
        auto store = OpenUnified(work);
        std::vector<TMetaInfo*> items = Saved(*store, 10);
        const std::string temporary = File(work) + ".tmp", elsewhere = work + ".elsewhere";
        // The link's target does not exist, and the pipe has no reader, so opening it for writing
        // in the usual way would block. Both calls return 0 on success.
        ASSERT_EQ(bLink ? ::symlink(elsewhere.c_str(), temporary.c_str()) : ::mkfifo(temporary.c_str(), 0600), 0);
        // The fifth update brings the file to 5 invalid records of 15 and so starts the rewrite.
        for (int u = 0; u < 5; ++u) {
            items[u]->SetPropValue("DiscName", "D" + std::to_string(u));
            items[u]->NotifyUpdated();
        }
        EXPECT_EQ(store->GetMetaInfoDefine("MI_Music")->InvalidMICount, 0);
        struct stat st {};
        // lstat looks at the name itself; stat would follow a link and report the type of its
        // target.
        ASSERT_EQ(::lstat(File(work).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(Records(File(work)).size(), items.size());
        EXPECT_FALSE(fs::exists(elsewhere));
        // symlink_status does not follow links, so a dangling link left behind is noticed, whereas
        // a plain exists on the path would report false for it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
}

TEST_F(UnifiedIOTest, FailedRewriteKeepsTheOldFileAndPositions) {
    std::string work = m_Dir / "rename";
    auto store = OpenUnified(work);
    std::vector<TMetaInfo*> items = Saved(*store, 10);
    std::vector<int32_t> positions;
    for (TMetaInfo* item : items) positions.push_back(item->UnifiedIOPosition);
    std::string content = ReadFile(File(work));
    TMetaInfoDefine* music = store->GetMetaInfoDefine("MI_Music");
    // Enough invalid records for a rewrite, and a file that cannot be replaced.
    music->InvalidMICount = 5;
    // A folder with something in it takes the file's name. A file can be neither opened for
    // writing there nor renamed over it, so the save has to fail and leave positions and count as
    // they were.
    fs::remove(File(work));
    fs::create_directories(File(work) + "/busy");
    EXPECT_FALSE(items[0]->SaveToFile());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->UnifiedIOPosition, positions[i]);
    EXPECT_FALSE(fs::exists(File(work) + ".tmp"));
    EXPECT_EQ(music->InvalidMICount, 5);

    // With the old content back, destroying S3 must flag exactly record 3, which shows that the
    // kept positions still fit the file. The count is reset first so that one invalid record of
    // ten starts no rewrite.
    fs::remove_all(File(work));
    WriteFile(File(work), content);
    music->InvalidMICount = 0;
    music->DestroyMetaInfoInstance(items[3], false);
    std::vector<Record> records = Records(File(work));
    ASSERT_EQ(records.size(), 10u);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].valid, i != 3) << i;
}

TEST_F(UnifiedIOTest, FailedAppendLeavesTheCurrentRecordValidAndNoHalfRecord) {
    std::string work = m_Dir / "append";
    auto store = OpenUnified(work);
    TMetaInfo* a = Saved(*store, 3)[0];
    std::string before = ReadFile(File(work));
    a->SetPropValue("DiscName", std::string(200, 'd'));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
    // write fail with an error that the store can handle.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = before.size() + 30;  // room for part of the new record only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit and the handler are restored, because
    // the limit applies to the whole process, including output written by a failed check.
    bool saved = a->SaveToFile();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    // Equal content shows two things: the part of the new record that fitted was removed, and the
    // old record was not flagged before the append had succeeded.
    EXPECT_EQ(ReadFile(File(work)), before);
    EXPECT_EQ(a->UnifiedIOPosition, 0);
    EXPECT_TRUE(a->SaveToFile());
    std::vector<Record> records = Records(File(work));
    // The repeated save appends a fourth record and flags the first. One invalid of four is 25
    // percent, so no rewrite changes the layout.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(records[0].valid);
    EXPECT_TRUE(records[3].valid);
    EXPECT_EQ(records[3].key, a->MIKeyText);
}

// What the sync hook saw of regular files: which file, and how long it was.
std::mutex g_syncLock;
// Inode and size at the moment of the sync. The size tells a sync made after the whole record was
// written from one made too early.
std::vector<std::pair<ino_t, off_t>> g_syncedFiles;
std::vector<ino_t> g_syncedFolders;

// Matches the hook's signature and gets only a descriptor, so the file is identified by its inode.
// The lock allows for syncs from other threads.
void RecordSync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> guard(g_syncLock);
    if (S_ISDIR(st.st_mode))
        g_syncedFolders.push_back(st.st_ino);
    else
        g_syncedFiles.emplace_back(st.st_ino, st.st_size);
}

TEST_F(UnifiedIOTest, ANewSongsRecordIsOnTheMediumWhenItCountsAsSaved) {
    std::string work = m_Dir / "durable";
    auto store = OpenUnified(work);
    kitholm::SetSyncHook(&RecordSync);
    // Removes the hook on every way out, including the early return of a failed ASSERT.
    struct SUnhook {
        ~SUnhook() { kitholm::SetSyncHook(nullptr); }
    } unhook;
    for (const char* szSong : {"first", "second"}) {
        SCOPED_TRACE(szSong);
        {
            // The lock is held only for clearing. SaveToFile below calls the hook, which takes the
            // same mutex, and holding it here would deadlock.
            std::lock_guard<std::mutex> guard(g_syncLock);
            g_syncedFiles.clear();
            g_syncedFolders.clear();
        }
        TMetaInfo* item = Song(*store, szSong);
        ASSERT_TRUE(item->SaveToFile());
        struct stat file {}, folder {};
        ASSERT_EQ(::stat(File(work).c_str(), &file), 0);
        ASSERT_EQ(::stat(work.c_str(), &folder), 0);
        std::lock_guard<std::mutex> guard(g_syncLock);
        bool bSynced = false;
        for (const auto& seen : g_syncedFiles)
            bSynced = bSynced || (seen.first == file.st_ino && seen.second == file.st_size);
        EXPECT_TRUE(bSynced) << "the record was not synced before it counted as saved";
        // The file's name is made durable with its first record.
        const bool bFolder = std::find(g_syncedFolders.begin(), g_syncedFolders.end(),
                                       folder.st_ino) != g_syncedFolders.end();
        // The first save creates the file and so must sync the folder; the second only appends to
        // it and must not.
        EXPECT_EQ(bFolder, std::string(szSong) == "first");
    }
}

TEST_F(UnifiedIOTest, ASongReportedSavedIsThereAfterTheProgramIsKilled) {
    std::string work = m_Dir / "killed";
    std::string key = KeyText("K");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The engines' log writer could hold its lock at the fork.
    CLogger::Instance()->Stop();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child saves, reports the result as one byte and then waits. It must not leave this block
    // normally, since closing the store could write data that the save itself had left out.
    if (pid == 0) {
        ::close(fds[0]);
        auto store = OpenUnified(work);
        char c = Song(*store, "K")->SaveToFile() ? 'y' : 'n';
        if (::write(fds[1], &c, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    // Blocks until the byte arrives. If the child dies first, read returns 0, because the parent
    // has already closed its own write end.
    const bool bRead = ::read(fds[0], &c, 1) == 1;
    ::kill(pid, SIGKILL);
    int nStatus = 0;
    // Waiting makes sure the child is gone before the parent opens the same folder. The checks on
    // the byte come after it, so a failure there leaves no child behind.
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(bRead);
    ASSERT_EQ(c, 'y');
    auto store = OpenUnified(work);
    EXPECT_NE(store->GetMetaInfoByMIKeyText(key), nullptr);
}

}  // namespace
}  // namespace qvtest
