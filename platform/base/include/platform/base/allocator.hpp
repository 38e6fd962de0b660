#pragma once

namespace platform::base {

// Settles the C library's allocator for a long-lived process whose worker
// threads build and drop megabytes of rows and JSON per request: freed
// memory up to a bound is kept for the next request instead of being handed
// back and faulted in again page by page, and buffers up to a few tens of
// megabytes come from the heap rather than from their own mappings. Call it
// first thing in main(), before any thread starts.
void tune_allocator();

}  // namespace platform::base
