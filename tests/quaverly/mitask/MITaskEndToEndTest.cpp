// The whole program below its windows, on the real engines: a song found on
// a GBK music site and a song known to the metadata server each get their
// metadata completed, their candidates checked and chosen, and end as a file
// identical to the served one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "CKRSTestPeer.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/TAppManager.h"
#include "support/BodyPattern.h"
#include "support/CMusicSite.h"
#include "support/CScriptedHttpServer.h"
#include "support/LoopbackPort.h"
#include "support/ProgramHome.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

using namespace qvtest;

const char* const kSong = "SongDownloadURL";

std::string ReadGbkPath(const std::string& AGbkPath) {
    std::ifstream in(kitholm::NativePath(AGbkPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

SHttpResponse GbkPage(const std::string& AGbkBody) {
    SHttpResponse r;
    r.m_vecHeaders = {"Content-Type: text/html; charset=gbk"};
    r.m_body = SHttpBody::Bytes(AGbkBody);
    return r;
}

// A site of song pages with two mirrors; the song's node carries its name
// and singer, each mirror its size and format, each URL node the URL under
// the attached-file name the program downloads by. The songs of class
// "auto" have their mirrors and lyric checked within the song node's own
// action, as a site may: their checks answer before the node finishes.
std::string SiteRules(const std::string& ABase) {
    return "[System]\nSiteIdentify=GbkSite\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\nGuideURL=" +
           ABase +
           "/index.html\nChild0=Song\nChild1=AutoSong\n"
           "[AutoSong]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<li class=\"auto\"><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=MI_Music\n"
           "Info0=V2,SongName\nInfo1=V3,SingerName\nChild0=AutoMirror\nChild1=Lyric\n"
           "[AutoMirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V4\nNodeGenerateType=Normal\n"
           "RegEx=<mirror href=\"([^\"]*)\" kb=\"([^\"]*)\" fmt=\"([^\"]*)\">([^<]*)</mirror>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\nAutoAction=TRUE\nAction=Expand\n"
           "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=SongDownloadURL\n"
           "Info0=V2,KBFileSize\nInfo1=V3,FileFormat\nChild0=AutoUrl\n"
           "[AutoUrl]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\nMetaInfoNodeType=MetaDownloadURL\n"
           "Info0=V1,SongDownloadURL\n"
           "[Lyric]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<lyric href=\"([^\"]*)\">([^<]*)</lyric>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\nAutoAction=TRUE\nAction=Expand\n"
           "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=LyricDownloadURL\n"
           "Child0=LyricUrl\n"
           "[LyricUrl]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<lrc>([^<]*)</lrc>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\nMetaInfoNodeType=MetaDownloadURL\n"
           "Info0=V1,LyricDownloadURL\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<li><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\nRegion=n\n"
           "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=MI_Music\n"
           "Info0=V2,SongName\nInfo1=V3,SingerName\nChild0=Mirror\n"
           "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V4\nNodeGenerateType=Normal\n"
           "RegEx=<mirror href=\"([^\"]*)\" kb=\"([^\"]*)\" fmt=\"([^\"]*)\">([^<]*)</mirror>\n"
           "Region=n\nGuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=SongDownloadURL\n"
           "Info0=V2,KBFileSize\nInfo1=V3,FileFormat\nChild0=Url\n"
           "[Url]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\nMetaInfoNodeType=MetaDownloadURL\n"
           "Info0=V1,SongDownloadURL\n";
}

// Follows the site task's node events, as the navigation does.
class TNavigator : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void OnNodeCreated(const siftery::stEventOutput_t& AEvent) override {
        Created.push_back(AEvent.stNodeEventInfo);
    }
    void OnNodeActioned(const siftery::stEventOutput_t& AEvent) override {
        Actioned.push_back(AEvent.stNodeEventInfo.NodeName);
    }
    const siftery::stNodeEventInfo_t* Find(const std::string& AName) const {
        for (const auto& n : Created)
            if (AName == n.NodeName) return &n;
        return nullptr;
    }
    std::vector<siftery::stNodeEventInfo_t> Created;
    std::vector<std::string> Actioned;
};

class MITaskEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        char sz[4096];
        ASSERT_NE(::getcwd(sz, sizeof sz), nullptr);
        oldDir = sz;
        ASSERT_TRUE(http.Start());
        ASSERT_EQ(peer.Start(), 0);
        ASSERT_TRUE(qvtest::WriteProgramHome(home.path(), peer.Port(), SiteRules(http.Url(""))));
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("QV_SHOW_ENGINE_LOG") != nullptr)
            std::system(
                ("grep -a -h 'MITask\\|KRS\\|ST)\\|rror' " + home.path() + "/*.log | tail -150")
                    .c_str());
        if (app) {
            app->Stop();
            app->Finalize();
            app.reset();
        }
        SetLogBinding(nullptr);
        ::unsetenv("SIFTERY_UPDATE_HOST");
        EXPECT_EQ(::chdir(oldDir.c_str()), 0);
        peer.Stop();
        http.Stop();
    }
    bool Serve(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            dispatcher.ServePending();
            return ADone();
        });
    }
    TMetaInfoDefine* Music() { return app->MetaInfoManager()->GetMetaInfoDefine("MI_Music"); }
    // The application manager over the test's home, started.
    void StartApp() {
        app =
            std::make_unique<TAppManager>(7, "*.*", home.path() + "/", prompter, dispatcher, &form);
        app->LibraryFolder = QV_PROGRAM_DIR;
        app->SerialSource = [] { return std::string("ABC123"); };
        ASSERT_EQ(app->Initialize(), 0);
        ASSERT_EQ(app->Start(), 0);
    }
    // The site's song of that name found from the root as the navigation
    // finds it, its key from the node's values, and its task, run.
    void RunSiteSong(TNavigator& ANav, TGUISGTask* ASite, const std::string& AName,
                     const std::string& ASinger, TMIKey* ANode, TMetaInfo** ASong,
                     TMITask** ATask) {
        ASSERT_EQ(ANav.HandleCreateRootNode(), 0);
        ASSERT_TRUE(Serve([&] { return ANav.Find("root") != nullptr; }));
        ASSERT_EQ(ANav.HandleDoActionNode(ANav.Find("root")->AccessCode), 0);
        ASSERT_TRUE(Serve([&] { return ANav.Find(AName) != nullptr; }));
        std::memcpy(ANode->data(), ANav.Find(AName)->AccessCode, 20);
        TMIKey key{};
        ASSERT_TRUE(Music()->CalcMIKeyFromSGNode(*ANode, &ANav, key));
        *ASong =
            Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + AName, "SingerName=" + ASinger});
        ASSERT_NE(*ASong, nullptr);
        *ATask = app->MITaskManager()->CreateMITask(*ASong, *ANode, ASite);
        ASSERT_NE(*ATask, nullptr);
        ASSERT_TRUE((*ATask)->Run());
    }

    TempDir home;
    std::string oldDir;
    CScriptedHttpServer http;
    krspeer::CKRSTestPeer peer;
    TQueuedDispatcher dispatcher;
    TScriptedPrompter prompter{IDOK};
    TNoForm form;
    std::unique_ptr<TAppManager> app;
};

TEST_F(MITaskEndToEndTest,
       ASiteSongAndAServerSongEndAsTheServedFileAndTheSiteSongReachesTheServer) {
    const std::string siteFile = PatternBytes(11, 0, 300 * 1024);
    const std::string serverFile = PatternBytes(12, 0, 200 * 1024);
    http.SetRoute("/index.html", GbkPage(Gbk("<li><a href=\"") + http.Url("/song/1.html") +
                                         Gbk("\">月光</a><b>歌手甲</b></li>\n")));
    http.SetRoute("/song/1.html",
                  GbkPage("<mirror href=\"" + http.Url("/dl/1.html") +
                          "\" kb=\"300\" fmt=\"mp3\">one</mirror>\n<mirror href=\"" +
                          http.Url("/dl/2.html") + "\" kb=\"120.5\" fmt=\"wma\">two</mirror>\n"));
    http.SetRoute("/dl/1.html", GbkPage("<url>" + http.Url("/files/moon.mp3") + "</url>\n"));
    http.SetRoute("/dl/2.html", GbkPage("<url>" + http.Url("/files/gone.wma") + "</url>\n"));
    http.SetRoute("/files/moon.mp3", SHttpResponse::Ok(SHttpBody::Bytes(siteFile)));
    http.SetRoute("/files/night.mp3", SHttpResponse::Ok(SHttpBody::Bytes(serverFile)));

    ASSERT_NO_FATAL_FAILURE(StartApp());
    TGUISGTaskManager& sites = *app->GUISGTaskManager();
    TGUISGTask* pSite = sites.FindTask(1, 1);
    TGUISGTask* pHealth = sites.FindTask(2, 2);
    ASSERT_TRUE(pSite && pHealth);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && pHealth->Status() == 1; }));
    TMITaskManager& tasks = *app->MITaskManager();

    // The site road: the song's node, its key from the node's values.
    TNavigator nav(pSite);
    TMIKey node{};
    TMetaInfo* pSiteSong = nullptr;
    TMITask* pSiteTask = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        RunSiteSong(nav, pSite, Gbk("月光"), Gbk("歌手甲"), &node, &pSiteSong, &pSiteTask));

    // The server road: the song's download points come from the metadata
    // server, their health from Siftery's check.
    TMIKey serverKey{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({"Night", "Owls"}, serverKey));
    krspeer::Content content;
    const krspeer::Bytes peerKey(serverKey.begin(), serverKey.end());
    content.props[peerKey] = {{"DiscName", "Dark"}};
    content.points[peerKey] = {{kSong, 200, "mp3", http.Url("/files/night.mp3")},
                               {kSong, 100, "wma", http.Url("/files/missing.wma")}};
    peer.SetContent(content);
    ASSERT_TRUE(Serve([&] { return pHealth->IsKRSServerReachable(); }));
    TMetaInfo* pServerSong =
        Music()->CreateMetaInfoWithMIKey(serverKey, {"SongName=Night", "SingerName=Owls"});
    ASSERT_NE(pServerSong, nullptr);
    TMITask* pServerTask = tasks.CreateMITask(pServerSong, pHealth);
    ASSERT_NE(pServerTask, nullptr);
    ASSERT_TRUE(pServerTask->Run());

    auto done = [](TMetaInfo* AItem) {
        TMIAttachedFile* p = AItem->GetAttachedFile(kSong);
        return p != nullptr && p->State == 2 && AItem->MITask == nullptr;
    };
    ASSERT_TRUE(Serve([&] { return done(pSiteSong) && done(pServerSong); }))
        << "site " << pSiteSong->GetPropValue(kSong) << ", server "
        << pServerSong->GetPropValue(kSong);

    TMIAttachedFile* pSiteFile = pSiteSong->GetAttachedFile(kSong);
    EXPECT_EQ(pSiteSong->GetPropValue(kSong), http.Url("/files/moon.mp3"));
    EXPECT_EQ(ReadGbkPath(pSiteFile->GetLocalFileName()), siteFile);
    EXPECT_EQ(pSiteFile->FileSize, siteFile.size());
    EXPECT_GE(pSiteFile->GetDPCount(), 1);
    EXPECT_EQ(pSiteFile->GetDP(0)->URL, http.Url("/files/moon.mp3"));
    EXPECT_TRUE(pSiteSong->IsAllMPropReady());

    TMIAttachedFile* pServerFile = pServerSong->GetAttachedFile(kSong);
    EXPECT_EQ(pServerSong->GetPropValue(kSong), http.Url("/files/night.mp3"));
    EXPECT_EQ(pServerSong->GetPropValue("DiscName"), "Dark");
    EXPECT_EQ(ReadGbkPath(pServerFile->GetLocalFileName()), serverFile);
    ASSERT_GE(pServerFile->GetDPCount(), 1);
    EXPECT_EQ(pServerFile->GetDP(0)->URL, http.Url("/files/night.mp3"));
    EXPECT_TRUE(pServerFile->GetDP(0)->Uploaded);
    // Every check was answered and freed.
    EXPECT_EQ(tasks.CheckContextCount(), 0);

    // The links the site song's task found go to the metadata server, through
    // the program's binding, in idle time.
    const krspeer::Bytes siteKey(pSiteSong->MIKey.begin(), pSiteSong->MIKey.end());
    ASSERT_TRUE(Serve([&] {
        app->OnIdle();
        for (const auto& r : peer.Requests(10))
            if (r.msg.Raw(1) == siteKey) return true;
        return false;
    })) << "the site song was not registered with the metadata server";
}

// 誠 (D5 5C) and 淺 (9C 5C) end in the byte of '\': the song still ends as
// "<singer>_<song>.mp3", identical to the served file.
TEST_F(MITaskEndToEndTest, ASongWhoseNamesHoldASeparatorAsSecondByteEndsUnderItsOwnName) {
    const std::string file = PatternBytes(14, 0, 200 * 1024);
    http.SetRoute("/files/honest.mp3", SHttpResponse::Ok(SHttpBody::Bytes(file)));
    app = std::make_unique<TAppManager>(7, "*.*", home.path() + "/", prompter, dispatcher, &form);
    app->LibraryFolder = QV_PROGRAM_DIR;
    app->SerialSource = [] { return std::string("ABC123"); };
    ASSERT_EQ(app->Initialize(), 0);
    ASSERT_EQ(app->Start(), 0);
    TGUISGTask* pHealth = app->GUISGTaskManager()->FindTask(2, 2);
    ASSERT_NE(pHealth, nullptr);
    ASSERT_TRUE(Serve([&] { return pHealth->Status() == 1; }));

    const std::string song = Gbk("誠實的告白"), singer = Gbk("許淺");
    TMIKey key{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({song, singer}, key));
    krspeer::Content content;
    const krspeer::Bytes peerKey(key.begin(), key.end());
    content.props[peerKey] = {{"DiscName", Gbk("淺唱")}};
    content.points[peerKey] = {{kSong, 200, "mp3", http.Url("/files/honest.mp3")}};
    peer.SetContent(content);
    ASSERT_TRUE(Serve([&] { return pHealth->IsKRSServerReachable(); }));
    TMetaInfo* pSong =
        Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=" + singer});
    ASSERT_NE(pSong, nullptr);
    TMITask* pTask = app->MITaskManager()->CreateMITask(pSong, pHealth);
    ASSERT_NE(pTask, nullptr);
    ASSERT_TRUE(pTask->Run());
    ASSERT_TRUE(Serve([&] {
        TMIAttachedFile* p = pSong->GetAttachedFile(kSong);
        return p != nullptr && p->State == 2 && pSong->MITask == nullptr;
    }));

    TMIAttachedFile* pFile = pSong->GetAttachedFile(kSong);
    EXPECT_EQ(pFile->FileName, singer + "_" + song + ".mp3");
    EXPECT_EQ(ReadGbkPath(pFile->GetLocalFileName()), file);
}

TEST_F(MITaskEndToEndTest, ASongWhoseLinksAreCheckedWithinItsNodesActionDownloadsToTheEnd) {
    const std::string file = PatternBytes(13, 0, 300 * 1024);
    // Slow enough for the song's node to finish while the bytes arrive.
    SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(file));
    slow.m_nBytesPerSecond = 100 * 1024;
    http.SetRoute("/index.html",
                  GbkPage(Gbk("<li class=\"auto\"><a href=\"") + http.Url("/song/2.html") +
                          Gbk("\">晨曲</a><b>歌手乙</b></li>\n")));
    // The song on its main host and a mirror, and a lyric whose link is dead.
    http.SetRoute("/song/2.html",
                  GbkPage("<mirror href=\"" + http.Url("/dl/3.html") +
                          "\" kb=\"300\" fmt=\"mp3\">main</mirror>\n" + "<mirror href=\"" +
                          http.Url("/dl/4.html") + "\" kb=\"300\" fmt=\"mp3\">mirror</mirror>\n" +
                          "<lyric href=\"" + http.Url("/lrc/2.html") + "\">lrc</lyric>\n"));
    http.SetRoute("/dl/3.html", GbkPage("<url>" + http.Url("/files/dawn.mp3") + "</url>\n"));
    http.SetRoute("/dl/4.html", GbkPage("<url>" + http.Url("/mirror/dawn.mp3") + "</url>\n"));
    http.SetRoute("/lrc/2.html", GbkPage("<lrc>" + http.Url("/files/dawn.lrc") + "</lrc>\n"));
    http.SetRoute("/files/dawn.mp3", slow);
    http.SetRoute("/mirror/dawn.mp3", slow);

    ASSERT_NO_FATAL_FAILURE(StartApp());
    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1; }));
    TNavigator nav(pSite);
    TMIKey node{};
    TMetaInfo* pSong = nullptr;
    TMITask* pTask = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        RunSiteSong(nav, pSite, Gbk("晨曲"), Gbk("歌手乙"), &node, &pSong, &pTask));

    auto finished = [&] {
        TMIAttachedFile* p = pSong->GetAttachedFile(kSong);
        return p != nullptr && p->State == 2;
    };
    ASSERT_TRUE(Serve([&] {
        return pSong->MITask == nullptr ||
               (pSong->MITask->CurrentStatus == mitsStopped && !finished());
    }));
    ASSERT_TRUE(finished()) << "the task stopped before its song was downloaded";
    ASSERT_TRUE(Serve([&] { return pSong->MITask == nullptr; }));
    TMIAttachedFile* pFile = pSong->GetAttachedFile(kSong);
    EXPECT_EQ(ReadGbkPath(pFile->GetLocalFileName()), file);
    // The dead lyric link was not taken.
    EXPECT_EQ(pSong->GetPropValue("LyricDownloadURL"), "");
}

// A site whose song page never finishes and a metadata server that never
// answers the song's property query: a stopped task ends within the server's
// request time-out, its row can go, and an answer that comes at last is
// dropped, or reaches nothing once its task is gone.
TEST_F(MITaskEndToEndTest, AStoppedTaskEndsWhenItsSiteOrServerNeverAnswersAndDropsTheLateAnswer) {
    // Fetchery resends the query for minutes: only the task's own bound can end the wait.
    ASSERT_TRUE(WriteProgramHome(home.path(), peer.Port(), SiteRules(http.Url("")),
                                 "KRSServerTimeout=2\r\nKRSServerRetryTimes=10\r\n"));
    // Shared with the server's thread, which may still be in the trickle's
    // test after this body has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    http.SetRoute("/index.html", GbkPage(Gbk("<li><a href=\"") + http.Url("/song/9.html") +
                                         Gbk("\">夜曲</a><b>歌手丙</b></li>\n")));
    // Large enough that its trickle lasts past any wait of this test.
    SHttpResponse page =
        GbkPage("<mirror href=\"" + http.Url("/dl/9.html") +
                "\" kb=\"300\" fmt=\"mp3\">one</mirror>\n" + std::string(1024 * 1024, ' '));
    page.m_fnTrickleUntil = [release] { return release->load(); };
    http.SetRoute("/song/9.html", page);
    for (int i = 0; i < 11; ++i) peer.AddFault(100, dgpeer::Fault::Hold);

    ASSERT_NO_FATAL_FAILURE(StartApp());
    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    TGUISGTask* pHealth = app->GUISGTaskManager()->FindTask(2, 2);
    ASSERT_TRUE(pSite && pHealth);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && pHealth->Status() == 1; }));
    TMITaskManager& tasks = *app->MITaskManager();
    EXPECT_EQ(tasks.StopQueryWait, std::chrono::seconds(2));

    TNavigator nav(pSite);
    const std::string name = Gbk("夜曲");
    TMIKey node{};
    TMetaInfo* pSiteSong = nullptr;
    TMITask* pSiteTask = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        RunSiteSong(nav, pSite, name, Gbk("歌手丙"), &node, &pSiteSong, &pSiteTask));

    TMIKey serverKey{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({"Late", "Owls"}, serverKey));
    krspeer::Content content;
    content.props[krspeer::Bytes(serverKey.begin(), serverKey.end())] = {{"DiscName", "Dark"}};
    peer.SetContent(content);
    ASSERT_TRUE(Serve([&] { return pHealth->IsKRSServerReachable(); }));
    TMetaInfo* pServerSong =
        Music()->CreateMetaInfoWithMIKey(serverKey, {"SongName=Late", "SingerName=Owls"});
    ASSERT_NE(pServerSong, nullptr);
    TMITask* pServerTask = tasks.CreateMITask(pServerSong, pHealth);
    ASSERT_NE(pServerTask, nullptr);
    ASSERT_TRUE(pServerTask->Run());

    // Both queries are out: the song page is being sent, the property query held.
    ASSERT_TRUE(Serve([&] { return http.HitCount("/song/9.html") == 1 && peer.Count(100) >= 1; }));
    ASSERT_TRUE(pSiteTask->QueryPending && pServerTask->QueryPending);
    for (TMITask* pTask : {pSiteTask, pServerTask}) {
        pTask->Stop();
        EXPECT_TRUE(pTask->IsRunning());
    }
    ASSERT_TRUE(Serve([&] {
        return !pSiteTask->IsRunning() && !pServerTask->IsRunning() &&
               pSiteTask->CurrentStatus == mitsStopped && pServerTask->CurrentStatus == mitsStopped;
    }));
    const int32_t nSiteIndex = pSiteTask->TaskIndex;
    const int32_t nSiteSeq = pSiteTask->TaskSeq;
    ASSERT_TRUE(tasks.DeleteMITask(nSiteIndex, nSiteSeq));
    EXPECT_EQ(pSiteSong->MITask, nullptr);

    // The server's answer comes at last, to a task that stays stopped without
    // taking it. The site's engine was told to drop the song node's action
    // with its children; the node, acted on afresh, answers a task that is gone.
    ASSERT_TRUE(pServerTask->QueryGivenUp);
    peer.ReleaseHeld();
    *release = true;
    ASSERT_EQ(nav.HandleDoActionNode(node.data()), 0);
    ASSERT_TRUE(Serve([&] {
        return std::count(nav.Actioned.begin(), nav.Actioned.end(), name) == 1 &&
               !pServerTask->QueryGivenUp;
    }));
    EXPECT_EQ(http.HitCount("/song/9.html"), 2u);
    EXPECT_EQ(pServerTask->CurrentStatus, mitsStopped);
    EXPECT_FALSE(pServerTask->IsRunning());
    EXPECT_EQ(pServerSong->GetPropValue("DiscName"), "");
    EXPECT_EQ(peer.Count(110), 0u) << "no download point was asked for";
    EXPECT_EQ(tasks.FindMITask(nSiteIndex, nSiteSeq), nullptr);
    EXPECT_TRUE(tasks.DeleteMITask(pServerTask->TaskIndex, pServerTask->TaskSeq));
}

}  // namespace
