// The metadata-item task manager: slots and sequences, the running limit
// and its queue, the blacklist report, closing.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "CDGTestPeer.h"
#include "MITaskFixture.h"
#include "quaverly/download/TMIBlackList.h"
#include "platform/PlatformFile.h"
#include "support/LoopbackPort.h"

namespace {

using namespace qvtest;

class MITaskManagerTest : public MITaskFixture {
protected:
    void TearDown() override {
        observer.reset();
        MITaskFixture::TearDown();
    }
    // Three node-based tasks in slots 1, 2, 3; the one in slot 3 runs (its
    // node action is in flight), then 2 and 1 queue in that order.
    void ThreeTasksTwoQueued() {
        MakeManager(1, false);
        for (int i = 1; i <= 3; ++i) {
            TMITask* p = manager->CreateMITask(Song("song" + std::to_string(i)),
                                               Code(static_cast<uint8_t>(i)), nullptr);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->TaskIndex, i);
            tasks.push_back(p);
        }
        ASSERT_TRUE(tasks[2]->Run());
        EXPECT_EQ(tasks[2]->CurrentStatus, mitsRunning);
        EXPECT_EQ(SiteOf(tasks[2]).Actions, (std::vector<TMIKey>{Code(3)}));
        observer = std::make_unique<TCountingContext>(tasks[1]);
        ASSERT_TRUE(tasks[1]->Run());
        ASSERT_TRUE(tasks[0]->Run());
        EXPECT_TRUE(tasks[1]->Queued && tasks[0]->Queued);
        EXPECT_EQ(observer->Status, 1);
        EXPECT_EQ(manager->GetRunningTaskCount(), 1);
    }
    std::vector<TMITask*> tasks;
    std::unique_ptr<TCountingContext> observer;
};

TEST_F(MITaskManagerTest, AStoppedTaskWakesTheQueuedTaskInTheLowestSlotFirst) {
    ThreeTasksTwoQueued();
    // The stop waits for the node action in flight, whose answer completes it.
    tasks[2]->Stop();
    EXPECT_TRUE(tasks[2]->StopPending);
    EXPECT_EQ(manager->GetRunningTaskCount(), 1);
    TNodeEvent answer;
    answer.MetaInfo = Code(3);
    tasks[2]->OnSiteNodeActioned(answer.Make());
    EXPECT_EQ(tasks[2]->CurrentStatus, mitsStopped);
    EXPECT_FALSE(tasks[0]->Queued);
    EXPECT_EQ(tasks[0]->CurrentStatus, mitsRunning);
    EXPECT_TRUE(tasks[1]->Queued);
    EXPECT_EQ(manager->GetRunningTaskCount(), 1);
    EXPECT_EQ(manager->GetUnfinishedRunningTaskCount(), 1);
    // A queued task's stop only takes it out of the queue.
    tasks[1]->Stop();
    EXPECT_FALSE(tasks[1]->Queued);
    EXPECT_EQ(tasks[1]->CurrentStatus, mitsNone);
    EXPECT_EQ(observer->Status, 2);
}

TEST_F(MITaskManagerTest, RaisingTheLimitRunsEveryQueuedTaskItMakesRoomFor) {
    ThreeTasksTwoQueued();
    manager->SetMaxRunningTaskCount(3);
    EXPECT_EQ(manager->MaxRunningTaskCount(), 3);
    EXPECT_EQ(manager->GetRunningTaskCount(), 3);
    EXPECT_FALSE(tasks[0]->Queued || tasks[1]->Queued);
    // Lowering it stops nothing.
    manager->SetMaxRunningTaskCount(1);
    EXPECT_EQ(manager->GetRunningTaskCount(), 3);
    EXPECT_TRUE(manager->IsRunningLimitReached());
}

// A site or a metadata server that never answers must not keep a stopped
// task alive: the stop gives the query up after its bound, the answer that
// comes later is dropped, and a new run's answer is taken again.
TEST_F(MITaskManagerTest, AStopGivesUpAQueryThatIsNotAnsweredAndDropsItsLateAnswer) {
    MakeManager(5, false);
    manager->StopQueryWait = std::chrono::milliseconds(20);
    const std::vector<std::string> names{"DiscName"}, values{"Late"};
    for (const bool bNodeBased : {true, false}) {
        SCOPED_TRACE(bNodeBased ? "site node" : "server query");
        TMetaInfo* pSong = Song(bNodeBased ? "node" : "server");
        const TMIKey node = Code(7);
        TMITask* pTask = bNodeBased ? manager->CreateMITask(pSong, node, nullptr)
                                    : manager->CreateMITask(pSong, nullptr);
        ASSERT_NE(pTask, nullptr);
        TScriptedSite& site = SiteOf(pTask);
        auto answer = [&] {
            if (bNodeBased) {
                TNodeEvent e;
                e.MetaInfo = node;
                pTask->OnSiteNodeActioned(e.Make());
            } else {
                pTask->OnQueryMIPropInfoActioned(pSong->MIKey, 0, &names, &values);
            }
        };
        ASSERT_TRUE(pTask->Run());
        ASSERT_TRUE(pTask->QueryPending);
        ASSERT_TRUE(pTask->Stop());
        EXPECT_TRUE(pTask->StopPending);
        ASSERT_TRUE(
            Serve([&] { return pTask->CurrentStatus == mitsStopped && !pTask->IsRunning(); }));
        EXPECT_FALSE(pTask->QueryPending);

        // Nothing of the late answer is taken, and nothing starts.
        answer();
        EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
        EXPECT_FALSE(pTask->IsRunning());
        EXPECT_EQ(pSong->GetPropValue("DiscName"), "");
        EXPECT_TRUE(site.DPQueries.empty());
        EXPECT_EQ(site.Actions.size(), bNodeBased ? 1u : 0u);

        ASSERT_TRUE(pTask->Run());
        ASSERT_TRUE(pTask->QueryPending);
        answer();
        EXPECT_FALSE(pTask->QueryPending);
        if (!bNodeBased) {
            EXPECT_EQ(pSong->GetPropValue("DiscName"), "Late");
            EXPECT_EQ(site.DPQueries.size(), 2u);
        }
    }
}

TEST_F(MITaskManagerTest, ATaskIsFoundOnlyByItsOwnSequence) {
    MakeManager(5, false, 2);
    TMetaInfo* pFirst = Song("first");
    TMITask* p1 = manager->CreateMITask(pFirst, nullptr);
    TMITask* p2 = manager->CreateMITask(Song("second"), nullptr);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(pFirst->MITask, p1);
    EXPECT_EQ(manager->CreateMITask(Song("third"), nullptr), nullptr) << "the table is full";
    TCountingContext observer(p1);
    const int32_t nSeq = p1->TaskSeq;
    ASSERT_TRUE(manager->DeleteMITask(1, nSeq));
    EXPECT_EQ(pFirst->MITask, nullptr);
    EXPECT_FALSE(observer.Attached);
    TMITask* p3 = manager->CreateMITask(Song("third"), nullptr);
    ASSERT_NE(p3, nullptr);
    ASSERT_EQ(p3->TaskIndex, 1);
    EXPECT_EQ(manager->FindMITask(1, nSeq), nullptr);
    EXPECT_EQ(manager->FindMITask(1, p3->TaskSeq), p3);
    EXPECT_EQ(observer.GetMITask(), nullptr);
    EXPECT_FALSE(observer.AttachToMITask());
    for (int32_t nIndex : {0, 3, -1}) EXPECT_EQ(manager->FindMITask(nIndex, 1), nullptr);
    EXPECT_FALSE(manager->DeleteMITask(1, nSeq));
    // A song without any attached-file property gets no task.
    std::vector<TMITask*> all;
    manager->GetAllMITasks(&all);
    EXPECT_EQ(all, (std::vector<TMITask*>{p3, p2}));
    manager->GetAllMITasks(nullptr);
}

TEST_F(MITaskManagerTest, ClosingFreesEveryTaskAndClearsTheSongsPointers) {
    MakeManager(5);
    TMetaInfo* pSong = Song("kept");
    TMITask* pTask = manager->CreateMITask(pSong, Code(1), nullptr);
    ASSERT_NE(pTask, nullptr);
    ASSERT_TRUE(pTask->Run());
    TCountingContext observer(pTask);
    manager->TerminateDGEventThread();
    manager->Close();
    EXPECT_EQ(pSong->MITask, nullptr);
    EXPECT_EQ(manager->FindMITask(1, 1), nullptr);
    EXPECT_EQ(manager->DGTaskManager(), nullptr);
    // The store may now ask about and destroy the song.
    EXPECT_TRUE(Music()->CanDestroyMetaInfoInstance(pSong));
}

// Songs the user started while the running limit was reached wait in the
// queue with no link yet, as does the running one whose question is still
// out: the next start, after a kill as after an orderly close, lists all of
// them as not downloaded, and each, started, downloads to its end.
TEST_F(MITaskManagerTest, SongsWaitingInTheQueueAreListedAtTheNextStartAndComplete) {
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(ThreeTasksTwoQueued());
    std::vector<std::string> waiting;
    for (TMITask* p : tasks) waiting.push_back(p->MetaInfo->GetMIKeyText());
    std::sort(waiting.begin(), waiting.end());
    auto listed = [](TMetaInfoManager& AStore) {
        std::vector<TMetaInfo*> items;
        AStore.GetUnfinishedMetaInfoList(items);
        std::vector<std::string> keys;
        for (TMetaInfo* p : items) keys.push_back(p->GetMIKeyText());
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    {
        SCOPED_TRACE("killed");
        TMITaskMetaInfoHost killedHost{&TestSHA};
        TMetaInfoManager killed(dir.path(), &killedHost, &settings);
        killed.BackupLibEnabled = false;
        ASSERT_TRUE(killed.Open());
        EXPECT_EQ(listed(killed), waiting);
    }

    // An orderly close, and the next start.
    observer.reset();
    tasks.clear();
    manager->TerminateDGEventThread();
    manager->Close();
    ASSERT_TRUE(Turn());
    manager.reset();
    host.Manager = nullptr;
    store->StopStore(true);
    store = std::make_unique<TMetaInfoManager>(dir.path(), &host, &settings);
    ASSERT_TRUE(store->Open());
    ASSERT_EQ(listed(*store), waiting);

    MakeManager(4);
    for (const std::string& sKey : waiting) {
        SCOPED_TRACE(sKey);
        TMetaInfo* song = store->GetMetaInfoByMIKeyText(sKey);
        ASSERT_NE(song, nullptr);
        // As the library starts a song that has no task.
        TMITask* task = manager->CreateMITask(song, nullptr);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(task->Run());
        ASSERT_EQ(SiteOf(task).PropQueries.size(), 1u);
        const std::vector<std::string> names{"DiscName"}, values{"Disc"};
        task->OnQueryMIPropInfoActioned(song->MIKey, 0, &names, &values);
        const std::string sPath = "/" + sKey + ".mp3";
        http.SetRoute(sPath, SHttpResponse::Ok(SHttpBody::Bytes("ID3 " + sKey)));
        task->OnMIDPInfoCreated(song->MIKey, "SongDownloadURL", http.Url(sPath), 1, "mp3");
        task->OnQueryMIDPInfoActioned(song->MIKey, "SongDownloadURL");
        task->OnQueryMIDPInfoActioned(song->MIKey, "LyricDownloadURL");
        const uint32_t nRef = SiteOf(task).CheckRefOf(http.Url(sPath));
        ASSERT_NE(nRef, 0u);
        task->OnCheckURLHealthActioned(song->MIKey, nRef, 0);
        ASSERT_TRUE(Serve([&] { return song->IsMandatoryDownloadFinished(); }));
        std::ifstream in(
            kitholm::NativePath(song->GetAttachedFile("SongDownloadURL")->GetLocalFileName()),
            std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3 " + sKey);
    }
}

TEST_F(MITaskManagerTest, OnlyFinishedOrUpgradeDownloadsLeaveTheDownloadManagerWhenTheyStop) {
    MakeManager(5);
    for (int nCase = 0; nCase < 3; ++nCase) {
        std::unique_ptr<stTaskInfo_t> pInfo(new stTaskInfo_t{});
        pInfo->stBasicProfile.eDownloadStatus = nCase == 1 ? 2 : 0;
        TGUIDGTask task(manager->DGTaskManager(), *pInfo);
        task.FIsUpgradeTask = nCase == 2;
        TMISYSDGTaskContextFactory factory;
        TGUIDGTaskContext* pContext = factory.CreateTaskContext(&task);
        ASSERT_EQ(task.Context(), pContext);
        EXPECT_TRUE(pContext->OnDGTaskLoaded());
        EXPECT_FALSE(pContext->OnDGTaskCreating());
        bool bRemove = true;
        pContext->OnDGTaskStopped(bRemove);
        EXPECT_EQ(bRemove, nCase != 0) << nCase;
    }
}

TEST_F(MITaskManagerTest, ABlacklistedURLIsReportedOnceWithTheSongsKeysInTagOrder) {
    dgpeer::CDGTestPeer peer;
    ASSERT_EQ(peer.Start(), 0);
    StartEngine(peer.Port(), qvtest::FreeLoopbackUdpPort());
    std::filesystem::create_directories(dir / "cfg");
    MakeManager(5);
    // Reports go out once the client has signed on.
    ASSERT_TRUE(EngineLogHas("HeartbeatInterval("));
    TMetaInfo* pSong = Song("Blue", "Band");
    pSong->SetPropValue("SongDownloadURL", "http://a.example/1.mp3");
    TMIAttachedFile* pFile = Music()->CreateAttachedFile(pSong, "SongDownloadURL");
    ASSERT_NE(pFile, nullptr);
    pFile->Mandatory = true;
    pFile->AddDP({"http://a.example/1.mp3", "mp3", 10, false});
    pFile->AddDP({"http://a.example/2.mp3", "mp3", 10, false});

    // The song's mandatory file: its URL is listed, reported, and the next one taken.
    manager->AddMetaInfoToBlackList(pSong, true);
    EXPECT_EQ(pSong->GetPropValue("SongDownloadURL"), "http://a.example/2.mp3");
    EXPECT_TRUE(manager->IsBlackListed(pSong, "SongDownloadURL", "http://a.example/1.mp3"));
    ASSERT_TRUE(peer.WaitFor(100, 1, 30000));
    EXPECT_TRUE(manager->AddToBlackList(pFile));
    // Listed already: nothing is reported.
    EXPECT_FALSE(manager->AddToBlackList(pFile));
    pSong->SetPropValue("SongDownloadURL", "http://a.example/3.mp3");
    EXPECT_TRUE(manager->AddToBlackList(pFile));
    ASSERT_TRUE(peer.WaitFor(100, 3, 30000));
    std::vector<dgpeer::AppReport> reports = peer.Reports();
    ASSERT_EQ(reports.size(), 3u);
    const dgpeer::AppReport& r = reports[0];
    EXPECT_EQ(r.tags, (std::vector<uint32_t>{1, 2, 3, 4, 10, 11, 20, 21}));
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.clientId, "CLIENT-0042");
    EXPECT_EQ(r.miKey, pSong->GetMIKeyText());
    EXPECT_EQ(r.defineId, "MI_Music");
    EXPECT_EQ(r.keys, (std::map<uint32_t, std::string>{{0, "Blue"}, {1, "Band"}}));
    EXPECT_EQ(r.fileName, "SongDownloadURL");
    EXPECT_EQ(r.url, "http://a.example/1.mp3");
    EXPECT_EQ(reports[1].url, "http://a.example/2.mp3");
    EXPECT_EQ(reports[2].url, "http://a.example/3.mp3");
    // The local list holds them across a restart.
    TMIBlackListManager reread(dir / "cfg");
    ASSERT_TRUE(reread.Open());
    EXPECT_TRUE(reread.IsBlackListed(pSong->MIKey, "MI_Music", "http://a.example/3.mp3",
                                     "SongDownloadURL"));
}

}  // namespace
