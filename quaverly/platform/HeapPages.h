#pragma once
// The main heap on transparent huge pages where the system offers them on
// request. A large library's start allocates a few hundred bytes for every
// song, over a hundred megabytes in all; on 4 KiB pages each fresh page costs
// a page fault, which on a virtual machine is most of the load's time. With
// the heap grown in large steps and advised for huge pages, a fault maps
// 2 MiB. Small blocks skip glibc's fast bins, whose consolidations walk the
// millions of blocks a large store frees at the close. Does nothing under the
// sanitizers (their allocators own the heap) or outside glibc.

// Grows the heap's reserve and advises it; call once, early, before other
// threads allocate.
void UseHugePagesForHeap();
// Advises what the heap grew by since the last call (cheap; the store's load
// calls it as it goes).
void AdviseHeapGrowth();
