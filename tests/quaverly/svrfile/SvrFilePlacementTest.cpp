// Where server files may go and how they are put there, without the engine:
// the description's items, name resolution, cabinet extraction and the
// worker's one-item step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "CabinetTool.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/svrfile/SvrFilePaths.h"
#include "quaverly/svrfile/TCabinetReader.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"
#include "quaverly/engineclient/TIniFile.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "support/GbkNames.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below AFolder, relative to it.
std::vector<std::string> FilesBelow(const std::string& AFolder) {
    std::vector<std::string> v;
    for (const auto& e : fs::recursive_directory_iterator(AFolder))
        if (e.is_regular_file()) v.push_back(fs::relative(e.path(), AFolder).string());
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> ItemNames(const std::string& ADescription) {
    std::vector<std::string> names;
    for (const TSvrFileDownloadItem& item :
         TServerFileDownloadManager::ReadItems(TIniFile::FromText(ADescription)))
        names.push_back(item.Identify);
    return names;
}

// An item is read only from its own section: a count that names more items
// than the description holds reads no absent ones (a billion of them ran
// out of memory), whatever the numbers of the sections present.
TEST(SvrDescription, OnlyTheItemSectionsPresentAreReadInTheOrderOfTheirNumbers) {
    EXPECT_EQ(ItemNames("[HeaderSection]\r\nDownloadItemNum=999999999\r\n"
                        "[DownloadItem999999999]\r\nIdentify=Last\r\n"),
              std::vector<std::string>{"Last"});
    // Gaps, file order not number order, a number written otherwise than
    // the items' names write it, beyond the count or below 1.
    EXPECT_EQ(ItemNames("[DownloadItem12]\nIdentify=L\n[HeaderSection]\nDownloadItemNum=12\n"
                        "[downloaditem3]\nIdentify=C\n[DownloadItem04]\nIdentify=D\n"
                        "[DownloadItem13]\nIdentify=M\n[DownloadItem0]\nIdentify=Z\n"
                        "[DownloadItem-1]\nIdentify=N\n[DownloadItem1]\nIdentify=A\n"),
              (std::vector<std::string>{"A", "C", "L"}));
}

TEST(SvrFilePaths, RelativeNamesResolveInsideTheProgramFolderOrAreRefused) {
    struct {
        const char* Relative;
        const char* Expected;  // null: refused
    } cases[] = {
        {"", "svrfileman"},
        {"ad", "svrfileman/ad"},
        {"..\\ad", "ad"},
        {"../ad/", "ad"},
        {"..", ""},
        {"a\\.\\b\\..\\c", "svrfileman/a/c"},
        {"a//b", "svrfileman/a/b"},
        // A GBK character whose second byte is '\' stays one name.
        {"\x95\x5C\\x", "svrfileman/\x95\x5C/x"},
        // A lead byte before a separator is no character with it.
        {"\x95/x", "svrfileman/\x95/x"},
        {"\x95/../../..", nullptr},
        {"..\\..\\x", nullptr},
        {"a\\..\\..\\..", nullptr},
        {"\\x", nullptr},
        {"/tmp/x", nullptr},
        {"C:\\x", nullptr},
        {"a\x01"
         "b",
         nullptr},
    };
    for (const auto& c : cases) {
        std::string sOut = "unchanged";
        bool bOk = ResolveInsideProgramFolder("svrfileman", c.Relative, sOut);
        if (c.Expected == nullptr) {
            EXPECT_FALSE(bOk) << c.Relative << " -> " << sOut;
        } else {
            EXPECT_TRUE(bOk) << c.Relative;
            EXPECT_EQ(sOut, c.Expected) << c.Relative;
        }
    }
    struct {
        const char* Resolved;
        bool Allowed;
    } const folders[] = {
        {"svrfileman", true}, {"svrfileman/dic", true}, {"ad", true},      {"ad/pics", true},
        {"", false},          {"dic", false},           {"cfg", false},    {"Parser", false},
        {"adx", false},       {"svrfilemanx", false},   {"lib/ad", false}, {"x/svrfileman", false},
    };
    for (const auto& f : folders)
        EXPECT_EQ(IsServerFileFolder(f.Resolved, "svrfileman"), f.Allowed) << f.Resolved;
    EXPECT_TRUE(IsServerFileFolder("dic", ""));
    EXPECT_TRUE(IsProgramCodePath("lib", ""));
    EXPECT_TRUE(IsProgramCodePath("Lib/libfetchery.so", ""));
    EXPECT_FALSE(IsProgramCodePath("library/x", ""));
    EXPECT_TRUE(IsProgramCodePath("quaverly", "quaverly"));
    EXPECT_FALSE(IsProgramCodePath("ad/quaverly", "quaverly"));
}

struct Placement : ::testing::Test {
    qvtest::TempDir dir;
    std::string prog;  // the program folder, inside the test's folder
    TCabinetReader reader;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        prog = dir / "prog/";
        fs::create_directories(prog + "svrfileman");
    }
    std::string MakeCab(const std::string& AName,
                        const std::vector<std::pair<std::string, std::string>>& AFiles) {
        std::string sCab = prog + "svrfileman/" + AName;
        EXPECT_TRUE(qvtest::MakeCabinet(dir / "src", sCab, AFiles));
        fs::remove_all(dir / "src");
        return sCab;
    }
};

TEST_F(Placement, CabinetMembersLandInTheirFoldersReplacingOlderCopies) {
    fs::create_directories(prog + "ad");
    std::ofstream(prog + "ad/ad.xml") << "old";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    std::string sCab = MakeCab("ad.cab", {{"ad.xml", "<ads/>"}, {"pic/one.gif", big}});
    EXPECT_TRUE(TCabinetReader::IsCabinetFile(sCab));
    EXPECT_FALSE(TCabinetReader::IsCabinetFile(prog + "missing.cab"));
    std::string sError;
    ASSERT_TRUE(reader.ExtractAll(sCab, prog, "ad", "", sError)) << sError;
    EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "<ads/>");
    EXPECT_EQ(ReadAll(prog + "ad/pic/one.gif"), big);
    EXPECT_EQ(FilesBelow(prog + "ad"), (std::vector<std::string>{"ad.xml", "pic/one.gif"}));
}

// Whatever stands at a member's temporary name is replaced: a link sent the
// member to the link's target, a pipe held the extraction for good.
TEST_F(Placement, ALinkOrAPipeAtAMembersTemporaryNameIsReplaced) {
    fs::create_directories(prog + "ad/pic");
    const std::string outside = dir / "outside";
    std::ofstream(outside) << "outside";
    ASSERT_EQ(::symlink(outside.c_str(), (prog + "ad/ad.xml.cab0.tmp").c_str()), 0);
    ASSERT_EQ(::mkfifo((prog + "ad/pic/one.gif.cab1.tmp").c_str(), 0600), 0);
    std::string sCab = MakeCab("ad.cab", {{"ad.xml", "<ads/>"}, {"pic/one.gif", "gif"}});
    std::string sError;
    ASSERT_TRUE(reader.ExtractAll(sCab, prog, "ad", "", sError)) << sError;
    EXPECT_EQ(ReadAll(outside), "outside");
    EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "<ads/>");
    EXPECT_EQ(ReadAll(prog + "ad/pic/one.gif"), "gif");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prog + "ad/ad.xml")));
    EXPECT_EQ(FilesBelow(prog + "ad"), (std::vector<std::string>{"ad.xml", "pic/one.gif"}));
}

TEST_F(Placement, AHostileOrBrokenCabinetWritesNothing) {
    fs::create_directories(prog + "ad/folder");
    std::ofstream(prog + "ad/ad.xml") << "old";
    struct {
        const char* Name;
        const char* From;  // a member name as stored, and what it becomes
        const char* To;
        bool Truncate;
    } cases[] = {
        {"climbs out of its folder", "ab\\x.txt", "..\\x.txt", false},
        {"climbs far", "abcdefgh\\x.txt", "..\\..\\..\\x.txt", false},
        {"absolute", "abcd\\x.txt", "\\tmp\\x.txt", false},
        {"drive", "ab\\x.txt", "C:\\x.txt", false},
        {"through another member", "abcdef\\x", "ad.xml\\x", false},
        {"onto a folder", "abcdef", "folder", false},
        {"cut short", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string sMember = c.From != nullptr ? c.From : "ab\\x.txt";
        for (char& ch : sMember)
            if (ch == '\\') ch = '/';
        std::string sCab = MakeCab("h.cab", {{"ad.xml", "new"}, {sMember, "evil"}});
        if (c.From != nullptr) {
            ASSERT_TRUE(qvtest::PatchFile(sCab, c.From, c.To));
        }
        if (c.Truncate) fs::resize_file(sCab, fs::file_size(sCab) - 20);
        std::string sError;
        EXPECT_FALSE(reader.ExtractAll(sCab, prog, "ad", "", sError));
        EXPECT_FALSE(sError.empty());
        EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "old");
        EXPECT_EQ(FilesBelow(dir.path()),
                  (std::vector<std::string>{"prog/ad/ad.xml", "prog/svrfileman/h.cab"}));
        fs::remove(sCab);
    }
    // A member that cannot be written (a file stands where its folder goes)
    // takes back the members extracted before it.
    std::ofstream(prog + "ad/pic") << "a file";
    std::string sCab = MakeCab("p.cab", {{"ad.xml", "new"}, {"pic/one.gif", "gif"}});
    std::string sError;
    EXPECT_FALSE(reader.ExtractAll(sCab, prog, "ad", "", sError));
    EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "old");
    EXPECT_EQ(FilesBelow(prog + "ad"), (std::vector<std::string>{"ad.xml", "pic"}));
}

TEST_F(Placement, TheWorkerStepMovesReplacesIgnoresAndRefuses) {
    TQueuedDispatcher dispatcher;
    TServerFileDownloadManager manager(nullptr, "http://127.0.0.1:1/d.ini", prog + "svrfileman/",
                                       prog, dispatcher);
    EXPECT_EQ(manager.FolderRel(), "svrfileman");
    auto item = [](const char* AName, const char* ATarget) {
        TSvrFileDownloadItem i;
        i.Identify = AName;
        i.URL = "http://127.0.0.1:1/" + std::string(AName);
        i.LocalFileName = AName;
        i.TargetDir = ATarget;
        return i;
    };
    fs::create_directories(prog + "ad");
    std::ofstream(prog + "ad/ad.xml") << "old";
    std::ofstream(prog + "svrfileman/ad.xml") << "new";
    EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item("ad.xml", "..\\ad"), reader),
              TSvrFileOutcome::Placed);
    EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "new");
    EXPECT_FALSE(fs::exists(prog + "svrfileman/ad.xml"));

    std::ofstream(prog + "svrfileman/keep.txt") << "k";
    EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item("keep.txt", ""), reader),
              TSvrFileOutcome::Ignored);
    EXPECT_TRUE(fs::exists(prog + "svrfileman/keep.txt"));
    // Out of the server-file and ad folders, or through a link in them.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", prog + "svrfileman/linked");
    fs::create_directory_symlink(dir / "elsewhere", prog + "ad/linked");
    for (const char* target : {"..\\..", "/tmp", "..\\lib", "..\\Lib\\sub", "..", "..\\dic",
                               "..\\cfg", "linked", "linked\\sub", "..\\ad\\linked"}) {
        EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item("keep.txt", target), reader),
                  TSvrFileOutcome::Failed)
            << target;
        EXPECT_TRUE(fs::exists(prog + "svrfileman/keep.txt"));
    }
    EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item("gone.txt", "new"), reader),
              TSvrFileOutcome::Failed);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // The file itself a link: refused, the link left alone.
    fs::create_symlink(dir / "elsewhere", prog + "ad/keep.txt");
    EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item("keep.txt", "..\\ad"), reader),
              TSvrFileOutcome::Failed);
    EXPECT_TRUE(fs::is_symlink(prog + "ad/keep.txt"));
    EXPECT_EQ(FilesBelow(dir.path()),
              (std::vector<std::string>{"prog/ad/ad.xml", "prog/svrfileman/keep.txt"}));
}

// A server file, and the folder it goes to, named with a character whose
// second byte is '\' or '|': placed whole where the description says.
TEST_F(Placement, AServerFileNamedWithASeparatorAsSecondByteIsPlacedWhole) {
    TQueuedDispatcher dispatcher;
    TServerFileDownloadManager manager(nullptr, "http://127.0.0.1:1/d.ini", prog + "svrfileman/",
                                       prog, dispatcher);
    for (const std::string& n : qvtest::SecondByteSeparatorNames()) {
        const std::string u = kitholm::GbkToUtf8(n);
        SCOPED_TRACE(u);
        TSvrFileDownloadItem item;
        item.Identify = n;
        item.URL = "http://127.0.0.1:1/x.dat";
        item.LocalFileName = n + ".dat";
        item.TargetDir = "..\\ad\\" + n;
        std::ofstream(prog + "svrfileman/" + u + ".dat") << u;
        EXPECT_EQ(TSvrFileProcessThread::ProcessItem(manager, item, reader), TSvrFileOutcome::Placed);
        EXPECT_EQ(ReadAll(prog + "ad/" + u + "/" + u + ".dat"), u);
        EXPECT_FALSE(fs::exists(prog + "svrfileman/" + u + ".dat"));
    }
    EXPECT_EQ(FilesBelow(prog + "ad").size(), qvtest::SecondByteSeparatorNames().size());
}

// Every sync of a regular file while it lives (any thread): the file's bytes
// and, at that moment, the bytes of the files watched.
class TSyncWatch {
public:
    struct TSync {
        std::string Bytes;
        std::vector<std::string> Watched;
    };
    explicit TSyncWatch(std::vector<std::string> AWatched) : m_Watched(std::move(AWatched)) {
        s_pWatch = this;
        kitholm::SetSyncHook(&Seen);
    }
    ~TSyncWatch() {
        kitholm::SetSyncHook(nullptr);
        s_pWatch = nullptr;
    }
    std::vector<TSync> Syncs() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Syncs;
    }

private:
    static void Seen(int AFd) {
        struct stat st {};
        if (::fstat(AFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        // The descriptor may be open for writing only.
        TSync sync{ReadAll("/proc/self/fd/" + std::to_string(AFd)), {}};
        for (const std::string& f : s_pWatch->m_Watched) sync.Watched.push_back(ReadAll(f));
        std::lock_guard<std::mutex> lock(s_pWatch->m_Lock);
        s_pWatch->m_Syncs.push_back(std::move(sync));
    }
    static inline TSyncWatch* s_pWatch = nullptr;
    const std::vector<std::string> m_Watched;
    mutable std::mutex m_Lock;
    std::vector<TSync> m_Syncs;
};

// A server file that replaces another (a cabinet's members, a plain file) is
// on the disk before the rename, every member of a cabinet before any is
// renamed, and the version that calls them current is written after them: a
// power cut leaves no empty "ad.xml" that is never fetched again.
TEST_F(Placement, FilesAreOnTheDiskBeforeTheyReplaceOthersAndTheirVersionsAfterThem) {
    TQueuedDispatcher dispatcher;
    TServerFileDownloadManager manager(nullptr, "http://127.0.0.1:1/d.ini", prog + "svrfileman/",
                                       prog, dispatcher);
    fs::create_directories(prog + "ad/pic");
    const struct {
        std::string Target;
        std::string Bytes;
    } files[] = {
        {prog + "ad/ad.xml", "<ads/>"},
        {prog + "ad/pic/one.gif", "gif"},
        {prog + "ad/banner.gif", "banner"},
    };
    std::vector<std::string> targets;
    for (const auto& f : files) {
        std::ofstream(f.Target) << "old";
        targets.push_back(f.Target);
    }
    MakeCab("ad.cab", {{"ad.xml", "<ads/>"}, {"pic/one.gif", "gif"}});
    std::ofstream(prog + "svrfileman/banner.gif") << "banner";
    auto item = [](const char* AName, const char* AFile, int AVersion) {
        TSvrFileDownloadItem i;
        i.Identify = AName;
        i.URL = "http://127.0.0.1:1/" + std::string(AFile);
        i.LocalFileName = AFile;
        i.TargetDir = "..\\ad";
        i.CurVersion = AVersion;
        return i;
    };
    const std::string loc = prog + "svrfileman/svrdescfile_loc.ini";
    std::vector<TSyncWatch::TSync> syncs;
    {
        TSyncWatch watch(targets);
        manager.Worker().Start();
        manager.Worker().PostItem(item("AdPack", "ad.cab", 3));
        manager.Worker().PostItem(item("Banner", "banner.gif", 5));
        ASSERT_TRUE(qvtest::WaitUntil([&] {
            dispatcher.ServePending();
            TIniFile versions(loc);
            return versions.ReadInteger("AdPack", "CurVersion", 0) == 3 &&
                   versions.ReadInteger("Banner", "CurVersion", 0) == 5;
        }));
        manager.Stop();
        syncs = watch.Syncs();
    }
    auto first = [&](const std::function<bool(const std::string&)>& AOf) {
        for (size_t i = 0; i < syncs.size(); ++i)
            if (AOf(syncs[i].Bytes)) return static_cast<int>(i);
        return -1;
    };
    auto versionOf = [&](const std::string& ASection) {
        return first(
            [&](const std::string& ABytes) { return ABytes.find(ASection) != std::string::npos; });
    };
    const int nVersions[] = {versionOf("[AdPack]"), versionOf("[AdPack]"), versionOf("[Banner]")};
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i].Target);
        EXPECT_EQ(ReadAll(files[i].Target), files[i].Bytes);
        const int n = first([&](const std::string& ABytes) { return ABytes == files[i].Bytes; });
        ASSERT_GE(n, 0);
        EXPECT_LT(n, nVersions[i]);
        EXPECT_EQ(syncs[n].Watched[i], "old");
        // Both members are synced before either is renamed.
        if (i < 2) EXPECT_EQ(syncs[n].Watched[1 - i], "old");
    }
}

TEST_F(Placement, TheWorkerStopsAfterTheItemInHandOverAndDropsTheQueuedOnes) {
    TQueuedDispatcher dispatcher;
    TServerFileDownloadManager manager(nullptr, "http://127.0.0.1:1/d.ini", prog + "svrfileman/",
                                       prog, dispatcher);
    manager.Worker().Start();
    for (const char* name : {"one", "two", "three"}) {
        TSvrFileDownloadItem item;
        item.Identify = name;
        item.LocalFileName = name;
        item.CurVersion = 7;
        manager.Worker().PostItem(item);
    }
    // The first item waits in its hand-over; nobody serves it yet.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return dispatcher.PendingCount() == 1; }));
    manager.Stop();
    EXPECT_TRUE(manager.Worker().Finished());
    EXPECT_EQ(manager.Worker().QueuedCount(), 2u);
    TIniFile loc(prog + "svrfileman/svrdescfile_loc.ini");
    EXPECT_EQ(loc.ReadInteger("one", "CurVersion", -1), 7);
    EXPECT_FALSE(loc.SectionExists("two"));
    EXPECT_FALSE(loc.SectionExists("three"));
}

}  // namespace
