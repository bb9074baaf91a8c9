// The engine-neutral service bases driven by a toy engine that shares no
// header with Fetchery or Siftery: the export guard's record-size check, the
// process thread's bounded queues and loop, and the task table's handles.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "service/CProcessThreadBase.h"
#include "service/CTaskTable.h"
#include "service/ExportGuard.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

// A file that cannot be opened reads as an empty string, so a log that was never created passes
// the cases that expect no line.
std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// --- export guard -------------------------------------------------------------

TEST(ExportGuard, RecordSizeCheckAcceptsTheExactSizeOnlyAndNamesBothSizes) {
    struct Case {
        uint32_t uiGiven;
        uint32_t uiSize;
        int32_t nExpected;
        const char* szLine;  // what the log holds afterwards; null: nothing
    } cases[] = {
        {216, 216, 0, nullptr},
        {215, 216, -7, "<VerifyToy>Exit, given=215 is not equal sizeof=216"},
        {217, 216, -7, "<VerifyToy>Exit, given=217 is not equal sizeof=216"},
        {0, 216, -7, "<VerifyToy>Exit, given=0 is not equal sizeof=216"},
        {0, 0, 0, nullptr},
    };
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uiGiven) + " for " + std::to_string(c.uiSize));
        // Each case logs to its own file, so a line from an earlier case cannot satisfy or spoil
        // the search below.
        const std::string strLog = dir / ("verify" + std::to_string(++nCase) + ".log");
        // Drops the logger an earlier test or case may have left, so that SetLogFile applies to a
        // fresh instance.
        CLogger::ReleaseInstance();
        CLogger::Instance()->SetLogFile(strLog.c_str(), 1);
        CLogger::Instance()->Stop();  // every line written at once
        // The format takes the given size first and the real one second, and the last argument is
        // what a mismatch returns: 215 against 216 logs both and gives -7. Equal sizes return 0
        // and log nothing, even 0 against 0.
        EXPECT_EQ(kitholm::VerifySize(c.uiGiven, c.uiSize,
                                      "<VerifyToy>Exit, given=%u is not equal sizeof=%u", -7),
                  c.nExpected);
        CLogger::ReleaseInstance();
        const std::string strText = ReadAll(strLog);
        if (c.szLine == nullptr)
            EXPECT_EQ(strText.find("VerifyToy"), std::string::npos) << strText;
        else
            EXPECT_NE(strText.find(c.szLine), std::string::npos) << strText;
    }
}

TEST(ExportGuard, NothingThrownCrossesTheGuard) {
    // The template argument is the value returned in place of an exception. Throwing an int as
    // well as a runtime_error shows that the guard does not depend on std::exception.
    constexpr kitholm::CExportGuard<-3> Guarded{};
    EXPECT_EQ(Guarded([] { return 5; }), 5);
    EXPECT_EQ(Guarded([]() -> int32_t { throw std::runtime_error("x"); }), -3);
    EXPECT_EQ(Guarded([]() -> int32_t { throw 1; }), -3);
    // The free function takes its fallback as an argument, which suits return types other than
    // int32_t. Comparing with a std::string compares the text and not the pointers.
    EXPECT_EQ(kitholm::Guarded([]() -> const char* { throw std::bad_alloc(); }, "none"),
              std::string("none"));
}

// --- process thread -----------------------------------------------------------

struct SToyEvent {
    uint64_t uiPadding;
    uint32_t uiEventCode;
    std::string* pPayload;  // owned by the event
};

// The smallest engine the base can drive: it records the codes it handles, throws on code 666 and
// counts the payloads it frees. Queues, thread and run state come from CEventLoop.
class CToyLoop final : public kitholm::CEventLoop<SToyEvent> {
public:
    // Static, because the base constructor is given these texts before the non-static members of
    // this class exist.
    static constexpr STexts kTexts{"toy: no stop block", "toy: stop block refused", "toy: stopped",
                                   "toy: loop ended",    "toy: event %u failed",
                                   nullptr};
    CToyLoop(size_t uiMax, size_t uiResume) : CEventLoop(kTexts, uiMax, uiResume) {}
    ~CToyLoop() override {
        // fini must run here and not in the base destructor: it frees queued events through
        // FreePayload, and once this destructor has ended the override is gone. State -1 means
        // fini has already run, so this matters when a failed ASSERT leaves a test early.
        if (GetRunState() != -1) fini();
    }

    std::vector<uint32_t> handled;       // loop thread, read after stop
    std::atomic<int> nPayloadsFreed{0};  // any thread

protected:
    void HandleEvent(SToyEvent* pEvent) override {
        // Recorded before the throw, so that code 666 also appears in the list the test compares.
        handled.push_back(pEvent->uiEventCode);
        if (pEvent->uiEventCode == 666) throw std::runtime_error("broken handler");
    }
    void FreePayload(SToyEvent* pEvent, bool) override {
        // The null check and the reset after the delete make a second call for the same event
        // harmless: nothing is deleted or counted twice.
        if (pEvent->pPayload == nullptr) return;
        delete pEvent->pPayload;
        pEvent->pPayload = nullptr;
        ++nPayloadsFreed;
    }
};

class ProcessThreadBase : public ::testing::Test {
protected:
    void SetUp() override {
        m_nPool = CMemoryManager::Instance()->CreatePool("toy events", 64, sizeof(SToyEvent),
                                                         nullptr, true, true);
        ASSERT_GT(m_nPool, 0);
    }
    // Runs after the test body, whose local loops are destroyed by then, so their queues no longer
    // hold blocks of this pool.
    void TearDown() override { CMemoryManager::Instance()->ReleasePool(m_nPool); }

    // Takes a block from the pool and builds an event in it. The caller owns the block until a put
    // succeeds, after which the loop gives it back; a refused block must go back through Give.
    ACE_Message_Block* Event(uint32_t uiCode, bool bPayload = true) {
        ACE_Message_Block* pmb = nullptr;
        EXPECT_EQ(kitholm::TakePoolBlock(m_nPool, sizeof(SToyEvent), &pmb),
                  kitholm::POOL_BLOCK_TAKEN);
        auto* pEvent = reinterpret_cast<SToyEvent*>(pmb->base());
        pEvent->uiEventCode = uiCode;
        if (bPayload) pEvent->pPayload = new std::string("payload");
        return pmb;
    }
    // Returns an event the loop did not accept. The payload is deleted first, since it lives on
    // the heap outside the block; these deletes do not count in nPayloadsFreed.
    void Give(ACE_Message_Block* pmb) {
        auto* pEvent = reinterpret_cast<SToyEvent*>(pmb->base());
        delete pEvent->pPayload;
        kitholm::GivePoolBlock(pmb, m_nPool);
    }

    // Equal counts of successful takes and returns mean that no block is outstanding, so this
    // holds only once fini or Give has returned the events.
    bool AllBlocksBack() const {
        const stMemPoolStat_t* pStat = CMemoryManager::Instance()->GetPoolStat(m_nPool);
        return pStat->NewSuccess == pStat->DelSuccess;
    }

    int m_nPool = -1;
};

TEST_F(ProcessThreadBase, QueuesHoldTheirBoundInEventsAndForcedPutsGoPastIt) {
    struct Case {
        size_t uiMax;
        size_t uiResume;
    } cases[] = {{1, 1}, {3, 2}, {5, 5}, {20, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.uiMax));
        CToyLoop loop(c.uiMax, c.uiResume);
        ASSERT_EQ(loop.InitQueues(m_nPool), 0);
        size_t uiAccepted = 0;
        // Three puts more than the bound: with a bound of 3, events 0 to 2 are accepted and 3 to 5
        // refused. No thread drains the queue, so the count is exact.
        for (size_t i = 0; i < c.uiMax + 3; ++i) {
            ACE_Message_Block* pmb = Event(static_cast<uint32_t>(i));
            if (loop.PutEventNoWait(pmb) != -1)
                ++uiAccepted;
            else
                Give(pmb);
        }
        EXPECT_EQ(uiAccepted, c.uiMax);
        EXPECT_NE(loop.PutEventForced(Event(900)), -1);

        // Output: a stopping service refuses at once instead of waiting.
        for (size_t i = 0; i < c.uiMax; ++i) ASSERT_NE(loop.PutOutputEvent(Event(1000)), -1);
        // Must come before the put into the full output queue. Nothing reads that queue here, so a
        // waiting put would hang the test.
        loop.SetStopping();
        ACE_Message_Block* pOver = Event(1001);
        EXPECT_EQ(loop.PutOutputEvent(pOver), -1);
        Give(pOver);
        EXPECT_NE(loop.PutOutputEventForced(Event(1002)), -1);

        // Never started: fini gives every event back with its payload.
        loop.stop();
        EXPECT_EQ(loop.fini(), 0);
        EXPECT_EQ(loop.GetRunState(), -1);
        // Input and output each held uiMax events and one forced one, so a bound of 3 gives 8. The
        // refused events went through Give and are not counted.
        EXPECT_EQ(loop.nPayloadsFreed.load(), static_cast<int>(2 * c.uiMax + 2));
        EXPECT_TRUE(loop.handled.empty());
    }
    EXPECT_TRUE(AllBlocksBack());
}

TEST_F(ProcessThreadBase, TheLoopHandlesEverythingQueuedBeforeTheStopAndSurvivesABrokenHandler) {
    CToyLoop loop(10, 9);
    ASSERT_EQ(loop.InitQueues(m_nPool), 0);
    EXPECT_FALSE(loop.IsLoopThread());
    ASSERT_EQ(loop.start(), 0);
    // The new thread may not have reached its loop when start returns, so the test waits for it
    // before queueing.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return loop.IsLoopRunning(); }));
    for (uint32_t uiCode : {1u, 666u, 2u, 3u}) ASSERT_NE(loop.PutEvent(Event(uiCode)), -1);
    // stop returns after the loop has drained the queue and ended, which is why handled can be
    // read below without a lock. The run state is then 0 and becomes -1 only with fini.
    loop.stop();
    EXPECT_EQ(loop.GetRunState(), 0);
    // Codes 2 and 3 after 666 show that the exception did not end the loop and that the order of
    // the puts was kept.
    EXPECT_EQ(loop.handled, (std::vector<uint32_t>{1, 666, 2, 3}));
    // The broken handler's payload went too.
    EXPECT_EQ(loop.nPayloadsFreed.load(), 4);
    EXPECT_EQ(loop.fini(), 0);
    EXPECT_TRUE(AllBlocksBack());
}

// --- task table ---------------------------------------------------------------

struct SToyRecord {
    int nPart;
};
// What the table needs from a task: a sequence number to compare with a handle, and a record to
// copy parts from.
struct SToyTask {
    explicit SToyTask(uint32_t uiSeq) : uiSeq(uiSeq) {}
    uint32_t GetTaskSeq() const { return uiSeq; }
    SToyRecord& GetTaskInfo() { return stRecord; }
    uint32_t uiSeq;
    SToyRecord stRecord{};
};

TEST(TaskTable, HandlesNeverComeBackAndTheFreeSlotSearchWraps) {
    // Three slots, with indexes 1 to 3. A handle is an index together with a sequence number, and
    // the numbers go on rising when a slot is used again.
    kitholm::CTaskTable<SToyTask, std::shared_ptr<SToyTask>, 3> table;
    struct Step {
        char cOp;        // 'a' add, 'r' remove the index
        int32_t nIndex;  // for 'a': the index the handle must name
        uint32_t uiSeq;  // for 'a': its sequence number
    } steps[] = {
        {'a', 1, 1}, {'a', 2, 2}, {'r', 1, 0},
        {'a', 3, 3},                // the search goes on after the last slot taken
        {'a', 1, 4},                // and wraps round: now full
        {'r', 2, 0}, {'a', 2, 5},   // a freed slot of a full table, a new number
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(1, s.cOp) + std::to_string(s.nIndex));
        if (s.cOp == 'r') {
            ASSERT_TRUE(table.Remove(s.nIndex));
            continue;
        }
        int32_t nIndex = 0;
        uint32_t uiSeq = 0;
        ASSERT_TRUE(table.NextHandle(&nIndex, &uiSeq));
        EXPECT_EQ(nIndex, s.nIndex);
        EXPECT_EQ(uiSeq, s.uiSeq);
        // Add is given no index, so it follows directly on the NextHandle call that chose the slot
        // and the number.
        table.Add(std::make_shared<SToyTask>(uiSeq));
    }
    int32_t nIndex = 0;
    uint32_t uiSeq = 0;
    // The table is full, holding (1,4), (2,5) and (3,3), so no further handle is given out.
    EXPECT_FALSE(table.NextHandle(&nIndex, &uiSeq));
    EXPECT_EQ(table.GetTaskCount(), 3);
    EXPECT_NE(table.Find(2, 5), nullptr);
    EXPECT_EQ(table.Find(2, 2), nullptr);  // the old handle of the slot
    // Indexes 0 and 4 lie just outside 1 to 3 and must be refused whatever the number.
    EXPECT_EQ(table.Find(0, 1), nullptr);
    EXPECT_EQ(table.Find(4, 1), nullptr);

    ACE_Thread_Mutex lock;
    auto find = [&](int32_t n, uint32_t s) { return table.Find(n, s); };
    table.Find(3, 3)->stRecord.nPart = 42;
    int nPart = 0;
    // The caller passes the lock and the lookup, and a member pointer picks the field to copy.
    // Handle (3,3) exists, so 42 is copied and 0 returned; (3,4) names a number that slot 3 does
    // not hold, so the last argument, 202, comes back.
    EXPECT_EQ(decltype(table)::CopyRecordPart(lock, find, 3, 3, 9, &SToyRecord::nPart, &nPart,
                                              "(TM)toy task(%d,%d,%d) missing", 202),
              0);
    EXPECT_EQ(nPart, 42);
    EXPECT_EQ(decltype(table)::CopyRecordPart(lock, find, 3, 4, 9, &SToyRecord::nPart, &nPart,
                                              "(TM)toy task(%d,%d,%d) missing", 202),
              202);
}

}  // namespace
