#include "platform/base/allocator.hpp"

#include <malloc.h>

namespace platform::base {

namespace {
// Each arena keeps at most this much free memory at its top before it trims:
// the working set of a large page or reply, not the whole of a big job.
constexpr int kTrimThreshold = 64 << 20;
// Room added to every heap growth, so a run of growing buffers does not
// extend the heap (and fault fresh pages) once per request.
constexpr int kTopPad = 16 << 20;
// Allocations above this get their own mapping, handed back whole when
// freed; below it they are reused. Pages and replies of a megabyte or two stay
// on the heap; a text of tens of megabytes (a state or reply of a hundred
// thousand tables) is written once and dropped, and kept on a heap it would
// stay in the pool of the thread that freed it, where a later one built on
// another thread cannot reuse it.
constexpr int kMmapThreshold = 8 << 20;
}  // namespace

void tune_allocator() {
  // Setting the thresholds also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace platform::base
