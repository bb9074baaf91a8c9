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
#endif

namespace {

#ifdef QV_HEAP_PAGES
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
// The heap grows by this much at a time, unused parts only reserved.
constexpr size_t kTopPad = size_t(256) << 20;
uintptr_t s_Advised = 0;
bool s_On = false;
#endif

}  // namespace

void AdviseHeapGrowth() {
#ifdef QV_HEAP_PAGES
    if (!s_On) return;
    const uintptr_t top = reinterpret_cast<uintptr_t>(::sbrk(0)) & ~(kHugePage - 1);
    if (top <= s_Advised) return;
    ::madvise(reinterpret_cast<void*>(s_Advised), top - s_Advised, MADV_HUGEPAGE);
    s_Advised = top;
#endif
}

void UseHugePagesForHeap() {
#ifdef QV_HEAP_PAGES
    if (s_On) return;
    // Trimming and large blocks as glibc's own adjustment ends up with them
    // (setting one turns that adjustment off).
    if (::mallopt(M_TOP_PAD, static_cast<int>(kTopPad)) != 1 ||
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kTopPad)) != 1 ||
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1)
        return;
    // Small blocks freed go back to the heap (or the thread's cache) at once:
    // the close frees millions of them, and fast bins would be walked again
    // by every consolidation a larger free sets off.
    ::mallopt(M_MXFAST, 0);
    // A block larger than the heap's free top makes it grow by the pad now.
    const size_t nTop = ::mallinfo2().keepcost;
    void* p = std::malloc(nTop + 4096);
    if (p == nullptr) return;
    s_Advised = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    s_On = true;
    AdviseHeapGrowth();
    std::free(p);
#endif
}
