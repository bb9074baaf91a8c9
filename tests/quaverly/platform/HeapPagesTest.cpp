// The heap set up for the store's load, measured on glibc's own allocator:
// this suite is built without the sanitizers in every build (theirs would
// take the allocator's place). Each case runs in a process of its own, so
// that it starts on a fresh heap with no arena or threshold another case left.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/platform/HeapPages.h"

namespace {

constexpr long kMiB = 1024;  // in KiB, as /proc reports figures

// A figure of /proc/self/status in KiB, read without allocating: a thread
// reads it before its first block.
long StatusKiB(const char* AField) {
    char buf[8192];
    size_t n = 0;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (ssize_t r; n < sizeof buf - 1 && (r = ::read(fd, buf + n, sizeof buf - 1 - n)) > 0;)
        n += size_t(r);
    ::close(fd);
    buf[n] = '\0';
    const char* p = std::strstr(buf, AField);
    return p != nullptr ? std::strtol(p + std::strlen(AField), nullptr, 10) : -1;
}

// Small blocks written through, as the store's songs are, AKiB in all; the
// heap is kept ahead every megabyte, as the load's progress does.
std::vector<void*> TakeBlocks(long AKiB) {
    constexpr size_t kBlock = 200;
    std::vector<void*> blocks;
    blocks.reserve(size_t(AKiB) * 1024 / kBlock);
    for (size_t i = 0; i < size_t(AKiB) * 1024 / kBlock; ++i) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 1, kBlock);
        if (i % 5000 == 0) AdviseHeapGrowth();
    }
    return blocks;
}

void FreeBlocks(std::vector<void*>& ABlocks) {
    for (void* p : ABlocks) std::free(p);
    ABlocks.clear();
}

// Ends the process that runs a case: 0 when AOk, else 1 with AWhat.
[[noreturn]] void Verdict(bool AOk, const char* AWhat, long AFigure) {
    if (!AOk) std::fprintf(stderr, "%s: %ld KiB\n", AWhat, AFigure);
    std::fflush(stderr);
    std::_Exit(AOk ? 0 : 1);
}

[[noreturn]] void ThreadArenaWhileLoading() {
    THeapLoadScope load;
    long grown = -1;
    // The thread's first block makes its arena.
    std::thread t([&grown] {
        const long before = StatusKiB("VmData:");
        void* volatile p = std::malloc(64);
        grown = StatusKiB("VmData:") - before;
        std::free(p);
    });
    t.join();
    Verdict(grown >= 0 && grown < 8 * kMiB, "a new thread's arena grew VmData by", grown);
}

[[noreturn]] void HeapAheadOfTheLoad() {
    THeapLoadScope load;
    std::vector<void*> blocks = TakeBlocks(40 * kMiB);
    AdviseHeapGrowth();
    // Without the scope glibc keeps 128 KiB free at the top.
    const long top = long(::mallinfo2().keepcost / 1024);
    Verdict(top >= 2 * kMiB, "the main heap's free top while loading is only", top);
}

[[noreturn]] void LoadLeavesNothingBehind() {
    const long data0 = StatusKiB("VmData:");
    const long rss0 = StatusKiB("VmRSS:");
    std::vector<void*> kept;
    {
        THeapLoadScope load;
        std::vector<void*> passing = TakeBlocks(32 * kMiB);
        kept = TakeBlocks(8 * kMiB);
        FreeBlocks(passing);
    }
    // The heap cannot shrink below the kept blocks: what was freed under them
    // stays in VmData, but not in VmRSS.
    const long data = StatusKiB("VmData:") - data0;
    const long rss = StatusKiB("VmRSS:") - rss0;
    if (data >= (32 + 8 + 16) * kMiB) Verdict(false, "after the load VmData still holds", data);
    Verdict(rss < (8 + 8) * kMiB, "after the load VmRSS still holds", rss);
}

[[noreturn]] void TrimmedAfterTheLoad() {
    {
        THeapLoadScope load;
        std::vector<void*> store = TakeBlocks(4 * kMiB);
        FreeBlocks(store);
    }
    const long rss0 = StatusKiB("VmRSS:");
    std::vector<void*> later = TakeBlocks(48 * kMiB);
    FreeBlocks(later);
    const long rss = StatusKiB("VmRSS:") - rss0;
    Verdict(rss < 16 * kMiB, "48 MiB freed after the load left VmRSS higher by", rss);
}

class HeapPagesTest : public ::testing::Test {
protected:
    // A fresh process for every case, not a fork of this one's heap.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Growing the load's heap ahead must not grow every other thread's arena
// with it: a pad of the allocator would map each new arena's whole 64 MiB.
TEST_F(HeapPagesTest, AThreadsArenaStaysSmallWhileTheStoreLoads) {
    EXPECT_EXIT(ThreadArenaWhileLoading(), ::testing::ExitedWithCode(0), "");
}

// The point of the scope: the load finds free heap ahead of it, not a fresh
// page at every step.
TEST_F(HeapPagesTest, TheMainHeapStaysAheadOfTheLoad) {
    EXPECT_EXIT(HeapAheadOfTheLoad(), ::testing::ExitedWithCode(0), "");
}

// Once the load ends, neither the reserve ahead nor what the load freed stays
// with the process.
TEST_F(HeapPagesTest, TheLoadLeavesNoReserveAndReturnsWhatItFreed) {
    EXPECT_EXIT(LoadLeavesNothingBehind(), ::testing::ExitedWithCode(0), "");
}

// After the load glibc trims the heap's top again as it would have: a large
// block freed later does not stay resident for the rest of the run.
TEST_F(HeapPagesTest, MemoryFreedAfterTheLoadGoesBack) {
    EXPECT_EXIT(TrimmedAfterTheLoad(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
