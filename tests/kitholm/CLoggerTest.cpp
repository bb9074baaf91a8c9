#include "log/CLogger.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "support/ThreadState.h"

// Reaches the writer's internals that a test needs to pin down.
class CLoggerTestAccess {
public:
    static void WriteRecord(CLogger* p, const char* szText, uint32_t uiThreadID, int nLevel) {
        p->WriteRecord(szText, uiThreadID, nLevel);
    }
    static ACE_Thread_Mutex& WriteLock(CLogger* p) { return p->m_writeLock; }
    static bool QueueFull(CLogger* p) { return p->msg_queue()->is_full(); }
    static void SetLineHook(CLogger::LineHook pfnHook) { CLogger::s_pfnLineHook = pfnHook; }
    static void SetLinesPerFile(CLogger* p, uint32_t n) { p->m_uiLinesPerFile = n; }
    // Points the writer at `path` while it stays synchronous.
    static void SetPathOnly(CLogger* p, const std::string& path) {
        ACE_Guard<ACE_Thread_Mutex> guard(p->m_stateLock);
        p->m_strLogPath = path;
    }
};

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t CountLines(const std::string& path) {
    std::string all = ReadAll(path);
    size_t n = 0;
    for (char c : all) n += (c == '\n');
    return n;
}

struct LogLine {
    std::string tid, time, word, text;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Splits a line "(tid)hh:mm:ss:(Word) text." (without its line feed).
bool ParseLine(const std::string& line, LogLine* out) {
    size_t close = line.find(')');
    if (line.size() < 2 || line[0] != '(' || close == std::string::npos || close < 2) return false;
    out->tid = line.substr(1, close - 1);
    for (char c : out->tid) {
        if (!IsDigit(c) && c != '-') return false;
    }
    size_t pos = close + 1;
    if (line.size() < pos + 9) return false;
    out->time = line.substr(pos, 8);
    const char* shape = "dd:dd:dd";
    for (int i = 0; i < 8; ++i) {
        if (shape[i] == 'd' ? !IsDigit(out->time[i]) : out->time[i] != ':') return false;
    }
    pos += 8;
    if (line.compare(pos, 2, ":(") != 0) return false;
    size_t wordEnd = line.find(") ", pos + 2);
    if (wordEnd == std::string::npos || line.back() != '.') return false;
    out->word = line.substr(pos + 2, wordEnd - pos - 2);
    out->text = line.substr(wordEnd + 2, line.size() - wordEnd - 3);
    return true;
}

// The text part of a line "(tid)hh:mm:ss:(Word) text."
std::string TextOf(const std::string& line) {
    size_t pos = line.find(") ");
    if (pos == std::string::npos || line.empty() || line.back() != '.') return "<malformed>";
    return line.substr(pos + 2, line.size() - pos - 3);
}

std::string TimeText(time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return sz;
}

class CLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        m_pLogger = CLogger::Instance();
    }
    void TearDown() override { CLogger::ReleaseInstance(); }

    // Synchronous writer on a file of the test folder.
    void UseSynchronous(const std::string& path) {
        CLoggerTestAccess::SetPathOnly(m_pLogger, path);
    }

    qvtest::TempDir m_dir;
    CLogger* m_pLogger = nullptr;
};

}  // namespace

// An installed program's folder is read-only: the first lines go to the
// program's home when one is named, else beside the executable (a build tree).
TEST_F(CLoggerTest, DefaultPathIsDebugLogInTheProgramsHome) {
    EXPECT_EQ(m_pLogger->GetLogPath(), kitholm::ExecutableDirectory() + "debug.log");
    EXPECT_EQ(m_pLogger->GetLevelMask(), 7);

    CLogger::ReleaseInstance();
    ::setenv("QUAVERLY_HOME", m_dir.path().c_str(), 1);
    m_pLogger = CLogger::Instance();
    ::unsetenv("QUAVERLY_HOME");
    EXPECT_EQ(m_pLogger->GetLogPath(), m_dir / "debug.log");
    m_pLogger->Log2File(LOG_LEVEL_ERR, "first");
    const std::vector<std::string> lines = ReadLines(m_dir / "debug.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "first");
}

TEST_F(CLoggerTest, WritesLineWithThreadTimeLevelWordAndFullStop) {
    std::string path = m_dir / "a.log";
    UseSynchronous(path);
    time_t before = time(nullptr);
    CLoggerTestAccess::WriteRecord(m_pLogger, "abc", 1234, LOG_LEVEL_ERR);
    time_t after = time(nullptr);
    std::string all = ReadAll(path);
    ASSERT_EQ(all.size(), 26u) << all;
    EXPECT_EQ(all.substr(0, 6), "(1234)");
    EXPECT_EQ(all.substr(14), ":(Err) abc.\n");
    LogLine line;
    ASSERT_TRUE(ParseLine(all.substr(0, all.size() - 1), &line)) << all;
    EXPECT_TRUE(line.time == TimeText(before) || line.time == TimeText(after)) << line.time;
}

TEST_F(CLoggerTest, LevelMaskTable) {
    struct {
        int nLevel;
        int32_t nMask;
    } cases[] = {{0, 7}, {4, 7}, {9, 7}, {-1, 7}, {1, 1}, {2, 3}};
    for (const auto& c : cases) {
        m_pLogger->SetLogLevel(c.nLevel);
        EXPECT_EQ(m_pLogger->GetLevelMask(), c.nMask) << "level " << c.nLevel;
    }
}

TEST_F(CLoggerTest, MaskDecidesWhichLinesAreWrittenAndWithWhichWord) {
    std::string path = m_dir / "m.log";
    UseSynchronous(path);
    m_pLogger->SetLogLevel(0);
    m_pLogger->Log2File(8, "never");  // 8 & 7 == 0
    m_pLogger->Log2File(3, "three");
    m_pLogger->Log2File(4, "msg");
    m_pLogger->SetLogLevel(2);
    m_pLogger->Log2File(4, "masked");
    m_pLogger->Log2File(1, "err");
    KH_LOG(LOG_LEVEL_STA, "sta %d", 5);
    KH_LOG(LOG_LEVEL_MSG, "masked %d", 6);

    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 4u) << ReadAll(path);
    const char* expected[][2] = {
        {"Msg", "three"}, {"Msg", "msg"}, {"Err", "err"}, {"Sta", "sta 5"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(std::string(":(") + expected[i][0] + ") "), std::string::npos)
            << lines[i];
        EXPECT_EQ(TextOf(lines[i]), expected[i][1]);
    }
}

TEST_F(CLoggerTest, LongTextsAreCutToTheirBuffers) {
    std::string path = m_dir / "long.log";
    UseSynchronous(path);
    std::string big(6000, 'x');
    m_pLogger->LogMessage(LOG_LEVEL_ERR, __FILE__, __LINE__, "%s", big.c_str());
    m_pLogger->Log2File(LOG_LEVEL_ERR, big.c_str());
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]).size(), 4096u);
    EXPECT_EQ(TextOf(lines[1]).size(), 4099u);

    // The same bound holds for a queued record.
    std::string queued = m_dir / "long-queued.log";
    m_pLogger->SetLogFile(queued.c_str(), 1);
    m_pLogger->Log2File(LOG_LEVEL_ERR, big.c_str());
    m_pLogger->Stop();
    lines = ReadLines(queued);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), std::string(4099, 'x'));
}

TEST_F(CLoggerTest, RotatesAfter300000LinesAndKeepsCountingAcrossPaths) {
    std::string path = m_dir / "r.log";
    m_pLogger->SetLogFile(path.c_str(), 1);  // mask 1 keeps the stop line out
    for (int i = 0; i < 300001; ++i) m_pLogger->Log2File(LOG_LEVEL_ERR, "line");
    m_pLogger->Stop();
    EXPECT_EQ(CountLines(path + "001.log"), 300000u);
    EXPECT_EQ(CountLines(path), 1u);

    // A new path: the numbering goes on at 002 (now in synchronous mode).
    std::string other = m_dir / "s.log";
    m_pLogger->SetLogFile(other.c_str(), 1);
    for (int i = 0; i < 300000; ++i) m_pLogger->Log2File(LOG_LEVEL_ERR, "other");
    EXPECT_EQ(CountLines(other + "002.log"), 300000u);
    EXPECT_FALSE(kitholm::FileExists(other + "001.log"));
    EXPECT_FALSE(kitholm::FileExists(other));
    // The old file was left as it was.
    EXPECT_EQ(CountLines(path), 1u);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "next");
    EXPECT_EQ(CountLines(other), 1u);
}

TEST_F(CLoggerTest, KeepsOnlyTheNewestRotatedFiles) {
    CLoggerTestAccess::SetLinesPerFile(m_pLogger, 10);
    const std::string path = m_dir / "k.log";
    UseSynchronous(path);
    const uint32_t uiRotations = CLogger::kKeptRotatedFiles + 3;
    for (uint32_t i = 0; i < uiRotations * 10 + 1; ++i) m_pLogger->Log2File(LOG_LEVEL_ERR, "k");
    for (uint32_t n = 1; n <= uiRotations; ++n) {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "%03u.log", n);
        SCOPED_TRACE(szName);
        if (n + CLogger::kKeptRotatedFiles <= uiRotations)
            EXPECT_FALSE(kitholm::FileExists(path + szName));
        else
            EXPECT_EQ(CountLines(path + szName), 10u);
    }
    EXPECT_EQ(CountLines(path), 1u);
}

TEST_F(CLoggerTest, OpeningEmptiesTheFile) {
    std::string path = m_dir / "old.log";
    {
        std::ofstream out(path);
        out << "stale content\n";
    }
    UseSynchronous(path);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "fresh");
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "fresh");
}

TEST_F(CLoggerTest, DeletedFileIsRecreatedByTheNextLine) {
    std::string path = m_dir / "d.log";
    m_pLogger->SetLogFile(path.c_str(), 1);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "first");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kitholm::FileSize(path) <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(kitholm::FileSize(path), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "second");
    m_pLogger->Stop();
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "second");
}

TEST_F(CLoggerTest, GbkPathNamesUtf8File) {
    const std::string gbkName = "\xC8\xD5\xD6\xBE.log";  // "日志.log" in GBK
    std::string gbkPath = kitholm::Utf8ToGbk(m_dir.path()) + "/" + gbkName;
    m_pLogger->SetLogFile(gbkPath.c_str(), 1);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "gbk");
    m_pLogger->Stop();
    std::string utf8Path = m_dir / "\xE6\x97\xA5\xE5\xBF\x97.log";
    std::vector<std::string> lines = ReadLines(utf8Path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "gbk");
    EXPECT_NE(::access((m_dir / gbkName).c_str(), F_OK), 0);  // no raw-GBK name on disk
}

TEST_F(CLoggerTest, StopWritesEveryQueuedLineThenTheStopLine) {
    std::string path = m_dir / "q.log";
    m_pLogger->SetLogFile(path.c_str(), 0);
    const int kThreads = 4, kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) KH_LOG(LOG_LEVEL_MSG, "t%d n%d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    m_pLogger->Stop();

    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
    EXPECT_EQ(TextOf(lines.back()), "logger async thread stop.");
    EXPECT_NE(lines.back().find(":(Sta) "), std::string::npos);
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(TextOf(lines[i]).c_str(), "t%d n%d", &t, &n), 2) << lines[i];
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(n, next[t]++) << "lines of one thread keep their order";
    }

    // Stop acts once; afterwards lines are written at once, in the caller's thread.
    m_pLogger->Stop();
    m_pLogger->Log2File(LOG_LEVEL_ERR, "after stop");
    lines = ReadLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 2));
    EXPECT_EQ(TextOf(lines.back()), "after stop");
    EXPECT_EQ(lines.back().find("(" + std::to_string(::gettid()) + ")"), 0u);
}

namespace {

// Writer threads of this process ("kh-log-writer").
int WriterThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        n += name == "kh-log-writer";
    }
    return n;
}

}  // namespace

TEST_F(CLoggerTest, EndWorkerWritesEverythingEndsTheThreadAndANextStartStartsAnother) {
    std::string path = m_dir / "w.log";
    m_pLogger->SetLogFile(path.c_str(), 0);
    ASSERT_TRUE(qvtest::WaitUntil([] { return WriterThreads() == 1; }));
    for (int i = 0; i < 500; ++i) m_pLogger->Log2File(LOG_LEVEL_MSG, "first");
    m_pLogger->EndWorker();
    EXPECT_TRUE(qvtest::WaitUntil([] { return WriterThreads() == 0; }));
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 501u);
    EXPECT_EQ(TextOf(lines.back()), "logger async thread stop.");

    // Meanwhile lines are written at once.
    m_pLogger->Log2File(LOG_LEVEL_ERR, "between");
    EXPECT_EQ(TextOf(ReadLines(path).back()), "between");

    // A service started again logs through a new writer, and Stop still ends it for good.
    m_pLogger->SetLogFile(path.c_str(), 0);
    EXPECT_TRUE(qvtest::WaitUntil([] { return WriterThreads() == 1; }));
    m_pLogger->Log2File(LOG_LEVEL_ERR, "second");
    m_pLogger->Stop();
    EXPECT_TRUE(qvtest::WaitUntil([] { return WriterThreads() == 0; }));
    lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 504u);
    EXPECT_EQ(TextOf(lines[502]), "second");
    m_pLogger->SetLogFile(path.c_str(), 0);
    EXPECT_EQ(WriterThreads(), 0);
    m_pLogger->EndWorker();
}

TEST_F(CLoggerTest, StopWithAFullQueueEndsAndWritesEverything) {
    std::string path = m_dir / "full.log";
    m_pLogger->SetLogFile(path.c_str(), 0);
    const int kLines = 5000;  // more than the 4,096 the queue holds
    ACE_Thread_Mutex& writeLock = CLoggerTestAccess::WriteLock(m_pLogger);
    writeLock.acquire();  // the worker stalls on its first line
    std::thread producer([this] {
        for (int i = 0; i < kLines; ++i)
            m_pLogger->LogMessage(LOG_LEVEL_ERR, __FILE__, __LINE__, "n%d", i);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!CLoggerTestAccess::QueueFull(m_pLogger) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(CLoggerTestAccess::QueueFull(m_pLogger));
    // The stopper must be stuck behind the producer, which waits on the full
    // queue, before the worker may go on.
    std::atomic<pid_t> stopperTid{0};
    std::thread stopper([this, &stopperTid] {
        stopperTid = qvtest::CurrentTid();
        m_pLogger->Stop();
    });
    EXPECT_TRUE(qvtest::WaitUntil(
        [&] { return stopperTid != 0 && qvtest::IsBlockedInFutex(stopperTid); }));
    writeLock.release();
    producer.join();
    stopper.join();

    // Lines after the stop line were written synchronously; none overtook a queued one.
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1));
    int nNext = 0, nStops = 0;
    for (const auto& line : lines) {
        if (TextOf(line) == "logger async thread stop.") {
            ++nStops;
            continue;
        }
        ASSERT_EQ(TextOf(line), "n" + std::to_string(nNext++));
    }
    EXPECT_EQ(nStops, 1);
}

namespace {

bool IsStopLine(ACE_Message_Block* pBlock) {
    const auto* pRecord = reinterpret_cast<const CLogger::stLogRecord_t*>(pBlock->base());
    return std::strcmp(pRecord->szText, "logger async thread stop.") == 0;
}

// The writer's queue, holding both sides at the one bad moment of a stop:
// the stopper right after it queued the stop line, until the worker has
// taken that line and come back for the next, past the stop flag; the
// worker then, until the stopper has told the queue to let it go.
class CStopRaceQueue : public ACE_Message_Queue<ACE_MT_SYNCH> {
public:
    CStopRaceQueue() {
        high_water_mark(16384);
        low_water_mark(16384);
    }
    int enqueue_tail(ACE_Message_Block* pBlock, ACE_Time_Value* pTimeout = nullptr) override {
        const bool bStop = IsStopLine(pBlock);
        const int n = ACE_Message_Queue<ACE_MT_SYNCH>::enqueue_tail(pBlock, pTimeout);
        if (bStop) qvtest::WaitUntil([this] { return m_bWorkerBack.load(); });
        return n;
    }
    int dequeue_head(ACE_Message_Block*& pBlock, ACE_Time_Value* pTimeout = nullptr) override {
        if (m_bStopTaken.load() && !m_bWorkerBack.exchange(true)) {
            qvtest::WaitUntil([this] {
                ACE_Guard<ACE_Thread_Mutex> guard(lock_);
                return state_ != ACE_Message_Queue_Base::ACTIVATED;
            });
        }
        const int n = ACE_Message_Queue<ACE_MT_SYNCH>::dequeue_head(pBlock, pTimeout);
        if (n >= 0 && IsStopLine(pBlock)) m_bStopTaken = true;
        return n;
    }

private:
    std::atomic<bool> m_bStopTaken{false};
    std::atomic<bool> m_bWorkerBack{false};
};

}  // namespace

// The worker takes the stop line and heads back to the queue before the
// stopper has raised the flag; the stopper's wake-up then comes before the
// worker waits again. The stop must end it all the same.
TEST_F(CLoggerTest, StopEndsAWorkerThatComesBackToTheQueueAfterTheWakeUp) {
    CStopRaceQueue queue;
    m_pLogger->msg_queue(&queue);
    std::string path = m_dir / "race.log";
    m_pLogger->SetLogFile(path.c_str(), 0);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "before");
    std::atomic<bool> bStopped{false};
    std::thread stopper([this, &bStopped] {
        m_pLogger->Stop();
        bStopped = true;
    });
    EXPECT_TRUE(qvtest::WaitUntil([&] { return bStopped.load(); }));
    if (!bStopped) queue.deactivate();  // frees a worker stuck on the queue, so the test ends
    stopper.join();
    std::vector<std::string> texts;
    for (const auto& line : ReadLines(path)) texts.push_back(TextOf(line));
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "logger async thread stop."}));
    CLogger::ReleaseInstance();  // before the queue goes
    m_pLogger = CLogger::Instance();
}

// A new thread reads the environment as it starts (ACE's record of the
// thread, the time zone), and a setenv on another thread can move the
// environment under that read: the writer runs by the time SetLogFile
// returns, so its caller may set variables then. Several starts, since one
// not waited for is sometimes over before the look.
TEST_F(CLoggerTest, SetLogFileReturnsOnceTheWriterRuns) {
    std::string path = m_dir / "start.log";
    for (int i = 0; i < 20; ++i) {
        m_pLogger->SetLogFile(path.c_str(), 0);
        ASSERT_EQ(WriterThreads(), 1) << "start " << i;
        m_pLogger->EndWorker();
        ASSERT_TRUE(qvtest::WaitUntil([] { return WriterThreads() == 0; }));
    }
}

void ThrowOnBadLines(const char* szText) {
    if (std::strcmp(szText, "bad std") == 0) throw std::runtime_error("disk on fire");
    if (std::strcmp(szText, "bad other") == 0) throw 42;
}

// A line the worker cannot write is reported in its place; the worker goes on
// with the next one instead of taking the process down.
TEST_F(CLoggerTest, ALineThatFailsIsReportedAndTheWorkerGoesOn) {
    std::string path = m_dir / "failing.log";
    CLoggerTestAccess::SetLineHook(&ThrowOnBadLines);
    struct SUnhook {
        ~SUnhook() { CLoggerTestAccess::SetLineHook(nullptr); }
    } unhook;
    m_pLogger->SetLogFile(path.c_str(), 0);
    for (const char* sz : {"a", "bad std", "b", "bad other", "c"})
        m_pLogger->Log2File(LOG_LEVEL_ERR, sz);
    // Written by the worker, not by the stop's drain.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return CountLines(path) == 5; }));
    m_pLogger->Stop();
    std::vector<std::string> lines = ReadLines(path);
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(TextOf(line));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "a", "logger async thread: a line was lost: disk on fire", "b",
                         "logger async thread: a line was lost: unknown exception", "c",
                         "logger async thread stop."}));
}

// A program's thread writes through the bounded call: with the queue full
// and another writer blocked on it, the line is dropped after the bound
// instead of hanging the caller.
TEST_F(CLoggerTest, BoundedWriteGivesUpOnAFullQueue) {
    std::string path = m_dir / "bounded.log";
    m_pLogger->SetLogFile(path.c_str(), 0);
    ACE_Thread_Mutex& writeLock = CLoggerTestAccess::WriteLock(m_pLogger);
    writeLock.acquire();  // the worker stalls on its first line
    std::thread producer([this] {
        for (int i = 0; i < 5000; ++i)
            m_pLogger->LogMessage(LOG_LEVEL_ERR, __FILE__, __LINE__, "n%d", i);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!CLoggerTestAccess::QueueFull(m_pLogger) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(CLoggerTestAccess::QueueFull(m_pLogger));
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_pLogger->Log2FileBounded(LOG_LEVEL_ERR, "from the program", 50));
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
    writeLock.release();
    producer.join();
    EXPECT_TRUE(m_pLogger->Log2FileBounded(LOG_LEVEL_ERR, "room again", 50));
    m_pLogger->Stop();
    const std::string strAll = ReadAll(path);
    EXPECT_EQ(strAll.find("from the program"), std::string::npos);
    EXPECT_NE(strAll.find("room again"), std::string::npos);
}

TEST_F(CLoggerTest, SynchronousWritersFromManyThreadsDoNotMixLines) {
    std::string path = m_dir / "sync.log";
    UseSynchronous(path);
    const int kThreads = 4, kLines = 1500;
    std::string payload(200, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                m_pLogger->Log2File(LOG_LEVEL_ERR, (std::to_string(t) + payload).c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> texts;
    for (int t = 0; t < kThreads; ++t) texts.insert(std::to_string(t) + payload);
    for (const auto& line : lines) {
        LogLine parsed;
        ASSERT_TRUE(ParseLine(line, &parsed)) << line;
        EXPECT_EQ(parsed.word, "Err");
        ASSERT_EQ(texts.count(parsed.text), 1u) << line;
    }
}

TEST_F(CLoggerTest, UnopenableFileDropsLinesAndRecovers) {
    std::string bad = m_dir / "missing-folder/x.log";
    UseSynchronous(bad);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "lost");
    EXPECT_FALSE(kitholm::PathExists(bad));

    std::string good = m_dir / "good.log";
    UseSynchronous(good);
    m_pLogger->Log2File(LOG_LEVEL_ERR, "kept");
    std::vector<std::string> lines = ReadLines(good);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "kept");
}

TEST_F(CLoggerTest, ReadOnlyFolderDropsLines) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    std::string folder = m_dir / "ro";
    ASSERT_TRUE(kitholm::CreateDirectory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    UseSynchronous(folder + "/debug.log");
    m_pLogger->Log2File(LOG_LEVEL_ERR, "lost");
    EXPECT_FALSE(kitholm::PathExists(folder + "/debug.log"));
    ::chmod(folder.c_str(), 0755);
}

TEST(CLoggerModuleDirectory, CutsAfterLastSeparator) {
    struct {
        const char* szIn;
        size_t nOut;
        const char* szExpected;
    } cases[] = {
        {"/opt/qv/bin/quaverly", 64, "/opt/qv/bin/"},
        {"C:\\dir\\prog.exe", 64, "C:\\dir\\"},
        {"mixed/a\\b", 64, "mixed/a\\"},
        {"prog", 64, "prog"},
        {"/", 64, "/"},
        {"", 64, ""},
        {"/long/folder/name", 6, "/long"},
        // The second byte of 淺 (9C 5C) is no separator.
        {"/logs/\x9C\x5C", 64, "/logs/"},
        {"/logs/\x9C\x5C/prog", 64, "/logs/\x9C\x5C/"},
    };
    for (const auto& c : cases) {
        char sz[64];
        std::memset(sz, '#', sizeof(sz));
        CLogger::GetModuleDirectory(c.szIn, sz, c.nOut);
        EXPECT_STREQ(sz, c.szExpected) << c.szIn;
    }
}
