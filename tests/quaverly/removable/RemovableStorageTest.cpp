// Mobile music libraries on folders standing in for USB drives: the
// description file, the rescan, exporting and removing songs through the
// worker (hand-overs served by the test's thread), and drives that moved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MetadataFixture.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "support/FdName.h"
#include "support/GbkNames.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::WriteFile;

namespace {

std::string G(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

// Records what the manager sends; a drive without a library gets one when
// CreateOnQuery is set.
struct TRecorder : TRSManagerContext {
    using TRSManagerContext::TRSManagerContext;
    bool CreateOnQuery = true;
    // The library is made as the view makes it: written by the worker.
    bool CreateAsync = false;
    std::vector<std::string> Events;
    int32_t Exports = -1;
    bool QueryCreateLibrary(TRemovableStorageDevice* ADevice) override {
        Events.push_back("query " + ADevice->RootPath);
        if (CreateOnQuery)
            CreateAsync ? ADevice->SaveCategoryToFileAsync() : ADevice->SaveCategoryToFile();
        return CreateOnQuery;
    }
    void OnDeviceAttached(TRemovableStorageDevice* ADevice, bool) override { Events.push_back("attached " + ADevice->Name); }
    void OnDeviceDetached(TRemovableStorageDevice* ADevice) override { Events.push_back("detached " + ADevice->RootPath); }
    void OnDeviceListChanged() override { Events.push_back("list"); }
    void OnMIPending(TMetaInfo*, TRSCategoryItem* AFolder) override { Events.push_back("pending " + AFolder->Name); }
    void OnMIFailed(TMetaInfo*, TRSCategoryItem* AFolder) override { Events.push_back("failed " + AFolder->Name); }
    void OnMIAdded(TMetaInfo*, TRSCategoryItem* AFolder) override { Events.push_back("added " + AFolder->Name); }
    void OnMIRemoved(TMetaInfo*, TRSCategoryItem* AFolder) override { Events.push_back("removed " + AFolder->Name); }
    void OnLibraryRemoved(TRemovableStorageDevice*) override { Events.push_back("library removed"); }
    void OnTaskCountChanged(int32_t, int32_t AExports) override { Exports = AExports; }
    bool Saw(const std::string& AEvent) const {
        for (const std::string& e : Events)
            if (e == AEvent) return true;
        return false;
    }
};

class RemovableStorageTest : public qvtest::MetadataTest {
protected:
    void SetUp() override {
        qvtest::InstallLogCapture();
        MetadataTest::SetUp();
        m_Manager->UnifiedIOMode = false;
        m_Storage = std::make_unique<TRemovableStorageManager>(&m_Host, m_Dispatcher);
        m_Storage->ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
        m_Storage->NowText = [] { return std::string("2026-12-15 15:00:00"); };
        m_Recorder = std::make_unique<TRecorder>(m_Storage.get());
        m_Recorder->Attach();
    }
    void TearDown() override {
        m_Storage->Stop();
        m_Recorder.reset();
        m_Storage.reset();
        qvtest::RemoveLogCapture();
    }

    // A folder standing in for a drive, as the scan names it.
    std::string Drive(const std::string& AName) {
        std::string root = (m_Dir / AName) + "/";
        fs::create_directories(root);
        return root;
    }
    TRemovableStorageDevice* Attach(const std::string& ARoot) {
        m_Drives.push_back(ARoot);
        m_Storage->NotifyDeviceChanged(true);
        for (int32_t i = 0; i < m_Storage->GetDeviceCount(); ++i)
            if (m_Storage->GetDevice(i)->RootPath == ARoot) return m_Storage->GetDevice(i);
        return nullptr;
    }
    // A finished song of the computer's library with its lyric (listed
    // first) and song files on disk; another singer's files lie in a folder
    // of the singer's name.
    TMetaInfo* LibrarySong(const std::string& AName, bool ASongFileThere = true,
                           const std::string& ASinger = "Singer") {
        TMetaInfo* item = AddSong(AName, ASinger);
        item->SetPropValue("SongDownloadURL", "http://h/" + AName + ".mp3");
        item->SetPropValue("LyricDownloadURL", "http://h/" + AName + ".lrc");
        std::string folder = m_Dir / (ASinger == "Singer" ? "songs/" : "songs/" + ASinger + "/");
        fs::create_directories(folder);
        TMIAttachedFile* lyric = item->AddAttachedFile("LyricDownloadURL");
        lyric->LocalDir = folder;
        lyric->FileName = AName + ".lrc";
        lyric->State = 2;
        WriteFile(kitholm::NativePath(folder + AName + ".lrc"), "[00:01]la");
        TMIAttachedFile* song = item->AddAttachedFile("SongDownloadURL");
        song->LocalDir = folder;
        song->FileName = AName + ".mp3";
        song->State = 2;
        std::string tune = "ID3 " + AName + (ASinger == "Singer" ? "" : " " + ASinger);
        if (ASongFileThere) WriteFile(kitholm::NativePath(folder + AName + ".mp3"), tune);
        return item;
    }
    // Serves hand-overs until the condition holds.
    template <class F>
    bool ServeUntil(F ACondition) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ACondition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_Dispatcher.ServePending();
            m_Dispatcher.WaitForWork(std::chrono::milliseconds(10));
        }
        return true;
    }
    TRemovableStorageDevice* SongInRootAndPop(const std::string& ADrive);
    // A manager of its own, not started, that has read the drive as the next
    // start does.
    std::unique_ptr<TRemovableStorageManager> ReadAgain(const std::string& ADrive) {
        auto again = std::make_unique<TRemovableStorageManager>(&m_Host, m_Dispatcher);
        again->ScanDrives = [ADrive](std::vector<std::string>& AList) { AList = {ADrive}; };
        EXPECT_TRUE(again->NotifyDeviceChanged(false));
        EXPECT_EQ(again->GetDeviceCount(), 1);
        return again;
    }
    // Runs AAct(manager, dispatcher) in a child process whose manager has
    // read the drive, killed at the AStep-th step from there; AAct answers
    // the child's exit code. True when the kill ended the child.
    template <class F>
    bool KilledAtStep(int AStep, const std::string& ADrive, F AAct);
    // No copy under way, and every description written.
    bool Settled(TRSCategoryItem* AFolder) {
        return ServeUntil([&] {
            auto guard = m_Storage->Guard();
            for (int32_t i = 0; i < m_Storage->GetDeviceCount(); ++i) {
                const TRemovableStorageDevice* device = m_Storage->GetDevice(i);
                if (device->DescriptionChanged || device->DescriptionQueued) return false;
            }
            return AFolder->HasNoPendingInTree() && m_Recorder->Exports == 0;
        });
    }

    TQueuedDispatcher m_Dispatcher;
    std::vector<std::string> m_Drives;
    std::unique_ptr<TRemovableStorageManager> m_Storage;
    std::unique_ptr<TRecorder> m_Recorder;
};

std::string Bytes(std::initializer_list<int> AList) {
    std::string out;
    for (int b : AList) out.push_back(static_cast<char>(b));
    return out;
}

TEST_F(RemovableStorageTest, DescriptionFileHasItsExactBytes) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    device->Name = G("测试");
    device->RSID = "RSID1x";
    device->MusicDir = "Music";
    TRSCategoryItem* child = device->CategoryManager->Root->CreateChild();
    child->SetName("a");
    ASSERT_TRUE(device->SaveCategoryToFile());
    std::string expected = Bytes({2, 2, 0x14, 6, 0, 0, 0}) + "\xE6\xB5\x8B\xE8\xAF\x95" + Bytes({6, 6}) + "RSID1x" +
                           Bytes({6, 5}) + "Music" + Bytes({6, 0, 2, 0, 2, 1, 6, 1}) + "a" + Bytes({2, 0, 2, 0});
    EXPECT_EQ(ReadFile(device->GetDescFileName()), expected);
    EXPECT_EQ(device->FileRSID, "RSID1x");
    // A long name takes the four-byte length form.
    device->Name = std::string(300, 'n');
    ASSERT_TRUE(device->SaveCategoryToFile());
    EXPECT_EQ(ReadFile(device->GetDescFileName()).substr(0, 7), Bytes({2, 2, 0x0C, 0x2C, 1, 0, 0}));
}

TEST_F(RemovableStorageTest, OlderAndWideFormsReadAndADamagedDescriptionIsSetAside) {
    std::string root = Drive("e");
    fs::create_directories(root + "quaverly");
    // Version 1 has no music folder; tag 18 is UTF-16LE.
    std::string wide = Bytes({0x12, 2, 0, 0, 0, 0x11, 0x62, 0x84, 0x76});  // 我的
    WriteFile(root + "quaverly/device.desc",
              Bytes({2, 1}) + wide + Bytes({6, 2}) + "R1" + Bytes({6, 0, 2, 0, 2, 0}));
    TRemovableStorageDevice* device = Attach(root);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Name, G("我的"));
    EXPECT_EQ(device->ReadVersion, 1);
    EXPECT_EQ(device->MusicDir, "");
    EXPECT_EQ(device->CategoryManager->Root->GetFullPath(), root);
    EXPECT_FALSE(device->NoLibrary);

    // A head cut short, or a file larger than any description, is set aside
    // and the drive offered a new library.
    std::string cut = Bytes({2, 2, 0x0C, 0xFF, 0xFF, 0xFF, 0x7F}) + "x";
    for (const char* name : {"f", "h"}) {
        std::string other = Drive(name);
        fs::create_directories(other + "quaverly");
        std::string desc = other + "quaverly/device.desc";
        WriteFile(desc, cut);
        if (name[0] == 'h')
            fs::resize_file(desc, TRemovableStorageDevice::kMaxDescriptionBytes + 1);
        std::string before = ReadFile(desc);
        TRemovableStorageDevice* fresh = Attach(other);
        ASSERT_NE(fresh, nullptr) << name;
        EXPECT_TRUE(m_Recorder->Saw("query " + other));
        EXPECT_FALSE(fresh->NoLibrary);
        EXPECT_EQ(ReadFile(desc + ".bad"), before);
        EXPECT_TRUE(qvtest::LogHas(
            desc +
            " is damaged, set aside as .bad <TRemovableStorageDevice.LoadCategoryFromFile>"));
    }

    // Names from the drive must stay inside it.
    std::string third = Drive("g");
    fs::create_directories(third + "quaverly");
    WriteFile(third + "quaverly/device.desc", Bytes({2, 2, 6, 1}) + "G" + Bytes({6, 1}) + "R" + Bytes({6, 5}) +
                                                  "../.." + Bytes({6, 0, 2, 0, 2, 2, 6, 2}) + ".." +
                                                  Bytes({2, 0, 2, 0, 6, 2}) + "ok" + Bytes({2, 0, 2, 0}));
    TRemovableStorageDevice* g = Attach(third);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->MusicDir, "");
    ASSERT_EQ(g->CategoryManager->Root->ChildCount(), 1);
    EXPECT_EQ(g->CategoryManager->Root->GetChild(0)->Name, "ok");
}

TEST_F(RemovableStorageTest, NewLibrariesAndFoldersGetNumberedNames) {
    m_Drives = {Drive("e"), Drive("f"), Drive("h")};
    m_Recorder->CreateOnQuery = true;
    ASSERT_TRUE(m_Storage->NotifyDeviceChanged(true));
    ASSERT_EQ(m_Storage->GetDeviceCount(), 3);
    EXPECT_EQ(m_Storage->GetDevice(0)->Name, G("我的移动乐库1"));
    EXPECT_EQ(m_Storage->GetDevice(1)->Name, G("我的移动乐库2"));
    EXPECT_EQ(m_Storage->GetDevice(0)->RSID, "RSID12026-12-15 15:00:00");
    // A rescan with no change answers false, also for a name GBK cannot carry.
    m_Storage->GetDevice(2)->Name = "\x84";
    ASSERT_TRUE(m_Storage->GetDevice(2)->SaveCategoryToFile());
    EXPECT_FALSE(m_Storage->NotifyDeviceChanged(true));

    TRSCategoryItem* root = m_Storage->GetDevice(0)->CategoryManager->Root.get();
    EXPECT_EQ(root->CreateChild()->Name, G("新建文件夹"));
    EXPECT_EQ(root->CreateChild()->Name, G("新建文件夹(2)"));
    EXPECT_EQ(root->CreateChild()->Name, G("新建文件夹(3)"));
    ASSERT_TRUE(m_Storage->Start());
    EXPECT_TRUE(ServeUntil(
        [&] { return fs::is_directory(m_Dir / ("e/" + kitholm::GbkToUtf8(G("新建文件夹(3)")))); }));
    // Renaming to the same name or to a path is refused.
    TRSCategoryItem* first = root->GetChild(0);
    EXPECT_FALSE(first->Rename(" " + first->Name + " "));
    EXPECT_FALSE(first->Rename("../x"));

    // A drive whose owner declines gets no library and is not kept.
    m_Recorder->CreateOnQuery = false;
    m_Drives.push_back(Drive("k"));
    EXPECT_TRUE(m_Storage->NotifyDeviceChanged(true));
    EXPECT_EQ(m_Storage->GetDeviceCount(), 3);
}

TEST_F(RemovableStorageTest, ExportCopiesOnceAndASecondFolderSharesTheDrivesItem) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* sub = root->CreateChild();
    TMetaInfo* song = LibrarySong("one");
    std::string key = song->GetMIKeyText();

    m_Storage->ExportMetaInfoToCategory(song, root);
    m_Storage->ExportMetaInfoToCategory(song, root);
    EXPECT_EQ(m_Recorder->Exports, 1);
    EXPECT_EQ(m_Storage->GetMIExportStatus(key), 1);
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(Settled(root));
    EXPECT_EQ(m_Storage->GetMIExportStatus(key), 2);
    EXPECT_EQ(ReadFile(m_Dir / "e/one.mp3"), "ID3 one");
    EXPECT_EQ(ReadFile(m_Dir / "e/one.lrc"), "[00:01]la");
    TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(key);
    ASSERT_NE(onDrive, nullptr);
    EXPECT_EQ(onDrive->RSRefCount, 1);

    m_Storage->ExportMetaInfoToCategory(song, sub);
    ASSERT_TRUE(Settled(root));
    EXPECT_EQ(onDrive->RSRefCount, 2);
    EXPECT_TRUE(sub->HasItem(key));
    EXPECT_TRUE(fs::exists(fs::path(kitholm::GbkToUtf8(sub->GetFullPath())) / "one.mp3"));

    // The description lists the song in both folders and reads back so.
    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    TRemovableStorageDevice* reread = again.GetDevice(0);
    EXPECT_EQ(reread->MetaInfoManager->GetMetaInfoByMIKeyText(key)->RSRefCount, 2);
    again.Stop();

    // Removing it from the folder deletes that folder's copies only; the
    // folder and the library stay.
    m_Storage->RemoveMetaInfo(onDrive, sub);
    ASSERT_TRUE(ServeUntil([&] { return !sub->HasItem(key); }));
    EXPECT_FALSE(fs::exists(fs::path(kitholm::GbkToUtf8(sub->GetFullPath())) / "one.mp3"));
    EXPECT_TRUE(fs::exists(m_Dir / "e/one.mp3"));
    EXPECT_EQ(onDrive->RSRefCount, 1);
    EXPECT_EQ(root->ChildCount(), 1);
    EXPECT_TRUE(fs::exists(device->GetDescFileName()));
}

// Folders and songs whose names hold a character with '\' or '|' as its
// second byte: each song is exported into a folder of its own name, found
// there again by a rescan, follows its folder's rename and is removed.
TEST_F(RemovableStorageTest, NamesWithASeparatorAsSecondByteAreExportedRenamedAndRemovedWhole) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    ASSERT_TRUE(m_Storage->Start());
    const std::vector<std::string>& names = qvtest::SecondByteSeparatorNames();
    std::vector<TRSCategoryItem*> folders;
    std::vector<std::string> keys;
    for (const std::string& n : names) {
        TRSCategoryItem* folder = root->CreateChild();
        ASSERT_TRUE(folder->Rename(n)) << kitholm::GbkToUtf8(n);
        TMetaInfo* song = LibrarySong(n);
        m_Storage->ExportMetaInfoToCategory(song, folder);
        folders.push_back(folder);
        keys.push_back(song->GetMIKeyText());
    }
    ASSERT_TRUE(Settled(root));
    auto onDrive = [&](const std::string& AFolder, const std::string& AName) {
        return ReadFile(drive + kitholm::GbkToUtf8(AFolder + "/" + AName));
    };
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(kitholm::GbkToUtf8(names[i]));
        EXPECT_EQ(m_Storage->GetMIExportStatus(keys[i]), 2);
        EXPECT_EQ(onDrive(names[i], names[i] + ".mp3"), "ID3 " + names[i]);
        EXPECT_EQ(onDrive(names[i], names[i] + ".lrc"), "[00:01]la");
    }

    {
        TRemovableStorageManager again(&m_Host, m_Dispatcher);
        again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
        ASSERT_TRUE(again.NotifyDeviceChanged(false));
        TRSCategoryItem* reread = again.GetDevice(0)->CategoryManager->Root.get();
        ASSERT_EQ(reread->ChildCount(), static_cast<int32_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(kitholm::GbkToUtf8(names[i]));
            EXPECT_EQ(reread->GetChild(static_cast<int32_t>(i))->Name, names[i]);
            EXPECT_TRUE(reread->GetChild(static_cast<int32_t>(i))->HasItem(keys[i]));
            TMetaInfo* kept = again.GetDevice(0)->MetaInfoManager->GetMetaInfoByMIKeyText(keys[i]);
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->LocalDir, drive + names[i] + "/");
            EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->State, 2);
        }
        again.Stop();
    }

    for (TRSCategoryItem* folder : folders) ASSERT_TRUE(folder->Rename(folder->Name + folder->Name));
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(kitholm::GbkToUtf8(names[i]));
        const std::string renamed = names[i] + names[i];
        TMetaInfo* song = device->MetaInfoManager->GetMetaInfoByMIKeyText(keys[i]);
        ASSERT_NE(song, nullptr);
        TMIAttachedFile* file = song->GetAttachedFile("SongDownloadURL");
        EXPECT_TRUE(ServeUntil([&] { return file->LocalDir == drive + renamed + "/"; }));
        ASSERT_TRUE(ServeUntil([&] { return !onDrive(renamed, names[i] + ".mp3").empty(); }));

        m_Storage->RemoveMetaInfo(song, folders[i]);
        ASSERT_TRUE(ServeUntil([&] { return !folders[i]->HasItem(keys[i]); }));
        EXPECT_FALSE(fs::exists(drive + kitholm::GbkToUtf8(renamed + "/" + names[i] + ".mp3")));
        EXPECT_TRUE(fs::is_directory(drive + kitholm::GbkToUtf8(renamed)));
    }
}

std::atomic<int> g_DescriptionSyncs{0};

void CountDescriptionSyncs(int AFd) {
    if (qvtest::FdFileName(AFd).rfind("device.desc", 0) == 0) ++g_DescriptionSyncs;
}

bool HasCopyLeft(const std::string& AFolder) {
    for (const auto& entry : fs::recursive_directory_iterator(AFolder))
        if (entry.path().extension() == ".qvcopy") return true;
    return false;
}

TEST_F(RemovableStorageTest, QueuedCopiesWriteTheDescriptionOnceTheQueueIsEmpty) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* sub = root->CreateChild();
    ASSERT_TRUE(device->SaveCategoryToFile());
    std::vector<TMetaInfo*> songs{LibrarySong("a"), LibrarySong("b"), LibrarySong("c")};
    for (TMetaInfo* song : songs) m_Storage->ExportMetaInfoToCategory(song, root);
    m_Storage->ExportMetaInfoToCategory(songs[0], sub);

    g_DescriptionSyncs = 0;
    kitholm::SetSyncHook(&CountDescriptionSyncs);
    ASSERT_TRUE(m_Storage->Start());
    bool settled = Settled(root);
    kitholm::SetSyncHook(nullptr);
    ASSERT_TRUE(settled);
    EXPECT_EQ(g_DescriptionSyncs.load(), 1);
    EXPECT_FALSE(HasCopyLeft(m_Dir / "e"));
    EXPECT_EQ(ReadFile(m_Dir / "e/c.mp3"), "ID3 c");

    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    TRSCategoryItem* reread = again.GetDevice(0)->CategoryManager->Root.get();
    for (TMetaInfo* song : songs) EXPECT_TRUE(reread->HasItem(song->GetMIKeyText()));
    EXPECT_TRUE(reread->GetChild(0)->HasItem(songs[0]->GetMIKeyText()));
    EXPECT_EQ(again.GetDevice(0)->MetaInfoManager->GetMetaInfoByMIKeyText(songs[0]->GetMIKeyText())->RSRefCount, 2);
    again.Stop();
}

// A crash or a pulled drive after songs were copied and recorded but before
// the description was written: the next rescan finds each song again in its
// folder (the root folder when the description lacks that folder), drops
// the record of one whose file never took its name and deletes that copy.
TEST_F(RemovableStorageTest, SongsCopiedButNotYetDescribedAreFoundAgainOrDropped) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* sub = device->CategoryManager->Root->CreateChild();
    ASSERT_TRUE(device->SaveCategoryToFile());
    std::string descFile = device->GetDescFileName();
    std::string described = ReadFile(descFile);
    TRSCategoryItem* later = device->CategoryManager->Root->CreateChild();
    TMetaInfo* found = LibrarySong("found");
    TMetaInfo* unnamed = LibrarySong("unnamed");
    TMetaInfo* folderless = LibrarySong("folderless");
    m_Storage->ExportMetaInfoToCategory(found, sub);
    m_Storage->ExportMetaInfoToCategory(unnamed, sub);
    m_Storage->ExportMetaInfoToCategory(folderless, later);
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(Settled(sub) && Settled(later));
    std::string subDir = kitholm::GbkToUtf8(sub->GetFullPath());
    std::string laterDir = kitholm::GbkToUtf8(later->GetFullPath());
    m_Storage->Stop();
    WriteFile(descFile, described);
    fs::remove(fs::path(subDir) / "unnamed.mp3");
    WriteFile((fs::path(subDir) / "unnamed.mp3.77_3.qvcopy").string(), "ID3 unn");

    for (int pass = 0; pass < 2; ++pass) {
        TRemovableStorageManager again(&m_Host, m_Dispatcher);
        again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
        ASSERT_TRUE(again.NotifyDeviceChanged(false));
        TRemovableStorageDevice* reread = again.GetDevice(0);
        TMetaInfoManager* store = reread->MetaInfoManager.get();
        TRSCategoryItem* folder = reread->CategoryManager->Root->GetChild(0);
        ASSERT_EQ(reread->CategoryManager->Root->ChildCount(), 1) << pass;
        EXPECT_TRUE(folder->HasItem(found->GetMIKeyText())) << pass;
        ASSERT_NE(store->GetMetaInfoByMIKeyText(found->GetMIKeyText()), nullptr);
        EXPECT_EQ(store->GetMetaInfoByMIKeyText(found->GetMIKeyText())->RSRefCount, 1);
        EXPECT_EQ(store->GetMetaInfoByMIKeyText(unnamed->GetMIKeyText()), nullptr) << pass;
        EXPECT_TRUE(reread->CategoryManager->Root->HasItem(folderless->GetMIKeyText())) << pass;
        EXPECT_EQ(store->MetaInfoList.Count, 2) << pass;
        again.Stop();
    }
    EXPECT_NE(ReadFile(descFile), described);
    EXPECT_FALSE(HasCopyLeft(m_Dir / "e"));
    EXPECT_EQ(ReadFile((fs::path(laterDir) / "folderless.mp3").string()), "ID3 folderless");
}

TEST_F(RemovableStorageTest, AFailedCopyDeletesOnlyWhatItWroteAndIsReused) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TMetaInfo* song = LibrarySong("two", false);
    WriteFile(m_Dir / "e/two.mp3", "someone else's");
    ASSERT_TRUE(m_Storage->Start());
    m_Storage->ExportMetaInfo(song);
    ASSERT_TRUE(Settled(root));
    EXPECT_TRUE(m_Recorder->Saw("failed " + root->Name));
    EXPECT_EQ(m_Storage->GetMIExportStatus(song->GetMIKeyText()), 3);
    EXPECT_FALSE(fs::exists(m_Dir / "e/two.lrc"));
    EXPECT_EQ(ReadFile(m_Dir / "e/two.mp3"), "someone else's");
    EXPECT_TRUE(qvtest::LogHas("post metainfo " + song->GetMIKeyText() +
                               " into RSCategoryFailedList <TRSExportMIMsg.PostMIIntoRSCategoryFailedList>"));

    WriteFile(m_Dir / "songs/two.mp3", "ID3 two");
    m_Storage->ExportMetaInfo(song);
    EXPECT_EQ(root->FailedItems.Count, 0);
    ASSERT_TRUE(Settled(root));
    EXPECT_EQ(m_Storage->GetMIExportStatus(song->GetMIKeyText()), 2);
    // The other file keeps its name; the song and its lyric take the next free one.
    EXPECT_EQ(ReadFile(m_Dir / "e/two.mp3"), "someone else's");
    EXPECT_EQ(ReadFile(m_Dir / "e/two(2).mp3"), "ID3 two");
    EXPECT_EQ(ReadFile(m_Dir / "e/two(2).lrc"), "[00:01]la");
}

TEST_F(RemovableStorageTest, RemovingTheRootsLastSongRemovesTheLibrary) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* sub = root->CreateChild();
    TMetaInfo* song = LibrarySong("three");
    ASSERT_TRUE(m_Storage->Start());
    m_Storage->ExportMetaInfoToCategory(song, root);
    ASSERT_TRUE(Settled(root));
    std::string subPath = sub->GetFullPath();

    m_Storage->RemoveCategory(root);
    ASSERT_TRUE(ServeUntil([&] { return m_Recorder->Saw("library removed"); }));
    EXPECT_FALSE(fs::exists(device->GetDescFileName()));
    EXPECT_FALSE(fs::exists(m_Dir / "e/three.mp3"));
    EXPECT_FALSE(fs::exists(kitholm::GbkToUtf8(subPath)));
    EXPECT_EQ(m_Storage->GetMIExportStatus(song->GetMIKeyText()), 0);
    m_Recorder->CreateOnQuery = false;
    EXPECT_TRUE(m_Storage->NotifyDeviceChanged(false));
    EXPECT_EQ(m_Storage->GetDeviceCount(), 0);
    EXPECT_TRUE(m_Recorder->Saw("detached " + (m_Dir / "e/")));
}

TEST_F(RemovableStorageTest, UnpluggingWithCopiesQueuedOnlyLogs) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    std::string rsid = device->RSID;
    m_Storage->ExportMetaInfo(LibrarySong("four"));
    // A worker step holding the drive keeps it alive through the rescan.
    TRemovableStorageDevice* held = m_Storage->AcquireDevice(rsid);
    ASSERT_EQ(held, device);
    fs::remove_all(m_Dir / "e");
    m_Drives.clear();
    EXPECT_TRUE(m_Storage->NotifyDeviceChanged(true));
    EXPECT_EQ(m_Storage->GetDeviceCount(), 0);
    EXPECT_EQ(held->RootPath, m_Dir / "e/");
    m_Storage->ReleaseDevice(held);
    EXPECT_EQ(m_Storage->GetMIExportStatus(LibrarySong("four")->GetMIKeyText()), 0);

    ASSERT_TRUE(m_Storage->Start());
    std::string line = "the device " + rsid + " changed, ignore the msg <TRSExportMIMsg.ProcessMsg>";
    ASSERT_TRUE(ServeUntil([&] { return qvtest::LogHas(line); }));
    EXPECT_FALSE(fs::exists(m_Dir / "e"));
}

TEST_F(RemovableStorageTest, QueuedMessagesMeetTheFoldersAsTheyAreWhenTheyRun) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* kept = root->CreateChild();
    ASSERT_TRUE(kept->Rename("Kept"));
    TRSCategoryItem* renamed = root->CreateChild();
    ASSERT_TRUE(renamed->Rename("Pop"));

    // A removal queued before a copy into the folder leaves the folder and the copy.
    m_Storage->RemoveCategory(kept);
    m_Storage->ExportMetaInfoToCategory(LibrarySong("six"), kept);
    // A copy queued before its folder is renamed lands under the new name.
    m_Storage->ExportMetaInfoToCategory(LibrarySong("seven"), renamed);
    ASSERT_TRUE(renamed->Rename("Rock"));

    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(Settled(root));
    ASSERT_EQ(root->Children.size(), 2u);
    EXPECT_EQ(root->Children[0].get(), kept);
    EXPECT_EQ(ReadFile(m_Dir / "e/Kept/six.mp3"), "ID3 six");
    EXPECT_EQ(ReadFile(m_Dir / "e/Rock/seven.mp3"), "ID3 seven");
    EXPECT_FALSE(fs::exists(m_Dir / "e/Pop/seven.mp3"));
}

TEST_F(RemovableStorageTest, ADriveMountedElsewhereKeepsItsSongsAndRenamedFoldersFollow) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* sub = device->CategoryManager->Root->CreateChild();
    ASSERT_TRUE(sub->Rename("Pop"));
    TMetaInfo* song = LibrarySong("five");
    ASSERT_TRUE(m_Storage->Start());
    m_Storage->ExportMetaInfoToCategory(song, sub);
    ASSERT_TRUE(Settled(sub));
    ASSERT_TRUE(sub->Rename("Rock"));
    ASSERT_TRUE(device->SaveCategoryToFileAsync());
    TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText());
    TMIAttachedFile* file = onDrive->GetAttachedFile("SongDownloadURL");
    EXPECT_TRUE(ServeUntil([&] { return file->LocalDir == m_Dir / "e/Rock/"; }));
    m_Storage->Stop();

    fs::rename(m_Dir / "e", m_Dir / "moved");
    m_Drives = {(m_Dir / "moved") + "/"};
    TRemovableStorageManager elsewhere(&m_Host, m_Dispatcher);
    elsewhere.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(elsewhere.NotifyDeviceChanged(false));
    TRemovableStorageDevice* moved = elsewhere.GetDevice(0);
    TMetaInfo* kept = moved->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->LocalDir, m_Dir / "moved/Rock/");
    EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->State, 2);
    EXPECT_TRUE(moved->CategoryManager->Root->GetChild(0)->HasItem(song->GetMIKeyText()));
    elsewhere.Stop();
}

TEST_F(RemovableStorageTest, StoredFoldersAreFoundBelowTheDrivesNewRoot) {
    std::string root = Drive("new");
    fs::create_directories(m_Dir / "new/Music/Pop");
    WriteFile(m_Dir / "new/Music/Pop/a.mp3", "a");
    WriteFile(m_Dir / "new/b.mp3", "b");
    struct TCase {
        std::string LocalDir, FileName, Expected;
    } cases[] = {
        {root + "Else/", "a.mp3", root + "Else/"},                 // below the root: kept
        {"E:\\Music\\Pop\\", "a.mp3", root + "Music/Pop/"},   // a drive letter
        {"/media/old/Music/Pop/", "a.mp3", root + "Music/Pop/"},  // another mount point
        {"/media/old/", "b.mp3", root},                           // the old root
        {"/media/old/Gone/", "a.mp3", root + "media/old/Gone/"},  // missing, still on the drive
        {"/media/../../etc/", "passwd", root + "media/etc/"},     // never above the root
    };
    TMetaInfo* item = AddSong("x", "y");
    TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
    for (const TCase& c : cases) {
        file->LocalDir = c.LocalDir;
        file->FileName = c.FileName;
        file->ChangeDrive(root);
        EXPECT_EQ(file->LocalDir, c.Expected) << c.LocalDir;
    }
    // A drive's store deletes only on its drive, whatever its settings name.
    m_Manager->RelocateDrive = root;
    EXPECT_TRUE(m_Manager->MayDeleteFile(Music(), root + "Music/a.mp3"));
    EXPECT_FALSE(m_Manager->MayDeleteFile(Music(), m_Settings.Folder0 + "/a.mp3"));
}

// The header of a description with an empty music folder, then the root
// folder record of a chain ALevels deep below it (and ASiblings empty
// folders beside the chain's first one).
std::string NestedDescription(int32_t ALevels, int32_t ASiblings = 0) {
    std::string out = Bytes({2, 2, 6, 1}) + "D" + Bytes({6, 1}) + "R" + Bytes({6, 0});
    auto count = [](int32_t AValue) {
        return AValue < 128 ? Bytes({2, AValue}) : Bytes({3, AValue & 0xFF, AValue >> 8});
    };
    out += Bytes({6, 0, 2, 0}) + count((ALevels > 0 ? 1 : 0) + ASiblings);
    for (int32_t i = 0; i < ALevels; ++i)
        out += Bytes({6, 1}) + "a" + Bytes({2, 0, 2, i + 1 < ALevels ? 1 : 0});
    for (int32_t i = 0; i < ASiblings; ++i) out += Bytes({6, 1}) + "s" + Bytes({2, 0, 2, 0});
    return out;
}

int32_t ChainDepth(TRSCategoryItem* AFolder) {
    int32_t depth = 0;
    for (TRSCategoryItem* f = AFolder; f->ChildCount() > 0; f = f->GetChild(0)) ++depth;
    return depth;
}

// A description nested deeper (or holding more folders) than a drive's tree
// may keeps the folders down to the limit, is set aside as ".bad" and written
// again from what was kept; the library stays usable.
TEST_F(RemovableStorageTest, DescriptionPastTheTreeLimitsIsCutSetAsideAndStaysUsable) {
    struct TCase {
        const char* Drive;
        int32_t Levels, Siblings, KeptDepth, KeptFolders;
        bool SetAside;
    } cases[] = {
        {"deep", 200000, 0, 200, 200, true},
        {"limit", 200, 0, 200, 200, false},
        {"wide", 1, 9999, 1, 9999, true},
    };
    ASSERT_TRUE(m_Storage->Start());
    for (const TCase& c : cases) {
        std::string root = Drive(c.Drive);
        fs::create_directories(root + "quaverly");
        std::string desc = root + "quaverly/device.desc";
        WriteFile(desc, NestedDescription(c.Levels, c.Siblings));
        TRemovableStorageDevice* device = Attach(root);
        ASSERT_NE(device, nullptr) << c.Drive;
        EXPECT_EQ(device->Name, "D");
        EXPECT_FALSE(device->NoLibrary);
        TRSCategoryItem* top = device->CategoryManager->Root.get();
        EXPECT_EQ(ChainDepth(top), c.KeptDepth) << c.Drive;
        EXPECT_EQ(top->ChildCount() - 1 + ChainDepth(top), c.KeptFolders) << c.Drive;
        EXPECT_EQ(fs::exists(desc + ".bad"), c.SetAside) << c.Drive;
        if (!c.SetAside) continue;
        EXPECT_EQ(ReadFile(desc + ".bad"), NestedDescription(c.Levels, c.Siblings));

        // The description written again reads whole; a song exported into
        // the deepest folder kept lands there.
        TRSCategoryItem* deepest = top;
        while (deepest->ChildCount() > 0) deepest = deepest->GetChild(0);
        // No folder is made that the next read would cut.
        EXPECT_EQ((c.KeptDepth == 200 ? deepest : top)->CreateChild(), nullptr) << c.Drive;
        TMetaInfo* song = LibrarySong(std::string("deep_") + c.Drive);
        m_Storage->ExportMetaInfoToCategory(song, deepest);
        ASSERT_TRUE(Settled(top));
        EXPECT_TRUE(deepest->HasItem(song->GetMIKeyText()));
        EXPECT_TRUE(fs::exists(fs::path(kitholm::GbkToUtf8(deepest->GetFullPath())) /
                               ("deep_" + std::string(c.Drive) + ".mp3")));
        fs::remove(desc + ".bad");
        TRemovableStorageManager again(&m_Host, m_Dispatcher);
        again.ScanDrives = [root](std::vector<std::string>& AList) { AList = {root}; };
        ASSERT_TRUE(again.NotifyDeviceChanged(false));
        EXPECT_EQ(ChainDepth(again.GetDevice(0)->CategoryManager->Root.get()), c.KeptDepth);
        EXPECT_FALSE(fs::exists(desc + ".bad"));
        again.Stop();
    }
}

// A folder of the drive that is a link to the user's own music: a copy into
// it and a removal through it are refused with a log line, and nothing
// outside the drive is written or deleted.
TEST_F(RemovableStorageTest, LinkFoldersOnTheDriveReachNothingOutsideIt) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* pop = root->CreateChild();
    ASSERT_TRUE(pop->Rename("Pop"));
    TRSCategoryItem* link = root->CreateChild();
    ASSERT_TRUE(link->Rename("Link"));
    std::string mine = m_Dir / "mine";
    fs::create_directories(mine);
    WriteFile(mine + "/one.mp3", "my own one");
    WriteFile(mine + "/two.mp3", "my own two");
    ASSERT_TRUE(m_Storage->Start());

    // A folder that turned into a link after the song was copied into it.
    TMetaInfo* two = LibrarySong("two");
    m_Storage->ExportMetaInfoToCategory(two, pop);
    ASSERT_TRUE(Settled(root));
    ASSERT_TRUE(pop->HasItem(two->GetMIKeyText()));
    fs::remove_all(m_Dir / "e/Pop");
    fs::create_directory_symlink(mine, m_Dir / "e/Pop");
    fs::remove_all(m_Dir / "e/Link");
    fs::create_directory_symlink(mine, m_Dir / "e/Link");

    TMetaInfo* one = LibrarySong("one");
    m_Storage->ExportMetaInfoToCategory(one, link);
    ASSERT_TRUE(Settled(root));
    EXPECT_TRUE(link->IsFailed(one->GetMIKeyText()));
    m_Storage->RemoveMetaInfo(device->MetaInfoManager->GetMetaInfoByMIKeyText(two->GetMIKeyText()),
                              pop);
    ASSERT_TRUE(ServeUntil([&] { return !pop->HasItem(two->GetMIKeyText()); }));

    EXPECT_EQ(ReadFile(mine + "/one.mp3"), "my own one");
    EXPECT_EQ(ReadFile(mine + "/two.mp3"), "my own two");
    EXPECT_FALSE(fs::exists(mine + "/one.lrc"));
    EXPECT_EQ(std::distance(fs::directory_iterator(mine), fs::directory_iterator()), 2);
    EXPECT_TRUE(qvtest::LogHas(
        m_Dir / "e/Link on the drive is a symbolic link, refused <TDriveFiles.Resolve>"));
    EXPECT_TRUE(qvtest::LogHas(
        m_Dir / "e/Pop on the drive is a symbolic link, refused <TDriveFiles.Resolve>"));
}

bool LogMentions(const std::string& APart) {
    for (const std::string& line : qvtest::CapturedLines())
        if (line.find(APart) != std::string::npos) return true;
    return false;
}

// A folder renamed while sixteen copies into it run: every song lands under
// the new name, and every record the store wrote reads back.
TEST_F(RemovableStorageTest, RenameDuringCopiesKeepsEverySongAndRecord) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* folder = root->CreateChild();
    ASSERT_TRUE(folder->Rename("Pop"));
    std::vector<TMetaInfo*> songs;
    for (int i = 0; i < 16; ++i) songs.push_back(LibrarySong("s" + std::to_string(i)));
    for (TMetaInfo* song : songs) m_Storage->ExportMetaInfoToCategory(song, folder);
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(ServeUntil([] { return LogMentions("copying file"); }));
    ASSERT_TRUE(folder->Rename("Rock"));
    ASSERT_TRUE(Settled(root));
    m_Storage->Stop();

    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    TRSCategoryItem* reread = again.GetDevice(0)->CategoryManager->Root->GetChild(0);
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->Name, "Rock");
    for (TMetaInfo* song : songs) {
        std::string name = song->GetPropValue("SongName");
        EXPECT_TRUE(reread->HasItem(song->GetMIKeyText())) << name;
        EXPECT_EQ(ReadFile(m_Dir / ("e/Rock/" + name + ".mp3")), "ID3 " + name);
    }
    EXPECT_FALSE(fs::exists(m_Dir / "e/Pop"));
    again.Stop();
}

double ThreadCpuMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Closing while a copy runs: the copy stops between two blocks and leaves its
// temporary file for the next start to delete, nothing is recorded, and the
// close waits asleep although another thread's hand-over waits unserved.
TEST_F(RemovableStorageTest, CloseDuringACopyLeavesItForTheNextStartAndWaitsAsleep) {
    TRemovableStorageDevice* device = Attach(Drive("e"));
    ASSERT_NE(device, nullptr);
    TMetaInfo* song = LibrarySong("big");
    WriteFile(m_Dir / "songs/big.mp3", std::string(size_t(3) << 20, 'b'));
    TRemovableStorageWorker* worker = m_Storage->Worker();
    std::atomic<bool> copying{false};
    worker->BlockCopied = [&] {
        copying = true;
        // Held until the close asks the worker to stop, and a while longer.
        while (!worker->Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    m_Storage->ExportMetaInfo(song);
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(ServeUntil([&] { return copying.load(); }));
    std::atomic<bool> served{false};
    std::thread other([&] { m_Dispatcher.Synchronize([&] { served = true; }); });
    while (m_Dispatcher.PendingCount() == 0) std::this_thread::yield();

    double cpu = ThreadCpuMs();
    auto start = std::chrono::steady_clock::now();
    m_Storage->Stop();
    double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cpu = ThreadCpuMs() - cpu;
    EXPECT_GE(wall, 300.0);
    EXPECT_LT(cpu, wall / 2) << "the close spun while it waited";
    EXPECT_FALSE(served.load());
    m_Dispatcher.ServePending();
    other.join();
    EXPECT_TRUE(HasCopyLeft(m_Dir / "e"));
    EXPECT_FALSE(fs::exists(m_Dir / "e/big.mp3"));

    // The next start deletes the copy; the song was never recorded.
    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    EXPECT_FALSE(HasCopyLeft(m_Dir / "e"));
    EXPECT_EQ(again.GetDevice(0)->MetaInfoManager->MetaInfoList.Count, 0);
    again.Stop();
}

std::mutex g_SyncThreadsLock;
std::vector<pid_t> g_SyncThreads;

void RecordSyncThread(int) {
    std::lock_guard<std::mutex> guard(g_SyncThreadsLock);
    g_SyncThreads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
}

// A drive that comes, gets a library, a folder that is made, renamed, copied
// into, emptied and removed, and a library removed: every sync of the drive
// is the worker's, none the window's thread's.
TEST_F(RemovableStorageTest, DriveWorkAndItsSyncsStayOffTheWindowsThread) {
    ASSERT_TRUE(m_Storage->Start());
    m_Recorder->CreateAsync = true;
    kitholm::SetSyncHook(&RecordSyncThread);
    struct TUnhook {
        ~TUnhook() { kitholm::SetSyncHook(nullptr); }
    } unhook;
    m_Drives = {Drive("e")};
    std::atomic<int> rescans{0};
    bool changed = false;
    m_Storage->NotifyDeviceChangedAsync(true, [&](bool AChanged) {
        changed = AChanged;
        ++rescans;
    });
    ASSERT_TRUE(ServeUntil([&] { return rescans == 1; }));
    ASSERT_TRUE(changed);
    TRemovableStorageDevice* device = m_Storage->GetDevice(0);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* pop = root->CreateChild();
    ASSERT_TRUE(device->SaveCategoryToFileAsync());
    ASSERT_TRUE(pop->Rename("Pop"));
    TMetaInfo* song = LibrarySong("one");
    m_Storage->ExportMetaInfoToCategory(song, pop);
    ASSERT_TRUE(Settled(root));
    m_Storage->RemoveCategory(root);
    ASSERT_TRUE(
        ServeUntil([&] { return m_Recorder->Saw("library removed") && root->ChildCount() == 0; }));
    m_Recorder->CreateOnQuery = false;
    m_Storage->NotifyDeviceChangedAsync(false, [&](bool) { ++rescans; });
    ASSERT_TRUE(ServeUntil([&] { return rescans == 2 && m_Storage->GetDeviceCount() == 0; }));

    EXPECT_FALSE(fs::exists(m_Dir / "e/quaverly/device.desc"));
    EXPECT_FALSE(fs::exists(m_Dir / "e/Pop"));
    std::lock_guard<std::mutex> guard(g_SyncThreadsLock);
    EXPECT_GT(g_SyncThreads.size(), 3u);
    for (pid_t thread : g_SyncThreads) EXPECT_NE(thread, ::getpid());
}

// The files below a drive's root, outside its work folder (the worker may
// be writing the description there meanwhile), with their bytes.
std::map<std::string, std::string> FilesOnDrive(const std::string& ARoot) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(ARoot);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().lexically_relative(ARoot).string();
        if (path == "quaverly")
            it.disable_recursion_pending();
        else if (it->is_regular_file())
            files[path] = ReadFile(it->path());
    }
    return files;
}

// The drive's music folder moved and its files did not: removing a song, and
// then the whole library, deletes the files the songs' records name and
// never the user's files of those names in the new music folder (one as long
// as the song's). The copy a second folder made, which no record names,
// stays where it was made.
TEST_F(RemovableStorageTest, AfterTheMusicFolderMovesRemovalsDeleteTheRecordedFilesNotNamesakes) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* pop = root->CreateChild("Pop");
    TMetaInfo* one = LibrarySong("one");
    TMetaInfo* three = LibrarySong("three");
    m_Storage->ExportMetaInfoToCategory(one, root);
    m_Storage->ExportMetaInfoToCategory(three, root);
    m_Storage->ExportMetaInfoToCategory(LibrarySong("two"), pop);
    m_Storage->ExportMetaInfoToCategory(three, pop);
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(Settled(root));
    ASSERT_EQ(FilesOnDrive(drive).size(), 8u);

    device->SetMusicDir(drive + "MyMusic");
    ASSERT_TRUE(device->SaveCategoryToFileAsync());
    const std::map<std::string, std::string> mine = {{"MyMusic/one.mp3", "my one"},
                                                     {"MyMusic/one.lrc", "my lyric"},
                                                     {"MyMusic/Pop/two.mp3", "my two"},
                                                     {"MyMusic/Pop/three.mp3", "ID3 THREE"}};
    fs::create_directories(drive + "MyMusic/Pop");
    for (const auto& [path, data] : mine) WriteFile(drive + path, data);
    std::map<std::string, std::string> expected = FilesOnDrive(drive);

    m_Storage->RemoveMetaInfo(device->MetaInfoManager->GetMetaInfoByMIKeyText(one->GetMIKeyText()),
                              root);
    ASSERT_TRUE(ServeUntil([&] { return !root->HasItem(one->GetMIKeyText()); }));
    expected.erase("one.mp3");
    expected.erase("one.lrc");
    EXPECT_EQ(FilesOnDrive(drive), expected);

    m_Storage->RemoveCategory(root);
    ASSERT_TRUE(ServeUntil([&] { return m_Recorder->Saw("library removed"); }));
    expected = mine;
    expected["Pop/three.mp3"] = "ID3 three";
    expected["Pop/three.lrc"] = "[00:01]la";
    EXPECT_EQ(FilesOnDrive(drive), expected);
}

// Two songs whose files have one name ("Yesterday" of two singers) copied
// into one folder, in one run of the worker and in two: the second song and
// its lyric take the next free name, its record names them, its copy into a
// further folder takes the same names, and removing it, from each folder in
// turn, leaves the first song's files.
TEST_F(RemovableStorageTest, SongsWhoseFilesShareANameTakeFreeNamesAndRemoveOnlyTheirOwn) {
    TMetaInfo* a = LibrarySong("Yesterday", true, "A");
    TMetaInfo* b = LibrarySong("Yesterday", true, "B");
    for (const char* name : {"e", "f"}) {
        SCOPED_TRACE(name);
        const std::string drive = Drive(name);
        TRemovableStorageDevice* device = Attach(drive);
        ASSERT_NE(device, nullptr);
        TRSCategoryItem* root = device->CategoryManager->Root.get();
        TRSCategoryItem* beatles = root->CreateChild("Beatles");
        m_Storage->ExportMetaInfoToCategory(a, root);
        // On e the two copies run together, on f one after the other.
        if (name[0] == 'f') {
            ASSERT_TRUE(Settled(root));
        }
        m_Storage->ExportMetaInfoToCategory(b, root);
        m_Storage->ExportMetaInfoToCategory(b, beatles);
        if (name[0] == 'e') {
            ASSERT_TRUE(m_Storage->Start());
        }
        ASSERT_TRUE(Settled(root));
        const std::map<std::string, std::string> theirs = {{"Yesterday.mp3", "ID3 Yesterday A"},
                                                           {"Yesterday.lrc", "[00:01]la"}};
        std::map<std::string, std::string> expected = theirs;
        expected["Yesterday(2).mp3"] = "ID3 Yesterday B";
        expected["Yesterday(2).lrc"] = "[00:01]la";
        expected["Beatles/Yesterday(2).mp3"] = "ID3 Yesterday B";
        expected["Beatles/Yesterday(2).lrc"] = "[00:01]la";
        EXPECT_EQ(FilesOnDrive(drive), expected);
        {
            TRemovableStorageManager again(&m_Host, m_Dispatcher);
            again.ScanDrives = [drive](std::vector<std::string>& AList) { AList = {drive}; };
            ASSERT_TRUE(again.NotifyDeviceChanged(false));
            TMetaInfoManager* store = again.GetDevice(0)->MetaInfoManager.get();
            auto named = [&](TMetaInfo* ASong, const char* AFile) {
                TMetaInfo* kept = store->GetMetaInfoByMIKeyText(ASong->GetMIKeyText());
                return kept->GetAttachedFile(AFile)->FileName;
            };
            EXPECT_EQ(named(a, "SongDownloadURL"), "Yesterday.mp3");
            EXPECT_EQ(named(b, "LyricDownloadURL"), "Yesterday(2).lrc");
            again.Stop();
        }

        TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(b->GetMIKeyText());
        m_Storage->RemoveMetaInfo(onDrive, root);
        ASSERT_TRUE(ServeUntil([&] { return !root->HasItem(b->GetMIKeyText()); }));
        expected.erase("Yesterday(2).mp3");
        expected.erase("Yesterday(2).lrc");
        EXPECT_EQ(FilesOnDrive(drive), expected);
        // The record names the further folder's copy now, which goes with the song.
        ASSERT_TRUE(ServeUntil([&] {
            return onDrive->GetAttachedFile("SongDownloadURL")->LocalDir == drive + "Beatles/";
        }));
        m_Storage->RemoveMetaInfo(onDrive, beatles);
        ASSERT_TRUE(ServeUntil([&] { return !beatles->HasItem(b->GetMIKeyText()); }));
        EXPECT_EQ(FilesOnDrive(drive), theirs);
        EXPECT_TRUE(root->HasItem(a->GetMIKeyText()));
    }
}

// A lyric an earlier download named apart from its song goes to the drive
// under its song's name, where a portable player looks for it; a name taken
// there numbers both, and a name whose extension is not its format's keeps its
// lyric's name.
TEST_F(RemovableStorageTest, ALyricNamedApartFromItsSongTakesTheSongsNameOnTheDrive) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    WriteFile(drive + "taken.lrc", "someone else's");
    struct Case {
        const char* name;
        const char* format;
        std::string song, lyric;  // on the drive
    } cases[] = {
        {"Mr. X", "MP3", "Mr. X.mp3", "Mr. X.lrc"},
        {"taken", "mp3", "taken(2).mp3", "taken(2).lrc"},
        {"other format", "WMA", "other format.mp3", "other format(2).lrc"},
    };
    ASSERT_TRUE(m_Storage->Start());
    std::map<std::string, std::string> expected = {{"taken.lrc", "someone else's"}};
    for (const Case& c : cases) {
        TMetaInfo* item = LibrarySong(c.name);
        item->SetPropValue("FileFormat", c.format);
        TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
        const std::string home = lyric->LocalDir;
        fs::rename(home + lyric->FileName, home + c.name + "(2).lrc");
        lyric->FileName = std::string(c.name) + "(2).lrc";
        m_Storage->ExportMetaInfo(item);
        ASSERT_TRUE(Settled(device->CategoryManager->Root.get()));
        EXPECT_EQ(m_Storage->GetMIExportStatus(item->GetMIKeyText()), 2) << c.name;
        expected[c.song] = "ID3 " + std::string(c.name);
        expected[c.lyric] = "[00:01]la";
        TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(item->GetMIKeyText());
        ASSERT_NE(onDrive, nullptr) << c.name;
        EXPECT_EQ(onDrive->GetAttachedFile("SongDownloadURL")->FileName, c.song);
        EXPECT_EQ(onDrive->GetAttachedFile("LyricDownloadURL")->FileName, c.lyric);
    }
    EXPECT_EQ(FilesOnDrive(drive), expected);
}

// The song "one" exported into the root folder, then into its folder Pop:
// its record names the root's files.
TRemovableStorageDevice* RemovableStorageTest::SongInRootAndPop(const std::string& ADrive) {
    TRemovableStorageDevice* device = Attach(ADrive);
    EXPECT_NE(device, nullptr);
    if (!device) return nullptr;
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    root->CreateChild("Pop");
    TMetaInfo* song = LibrarySong("one");
    m_Storage->ExportMetaInfoToCategory(song, root);
    EXPECT_TRUE(m_Storage->Start());
    EXPECT_TRUE(Settled(root));
    m_Storage->ExportMetaInfoToCategory(song, root->GetChild(0));
    EXPECT_TRUE(Settled(root));
    TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText());
    EXPECT_TRUE(onDrive && onDrive->RSRefCount == 2 &&
                onDrive->GetAttachedFile("SongDownloadURL")->LocalDir == ADrive);
    return device;
}

// Kill points of a child process running the manager: it kills itself with
// SIGKILL at the step-th step it passes, a step being a sync of a file of
// the drive (before it) or a hand-over to the window's thread (before it is
// served). The child knows whether the store's record was synced while the
// root's song file was still there, and whether the window's thread synced.
std::atomic<int> g_StepsToKill{0};
std::atomic<bool> g_RecordSyncedBeforeDelete{false};
std::atomic<bool> g_SyncedOnWindowsThread{false};
std::string g_RootSong;

void PassStep() {
    if (g_StepsToKill.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

// Whether the file open as AFd is a drive's store file.
bool IsStoreFile(int AFd) {
    const std::string name = qvtest::FdFileName(AFd);
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".umfd") == 0;
}

void PassStepAtSync(int AFd) {
    if (IsStoreFile(AFd) && !g_RootSong.empty() && fs::exists(g_RootSong))
        g_RecordSyncedBeforeDelete = true;
    if (::syscall(SYS_gettid) == ::getpid()) g_SyncedOnWindowsThread = true;
    PassStep();
}

// Child: serves the hand-overs, passing a step before each, until ADone
// holds; exits 4 when it never does.
template <class F>
void ServeStepsUntil(TQueuedDispatcher& ADispatcher, F ADone) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ADone()) {
        if (std::chrono::steady_clock::now() > until) ::_exit(4);
        if (ADispatcher.PendingCount() == 0) {
            ADispatcher.WaitForWork(std::chrono::milliseconds(10));
            continue;
        }
        PassStep();
        ADispatcher.ServePending();
    }
}

// Parent: waits for the child; true when the kill ended it. Any other end
// than exit 0 fails the test. Exits: 3 no drive, 4 never settled, 5 the
// record synced after the root's file went (or never), 6 a sync on the
// window's thread.
bool EndedByKill(pid_t APid) {
    int status = 0;
    EXPECT_EQ(::waitpid(APid, &status, 0), APid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return killed;
}

template <class F>
bool RemovableStorageTest::KilledAtStep(int AStep, const std::string& ADrive, F AAct) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return false;
    }
    if (pid == 0) {
        TQueuedDispatcher dispatcher;
        TRemovableStorageManager storage(&m_Host, dispatcher);
        storage.ScanDrives = [ADrive](std::vector<std::string>& AList) { AList = {ADrive}; };
        if (!storage.NotifyDeviceChanged(false)) ::_exit(3);
        g_StepsToKill = AStep;
        kitholm::SetSyncHook(&PassStepAtSync);
        storage.Start();
        ::_exit(AAct(storage, dispatcher));
    }
    return EndedByKill(pid);
}

// A song in the root folder and in Pop, its record naming the root's files:
// removing it from the root, with the program killed at each step of the
// removal in turn, leaves Pop listing the song after the restart, its record
// naming whole files; the record naming Pop's copy is synced, by the worker,
// before the root's file goes.
TEST_F(RemovableStorageTest, RemovingASongFromTheFolderItsRecordNamesKeepsItInAnotherThroughAKill) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = SongInRootAndPop(drive);
    ASSERT_TRUE(device && !HasFailure());
    const std::string key = device->MetaInfoManager->MetaInfoList.Head->Item->GetMIKeyText();
    m_Storage->Stop();
    const std::string before = m_Dir / "before";
    fs::copy(drive, before, fs::copy_options::recursive);
    g_RootSong = drive + "one.mp3";

    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        fs::remove_all(drive);
        fs::copy(before, drive, fs::copy_options::recursive);
        const bool killed = KilledAtStep(
            step, drive, [&](TRemovableStorageManager& AStorage, TQueuedDispatcher& ADispatcher) {
                TRemovableStorageDevice* onDrive = AStorage.GetDevice(0);
                TRSCategoryItem* folder = onDrive->CategoryManager->Root.get();
                AStorage.RemoveMetaInfo(onDrive->MetaInfoManager->GetMetaInfoByMIKeyText(key),
                                        folder);
                ServeStepsUntil(ADispatcher, [&] {
                    auto guard = AStorage.Guard();
                    return !folder->HasItem(key) && !onDrive->DescriptionChanged &&
                           !onDrive->DescriptionQueued;
                });
                return !g_RecordSyncedBeforeDelete ? 5 : g_SyncedOnWindowsThread ? 6 : 0;
            });
        ASSERT_FALSE(HasFailure());

        std::unique_ptr<TRemovableStorageManager> again = ReadAgain(drive);
        ASSERT_FALSE(HasFailure());
        TRemovableStorageDevice* reread = again->GetDevice(0);
        TRSCategoryItem* rereadRoot = reread->CategoryManager->Root.get();
        ASSERT_EQ(rereadRoot->ChildCount(), 1);
        EXPECT_TRUE(rereadRoot->GetChild(0)->HasItem(key));
        TMetaInfo* kept = reread->MetaInfoManager->GetMetaInfoByMIKeyText(key);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(ReadFile(kept->GetAttachedFile("SongDownloadURL")->GetLocalFileName()),
                  "ID3 one");
        EXPECT_EQ(ReadFile(kept->GetAttachedFile("LyricDownloadURL")->GetLocalFileName()),
                  "[00:01]la");
        if (killed) continue;
        // Not killed: the removal is done whole.
        EXPECT_FALSE(rereadRoot->HasItem(key));
        EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->LocalDir, drive + "Pop/");
        const std::map<std::string, std::string> left = {{"Pop/one.mp3", "ID3 one"},
                                                         {"Pop/one.lrc", "[00:01]la"}};
        EXPECT_EQ(FilesOnDrive(drive), left);
        EXPECT_GT(step, 3);
        break;
    }
}

// The record that is to name Pop's copy cannot be written (the drive's store
// file is not a file): the root's files stay with the record naming them,
// and after the restart Pop lists the song, whole.
TEST_F(RemovableStorageTest, ARecordThatCannotBeWrittenKeepsTheFilesItNames) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = SongInRootAndPop(drive);
    ASSERT_TRUE(device && !HasFailure());
    TMetaInfo* onDrive = device->MetaInfoManager->MetaInfoList.Head->Item;
    const std::string key = onDrive->GetMIKeyText();
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    const std::string store = drive + "quaverly/MI_Music.umfd";
    ASSERT_TRUE(fs::exists(store));
    fs::rename(store, store + ".aside");
    fs::create_directory(store);

    const std::map<std::string, std::string> files = FilesOnDrive(drive);
    m_Storage->RemoveMetaInfo(onDrive, root);
    ASSERT_TRUE(ServeUntil([&] { return !root->HasItem(key); }));
    EXPECT_EQ(FilesOnDrive(drive), files);
    EXPECT_EQ(onDrive->GetAttachedFile("SongDownloadURL")->LocalDir, drive);
    EXPECT_EQ(device->RecordsNaming(drive + "one.mp3"), 1);
    EXPECT_EQ(device->RecordsNaming(drive + "Pop/one.mp3"), 0);
    m_Storage->Stop();

    fs::remove(store);
    fs::rename(store + ".aside", store);
    std::unique_ptr<TRemovableStorageManager> again = ReadAgain(drive);
    ASSERT_FALSE(HasFailure());
    TRSCategoryItem* rereadRoot = again->GetDevice(0)->CategoryManager->Root.get();
    EXPECT_FALSE(rereadRoot->HasItem(key));
    EXPECT_TRUE(rereadRoot->GetChild(0)->HasItem(key));
    TMetaInfo* kept = again->GetDevice(0)->MetaInfoManager->GetMetaInfoByMIKeyText(key);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ReadFile(kept->GetAttachedFile("SongDownloadURL")->GetLocalFileName()), "ID3 one");
}

// Pop holds "one" and its folder Live holds "two", each song's record
// naming its files there: renaming Pop to Rock, with the program killed at
// each step of the rename in turn, leaves after the restart one folder
// (under either name) listing "one", its folder Live listing "two", each
// record naming its whole files, and no file on the drive that no record
// names.
TEST_F(RemovableStorageTest, RenamingAFolderKeepsItsSongsThroughAKill) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* pop = root->CreateChild("Pop");
    TMetaInfo* one = LibrarySong("one");
    TMetaInfo* two = LibrarySong("two");
    const std::vector<std::string> keys = {one->GetMIKeyText(), two->GetMIKeyText()};
    ASSERT_TRUE(m_Storage->Start());
    m_Storage->ExportMetaInfoToCategory(one, pop);
    m_Storage->ExportMetaInfoToCategory(two, pop->CreateChild("Live"));
    ASSERT_TRUE(Settled(root));
    m_Storage->Stop();
    const std::string before = m_Dir / "before";
    fs::copy(drive, before, fs::copy_options::recursive);
    g_RootSong.clear();
    auto songDir = [](TRemovableStorageDevice* ADevice, const std::string& AKey) {
        TMetaInfo* item = ADevice->MetaInfoManager->GetMetaInfoByMIKeyText(AKey);
        return item ? item->GetAttachedFile("SongDownloadURL")->LocalDir : std::string();
    };

    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        fs::remove_all(drive);
        fs::copy(before, drive, fs::copy_options::recursive);
        const bool killed = KilledAtStep(
            step, drive, [&](TRemovableStorageManager& AStorage, TQueuedDispatcher& ADispatcher) {
                TRemovableStorageDevice* onDrive = AStorage.GetDevice(0);
                // As the view renames: the description is saved right after.
                onDrive->CategoryManager->Root->GetChild(0)->Rename("Rock");
                onDrive->SaveCategoryToFileAsync();
                ServeStepsUntil(ADispatcher, [&] {
                    auto guard = AStorage.Guard();
                    return songDir(onDrive, keys[0]) == drive + "Rock/" &&
                           songDir(onDrive, keys[1]) == drive + "Rock/Live/";
                });
                // A rescan queued now runs after what is left of the rename.
                bool rescanned = false;
                AStorage.NotifyDeviceChangedAsync(false, [&](bool) { rescanned = true; });
                ServeStepsUntil(ADispatcher, [&] {
                    auto guard = AStorage.Guard();
                    return rescanned && !onDrive->DescriptionChanged && !onDrive->DescriptionQueued;
                });
                return g_SyncedOnWindowsThread ? 6 : 0;
            });
        ASSERT_FALSE(HasFailure());

        std::unique_ptr<TRemovableStorageManager> again = ReadAgain(drive);
        ASSERT_FALSE(HasFailure());
        TRemovableStorageDevice* reread = again->GetDevice(0);
        TRSCategoryItem* rereadRoot = reread->CategoryManager->Root.get();
        ASSERT_EQ(rereadRoot->ChildCount(), 1);
        TRSCategoryItem* renamed = rereadRoot->GetChild(0);
        ASSERT_EQ(renamed->ChildCount(), 1);
        EXPECT_TRUE(renamed->HasItem(keys[0]));
        EXPECT_TRUE(renamed->GetChild(0)->HasItem(keys[1]));
        std::set<std::string> recorded;
        for (const std::string& key : keys) {
            TMetaInfo* kept = reread->MetaInfoManager->GetMetaInfoByMIKeyText(key);
            ASSERT_NE(kept, nullptr);
            const std::string name = kept->GetPropValue("SongName");
            for (const auto& [file, bytes] :
                 {std::pair<std::string, std::string>{"SongDownloadURL", "ID3 " + name},
                  {"LyricDownloadURL", "[00:01]la"}}) {
                const std::string path = kept->GetAttachedFile(file)->GetLocalFileName();
                EXPECT_EQ(ReadFile(path), bytes) << path;
                recorded.insert(path.substr(drive.size()));
            }
        }
        std::set<std::string> present;
        for (const auto& entry : FilesOnDrive(drive)) present.insert(entry.first);
        EXPECT_EQ(present, recorded);
        if (killed) continue;
        // Not killed: the rename is done whole.
        EXPECT_EQ(renamed->Name, "Rock");
        EXPECT_EQ(songDir(reread, keys[0]), drive + "Rock/");
        const std::set<std::string> moved = {"Rock/one.mp3", "Rock/one.lrc", "Rock/Live/two.mp3",
                                             "Rock/Live/two.lrc"};
        EXPECT_EQ(present, moved);
        EXPECT_GT(step, 2);
        break;
    }
}

// "one" is in the root folder and Pop, its record naming the root's files;
// A's song "Yesterday" is in the root folder and listed in Pop, which holds
// B's song of that name, B's record naming it. The root's files are then
// deleted by hand. At the next start one's files are found in Pop and its
// record names them from then on; B's file stays B's alone, whichever of
// A's and B's records the store reads first, and A, without a file of its
// own, is dropped.
TEST_F(RemovableStorageTest, ASongsFilesAreFoundInAnotherFolderListingItButNeverAnotherSongs) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = SongInRootAndPop(drive);
    ASSERT_TRUE(device && !HasFailure());
    const std::string one = device->MetaInfoManager->MetaInfoList.Head->Item->GetMIKeyText();
    m_Storage->Stop();
    TMetaInfo* a = LibrarySong("Yesterday", true, "A");
    TMetaInfo* b = LibrarySong("Yesterday", true, "B");
    const std::string before = m_Dir / "before";
    fs::copy(drive, before, fs::copy_options::recursive);
    auto foundLines = [] {
        const std::vector<std::string> lines = qvtest::CapturedLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& ALine) {
            return ALine.find("found in a folder listing it") != std::string::npos;
        });
    };

    for (bool ownerReadFirst : {true, false}) {
        SCOPED_TRACE(ownerReadFirst ? "B's record read first" : "A's record read first");
        fs::remove_all(drive);
        fs::copy(before, drive, fs::copy_options::recursive);
        {
            std::unique_ptr<TRemovableStorageManager> storage = ReadAgain(drive);
            ASSERT_FALSE(HasFailure());
            ASSERT_TRUE(storage->Start());
            TRemovableStorageDevice* onDrive = storage->GetDevice(0);
            TRSCategoryItem* root = onDrive->CategoryManager->Root.get();
            TRSCategoryItem* pop = root->GetChild(0);
            std::vector<std::pair<TMetaInfo*, TRSCategoryItem*>> exports = {{a, root}, {b, pop}};
            if (ownerReadFirst) std::swap(exports[0], exports[1]);
            for (const auto& exported : exports) {
                TMetaInfo* song = exported.first;
                TRSCategoryItem* folder = exported.second;
                storage->ExportMetaInfoToCategory(song, folder);
                ASSERT_TRUE(ServeUntil([&] { return folder->HasItem(song->GetMIKeyText()); }));
            }
            pop->AddItem(onDrive->MetaInfoManager->GetMetaInfoByMIKeyText(a->GetMIKeyText()),
                         false);
            ASSERT_TRUE(onDrive->SaveCategoryToFileAsync());
            storage->Stop();
        }
        ASSERT_EQ(ReadFile(drive + "Pop/Yesterday.mp3"), "ID3 Yesterday B");
        for (const char* name : {"one.mp3", "one.lrc", "Yesterday.mp3", "Yesterday.lrc"})
            ASSERT_TRUE(fs::remove(drive + name)) << name;
        const std::map<std::string, std::string> files = FilesOnDrive(drive);
        const auto found = foundLines();

        for (int start = 0; start < 2; ++start) {
            std::unique_ptr<TRemovableStorageManager> again = ReadAgain(drive);
            ASSERT_FALSE(HasFailure());
            TRemovableStorageDevice* reread = again->GetDevice(0);
            TRSCategoryItem* root = reread->CategoryManager->Root.get();
            TMetaInfo* kept = reread->MetaInfoManager->GetMetaInfoByMIKeyText(one);
            ASSERT_NE(kept, nullptr);
            EXPECT_TRUE(root->HasItem(one) && root->GetChild(0)->HasItem(one));
            EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->LocalDir, drive + "Pop/");
            EXPECT_EQ(ReadFile(kept->GetAttachedFile("SongDownloadURL")->GetLocalFileName()),
                      "ID3 one");
            EXPECT_EQ(reread->MetaInfoManager->GetMetaInfoByMIKeyText(a->GetMIKeyText()), nullptr);
            TMetaInfo* theirs = reread->MetaInfoManager->GetMetaInfoByMIKeyText(b->GetMIKeyText());
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(theirs->GetAttachedFile("SongDownloadURL")->GetLocalFileName(),
                      drive + "Pop/Yesterday.mp3");
            EXPECT_EQ(FilesOnDrive(drive), files);
            // The record names Pop's files once found: the second start finds them there.
            EXPECT_EQ(foundLines(), found + 2);
        }
    }
}

std::recursive_mutex* g_ManagerLock = nullptr;
std::atomic<int> g_StoreSyncs{0};
std::atomic<int> g_StoreSyncsUnderLock{0};

// Counts the syncs of the drive's store file, and those made while the
// syncing thread holds the manager's lock (glibc keeps the owner's thread
// id in the mutex).
void CheckManagerLockAtStoreSync(int AFd) {
    if (!IsStoreFile(AFd)) return;
    ++g_StoreSyncs;
    if (g_ManagerLock->native_handle()->__data.__owner == ::syscall(SYS_gettid))
        ++g_StoreSyncsUnderLock;
}

// The records of a renamed folder's songs name its new path on the drive,
// written and synced by the worker without the manager's lock, which the
// window's thread takes: it never waits for the drive's flush.
TEST_F(RemovableStorageTest, ARenamedFoldersRecordsAreSyncedWithoutTheLockTheWindowTakes) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    TRSCategoryItem* pop = root->CreateChild("Pop");
    TMetaInfo* song = LibrarySong("one");
    ASSERT_TRUE(m_Storage->Start());
    m_Storage->ExportMetaInfoToCategory(song, pop);
    ASSERT_TRUE(Settled(root));

    g_ManagerLock = m_Storage->Guard().mutex();
    kitholm::SetSyncHook(&CheckManagerLockAtStoreSync);
    struct TUnhook {
        ~TUnhook() { kitholm::SetSyncHook(nullptr); }
    } unhook;
    ASSERT_TRUE(pop->Rename("Rock"));
    ASSERT_TRUE(device->SaveCategoryToFileAsync());
    TMetaInfo* onDrive = device->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText());
    ASSERT_TRUE(ServeUntil(
        [&] { return onDrive->GetAttachedFile("SongDownloadURL")->LocalDir == drive + "Rock/"; }));
    m_Storage->Stop();
    EXPECT_GT(g_StoreSyncs.load(), 0);
    EXPECT_EQ(g_StoreSyncsUnderLock.load(), 0);

    std::unique_ptr<TRemovableStorageManager> again = ReadAgain(drive);
    ASSERT_FALSE(HasFailure());
    TMetaInfo* kept =
        again->GetDevice(0)->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetAttachedFile("SongDownloadURL")->LocalDir, drive + "Rock/");
}

// A drive written before songs took free names, where two songs' records
// name one file: removing one of the songs keeps the file the other still
// names; removing the other then deletes it.
TEST_F(RemovableStorageTest, AFileTwoRecordsNameStaysUntilTheLastOfThemGoes) {
    const std::string drive = Drive("e");
    TMetaInfo* a = LibrarySong("Yesterday", true, "A");
    TMetaInfo* b = LibrarySong("Yesterday", true, "B");
    {
        TRemovableStorageDevice* device = Attach(drive);
        ASSERT_NE(device, nullptr);
        m_Storage->ExportMetaInfo(a);
        m_Storage->ExportMetaInfo(b);
        ASSERT_TRUE(m_Storage->Start());
        ASSERT_TRUE(Settled(device->CategoryManager->Root.get()));
        // As the older copy left it: B's record names A's files.
        TMetaInfo* record = device->MetaInfoManager->GetMetaInfoByMIKeyText(b->GetMIKeyText());
        for (const char* file : {"SongDownloadURL", "LyricDownloadURL"})
            record->GetAttachedFile(file)->FileName = a->GetAttachedFile(file)->FileName;
        ASSERT_TRUE(record->SaveToFile());
        m_Storage->Stop();
        fs::remove(drive + "Yesterday(2).mp3");
        fs::remove(drive + "Yesterday(2).lrc");
    }
    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [drive](std::vector<std::string>& AList) { AList = {drive}; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    ASSERT_TRUE(again.Start());
    TRemovableStorageDevice* device = again.GetDevice(0);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    const std::map<std::string, std::string> theirs = {{"Yesterday.mp3", "ID3 Yesterday A"},
                                                       {"Yesterday.lrc", "[00:01]la"}};
    const std::map<std::string, std::string> none;
    ASSERT_EQ(FilesOnDrive(drive), theirs);
    for (TMetaInfo* song : {b, a}) {
        again.RemoveMetaInfo(device->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText()),
                             root);
        ASSERT_TRUE(ServeUntil([&] { return !root->HasItem(song->GetMIKeyText()); }));
        EXPECT_EQ(FilesOnDrive(drive), song == b ? theirs : none);
    }
    again.Stop();
}

// One song copied onto two drives in one run of the worker: each drive
// records it, and finds it again at the next start.
TEST_F(RemovableStorageTest, ASongCopiedToTwoDrivesInOneRunIsRecordedOnBoth) {
    TRemovableStorageDevice* e = Attach(Drive("e"));
    TRemovableStorageDevice* f = Attach(Drive("f"));
    ASSERT_TRUE(e && f);
    TMetaInfo* song = LibrarySong("one");
    m_Storage->ExportMetaInfoToCategory(song, e->CategoryManager->Root.get());
    m_Storage->ExportMetaInfoToCategory(song, f->CategoryManager->Root.get());
    ASSERT_TRUE(m_Storage->Start());
    ASSERT_TRUE(Settled(e->CategoryManager->Root.get()) && Settled(f->CategoryManager->Root.get()));
    m_Storage->Stop();

    TRemovableStorageManager again(&m_Host, m_Dispatcher);
    again.ScanDrives = [this](std::vector<std::string>& AList) { AList = m_Drives; };
    ASSERT_TRUE(again.NotifyDeviceChanged(false));
    ASSERT_EQ(again.GetDeviceCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        TRemovableStorageDevice* device = again.GetDevice(i);
        EXPECT_NE(device->MetaInfoManager->GetMetaInfoByMIKeyText(song->GetMIKeyText()), nullptr)
            << device->RootPath;
        EXPECT_TRUE(device->CategoryManager->Root->HasItem(song->GetMIKeyText()))
            << device->RootPath;
    }
    again.Stop();
}

// The root folder may be the drive root, beside the work folder: no folder
// below it takes the work folder's name, in any case, and one that has it
// from an older description keeps it. The work folder stays whole.
TEST_F(RemovableStorageTest, TheWorkFolderNameIsRefusedForTheRootFoldersChildren) {
    const std::string drive = Drive("e");
    TRemovableStorageDevice* device = Attach(drive);
    ASSERT_NE(device, nullptr);
    TRSCategoryItem* root = device->CategoryManager->Root.get();
    ASSERT_TRUE(m_Storage->Start());
    TRSCategoryItem* legacy = root->CreateChild("Old");
    ASSERT_TRUE(Settled(root));
    fs::remove(drive + "Old");
    legacy->SetName("quaverly");
    auto entries = [&] { return qvtest::EntriesBelow(drive); };
    ASSERT_TRUE(fs::exists(device->GetDescFileName()));
    const std::vector<std::string> before = entries();

    TRSCategoryItem* made = root->CreateChild("QuaVerly");
    EXPECT_EQ(made->Name, G("新建文件夹"));
    for (const char* name : {"quaverly", " QUAVERLY "}) EXPECT_FALSE(made->Rename(name)) << name;
    EXPECT_FALSE(legacy->Rename("Pop"));
    // Deeper down it is a name like any other.
    EXPECT_EQ(made->CreateChild("Quaverly")->Name, "Quaverly");
    ASSERT_TRUE(device->SaveCategoryToFileAsync());
    ASSERT_TRUE(Settled(root));

    std::vector<std::string> after = before;
    for (const std::string& folder : {G("新建文件夹"), G("新建文件夹") + "/Quaverly"})
        after.push_back(kitholm::GbkToUtf8(folder));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(entries(), after);
    EXPECT_EQ(legacy->Name, "quaverly");
}

}  // namespace
