// Song nodes on the whole program below its windows: a song of a GBK site
// found by the site task, downloaded, paused and deleted through its node,
// its status following the metadata item and the metadata-item task.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "CKRSTestPeer.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"
#include "quaverly/playback/TPlayMgmtModule.h"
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

// Names both the property with the song's link and its attached file. It has to match
// MIDownloadPointIdentify and the Url section's Info0 in SiteRules.
const char* const kSong = "SongDownloadURL";

// Takes a path in GBK, as the program keeps it, and converts it for the file system. A missing
// file reads as an empty string, so comparing with a non-empty pattern fails as it should.
std::string ReadGbkPath(const std::string& AGbkPath) {
    std::ifstream in(kitholm::NativePath(AGbkPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The body must already be GBK; the header only declares it. Pages in pure ASCII can be passed as
// they are, since ASCII text has the same bytes in GBK.
SHttpResponse GbkPage(const std::string& AGbkBody) {
    SHttpResponse r;
    r.m_vecHeaders = {"Content-Type: text/html; charset=gbk"};
    r.m_body = SHttpBody::Bytes(AGbkBody);
    return r;
}

// One song page with one mirror; the song's node carries its level, name and
// singer.
std::string SiteRules(const std::string& ABase) {
    // The sections form a chain through Child0: Root, Song, Mirror, Url. V1, V2 and so on are the
    // groups of a section's RegEx: for a song V1 is the link, V2 the title and V3 the singer,
    // which also fills SongLevel. For a mirror V2 is the size, V3 the format and V4 the name. Song
    // and Mirror have AutoAction=FALSE; Url has TRUE with CheckHealth. A change to the markup in
    // RouteOneSong has to be matched in these expressions.
    return "[System]\nSiteIdentify=GbkSite\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\nGuideURL=" +
           ABase +
           "/index.html\nChild0=Song\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<li><a href=\"([^\"]*)\">([^<]*)</a><b>([^<]*)</b></li>\nRegion=n\n"
           "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=MI_Music\n"
           "Info0=V2,SongName\nInfo1=V3,SingerName\nInfo2=V3,SongLevel\nChild0=Mirror\n"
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

// Follows the site task's node events.
class TNavigator : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void OnNodeCreated(const siftery::stEventOutput_t& AEvent) override { Created.push_back(AEvent); }
    void OnNodeActioned(const siftery::stEventOutput_t& AEvent) override {
        Actioned.push_back(AEvent.stNodeEventInfo.NodeName);
    }
    // Returns the first node of that name, compared as GBK bytes, or null. The pointer goes into
    // Created, which may move its elements when another event arrives, so copy the event if it is
    // needed after the next Serve.
    const siftery::stEventOutput_t* Find(const std::string& AName) const {
        for (const auto& e : Created)
            if (AName == e.stNodeEventInfo.NodeName) return &e;
        return nullptr;
    }
    std::vector<siftery::stEventOutput_t> Created;
    std::vector<std::string> Actioned;
};

// What the view hears of song nodes: "<key>:<kind>:<status>".
class TSongView : public TBrowserManagerContext {
public:
    using TBrowserManagerContext::TBrowserManagerContext;
    void OnNodeUpdate(TNotifyTreeNode* ANode, int32_t AKind) override {
        auto* song = dynamic_cast<TMusicMetaInfoNode*>(ANode);
        // A node that is not a song gets the status -1 and no entry in Statuses. For example
        // "%%Nav%%first:4:5" is an update of kind 4 heard while the song's status was 5.
        Updates.push_back(ANode->Key() + ":" + std::to_string(AKind) + ":" +
                          std::to_string(song ? song->MusicInfo()->Status : -1));
        if (song) Statuses[ANode->Key()].push_back(song->MusicInfo()->Status);
    }
    void OnAutoExpandFinished() override {
        ++Finished;
        // Noted among the requests as well, so a test can see that the end came after the last of
        // them.
        Asked.push_back("finished");
    }
    // This and the delete below only write down the request. Nothing is fetched or removed, so an
    // auto-run can be followed without a site.
    void OnAutoRunDownloadNode(TMusicMetaInfoNode* ANode) override { Asked.push_back("download:" + ANode->Caption()); }
    void OnAutoRunDeleteNode(TMusicMetaInfoNode* ANode) override { Asked.push_back("delete:" + ANode->Caption()); }
    // What the auto-run asked, in order.
    std::vector<std::string> Asked;
    std::vector<std::string> Updates;
    // The statuses of each song in the order heard, by node key.
    std::map<std::string, std::vector<int>> Statuses;
    int Finished = 0;
};

// Holds the servers, the dispatcher and the program for one test. The usual order is: set the
// routes, StartApp, wait with Serve for the site task's browser, store it in browser, and only
// then call SongNode.
class SongNodeEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        char sz[4096];
        ASSERT_NE(::getcwd(sz, sizeof sz), nullptr);
        oldDir = sz;
        // Both servers start before the home is written, because their ports go into its files.
        ASSERT_TRUE(http.Start());
        ASSERT_EQ(peer.Start(), 0);
        ASSERT_TRUE(qvtest::WriteProgramHome(home.path(), peer.Port(), SiteRules(http.Url(""))));
    }
    void TearDown() override {
        // For a failed test, and only on request, prints the last 80 matching log lines while the
        // folder still exists.
        if (HasFailure() && std::getenv("QV_SHOW_ENGINE_LOG") != nullptr)
            std::system(("grep -a -h 'Node\\|Destroy\\|MITask' " + home.path() + "/*.log | grep -v '(PM)' | tail -80").c_str());
        if (app) {
            // The test's view is a local that is gone by now, so the program must not report to it
            // while stopping. In a test that set no view savedContext is null, and the manager is
            // left with none.
            if (app->BrowserManager()) app->BrowserManager()->SetContext(savedContext);
            app->Stop();
            app->Finalize();
            app.reset();
        }
        SetLogBinding(nullptr);
        ::unsetenv("SIFTERY_UPDATE_HOST");
        EXPECT_EQ(::chdir(oldDir.c_str()), 0);
        // The servers stop after the program, which may talk to them until it is finalized.
        peer.Stop();
        http.Stop();
    }
    // Runs the work queued for the user-interface thread on the test's own thread before each look
    // at the condition. A plain WaitUntil would leave that work in the queue, and a status that
    // depends on it would not move.
    bool Serve(const std::function<bool()>& ADone) {
        return WaitUntil([&] {
            dispatcher.ServePending();
            return ADone();
        });
    }
    // Some log file of the program's folder has the text.
    bool LogFileHas(const std::string& AText) {
        // Reads the logs anew at each try, because a line may reach the file later than the call
        // that caused it. Queued work is not served meanwhile.
        return WaitUntil([&] {
            for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
                if (entry.path().extension() != ".log") continue;
                std::ifstream in(entry.path(), std::ios::binary);
                std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (s.find(AText) != std::string::npos) return true;
            }
            return false;
        });
    }
    // Makes a song node the way the site's events allow: the name and singer are read from the
    // parser node through its access code. Null if they cannot be read or the tree does not take
    // the node. Needs browser to be set.
    TMusicMetaInfoNode* SongNode(const std::string& AKey, const siftery::stEventOutput_t& AEvent) {
        std::string song, singer;
        if (TMusicMetaInfoNode::ReadParserNodeSongInfo(browser, AEvent.stNodeEventInfo.AccessCode, song, singer) != 0)
            return nullptr;
        auto* node = new TMusicMetaInfoNode(AKey, song);
        node->SetToParserNode(browser, song, singer, AEvent);
        TNotifyTreeView& tree = app->BrowserManager()->GlobalUserTree();
        // From here the tree has the node; tests remove it with DeleteNode and do not delete it
        // themselves.
        return tree.AddNode(tree.Root(), node) ? node : nullptr;
    }
    void StartApp() {
        app = std::make_unique<TAppManager>(7, "*.*", home.path() + "/", prompter, dispatcher, &form);
        // The library folder, serial source and media platform are set between construction and
        // Initialize, so that the start already finds the test's own.
        app->LibraryFolder = QV_PROGRAM_DIR;
        app->SerialSource = [] { return std::string("ABC123"); };
        app->MediaPlatform = &media;
        ASSERT_EQ(app->Initialize(), 0);
        ASSERT_EQ(app->Start(), 0);
    }
    // The setter is passed as a member pointer, for example &TCommandParam::SetDownload, so each
    // command takes the same way through DoCommand.
    static void Send(TMusicMetaInfoNode* ANode, void (TCommandParam::*ASet)()) {
        TCommandParam cmd;
        (cmd.*ASet)();
        ANode->DoCommand(cmd);
    }

    TempDir home;
    std::string oldDir;
    CScriptedHttpServer http;
    krspeer::CKRSTestPeer peer;
    TQueuedDispatcher dispatcher;
    TScriptedPrompter prompter{IDOK};
    TNoForm form;
    TScriptedMediaPlatform media;
    std::unique_ptr<TAppManager> app;
    // One song on the site: its list entry, song page, download page and file.
    void RouteOneSong(const char* ATitle, const char* ASinger, const std::string& AFile, int AKb,
                      const SHttpResponse& AResponse) {
        // Each page leads to the next by the link that the matching section of SiteRules picks
        // out: the index to the song page, that to the download page, and that to the file. Title
        // and singer are converted from UTF-8; the rest is ASCII.
        http.SetRoute("/index.html", GbkPage(Gbk("<li><a href=\"") + http.Url("/song/1.html") + Gbk("\">") +
                                             Gbk(ATitle) + Gbk("</a><b>") + Gbk(ASinger) + Gbk("</b></li>\n")));
        http.SetRoute("/song/1.html", GbkPage("<mirror href=\"" + http.Url("/dl/1.html") + "\" kb=\"" +
                                              std::to_string(AKb) + "\" fmt=\"mp3\">one</mirror>\n"));
        http.SetRoute("/dl/1.html", GbkPage("<url>" + http.Url("/files/" + AFile) + "</url>\n"));
        // The caller supplies the answer for the file, which lets a test slow the download down.
        http.SetRoute("/files/" + AFile, AResponse);
    }

    TSongView* view = nullptr;
    // The manager's context before a test put its own view there; TearDown puts it back.
    TBrowserManagerContext* savedContext = nullptr;
    // The browser of the site task, not owned here. SongNode reads through it, so it is cleared
    // when the browser is destroyed.
    TNavigateBrowser* browser = nullptr;
};

// Follows one song from the site's list to a finished file and back, with three nodes of the same
// song to show what they share.
TEST_F(SongNodeEndToEndTest, ASiteSongIsDownloadedThroughItsNodesAndDeletedBackToUnInit) {
    const std::string file = PatternBytes(21, 0, 400 * 1024);
    // Slow enough to be seen running.
    SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(file));
    // 400 KB in pieces of 16 KB make 25 writes, which at 100 ms each last about 2.5 seconds: time
    // enough for the checks on the running task.
    slow.m_nWriteBytes = 16384;
    slow.m_nWriteDelayMs = 100;
    RouteOneSong("月光", "歌手甲", "moon.mp3", 400, slow);

    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TSongView songView(&bm);
    savedContext = bm.Context();
    bm.SetContext(&songView);
    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    // The browser is made while the program runs its queued work, so both the task's status and
    // the browser are waited for.
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && bm.FindNavigateBrowser(pSite) != nullptr; }));
    browser = bm.FindNavigateBrowser(pSite);

    TNavigator nav(pSite);
    ASSERT_EQ(nav.HandleCreateRootNode(), 0);
    ASSERT_TRUE(Serve([&] { return nav.Find("root") != nullptr; }));
    // The root's Expand fetches the index page, and its matches arrive as further created nodes.
    ASSERT_EQ(nav.HandleDoActionNode(nav.Find("root")->stNodeEventInfo.AccessCode), 0);
    const std::string moon = Gbk("月光");
    ASSERT_TRUE(Serve([&] { return nav.Find(moon) != nullptr; }));
    // A copy, because Created may still grow and it is used for all three nodes.
    const siftery::stEventOutput_t songEvent = *nav.Find(moon);

    TMusicMetaInfoNode* first = SongNode("%%Nav%%first", songEvent);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->MusicInfo()->SingerName, Gbk("歌手甲"));
    EXPECT_TRUE(first->MusicInfo()->MIKeyReady);
    TMIKey key{};
    // Calculated here from title and singer alone. Equal keys are what lets separate nodes of one
    // song find the same item.
    ASSERT_TRUE(app->MetaInfoManager()->GetMetaInfoDefine("MI_Music")->CalcMIKeyFromValues({moon, Gbk("歌手甲")}, key));
    EXPECT_EQ(first->MusicInfo()->MIKey, key);
    EXPECT_EQ(first->GetSiteIdentify(), "GbkSite");
    EXPECT_EQ(first->CheckMetaInfoNodeStatus(), 0);

    Send(first, &TCommandParam::SetDownload);
    // Read without a Serve in between: the command itself creates the item and the task, and only
    // the status follows later.
    TMetaInfo* item = first->MetaInfo();
    ASSERT_NE(item, nullptr);
    TMITask* task = first->MITask();
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(Serve([&] { return first->MusicInfo()->Status == TMusicMetaInfoNode::kDownloading; }));

    // A second node of the same song shares item and task, and its status.
    TMusicMetaInfoNode* second = SongNode("%%Nav%%second", songEvent);
    ASSERT_NE(second, nullptr);
    // Ties the node to the existing item and task without a download command.
    second->UpdateUnInitNode();
    EXPECT_EQ(second->MetaInfo(), item);
    EXPECT_EQ(second->MITask(), task);
    EXPECT_EQ(second->MusicInfo()->Status, first->MusicInfo()->Status);
    // A download command for a song that is already running keeps the task and starts no other.
    Send(second, &TCommandParam::SetDownload);
    EXPECT_EQ(second->MITask(), task);

    // A node freed while the task runs hears nothing after (under the sanitizer).
    TMusicMetaInfoNode* third = SongNode("%%Nav%%third", songEvent);
    ASSERT_NE(third, nullptr);
    third->UpdateUnInitNode();
    ASSERT_EQ(third->MITask(), task);
    // Frees the node while the task still has updates to send. The waits below would bring one to
    // the freed node if it were still registered.
    bm.GlobalUserTree().DeleteNode(third);
    ASSERT_EQ(bm.GlobalUserTree().FindNode("%%Nav%%third"), nullptr);

    // A running song is not deleted.
    Send(first, &TCommandParam::SetDelete);
    // The refused delete leaves the item where it was, and the log tells why.
    EXPECT_EQ(app->MetaInfoManager()->GetMetaInfoByMIKey(key), item);
    EXPECT_TRUE(LogFileHas("(Node:%%Nav%%first) Defence Code Check, vMetaInfo can't be safe destroy!"
                           "<TMusicMetaInfoNode.NodeDeleteObject>"));

    ASSERT_TRUE(Serve([&] {
        // Done when the task has also gone from the item.
        return first->MusicInfo()->Status == TMusicMetaInfoNode::kComplete &&
               second->MusicInfo()->Status == TMusicMetaInfoNode::kComplete && item->MITask == nullptr;
    })) << int(first->MusicInfo()->Status);
    // The lookup creates an empty list if nothing was heard, hence the check before front() and
    // back().
    const std::vector<int>& seen = songView.Statuses["%%Nav%%first"];
    ASSERT_FALSE(seen.empty());
    // Which of the two comes first depends on how far the task has got when the first update is
    // served.
    EXPECT_TRUE(seen.front() == 2 || seen.front() == 3) << seen.front();
    EXPECT_EQ(seen.back(), 5);
    auto heard = [&](const std::string& AUpdate) {
        return std::find(songView.Updates.begin(), songView.Updates.end(), AUpdate) != songView.Updates.end();
    };
    EXPECT_TRUE(heard("%%Nav%%first:4:5"));
    EXPECT_TRUE(std::any_of(songView.Updates.begin(), songView.Updates.end(),
                            [](const std::string& s) { return s.rfind("%%Nav%%first:2:", 0) == 0; }));
    TMIAttachedFile* attached = item->GetAttachedFile(kSong);
    ASSERT_NE(attached, nullptr);
    // Copied as text now, since the file's path is checked again after the item has been deleted.
    const std::string local = attached->GetLocalFileName();
    EXPECT_TRUE(kitholm::FileExists(local));

    // Its play report reaches the metadata server through the view's reports.
    TGUISGTask* pHealth = app->GUISGTaskManager()->FindTask(2, 2);
    ASSERT_NE(pHealth, nullptr);
    // The report goes through the other task, so its server has to be reachable before the
    // progress is sent.
    ASSERT_TRUE(Serve([&] { return pHealth->IsKRSServerReachable(); }));
    // The check-health task started after the view took over.
    ASSERT_NE(songView.ADRReport.TaskContext(), nullptr);
    app->OnPlayProgress(key, "", 200, 25);
    ASSERT_TRUE(Serve([&] { return peer.Count(170) == 1; }));
    // The commas on both sides belong to the search: ",3/3," matches neither "13/3" nor "3/30".
    const std::string played = ",3/3,";
    const std::string fields = ",6/" + MIKeyToHexStr(key) + ",7/" + moon + ",8/" + Gbk("歌手甲") + ",";
    bool found = false;
    for (const auto& d : peer.Datagrams()) {
        const std::string s(d.begin(), d.end());
        // Both texts must stand in the same datagram; two datagrams with one each would not count.
        found = found || (s.find(played) != std::string::npos && s.find(fields) != std::string::npos);
    }
    EXPECT_TRUE(found);

    // A finished song is deleted with its file; both nodes stay, back at 0.
    Send(first, &TCommandParam::SetDelete);
    // The item has left the manager, so the item and attached pointers are not used from here on.
    EXPECT_EQ(app->MetaInfoManager()->GetMetaInfoByMIKey(key), nullptr);
    EXPECT_FALSE(kitholm::FileExists(local));
    EXPECT_EQ(first->MusicInfo()->Status, 0);
    // The command went to the first node, but the second shared the item and goes back with it.
    EXPECT_EQ(second->MusicInfo()->Status, 0);
    EXPECT_EQ(first->MetaInfo(), nullptr);
    EXPECT_TRUE(heard("%%Nav%%first:3:0"));
    EXPECT_EQ(bm.GlobalUserTree().FindNode("%%Nav%%first"), first);

    // Pausing a song without a task only logs.
    Send(first, &TCommandParam::SetPause);
    EXPECT_TRUE(LogFileHas("(Node: %%Nav%%first) FMITaskContext is nil!<TMusicMetaInfoNode.NodePause>"));
}

// With no place left in the task table, a download command has to tell the user and leave the node
// as it was.
TEST_F(SongNodeEndToEndTest, AConfigurationSongWithoutATaskSaysSoAndKeepsItsStatus) {
    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TMetaInfoDefine* music = app->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
    // Every place of the task table taken.
    for (int i = 0;; ++i) {
        TMIKey key{};
        // The number in the name gives each filler its own key and so an item of its own.
        ASSERT_TRUE(music->CalcMIKeyFromValues({"Filler" + std::to_string(i), "S"}, key));
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=Filler" + std::to_string(i), "SingerName=S"});
        ASSERT_NE(item, nullptr);
        // A null task means that the table is full, which is what the loop is after.
        if (app->MITaskManager()->CreateMITask(item, nullptr) == nullptr) break;
        // Keeps the test from running on for ever if the table has no such limit.
        ASSERT_LT(i, 100000);
    }
    TMIKey key{};
    ASSERT_TRUE(music->CalcMIKeyFromValues({"Config", "Singer"}, key));
    auto* node = new TMusicMetaInfoNode("%%Nav%%Config", "Config");
    // A node from the configuration knows its song by name, singer and key only and has no parser
    // node to follow.
    node->SetToConfigNode(bm.UserBrowser(), "Config", "Singer", MIKeyToHexStr(key));
    ASSERT_TRUE(bm.GlobalUserTree().AddNode(bm.GlobalUserTree().Root(), node));
    // Prompts from the start of the program do not count, so the one expected is measured from
    // here.
    const size_t asked = prompter.Prompts().size();
    Send(node, &TCommandParam::SetDownload);
    const auto prompts = prompter.Prompts();
    ASSERT_EQ(prompts.size(), asked + 1);
    // The text says that the download task could not be created because the song is not in the
    // offline library; the caption says "System".
    EXPECT_EQ(prompts.back().Text, Gbk("由于离线库中没有当前的歌曲，因而创建下载任务失败！"));
    EXPECT_EQ(prompts.back().Caption, Gbk("系统"));
    EXPECT_EQ(node->MusicInfo()->Status, 0);
    EXPECT_EQ(node->MITask(), nullptr);
}

TEST_F(SongNodeEndToEndTest, AStoppedTaskMovesTheAutoRunOnOnlyOnce) {
    const std::string file = PatternBytes(22, 0, 400 * 1024);
    // Slow enough to be paused while it runs.
    SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(file));
    // 400 KB in pieces of 4 KB make 100 writes, about ten seconds at 100 ms each, so the pause
    // comes well before the end.
    slow.m_nWriteBytes = 4096;
    slow.m_nWriteDelayMs = 100;
    RouteOneSong("星空", "歌手乙", "star.mp3", 400, slow);
    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TSongView songView(&bm);
    savedContext = bm.Context();
    bm.SetContext(&songView);
    bm.Env().AutoRunAllSuggest = true;
    bm.Env().AutoRunAllMode = 0;
    // An auto-run over one category whose only song is complete: every
    // move on finds nothing more and, with no task running, ends the run.
    auto* category = new TGlobalGuideNode("%%Nav%%Cat", TGlobalGuideNodeInfo::kKestrum, "Cat");
    category->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
    ASSERT_TRUE(bm.GlobalUserTree().AddNode(bm.GlobalUserTree().Root(), category));
    auto* done = new TMusicMetaInfoNode("%%Nav%%Cat%%Done", "Done");
    done->MusicInfo()->Status = TMusicMetaInfoNode::kComplete;
    ASSERT_TRUE(bm.GlobalUserTree().AddNode(category, done));
    // The list is filled by hand and arranged before the first task can stop and move the run on.
    bm.AutoExpandingList()->Add(category);
    bm.AutoExpandingList()->ArrangeList();

    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && bm.FindNavigateBrowser(pSite) != nullptr; }));
    browser = bm.FindNavigateBrowser(pSite);
    TNavigator nav(pSite);
    ASSERT_EQ(nav.HandleCreateRootNode(), 0);
    ASSERT_TRUE(Serve([&] { return nav.Find("root") != nullptr; }));
    ASSERT_EQ(nav.HandleDoActionNode(nav.Find("root")->stNodeEventInfo.AccessCode), 0);
    const std::string star = Gbk("星空");
    ASSERT_TRUE(Serve([&] { return nav.Find(star) != nullptr; }));
    TMusicMetaInfoNode* node = SongNode("%%Nav%%star", *nav.Find(star));
    ASSERT_NE(node, nullptr);

    // The same song is started and paused twice. Finished adds up over both rounds, so a 1 after
    // the second shows that the second stop did not end the run again.
    for (int round = 0; round < 2; ++round) {
        Send(node, &TCommandParam::SetDownload);
        ASSERT_TRUE(Serve([&] { return node->MusicInfo()->Status == TMusicMetaInfoNode::kDownloading; })) << round;
        // Asked anew in each round and kept in a local, so the counter can still be read after the
        // pause.
        TMITask* task = node->MITask();
        ASSERT_NE(task, nullptr);
        Send(node, &TCommandParam::SetPause);
        ASSERT_TRUE(Serve([&] { return node->MusicInfo()->Status == TMusicMetaInfoNode::kStopped; })) << round;
        EXPECT_EQ(task->AutoRunCounter, 1) << round;
        EXPECT_EQ(songView.Finished, 1) << round;
    }
}

// Takes one song through play, wrong song, a restart without a usable link, and a restart after
// the site has gained a second one.
TEST_F(SongNodeEndToEndTest,
       AFinishedSongPlaysAndAWrongOneWithItsOnlyLinkKeepsItsFileAndIsNotFetchedAgain) {
    const std::string file = PatternBytes(23, 0, 300 * 1024);
    RouteOneSong("晨曲", "歌手丙", "dawn.mp3", 300, SHttpResponse::Ok(SHttpBody::Bytes(file)));
    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && bm.FindNavigateBrowser(pSite) != nullptr; }));
    browser = bm.FindNavigateBrowser(pSite);
    TNavigator nav(pSite);
    ASSERT_EQ(nav.HandleCreateRootNode(), 0);
    ASSERT_TRUE(Serve([&] { return nav.Find("root") != nullptr; }));
    ASSERT_EQ(nav.HandleDoActionNode(nav.Find("root")->stNodeEventInfo.AccessCode), 0);
    const std::string dawn = Gbk("晨曲");
    ASSERT_TRUE(Serve([&] { return nav.Find(dawn) != nullptr; }));
    TMusicMetaInfoNode* node = SongNode("%%Nav%%dawn", *nav.Find(dawn));
    ASSERT_NE(node, nullptr);

    // Nothing to play before the song has an item.
    Send(node, &TCommandParam::SetExecute);
    ASSERT_NE(media.Player(), nullptr);
    EXPECT_TRUE(media.Player()->URL.empty());

    Send(node, &TCommandParam::SetDownload);
    ASSERT_TRUE(Serve([&] {
        // The item is looked at only once the status is complete, since until then the node may
        // not have one.
        return node->MusicInfo()->Status == TMusicMetaInfoNode::kComplete && node->MetaInfo()->MITask == nullptr;
    })) << int(node->MusicInfo()->Status);
    TMetaInfo* item = node->MetaInfo();
    TMIAttachedFile* attached = item->GetAttachedFile(kSong);
    ASSERT_NE(attached, nullptr);
    const std::string local = attached->GetLocalFileName();

    // Played: the current play list is the song alone, and the player has its file.
    Send(node, &TCommandParam::SetExecute);
    std::vector<std::string> listed;
    app->PlayMgmtModule()->GetPlayListSongs(app->CurrentPlayListId(), listed);
    EXPECT_EQ(listed, std::vector<std::string>{local});
    EXPECT_EQ(kitholm::GbkToUtf8(media.Player()->URL), kitholm::GbkToUtf8(local));
    EXPECT_NE(std::find(media.Player()->Calls.begin(), media.Player()->Calls.end(), "play"),
              media.Player()->Calls.end());

    // The wrong song, with no other link: the link goes on the black list
    // and the file is kept, as the user is told.
    const std::string url = http.Url("/files/dawn.mp3");
    // With a single link there is nothing to change over to, which is the case this test is about.
    ASSERT_EQ(attached->GetDPCount(), 1);
    EXPECT_FALSE(app->MITaskManager()->IsBlackListed(item, kSong, url));
    Send(node, &TCommandParam::SetWrongSong);
    EXPECT_TRUE(app->MITaskManager()->IsBlackListed(item, kSong, url));
    // State 2 is a finished file: the wrong-song command black-lists the link but does not undo
    // the download.
    EXPECT_EQ(attached->State, 2);
    // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both contents, 300 KB
    // each.
    EXPECT_TRUE(ReadGbkPath(local) == file);
    EXPECT_EQ(node->CheckMetaInfoNodeStatus(), TMusicMetaInfoNode::kComplete);

    // Reset for a new download (as the library's Start does) and started
    // again, the song does not fetch its black-listed link.
    item->ResetAllForReDownload();
    ASSERT_FALSE(kitholm::FileExists(local));
    ASSERT_EQ(item->GetPropValue(kSong), url);
    Send(node, &TCommandParam::SetDownload);
    ASSERT_NE(node->MITask(), nullptr);
    // The task may end and stay with the node or be gone from it altogether; either counts as
    // over.
    ASSERT_TRUE(Serve([&] { return node->MITask() == nullptr || !node->MITask()->IsRunning(); }));
    // No download task was made for the link, so it was not fetched and then thrown away.
    EXPECT_EQ(app->MITaskManager()->DGTaskManager()->FindTaskByURL(url), nullptr);
    EXPECT_FALSE(kitholm::FileExists(local));
    EXPECT_NE(attached->State, 2);

    // Once the site offers another link, Start takes that one.
    const std::string other = PatternBytes(24, 0, 300 * 1024);
    // The old mirror stays first in the list and still leads to the black-listed link, so a task
    // that simply took the first mirror would not get the new file.
    http.SetRoute("/song/1.html",
                  GbkPage("<mirror href=\"" + http.Url("/dl/1.html") +
                          "\" kb=\"300\" fmt=\"mp3\">one</mirror>\n<mirror href=\"" +
                          http.Url("/dl/2.html") + "\" kb=\"300\" fmt=\"mp3\">two</mirror>\n"));
    http.SetRoute("/dl/2.html", GbkPage("<url>" + http.Url("/files/dawn2.mp3") + "</url>\n"));
    http.SetRoute("/files/dawn2.mp3", SHttpResponse::Ok(SHttpBody::Bytes(other)));
    Send(node, &TCommandParam::SetDownload);
    ASSERT_TRUE(Serve([&] {
        return node->MusicInfo()->Status == TMusicMetaInfoNode::kComplete &&
               item->MITask == nullptr;
    })) << int(node->MusicInfo()->Status);
    // The link and the content are both checked. The two files come from different pattern seeds,
    // 23 and 24, so the bytes tell which one was fetched.
    EXPECT_EQ(item->GetPropValue(kSong), http.Url("/files/dawn2.mp3"));
    EXPECT_TRUE(ReadGbkPath(attached->GetLocalFileName()) == other);
}

// Destroys the browser while nodes it made are still in the tree, then uses and deletes them.
TEST_F(SongNodeEndToEndTest, NodesOfABrowserFreedWithItsSiteTaskStayInTheTreeWithoutIt) {
    // Only the index page is routed, since nothing is downloaded in this test.
    http.SetRoute("/index.html", GbkPage(Gbk("<li><a href=\"") + http.Url("/song/1.html") +
                                         Gbk("\">夜曲</a><b>歌手丁</b></li>\n")));
    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TNotifyTreeView& tree = bm.GlobalUserTree();
    TGUISGTask* pSite = app->GUISGTaskManager()->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    ASSERT_TRUE(Serve([&] { return pSite->Status() == 1 && bm.FindNavigateBrowser(pSite) != nullptr; }));
    browser = bm.FindNavigateBrowser(pSite);
    TNavigator nav(pSite);
    ASSERT_EQ(nav.HandleCreateRootNode(), 0);
    ASSERT_TRUE(Serve([&] { return nav.Find("root") != nullptr; }));
    ASSERT_EQ(nav.HandleDoActionNode(nav.Find("root")->stNodeEventInfo.AccessCode), 0);
    const std::string night = Gbk("夜曲");
    ASSERT_TRUE(Serve([&] { return nav.Find(night) != nullptr; }));

    // A site category and a song, both made by the browser.
    auto* category = new TGlobalGuideNode("%%Nav%%site", TGlobalGuideNodeInfo::kParser, "site");
    // Ties the category to the browser through the root's event, as SongNode does for the song
    // with its own event.
    category->SetNavigateBrowser(browser, *nav.Find("root"));
    ASSERT_TRUE(tree.AddNode(tree.Root(), category));
    TMusicMetaInfoNode* song = SongNode("%%Nav%%night", *nav.Find(night));
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->GetSiteIdentify(), "GbkSite");
    EXPECT_EQ(category->GetParserSite(), "GbkSite");
    // Kept as bare addresses and only compared, because the song is already freed when they are
    // looked at.
    std::vector<void*> removed;
    const auto remove = bm.OnRemoveSearchItem;
    bm.OnRemoveSearchItem = [&](const std::string& AText, int32_t AKind, void* AObject) {
        removed.push_back(AObject);
        // The handler that was there before is still called, so the index itself is kept up to
        // date.
        if (remove) remove(AText, AKind, AObject);
    };

    // The site task stops (a rule upgrade) while the navigation stays open.
    bm.DestroyNavigateBrowserBySGTask(pSite);
    ASSERT_EQ(bm.FindNavigateBrowser(pSite), nullptr);
    // The fixture's pointer would otherwise lead to the freed browser.
    browser = nullptr;
    // Both nodes answer with an empty site, which shows that they have let go of the browser and
    // do not ask it any more.
    EXPECT_EQ(song->GetSiteIdentify(), "");
    EXPECT_EQ(category->GetParserSite(), "");
    TCommandParam expand;
    expand.SetExpand();
    category->DoCommand(expand);
    EXPECT_TRUE(LogFileHas("(Node:%%Nav%%site)Defence Code Check, NavigateBrowser is nil!"
                           "<TGuideNavigateNode.ProcessParserNodeExpand>"));
    // The refused expand is only logged; the category does not count as expanded.
    EXPECT_EQ(category->Info()->NavigateStatus, TGlobalGuideNodeInfo::kNeverExpanded);
    // Deleted, the song still leaves the pinyin index.
    tree.DeleteNode(song);
    // Exactly once: neither left in the index nor removed twice.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), static_cast<void*>(song)), 1);
    // The replacement refers to locals of this test, while the manager lives on until TearDown.
    bm.OnRemoveSearchItem = remove;
}

// Four songs of a library category cover fresh and stale, finished and unfinished; a further
// category without the backup flag holds one more.
TEST_F(SongNodeEndToEndTest, TheOfflineLibraryRunRefreshesOnlyTheStaleSongsOfItsCategories) {
    ASSERT_NO_FATAL_FAILURE(StartApp());
    TBrowserManager& bm = *app->BrowserManager();
    TSongView songView(&bm);
    savedContext = bm.Context();
    bm.SetContext(&songView);
    bm.Env().AutoRunAllSuggest = true;
    bm.Env().AutoRunAllMode = 1;
    bm.Env().BackupOfflineData = true;
    // In hours: the songs saved 48 and 30 hours ago are over the limit, those of 1 and 2 hours are
    // not.
    bm.Env().OffLineMetaInfoScanInterval = 24;
    TMetaInfoDefine* music = app->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
    TNotifyTreeView& tree = bm.GlobalUserTree();
    // Adds an expanded category under the root; the flag decides whether it belongs to the offline
    // library. The tree has the node, the returned pointer is just for use.
    auto category = [&](const std::string& AKey, bool ABackup) {
        auto* node = new TGlobalGuideNode(AKey, TGlobalGuideNodeInfo::kKestrum, AKey);
        node->Info()->NavigateStatus = TGlobalGuideNodeInfo::kExpanded;
        node->Info()->BackupFlag = ABackup;
        EXPECT_TRUE(tree.AddNode(tree.Root(), node));
        return node;
    };
    // A song of the library saved AHours ago, its file finished or not.
    auto song = [&](TGlobalGuideNode* ACategory, const std::string& AName, double AHours, bool AFinished) {
        TMIKey key{};
        EXPECT_TRUE(music->CalcMIKeyFromValues({AName, "S"}, key));
        TMetaInfo* item = music->CreateMetaInfoWithMIKey(key, {"SongName=" + AName, "SingerName=S"});
        // A failed ASSERT leaves only this lambda, which is why its calls are wrapped in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(item, nullptr);
        if (AFinished) {
            item->SetPropValue(kSong, "http://127.0.0.1/" + AName + ".mp3");
            // State 2 alone marks the file as finished. None is written to the folder.
            TMIAttachedFile* file = item->AddAttachedFile(kSong);
            file->Mandatory = true;
            file->LocalDir = home.path();
            file->FileName = AName + ".mp3";
            file->State = 2;
        }
        // Dates count in days, so the hours are divided by 24: 48 hours put the date 2.0 days
        // back.
        item->SaveDate = NowDateTime() - AHours / 24.0;
        // Gives keys such as "%%Nav%%Backup%%Stale", which the status lookup below puts together
        // again.
        auto* node = new TMusicMetaInfoNode(ACategory->Key() + "%%" + AName, AName);
        node->SetToConfigNode(bm.UserBrowser(), AName, "S", MIKeyToHexStr(key));
        ASSERT_TRUE(tree.AddNode(ACategory, node));
    };
    TGlobalGuideNode* backup = category("%%Nav%%Backup", true);
    TGlobalGuideNode* plain = category("%%Nav%%Plain", false);
    ASSERT_NO_FATAL_FAILURE(song(backup, "Fresh", 1, true));
    ASSERT_NO_FATAL_FAILURE(song(backup, "Stale", 48, true));
    ASSERT_NO_FATAL_FAILURE(song(backup, "FreshStopped", 2, false));
    ASSERT_NO_FATAL_FAILURE(song(backup, "StaleStopped", 30, false));
    // Outside the library's categories nothing is taken, even a new song.
    auto* other = new TMusicMetaInfoNode("%%Nav%%Plain%%New", "New");
    other->SetToConfigNode(bm.UserBrowser(), "New", "S", std::string(40, '0'));
    ASSERT_TRUE(tree.AddNode(plain, other));

    TAutoExpandingGuideList& list = *bm.AutoExpandingList();
    list.Add(backup);
    list.Add(plain);
    list.ArrangeList();
    list.DownloadList();
    // Read right after DownloadList, without serving. Each stale song is asked to be deleted and
    // then downloaded, finished or not. FreshStopped is passed over although it has no file, and
    // the end comes once.
    EXPECT_EQ(songView.Asked, (std::vector<std::string>{"delete:Stale", "download:Stale", "delete:StaleStopped",
                                                         "download:StaleStopped", "finished"}));
    // For songs under the Backup category that are known to exist: the node found is used without
    // a null check.
    auto status = [&](const char* AName) {
        return static_cast<TMusicMetaInfoNode*>(tree.FindNode(std::string("%%Nav%%Backup%%") + AName))
            ->MusicInfo()
            ->Status;
    };
    // The run looked at the fresh songs too: their nodes show the state of their items although
    // nothing was asked for them.
    EXPECT_EQ(status("Fresh"), TMusicMetaInfoNode::kComplete);
    EXPECT_EQ(status("FreshStopped"), TMusicMetaInfoNode::kStopped);
}

}  // namespace
