// A site song's task in every order its events can come in: the site's
// engine may answer the health checks of a song's links before, between or
// after the end of the song node's own action, and the download engine may
// already have started, or finished, the chosen link by then. Whatever the
// order, a download under way is neither reset nor stopped by the metadata
// being completed, a lyric that fails stops nothing, the song and its lyric
// take one name whichever starts first, and the task ends only when
// everything has. The stop and pause paths of the task go with them.
#include <atomic>
#include <filesystem>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "MITaskFixture.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "support/BodyPattern.h"

namespace {

using namespace qvtest;

const char* const kSong = "SongDownloadURL";
const char* const kLyric = "LyricDownloadURL";

// What the site's engine and the download engine deliver, one at a time.
enum class EStep {
    Candidates,     // the song's main link, its mirror and the lyric are created
    Node,           // the song node's own action has finished
    URLs,           // each candidate's download-URL node is created
    SongOk,         // the main link answers healthy
    MirrorOk,       // the mirror answers healthy
    LyricFails,     // the lyric's link answers failed
    LyricOk,        // the lyric's link answers healthy
    PropertyFails,  // a property node of the song fails its action
    Started,        // the download engine confirms the song's download
    Finished,       // the song's download completes
};

struct TOrderCase {
    const char* Name;
    std::vector<EStep> Steps;
};

std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::ostream& operator<<(std::ostream& AOut, const TOrderCase& ACase) {
    return AOut << ACase.Name;
}

using E = EStep;
const TOrderCase kOrders[] = {
    // The site expands the song's links only when asked after its node's action.
    {"NodeBeforeTheChecks",
     {E::Candidates, E::Node, E::URLs, E::SongOk, E::MirrorOk, E::LyricFails, E::Started}},
    // The site checks the links on its own, within the node's action.
    {"NodeBetweenTheChecks",
     {E::Candidates, E::URLs, E::SongOk, E::Node, E::MirrorOk, E::LyricFails, E::Started}},
    {"NodeAfterTheChecksBeforeTheStart",
     {E::Candidates, E::URLs, E::SongOk, E::MirrorOk, E::LyricFails, E::Node, E::Started}},
    {"NodeAfterTheStart",
     {E::Candidates, E::URLs, E::SongOk, E::MirrorOk, E::LyricFails, E::Started, E::Node}},
    {"LyricFailsBeforeTheSongAnswers",
     {E::Candidates, E::URLs, E::LyricFails, E::SongOk, E::Started, E::MirrorOk, E::Node}},
    // A failure in completing the metadata stops no download under way.
    {"APropertyFailsAfterTheStart",
     {E::Candidates, E::URLs, E::SongOk, E::Started, E::PropertyFails, E::MirrorOk, E::LyricFails,
      E::Node}},
    {"NodeAfterTheSongFinished",
     {E::Candidates, E::URLs, E::SongOk, E::MirrorOk, E::LyricFails, E::Started, E::Finished,
      E::Node}},
};

// A song of a site with a main link, a mirror and a lyric, its site events
// scripted, its downloads real.
class MITaskSiteSongTest : public MITaskFixture {
protected:
    void SetUp() override {
        MITaskFixture::SetUp();
        StartEngine();
        MakeManager(5);
        songURL = Held("/song.mp3", body, release);
        mirrorLink = Held("/mirror.mp3", body, release);
        lyricLink = Held("/song.lrc", lyricBody, releaseLyric);
    }
    void TearDown() override {
        release = true;
        releaseLyric = true;
        MITaskFixture::TearDown();
    }

    // A served file whose body trickles until the test releases it.
    std::string Held(const std::string& APath, const std::string& ABody,
                     std::atomic<bool>& ARelease) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes(ABody));
        r.m_fnTrickleUntil = [&ARelease] { return ARelease.load(); };
        http.SetRoute(APath, r);
        return http.Url(APath);
    }
    siftery::stEventOutput_t Event(int32_t AType, const TMIKey& ANode, const TMIKey& ADP,
                                   const char* APoint, int32_t ARule, const std::string& AText,
                                   int32_t AResult = 0, const TMIKey* ASongNode = nullptr) {
        TNodeEvent e;
        e.Result = AResult;
        e.NodeType = AType;
        e.MetaInfo = ASongNode != nullptr ? *ASongNode : node;
        e.Node = ANode;
        e.DP = ADP;
        e.Identify = APoint;
        e.RuleIndex = ARule;
        e.Text = AText;
        return e.Make();
    }
    // A song of the site with a main link, a mirror and a lyric; its task runs.
    void StartSong(const std::string& AName) {
        song = Song(AName);
        ASSERT_NE(song, nullptr);
        task = manager->CreateMITask(song, node, nullptr);
        ASSERT_NE(task, nullptr);
        TScriptedSite& site = SiteOf(task);
        for (const auto& [dp, format] :
             {std::pair{mainDP, "mp3"}, std::pair{mirrorDP, "mp3"}, std::pair{lyricDP, "lrc"}})
            site.Vars[{dp, "FileFormat"}] = format;
        for (const auto& [code, point, url] :
             {std::tuple{mainURL, kSong, songURL}, std::tuple{mirrorURL, kSong, mirrorLink},
              std::tuple{lyricURL, kLyric, lyricLink}}) {
            site.Vars[{code, "SongName"}] = AName;
            site.Vars[{code, "SingerName"}] = "Singer";
            site.Vars[{code, point}] = url;
        }
        ASSERT_TRUE(task->Run());
        ASSERT_TRUE(task->QueryPending);
    }
    TMITaskDownloadPoint& Point(const char* AName = kSong) {
        return *task->GetDownloadPointByName(AName);
    }
    uint8_t SongFileState() {
        TMIAttachedFile* p = song->GetAttachedFile(kSong);
        return p != nullptr ? p->State : 0;
    }
    void Do(EStep AStep) {
        switch (AStep) {
            case E::Candidates:
                task->OnSiteNodeCreated(Event(6, mainDP, mainDP, kSong, 0, ""));
                task->OnSiteNodeCreated(Event(6, mirrorDP, mirrorDP, kSong, 1, ""));
                task->OnSiteNodeCreated(Event(6, lyricDP, lyricDP, kLyric, 0, ""));
                break;
            case E::Node:
                task->OnSiteNodeActioned(Event(4, node, TMIKey{}, "", -1, ""));
                break;
            case E::URLs:
                task->OnSiteNodeCreated(Event(8, mainURL, mainDP, kSong, 0, ""));
                task->OnSiteNodeCreated(Event(8, mirrorURL, mirrorDP, kSong, 1, ""));
                task->OnSiteNodeCreated(Event(8, lyricURL, lyricDP, kLyric, 0, ""));
                break;
            case E::SongOk:
                task->OnSiteNodeActioned(Event(8, mainURL, mainDP, kSong, 0, "OK;" + songURL));
                break;
            case E::MirrorOk:
                task->OnSiteNodeActioned(
                    Event(8, mirrorURL, mirrorDP, kSong, 1, "OK;" + mirrorLink));
                break;
            case E::LyricFails:
                task->OnSiteNodeActioned(Event(8, lyricURL, lyricDP, kLyric, 0, "FAIL"));
                break;
            case E::LyricOk:
                task->OnSiteNodeActioned(Event(8, lyricURL, lyricDP, kLyric, 0, "OK;" + lyricLink));
                break;
            case E::PropertyFails:
                task->OnSiteNodeActioned(Event(5, Code(0x50), TMIKey{}, "", -1, "", -1));
                break;
            case E::Started:
                ASSERT_TRUE(Serve([&] { return Point().DGState == 1; }));
                break;
            case E::Finished:
                release = true;
                ASSERT_TRUE(Serve([&] { return SongFileState() == 2; }));
                ASSERT_TRUE(Turn());
                break;
        }
    }

    std::atomic<bool> release{false};
    std::atomic<bool> releaseLyric{false};
    const std::string body = PatternBytes(55, 0, 300 * 1024);
    const std::string lyricBody = PatternBytes(56, 0, 40 * 1024);
    std::string songURL, mirrorLink, lyricLink;
    const TMIKey node = Code(0x40), mainDP = Code(0x61), mirrorDP = Code(0x62),
                 lyricDP = Code(0x63), mainURL = Code(0x81), mirrorURL = Code(0x82),
                 lyricURL = Code(0x83);
    TMetaInfo* song = nullptr;
    TMITask* task = nullptr;
};

class MITaskEventOrderTest : public MITaskSiteSongTest,
                             public ::testing::WithParamInterface<TOrderCase> {};

TEST_P(MITaskEventOrderTest, TheSongsDownloadRunsToItsEndWhateverTheOrder) {
    ASSERT_NO_FATAL_FAILURE(StartSong("order"));
    const int32_t nIndex = task->TaskIndex, nSeq = task->TaskSeq;
    bool bSongRan = false;
    for (EStep step : GetParam().Steps) {
        ASSERT_NO_FATAL_FAILURE(Do(step));
        SCOPED_TRACE("after step " + std::to_string(static_cast<int>(step)));
        ASSERT_EQ(manager->FindMITask(nIndex, nSeq), task) << "the task ended early";
        TMITaskDownloadPoint& point = Point();
        bSongRan = bSongRan || point.DGSubscriber->IsOpened();
        if (SongFileState() != 2) {
            EXPECT_EQ(task->CurrentStatus, mitsRunning);
            // A download under way is wanted running until it ends.
            if (bSongRan) {
                EXPECT_EQ(point.DGDesiredState, 1);
            }
        }
        if (bSongRan) {
            // Once its download runs, the song keeps the link it took.
            EXPECT_TRUE(point.URLOk);
            EXPECT_EQ(point.URL, songURL);
            EXPECT_EQ(song->GetPropValue(kSong), songURL);
            EXPECT_GE(song->GetAttachedFile(kSong)->GetDPCount(), 1);
        }
    }
    EXPECT_TRUE(bSongRan);
    EXPECT_FALSE(Point(kLyric).URLOk);
    if (HasFailure()) return;
    release = true;
    ASSERT_TRUE(Serve([&] { return song->MITask == nullptr; }))
        << "the finished task deletes itself";
    TMIAttachedFile* pFile = song->GetAttachedFile(kSong);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->State, 2);
    std::ifstream in(pFile->GetLocalFileName(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              body);
    EXPECT_EQ(http.HitCount("/mirror.mp3"), 0u);
    EXPECT_EQ(http.HitCount("/song.lrc"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, MITaskEventOrderTest, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<TOrderCase>& AInfo) {
                             return std::string(AInfo.param.Name);
                         });

// A song's lyric lies beside it under the song's own name, at home and on a
// drive, whichever of the two downloads the site's answers start first: the
// other one's unfinished file is on the disk by then, and is the song's own.
// Another song of that name, downloading at the same time, takes the next name.
TEST_F(MITaskSiteSongTest, ASongAndItsLyricTakeOneNameWhicheverOfThemStartsFirst) {
    settings.NameRule = 2;  // the song's name alone: two singers' songs meet
    struct Case {
        const char* name;
        const char* singer;
        bool songFirst;
        std::string stem;  // of both its files
    };
    const Case cases[] = {
        {"dusk", "Singer", true, "dusk"},
        {"dawn", "Singer", false, "dawn"},
        {"dusk", "Other", true, "dusk(2)"},
        {"dawn", "Other", false, "dawn(2)"},
    };
    struct Downloading {
        const Case* c;
        TMetaInfo* song;
        std::string songBody, lyricBody;
    };
    std::vector<Downloading> started;
    const std::string folder = settings.Folder0 + "/";
    auto unfinished = [&](TMetaInfo* ASong, const char* APoint) {
        const TMIAttachedFile* file = ASong->GetAttachedFile(APoint);
        return file != nullptr && !file->FileName.empty() &&
               std::filesystem::exists(folder + file->FileName + ".dg!");
    };
    uint8_t code = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " by " + c.singer);
        const std::string id = std::string(c.name) + "-" + c.singer;
        const TMIKey songNode = Code(code++), songDP = Code(code++), lyricDP = Code(code++),
                     songURLNode = Code(code++), lyricURLNode = Code(code++);
        Downloading s{&c, Song(c.name, c.singer), PatternBytes(code, 0, 120 * 1024),
                      PatternBytes(code + 100, 0, 20 * 1024)};
        ASSERT_NE(s.song, nullptr);
        const std::string songLink = Held("/" + id + ".mp3", s.songBody, release);
        const std::string lyricLink = Held("/" + id + ".lrc", s.lyricBody, release);
        TMITask* t = manager->CreateMITask(s.song, songNode, nullptr);
        ASSERT_NE(t, nullptr);
        TScriptedSite& site = SiteOf(t);
        for (const auto& [dp, format] : {std::pair{songDP, "mp3"}, std::pair{lyricDP, "lrc"}})
            site.Vars[{dp, "FileFormat"}] = format;
        for (const auto& [urlNode, point, link] : {std::tuple{songURLNode, kSong, songLink},
                                                   std::tuple{lyricURLNode, kLyric, lyricLink}}) {
            site.Vars[{urlNode, "SongName"}] = c.name;
            site.Vars[{urlNode, "SingerName"}] = c.singer;
            site.Vars[{urlNode, point}] = link;
        }
        ASSERT_TRUE(t->Run());
        auto event = [&](int32_t AType, const TMIKey& ANode, const TMIKey& ADP, const char* APoint,
                         const std::string& AText) {
            return Event(AType, ANode, ADP, APoint, 0, AText, 0, &songNode);
        };
        t->OnSiteNodeCreated(event(6, songDP, songDP, kSong, ""));
        t->OnSiteNodeCreated(event(6, lyricDP, lyricDP, kLyric, ""));
        t->OnSiteNodeActioned(Event(4, songNode, TMIKey{}, "", -1, "", 0, &songNode));
        t->OnSiteNodeCreated(event(8, songURLNode, songDP, kSong, ""));
        t->OnSiteNodeCreated(event(8, lyricURLNode, lyricDP, kLyric, ""));
        // Each download starts once its link answers, and writes its
        // unfinished file before the other's link answers.
        for (bool song : {c.songFirst, !c.songFirst}) {
            t->OnSiteNodeActioned(song
                                      ? event(8, songURLNode, songDP, kSong, "OK;" + songLink)
                                      : event(8, lyricURLNode, lyricDP, kLyric, "OK;" + lyricLink));
            ASSERT_TRUE(Serve([&] { return unfinished(s.song, song ? kSong : kLyric); }));
        }
        started.push_back(s);
    }
    release = true;
    std::set<std::string> names;
    for (const Downloading& s : started) {
        SCOPED_TRACE(std::string(s.c->name) + " by " + s.c->singer);
        ASSERT_TRUE(Serve([&] { return s.song->MITask == nullptr; }));
        const TMIAttachedFile* songFile = s.song->GetAttachedFile(kSong);
        const TMIAttachedFile* lyricFile = s.song->GetAttachedFile(kLyric);
        ASSERT_EQ(songFile->State, 2);
        ASSERT_EQ(lyricFile->State, 2);
        EXPECT_EQ(songFile->FileName, s.c->stem + ".mp3");
        EXPECT_EQ(lyricFile->FileName, s.c->stem + ".lrc");
        EXPECT_EQ(ReadAll(songFile->GetLocalFileName()), s.songBody);
        EXPECT_EQ(ReadAll(lyricFile->GetLocalFileName()), s.lyricBody);
        names.insert({s.c->stem + ".mp3", s.c->stem + ".lrc"});
    }
    std::set<std::string> atHome;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) atHome.insert(e.path().filename().string());
    EXPECT_EQ(atHome, names);

    // Copied to a drive, each song's files keep one name between them.
    const std::string drive = dir / "stick/";
    std::filesystem::create_directories(drive);
    TRemovableStorageManager storage(&host, dispatcher);
    storage.ScanDrives = [&](std::vector<std::string>& AList) { AList = {drive}; };
    struct TNewLibrary : TRSManagerContext {
        using TRSManagerContext::TRSManagerContext;
        bool QueryCreateLibrary(TRemovableStorageDevice* ADevice) override {
            return ADevice->SaveCategoryToFile();
        }
    } context(&storage);
    context.Attach();
    ASSERT_TRUE(storage.NotifyDeviceChanged(true));
    ASSERT_EQ(storage.GetDeviceCount(), 1);
    ASSERT_TRUE(storage.Start());
    for (const Downloading& s : started) storage.ExportMetaInfo(s.song);
    for (const Downloading& s : started)
        ASSERT_TRUE(Serve([&] { return storage.GetMIExportStatus(s.song->GetMIKeyText()) == 2; }));
    storage.Stop();
    std::set<std::string> onDrive;
    for (const auto& e : std::filesystem::directory_iterator(drive))
        if (e.is_regular_file()) onDrive.insert(e.path().filename().string());
    EXPECT_EQ(onDrive, names);
    for (const Downloading& s : started) {
        EXPECT_EQ(ReadAll(drive + s.c->stem + ".mp3"), s.songBody);
        EXPECT_EQ(ReadAll(drive + s.c->stem + ".lrc"), s.lyricBody);
    }
}

TEST_F(MITaskSiteSongTest, APauseWhileALinkIsCheckedStopsTheRunningDownloadWhenTheCheckAnswers) {
    ASSERT_NO_FATAL_FAILURE(StartSong("paused"));
    for (EStep step : {E::Candidates, E::Node, E::URLs, E::SongOk, E::Started})
        ASSERT_NO_FATAL_FAILURE(Do(step));
    // The lyric's check is out: the pause can only be noted.
    ASSERT_TRUE(task->IsAsyncOperationProcessing());
    EXPECT_FALSE(task->Stop());
    EXPECT_EQ(task->DesiredStatus, mitsStopped);
    EXPECT_EQ(Point().DGDesiredState, 1);
    // Its answer carries the pause out: the song's download is stopped too.
    Do(E::LyricFails);
    EXPECT_EQ(Point().DGDesiredState, 2);
    ASSERT_TRUE(Serve([&] { return task->CurrentStatus == mitsStopped && !task->IsRunning(); }));
    EXPECT_EQ(SongFileState(), 1);
    EXPECT_NE(manager->DGTaskManager()->FindTaskByURL(songURL), nullptr)
        << "a paused download stays to be resumed";
    ASSERT_TRUE(Turn());
    EXPECT_EQ(song->MITask, task);
}

TEST_F(MITaskSiteSongTest, APauseBeforeTheSongsNodeFinishesEndsTheTaskOnlyOnceItsDownloadStopped) {
    ASSERT_NO_FATAL_FAILURE(StartSong("early"));
    for (EStep step : {E::Candidates, E::URLs, E::SongOk, E::Started})
        ASSERT_NO_FATAL_FAILURE(Do(step));
    // Paused while the node's action is still out: the stop waits for it.
    EXPECT_TRUE(task->Stop());
    EXPECT_TRUE(task->StopPending);
    EXPECT_EQ(Point().DGDesiredState, 2);
    // The node's action ends before the download engine has stopped the song.
    ASSERT_EQ(Point().DGState, 1);
    Do(E::Node);
    EXPECT_EQ(task->CurrentStatus, mitsRunning);
    EXPECT_TRUE(task->IsRunning());
    ASSERT_TRUE(Serve([&] { return task->CurrentStatus == mitsStopped; }));
    EXPECT_EQ(Point().DGState, 2);
    EXPECT_FALSE(task->StopPending);
    EXPECT_EQ(SongFileState(), 1);
}

TEST_F(MITaskSiteSongTest,
       ASongThatFinishesBeforeItsLyricIsNeitherAFaultNorFetchedAgainAfterAPause) {
    ASSERT_NO_FATAL_FAILURE(StartSong("lyric"));
    for (EStep step : {E::Candidates, E::Node, E::URLs, E::SongOk, E::LyricOk, E::Started})
        ASSERT_NO_FATAL_FAILURE(Do(step));
    ASSERT_TRUE(Serve([&] {
        return Point(kLyric).DGState == 1 && Point().FileSize > 0 && Point(kLyric).FileSize > 0;
    }));
    // The progress is the song's alone.
    EXPECT_EQ(Point(kLyric).FileSize, lyricBody.size());
    EXPECT_EQ(task->TotalSize, body.size());

    // The song completes while the lyric still downloads: the lyric goes on.
    ASSERT_NO_FATAL_FAILURE(Do(E::Finished));
    EXPECT_EQ(task->CurrentStatus, mitsRunning);
    EXPECT_EQ(Point(kLyric).DGDesiredState, 1);
    EXPECT_TRUE(manager->DGTaskManager()->FindTaskByURL(lyricLink)->IsRunning());

    // Paused, the task ends with the song done and is let go.
    ASSERT_TRUE(task->Stop());
    ASSERT_TRUE(Serve([&] { return song->MITask == nullptr; }));
    EXPECT_EQ(song->GetAttachedFile(kLyric)->State, 1);
    // Requests of the ending pieces sent twice may still reach the server after
    // the song is done; a fetch of the song again would start from its beginning.
    const size_t nLogged = http.Requests().size();
    auto FetchedFromTheStart = [&] {
        const auto log = http.Requests();
        for (size_t i = nLogged; i < log.size(); ++i)
            if (log[i].m_strPath == "/song.mp3" &&
                log[i].m_strRaw.find("Range: bytes=0-") != std::string::npos)
                return true;
        return false;
    };

    // Run again, only the lyric is fetched; the finished song is left alone.
    task = manager->CreateMITask(song, node, nullptr);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(task->Run());
    EXPECT_EQ(SongFileState(), 2);
    EXPECT_EQ(manager->DGTaskManager()->FindTaskByURL(songURL), nullptr);
    releaseLyric = true;
    ASSERT_TRUE(Serve([&] { return song->MITask == nullptr; }));
    EXPECT_EQ(song->GetAttachedFile(kLyric)->State, 2);
    EXPECT_EQ(SongFileState(), 2);
    EXPECT_FALSE(FetchedFromTheStart());
    std::ifstream in(song->GetAttachedFile(kLyric)->GetLocalFileName(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              lyricBody);
}

}  // namespace
