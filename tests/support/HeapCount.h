#pragma once
// How much heap the calling thread takes while a THeapCount lives: Peak()
// is the most it held at once above what it held when counting began.
// Linking HeapCount.cpp into a program replaces the global allocation
// functions (each block carries its size in front), so that every new and
// delete of the program is seen; other threads are not counted.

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

}  // namespace qvtest
