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
// Allocations above this get their own mapping; below it they are reused.
constexpr int kMmapThreshold = 32 << 20;
}  // namespace

void tune_allocator() {
  // Setting the thresholds also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace platform::base
