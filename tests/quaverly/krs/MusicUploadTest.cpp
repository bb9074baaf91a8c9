// Songs uploaded to the metadata test peer through the real engine: what
// each request carries, how follow-ups chain, and that every way an upload
// ends gives back its one unit of the queue's working count and counts its
// outcome.

#include <memory>
#include <string>
#include <vector>

#include "KRSPeerFixture.h"
#include "quaverly/krs/TKRSUploadStatus.h"
#include "quaverly/metadata/TMusicRegisterMIInfo.h"
#include "quaverly/engineclient/LogCapture.h"
#include "quaverly/metadata/MetadataFixture.h"

namespace qvtest {
namespace {

// Runs single songs through a TMetaInfoManager over a temporary folder, the engine behind Binding
// and a peer that records each request it gets. StartUpload plays the part of the queue: it raises
// Count, hangs Status on the song and calls Upload, and the engine's callbacks then move those
// two. A test sets faults and Cfg first, calls Start, starts the upload, waits with Until for a
// counter to move and only then reads Peer.Requests(10). Binding->RequestCount() back at 0 shows
// that no request object is left behind.
class MusicUpload : public KRSPeerEnv {
protected:
    void SetUp() override {
        KRSPeerEnv::SetUp();
        ASSERT_TRUE(m_StoreDir.ok());
        m_Settings.Folder0 = m_StoreDir / "songs";
        // The manager is given the address of the host, not the binding itself, so SetHostBinding
        // can take the binding away later without building a new manager.
        m_Host.Binding = Binding.get();
        Manager = std::make_unique<TMetaInfoManager>(m_StoreDir.path(), &m_Host, &m_Settings);
        ASSERT_TRUE(Manager->InitAllMetaInfoDefines());
    }
    void TearDown() override {
        RemoveLogCapture();
        // The base teardown runs while Manager still exists, because the end of a request looks
        // its song up in the store.
        KRSPeerEnv::TearDown();
        Manager.reset();
    }
    TMetaInfoDefine* Music() { return Manager->GetMetaInfoDefine("MI_Music"); }

    // A registered song with the given album and unsent download points.
    TMIMusic* AddSong(const std::string& ASong, const std::string& ADisc, int ADPs) {
        // The singer is the same for every song, so the song name alone decides the key: two calls
        // with one name would ask for the same key.
        TMIKey key{};
        if (!Music()->CalcMIKeyFromValues({ASong, "Singer"}, key)) return nullptr;
        auto* item = static_cast<TMIMusic*>(
            Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=Singer"}));
        if (item == nullptr) return nullptr;
        item->SetPropValue("DiscName", ADisc);
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        // The index shows up in all three values, so a test can tell the points apart: for
        // "Morning", i = 0 gives /0/Morning.mp3, mp3, 3000 KB and i = 1 gives /1/Morning.mp3, wma,
        // 3001 KB.
        for (int i = 0; i < ADPs; ++i) {
            TMIAttachFileDPInfo dp;
            dp.URL = "http://127.0.0.1/" + std::to_string(i) + "/" + ASong + ".mp3";
            dp.Extension = i == 1 ? "wma" : "mp3";
            dp.SizeKB = 3000 + i;
            file->AddDP(dp);
        }
        return item;
    }
    // With the three properties marked, only download points are left to send, so the first
    // request of the upload already carries URLs.
    void MarkPropsUploaded(TMIMusic* AItem) {
        for (const char* name : {"SongName", "SingerName", "DiscName"})
            AItem->SetPropUploaded(name, true);
    }
    void SetHostBinding(TKRSBinding* ABinding) { m_Host.Binding = ABinding; }
    // What the upload queue does before it hands a song over.
    void StartUpload(TMIMusic* AItem) {
        // The unit is taken before Upload is called, since an upload that cannot be sent gives it
        // back before Upload returns. Raising the count afterwards would leave it one too high.
        Count.Inc();
        AItem->UploadStat = &Status;
        AItem->Uploading = true;
        AItem->Upload(false, &Count);
    }
    // The download points of one recorded register request, as "name/type/url".
    static std::vector<std::string> SentPoints(const krspeer::Request& AReq) {
        std::vector<std::string> points;
        for (const auto& blob : AReq.msg.All(4)) {
            auto f = NestedFields(blob);
            points.push_back(AsText(f[1]) + "/" + AsText(f[3]) + "/" + AsText(f[4]) + "/" +
                             std::to_string(dgpeer::Get32(f[2].data())));
        }
        return points;
    }

    std::unique_ptr<TMetaInfoManager> Manager;
    // The third argument is the starting value; tests that must notice a unit given back twice
    // replace this with one that starts at 2.
    TRegionCount Count{5, 0, 0};
    TKRSUploadStatus Status;

private:
    TempDir m_StoreDir;
    TTestHost m_Host;
    TTestSettings m_Settings;
};

TEST_F(MusicUpload, PropertiesGoFirstThenTheURLsAndTheAnswerCompletesTheSong) {
    Start();
    TMIMusic* song = AddSong("Morning", "Album", 2);
    ASSERT_NE(song, nullptr);
    EXPECT_FALSE(song->NeedUpload(true));
    song->Upload(true, &Count);  // upload off: nothing at all
    EXPECT_EQ(Peer.Count(10), 0u);
    ASSERT_TRUE(song->NeedUpload(false));

    StartUpload(song);
    // Answered moves once for the whole chain, not once for each request, so when it reads 1 both
    // requests are already in the peer's record.
    ASSERT_TRUE(Until([&] { return Status.Answered == 1; }));
    auto reqs = Peer.Requests(10);
    ASSERT_EQ(reqs.size(), 2u);
    // Field 3 holds one entry for each property: SongName, SingerName and DiscName make three. The
    // two points wait for the second request, which in turn repeats no property.
    EXPECT_EQ(reqs[0].msg.All(3).size(), 3u);
    EXPECT_TRUE(reqs[0].msg.All(4).empty());
    EXPECT_EQ(reqs[0].msg.Raw(1), dgpeer::Bytes(song->MIKey.begin(), song->MIKey.end()));
    EXPECT_TRUE(reqs[1].msg.All(3).empty());
    EXPECT_EQ(SentPoints(reqs[1]), (std::vector<std::string>{
                                       "SongDownloadURL/mp3/http://127.0.0.1/0/Morning.mp3/3000",
                                       "SongDownloadURL/wma/http://127.0.0.1/1/Morning.mp3/3001"}));
    EXPECT_EQ(Count.Current(), 0);
    EXPECT_EQ(Status.SendFailed + Status.TimedOut, 0);
    EXPECT_TRUE(song->IsPropUploaded("DiscName"));
    EXPECT_TRUE(
        song->GetAttachedFile("SongDownloadURL")->IsDPUploaded("http://127.0.0.1/1/Morning.mp3"));
    // Nothing is left to send once each property and both points carry their uploaded mark, which
    // is set from the answers.
    EXPECT_FALSE(song->NeedUpload(false));
    EXPECT_EQ(Binding->RequestCount(), 0);
}

TEST_F(MusicUpload, AnEmptyAlbumSendsTwoPropertiesAndTheSongIsCompleteWithoutIt) {
    Start();
    TMIMusic* song = AddSong("Evening", "", 0);
    ASSERT_NE(song, nullptr);
    StartUpload(song);
    ASSERT_TRUE(Until([&] { return Status.Answered == 1; }));
    auto reqs = Peer.Requests(10);
    ASSERT_EQ(reqs.size(), 1u);
    // Of the three properties the empty DiscName is left out. It also stays unmarked, yet
    // NeedUpload answers false, so an empty value does not count as something still to send.
    EXPECT_EQ(reqs[0].msg.All(3).size(), 2u);
    EXPECT_FALSE(song->IsPropUploaded("DiscName"));
    EXPECT_FALSE(song->NeedUpload(false));
    EXPECT_EQ(Count.Current(), 0);
}

TEST_F(MusicUpload, ARequestFullAfterThreeURLsSendsTheRestInAFollowUp) {
    Start();
    TMIMusic* song = AddSong("Noon", "Album", 5);
    ASSERT_NE(song, nullptr);
    MarkPropsUploaded(song);
    StartUpload(song);
    ASSERT_TRUE(Until([&] { return Status.Answered == 1; }));
    auto reqs = Peer.Requests(10);
    ASSERT_EQ(reqs.size(), 2u);
    // Five points split as 3 + 2. The last one sent is i = 4, hence size 3004 and type mp3, and
    // the song is counted as answered only after the second request.
    EXPECT_EQ(SentPoints(reqs[0]).size(), 3u);
    ASSERT_EQ(SentPoints(reqs[1]).size(), 2u);
    EXPECT_EQ(SentPoints(reqs[1])[1], "SongDownloadURL/mp3/http://127.0.0.1/4/Noon.mp3/3004");
    EXPECT_EQ(Count.Current(), 0);
    EXPECT_FALSE(song->NeedUpload(false));
}

TEST_F(MusicUpload, AnAnswerForADeletedSongOnlyLowersTheCount) {
    InstallLogCapture();
    Start();
    TMIMusic* song = AddSong("Gone", "", 1);
    ASSERT_NE(song, nullptr);
    // The key text is copied now because the song object is gone by the time the log is searched
    // for it.
    const std::string key = song->MIKeyText;
    StartUpload(song);
    ASSERT_EQ(Count.Current(), 1);
    Music()->DestroyMetaInfoInstance(song, false);
    // Status cannot be waited on here, as none of its counters moves for a deleted song; the count
    // falling from 1 to 0 is the sign that the answer was handled.
    ASSERT_TRUE(Until([&] { return Count.Current() == 0; }));
    EXPECT_TRUE(LogHas("MetaInfo(" + key + ") has been delete!<TMusicRegisterMIInfo.OnResponse>"));
    EXPECT_TRUE(
        LogHas("ProcessC finish kestrum item, afterdec:0!<TMusicRegisterMIInfo.OnResponse>"));
    EXPECT_EQ(Status.Answered + Status.SendFailed + Status.TimedOut, 0);
    // The song also had an unsent download point, which would have gone in a second request. One
    // request in the record shows that the chain stopped with the deletion.
    EXPECT_EQ(Peer.Count(10), 1u);
    EXPECT_EQ(Binding->RequestCount(), 0);
}

// Ends without an answer: each lowers the count once (from 3 to 2, never
// further) and moves no counter.
TEST_F(MusicUpload, UploadsThatCannotBeSentGiveBackTheirCountOnce) {
    // Start is not called in this test, so the second case needs no arranging: the binding is
    // there but has no running service to send through.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool markSent;
    } cases[] = {
        {"no binding: the request cannot be made", [&] { SetHostBinding(nullptr); }, false},
        {"no service: the send fails", [] {}, false},
        {"nothing left to send", [] {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case removes the binding, so each round puts it back before its own
        // arrangement. The case name is part of the song name, which gives each round a fresh song
        // with its own key.
        SetHostBinding(Binding.get());
        TMIMusic* song = AddSong(std::string("Song ") + c.name, "", 1);
        ASSERT_NE(song, nullptr);
        if (c.markSent) {
            MarkPropsUploaded(song);
            song->AttachedFiles[0]->DPList[0].Uploaded = true;
        }
        c.arrange();
        // The upload takes the count from 2 to 3 and the failure brings it back to 2. A second
        // give-back would leave 1, which a start at 0 might not show so plainly.
        Count = TRegionCount(5, 0, 2);
        StartUpload(song);
        // No waiting is needed: in these cases the unit is back by the time StartUpload returns.
        EXPECT_EQ(Count.Current(), 2);
        EXPECT_EQ(Binding->RequestCount(), 0);
    }
    EXPECT_EQ(Status.Answered + Status.SendFailed + Status.TimedOut, 0);
    EXPECT_EQ(Peer.Count(10), 0u);
}

TEST_F(MusicUpload, ARefusedSendCountsAFailureAndMarksNothing) {
    // The server address is emptied before Start, so the service runs but has nowhere to send.
    // Unlike the case without a service, this end arrives later and moves SendFailed.
    Cfg.KRSServerTalkCfg.ServerIP[0] = '\0';
    Start();
    TMIMusic* song = AddSong("Refused", "", 1);
    ASSERT_NE(song, nullptr);
    Count = TRegionCount(5, 0, 2);
    StartUpload(song);
    ASSERT_TRUE(Until([&] { return Status.SendFailed == 1; }));
    EXPECT_EQ(Count.Current(), 2);
    EXPECT_EQ(Status.Answered + Status.TimedOut, 0);
    EXPECT_TRUE(song->HasUnuploadedProps());
    EXPECT_EQ(Binding->RequestCount(), 0);
}

TEST_F(MusicUpload, ALostAnswerCountsATimeOutAndMarksNothing) {
    // The short timeout keeps the wait for the lost answer brief. It is set before Start, as is
    // the fault that drops the answer to request 10.
    Cfg.KRSServerTalkCfg.ServerTimeout = 2;
    Peer.AddFault(10, dgpeer::Fault::Drop);
    Start();
    TMIMusic* song = AddSong("Lost", "", 1);
    ASSERT_NE(song, nullptr);
    // Only the download point is unsent after this, so NeedUpload still answering true at the end
    // proves that the point was not marked by the time-out.
    MarkPropsUploaded(song);
    Count = TRegionCount(5, 0, 2);
    StartUpload(song);
    ASSERT_TRUE(Until([&] { return Status.TimedOut == 1; }));
    EXPECT_EQ(Count.Current(), 2);
    EXPECT_EQ(Status.Answered + Status.SendFailed, 0);
    EXPECT_TRUE(song->NeedUpload(false));
    EXPECT_EQ(Binding->RequestCount(), 0);
}

}  // namespace
}  // namespace qvtest
