#pragma once
// How much heap the calling thread takes while a THeapCount lives: Peak()
// is the most it held at once above what it held when counting began; and
// allocations of the calling thread that fail while a THeapFailure lives.
// Linking HeapCount.cpp into a program replaces the global allocation
// functions (each block carries its size in front), so that every new and
// delete of the program is seen; other threads are neither counted nor failed.

#include <cstddef>
#include <cstdint>

namespace qvtest {

class THeapCount {
public:
    THeapCount();
    ~THeapCount();
    THeapCount(const THeapCount&) = delete;
    THeapCount& operator=(const THeapCount&) = delete;

    // Bytes held now and at most, above the start.
    int64_t Now() const;
    int64_t Peak() const;
};

// The ANth allocation from now (1: the next, 0: none) fails, and so does every one
// of more than ALargest bytes: new throws std::bad_alloc, its nothrow form
// answers null.
class THeapFailure {
public:
    explicit THeapFailure(int64_t ANth, std::size_t ALargest = SIZE_MAX);
    ~THeapFailure();
    THeapFailure(const THeapFailure&) = delete;
    THeapFailure& operator=(const THeapFailure&) = delete;

    // Whether an allocation failed.
    bool Failed() const;
};

}  // namespace qvtest
