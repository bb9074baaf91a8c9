// The DG server client against the loopback test peer: sign-on, resends and
// time-outs at driven ticks, packages, registrations, task answers, the
// upgrade notice, and what it refuses (foreign senders, mismatched answers,
// garbage, a full request list, a busy port).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGServerTalk.h"
#include "CDGUdpSocket.h"
#include "protocol/CMessage.h"
#include "CDGTestPeer.h"
#include "CDGBlockData.h"
#include "SocketTestSupport.h"
#include "asynch/CAsynchIOService.h"
#include "support/LoopbackPort.h"
#include "support/TestTiming.h"

using namespace sockettest;
using dgpeer::Bytes;
using dgpeer::Fault;

namespace {

struct SeedUpdate {
    Bytes key;
    uint32_t state;
    uint32_t dgrid;
};

// Records what the client tells the engine.
class CRecordingContext : public CDGServerTalkContext {
public:
    void UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey, uint32_t uiSyncStatus,
                                         uint32_t uiDGRID) override {
        updates.push_back({Bytes(pURLKey, pURLKey + 20), uiSyncStatus, uiDGRID});
    }
    void UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOld, uint32_t uiNew) override {
        moves.emplace_back(uiOld, uiNew);
    }
    void GetDownloadInfoRsp(uint32_t uiIndex, uint32_t uiSeq, CDGGetDownloadInfoRsp* p) override {
        infoAnswers.push_back({uiIndex, uiSeq, p->ErrorCode, p->DGRID, Bytes(p->DGI, p->DGI + 20),
                               p->DGResourceInfo.FileSizeB, p->DGResourceInfo.BlockCount,
                               p->DGResourceInfo.BlockCount > 0
                                   ? Bytes(p->DGResourceInfo.BlockSHA[0],
                                           p->DGResourceInfo.BlockSHA[0] + 20)
                                   : Bytes()});
    }
    void QueryURLsRsp(uint32_t uiIndex, uint32_t uiSeq, CDGQueryURLsRsp* p) override {
        std::vector<std::string> urls;
        for (uint32_t i = 0; i < p->URLList.GetCount(); ++i) urls.push_back(p->URLList.GetItem(i)->URL);
        urlAnswers.push_back({uiIndex, uiSeq, p->ErrorCode, p->URLGroupId, urls});
    }
    void UpgradeInfoCome() override { ++upgrades; }

    struct InfoAnswer {
        uint32_t index, seq, error, dgrid;
        Bytes dgi;
        uint32_t sizeB, blocks;
        Bytes firstBlockSha;
    };
    struct URLAnswer {
        uint32_t index, seq, error, group;
        std::vector<std::string> urls;
    };
    std::vector<SeedUpdate> updates;
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    std::vector<InfoAnswer> infoAnswers;
    std::vector<URLAnswer> urlAnswers;
    int upgrades = 0;
};

class CDGServerTalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        CMemoryManager* pm = CMemoryManager::Instance();
        m_nMsgPool = pm->CreatePool("DG Msg Pool", 300, 5012, nullptr, true, true);
        m_nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 64, 1024, nullptr, true, true);
        ASSERT_GT(m_nMsgPool, 0);
        ASSERT_GT(m_nPkgPool, 0);
        ASSERT_EQ(m_service.Open(1024), 0);
        ASSERT_EQ(m_service.Start(), 0);
        ASSERT_EQ(m_peer.Start(), 0);
        std::strcpy(m_cfg.ServerIP, "127.0.0.1");
        m_cfg.ServerPort = m_peer.Port();
        m_cfg.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        m_cfg.ServerTimeout = 6;
        m_cfg.ServerResendTimes = 3;
        m_cfg.ClientVersion = 7211;
        std::strcpy(m_cfg.ClientId, "QV-CLIENT-000042");
        m_cfg.ClientType = 3;
        m_cfg.InstallTime = 1700000000;
    }
    void TearDown() override {
        if (m_talk) {
            m_talk->Stop();
            m_talk->fini();
            m_talk.reset();
        }
        m_peer.Stop();
        m_service.Stop();
        Drain();
        CMemoryManager::Instance()->ReleasePool(m_nMsgPool);
        CMemoryManager::Instance()->ReleasePool(m_nPkgPool);
    }

    stServerTalkEnv_t Env() {
        stServerTalkEnv_t env;
        env.pService = &m_service;
        env.nEventPoolID = m_plumbing.PoolID();
        env.pQueue = m_plumbing.Queue();
        env.nMsgPoolID = m_nMsgPool;
        env.nPkgPoolID = m_nPkgPool;
        return env;
    }
    // Starts the client; the peer answers the first heartbeat per its script.
    void StartTalk() {
        m_talk = std::make_unique<CDGServerTalk>();
        ASSERT_EQ(m_talk->init(m_cfg, Env(), &m_ctx), 0);
        ASSERT_EQ(m_talk->Start(), 0);
    }
    // Hands the client received datagrams until `done` holds.
    template <class Pred>
    bool PumpUntil(Pred done) {
        while (!done()) {
            ACE_Message_Block* pmb = m_plumbing.Next();
            if (pmb == nullptr) return false;
            m_talk->processRecvEvent(EventOf(pmb));
            m_plumbing.Give(pmb);
        }
        return true;
    }
    // Hands over whatever has arrived, without waiting.
    void Drain() {
        while (ACE_Message_Block* pmb = m_plumbing.Next(0)) {
            if (m_talk) m_talk->processRecvEvent(EventOf(pmb));
            else CDGUdpSocket::GiveRecvBlock(SocketEventBlock(EventOf(pmb)), m_nMsgPool);
            m_plumbing.Give(pmb);
        }
    }
    // Signed on with a plain heartbeat answer.
    void StartSignedOn() {
        StartTalk();
        ASSERT_TRUE(PumpUntil([&] { return m_talk->IsConnected(); }));
    }
    void Tick(int n) {
        for (int i = 0; i < n; ++i) {
            Drain();
            m_talk->ProcessTimeUp();
        }
    }

    CLogCapture m_log;
    CEventPlumbing m_plumbing{256};
    int m_nMsgPool = -1;
    int m_nPkgPool = -1;
    kitholm::CAsynchIOService m_service;
    dgpeer::CDGTestPeer m_peer;
    stServiceProviderCfg_t m_cfg{};
    CRecordingContext m_ctx;
    std::unique_ptr<CDGServerTalk> m_talk;
};

TEST_F(CDGServerTalkTest, HeartBeatFromTheReceivePortAndOneSignOnWhenTheServerAsks) {
    m_peer.SetHeartBeatError(310);
    StartTalk();
    ASSERT_TRUE(m_peer.WaitFor(70, 1, kWaitMs));
    const dgpeer::Request hb = m_peer.Requests(70)[0];
    EXPECT_EQ(hb.fromPort, m_cfg.RecvUdpPort);
    EXPECT_EQ(hb.msg.field2, 121u);
    EXPECT_EQ(hb.msg.Text(1), "QV-CLIENT-000042");
    EXPECT_EQ(hb.msg.U32(4), m_cfg.RecvUdpPort);
    EXPECT_FALSE(hb.msg.Has(2));  // no update list items

    m_peer.SetHeartBeatError(0);
    ASSERT_TRUE(PumpUntil([&] { return !m_ctx.moves.empty(); }));
    EXPECT_EQ(m_ctx.moves, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
    ASSERT_TRUE(m_peer.WaitFor(60, 1, kWaitMs));
    const dgpeer::Message so = m_peer.Requests(60)[0].msg;
    EXPECT_EQ(so.U32(5), 210007211u);
    EXPECT_EQ(so.U32(6), 3u);
    EXPECT_EQ(so.U32(4), 1700000000u);
    EXPECT_EQ(so.Text(1), "QV-CLIENT-000042");
    ASSERT_TRUE(PumpUntil([&] { return m_talk->IsConnected(); }));
    EXPECT_EQ(m_peer.Count(60), 1u);
    EXPECT_EQ(m_talk->GetClientVersion(), 210007211u);
}

TEST_F(CDGServerTalkTest, AHeartBeatAnsweredZeroSignsOnWithoutASignOnAndSetsTheMinimumSize) {
    auto script = m_peer.GetScript();
    script.minFileSizeKB = 3072;
    m_peer.SetScript(script);
    StartSignedOn();
    EXPECT_EQ(m_talk->GetMinFileSizeReport(), 3145728u);
    EXPECT_EQ(m_log.Count("from 0 to 3145728"), 1u);
    // The same value again logs nothing; a huge one saturates.
    Tick(3);
    ASSERT_TRUE(m_peer.WaitFor(70, 2, kWaitMs));
    script.minFileSizeKB = 0xFFFFFFFFu;
    m_peer.SetScript(script);
    Tick(3);
    ASSERT_TRUE(m_peer.WaitFor(70, 3, kWaitMs));
    ASSERT_TRUE(PumpUntil([&] { return m_talk->GetMinFileSizeReport() == 0xFFFFFFFFu; }));
    EXPECT_EQ(m_log.Count("from 0 to 3145728"), 1u);
    EXPECT_EQ(m_peer.Count(60), 0u);
}

TEST_F(CDGServerTalkTest, ResendsAtTheirTicksAndTimesOutIntoAnEmptyAnswer) {
    StartSignedOn();
    for (int i = 0; i < 4; ++i) m_peer.AddFault(30, Fault::Drop);
    const uint8_t key[20] = {1, 2, 3};
    ASSERT_EQ(m_talk->GetDownloadInfo(7, 9, key), 0);
    ASSERT_TRUE(m_peer.WaitFor(30, 1, kWaitMs));
    // Timeout 6, three resends: resent after 6, 9 and 12 further ticks,
    // timed out 15 ticks after the third resend.
    const int resendAt[] = {6, 15, 27};
    int tick = 0;
    for (int n = 0; n < 3; ++n) {
        Tick(resendAt[n] - 1 - tick);
        tick = resendAt[n] - 1;
        EXPECT_EQ(m_log.Count("m_CmdOperationCode=30 "), size_t(n)) << "tick " << tick;
        Tick(1);
        ++tick;
        EXPECT_EQ(m_log.Count("m_CmdOperationCode=30 "), size_t(n + 1)) << "tick " << tick;
        ASSERT_TRUE(m_peer.WaitFor(30, size_t(n + 2), kWaitMs));
    }
    Tick(41 - tick);
    EXPECT_TRUE(m_ctx.infoAnswers.empty());
    Tick(1);
    ASSERT_EQ(m_ctx.infoAnswers.size(), 1u);
    EXPECT_EQ(m_ctx.infoAnswers[0].error, 1u);
    EXPECT_EQ(m_ctx.infoAnswers[0].index, 7u);
    EXPECT_EQ(m_ctx.infoAnswers[0].seq, 9u);
    EXPECT_EQ(m_ctx.infoAnswers[0].dgrid, 0u);
}

TEST_F(CDGServerTalkTest, ALongRequestLeavesAsPackagesAndIsResentWhole) {
    StartSignedOn();
    m_peer.AddFault(100, Fault::Drop);
    const std::string payload(2048, 'r');
    ASSERT_EQ(m_talk->SendGUIAppDefinedReqMsg(payload.data(), 2048), 0);
    ASSERT_TRUE(m_peer.WaitFor(100, 1, kWaitMs));
    const dgpeer::Request first = m_peer.Requests(100)[0];
    EXPECT_EQ(first.datagrams, 3u);
    EXPECT_EQ(first.msg.U32(2), 2048u);
    EXPECT_EQ(first.msg.Raw(1), Bytes(payload.begin(), payload.end()));
    Tick(6);
    ASSERT_TRUE(m_peer.WaitFor(100, 2, kWaitMs));
    const dgpeer::Request again = m_peer.Requests(100)[1];
    EXPECT_EQ(again.datagrams, 1u);
    EXPECT_EQ(again.msg.raw, first.msg.raw);
    // One byte more is refused without sending.
    const std::string tooLong(2049, 'x');
    EXPECT_EQ(m_talk->SendGUIAppDefinedReqMsg(tooLong.data(), 2049), -1);
}

// The program's two reports, built with the engine's TLV codec as the program
// builds them, reach the server as command-100 payloads it can decode.
TEST_F(CDGServerTalkTest, ApplicationReportsReachThePeerDecoded) {
    StartSignedOn();
    CMessage blacklist;
    ASSERT_EQ(blacklist.init(4096, nullptr), 0);
    const std::string key(40, 'A');
    blacklist.SetTagUIntValue(1, 1);
    blacklist.SetTagValue(2, 10, "qvdisk0001");
    blacklist.SetTagValue(3, 40, key.data());
    blacklist.SetTagValue(4, 8, "MI_Music");
    blacklist.SetTagValue(10, 4, "Song");
    blacklist.SetTagValue(11, 6, "Singer");
    blacklist.SetTagValue(20, 8, "song.mp3");
    blacklist.SetTagValue(21, 24, "http://mirror.test/a.mp3");
    ASSERT_EQ(m_talk->SendGUIAppDefinedReqMsg(blacklist.GetBuffer(), blacklist.GetLength()), 0);

    CMessage uninstall;
    ASSERT_EQ(uninstall.init(1024, nullptr), 0);
    uninstall.SetTagUIntValue(1, 2);
    uninstall.SetTagValue(2, 10, "qvdisk0001");
    ASSERT_EQ(m_talk->SendGUIAppDefinedReqMsg(uninstall.GetBuffer(), uninstall.GetLength()), 0);

    const char junk[] = "\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x07";
    ASSERT_EQ(m_talk->SendGUIAppDefinedReqMsg(junk, 12), 0);
    ASSERT_TRUE(m_peer.WaitFor(100, 3, kWaitMs));

    const std::vector<dgpeer::AppReport> reports = m_peer.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, 1u);
    EXPECT_EQ(reports[0].tags, (std::vector<uint32_t>{1, 2, 3, 4, 10, 11, 20, 21}));
    EXPECT_EQ(reports[0].clientId, "qvdisk0001");
    EXPECT_EQ(reports[0].miKey, key);
    EXPECT_EQ(reports[0].defineId, "MI_Music");
    EXPECT_EQ(reports[0].keys.at(0), "Song");
    EXPECT_EQ(reports[0].keys.at(1), "Singer");
    EXPECT_EQ(reports[0].fileName, "song.mp3");
    EXPECT_EQ(reports[0].url, "http://mirror.test/a.mp3");
    EXPECT_EQ(reports[1].kind, 2u);
    EXPECT_EQ(reports[1].clientId, "qvdisk0001");
    EXPECT_EQ(m_peer.UndecodedReports(), 1u);
}

class CSeedFixture {
public:
    CSeedFixture(const char* url, const char* finalURL, const char* refURL) : m_seed(&m_header, nullptr) {
        m_header.m_URLKey[0] = 0xAB;
        m_header.m_URLKey[19] = 0xCD;
        std::strcpy(m_header.m_TargetFileName, "song.mp3");
        std::strcpy(m_seed.m_URL, url);
        std::strcpy(m_seed.m_FinalURL, finalURL);
        std::strcpy(m_seed.m_RefURL, refURL);
        m_seed.m_DGI[0] = 0x5A;
        m_seed.CreateBlockData(300000);  // three blocks of 131,072
        for (uint32_t i = 0; i < m_seed.GetBlockCount(); ++i) m_seed.GetBlockData(i)->m_SHA[0] = uint8_t(i + 1);
    }
    Bytes Key() const { return Bytes(m_header.m_URLKey, m_header.m_URLKey + 20); }
    CDGISeedHeaderInfo m_header;
    CDGISeedInfo m_seed;
};

TEST_F(CDGServerTalkTest, AFinishedDownloadRegistersItsDGIThenItsURLs) {
    StartSignedOn();
    CSeedFixture f("http://user:secret@example.test/a.mp3", "http://cdn.example.test/a.mp3",
                   "http://example.test/");
    ASSERT_EQ(m_talk->RegisterDGI(&f.m_seed), 0);
    ASSERT_TRUE(PumpUntil([&] { return m_ctx.updates.size() == 1; }));
    const dgpeer::Message reg = m_peer.Requests(10)[0].msg;
    EXPECT_EQ(reg.Raw(1)[0], 0x5A);
    EXPECT_EQ(reg.Text(2), "song.mp3");
    EXPECT_EQ(reg.U32(3), 0u);
    EXPECT_EQ(reg.U32(4), 300000u);
    EXPECT_EQ(reg.U32(5), 3u);
    EXPECT_EQ(reg.Raw(8)[0], 3);  // third block hash under tag 6 + 2
    EXPECT_EQ(m_ctx.updates[0].key, f.Key());
    EXPECT_EQ(m_ctx.updates[0].state, 1u);
    EXPECT_EQ(m_ctx.updates[0].dgrid, 77u);

    f.m_header.m_DGRID = 77;
    ASSERT_EQ(m_talk->RegisterURLMapping(&f.m_seed), 0);
    ASSERT_TRUE(m_peer.WaitFor(20, 2, kWaitMs));
    ASSERT_TRUE(PumpUntil([&] { return m_ctx.updates.size() == 2; }));
    const auto maps = m_peer.Requests(20);
    EXPECT_EQ(maps[0].msg.U32(5), 2u);
    EXPECT_EQ(maps[0].msg.Text(3), "http://cdn.example.test/a.mp3");
    EXPECT_FALSE(maps[0].msg.Has(6));
    EXPECT_EQ(maps[1].msg.U32(5), 1u);
    // The login stays on this machine.
    EXPECT_EQ(maps[1].msg.Text(3), "http://example.test/a.mp3");
    EXPECT_EQ(maps[1].msg.Text(6), "http://example.test/");
    EXPECT_EQ(maps[1].msg.U32(1), 77u);
    EXPECT_FALSE(m_log.Contains("secret"));
    EXPECT_EQ(m_ctx.updates[1].state, 2u);
    // The answer to the second request is ignored.
    ASSERT_TRUE(PumpUntil([&] { return m_log.Contains("ignore the resposne"); }));
    EXPECT_EQ(m_ctx.updates.size(), 2u);
}

TEST_F(CDGServerTalkTest, URLMappingAnswersSetTheRegistrationState) {
    StartSignedOn();
    struct Case {
        uint32_t error, state, dgrid;
    } cases[] = {{0, 2, 77}, {200, 2, 77}, {201, 1, 0}, {202, 0, 77}, {999, 1, 77}};
    CSeedFixture f("http://example.test/b.mp3", "", "");
    f.m_header.m_DGRID = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto script = m_peer.GetScript();
        script.urlMappingError = c.error;
        m_peer.SetScript(script);
        m_ctx.updates.clear();
        ASSERT_EQ(m_talk->RegisterURLMapping(&f.m_seed), 0);
        ASSERT_TRUE(PumpUntil([&] { return !m_ctx.updates.empty(); }));
        EXPECT_EQ(m_ctx.updates[0].state, c.state);
        EXPECT_EQ(m_ctx.updates[0].dgrid, c.dgrid);
    }
    // A seed not of type 0 is not registered at all.
    f.m_header.m_SeedType = 1;
    const size_t before = m_peer.Count(10);
    EXPECT_EQ(m_talk->RegisterDGI(&f.m_seed), 0);
    EXPECT_EQ(m_talk->GetRequestCount(), 0u);
    EXPECT_EQ(m_peer.Count(10), before);
}

TEST_F(CDGServerTalkTest, AnUpgradeOfferRaisesTheEventAndIsReadBack) {
    m_peer.SetHeartBeatError(310);
    auto script = m_peer.GetScript();
    script.signOnError = 5;
    script.upgradeType = 2;
    script.upgradeVersion = 210001234;
    script.upgradeURL = "http://127.0.0.1/up.exe";
    script.upgradePackage = "up.exe";
    m_peer.SetScript(script);
    StartTalk();
    ASSERT_TRUE(PumpUntil([&] { return m_ctx.upgrades == 1; }));
    EXPECT_FALSE(m_talk->IsConnected());
    stAutoUpgradeInfo_t info{};
    info.eUpgradeMode = 7;
    m_talk->GetUpgradeInfo(&info);
    EXPECT_STREQ(info.sVersion, "210001234");
    EXPECT_STREQ(info.sDownloadURL, "http://127.0.0.1/up.exe");
    EXPECT_STREQ(info.sPackageName, "up.exe");
    EXPECT_EQ(info.eUpgradeMode, 1u);
}

TEST_F(CDGServerTalkTest, TaskAnswersCarryTheCatalogueAndTheURLs) {
    StartSignedOn();
    Bytes content(300000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    const Bytes key(20, 0x11);
    m_peer.AddFile(key, {"a.mp3", content, 4242});
    auto script = m_peer.GetScript();
    script.queryURLs = {"http://127.0.0.1/1.mp3", "http://127.0.0.1/2.mp3"};
    m_peer.SetScript(script);

    ASSERT_EQ(m_talk->GetDownloadInfo(3, 8, key.data()), 0);
    ASSERT_EQ(m_talk->QueryURLs(3, 8, 4242, 7, 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return !m_ctx.infoAnswers.empty() && !m_ctx.urlAnswers.empty(); }));
    const auto& info = m_ctx.infoAnswers[0];
    const std::vector<Bytes> hashes = dgpeer::CDGTestPeer::BlockHashes(content);
    Bytes all;
    for (const Bytes& h : hashes) all.insert(all.end(), h.begin(), h.end());
    EXPECT_EQ(info.error, 0u);
    EXPECT_EQ(info.dgrid, 4242u);
    EXPECT_EQ(info.sizeB, 300000u);
    EXPECT_EQ(info.blocks, 3u);
    EXPECT_EQ(info.firstBlockSha, hashes[0]);
    EXPECT_EQ(info.dgi, dgpeer::CDGTestPeer::Sha1(all));
    const dgpeer::Message q = m_peer.Requests(40)[0].msg;
    EXPECT_EQ(q.U32(1), 4242u);
    EXPECT_EQ(q.U32(2), 7u);
    EXPECT_EQ(m_ctx.urlAnswers[0].urls, script.queryURLs);
    EXPECT_EQ(m_ctx.urlAnswers[0].group, 5u);
}

TEST_F(CDGServerTalkTest, AnswersThatDoNotFitArePassedOverAndTheTaskStillHearsOfItsRequest) {
    m_cfg.ServerResendTimes = 0;
    StartSignedOn();
    const struct {
        Fault fault;
        const char* log;
    } cases[] = {
        {Fault::WrongField4, "is not equal pResponseHeader"},
        {Fault::WrongCommand, "is not equal pResponseHeader"},
        {Fault::WrongRequestId, "can't find request packet by requestid"},
        {Fault::WrongSourcePort, "is not from the server"},
        {Fault::Garbage, "Parsing CDGMessage error"},
        {Fault::Duplicate, "can't find request packet by requestid"},
    };
    const uint8_t key[20] = {9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        m_ctx.infoAnswers.clear();
        const size_t before = m_log.Count(c.log);
        m_peer.AddFault(30, c.fault);
        const uint32_t uiRequestID = m_talk->PeekNextRequestID();
        ASSERT_EQ(m_talk->GetDownloadInfo(1, 1, key), 0);
        if (c.fault == Fault::Duplicate) {
            // The first copy answers; the second finds nothing pending.
            const std::string line = std::string(c.log) + "=" + std::to_string(uiRequestID) + "<";
            ASSERT_TRUE(PumpUntil([&] { return m_log.Contains(line); }));
            EXPECT_EQ(m_ctx.infoAnswers.size(), 1u);
            continue;
        }
        // A stranger's datagram makes no event (the socket drops it): only its line tells.
        if (c.fault == Fault::WrongSourcePort)
            ASSERT_TRUE(qvtest::WaitUntil([&] { return m_log.Count(c.log) > before; }));
        else
            ASSERT_TRUE(PumpUntil([&] { return m_log.Count(c.log) > before; }));
        EXPECT_TRUE(m_ctx.infoAnswers.empty());
        Tick(6);
        ASSERT_EQ(m_ctx.infoAnswers.size(), 1u);
        EXPECT_EQ(m_ctx.infoAnswers[0].error, 1u);
    }
}

TEST_F(CDGServerTalkTest, AHeldAnswerArrivingLateStillAnswersItsRequest) {
    StartSignedOn();
    m_peer.AddFault(40, Fault::Hold);
    m_peer.AddFault(40, Fault::Hold);
    ASSERT_EQ(m_talk->QueryURLs(1, 1, 5, 7, 0), 0);
    ASSERT_EQ(m_talk->QueryURLs(2, 2, 5, 7, 0), 0);
    ASSERT_TRUE(m_peer.WaitFor(40, 2, kWaitMs));
    m_peer.ReleaseHeld();  // arrive in reverse order
    ASSERT_TRUE(PumpUntil([&] { return m_ctx.urlAnswers.size() == 2; }));
    EXPECT_EQ(m_ctx.urlAnswers[0].index, 2u);
    EXPECT_EQ(m_ctx.urlAnswers[1].index, 1u);
}

TEST_F(CDGServerTalkTest, AFullRequestListRefusesInsteadOfSending) {
    StartSignedOn();
    for (int i = 0; i < 300; ++i) m_peer.AddFault(40, Fault::Drop);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(m_talk->QueryURLs(1, 1, 5, 7, 0), 0) << i;
    EXPECT_EQ(m_talk->QueryURLs(1, 1, 5, 7, 0), -1);
    EXPECT_TRUE(m_log.Contains("(ST) m_RequestMsgList is FULL<CDGServerTalk::PutRequestMsgToList>"));
    ASSERT_TRUE(m_peer.WaitFor(40, 256, kWaitMs));
    EXPECT_EQ(m_talk->GetRequestCount(), 256u);
    EXPECT_EQ(m_peer.Count(40), 256u);
}

TEST_F(CDGServerTalkTest, AnUnansweredHeartBeatLeavesTheListEvenWithAShortTimeout) {
    m_cfg.ServerTimeout = 1;
    m_peer.AddFault(70, Fault::Drop);
    StartTalk();
    ASSERT_TRUE(m_peer.WaitFor(70, 1, kWaitMs));
    EXPECT_EQ(m_talk->GetRequestCount(), 1u);
    Tick(1);
    EXPECT_EQ(m_talk->GetRequestCount(), 0u);
}

TEST_F(CDGServerTalkTest, RefusesRequestsUntilSignedOnAndWhenSwitchedOff) {
    m_peer.AddFault(70, Fault::Drop);
    StartTalk();
    const uint8_t key[20] = {};
    EXPECT_EQ(m_talk->GetDownloadInfo(1, 1, key), -1);
    EXPECT_EQ(m_talk->QueryURLs(1, 1, 1, 1, 1), -1);
    EXPECT_EQ(m_talk->SendGUIAppDefinedReqMsg("x", 1), -1);
    EXPECT_EQ(m_talk->GetRequestCount(), 1u);  // the heartbeat only
    m_talk->Stop();
    m_talk->fini();

    m_cfg.ServerIP[0] = '\0';
    m_talk = std::make_unique<CDGServerTalk>();
    ASSERT_EQ(m_talk->init(m_cfg, Env(), &m_ctx), 0);
    EXPECT_EQ(m_talk->Start(), 0);
    EXPECT_EQ(m_talk->GetState(), CDGServerTalk::STATE_STOPPED);
    EXPECT_FALSE(m_talk->IsConnected());
    EXPECT_EQ(m_talk->GetDownloadInfo(1, 1, key), -1);
}

TEST_F(CDGServerTalkTest, ABusyReceivePortFailsTheStart) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_cfg.RecvUdpPort = ntohs(a.sin_port);
    m_talk = std::make_unique<CDGServerTalk>();
    ASSERT_EQ(m_talk->init(m_cfg, Env(), &m_ctx), 0);
    EXPECT_EQ(m_talk->Start(), -1);
    EXPECT_TRUE(m_log.Contains("(ST) Can not open local address for UDP receiving"));
    ::close(fd);
}

TEST_F(CDGServerTalkTest, StopSignsOffWhenSignedOn) {
    StartSignedOn();
    m_talk->Stop();
    ASSERT_TRUE(m_peer.WaitFor(80, 1, kWaitMs));
    EXPECT_EQ(m_peer.Requests(80)[0].msg.Text(1), "QV-CLIENT-000042");
}

}  // namespace
