// The upload queue over the real engine and the metadata test peer: which
// songs go and when, five at most in flight, nothing while the server cannot
// be reached, and a song whose upload ended may go again.

#include <memory>
#include <string>

#include "KRSPeerFixture.h"
#include "quaverly/engineclient/LogCapture.h"
#include "quaverly/metadata/MetadataFixture.h"
#include "quaverly/navigation/TKRSServerTalk.h"

namespace qvtest {
namespace {

// Lets a TKRSServerTalk queue pick songs from a TMetaInfoManager and upload them through the
// engine to the recording peer. Registering a song puts its key in the queue, so a test makes the
// queue before it adds songs, and waits for the server connection first if anything is to be sent.
// Each ProcessOnIdle call takes at most one key and returns the running totals, so tests drive the
// queue by hand, call by call, and wait for InFlight to fall in between.
class UploadQueue : public KRSPeerEnv {
protected:
    void SetUp() override {
        KRSPeerEnv::SetUp();
        ASSERT_TRUE(m_StoreDir.ok());
        m_Settings.Folder0 = m_StoreDir / "songs";
        m_Host.Binding = Binding.get();
        Manager = std::make_unique<TMetaInfoManager>(m_StoreDir.path(), &m_Host, &m_Settings);
        ASSERT_TRUE(Manager->InitAllMetaInfoDefines());
        InstallLogCapture();
    }
    void TearDown() override {
        // The queue was built on plain pointers to Manager and Binding, so it goes first, while
        // both still exist.
        Queue.reset();
        RemoveLogCapture();
        KRSPeerEnv::TearDown();
        Manager.reset();
    }
    void StartConnected() {
        Start();
        // Start alone does not mean that the server is reached. Without this wait ProcessOnIdle
        // could find it unreachable and start nothing.
        TKRSSvrStatusEvent listener(Binding.get());
        ASSERT_TRUE(Until([&] { return listener.IsSvrConnected(); }));
    }
    void MakeQueue() { Queue = std::make_unique<TKRSServerTalk>(Manager.get(), false, Binding.get()); }
    TMetaInfoDefine* Music() { return Manager->GetMetaInfoDefine("MI_Music"); }
    // Registered (and so queued) with its two names only.
    TMetaInfo* AddSong(const std::string& ASong) {
        TMIKey key{};
        if (!Music()->CalcMIKeyFromValues({ASong, "Singer"}, key)) return nullptr;
        return Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=Singer"});
    }

    std::unique_ptr<TMetaInfoManager> Manager;
    std::unique_ptr<TKRSServerTalk> Queue;

private:
    TempDir m_StoreDir;
    TTestHost m_Host;
    TTestSettings m_Settings;
};

TEST_F(UploadQueue, ASongRegisteredTwiceGoesOnceAndAgainWhenItGainsADownloadPoint) {
    StartConnected();
    MakeQueue();
    TMetaInfo* song = AddSong("Morning");
    ASSERT_NE(song, nullptr);
    EXPECT_TRUE(LogHas("ProcessE new metainfo with key:" + song->GetMIKeyText() +
                       " item need process!<TKRSMIManagerContext.AfterMetaInfoRegister>"));
    // Registration has already queued this key. Inserting it again leaves the length at 1, so the
    // song is not sent twice.
    Queue->InsertMetaInfo(song->MIKey);
    EXPECT_EQ(Queue->QueueLength(), 1);

    TKRSUploadStatus status = Queue->ProcessOnIdle();
    EXPECT_TRUE(status.ServerReachable);
    EXPECT_EQ(status.Started, 1);
    EXPECT_EQ(status.InFlight, 1);
    EXPECT_EQ(status.QueueLength, 0);
    EXPECT_TRUE(song->Uploading);
    ASSERT_TRUE(Until([&] { return Queue->InFlight() == 0; }));
    // The queue is empty by now, so this call starts nothing; it is made for its fresh totals.
    status = Queue->ProcessOnIdle();
    EXPECT_EQ(status.Answered, 1);
    EXPECT_FALSE(song->Uploading);
    EXPECT_EQ(Peer.Count(10), 1u);

    // A new download point whose check ended: the song goes again.
    TMIAttachFileDPInfo dp;
    dp.URL = "http://127.0.0.1/1/Morning.mp3";
    song->AddAttachedFile("SongDownloadURL")->AddDP(dp);
    Manager->NotifyMIDPCheckFinished(song, "SongDownloadURL");
    EXPECT_EQ(Queue->QueueLength(), 1);
    // Started is a total over the life of the queue: one for the first upload and one for this.
    EXPECT_EQ(Queue->ProcessOnIdle().Started, 2);
    ASSERT_TRUE(Until([&] { return Queue->InFlight() == 0; }));
    EXPECT_EQ(Queue->ProcessOnIdle().Answered, 2);
    // The names were marked by the first upload, so the second needs just one request, for the new
    // point: 1 + 1 = 2.
    EXPECT_EQ(Peer.Count(10), 2u);
    EXPECT_TRUE(song->GetAttachedFile("SongDownloadURL")->IsDPUploaded(dp.URL));
}

TEST_F(UploadQueue, WithoutTheServerTheQueueKeepsItsKeys) {
    // The engine's metadata-server client never started: no server.
    MakeQueue();
    ASSERT_NE(AddSong("One"), nullptr);
    ASSERT_NE(AddSong("Two"), nullptr);
    // With no server the call leaves both keys where they are, ready for a later call, instead of
    // taking one and failing it.
    const TKRSUploadStatus status = Queue->ProcessOnIdle();
    EXPECT_FALSE(status.ServerReachable);
    EXPECT_EQ(status.Started, 0);
    EXPECT_EQ(Queue->QueueLength(), 2);
    EXPECT_EQ(Peer.Count(10), 0u);
}

TEST_F(UploadQueue, FiveInFlightStartNoSixthAndTheQueueMayGoBeforeTheirAnswers) {
    // One fault for each of the five requests that will go out: none gets its answer, so all five
    // stay in flight while the queue is tried again.
    for (int i = 0; i < 5; ++i) Peer.AddFault(10, dgpeer::Fault::Drop);
    StartConnected();
    MakeQueue();
    for (int i = 0; i < 7; ++i) ASSERT_NE(AddSong("Song" + std::to_string(i)), nullptr);
    TKRSUploadStatus status;
    // Five calls start one song each; the sixth finds five in flight and takes no key. Of seven
    // songs, 7 - 5 = 2 remain queued.
    for (int i = 0; i < 6; ++i) status = Queue->ProcessOnIdle();
    EXPECT_EQ(status.Started, 5);
    EXPECT_EQ(status.InFlight, 5);
    EXPECT_EQ(status.QueueLength, 2);
    // The requests still in flight end after the queue is gone (under the
    // sanitizer: without touching it).
    Queue.reset();
    // The binding keeps its own count of requests, which can still be read now that the queue's
    // InFlight is gone.
    ASSERT_TRUE(Until([&] { return Binding->RequestCount() == 0; }));
}

TEST_F(UploadQueue, SongsUploadingOrGoneGiveTheirPlaceBackAtOnce) {
    StartConnected();
    MakeQueue();
    TMetaInfo* busy = AddSong("Busy");
    TMetaInfo* gone = AddSong("Gone");
    ASSERT_TRUE(busy && gone);
    // Set by hand to look like an upload under way; the key itself is still in the queue.
    busy->Uploading = true;
    const std::string goneKey = gone->GetMIKeyText();
    // The song goes but its key stays queued, so the queue has to cope with a key that finds
    // nothing. The key text was copied beforehand for the log check.
    Music()->DestroyMetaInfoInstance(gone, true);

    TKRSUploadStatus status = Queue->ProcessOnIdle();
    // A key that is taken counts as started even if nothing is sent, but its place in flight is
    // back before the call returns. Keys leave in the order they came: Busy in this call, Gone in
    // the next.
    EXPECT_EQ(status.Started, 1);
    EXPECT_EQ(status.InFlight, 0);
    EXPECT_TRUE(LogHas("MetaInfo is processing upload now, so bypass for MIKey:" + busy->GetMIKeyText() +
                       "!<TKRSServerTalk.ProcessMetaInfoUpload>"));
    status = Queue->ProcessOnIdle();
    EXPECT_EQ(status.Started, 2);
    EXPECT_EQ(status.InFlight, 0);
    EXPECT_TRUE(LogHas("FMetaInfoManager cannot find MetaInfo by MIKey:" + goneKey +
                       "!<TKRSServerTalk.ProcessMetaInfoUpload>"));
    EXPECT_EQ(Peer.Count(10), 0u);
}

}  // namespace
}  // namespace qvtest
