#include "quaverly/platform/HeapPages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_SANITIZED_HEAP 1
#endif
#endif

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(QV_SANITIZED_HEAP)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define QV_HEAP_PAGES 1
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
#endif

namespace {

#ifdef QV_HEAP_PAGES
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
// The heap grows to a step ahead of the load when less than kLeast is left:
// more than the load takes between two of its looks.
constexpr size_t kStep = size_t(30) << 20;
constexpr size_t kLeast = size_t(8) << 20;
// The largest that glibc takes; a step's block must be under it.
constexpr int kMmapThreshold = 32 << 20;
// glibc's own values, which its manual gives.
constexpr int kDefaultThreshold = 128 * 1024;
constexpr int kDefaultMaxFast = 64 * static_cast<int>(sizeof(size_t)) / 4;
bool s_On = false;
uintptr_t s_Advised = 0;
// The 2 MiB that holds the header the last step's block left past it.
uintptr_t s_Stale = 0;

uintptr_t HeapEnd() {
    return reinterpret_cast<uintptr_t>(::sbrk(0));
}

// A step's block past the heap's free top, taken and freed: the heap grows
// by what it lacked. A top pad would do it without the block, but glibc
// gives it to every arena, and each new thread's would map its whole 64 MiB.
void GrowStep() {
    const uintptr_t end = HeapEnd();
    // volatile: the compiler drops a pair of malloc and free it sees.
    void* volatile p = std::malloc(kStep);
    const uintptr_t block = reinterpret_cast<uintptr_t>(p);
    std::free(p);
    const uintptr_t grown = HeapEnd() & ~(kHugePage - 1);
    // Past the end of a block taken from the top glibc wrote the top's header:
    // the one page mapped in its 2 MiB, it keeps the load's faults there on
    // 4 KiB pages. The last step's 2 MiB, whole inside the heap now, go on a
    // huge page at once (their content kept; where the kernel cannot, they
    // stay as they are).
    if (s_Stale != 0 && s_Stale + kHugePage <= grown)
        ::madvise(reinterpret_cast<void*>(s_Stale), kHugePage, MADV_COLLAPSE);
    s_Stale =
        p != nullptr && block < end && block + kStep > end ? (block + kStep) & ~(kHugePage - 1) : 0;
}
#endif

}  // namespace

THeapLoadScope::THeapLoadScope() {
#ifdef QV_HEAP_PAGES
    if (s_On) return;
    // Blocks up to a step come from the heap, and its free top is kept up to
    // two steps. Set for every arena, neither grows one.
    if (::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 ||
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kStep)) != 1)
        return;
    s_On = m_bOwner = true;
    // Small blocks freed go back to the heap (or the thread's cache) at once:
    // fast bins would be walked again by every consolidation a larger free
    // sets off.
    ::mallopt(M_MXFAST, 0);
    // What the heap held before stays on the pages it has.
    s_Advised = (HeapEnd() + kHugePage - 1) & ~(kHugePage - 1);
    s_Stale = 0;
    AdviseHeapGrowth();
#endif
}

THeapLoadScope::~THeapLoadScope() {
#ifdef QV_HEAP_PAGES
    if (!m_bOwner) return;
    s_On = false;
    ::mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
    ::mallopt(M_MXFAST, kDefaultMaxFast);
    // The step ahead, and whatever the load freed, back to the system.
    ::malloc_trim(0);
#endif
}

void AdviseHeapGrowth() {
#ifdef QV_HEAP_PAGES
    if (!s_On) return;
    if (::mallinfo2().keepcost < kLeast) GrowStep();
    const uintptr_t top = HeapEnd() & ~(kHugePage - 1);
    if (top <= s_Advised) return;
    ::madvise(reinterpret_cast<void*>(s_Advised), top - s_Advised, MADV_HUGEPAGE);
    s_Advised = top;
#endif
}

void PrepareHeapForClose() {
#ifdef QV_HEAP_PAGES
    ::mallopt(M_MXFAST, 0);
#endif
}
