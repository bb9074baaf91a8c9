// Download points on the real Fetchery and the scripted HTTP server: shared
// downloads, a removed file, a changed URL, progress, the task record.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "MITaskFixture.h"

namespace {

using namespace qvtest;

// One name serves three lookups: the property with the URL, the song's attached file and the
// task's download point.
const char* const kSong = "SongDownloadURL";

class MITaskDownloadPointTest : public MITaskFixture {
protected:
    void SetUp() override {
        MITaskFixture::SetUp();
        StartEngine();
        MakeManager(5);
    }
    // A served file: AThrottle keeps its download running until the test ends it.
    std::string Served(const std::string& APath, const std::string& ABody, bool AThrottle = false) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes(ABody));
        // At 2048 bytes a second a body of 200000 bytes takes about 98 seconds, so the download is
        // still running whenever the test looks at it.
        if (AThrottle) r.m_nBytesPerSecond = 2048;
        http.SetRoute(APath, r);
        return http.Url(APath);
    }
    // A song whose metadata is complete: it downloads as soon as its task runs.
    TMetaInfo* ReadySong(const std::string& AName, const std::string& AURL,
                         const std::string& ASinger = "Singer") {
        // With the fixture's default name rule the singer becomes part of the file name, hence
        // names such as Singer_stopped.mp3 further down.
        TMetaInfo* p = Song(AName, ASinger);
        p->SetPropValue(kSong, AURL);
        Music()->CreateAttachedFile(p, kSong);
        return p;
    }
    TMITaskDownloadPoint& Point(TMITask* ATask) { return *ATask->GetDownloadPointByName(kSong); }
    TGUIDGTask* DGTask(const std::string& AURL) {
        return manager->DGTaskManager()->FindTaskByURL(AURL);
    }
    // The engine confirmed the point's start and nothing is in transition.
    bool Started(TMITask* ATask) {
        return Serve(
            [&] { return Point(ATask).DGState == 1 && !ATask->IsAsyncOperationProcessing(); });
    }
    static std::string Slurp(const std::string& APath) {
        std::ifstream in(APath, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A body unlike any other song's: a file that holds another song's shows.
    static std::string Body(char AFill, size_t ASize) {
        std::string s(ASize, AFill);
        // Byte 97 holds 1, byte 194 holds 2 and so on, wrapping after 256 marks. Data written at a
        // wrong offset therefore shows too, which a body of one repeated letter would hide.
        for (size_t i = 0; i < s.size(); i += 97) s[i] = static_cast<char>(i / 97);
        return s;
    }
    TMIAttachedFile* SongFile(TMetaInfo* AItem) { return AItem->GetAttachedFile(kSong); }
    bool Finished(TMetaInfo* AItem) {
        // A finished task deletes itself and clears MITask, so the wait comes first and the file's
        // state is read after it. State 2 is a finished file: a task that went away without
        // finishing gives false. The caller's TMITask pointer is dead once this returns true.
        return Serve([&] { return AItem->MITask == nullptr; }) && SongFile(AItem)->State == 2;
    }
    // Names of the files in a folder.
    static std::set<std::string> Listing(const std::string& AFolder) {
        std::set<std::string> names;
        // The iterator throws when the folder does not exist, so callers list folders that a
        // download or the engine has already made.
        for (const auto& e : std::filesystem::directory_iterator(AFolder))
            names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(MITaskDownloadPointTest, TwoSongsOnOneURLShareOneDownloadThatGoesWhenNeitherFollowsIt) {
    const std::string url = Served("/shared.mp3", std::string(200000, 's'), true);
    TMetaInfo* pFirst = ReadySong("first", url);
    TMetaInfo* pSecond = ReadySong("second", url);
    TMITask* p1 = manager->CreateMITask(pFirst, nullptr);
    ASSERT_TRUE(p1 && p1->Run());
    ASSERT_TRUE(Started(p1));
    // The second song's task follows the running download from its creation.
    TMITask* p2 = manager->CreateMITask(pSecond, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_TRUE(Point(p2).DGSubscriber->IsOpened());
    EXPECT_EQ(Point(p2).DGSubscriber->GetDGTask(), DGTask(url));
    int nTasks = 0;
    // Slots count from 1 and an empty one answers null, so the sum is the number of listed
    // downloads: one for the two songs.
    for (int32_t i = 1; i <= TGUIDGTaskManager::kSlotCount; ++i)
        nTasks += manager->DGTaskManager()->GetTask(i) != nullptr;
    EXPECT_EQ(nTasks, 1);
    // The first task goes while the second still subscribes, so the download must keep running;
    // deleting the second takes away its last follower and the download with it.
    ASSERT_TRUE(manager->DeleteMITask(p1->TaskIndex, p1->TaskSeq));
    ASSERT_NE(DGTask(url), nullptr) << "the second song still follows it";
    EXPECT_TRUE(DGTask(url)->IsRunning());
    ASSERT_TRUE(manager->DeleteMITask(p2->TaskIndex, p2->TaskSeq));
    EXPECT_EQ(DGTask(url), nullptr);
}

TEST_F(MITaskDownloadPointTest, AFinishedFileRemovedOutsideIsDownloadedAgain) {
    const std::string body(50000, 'f');
    const std::string url = Served("/again.mp3", body);
    TMetaInfo* pSong = ReadySong("again", url);
    TMIAttachedFile* pFile = pSong->GetAttachedFile(kSong);
    // A finished download of the URL is still listed, its file gone.
    std::unique_ptr<stTaskInfo_t> pInfo(new stTaskInfo_t{});
    std::snprintf(pInfo->stBasicProfile.sOriginalURL, 1025, "%s", url.c_str());
    std::snprintf(pInfo->stBasicProfile.sTargetFilePath, 257, "%s", pFile->LocalDir.c_str());
    std::snprintf(pInfo->stBasicProfile.sTargetFileName, 199, "%s", pFile->FileName.c_str());
    pInfo->stBasicProfile.eTaskType = 1;
    // Status 2 marks the download as finished, although no file was ever written at the folder and
    // name above.
    pInfo->stBasicProfile.eDownloadStatus = 2;
    pInfo->stURLSubtaskProfile.bStartUrlSubtask = 1;
    ASSERT_NE(manager->DGTaskManager()->CreateDGTask(*pInfo, false, false), nullptr);
    // The file claims to be finished; CheckLocalFile looks on the disk, finds nothing and sets the
    // state back to 0, which makes the song due for download again.
    pFile->State = 2;
    pFile->CheckLocalFile();
    ASSERT_EQ(pFile->State, 0);
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    // Creating the task already subscribes it to the listed download of the same URL, finished or
    // not.
    EXPECT_TRUE(Point(pTask).DGSubscriber->IsOpened());
    // Run must not take the listed finished status as its result: the body has to arrive from the
    // server again, which the byte comparison at the end proves.
    ASSERT_TRUE(pTask->Run());
    ASSERT_TRUE(Serve([&] { return pSong->MITask == nullptr; }))
        << "the finished task deletes itself";
    EXPECT_EQ(pFile->State, 2);
    EXPECT_EQ(pFile->Progress, 100);
    // Only the song's file is used here, since pTask was deleted when the download finished.
    EXPECT_EQ(Slurp(pFile->GetLocalFileName()), body);
}

TEST_F(MITaskDownloadPointTest, AChangedURLReplacesTheDownloadAtTheNextRun) {
    const std::string oldURL = Served("/old.mp3", std::string(200000, 'o'), true);
    const std::string newURL = Served("/new.mp3", std::string(200000, 'n'), true);
    TMetaInfo* pSong = ReadySong("moved", oldURL);
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    TCountingContext observer(pTask);
    ASSERT_TRUE(pTask->Run());
    ASSERT_TRUE(Started(pTask));
    EXPECT_EQ(pSong->GetAttachedFile(kSong)->State, 1);
    EXPECT_GT(observer.Property, 0);
    pTask->Stop();
    // Stop only asks for the stop; the engine's answer comes while Serve runs. The URL is changed
    // after that, so that no operation on the old download is still under way.
    ASSERT_TRUE(Serve([&] {
        return pTask->CurrentStatus == mitsStopped && !pTask->IsAsyncOperationProcessing();
    }));
    ASSERT_NE(DGTask(oldURL), nullptr) << "a stopped download stays to be resumed";
    pSong->SetPropValue(kSong, newURL);
    // The checks follow with no Serve between them: by the time Run returns, the old download is
    // off the list and the subscriber follows the new one.
    ASSERT_TRUE(pTask->Run());
    EXPECT_EQ(DGTask(oldURL), nullptr);
    ASSERT_NE(DGTask(newURL), nullptr);
    EXPECT_EQ(Point(pTask).DGSubscriber->GetDGTask(), DGTask(newURL));
}

TEST_F(MITaskDownloadPointTest, AnUnfinishedDownloadAtOneHundredPercentShowsNinetyNine) {
    const std::string url = Served("/almost.mp3", "x");
    TMetaInfo* pSong = ReadySong("almost", url);
    std::unique_ptr<stTaskInfo_t> pInfo(new stTaskInfo_t{});
    std::snprintf(pInfo->stBasicProfile.sOriginalURL, 1025, "%s", url.c_str());
    std::snprintf(pInfo->stBasicProfile.sTargetFileName, 199, "almost.mp3");
    pInfo->stBasicProfile.uiFileSizeGB = 0;
    // The size is given in two parts; 0 in the GB part and 4000 here must come out as a FileSize
    // of 4000.
    pInfo->stBasicProfile.uiFileSizeB = 4000;
    // The download status stays 0, not the finished 2, so 100 percent has to be shown as 99: a
    // full 100 is left to a file that is really finished.
    pInfo->stProgressInfo.uiPercentDone = 100;
    TGUIDGTask* pDG = manager->DGTaskManager()->CreateDGTask(*pInfo, false, false);
    ASSERT_NE(pDG, nullptr);
    // With stop reason 304 the file keeps state 1, in progress; the same record with reason 500
    // below turns it into state 3, failed.
    pDG->FStopReason = 304;
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    // Called directly, so the result depends on the record above alone and not on messages from
    // the engine.
    Point(pTask).UpdateAttachedFileFromDGTask();
    TMIAttachedFile* pFile = pSong->GetAttachedFile(kSong);
    EXPECT_EQ(pFile->Progress, 99);
    EXPECT_EQ(pFile->State, 1);
    EXPECT_EQ(pFile->FileSize, 4000u);
    EXPECT_EQ(pFile->FileName, "almost.mp3");
    EXPECT_EQ(pTask->Percent, 99);
    EXPECT_EQ(pTask->TotalSize, 4000u);
    // A stop for another reason marks the file failed.
    pDG->FStopReason = 500;
    Point(pTask).UpdateAttachedFileFromDGTask();
    EXPECT_EQ(pFile->State, 3);
}

TEST_F(MITaskDownloadPointTest, TheTaskRecordCarriesTheSettingsAndTheProxyTheyChoose) {
    const char* const kVars[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::map<std::string, std::string> saved;
    // The machine that runs the tests may have proxies of its own set; they are kept here and put
    // back at the end.
    for (const char* v : kVars)
        if (const char* p = std::getenv(v)) saved[v] = p;
    // The blanks around the URL are deliberate: the record must hold it trimmed.
    TMetaInfo* pSong = ReadySong("proxied", "  http://h.example/p.mp3 ");
    // The referring page is read from the property named after the URL's property with _ref added.
    pSong->SetPropValue(std::string(kSong) + "_ref", "http://h.example/page");
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    TMITaskDownloadPoint& point = Point(pTask);
    struct Case {
        bool IE;
        bool User;
        const char* Http;
        const char* All;
        int32_t Type;
        int32_t Auth;
        const char* Host;
        uint32_t Port;
    } cases[] = {
        {false, true, nullptr, nullptr, 1, 1, "10.0.0.9", 3128},
        {true, false, "http://web.example:8080/", nullptr, 1, 0, "web.example", 8080},
        {true, false, nullptr, "socks4://sock.example:1081", 8, 0, "sock.example", 1081},
        {true, true, nullptr, nullptr, 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, or the http_proxy of the second would still decide the third.
        for (const char* v : kVars) ::unsetenv(v);
        if (c.Http != nullptr) ::setenv("http_proxy", c.Http, 1);
        if (c.All != nullptr) ::setenv("all_proxy", c.All, 1);
        TMITaskDownlaodFileCfg cfg;
        cfg.SplitMaxBlockNum = 7;
        cfg.ConnectTimeOut = 45;
        cfg.RetryTimes = 4;
        cfg.P2SPMode = true;
        cfg.ProxyConfig.UserIEProxy = c.IE;
        cfg.ProxyConfig.UserProxy = c.User;
        // The user's own proxy is filled in for all cases, so a case that should not use it fails
        // if any of it gets into the record.
        cfg.ProxyConfig.ProxyServerIP = "10.0.0.9";
        cfg.ProxyConfig.ProxyPort = 3128;
        cfg.ProxyConfig.ProxyUserName = "user";
        cfg.ProxyConfig.ProxyPassword = "secret";
        // The same point is filled again for each case, so values left over from an earlier case
        // would show as well: the first sets a user name, the second expects none.
        ASSERT_TRUE(point.FillDGTaskInfo(cfg));
        const stTaskInfo_t& info = *point.TaskInfo;
        SCOPED_TRACE(c.Type);
        EXPECT_STREQ(info.stBasicProfile.sOriginalURL, "http://h.example/p.mp3");
        EXPECT_STREQ(info.stBasicProfile.sRefURL, "http://h.example/page");
        EXPECT_EQ(info.stBasicProfile.sTargetFilePath, point.LocalDir);
        EXPECT_EQ(info.stBasicProfile.sTargetFileName, point.FileName);
        EXPECT_EQ(info.stBasicProfile.uiConnectTimeout, 45u);
        EXPECT_EQ(info.stBasicProfile.eTaskType, 1);
        EXPECT_EQ(info.stBasicProfile.uiGUITaskID, 0u);
        EXPECT_EQ(info.stURLSubtaskProfile.uiMaxConnections, 7u);
        EXPECT_EQ(info.stURLSubtaskProfile.uiRetryTimes, 4u);
        EXPECT_EQ(info.stURLSubtaskProfile.bStartUrlSubtask, 1u);
        EXPECT_EQ(info.stTRNSubtaskProfile.uiMaxConnGroups, 5u);
        EXPECT_EQ(info.stTRNSubtaskProfile.uiGroupMaxConnections, 3u);
        EXPECT_EQ(info.stTRNSubtaskProfile.bP2SPMode, 1u);
        const stProxyProfile_t& proxy = info.stProxyProfile;
        EXPECT_EQ(proxy.nProxyType, c.Type);
        EXPECT_EQ(proxy.nAuthType, c.Auth);
        EXPECT_STREQ(proxy.sProxyServer, c.Host);
        EXPECT_EQ(proxy.uiProxyPort, c.Port);
        EXPECT_STREQ(proxy.sProxyUser, c.Auth == 1 ? "user" : "");
        EXPECT_STREQ(proxy.sProxyPassword, c.Auth == 1 ? "secret" : "");
    }
    // Cleared before the restore, so that a variable that was unset at the start ends unset.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

// A file name longer than its field loses whole characters: 誠 (D5 5C) cut
// after its first byte would leave a lead byte that takes the next one.
TEST_F(MITaskDownloadPointTest, AFileNameTooLongForTheRecordIsCutWhereACharacterEnds) {
    TMITask* pTask =
        manager->CreateMITask(ReadySong("long name", "http://h.example/l.mp3"), nullptr);
    ASSERT_NE(pTask, nullptr);
    TMITaskDownloadPoint& point = Point(pTask);
    // The single byte puts the characters at odd offsets. The name is 201 bytes and 198 fit, but
    // the 198th is a lead byte, so the cut falls back to 197: the a and 98 whole characters.
    // Without the a, 198 would be a character's end and the test would prove nothing.
    point.FileName = "a";
    for (int i = 0; i < 100; ++i) point.FileName += "\xD5\x5C";
    ASSERT_TRUE(point.FillDGTaskInfo(TMITaskDownlaodFileCfg{}));
    EXPECT_EQ(std::string(point.TaskInfo->stBasicProfile.sTargetFileName),
              point.FileName.substr(0, 197));
}

TEST_F(MITaskDownloadPointTest, AURLOrFolderTooLongForTheRecordFailsTheStartInsteadOfBeingCut) {
    // 17 + 1100 + 4 = 1121 characters, more than the 1024 the record's URL field holds.
    const std::string longURL = "http://h.example/" + std::string(1100, 'a') + ".mp3";
    TMetaInfo* pLong = ReadySong("long url", longURL);
    TMITask* pTask = manager->CreateMITask(pLong, nullptr);
    ASSERT_NE(pTask, nullptr);
    EXPECT_FALSE(pTask->Run());
    EXPECT_EQ(pLong->GetAttachedFile(kSong)->State, 3);
    EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
    // The start fails before a download is listed, so no slot is left taken by a URL cut short.
    for (int32_t i = 1; i <= TGUIDGTaskManager::kSlotCount; ++i)
        EXPECT_EQ(manager->DGTaskManager()->GetTask(i), nullptr);

    TMetaInfo* pDeep = ReadySong("deep folder", Served("/deep.mp3", "d"));
    // 302 characters against the 256 of the folder field, while the URL itself is short and
    // served: only the folder can make this start fail.
    pDeep->GetAttachedFile(kSong)->LocalDir = "/" + std::string(300, 'd') + "/";
    TMITask* pDeepTask = manager->CreateMITask(pDeep, nullptr);
    ASSERT_NE(pDeepTask, nullptr);
    // RealRun is called on the point itself to see its result code, where the task's Run gives
    // just true or false.
    EXPECT_EQ(Point(pDeepTask).RealRun(), MITASK_DGTASK_FAILED);
    EXPECT_EQ(DGTask(http.Url("/deep.mp3")), nullptr);
}

TEST_F(MITaskDownloadPointTest, ALyricThatCannotStartLeavesItsSongToDownload) {
    // 1121 characters again, so the lyric's point cannot start while the song's can.
    const std::string longURL = "http://h.example/" + std::string(1100, 'a') + ".lrc";
    const std::string body(60000, 'l');
    TMetaInfo* pSong = ReadySong("with lyric", Served("/lyric-song.mp3", body));
    pSong->SetPropValue("LyricDownloadURL", longURL);
    Music()->CreateAttachedFile(pSong, "LyricDownloadURL");
    TMITask* pSongTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pSongTask, nullptr);
    // One point that starts is enough for Run to succeed; the failed lyric is recorded on its own
    // file.
    EXPECT_TRUE(pSongTask->Run());
    EXPECT_EQ(pSong->GetAttachedFile("LyricDownloadURL")->State, 3);
    // The failed lyric does not keep the task alive either: it still ends when the song is done.
    ASSERT_TRUE(Serve([&] { return pSong->MITask == nullptr; }));
    EXPECT_EQ(pSong->GetAttachedFile(kSong)->State, 2);
    EXPECT_EQ(Slurp(pSong->GetAttachedFile(kSong)->GetLocalFileName()), body);
}

// "Hello" by AC and by AC/DC both go to AC/Hello with one name per song:
// each download gets a name no file, task or other song holds, one after the
// other or both at once, and the song records the name it got.
TEST_F(MITaskDownloadPointTest, TwoSongsOfOneNameDownloadIntoTwoFilesThatEachGoWithItsOwnSong) {
    settings.NameRule = 2;
    settings.DirRule = 1;
    const std::string folder = settings.Folder0 + "/AC/";
    struct Pair {
        std::string name;
        TMetaInfo* first;
        TMetaInfo* second;
        std::string firstBody, secondBody;
    };
    std::vector<Pair> pairs;
    for (const std::string name : {"Hello", "Bye"}) {
        // Both the fill letters and the sizes differ within a pair, so a file that holds the other
        // song's data, or a mix of both, cannot pass.
        Pair p{name, nullptr, nullptr, Body(name[0], 60000), Body(name[1], 70000)};
        p.first = ReadySong(name, Served("/" + name + "-ac.mp3", p.firstBody), "AC");
        p.second = ReadySong(name, Served("/" + name + "-acdc.mp3", p.secondBody), "AC/DC");
        // Both songs start out with the very same path, still without an extension, as no download
        // has named the file yet.
        ASSERT_EQ(SongFile(p.first)->GetLocalFileName(), folder + name);
        ASSERT_EQ(SongFile(p.second)->GetLocalFileName(), folder + name);
        pairs.push_back(p);
    }
    auto run = [&](TMetaInfo* AItem) {
        TMITask* pTask = manager->CreateMITask(AItem, nullptr);
        return pTask != nullptr && pTask->Run();
    };
    // One after the other.
    ASSERT_TRUE(run(pairs[0].first));
    ASSERT_TRUE(Finished(pairs[0].first));
    ASSERT_TRUE(run(pairs[0].second));
    ASSERT_TRUE(Finished(pairs[0].second));
    // At once: both tasks are made before the engine starts either.
    ASSERT_TRUE(run(pairs[1].first));
    ASSERT_TRUE(run(pairs[1].second));
    // Each song records its name as its task is made, before the engine answers.
    EXPECT_EQ((std::set<std::string>{SongFile(pairs[1].first)->FileName,
                                     SongFile(pairs[1].second)->FileName}),
              (std::set<std::string>{"Bye", "Bye(2)"}));
    ASSERT_TRUE(Finished(pairs[1].first));
    ASSERT_TRUE(Finished(pairs[1].second));
    // Whichever song takes the plain name, each file is whole and its own.
    auto holds = [&](TMetaInfo* AItem, const std::string& ABody) {
        return Slurp(SongFile(AItem)->GetLocalFileName()) == ABody;
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        // The number goes before the extension that is added later: Bye(2) becomes Bye(2).mp3.
        // Sets are compared because the order of the names within a pair does not matter.
        EXPECT_EQ(
            (std::set<std::string>{SongFile(p.first)->FileName, SongFile(p.second)->FileName}),
            (std::set<std::string>{p.name + ".mp3", p.name + "(2).mp3"}));
        EXPECT_TRUE(holds(p.first, p.firstBody));
        EXPECT_TRUE(holds(p.second, p.secondBody));
    }
    // Taken before the deletions below, which remove one song of each pair: the first of one and
    // the second of the other.
    const std::set<std::string> kept{SongFile(pairs[0].second)->FileName,
                                     SongFile(pairs[1].first)->FileName};
    Music()->DestroyMetaInfoInstance(pairs[0].first, true);
    Music()->DestroyMetaInfoInstance(pairs[1].second, true);
    // An exact comparison: the deleted songs' files are gone, the others remain, and no temporary
    // file is left behind.
    EXPECT_EQ(Listing(folder), kept);
    EXPECT_TRUE(holds(pairs[0].second, pairs[0].secondBody));
    EXPECT_TRUE(holds(pairs[1].first, pairs[1].firstBody));
}

// A stopped download has written only its temporary file: deleting the song
// takes that and its task file, and leaves what stands at its final name.
TEST_F(MITaskDownloadPointTest, DeletingAStoppedDownloadLeavesTheFileAtItsFinalName) {
    settings.DirRule = 1;  // a folder of its own, apart from the store's
    const std::string url = Served("/stopped.mp3", Body('s', 200000), true);
    TMetaInfo* pSong = ReadySong("stopped", url);
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_TRUE(pTask != nullptr && pTask->Run());
    TMIAttachedFile* pFile = SongFile(pSong);
    // The engine named the file with its extension: that name is final.
    ASSERT_TRUE(Serve([&] {
        return Point(pTask).DGState == 1 && !pTask->IsAsyncOperationProcessing() &&
               pFile->FileName == "Singer_stopped.mp3";
    }));
    pTask->Stop();
    ASSERT_TRUE(Serve([&] {
        return pTask->CurrentStatus == mitsStopped && !pTask->IsAsyncOperationProcessing();
    }));
    // A stopped download is still unfinished, state 1, so the song cannot claim the file at the
    // final name as its own.
    ASSERT_EQ(pFile->State, 1);
    // Copied as strings, because the song and its attached file are destroyed before these folders
    // are listed again.
    const std::string folder = pFile->LocalDir;
    const std::string taskDir = manager->DGTaskManager()->TaskDir();
    // While a download is unfinished, its data stands under the final name with .dg! added.
    ASSERT_TRUE(Listing(folder).count("Singer_stopped.mp3.dg!")) << "its temporary file";
    ASSERT_FALSE(Listing(taskDir).empty()) << "its task file";
    // The person's own copy under that name.
    std::ofstream(pFile->GetLocalFileName(), std::ios::binary) << "mine";
    Music()->DestroyMetaInfoInstance(pSong, true);
    // The files are removed while Serve runs, not necessarily by the time the call above returns,
    // so the test waits until the person's copy is the only file left.
    EXPECT_TRUE(
        Serve([&] { return Listing(folder) == std::set<std::string>{"Singer_stopped.mp3"}; }));
    EXPECT_EQ(Slurp(folder + "Singer_stopped.mp3"), "mine");
    EXPECT_TRUE(Listing(taskDir).empty());
}

// A file the person copies to the song's final name while it downloads, or
// while it is stopped, stays as it is: the song's download finishes under a
// numbered name of its own, and the song names that file.
TEST_F(MITaskDownloadPointTest, AFileAtTheFinalNameStaysAndTheSongNamesItsOwnNumberedFile) {
    settings.DirRule = 1;
    for (const bool bStopped : {false, true}) {
        const std::string name = bStopped ? "stopped" : "running";
        SCOPED_TRACE(name);
        const std::string body = Body(bStopped ? 's' : 'r', 120000);
        SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(body));
        // 120000 bytes at 16 KB a second take about 7 seconds, long enough to put a file at the
        // final name while the download runs.
        slow.m_nBytesPerSecond = 16 * 1024;
        http.SetRoute("/" + name + ".mp3", slow);
        TMetaInfo* pSong = ReadySong(name, http.Url("/" + name + ".mp3"));
        TMITask* pTask = manager->CreateMITask(pSong, nullptr);
        ASSERT_TRUE(pTask != nullptr && pTask->Run());
        TMIAttachedFile* pFile = SongFile(pSong);
        const std::string final = "Singer_" + name + ".mp3";
        // Waits until the song has its final name with the extension. A copy made earlier would be
        // avoided when the name is chosen, and the clash at the finish would not be tested.
        ASSERT_TRUE(Serve([&] {
            return Point(pTask).DGState == 1 && !pTask->IsAsyncOperationProcessing() &&
                   pFile->FileName == final;
        }));
        if (bStopped) {
            pTask->Stop();
            ASSERT_TRUE(Serve([&] {
                return pTask->CurrentStatus == mitsStopped && !pTask->IsAsyncOperationProcessing();
            }));
        }
        const std::string folder = pFile->LocalDir;
        std::ofstream(folder + final, std::ios::binary) << "mine";
        // Requests from here on are served at full speed, so the resumed download does not wait
        // for the slow rate.
        http.SetRoute("/" + name + ".mp3", SHttpResponse::Ok(SHttpBody::Bytes(body)));
        if (bStopped) {
            ASSERT_TRUE(pTask->Run());
        }
        // The clash is settled when the download finishes: the finished data goes to
        // Singer_running(2).mp3 or Singer_stopped(2).mp3, and the song's FileName follows.
        ASSERT_TRUE(Finished(pSong));
        EXPECT_EQ(Slurp(folder + final), "mine");
        EXPECT_EQ(pFile->FileName, "Singer_" + name + "(2).mp3");
        // Compared inside EXPECT_TRUE, so that a failure does not print two bodies of 120000
        // bytes.
        EXPECT_TRUE(Slurp(pFile->GetLocalFileName()) == body);
    }
}

}  // namespace
