// Download-location selection by canned site events and server answers: the
// order candidates are checked and chosen in, blacklisted and failed ones,
// the health checks switched off, checking-only tasks. A chosen URL starts a
// real download on the scripted HTTP server.
#include <gtest/gtest.h>

#include "MITaskFixture.h"
#include "quaverly/download/TMIBlackList.h"
#include "quaverly/metadata/MIBackupLibManager.h"

namespace {

using namespace qvtest;

const char* const kSong = "SongDownloadURL";
const char* const kLyric = "LyricDownloadURL";

// Counts the store's check-finished notices per download point.
class TCheckFinished : public TMetaInfoManagerContext {
public:
    using TMetaInfoManagerContext::TMetaInfoManagerContext;
    void OnMIDPCheckFinished(TMetaInfo* /*AItem*/, const std::string& AName) override {
        ++Count[AName];
    }
    std::map<std::string, int> Count;
};

class MITaskSelectionTest : public MITaskFixture {
protected:
    void SetUp() override {
        MITaskFixture::SetUp();
        StartEngine();
        MakeManager(5);
        ASSERT_TRUE(manager->DPSelectRules().LoadFromRuleTexts(
            {"[SongMirror].Info[FileFormat]=MP3", "[SongMirror].Info[FileFormat]=WMA"}));
        finished = std::make_unique<TCheckFinished>(store.get());
        finished->AttachToManager();
    }
    void TearDown() override {
        finished.reset();
        MITaskFixture::TearDown();
    }

    // A served file's URL.
    std::string Url(const std::string& APath) {
        http.SetRoute(APath, SHttpResponse::Ok(SHttpBody::Bytes("song bytes of " + APath)));
        return http.Url(APath);
    }
    // A task for a song that came from the metadata server, its property
    // query answered and its download-point queries sent.
    TMITask* ServerTask(const std::string& AName) {
        song = Song(AName);
        TMITask* pTask = manager->CreateMITask(song, nullptr);
        EXPECT_NE(pTask, nullptr);
        if (pTask == nullptr) return nullptr;
        EXPECT_TRUE(pTask->Run());
        EXPECT_EQ(SiteOf(pTask).PropQueries, (std::vector<std::vector<std::string>>{{"DiscName"}}));
        const std::vector<std::string> names{"DiscName"}, values{"Disc"};
        pTask->OnQueryMIPropInfoActioned(song->MIKey, 0, &names, &values);
        EXPECT_EQ(SiteOf(pTask).DPQueries.size(), 2u);
        return pTask;
    }
    void Offer(TMITask* ATask, const std::string& AURL, const char* AType = "mp3",
               const char* APoint = kSong) {
        ATask->OnMIDPInfoCreated(song->MIKey, APoint, AURL, 4000, AType);
    }
    void EndOffers(TMITask* ATask) {
        ATask->OnQueryMIDPInfoActioned(song->MIKey, kSong);
        ATask->OnQueryMIDPInfoActioned(song->MIKey, kLyric);
    }
    void Answer(TMITask* ATask, const std::string& AURL, int32_t ACode) {
        const uint32_t nRef = SiteOf(ATask).CheckRefOf(AURL);
        ASSERT_NE(nRef, 0u) << AURL << " was not checked";
        ATask->OnCheckURLHealthActioned(song->MIKey, nRef, ACode);
    }
    TMITaskDownloadPoint& Point(TMITask* ATask, const char* AName = kSong) {
        return *ATask->GetDownloadPointByName(AName);
    }
    std::string OpenURL(TMITask* ATask, int32_t AIndex) {
        TMIDPSelectRecord* p = Point(ATask).SelectTable->GetRecord(AIndex);
        return p != nullptr ? p->DPInfo.URL : std::string();
    }
    bool Downloading(const std::string& AURL) {
        return manager->DGTaskManager()->FindTaskByURL(AURL) != nullptr;
    }

    void OpenWithBackupOf(const std::string& AName, const std::string& AURL);

    TMetaInfo* song = nullptr;
    std::unique_ptr<TCheckFinished> finished;
};

TEST_F(MITaskSelectionTest, AHealthyCandidateWaitsForABetterOneStillInCheck) {
    TMITask* pTask = ServerTask("waits");
    const std::string a = Url("/a.mp3"), b = Url("/b.mp3"), c = Url("/c.wma");
    Offer(pTask, c, "wma");
    Offer(pTask, a);
    Offer(pTask, b);
    EndOffers(pTask);
    // Sorted: the two MP3 files by seed, then the WMA file; all three in check.
    const std::string first = OpenURL(pTask, 0), second = OpenURL(pTask, 1);
    ASSERT_EQ(OpenURL(pTask, 2), c);
    EXPECT_EQ(SiteOf(pTask).Checks.size(), 3u);
    EXPECT_TRUE(pTask->IsAsyncOperationProcessing());
    // The second answers first: nothing is chosen while the first is out.
    Answer(pTask, second, 0);
    EXPECT_FALSE(Point(pTask).URLOk);
    EXPECT_EQ(song->GetPropValue(kSong), "");
    Answer(pTask, c, 0);
    EXPECT_FALSE(Point(pTask).URLOk);
    // The first fails: the second is taken and downloads.
    Answer(pTask, first, 1);
    ASSERT_TRUE(Point(pTask).URLOk);
    EXPECT_EQ(song->GetPropValue(kSong), second);
    EXPECT_EQ(song->GetPropValue("FileFormat"), "MP3");
    EXPECT_TRUE(Downloading(second));
    EXPECT_FALSE(Downloading(c));
    // The attached file lists the healthy locations, the current one first.
    TMIAttachedFile* pFile = song->GetAttachedFile(kSong);
    ASSERT_NE(pFile, nullptr);
    ASSERT_EQ(pFile->GetDPCount(), 2);
    EXPECT_EQ(pFile->GetDP(0)->URL, second);
    EXPECT_TRUE(pFile->GetDP(0)->Uploaded);
    EXPECT_EQ(pFile->GetDP(1)->URL, c);
    EXPECT_EQ(Point(pTask).GetDPSelectProgressText(), "2/3");
    EXPECT_EQ(finished->Count[kSong], 1);
    // Every check was answered: no context is left.
    EXPECT_EQ(manager->CheckContextCount(), 0);
}

TEST_F(MITaskSelectionTest, WithHealthChecksOffTheFirstByRuleIsTakenOneTurnLaterWithoutARequest) {
    manager->IgnoreKRSCheckHealth = true;
    TMITask* pTask = ServerTask("unchecked");
    const std::string a = Url("/a.wma"), b = Url("/b.mp3");
    Offer(pTask, a, "wma");
    Offer(pTask, b);
    EndOffers(pTask);
    EXPECT_TRUE(SiteOf(pTask).Checks.empty());
    EXPECT_FALSE(Point(pTask).URLOk);
    ASSERT_TRUE(Turn());
    ASSERT_TRUE(Point(pTask).URLOk);
    EXPECT_EQ(song->GetPropValue(kSong), b);
    EXPECT_TRUE(Downloading(b));
    EXPECT_TRUE(SiteOf(pTask).Checks.empty());

    // Posted checks whose task went meanwhile find nothing and free their context.
    TMITask* pOther = ServerTask("gone");
    Offer(pOther, Url("/c.mp3"));
    EndOffers(pOther);
    manager->TerminateDGEventThread();
    StopEngine();
    manager->Close();
    ASSERT_TRUE(Turn());
    EXPECT_EQ(song->MITask, nullptr);
}

TEST_F(MITaskSelectionTest, ABlacklistedHealthyURLIsSkipped) {
    TMITask* pTask = ServerTask("listed");
    const std::string a = Url("/a.mp3"), b = Url("/b.wma");
    manager->BlackListManager()->AddToLocal(song->MIKey, "MI_Music", a, kSong);
    Offer(pTask, a);
    Offer(pTask, b, "wma");
    EndOffers(pTask);
    Answer(pTask, a, 0);
    EXPECT_FALSE(Point(pTask).URLOk);
    EXPECT_EQ(Point(pTask).SelectTable->GetHealthOkCount(), 0);
    Answer(pTask, b, 104);
    ASSERT_TRUE(Point(pTask).URLOk);
    EXPECT_EQ(song->GetPropValue(kSong), b);
    EXPECT_FALSE(Downloading(a));
}

// Reopens the store on a backup library that knows the song with its link.
void MITaskSelectionTest::OpenWithBackupOf(const std::string& AName, const std::string& AURL) {
    {
        TMetaInfoManager lib(dir.path(), &host, &settings);
        ASSERT_TRUE(lib.InitAllMetaInfoDefines());
        TMIKey key{};
        TMetaInfoDefine* music = lib.GetMetaInfoDefine("MI_Music");
        ASSERT_TRUE(music->CalcMIKeyFromValues({AName, "Singer"}, key));
        TMetaInfo* known =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + AName, "SingerName=Singer"});
        known->SetPropValue(kSong, AURL);
        ASSERT_NE(music->CreateAttachedFile(known, kSong), nullptr);
        lib.StopStore(true);
    }
    finished.reset();
    store->Close();
    store = std::make_unique<TMetaInfoManager>(dir.path(), &host, &settings);
    ASSERT_TRUE(store->InitAllMetaInfoDefines());
    ASSERT_TRUE(store->Open());
    ASSERT_TRUE(WaitUntil([&] { return store->BackupLib->Ready.load(); }));
}

TEST_F(MITaskSelectionTest, ABlacklistedLinkTheBackupLibraryGivesBackIsNotFetched) {
    const std::string url = Url("/listed.mp3");
    ASSERT_NO_FATAL_FAILURE(OpenWithBackupOf("listed", url));
    song = Song("listed");
    manager->BlackListManager()->AddToLocal(song->MIKey, "MI_Music", url, kSong);
    // Without a site or server to ask, the library is the only source.
    withSite = false;
    TMITask* pTask = manager->CreateMITask(song, nullptr);
    ASSERT_NE(pTask, nullptr);
    EXPECT_FALSE(pTask->Run());
    EXPECT_EQ(song->GetPropValue(kSong), url);
    EXPECT_FALSE(Downloading(url));
    ASSERT_NE(song->GetAttachedFile(kSong), nullptr);
    EXPECT_EQ(song->GetAttachedFile(kSong)->State, 3);
    EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
    EXPECT_EQ(http.HitCount("/listed.mp3"), 0u);
}

TEST_F(MITaskSelectionTest, AStopWhileTheQueryIsOutKeepsTheBackupLibraryFromStartingTheDownload) {
    const std::string url = Url("/known.mp3");
    ASSERT_NO_FATAL_FAILURE(OpenWithBackupOf("known", url));
    const std::vector<std::string> names{"DiscName"}, values{""};
    song = Song("known");
    TMITask* pTask = manager->CreateMITask(song, nullptr);
    ASSERT_NE(pTask, nullptr);
    ASSERT_TRUE(pTask->Run());
    ASSERT_TRUE(pTask->QueryPending);
    pTask->Stop();
    // The server's answer fails after the stop: the library knows the song,
    // yet nothing of it starts.
    pTask->OnQueryMIPropInfoActioned(song->MIKey, 1, &names, &values);
    EXPECT_FALSE(Downloading(url));
    EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
    EXPECT_FALSE(pTask->IsRunning());
    // Run again, the same failure falls back to the library's link.
    ASSERT_TRUE(pTask->Run());
    ASSERT_TRUE(pTask->QueryPending);
    pTask->OnQueryMIPropInfoActioned(song->MIKey, 1, &names, &values);
    EXPECT_TRUE(Downloading(url));
}

TEST_F(MITaskSelectionTest, AMandatoryPointWhoseCandidatesAllFailTriesTheBackupLibraryThenStops) {
    TMITask* pTask = ServerTask("failing");
    TCountingContext observer(pTask);
    const std::string a = Url("/a.mp3"), b = Url("/b.mp3"), lyric = Url("/a.lrc");
    Offer(pTask, a);
    Offer(pTask, b);
    Offer(pTask, lyric, "lrc", kLyric);
    EndOffers(pTask);
    EXPECT_EQ(SiteOf(pTask).Checks.size(), 3u);
    // The lyric fails: a point that is not mandatory just stays without URL.
    Answer(pTask, lyric, 1);
    EXPECT_FALSE(Point(pTask, kLyric).URLOk);
    EXPECT_EQ(pTask->CurrentStatus, mitsRunning);
    Answer(pTask, a, 1);
    EXPECT_EQ(pTask->CurrentStatus, mitsRunning);
    // The last song candidate fails: the backup library does not know the
    // song, so the task stops with its metadata incomplete.
    Answer(pTask, b, 500);
    EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
    EXPECT_EQ(song->CompleteState, 2);
    EXPECT_FALSE(pTask->IsRunning());
    EXPECT_GE(observer.Status, 2);
    EXPECT_EQ(manager->GetUnfinishedRunningTaskCount(), 0);
    // A stopped download-mode task stays to be run again.
    ASSERT_TRUE(Turn());
    EXPECT_EQ(song->MITask, pTask);
}

TEST_F(MITaskSelectionTest, ChecksGoOnUntilFiveAreHealthyAndTheEndIsToldOnce) {
    TMITask* pTask = ServerTask("five");
    for (int i = 0; i < 9; ++i) Offer(pTask, Url("/" + std::to_string(i) + ".mp3"));
    EndOffers(pTask);
    std::vector<std::string> order;
    for (int i = 0; i < 9; ++i) order.push_back(OpenURL(pTask, i));
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(finished->Count[kSong], 0) << i;
        Answer(pTask, order[static_cast<size_t>(i)], 0);
        if (i == 0) {
            EXPECT_TRUE(Point(pTask).URLOk);
            EXPECT_EQ(song->GetPropValue(kSong), order[0]);
        }
    }
    // Three were in check when the fifth answered; the last two never went out.
    EXPECT_EQ(SiteOf(pTask).Checks.size(), 7u);
    EXPECT_EQ(Point(pTask).SelectTable->GetHealthOkCount(), 7);
    EXPECT_EQ(finished->Count[kSong], 1);
    EXPECT_EQ(song->GetAttachedFile(kSong)->GetDPCount(), 7);
    EXPECT_EQ(Point(pTask).GetDPSelectProgressText(), "7/9");
}

TEST_F(MITaskSelectionTest, ACheckingOnlyTaskNeverDownloadsAndIsDeletedWhenItsChecksEnd) {
    song = Song("checked");
    TMITask* pTask = manager->CreateMITask(song, nullptr);
    ASSERT_NE(pTask, nullptr);
    pTask->SetNeedDownloadAttachFile(false);
    pTask->HealthOkRequirement = 3;
    pTask->DPQueryLimit = 9;
    ASSERT_TRUE(pTask->Run());
    const std::vector<std::string> names{"DiscName"}, values{"Disc"};
    pTask->OnQueryMIPropInfoActioned(song->MIKey, 0, &names, &values);
    EXPECT_EQ(SiteOf(pTask).DPQueries[0], (std::pair<std::string, int32_t>{kSong, 9}));
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) {
        urls.push_back(Url("/" + std::to_string(i) + ".mp3"));
        Offer(pTask, urls.back());
    }
    EndOffers(pTask);
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) order.push_back(OpenURL(pTask, i));
    for (const std::string& url : order) Answer(pTask, url, 0);
    EXPECT_EQ(finished->Count[kSong], 1);
    EXPECT_EQ(song->GetPropValue(kSong), order[0]);
    EXPECT_EQ(song->GetAttachedFile(kSong)->GetDPCount(), 4);
    for (const std::string& url : urls) EXPECT_FALSE(Downloading(url));
    EXPECT_EQ(pTask->CurrentStatus, mitsStopped);
    ASSERT_TRUE(Turn());
    EXPECT_EQ(song->MITask, nullptr);
    EXPECT_EQ(manager->FindMITask(1, 1), nullptr);
    EXPECT_EQ(http.Requests().size(), 0u);
}

TEST_F(MITaskSelectionTest, SiteHealthWordsGiveTheURLFromTheTextOrFromTheNodeVariable) {
    song = Song("site");
    const TMIKey node = Code(0x40), dpA = Code(0x61), dpB = Code(0x62), urlA = Code(0x81),
                 urlB = Code(0x82);
    TMITask* pTask = manager->CreateMITask(song, node, nullptr);
    ASSERT_NE(pTask, nullptr);
    TScriptedSite& site = SiteOf(pTask);
    const std::string a = Url("/a.mp3"), b = Url("/b.wma");
    site.Vars[{dpA, "KBFileSize"}] = "3500.2";
    site.Vars[{dpA, "FileFormat"}] = "mp3";
    site.Vars[{dpB, "FileFormat"}] = "wma";
    for (const auto& [code, url] : {std::pair{urlA, a}, std::pair{urlB, b}}) {
        site.Vars[{code, "SongName"}] = "site";
        site.Vars[{code, "SingerName"}] = "Singer";
        site.Vars[{code, kSong}] = url;
    }
    ASSERT_TRUE(pTask->Run());
    EXPECT_EQ(site.Actions, (std::vector<TMIKey>{node}));
    EXPECT_TRUE(pTask->QueryPending);
    auto event = [&](int32_t AType, const TMIKey& ANode, const TMIKey& ADP, int32_t ARule,
                     const std::string& AText) {
        TNodeEvent e;
        e.NodeType = AType;
        e.MetaInfo = node;
        e.Node = ANode;
        e.DP = ADP;
        e.RuleIndex = ARule;
        e.Text = AText;
        return e.Make();
    };
    // Another song's events are not this task's.
    TNodeEvent other;
    other.NodeType = 6;
    other.MetaInfo = Code(0x41);
    pTask->OnSiteNodeCreated(other.Make());
    pTask->OnSiteNodeCreated(event(6, dpA, dpA, 0, ""));
    pTask->OnSiteNodeCreated(event(6, dpB, dpB, 1, ""));
    pTask->OnSiteNodeCreated(event(8, urlA, dpA, 0, ""));
    pTask->OnSiteNodeCreated(event(8, urlB, dpB, 1, ""));
    TMITaskDPSelectTable& table = *Point(pTask).SelectTable;
    ASSERT_EQ(table.GetRecordCount(), 2);
    EXPECT_EQ(table.GetRecord(0)->DPInfo.SizeKB, 3501u);
    EXPECT_EQ(table.GetRecord(1)->DPInfo.Extension, "wma");
    // The song's node is expanded: both candidates' nodes are acted on.
    pTask->OnSiteNodeActioned(event(4, node, TMIKey{}, -1, ""));
    EXPECT_FALSE(pTask->QueryPending);
    EXPECT_EQ(site.Actions, (std::vector<TMIKey>{node, dpA, dpB}));
    // "Degrade" without a URL: healthy, degraded, the URL from the node's variable.
    pTask->OnSiteNodeActioned(event(8, urlB, dpB, 1, "Degrade"));
    EXPECT_FALSE(Point(pTask).URLOk);
    ASSERT_EQ(table.GetHealthOkCount(), 1);
    EXPECT_EQ(table.GetHealthOkRecord(0)->DPInfo.URL, b);
    EXPECT_EQ(table.GetHealthOkRecord(0)->Priority, -1);
    // "OK;<URL>": the better candidate is healthy and taken.
    pTask->OnSiteNodeActioned(event(8, urlA, dpA, 0, "OK;" + a));
    ASSERT_TRUE(Point(pTask).URLOk);
    EXPECT_EQ(song->GetPropValue(kSong), a);
    EXPECT_TRUE(Downloading(a));
    EXPECT_EQ(song->GetAttachedFile(kSong)->GetDP(1)->URL, b);
    EXPECT_FALSE(song->GetAttachedFile(kSong)->GetDP(0)->Uploaded);
    EXPECT_EQ(site.LockDepth, 0);
}

TEST_F(MITaskSelectionTest, AHealthCheckContextGoesWithItsTaskAndALateAnswerReachesNothing) {
    TMITask* pTask = ServerTask("late");
    const std::string a = Url("/a.mp3"), b = Url("/b.mp3");
    Offer(pTask, a);
    Offer(pTask, b);
    EndOffers(pTask);
    EXPECT_EQ(manager->CheckContextCount(), 2);
    const uint32_t nRef = SiteOf(pTask).CheckRefOf(a);
    ASSERT_NE(manager->ResolveCheckContext(nRef), nullptr);
    // Siftery could not take a check: its candidate is dropped at once.
    TMITask* pOther = ServerTask("refused");
    SiteOf(pOther).CheckResult = -1;
    Offer(pOther, Url("/c.mp3"));
    EndOffers(pOther);
    EXPECT_EQ(Point(pOther).SelectTable->GetRecordCount(), 0);
    EXPECT_EQ(manager->CheckContextCount(), 2);
    manager->TerminateDGEventThread();
    StopEngine();
    manager->Close();
    EXPECT_EQ(manager->CheckContextCount(), 0);
    EXPECT_EQ(manager->ResolveCheckContext(nRef), nullptr);
    // The slot may hold another check now; the old reference still finds nothing.
    const uint32_t nNew = manager->AddCheckContext(std::make_unique<TMITaskCheckHealthContext>());
    EXPECT_NE(nNew, nRef);
    EXPECT_EQ(manager->ResolveCheckContext(nRef), nullptr);
    manager->FreeCheckContext(nRef);
    EXPECT_EQ(manager->CheckContextCount(), 1);
}

}  // namespace
