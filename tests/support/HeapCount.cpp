/*
 * Replaces the unaligned forms of the global new and delete with one pair, Take and Give, which
 * store each block's size in front of it and read it back when it is freed. The counters and
 * failure settings are thread-local and belong to no object: THeapCount and THeapFailure only
 * reset and switch them. A second THeapCount made on a thread while one lives would therefore
 * restart the first one's count, and stop it when it ends.
 */
#include "support/HeapCount.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Plain thread-locals: no allocation of their own, usable before main.
thread_local bool t_bCounting = false;
// Signed, because it can go below zero: a block taken before counting began, but freed during it,
// is subtracted all the same.
thread_local int64_t t_nNow = 0;
thread_local int64_t t_nPeak = 0;
thread_local int64_t t_nUntilFailure = 0;  // 0: none to fail
thread_local std::size_t t_nLargest = SIZE_MAX;
thread_local bool t_bFailed = false;

// The size goes in front of the block; 16 bytes keep malloc's alignment.
constexpr std::size_t kHead = 16;

void* Take(std::size_t ASize) noexcept {
    // The countdown comes first, so an allocation refused for its size uses up a turn too. With
    // ANth 2 the first call leaves 1 and passes, the second reaches 0 and fails, and from then on
    // the test for > 0 keeps the countdown off.
    if ((t_nUntilFailure > 0 && --t_nUntilFailure == 0) || ASize > t_nLargest) {
        t_bFailed = true;
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(std::malloc(ASize + kHead));
    // A real shortage of memory leaves t_bFailed alone: the flag tells only of failures that were
    // asked for.
    if (p == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(p) = ASize;
    if (t_bCounting) {
        t_nNow += static_cast<int64_t>(ASize);
        // Taking 100 and 50, freeing the 100 and taking 20 leaves 70 now and a peak of 150.
        if (t_nNow > t_nPeak) t_nPeak = t_nNow;
    }
    return p + kHead;
}

void Give(void* APointer) noexcept {
    if (APointer == nullptr) return;
    unsigned char* p = static_cast<unsigned char*>(APointer) - kHead;
    // The size has to be read before free() gives up the head along with the block.
    if (t_bCounting) t_nNow -= static_cast<int64_t>(*reinterpret_cast<std::size_t*>(p));
    std::free(p);
}

// Throws at once, without calling an installed new-handler.
void* TakeOrThrow(std::size_t ASize) {
    void* p = Take(ASize);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every form that a sanitizer's run-time also defines, so that no block
// crosses from one pair to the other; the aligned forms stay theirs.
void* operator new(std::size_t ASize) {
    return TakeOrThrow(ASize);
}
void* operator new[](std::size_t ASize) {
    return TakeOrThrow(ASize);
}
void* operator new(std::size_t ASize, const std::nothrow_t&) noexcept {
    return Take(ASize);
}
void* operator new[](std::size_t ASize, const std::nothrow_t&) noexcept {
    return Take(ASize);
}
void operator delete(void* APointer) noexcept {
    Give(APointer);
}
void operator delete[](void* APointer) noexcept {
    Give(APointer);
}
void operator delete(void* APointer, std::size_t) noexcept {
    Give(APointer);
}
void operator delete[](void* APointer, std::size_t) noexcept {
    Give(APointer);
}
void operator delete(void* APointer, const std::nothrow_t&) noexcept {
    Give(APointer);
}
void operator delete[](void* APointer, const std::nothrow_t&) noexcept {
    Give(APointer);
}

namespace qvtest {

THeapCount::THeapCount() {
    t_nNow = 0;
    t_nPeak = 0;
    t_bCounting = true;
}

THeapCount::~THeapCount() {
    t_bCounting = false;
}

int64_t THeapCount::Now() const {
    return t_nNow;
}

int64_t THeapCount::Peak() const {
    return t_nPeak;
}

THeapFailure::THeapFailure(int64_t ANth, std::size_t ALargest) {
    t_bFailed = false;
    t_nUntilFailure = ANth;
    t_nLargest = ALargest;
}

THeapFailure::~THeapFailure() {
    t_nUntilFailure = 0;
    t_nLargest = SIZE_MAX;
}

bool THeapFailure::Failed() const {
    return t_bFailed;
}

}  // namespace qvtest
