#pragma once
// The C library's heap settings for the whole program, set once at start by the
// entry (and by the benchmarks, so that they measure what the program does).
//
// By default glibc hands memory back to the system as soon as 128 KiB lie free at
// the top of a heap, and serves larger blocks from fresh mappings that it unmaps
// on free, raising that bound only as it goes. A workbook read or a tile decode
// allocates and frees megabytes in one burst, so with those defaults each burst
// faults its pages in anew: the first read in a fresh process, and every decode
// after the heap was trimmed, spends a large share of its time in page faults.
// Here the heaps keep up to 64 MiB free at their top, grow in steps of 16 MiB, and
// blocks up to 32 MiB (the largest part a workbook may hold) come from the heap.
// Other C libraries have no such trimming; there this does nothing.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace thalassix {

inline constexpr int kHeapMmapThreshold = 32 * 1024 * 1024;
inline constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;
inline constexpr int kHeapTopPad = 16 * 1024 * 1024;

inline void applyHeapSettings() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    mallopt(M_TOP_PAD, kHeapTopPad);
#endif
}

}  // namespace thalassix
