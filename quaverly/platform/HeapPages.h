#pragma once
// The main heap on transparent huge pages while the library loads, where the
// system offers them on request. A large library's start allocates a few
// hundred bytes for every song, over a hundred megabytes in all; on 4 KiB
// pages each fresh page costs a page fault, which on a virtual machine is
// most of the load's time. While a load runs, the main heap is kept a step
// ahead of what the load has taken and advised for huge pages, so a fault
// maps 2 MiB, and small blocks skip glibc's fast bins.
//
// Nothing of it outlasts the load: no other thread's arena grows for it (a
// top pad would map each new one's whole 64 MiB), and when the load ends,
// glibc's default mmap and trim thresholds and fast bins are back and what
// the heaps hold free goes back to the system. (Setting a threshold turns
// glibc's own adjustment of them off for good: they stay at the defaults.)
// Does nothing under the sanitizers (their allocators own the heap) or
// outside glibc. Main thread only.

// A load of the library from its files, on the thread that loads it (the
// main thread, whose heap is the one grown): from construction to
// destruction. A scope inside another one does nothing.
class THeapLoadScope {
public:
    THeapLoadScope();
    ~THeapLoadScope();
    THeapLoadScope(const THeapLoadScope&) = delete;
    THeapLoadScope& operator=(const THeapLoadScope&) = delete;

private:
    bool m_bOwner = false;
};

// Keeps the heap a step ahead of the load and advises what it grew by; the
// load calls it as it goes, every few hundred songs rather than at each (a
// look asks glibc for the heap's free top, which walks every arena's free
// blocks). Outside a load scope it does nothing.
void AdviseHeapGrowth();

// The close frees the whole library, millions of small blocks, and the
// process ends after it: from here on those go back to the heap at once, as
// while loading, rather than into glibc's fast bins, which a larger free
// then makes it walk again. Call as the close begins.
void PrepareHeapForClose();
