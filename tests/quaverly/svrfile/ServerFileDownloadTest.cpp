// Server-file updates on the real engine: the description and the items are
// ordinary program downloads from the scripted loopback server; the test's
// thread is the user-interface thread and serves the worker's hand-overs.
#include "quaverly/svrfile/TServerFileDownloadManager.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../download/DownloadEngineFixture.h"
#include "CabinetTool.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/svrfile/TCabinetReader.h"
#include "support/GbkNames.h"

namespace {

using namespace qvtest;
namespace fs = std::filesystem;

const char kDescPath[] = "/svrfileman/svrdescfile_quaverly.ini";

struct Item {
    const char* Identify;
    std::string URL;
    const char* LocalFileName;
    const char* TargetDir;
    int Version;
};

std::string Description(const std::vector<Item>& AItems) {
    std::string s = "[HeaderSection]\r\nDownloadItemNum=" + std::to_string(AItems.size()) + "\r\n";
    for (size_t i = 0; i < AItems.size(); ++i) {
        const Item& it = AItems[i];
        s += "[DownloadItem" + std::to_string(i + 1) + "]\r\nIdentify=" + it.Identify +
             "\r\nURL=" + it.URL + "\r\nLocalFileName=" + it.LocalFileName +
             "\r\nTargetDir=" + it.TargetDir + "\r\nCurVersion=" + std::to_string(it.Version) +
             "\r\n";
    }
    return s;
}

// Opens and replacements of one file of a folder, as the kernel reports them.
class TFileWatch {
public:
    TFileWatch(const std::string& AFolder, std::string AName) : m_sName(std::move(AName)) {
        m_nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_nFd >= 0) inotify_add_watch(m_nFd, AFolder.c_str(), IN_OPEN | IN_MOVED_TO);
    }
    ~TFileWatch() {
        if (m_nFd >= 0) close(m_nFd);
    }
    bool Watching() const { return m_nFd >= 0; }
    // Takes in what happened so far.
    void Collect() {
        alignas(inotify_event) char buf[65536];
        ssize_t n;
        while ((n = read(m_nFd, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->len > 0 && m_sName == ev->name) {
                    if (ev->mask & IN_OPEN) ++Opens;
                    if (ev->mask & IN_MOVED_TO) ++Replacements;
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
    int Opens = 0;
    int Replacements = 0;

private:
    std::string m_sName;
    int m_nFd = -1;
};

struct ServerFiles : DownloadEngineFixture {
    TQueuedDispatcher dispatcher;
    std::string prog;
    std::string svr;
    std::unique_ptr<TServerFileDownloadManager> svrman;
    std::vector<std::pair<std::string, bool>> notices;

    void SetUp() override {
        DownloadEngineFixture::SetUp();
        prog = dir / "prog/";
        svr = prog + "svrfileman/";
        fs::create_directories(svr);
        StartService();
    }
    void TearDown() override {
        svrman.reset();
        DownloadEngineFixture::TearDown();
    }
    // One start of the program: the task manager reloads its saved tasks.
    // ABeforeStart sees the manager before it starts.
    void StartProgram(const std::function<void()>& ABeforeStart = nullptr) {
        svrman.reset();
        manager.reset();
        MakeManager(5);
        manager->LoadTasks();
        svrman = std::make_unique<TServerFileDownloadManager>(manager.get(), http.Url(kDescPath),
                                                              svr, prog, dispatcher);
        svrman->OnSvrFileProcessed = [this](const TSvrFileDownloadItem& AItem, bool AOk) {
            notices.emplace_back(AItem.Identify, AOk);
        };
        if (ABeforeStart) ABeforeStart();
        ASSERT_TRUE(svrman->Start());
    }
    // Runs engine events and hand-overs until ADone holds and no task is left.
    bool RunUntil(const std::function<bool()>& ADone) {
        return Pump([&] {
            dispatcher.ServePending();
            return ADone() && TaskCount() == 0 && svrman->Worker().QueuedCount() == 0;
        });
    }
    void SetDescription(const std::string& AText) {
        http.SetRoute(kDescPath, SHttpResponse::Ok(SHttpBody::Bytes(AText)));
    }
    int LocalVersion(const std::string& AIdentify) const {
        return TIniFile(svr + "svrdescfile_loc.ini").ReadInteger(AIdentify, "CurVersion", -1);
    }
    // A cabinet served on APath.
    void ServeCabinet(const std::string& APath,
                      const std::vector<std::pair<std::string, std::string>>& AFiles,
                      const char* AFrom = nullptr, const char* ATo = nullptr) {
        const std::string sCab = dir / "made.cab";
        ASSERT_TRUE(MakeCabinet(dir / "cabsrc", sCab, AFiles));
        if (AFrom != nullptr) {
            ASSERT_TRUE(PatchFile(sCab, AFrom, ATo));
        }
        http.SetRoute(APath, SHttpResponse::Ok(SHttpBody::Bytes(ReadAll(sCab))));
        fs::remove_all(dir / "cabsrc");
        fs::remove(sCab);
    }
};

TEST_F(ServerFiles, ItemsArePutInPlaceRecordedAndNotFetchedAgain) {
    ServeCabinet("/files/ad.cab", {{"ad.xml", "<ads/>"}, {"pics/a.gif", "GIF89a"}});
    http.SetRoute("/files/songlist.dic", SHttpResponse::Ok(SHttpBody::Bytes("new words")));
    http.SetRoute("/files/readme.txt", SHttpResponse::Ok(SHttpBody::Bytes("read me")));
    SetDescription(
        Description({{"AdPackage", http.Url("/files/ad.cab"), "ad.cab", "..\\ad", 3},
                     {"SongDic", http.Url("/files/songlist.dic"), "songlist.dic", "dic", 2},
                     {"ReadMe", http.Url("/files/readme.txt"), "readme.txt", "", 1}}));
    fs::create_directories(svr + "dic");
    std::ofstream(svr + "dic/songlist.dic") << "old words";

    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return notices.size() == 2 && LocalVersion("ReadMe") == 1; }))
        << PromptsText();
    EXPECT_EQ(ReadAll(prog + "ad/ad.xml"), "<ads/>");
    EXPECT_EQ(ReadAll(prog + "ad/pics/a.gif"), "GIF89a");
    EXPECT_EQ(ReadAll(svr + "dic/songlist.dic"), "new words");
    EXPECT_EQ(ReadAll(svr + "readme.txt"), "read me");
    EXPECT_EQ(LocalVersion("AdPackage"), 3);
    EXPECT_EQ(LocalVersion("SongDic"), 2);
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(notices,
              (std::vector<std::pair<std::string, bool>>{{"AdPackage", true}, {"SongDic", true}}));

    // The next start fetches the description again, and nothing else.
    notices.clear();
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return http.HitCount(kDescPath) == 2; }));
    EXPECT_EQ(http.HitCount("/files/ad.cab"), 1u);
    EXPECT_EQ(http.HitCount("/files/songlist.dic"), 1u);
    EXPECT_EQ(http.HitCount("/files/readme.txt"), 1u);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(prompter.Prompts().empty()) << PromptsText();
}

TEST_F(ServerFiles, ItemsWhoseNamesDifferInCaseShareOneSubscriber) {
    http.SetRoute("/files/skin1", SHttpResponse::Ok(SHttpBody::Bytes("one")));
    http.SetRoute("/files/skin2", SHttpResponse::Ok(SHttpBody::Bytes("two")));
    SetDescription(Description({{"Skin", http.Url("/files/skin1"), "skin1.txt", "skin", 1},
                                {"SKIN", http.Url("/files/skin2"), "skin2.txt", "skin", 2}}));
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(svrman->ItemContextCount(), 1u);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"SKIN", true}}));
    EXPECT_EQ(ReadAll(svr + "skin/skin2.txt"), "two");
    EXPECT_FALSE(fs::exists(svr + "skin/skin1.txt"));
}

// 丄 and 乤 (81 41, 81 61) differ only in a second byte: two items, each
// with its own subscriber and its own version.
TEST_F(ServerFiles, ItemsWhoseNamesDifferInASecondByteAreTwo) {
    const auto& [a, b] = qvtest::SecondByteCaseTwins().front();
    http.SetRoute("/files/one", SHttpResponse::Ok(SHttpBody::Bytes("one")));
    http.SetRoute("/files/two", SHttpResponse::Ok(SHttpBody::Bytes("two")));
    SetDescription(Description({{a.c_str(), http.Url("/files/one"), "one.txt", "skin", 1},
                                {b.c_str(), http.Url("/files/two"), "two.txt", "skin", 2}}));
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return notices.size() == 2; })) << PromptsText();
    EXPECT_EQ(svrman->ItemContextCount(), 2u);
    EXPECT_EQ(ReadAll(svr + "skin/one.txt"), "one");
    EXPECT_EQ(ReadAll(svr + "skin/two.txt"), "two");
    EXPECT_EQ(LocalVersion(a), 1);
    EXPECT_EQ(LocalVersion(b), 2);
}

TEST_F(ServerFiles, AFailedItemIsReportedUnrecordedAndFetchedAtTheNextStart) {
    SetDescription(Description({{"Dic", http.Url("/files/late.dic"), "late.dic", "dic", 4}}));
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"Dic", false}}));
    EXPECT_EQ(LocalVersion("Dic"), -1);
    EXPECT_FALSE(fs::exists(svr + "dic/late.dic"));

    notices.clear();
    http.SetRoute("/files/late.dic", SHttpResponse::Ok(SHttpBody::Bytes("arrived")));
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"Dic", true}}));
    EXPECT_EQ(ReadAll(svr + "dic/late.dic"), "arrived");
    EXPECT_EQ(LocalVersion("Dic"), 4);
    EXPECT_TRUE(prompter.Prompts().empty()) << PromptsText();
}

// An up-to-date item whose download an earlier run left finished in the task
// list: nothing is started for it and no stop of it will come, so it ends at
// once; the description's other item is placed and written.
TEST_F(ServerFiles, AnItemWhoseFinishedDownloadIsReusedEnds) {
    MakeManager(5);
    std::unique_ptr<stTaskInfo_t> rec = Record(http.Url("/files/done"), "done.txt");
    std::snprintf(rec->stBasicProfile.sTargetFilePath, sizeof rec->stBasicProfile.sTargetFilePath,
                  "%s", svr.c_str());
    rec->stBasicProfile.eDownloadStatus = 2;
    TGUIDGTask left(manager.get(), *rec);
    left.SetTaskType(2);
    ASSERT_TRUE(left.SaveTaskFile());
    std::ofstream(svr + "svrdescfile_loc.ini", std::ios::binary) << "[Done]\r\nCurVersion=2\r\n";
    http.SetRoute("/files/new", SHttpResponse::Ok(SHttpBody::Bytes("new")));
    SetDescription(Description({{"Done", http.Url("/files/done"), "done.txt", "dic", 2},
                                {"New", http.Url("/files/new"), "new.txt", "dic", 1}}));
    StartProgram();
    // The finished task stays in the list: no wait for an empty one.
    ASSERT_TRUE(Pump([&] {
        dispatcher.ServePending();
        return !notices.empty() && svrman->AwaitedItemCount() == 0;
    })) << svrman->AwaitedItemCount();
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"New", true}}));
    EXPECT_EQ(LocalVersion("New"), 1);
    EXPECT_EQ(LocalVersion("Done"), 2);
    EXPECT_EQ(http.HitCount("/files/done"), 0u);
}

// The worker's step throws for one item (as when memory runs out): the item
// ends as failed, the owner hears of it, no version is recorded for it, and
// the item placed before it is written.
TEST_F(ServerFiles, AnItemWhosePlacementThrowsEndsAsFailed) {
    http.SetRoute("/files/ok", SHttpResponse::Ok(SHttpBody::Bytes("ok")));
    http.SetRoute("/files/bad", SHttpResponse::Ok(SHttpBody::Bytes("bad")));
    SetDescription(Description({{"Ok", http.Url("/files/ok"), "ok.txt", "dic", 2},
                                {"Thrown", http.Url("/files/bad"), "bad.txt", "dic", 3}}));
    StartProgram([&] {
        svrman->Worker().PlaceItem = [this](const TSvrFileDownloadItem& AItem,
                                            TCabinetReader& AReader) {
            if (AItem.Identify == "Thrown") throw std::runtime_error("placement broke");
            return TSvrFileProcessThread::ProcessItem(*svrman, AItem, AReader);
        };
    });
    ASSERT_TRUE(RunUntil([&] { return notices.size() == 2; }));
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"Ok", true}, {"Thrown", false}}));
    EXPECT_EQ(LocalVersion("Ok"), 2);
    EXPECT_EQ(LocalVersion("Thrown"), -1);
    EXPECT_EQ(svrman->AwaitedItemCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] {
        return ReadAll(dir / "engine.log")
                   .find("(GUI) Catched a exception: placement broke") != std::string::npos;
    }));
}

// Many items against a large versions file, whose downloads all end before
// the worker has handed back the first: their versions are written in one
// rewrite, with the last of them; the file is read once, for the comparison.
TEST_F(ServerFiles, ItemsPlacedTogetherAreWrittenInOneRewrite) {
    std::vector<Item> items;
    std::vector<std::string> names, urls, files;
    const int kItems = 8;
    for (int i = 0; i < kItems; ++i) {
        names.push_back("Item" + std::to_string(i));
        urls.push_back(http.Url("/files/f" + std::to_string(i)));
        files.push_back("f" + std::to_string(i) + ".txt");
        if (i != 3)
            http.SetRoute("/files/f" + std::to_string(i),
                          SHttpResponse::Ok(SHttpBody::Bytes("data")));
    }
    for (int i = 0; i < kItems; ++i)
        items.push_back({names[i].c_str(), urls[i], files[i].c_str(), "dic", 5});
    // One whose file is already in place: not fetched, not written.
    items.push_back({"Current", http.Url("/files/current"), "c.txt", "dic", 2});
    SetDescription(Description(items));
    std::string loc;
    for (int i = 0; i < 500; ++i) loc += "[Old" + std::to_string(i) + "]\r\nCurVersion=1\r\n";
    loc += "[Current]\r\nCurVersion=2\r\n[item5]\r\nCurVersion=4\r\nStale=1\r\n"
           "[Tail]\r\nCurVersion=7\r\n";
    std::ofstream(svr + "svrdescfile_loc.ini", std::ios::binary) << loc;
    TFileWatch watch(svr, "svrdescfile_loc.ini");
    ASSERT_TRUE(watch.Watching());

    StartProgram();
    // Every download ends (one fails) while the worker waits in its first hand-over.
    ASSERT_TRUE(Pump([&] {
        return TaskCount() == 0 && dispatcher.PendingCount() == 1 &&
               svrman->Worker().QueuedCount() == static_cast<size_t>(kItems - 2);
    })) << PromptsText();
    ASSERT_TRUE(RunUntil([&] { return notices.size() == static_cast<size_t>(kItems); }));
    watch.Collect();
    EXPECT_EQ(watch.Opens, 1);
    EXPECT_EQ(watch.Replacements, 1);
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(LocalVersion(names[i]), i == 3 ? -1 : 5) << names[i];
    // The item's old section went whole; the others stay.
    EXPECT_EQ(TIniFile(svr + "svrdescfile_loc.ini").ReadInteger("Item5", "Stale", -1), -1);
    EXPECT_EQ(LocalVersion("Old0"), 1);
    EXPECT_EQ(LocalVersion("Old499"), 1);
    EXPECT_EQ(LocalVersion("Current"), 2);
    EXPECT_EQ(LocalVersion("Tail"), 7);
    EXPECT_EQ(http.HitCount("/files/current"), 0u);
    EXPECT_EQ(svrman->AwaitedItemCount(), 0u);
}

// A version reaches the disk once its item is placed, while another download
// of the description is still under way; a stop writes nothing for that one.
TEST_F(ServerFiles, AVersionIsWrittenOnceItsItemIsPlacedWhileAnotherDownloadRuns) {
    http.SetRoute("/files/fast", SHttpResponse::Ok(SHttpBody::Bytes("fast")));
    SHttpResponse silent = SHttpResponse::Ok(SHttpBody::Bytes("slow"));
    silent.m_bSilent = true;
    http.SetRoute("/files/slow", silent);
    SetDescription(Description({{"Fast", http.Url("/files/fast"), "fast.txt", "dic", 3},
                                {"Slow", http.Url("/files/slow"), "slow.txt", "dic", 4}}));
    StartProgram();
    ASSERT_TRUE(Pump([&] {
        dispatcher.ServePending();
        return !notices.empty();
    }));
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"Fast", true}}));
    EXPECT_EQ(ReadAll(svr + "dic/fast.txt"), "fast");
    EXPECT_EQ(LocalVersion("Fast"), 3);
    EXPECT_EQ(svrman->AwaitedItemCount(), 1u);
    svrman->Stop();
    EXPECT_EQ(LocalVersion("Fast"), 3);
    EXPECT_EQ(LocalVersion("Slow"), -1);
}

// An item placed while a box of the comparison is open (its event loop
// serves the worker) is written at once; the comparison then goes on to the
// next item with the file it read.
TEST_F(ServerFiles, AnItemPlacedWhileTheComparisonShowsABoxIsWrittenAndTheComparisonGoesOn) {
    http.SetRoute("/files/a", SHttpResponse::Ok(SHttpBody::Bytes("a")));
    http.SetRoute("/files/c", SHttpResponse::Ok(SHttpBody::Bytes("c")));
    factory.noContextFor.push_back(http.Url("/files/b"));
    SetDescription(Description({{"A", http.Url("/files/a"), "a.txt", "dic", 1},
                                {"B", http.Url("/files/b"), "b.txt", "dic", 2},
                                {"C", http.Url("/files/c"), "c.txt", "dic", 3}}));
    std::ofstream(svr + "svrdescfile_loc.ini", std::ios::binary) << "[C]\r\nCurVersion=1\r\n";
    int nAtBox = 0;
    prompter.WhileOpen = [&] {
        EXPECT_TRUE(Pump([&] {
            dispatcher.ServePending();
            return !notices.empty();
        }));
        nAtBox = LocalVersion("A");
    };
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return notices.size() == 2; })) << PromptsText();
    EXPECT_EQ(nAtBox, 1);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"A", true}, {"C", true}}));
    EXPECT_EQ(prompter.Prompts().size(), 1u) << PromptsText();
    EXPECT_EQ(LocalVersion("A"), 1);
    EXPECT_EQ(LocalVersion("B"), -1);
    EXPECT_EQ(LocalVersion("C"), 3);
    EXPECT_EQ(ReadAll(svr + "dic/c.txt"), "c");
}

TEST_F(ServerFiles, ADescriptionWithoutItemsDownloadsNothingAndKeepsNoSeed) {
    http.SetRoute("/files/x", SHttpResponse::Ok(SHttpBody::Bytes("x")));
    const std::string sItem = "[DownloadItem1]\r\nIdentify=X\r\nURL=" + http.Url("/files/x") +
                              "\r\nLocalFileName=x\r\nTargetDir=\r\nCurVersion=5\r\n";
    const std::string texts[] = {"[HeaderSection]\r\nDownloadItemNum=0\r\n" + sItem, sItem};
    size_t nRuns = 0;
    for (const std::string& text : texts) {
        SetDescription(text);
        StartProgram();
        ++nRuns;
        ASSERT_TRUE(RunUntil([&] { return http.HitCount(kDescPath) == nRuns; }));
        // The finished description left no seed that would refuse the next start.
        for (const auto& e : fs::directory_iterator(dir / "Seed"))
            EXPECT_EQ(e.path().filename().string().find("svrdescfile"), std::string::npos)
                << e.path();
    }
    EXPECT_EQ(http.HitCount("/files/x"), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(prompter.Prompts().empty()) << PromptsText();
}

TEST_F(ServerFiles, AHugeItemCountAndTextsTooLongForATaskFetchOnlyWhatFits) {
    http.SetRoute("/files/ok", SHttpResponse::Ok(SHttpBody::Bytes("ok")));
    // Longer than a task's URL (1,024) and file name (198) fields: cut, they would name another
    // file.
    const std::string sLongPath = "/files/" + std::string(1100, 'u');
    const std::string sLongName = std::string(240, 'n') + ".txt";
    std::string text =
        Description({{"LongURL", http.Url(sLongPath), "long.txt", "dic", 1},
                     {"LongName", http.Url("/files/ok?2"), sLongName.c_str(), "dic", 1},
                     {"Ok", http.Url("/files/ok"), "ok.txt", "dic", 1}});
    // Billions of absent sections are not walked.
    text.replace(text.find("DownloadItemNum=3"), 17, "DownloadItemNum=2147483647");
    SetDescription(text);
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, bool>>{{"Ok", true}}));
    EXPECT_EQ(ReadAll(svr + "dic/ok.txt"), "ok");
    EXPECT_EQ(http.HitCount(sLongPath), 0u);
    EXPECT_EQ(LocalVersion("LongURL"), -1);
    EXPECT_EQ(LocalVersion("LongName"), -1);
    EXPECT_FALSE(fs::exists(svr + "dic/" + sLongName));
}

TEST_F(ServerFiles, HostileNamesAreRefusedAndNothingLandsOutsideTheServerFileAndAdFolders) {
    http.SetRoute("/files/f", SHttpResponse::Ok(SHttpBody::Bytes("data")));
    ServeCabinet("/files/evil.cab", {{"ad.xml", "<ads/>"}, {"ab/outside.txt", "evil"}},
                 "ab\\outside.txt", "..\\outside.txt");
    ServeCabinet("/files/pics.cab", {{"pics/a.gif", "GIF89a"}});
    const std::string sOutside = dir / "outside";
    // Folders of the program that a description must not reach, and links
    // in the server-file and ad folders that lead out of them.
    fs::create_directories(prog + "cfg");
    std::ofstream(prog + "cfg/AppManager.dat") << "mine";
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", svr + "linked");
    fs::create_directories(prog + "ad");
    fs::create_directory_symlink(dir / "elsewhere", prog + "ad/pics");
    SetDescription(Description({
        {"Absolute", http.Url("/files/f"), "a.txt", sOutside.c_str(), 1},
        {"Climbing", http.Url("/files/f?2"), "b.txt", "..\\..\\outside", 1},
        {"Separator", http.Url("/files/f?3"), "..\\outside.txt", "..\\ad", 1},
        {"Slash", http.Url("/files/f?4"), "sub/outside.txt", "..\\ad", 1},
        {"Cabinet", http.Url("/files/evil.cab"), "evil.cab", "..\\ad", 1},
        {"Config", http.Url("/files/f?5"), "AppManager.dat", "..\\cfg", 1},
        {"Rules", http.Url("/files/f?6"), "gbk.psr", "../Parser", 1},
        {"ProgramFolder", http.Url("/files/f?7"), "x.txt", "..", 1},
        {"Link", http.Url("/files/f?8"), "l.txt", "linked\\sub", 1},
        {"LinkInCabinet", http.Url("/files/pics.cab"), "pics.cab", "..\\ad", 1},
        // No version could be recorded for it: fetched again at every start.
        {"Bad]Name", http.Url("/files/f?9"), "n.txt", "dic", 1},
    }));
    StartProgram();
    ASSERT_TRUE(RunUntil([&] { return notices.size() == 11; }));
    for (const auto& n : notices) EXPECT_FALSE(n.second) << n.first;
    EXPECT_EQ(http.HitCount("/files/f"), 0u);
    EXPECT_EQ(http.HitCount("/files/evil.cab"), 1u);
    EXPECT_EQ(http.HitCount("/files/pics.cab"), 1u);
    EXPECT_FALSE(fs::exists(sOutside));
    EXPECT_FALSE(fs::exists(prog + "outside.txt"));
    EXPECT_FALSE(fs::exists(prog + "x.txt"));
    EXPECT_FALSE(fs::exists(prog + "Parser"));
    EXPECT_EQ(ReadAll(prog + "cfg/AppManager.dat"), "mine");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(prog + "ad/ad.xml"));
    EXPECT_FALSE(fs::exists(svr + "svrdescfile_loc.ini"));
    // Each refusal says why in the log.
    for (const char* line :
         {"Server file(Absolute) refused, TargetDir", "Server file(Climbing) refused, TargetDir",
          "Server file(Separator) refused, LocalFileName",
          "Server file(Slash) refused, LocalFileName", "refused member name ..\\outside.txt",
          "Server file(Config) refused, TargetDir", "Server file(Rules) refused, TargetDir",
          "Server file(ProgramFolder) refused, TargetDir",
          "Server file(Link) refused, TargetDir runs through the symbolic link svrfileman/linked",
          "would be written through the symbolic link ad/pics",
          "Server file(Bad]Name) refused, Identify cannot name a section of the local versions "
          "file"})
        EXPECT_TRUE(WaitUntil([&] {
            return ReadAll(dir / "engine.log").find(line) != std::string::npos;
        })) << line;
}

}  // namespace
