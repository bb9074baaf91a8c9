#include "CDGPieceManager.h"
#include "CDGSeedRegistrar.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CDGBlockData.h"
#include "CDGFileConnection.h"
#include "CDGFileHandle.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "log/CLogger.h"
#include "CDGPieceDataBuffer.h"
#include "CDGWriteDataThread.h"
#include "memory/CMemoryManager.h"
#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "protocol/CDGResourceInfo.h"
#include "platform/CodePage.h"
#include "support/GbkNames.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "support/ThreadState.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const uint32_t kSize = 3 * 1024 * 1024;  // 24 blocks of 4 pieces
const uint32_t kPieces = 96;
const char kGbkName[] = "\xb8\xe8.mp3";  // "歌.mp3" in GBK
const char kUtf8Name[] = "\xe6\xad\x8c.mp3";

Bytes MakeContent(uint32_t n) {
    Bytes b(n);
    std::mt19937 gen(12345);
    for (auto& c : b) c = uint8_t(gen());
    return b;
}

Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Event {
    uint32_t uiCode = 0, uiID = 0, uiSeq = 0;
    std::string sURL;
};

class PieceManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        m_nPool = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", 64, sizeof(stEventElement_t), nullptr, true, true);
        ASSERT_GT(m_nPool, 0);
        content = MakeContent(kSize);
        StartManager();
    }
    void TearDown() override {
        pm.reset();
        ACE_Message_Block* pmb = nullptr;
        while (TakeHeadWithin(&queue, &pmb, 0) == 0) Give(pmb);
        CMemoryManager::Instance()->ReleasePool(m_nPool);
    }

    void StartManager() {
        pm = std::make_unique<CDGPieceManager>();
        ASSERT_EQ(pm->Init(SeedDir().c_str(), m_nPool, &queue), 0);
        ASSERT_EQ(pm->Start(), 0);
    }
    void RestartManager() {
        pm->Stop();
        pm.reset();
        StartManager();
    }

    std::string SeedDir() const { return dir.path() + "/Seed"; }
    std::string OutDir() const { return dir.path() + "/out"; }
    fs::path FinalPath() const { return fs::path(OutDir()) / kUtf8Name; }
    fs::path TempPath() const { return fs::path(OutDir()) / (std::string(kUtf8Name) + ".dg!"); }
    fs::path SeedPath() const { return fs::path(SeedDir()) / (std::string(kUtf8Name) + ".dgi"); }
    fs::path MacPath() const { return fs::path(SeedDir()) / (std::string(kUtf8Name) + ".mac"); }
    // The seed of a download whose name another URL's seed holds: the
    // target name, a dot and the first 8 hex digits of its URL key.
    fs::path OwnSeedPath(const stTaskInfo_t& ti, const char* szExt) const {
        char szHex[9];
        const uint8_t* k = ti.stBasicProfile.ucOriginalURLKey;
        std::snprintf(szHex, sizeof(szHex), "%02x%02x%02x%02x", k[0], k[1], k[2], k[3]);
        return fs::path(SeedDir()) / (std::string(kUtf8Name) + "." + szHex + szExt);
    }

    std::unique_ptr<stTaskInfo_t> TaskInfo(const std::string& url, int32_t status = 0,
                                           const char* szName = kGbkName,
                                           const std::string& path = std::string()) {
        auto p = std::make_unique<stTaskInfo_t>();
        std::memset(p.get(), 0, sizeof(stTaskInfo_t));
        stTaskBasicProfile_t& b = p->stBasicProfile;
        b.nTaskID = 3;
        b.uiTaskSeq = 7;
        std::strncpy(b.sOriginalURL, url.c_str(), sizeof(b.sOriginalURL) - 1);
        SHA1Digest(url.data(), url.size(), b.ucOriginalURLKey);
        std::strncpy(b.sTargetFilePath, (path.empty() ? OutDir() : path).c_str(), 256);
        std::strncpy(b.sTargetFileName, szName, 198);
        b.uiFileSizeB = kSize;
        b.eDownloadStatus = status;
        return p;
    }

    // The server's digests of the content: a block's is the SHA-1 of its
    // pieces' SHA-1s.
    CDGResourceInfo ServerDigests() const {
        CDGResourceInfo res;
        res.FileSizeB = kSize;
        res.BlockCount = 24;
        for (uint32_t b = 0; b < 24; ++b) {
            uint8_t digests[4 * 20];
            for (uint32_t p = 0; p < 4; ++p)
                SHA1Digest(content.data() + b * 131072 + p * 32768, 32768, digests + p * 20);
            SHA1Digest(digests, sizeof(digests), res.BlockSHA[b]);
        }
        return res;
    }
    void Fill(CDGPieceData* p, bool bCorrupt = false) {
        std::memcpy(p->MutableData(), content.data() + p->m_uiOffset, p->m_uiLength);
        if (bCorrupt) p->MutableData()[0] ^= 0xFF;
    }

    void Give(ACE_Message_Block* pmb) {
        stEventElement_t* e = EventOf(pmb);
        if (e && e->uiEventCode == ET_BLOCK_INVALID) FreeEventData(e->pData);
        GiveEventElement(pmb, m_nPool);
    }

    // The next event from the piece manager, or code 0 after 30 s.
    Event NextEvent(unsigned msec = 30000) {
        Event ev;
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&queue, &pmb, msec) != 0) return ev;
        stEventElement_t* e = EventOf(pmb);
        ev.uiCode = e->uiEventCode;
        ev.uiID = e->uiID;
        ev.uiSeq = e->uiSeq;
        if (e->uiEventCode == ET_BLOCK_INVALID && e->pData != nullptr)
            ev.sURL = static_cast<stPieceInvalidInfo_t*>(e->pData)->sURL;
        Give(pmb);
        return ev;
    }

    // Finished pieces as the seed file on disk records them.
    std::set<uint32_t> FinishedOnDisk() {
        std::set<uint32_t> done;
        CDGISeedHeaderInfo header(SeedDir());
        header.SetTargetFileName(kGbkName);
        CDGISeedInfo seed(&header, nullptr);
        if (seed.ReadFromFile() != 0) return done;
        for (uint32_t b = 0; b < seed.GetBlockCount(); ++b)
            for (uint32_t p = 0; p < seed.GetBlockData(b)->GetPieceCount(); ++p)
                if (seed.GetBlockData(b)->IsPieceFinished(p))
                    done.insert(seed.ToGlobalPieceId(b, p));
        return done;
    }

    template <class Pred>
    bool WaitFor(Pred pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static uint32_t Global(const CDGPieceData* p) { return p->m_uiBlockID * 4 + p->m_uiPieceID; }

    qvtest::TempDir dir;
    int m_nPool = -1;
    DGMessageQueue queue;
    std::unique_ptr<CDGPieceManager> pm;
    Bytes content;
    CDGLogicConnection conn;
};

}  // namespace

TEST_F(PieceManagerFixture, PiecesInAnyOrderGiveTheFileUnderItsUtf8Name) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    EXPECT_TRUE(fs::exists(TempPath()));
    EXPECT_EQ(fs::file_size(TempPath()), kSize);
    std::mt19937 gen(7);
    uint32_t uiHanded = 0;
    for (;;) {
        std::vector<CDGPieceData*> batch;
        for (int i = 0; i < 17; ++i)
            if (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) batch.push_back(p);
        if (batch.empty()) break;
        uiHanded += uint32_t(batch.size());
        std::shuffle(batch.begin(), batch.end(), gen);
        for (CDGPieceData* p : batch) {
            Fill(p);
            ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
        }
    }
    EXPECT_EQ(uiHanded, kPieces);
    Event ev = NextEvent();
    ASSERT_EQ(ev.uiCode, uint32_t(ET_FILE_FINISH));
    EXPECT_EQ(ev.uiID, 3u);
    EXPECT_EQ(ev.uiSeq, 7u);
    EXPECT_EQ(ReadAll(FinalPath()), content);
    EXPECT_FALSE(fs::exists(TempPath()));
    EXPECT_FALSE(fs::exists(MacPath()));
    ASSERT_TRUE(fs::exists(SeedPath()));
    EXPECT_TRUE(fc->IsFinished());
    EXPECT_EQ(FinishedOnDisk().size(), kPieces);
    char szName[600];
    ASSERT_EQ(
        pm->GetTargetFileFullName(ti->stBasicProfile.ucOriginalURLKey, szName, sizeof(szName)), 0);
    EXPECT_EQ(std::string(szName), OutDir() + "/" + kGbkName);

    // Finished seeds stay: found again at start, enumerated once, and they
    // carry the program's added information.
    fc.reset();
    RestartManager();
    const uint8_t* key = ti->stBasicProfile.ucOriginalURLKey;
    const uint8_t added[] = {'m', 'e', 't', 'a'};
    ASSERT_EQ(pm->WriteAddedInfoToSeedFile(key, added, sizeof(added)), 0);
    stDGISeedFileHeaderInfo info;
    uint8_t buf[16];
    uint32_t len = 99;
    EXPECT_EQ(pm->FindFinishedSeedFileInfo(&info, buf, sizeof(buf), &len), -1);
    ASSERT_EQ(pm->OpenFinishedSeedFileEnum(), 0);
    ASSERT_EQ(pm->FindFinishedSeedFileInfo(&info, buf, sizeof(buf), &len), 0);
    EXPECT_STREQ(info.sTargetFileName, kGbkName);
    EXPECT_EQ(std::memcmp(info.URLKey, key, 20), 0);
    ASSERT_EQ(len, sizeof(added));
    EXPECT_EQ(std::memcmp(buf, added, len), 0);
    EXPECT_EQ(pm->FindFinishedSeedFileInfo(&info, buf, sizeof(buf), &len), -1);
    pm->CloseFinishedSeedFileEnum();
    // A finished seed whose file is gone is removed at start.
    fs::remove(FinalPath());
    RestartManager();
    EXPECT_EQ(pm->GetSeedHeaderCount(), 0u);
    EXPECT_FALSE(fs::exists(SeedPath()));
}

// A target folder and name holding a character whose second byte is '\' or
// '|': the file is made in that folder under that name; a stray lead byte
// hides no separator from the name check.
TEST_F(PieceManagerFixture, TargetFoldersAndNamesWithASeparatorAsSecondByteStayWhole) {
    int n = 0;
    for (const std::string& name : qvtest::SecondByteSeparatorNames()) {
        const std::string u = kitholm::GbkToUtf8(name);
        SCOPED_TRACE(u);
        const std::string file = name + ".mp3";
        auto ti = TaskInfo("http://example.com/" + std::to_string(++n) + ".mp3", 0, file.c_str(),
                           OutDir() + "/" + name);
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
        EXPECT_TRUE(fs::exists(fs::path(OutDir()) / u / (u + ".mp3.dg!")));
        char szName[600];
        ASSERT_EQ(pm->GetTargetFileFullName(ti->stBasicProfile.ucOriginalURLKey, szName,
                                            sizeof(szName)),
                  0);
        EXPECT_EQ(std::string(szName), OutDir() + "/" + name + "/" + file);
    }
    auto stray = TaskInfo("http://example.com/stray.mp3", 0, "\x81/x.mp3");
    EXPECT_EQ(pm->CreateFileConnection(stray.get()), nullptr);
}

TEST_F(PieceManagerFixture, DownloadWithoutSizeIsOneStreamOfPieces) {
    auto ti = TaskInfo("http://example.com/stream.mp3");
    ti->stBasicProfile.uiFileSizeB = 0;
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGPieceData* p0 = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(p0->m_uiOffset, 0u);
    EXPECT_EQ(p0->m_uiLength, 32768u);
    EXPECT_EQ(fc->GetPieceDataForDownload(&conn), nullptr);  // one piece at a time
    Fill(p0);
    ASSERT_EQ(fc->DownloadPieceDataCompleted(p0, &conn), 0);
    conn.m_nLastPieceID = 0;
    CDGPieceData* p1 = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->m_uiOffset, 32768u);
    p1->m_uiLength = 1000;  // the body ended here
    p1->m_bLastPiece = true;
    Fill(p1);
    ASSERT_EQ(fc->DownloadPieceDataCompleted(p1, &conn), 0);
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    Bytes got = ReadAll(FinalPath());
    ASSERT_EQ(got.size(), 33768u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
    EXPECT_EQ(fc->GetSeedInfo()->m_FileSize, 33768u);
}

// A body without a size whose counter passes 4 GiB must not wrap to the
// file's start: the last piece below the limit is cut short, then no piece
// is handed out and the limit is reported.
TEST_F(PieceManagerFixture, DownloadWithoutSizeStopsAtTheLimitInsteadOfWrapping) {
    auto ti = TaskInfo("http://example.com/endless.mp3");
    ti->stBasicProfile.uiFileSizeB = 0;
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGPieceData* p0 = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p0, nullptr);
    Fill(p0);
    ASSERT_EQ(fc->DownloadPieceDataCompleted(p0, &conn), 0);
    conn.m_nLastPieceID = 0;

    const uint64_t ullStart = CDGFileConnection::SIZE_LIMIT - 40000;
    fc->GetSeedInfo()->m_uiReceivedBytes = ullStart;  // as if 4 GiB had nearly arrived
    CDGPieceData* p1 = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->m_uiOffset, uint32_t(ullStart));
    EXPECT_EQ(p1->m_uiLength, 32768u);
    std::memset(p1->MutableData(), 0xA5, p1->m_uiLength);
    ASSERT_EQ(fc->DownloadPieceDataCompleted(p1, &conn), 0);
    conn.m_nLastPieceID = 1;
    CDGPieceData* p2 = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(uint64_t(p2->m_uiOffset) + p2->m_uiLength, CDGFileConnection::SIZE_LIMIT);
    std::memset(p2->MutableData(), 0x5A, p2->m_uiLength);
    ASSERT_EQ(fc->DownloadPieceDataCompleted(p2, &conn), 0);
    conn.m_nLastPieceID = 2;
    EXPECT_FALSE(fc->IsSizeLimitReached());
    EXPECT_EQ(fc->GetPieceDataForDownload(&conn), nullptr);
    EXPECT_TRUE(fc->IsSizeLimitReached());

    for (int i = 0; i < 6; ++i) pm->OnTimer();
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        return fs::file_size(TempPath(), ec) == CDGFileConnection::SIZE_LIMIT;
    }));
    std::ifstream in(TempPath(), std::ios::binary);
    Bytes head(32768);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), content.begin()));
}

// A slow disk: the first write to a target file is held until three ticks
// have been served (or a safety bound runs out).
std::atomic<int> g_nTicksServed{0};
std::atomic<bool> g_bWriteHeld{false};
std::atomic<bool> g_bHoldTimedOut{false};
void HoldFirstTargetWrite(const std::string& sPath) {
    if (sPath.size() < 4 || sPath.compare(sPath.size() - 4, 4, ".dg!") != 0) return;
    if (g_bWriteHeld.exchange(true)) return;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_nTicksServed.load() < 3) {
        if (std::chrono::steady_clock::now() > tEnd) {
            g_bHoldTimedOut = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(PieceManagerFixture, TicksKeepComingWhileATargetWriteIsHeld) {
    auto ti = TaskInfo("http://example.com/slow-disk.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGFileHandle::SetWriteHook(&HoldFirstTargetWrite);
    struct SUnhook {
        ~SUnhook() { CDGFileHandle::SetWriteHook(nullptr); }
    } unhook;
    for (int i = 0; i < 5; ++i) {  // a full buffer goes to the write-data thread
        CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
        ASSERT_NE(p, nullptr);
        Fill(p);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
    }
    ASSERT_TRUE(WaitFor([] { return g_bWriteHeld.load(); }));
    // Three ticks as the schedule thread sends them; each must be served
    // while the disk still holds the write.
    for (int i = 0; i < 3; ++i) {
        auto tick = std::async(std::launch::async, [&] {
            pm->OnTimer();
            char szName[600];
            pm->GetTargetFileFullName(ti->stBasicProfile.ucOriginalURLKey, szName, sizeof(szName));
        });
        ASSERT_EQ(tick.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "tick " << i << " waited for the disk";
        ++g_nTicksServed;
    }
    EXPECT_TRUE(WaitFor([&] { return FinishedOnDisk().size() == 5; }));
    EXPECT_FALSE(g_bHoldTimedOut.load());
    fc.reset();  // leaving the registry waits for a writer still inside
}

// A disk that fails with an exception in the middle of a write, while
// another thread has taken the connection's lock the write let go of.
std::atomic<bool> g_bFailWrite{false};
std::atomic<bool> g_bInFailingWrite{false};
std::atomic<bool> g_bLockTakenMeanwhile{false};
void ThrowOnceTheLockIsTaken(const std::string& sPath) {
    if (sPath.size() < 4 || sPath.compare(sPath.size() - 4, 4, ".dg!") != 0) return;
    if (!g_bFailWrite.exchange(false)) return;
    g_bInFailingWrite = true;
    // Polled, not waited on a condition: the test tells a thread stuck on a
    // lock by its futex wait.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_bLockTakenMeanwhile.load() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    throw std::runtime_error("disk gone");
}

TEST_F(PieceManagerFixture, ADiskWriteThatThrowsLeavesTheConnectionLockAsItFoundIt) {
    auto ti = TaskInfo("http://example.com/throwing-disk.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(p, nullptr);
    Fill(p);
    CDGPieceDataBuffer buffer(ti->stBasicProfile.ucOriginalURLKey);
    buffer.Push(p);
    CDGFileHandle::SetWriteHook(&ThrowOnceTheLockIsTaken);
    g_bFailWrite = true;
    struct SUnhook {
        ~SUnhook() {
            g_bFailWrite = false;
            CDGFileHandle::SetWriteHook(nullptr);
        }
    } unhook;
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> bWriterDone{false}, bThrown{false}, bReleaseHolder{false};
    std::thread writer([&] {
        writerTid = qvtest::CurrentTid();
        try {
            ACE_Guard<ACE_Thread_Mutex> guard(fc->GetMutex());  // as the write-data thread
            fc->WriteDataBufferToFile(&buffer);
        } catch (const std::runtime_error&) {
            bThrown = true;
        }
        bWriterDone = true;
    });
    std::thread holder([&] {
        while (!g_bInFailingWrite.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ACE_Guard<ACE_Thread_Mutex> guard(fc->GetMutex());
        g_bLockTakenMeanwhile = true;
        while (!bReleaseHolder.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The failed write must take the lock back before its caller's guard
    // releases it; until the holder lets go, the writer waits for it.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        return bWriterDone.load() || (writerTid != 0 && qvtest::IsBlockedInFutex(writerTid));
    }));
    EXPECT_FALSE(bWriterDone.load()) << "the write's caller released a lock another thread held";
    bReleaseHolder = true;
    holder.join();
    writer.join();
    EXPECT_TRUE(bThrown.load());
    ASSERT_EQ(fc->GetMutex().tryacquire(), 0);
    fc->GetMutex().release();
    g_bInFailingWrite = false;
    g_bLockTakenMeanwhile = false;
}

// A disk on which every sync takes a second while the test asks for it.
std::atomic<bool> g_bSlowSyncs{false};
std::atomic<int> g_nSlowSyncs{0};
void SlowSync(int /*fd*/) {
    if (!g_bSlowSyncs.load()) return;
    ++g_nSlowSyncs;
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Header bytes at their place in a seed file.
uint32_t SyncStatusOnDisk(const fs::path& seed) {
    Bytes b = ReadAll(seed);
    if (b.size() < 476) return 0xFFFFFFFFu;
    const size_t at = 4 + 4 + 4 + 257 + 199;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST_F(PieceManagerFixture, ASignOnWalkOverEveryFinishedSeedHoldsUpNeitherTicksNorTheProgram) {
    pm->Stop();
    pm.reset();
    const int kSeeds = 300;
    fs::create_directories(SeedDir());
    fs::create_directories(OutDir());
    std::vector<std::unique_ptr<stTaskInfo_t>> tasks;
    for (int i = 0; i < kSeeds; ++i) {
        const std::string name = "s" + std::to_string(i) + ".mp3";
        tasks.push_back(TaskInfo("http://example.com/" + name, 0, name.c_str()));
        std::ofstream(fs::path(OutDir()) / name) << "song";
        CDGISeedHeaderInfo header(SeedDir());
        std::memcpy(header.m_URLKey, tasks.back()->stBasicProfile.ucOriginalURLKey, 20);
        header.SetTargetFileName(name.c_str());
        header.SetTargetFilePath(OutDir().c_str());
        header.m_FinishedPercent = 100;
        header.m_SyncStatus = 0;
        std::string image;
        header.AppendTo(&image);
        image.append(1000, '\0');  // the body, unread here
        std::ofstream(fs::path(SeedDir()) / (name + ".dgi"), std::ios::binary) << image;
    }
    StartManager();
    ASSERT_EQ(pm->GetSeedHeaderCount(), size_t(kSeeds));
    kitholm::SetSyncHook(&SlowSync);
    g_bSlowSyncs = true;
    struct SUnhook {
        ~SUnhook() {
            g_bSlowSyncs = false;
            kitholm::SetSyncHook(nullptr);
        }
    } unhook;
    // The heartbeat's 310 as the DG server client passes it on, on the
    // process thread; writing 300 seeds at a second each takes minutes.
    auto answer = std::async(std::launch::async, [&] { pm->UpdateSeedHeaderInfoBySvrTalker(0u, 2u); });
    ASSERT_EQ(answer.wait_for(qvtest::kLoadedBound), std::future_status::ready)
        << "the answer waited for the disk";
    ASSERT_TRUE(qvtest::WaitUntil([] { return g_nSlowSyncs.load() > 0; }));
    // Ticks and the program's seed calls are served while the walk goes on.
    for (int i = 0; i < 3; ++i) {
        auto tick = std::async(std::launch::async, [&] { pm->OnTimer(); });
        ASSERT_EQ(tick.wait_for(qvtest::kLoadedBound), std::future_status::ready) << "tick " << i;
    }
    const stTaskInfo_t& last = *tasks.back();
    auto del = std::async(std::launch::async,
                          [&] { return pm->DeleteTemporaryFile(last.stBasicProfile.ucOriginalURLKey); });
    ASSERT_EQ(del.wait_for(qvtest::kLoadedBound), std::future_status::ready)
        << "the deletion waited for the walk";
    EXPECT_EQ(del.get(), 0);
    EXPECT_LT(g_nSlowSyncs.load(), kSeeds);
    // The rest at full speed: every seed but the deleted one has the new state.
    g_bSlowSyncs = false;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !pm->HasSeedHeadersToStore(); }));
    for (int i = 0; i + 1 < kSeeds; ++i) {
        const fs::path seed = fs::path(SeedDir()) / ("s" + std::to_string(i) + ".mp3.dgi");
        ASSERT_TRUE(qvtest::WaitUntil([&] { return SyncStatusOnDisk(seed) == 2u; })) << i;
    }
    EXPECT_FALSE(fs::exists(fs::path(SeedDir()) / ("s" + std::to_string(kSeeds - 1) + ".mp3.dgi")));
}

// A disk that holds every target write until the test lets it go.
std::atomic<bool> g_bHoldWrites{false};
std::atomic<int> g_nWritesHeld{0};
void HoldTargetWritesWhileAsked(const std::string& sPath) {
    if (sPath.size() < 4 || sPath.compare(sPath.size() - 4, 4, ".dg!") != 0) return;
    if (!g_bHoldWrites.load()) return;
    ++g_nWritesHeld;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_bHoldWrites.load() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(PieceManagerFixture, PiecesComeAndGoWhileTheDiskHoldsAWriteAndANewSizeWaitsForIt) {
    auto ti = TaskInfo("http://example.com/held.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    g_nWritesHeld = 0;
    g_bHoldWrites = true;
    CDGFileHandle::SetWriteHook(&HoldTargetWritesWhileAsked);
    struct SUnhook {
        ~SUnhook() {
            g_bHoldWrites = false;
            CDGFileHandle::SetWriteHook(nullptr);
        }
    } unhook;
    std::vector<CDGPieceData*> held;
    for (int i = 0; i < 5; ++i) {
        CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
        ASSERT_NE(p, nullptr);
        held.push_back(p);
        Fill(p);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
    }
    ASSERT_TRUE(WaitFor([] { return g_nWritesHeld.load() > 0; }));
    // The process thread's side of the connection does not wait for the disk.
    auto more = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
            if (p == nullptr) return false;
            Fill(p);
            if (fc->DownloadPieceDataCompleted(p, &conn) != 0) return false;
        }
        return true;
    });
    ASSERT_EQ(more.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a piece waited for the disk";
    EXPECT_TRUE(more.get());
    // A smaller size while a write past it is on its way: the new length
    // must hold once that write is through.
    const uint32_t uiNewSize = 64 * 1024;
    ASSERT_GT(held.back()->m_uiOffset, uiNewSize);
    std::atomic<bool> bResetStarted{false};
    auto reset = std::async(std::launch::async, [&] {
        bResetStarted = true;
        return fc->ResetForNewFileSize(uiNewSize);
    });
    ASSERT_TRUE(WaitFor([&] { return bResetStarted.load(); }));
    g_bHoldWrites = false;
    ASSERT_EQ(reset.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reset.get(), 0);
    EXPECT_EQ(fs::file_size(TempPath()), uiNewSize);
    EXPECT_TRUE(FinishedOnDisk().empty());
}

TEST_F(PieceManagerFixture, APieceWhoseDigestCannotBeStoredIsFetchedAgain) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    // The digest file's descriptor turns read-only, as a file system gone
    // read-only under a running download would: its writes fail.
    int nMacFd = -1;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == MacPath()) nMacFd = std::stoi(e.path().filename());
    }
    ASSERT_GE(nMacFd, 0);
    int nReadOnly = ::open(MacPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nReadOnly, 0);
    int nSaved = ::fcntl(nMacFd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(nSaved, 0);
    ASSERT_EQ(::dup2(nReadOnly, nMacFd), nMacFd);
    ::close(nReadOnly);
    std::vector<uint32_t> first;
    for (int i = 0; i < 10; ++i) {
        CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
        ASSERT_NE(p, nullptr);
        first.push_back(Global(p));
        Fill(p);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
    }
    // The next store finds the digests unwritable: the pieces come back.
    std::vector<CDGPieceData*> again;
    ASSERT_TRUE(WaitFor([&] {
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) again.push_back(p);
        std::set<uint32_t> ids;
        for (CDGPieceData* p : again) ids.insert(Global(p));
        return std::all_of(first.begin(), first.end(), [&](uint32_t g) { return ids.count(g); });
    }));
    EXPECT_TRUE(FinishedOnDisk().empty());
    ASSERT_EQ(::dup2(nSaved, nMacFd), nMacFd);
    ::close(nSaved);
    for (CDGPieceData* p : again) {
        Fill(p);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    EXPECT_EQ(ReadAll(FinalPath()), content);
}

TEST_F(PieceManagerFixture, PiecesFromBeforeAResetAreDropped) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGPieceData* pOld = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(pOld, nullptr);
    ASSERT_EQ(fc->ResetForNewFileSize(2 * 1024 * 1024), 0);
    EXPECT_EQ(fs::file_size(TempPath()), 2u * 1024 * 1024);
    Fill(pOld);
    CDGPieceDataBuffer buffer(ti->stBasicProfile.ucOriginalURLKey);
    buffer.Push(pOld);
    {
        ACE_Guard<ACE_Thread_Mutex> guard(fc->GetMutex());
        fc->WriteDataBufferToFile(&buffer);  // as the write-data thread would
    }
    EXPECT_FALSE(fc->GetSeedInfo()->GetBlockData(0)->IsPieceFinished(0));

    CDGPieceData* pBefore = fc->GetPieceDataForDownload(&conn);
    ASSERT_NE(pBefore, nullptr);
    ASSERT_EQ(fc->ResetForOriginalURLExclusiveDownload(), 0);
    EXPECT_EQ(fc->DownloadPieceDataCanceled(pBefore, &conn), -1);
    EXPECT_EQ(NextEvent(0).uiCode, 0u);  // nothing to give to another connection
    std::unique_ptr<CDGPieceData> pAfter(fc->GetPieceDataForDownload(&conn));
    ASSERT_TRUE(pAfter);
    EXPECT_TRUE(pAfter->m_bExclusive);
}

TEST_F(PieceManagerFixture, PartlyFilledBufferIsWrittenOnTheSixthTick) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    for (int i = 0; i < 2; ++i) {
        CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
        ASSERT_NE(p, nullptr);
        Fill(p);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    for (int i = 0; i < 5; ++i) pm->OnTimer();
    // A marker queued behind whatever the ticks handed over: once the
    // write-data thread has dropped it, everything before it was written.
    struct CMarkerBuffer : CDGPieceDataBuffer {
        explicit CMarkerBuffer(std::atomic<bool>& bDone)
            : CDGPieceDataBuffer(nullptr), m_bDone(bDone) {}
        ~CMarkerBuffer() override { m_bDone = true; }
        std::atomic<bool>& m_bDone;
    };
    std::atomic<bool> bDrained{false};
    auto* pMarker = new CMarkerBuffer(bDrained);
    ASSERT_EQ(pm->PutWriteData(pMarker), 0);
    ASSERT_TRUE(WaitFor([&] { return bDrained.load(); }));
    EXPECT_TRUE(FinishedOnDisk().empty());
    pm->OnTimer();
    EXPECT_TRUE(WaitFor([&] { return FinishedOnDisk().size() == 2; }));
}

TEST_F(PieceManagerFixture, PiecesInFileOrderLeaveDataAndDigestsAtTheirPlaces) {
    // Whole buffers of neighbouring pieces: their data and their digests go
    // out together, and must land where piece-by-piece writes would.
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    std::vector<CDGPieceData*> all;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.push_back(p);
    ASSERT_EQ(all.size(), kPieces);
    std::sort(all.begin(), all.end(), [](const CDGPieceData* a, const CDGPieceData* b) {
        return a->m_uiOffset < b->m_uiOffset;
    });
    for (size_t i = 0; i + 1 < all.size(); ++i) {  // the last one never comes
        Fill(all[i]);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(all[i], &conn), 0);
    }
    ASSERT_TRUE(WaitFor([&] {
        pm->OnTimer();
        return FinishedOnDisk().size() == kPieces - 1;
    }));
    Bytes got = ReadAll(TempPath());
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 32768, content.begin()));
    Bytes digests = ReadAll(MacPath());
    ASSERT_GE(digests.size(), (kPieces - 1) * 20);
    for (uint32_t g = 0; g + 1 < kPieces; ++g) {
        uint8_t want[20];
        SHA1Digest(content.data() + size_t(g) * 32768, 32768, want);
        EXPECT_EQ(std::memcmp(digests.data() + size_t(g) * 20, want, 20), 0) << "piece " << g;
    }
    fc->DownloadPieceDataCanceled(all.back(), &conn);
}

TEST_F(PieceManagerFixture, ResumeHandsOutOnlyMissingPiecesEvenForALongURL) {
    // Longer than the 300 characters a seed keeps.
    std::string url = "http://example.com/" + std::string(480, 'x') + ".mp3";
    auto ti = TaskInfo(url);
    std::vector<uint32_t> written;
    {
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
        for (int i = 0; i < 42; ++i) {
            CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
            ASSERT_NE(p, nullptr);
            if (i < 40) written.push_back(Global(p));
            Fill(p);
            ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
        }
        // Eight full buffers reach the disk; the last two pieces wait in the
        // connection's buffer and are lost with it.
        ASSERT_TRUE(WaitFor([&] { return FinishedOnDisk().size() == 40; }));
    }
    RestartManager();
    ti->stBasicProfile.eDownloadStatus = 1;
    // A task that does not match its seed gets no connection; the seed stays.
    std::strcpy(ti->stBasicProfile.sRefURL, "http://example.com/other");
    EXPECT_EQ(pm->CreateFileConnection(ti.get()), nullptr);
    ti->stBasicProfile.sRefURL[0] = '\0';
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    std::vector<CDGPieceData*> rest;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) rest.push_back(p);
    ASSERT_EQ(rest.size(), kPieces - 40);
    std::set<uint32_t> all(written.begin(), written.end());
    for (CDGPieceData* p : rest) EXPECT_TRUE(all.insert(Global(p)).second) << Global(p);
    EXPECT_EQ(all.size(), kPieces);
    for (CDGPieceData* p : rest) {
        Fill(p);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    EXPECT_EQ(ReadAll(FinalPath()), content);
}

TEST_F(PieceManagerFixture, ResumeWithoutThePartialFileStartsOver) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    {
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
        for (int i = 0; i < 10; ++i) {
            CDGPieceData* p = fc->GetPieceDataForDownload(&conn);
            Fill(p);
            fc->DownloadPieceDataCompleted(p, &conn);
        }
        ASSERT_TRUE(WaitFor([&] { return FinishedOnDisk().size() == 10; }));
    }
    RestartManager();
    fs::remove(TempPath());
    ti->stBasicProfile.eDownloadStatus = 1;
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fs::file_size(TempPath()), kSize);
    EXPECT_TRUE(FinishedOnDisk().empty());  // the seed no longer vouches for lost pieces
    std::vector<std::unique_ptr<CDGPieceData>> all;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.emplace_back(p);
    EXPECT_EQ(all.size(), kPieces);
}

// A download without a size whose temporary file is gone (deleted, or the
// program ended between deleting it and its seed) starts over as well.
TEST_F(PieceManagerFixture, ResumeWithoutSizeOrPartialFileStartsOver) {
    auto ti = TaskInfo("http://example.com/stream.mp3");
    ti->stBasicProfile.uiFileSizeB = 0;
    {
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
    }
    RestartManager();
    ASSERT_TRUE(fs::remove(TempPath()));
    ti->stBasicProfile.eDownloadStatus = 1;
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    EXPECT_TRUE(fs::exists(TempPath()));
    std::unique_ptr<CDGPieceData> p0(fc->GetPieceDataForDownload(&conn));
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(p0->m_uiOffset, 0u);
}

TEST_F(PieceManagerFixture, BadBlockIsFetchedAgainAndReportedOnSecondFailure) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGResourceInfo res = ServerDigests();
    const uint8_t dgi[20] = {9};
    res.BlockCount = 23;
    EXPECT_EQ(fc->SetDGResourceInfo(dgi, res), -1);
    res.BlockCount = 24;
    ASSERT_EQ(fc->SetDGResourceInfo(dgi, res), 0);
    EXPECT_TRUE(fc->HaveCompletedSHAInfo());

    std::strcpy(conn.m_stConnInfo.sURL, "http://mirror.example.com/a.mp3");
    std::vector<CDGPieceData*> all;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.push_back(p);
    ASSERT_EQ(all.size(), kPieces);
    for (CDGPieceData* p : all) {
        Fill(p, p->m_uiBlockID == 5 && p->m_uiPieceID == 2);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    // Block 5 fails its check and becomes dirty; its pieces come out again.
    for (int round = 0; round < 2; ++round) {
        std::vector<CDGPieceData*> again;
        ASSERT_TRUE(WaitFor([&] {
            while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) again.push_back(p);
            return again.size() == 4;
        }));
        for (CDGPieceData* p : again) {
            EXPECT_EQ(p->m_uiBlockID, 5u);
            Fill(p, round == 0 && p->m_uiPieceID == 0);
            fc->DownloadPieceDataCompleted(p, &conn);
        }
        if (round == 0) {
            Event ev = NextEvent();
            ASSERT_EQ(ev.uiCode, uint32_t(ET_BLOCK_INVALID));
            EXPECT_EQ(ev.sURL, "http://mirror.example.com/a.mp3");
        }
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    EXPECT_EQ(ReadAll(FinalPath()), content);
}

TEST_F(PieceManagerFixture, ABlockOnlyADamagedSeedCallsCompleteIsFetchedAgain) {
    // The server's digests, known before the stop or only after the resume.
    const CDGResourceInfo res = ServerDigests();
    const uint8_t dgi[20] = {9};
    for (bool bDigestsBefore : {false, true}) {
        SCOPED_TRACE(bDigestsBefore ? "server digests before the stop" : "after the resume");
        fs::remove_all(SeedDir());
        fs::remove_all(OutDir());
        RestartManager();
        auto ti = TaskInfo("http://example.com/a.mp3");
        {
            std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
            ASSERT_NE(fc, nullptr);
            if (bDigestsBefore) {
                ASSERT_EQ(fc->SetDGResourceInfo(dgi, res), 0);
            }
            // Block 1 whole and checked; block 0 without its piece 2.
            std::vector<CDGPieceData*> all;
            while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.push_back(p);
            ASSERT_EQ(all.size(), kPieces);
            for (CDGPieceData* p : all) {
                if (Global(p) < 8 && Global(p) != 2) {
                    Fill(p);
                    fc->DownloadPieceDataCompleted(p, &conn);
                } else {
                    fc->DownloadPieceDataCanceled(p, &conn);
                }
            }
            ASSERT_TRUE(WaitFor([&] {
                pm->OnTimer();
                return FinishedOnDisk().size() == 7;
            }));
        }
        RestartManager();
        ACE_Message_Block* pmb = nullptr;
        while (TakeHeadWithin(&queue, &pmb, 0) == 0) Give(pmb);  // the cancels
        {
            // One flipped bit of the seed's block map calls block 0 complete.
            CDGISeedHeaderInfo header(SeedDir());
            header.SetTargetFileName(kGbkName);
            CDGISeedInfo seed(&header, nullptr);
            ASSERT_EQ(seed.ReadFromFile(), 0);
            seed.GetBlockData(0)->m_FinishedMap.SetBit(2, true);
            ASSERT_TRUE(seed.GetBlockData(0)->IsAllPiecesFinished());
            ASSERT_EQ(seed.StoreToFile(), 0);
        }
        ti->stBasicProfile.eDownloadStatus = 1;
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
        if (!bDigestsBefore) {
            ASSERT_EQ(fc->SetDGResourceInfo(dgi, res), 0);
        }
        // Block 0 comes out whole again; block 1, which its digests vouch for, does not.
        std::set<uint32_t> handed;
        std::vector<CDGPieceData*> rest;
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) {
            handed.insert(Global(p));
            rest.push_back(p);
        }
        EXPECT_EQ(rest.size(), kPieces - 4);
        for (uint32_t g = 0; g < 8; ++g) EXPECT_EQ(handed.count(g), g < 4 ? 1u : 0u) << g;
        for (CDGPieceData* p : rest) {
            Fill(p);
            fc->DownloadPieceDataCompleted(p, &conn);
        }
        ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
        EXPECT_EQ(ReadAll(FinalPath()), content);
        fc.reset();
    }
}

// A seed whose header says 66 % but whose block maps say every piece is done
// (a damaged seed) becomes finished while it is read: it must be checked and
// renamed, or fetch what fails, never be called finished with an empty file
// made at the final name.
TEST_F(PieceManagerFixture, ASeedFinishedOnlyByItsBlockMapsIsCheckedBeforeItIsCalledFinished) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    {
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        ASSERT_NE(fc, nullptr);
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) {
            Fill(p);
            fc->DownloadPieceDataCompleted(p, &conn);
        }
        ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    }
    const Bytes finishedSeed = ReadAll(SeedPath());
    // The header's finished percentage, after the fields before it.
    const size_t kPercentAt = CDGISeedHeaderInfo::HEADER_SIZE - 8;
    ASSERT_GT(finishedSeed.size(), kPercentAt + 4);
    ASSERT_EQ(finishedSeed[kPercentAt], 100);
    Bytes digests;
    for (uint32_t g = 0; g < kPieces; ++g) {
        uint8_t d[20];
        SHA1Digest(content.data() + size_t(g) * 32768, 32768, d);
        digests.insert(digests.end(), d, d + 20);
    }
    auto Write = [](const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    auto Range = [](uint32_t uiFirst, uint32_t uiCount) {
        std::set<uint32_t> r;
        for (uint32_t g = uiFirst; g < uiFirst + uiCount; ++g) r.insert(g);
        return r;
    };
    enum class EData { Whole, Cut, Gone };
    const struct {
        const char* szName;
        EData eData;
        bool bDigestFile;
        int nDamagedDigest;   // a piece whose kept digest is changed, or -1
        int nUncheckedBlock;  // a block whose digest the seed does not know, or -1
        std::set<uint32_t> fetched;
    } cases[] = {
        {"whole, digests kept", EData::Whole, true, -1, -1, {}},
        {"whole, digest file gone", EData::Whole, false, -1, -1, {}},
        {"a kept piece digest damaged", EData::Whole, true, 29, -1, Range(28, 4)},
        {"a block the seed never checked", EData::Whole, true, -1, 23, Range(92, 4)},
        // A temporary of another size may not be the download's own: it is
        // left as it is and the resume refused.
        {"temporary file cut", EData::Cut, true, -1, -1, {}},
        {"temporary file gone", EData::Gone, true, -1, -1, Range(0, kPieces)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        pm->Stop();
        fs::remove(FinalPath());
        fs::remove(TempPath());
        fs::remove(MacPath());
        Write(SeedPath(), finishedSeed);
        if (c.nUncheckedBlock >= 0) {
            CDGISeedHeaderInfo header(SeedDir());
            header.SetTargetFileName(kGbkName);
            CDGISeedInfo seed(&header, nullptr);
            ASSERT_EQ(seed.ReadFromFile(), 0);
            seed.GetBlockData(uint32_t(c.nUncheckedBlock))->m_bSHAKnown = false;
            ASSERT_EQ(seed.StoreToFile(), 0);
        }
        Bytes damaged = ReadAll(SeedPath());
        damaged[kPercentAt] = 66;
        Write(SeedPath(), damaged);
        if (c.eData != EData::Gone)
            Write(TempPath(), c.eData == EData::Whole
                                  ? content
                                  : Bytes(content.begin(), content.begin() + kSize / 2));
        if (c.bDigestFile) {
            Bytes kept = digests;
            if (c.nDamagedDigest >= 0) kept[size_t(c.nDamagedDigest) * 20] ^= 0xFF;
            Write(MacPath(), kept);
        }
        RestartManager();
        ti->stBasicProfile.eDownloadStatus = 1;
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        if (c.eData == EData::Cut) {
            EXPECT_EQ(fc, nullptr);
            EXPECT_EQ(ReadAll(TempPath()), Bytes(content.begin(), content.begin() + kSize / 2));
            EXPECT_FALSE(fs::exists(FinalPath()));
            continue;
        }
        ASSERT_NE(fc, nullptr);
        std::vector<CDGPieceData*> again;
        std::set<uint32_t> fetched;
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) {
            again.push_back(p);
            fetched.insert(Global(p));
        }
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_EQ(fc->IsFinished(), c.fetched.empty());
        if (!c.fetched.empty()) {
            EXPECT_FALSE(fs::exists(FinalPath()));
            for (CDGPieceData* p : again) {
                Fill(p);
                fc->DownloadPieceDataCompleted(p, &conn);
            }
            ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
        }
        EXPECT_TRUE(fc->IsFinished());
        EXPECT_EQ(ReadAll(FinalPath()), content);
        EXPECT_FALSE(fs::exists(TempPath()));
        fc.reset();
        // The seed stored says finished: the next start keeps it as it is.
        RestartManager();
        CDGISeedHeaderInfo* pHeader = pm->GetSeedHeaderInfo(ti->stBasicProfile.ucOriginalURLKey);
        ASSERT_NE(pHeader, nullptr);
        EXPECT_TRUE(pHeader->IsFinished());
    }
}

TEST_F(PieceManagerFixture, FullDiskKeepsUnwrittenPiecesIdleAndResumesWithRoom) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    // Writes beyond 1 MiB fail as on a full disk.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::vector<CDGPieceData*> all;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.push_back(p);
    ASSERT_EQ(all.size(), kPieces);
    for (CDGPieceData* p : all) {
        Fill(p);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    std::vector<CDGPieceData*> again;
    bool bGot = WaitFor([&] {
        pm->OnTimer();  // pieces finished after the first refusals wait in a buffer
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) again.push_back(p);
        return again.size() == kPieces - 32;
    });
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(bGot) << again.size();
    for (CDGPieceData* p : again) EXPECT_GE(p->m_uiOffset, 1024u * 1024);
    std::set<uint32_t> done;
    EXPECT_TRUE(WaitFor([&] { return (done = FinishedOnDisk()).size() == 32u; })) << done.size();
    EXPECT_FALSE(fc->IsFinished());
    for (CDGPieceData* p : again) {
        Fill(p);
        fc->DownloadPieceDataCompleted(p, &conn);
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    EXPECT_EQ(ReadAll(FinalPath()), content);
}

TEST_F(PieceManagerFixture, SeedsAreNeverSharedOrFreedUnderAConnection) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    Bytes seedBefore = ReadAll(SeedPath());
    // The same file name from another URL, in another folder: its seed and
    // digest files get a name of their own.
    auto other = TaskInfo("http://example.com/b.mp3", 0, kGbkName, dir.path() + "/elsewhere");
    std::unique_ptr<CDGFileConnection> fc2(pm->CreateFileConnection(other.get()));
    ASSERT_NE(fc2, nullptr);
    const fs::path otherSeed = OwnSeedPath(*other, ".dgi");
    EXPECT_TRUE(fs::exists(otherSeed));
    EXPECT_TRUE(fs::exists(OwnSeedPath(*other, ".mac")));
    EXPECT_EQ(ReadAll(SeedPath()), seedBefore);
    // The same target file while another URL still downloads it.
    auto same = TaskInfo("http://example.com/c.mp3");
    EXPECT_EQ(pm->CreateFileConnection(same.get()), nullptr);
    // The same URL key while the first download runs.
    EXPECT_EQ(pm->CreateFileConnection(ti.get()), nullptr);
    // A name that would leave the seed folder.
    auto escape = TaskInfo("http://example.com/c.mp3", 0, "../c.mp3");
    EXPECT_EQ(pm->CreateFileConnection(escape.get()), nullptr);
    EXPECT_EQ(ReadAll(SeedPath()), seedBefore);
    // Deleting the seed's files while the connection uses them is refused.
    const uint8_t* key = ti->stBasicProfile.ucOriginalURLKey;
    EXPECT_EQ(pm->DeleteTemporaryFile(key), -1);
    EXPECT_EQ(pm->GetSeedHeaderInfo(key), fc->GetSeedHeaderInfo());
    EXPECT_TRUE(fs::exists(SeedPath()));
    fc.reset();
    EXPECT_EQ(pm->DeleteTemporaryFile(key), 0);
    EXPECT_FALSE(fs::exists(SeedPath()));
    EXPECT_FALSE(fs::exists(TempPath()));
    EXPECT_FALSE(fs::exists(MacPath()));
    EXPECT_TRUE(fs::exists(otherSeed));
    // A restart finds the seed of its own name again and resumes on it.
    fc2.reset();
    RestartManager();
    auto resumed = TaskInfo("http://example.com/b.mp3", DG_FILE_DOWNLOAD, kGbkName,
                            dir.path() + "/elsewhere");
    std::unique_ptr<CDGFileConnection> fc3(pm->CreateFileConnection(resumed.get()));
    ASSERT_NE(fc3, nullptr);
    // Releasing it with removal takes its three files along.
    fc3->SetRemoveSeedOnRelease(true);
    fc3.reset();
    EXPECT_FALSE(fs::exists(otherSeed));
    EXPECT_FALSE(fs::exists(OwnSeedPath(*other, ".mac")));
    EXPECT_FALSE(
        fs::exists(fs::path(dir.path()) / "elsewhere" / (std::string(kUtf8Name) + ".dg!")));
    EXPECT_EQ(pm->GetSeedHeaderCount(), 0u);
}

TEST_F(PieceManagerFixture, ASongFetchedAgainFromANewLinkKeepsTheFinishedSeedOfTheOld) {
    auto old = TaskInfo("http://old.example.com/song.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(old.get()));
    ASSERT_NE(fc, nullptr);
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) {
        Fill(p);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    fc.reset();
    const Bytes oldSeed = ReadAll(SeedPath());
    // The same song into the same folder from a new link, while the old
    // finished seed stays: accepted, under a seed of its own.
    auto fresh = TaskInfo("http://new.example.com/song.mp3");
    std::unique_ptr<CDGFileConnection> fc2(pm->CreateFileConnection(fresh.get()));
    ASSERT_NE(fc2, nullptr);
    EXPECT_TRUE(fs::exists(OwnSeedPath(*fresh, ".dgi")));
    EXPECT_EQ(ReadAll(SeedPath()), oldSeed);
    CDGPieceData* p = fc2->GetPieceDataForDownload(&conn);
    ASSERT_NE(p, nullptr);
    Fill(p);
    ASSERT_EQ(fc2->DownloadPieceDataCompleted(p, &conn), 0);
    for (int i = 0; i < 6; ++i) pm->OnTimer();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(TempPath()); }));
    // Deleting the old seed leaves the new download's temporary file alone.
    EXPECT_EQ(pm->DeleteTemporaryFile(old->stBasicProfile.ucOriginalURLKey), 0);
    EXPECT_FALSE(fs::exists(SeedPath()));
    EXPECT_TRUE(fs::exists(TempPath()));
    EXPECT_TRUE(fs::exists(OwnSeedPath(*fresh, ".dgi")));
    fc2.reset();
}

TEST_F(PieceManagerFixture, ConnectionsSplitRangesAndContinueTheirStretch) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    CDGLogicConnection second;
    std::unique_ptr<CDGPieceData> a(fc->GetPieceDataForDownload(&conn));
    std::unique_ptr<CDGPieceData> b(fc->GetPieceDataForDownload(&second));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Global(a.get()), 0u);
    EXPECT_EQ(Global(b.get()), 48u);  // the middle of [1, 95]: the first range is taken
    // Finished piece 3, the last of block 0: piece 0 of block 1 reads on.
    conn.m_nLastBlockID = 0;
    conn.m_nLastPieceID = 3;
    std::unique_ptr<CDGPieceData> c(fc->GetPieceDataForDownload(&conn));
    ASSERT_TRUE(c);
    EXPECT_EQ(Global(c.get()), 4u);
    EXPECT_TRUE(c->m_bContinuous);
    // A piece handed back while a copy is out changes nothing and sends nothing.
    CDGPieceData* pCopy = fc->DuplicatePieceDataForFinalMode(&second, c.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(c->RefCount(), 2);
    EXPECT_EQ(fc->DownloadPieceDataCanceled(pCopy, &second), 0);
    EXPECT_EQ(c->RefCount(), 1);
    EXPECT_EQ(NextEvent(0).uiCode, 0u);
    // Handed back alone, it is idle again and event 403 goes out.
    EXPECT_EQ(fc->DownloadPieceDataCanceled(c.release(), &conn), 0);
    EXPECT_EQ(NextEvent().uiCode, uint32_t(ET_PIECE_CANCEL));
    conn.m_nLastBlockID = 0;
    conn.m_nLastPieceID = 3;
    std::unique_ptr<CDGPieceData> d(fc->GetPieceDataForDownload(&conn));
    ASSERT_TRUE(d);
    EXPECT_EQ(Global(d.get()), 4u);
    fc->DownloadPieceDataCanceled(a.release(), &conn);
    fc->DownloadPieceDataCanceled(b.release(), &second);
    fc->DownloadPieceDataCanceled(d.release(), &conn);
}

// The process is killed the moment its seed on disk marks pieces: every
// marked piece's bytes are in the file, and the seed reads back whole.
TEST_F(PieceManagerFixture, PiecesTheSeedMarksAreOnDiskWhenKilledRightAfter) {
    auto ti = TaskInfo("http://example.com/a.mp3");
    pm.reset();  // the child runs the only piece manager
    // The log writer thread could hold its lock at the fork, and the child
    // logs: from here on the log is written synchronously.
    CLogger::Instance()->Stop();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        StartManager();
        std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
        if (!fc) _exit(2);
        // Everything but the file's last piece, so the download never ends.
        std::vector<CDGPieceData*> all;
        while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) all.push_back(p);
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            Fill(all[i]);
            fc->DownloadPieceDataCompleted(all[i], &conn);
        }
        for (;;) pause();
    }
    bool bMarked = WaitFor([&] { return !FinishedOnDisk().empty(); });
    kill(pid, SIGKILL);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(bMarked);
    std::set<uint32_t> done = FinishedOnDisk();
    ASSERT_FALSE(done.empty());
    EXPECT_LT(done.size(), kPieces);
    Bytes got = ReadAll(TempPath());
    ASSERT_EQ(got.size(), kSize);
    for (uint32_t g : done) {
        uint32_t uiOff = g * 32768;
        EXPECT_TRUE(std::equal(got.begin() + uiOff, got.begin() + uiOff + 32768,
                               content.begin() + uiOff))
            << "piece " << g;
    }
    StartManager();  // for TearDown
}

namespace {

// Stands in for the DG server client.
class CFakeRegistrar : public CDGSeedRegistrar {
public:
    bool IsConnected() const override { return bConnected; }
    uint32_t GetMinFileSizeReport() const override { return uiMinSize; }
    int RegisterDGI(CDGISeedInfo* pSeed) override {
        dgiSizes.push_back(pSeed->m_FileSize);
        return 0;
    }
    int RegisterURLMapping(CDGISeedInfo* /*pSeed*/) override {
        ++mappings;
        return 0;
    }
    bool bConnected = true;
    uint32_t uiMinSize = 0;
    std::vector<uint32_t> dgiSizes;
    int mappings = 0;
};

}  // namespace

TEST_F(PieceManagerFixture, FinishedDownloadsAreRegisteredOnePerTickUnlessTooSmall) {
    auto ti = TaskInfo("http://example.com/reg.mp3");
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    ASSERT_NE(fc, nullptr);
    fc->SetNeedRegisterURLMapping(true);
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&conn)) {
        Fill(p);
        ASSERT_EQ(fc->DownloadPieceDataCompleted(p, &conn), 0);
    }
    ASSERT_EQ(NextEvent().uiCode, uint32_t(ET_FILE_FINISH));
    const uint8_t* key = ti->stBasicProfile.ucOriginalURLKey;
    CDGISeedHeaderInfo* pHeader = pm->GetSeedHeaderInfo(key);
    ASSERT_NE(pHeader, nullptr);

    CFakeRegistrar reg;
    pm->SetSeedRegistrar(&reg);
    // Not signed on: nothing happens.
    reg.bConnected = false;
    pm->OnTimer();
    pm->OnTimer();
    EXPECT_TRUE(reg.dgiSizes.empty());
    // Signed on: the DGI once, then nothing while the answer is out.
    reg.bConnected = true;
    for (int i = 0; i < 4; ++i) pm->OnTimer();
    ASSERT_EQ(reg.dgiSizes, std::vector<uint32_t>{kSize});
    EXPECT_TRUE(pHeader->m_bReported);
    // The answer gives a DGRID: the URLs follow at the next turn of the walk.
    pm->UpdateSeedHeaderInfoBySvrTalker(key, 1, 77);
    for (int i = 0; i < 4; ++i) pm->OnTimer();
    EXPECT_EQ(reg.mappings, 1);
    // A file below the server's minimum is set aside without a request.
    pm->UpdateSeedHeaderInfoBySvrTalker(key, 1, 0);
    reg.uiMinSize = kSize + 1;
    for (int i = 0; i < 4; ++i) pm->OnTimer();
    EXPECT_EQ(reg.dgiSizes.size(), 1u);
    EXPECT_EQ(pHeader->m_SyncStatus, 0u);
    pm->SetSeedRegistrar(nullptr);
}

TEST(CDGWriteDataThreadTest, QueueIsBoundedByTheBytesItHolds) {
    CDGWriteDataThread thread(nullptr);  // never started: nothing drains the queue
    const uint8_t key[20] = {};
    uint32_t uiAccepted = 0, uiBytes = 0;
    for (int i = 0; i < 2000; ++i) {
        auto* pBuffer = new CDGPieceDataBuffer(key);
        for (int k = 0; k < 5; ++k) {
            auto* p = new CDGPieceData;
            p->m_uiLength = 32768;
            ASSERT_TRUE(p->AllocateData(32768));
            pBuffer->Push(p);
        }
        uint32_t n = pBuffer->GetDataBytes();
        if (thread.PutBuffer(pBuffer, 0) != 0) {
            delete pBuffer;
            break;
        }
        ++uiAccepted;
        uiBytes += n;
    }
    EXPECT_GT(uiAccepted, 1u);
    EXPECT_LE(uiBytes, uint32_t(CDGWriteDataThread::QUEUE_LIMIT_BYTES) + 5 * 32768);
}
