#pragma once

namespace platform::base {

// Settles the C library's allocator for a long-lived process whose worker
// threads build and drop megabytes of rows and JSON per request: freed
// memory up to a bound is kept for the next request instead of being handed
// back and faulted in again page by page, and buffers up to a few megabytes
// come from the heap rather than from their own mappings. Call it
// first thing in main(), before any thread starts.
void tune_allocator();

// Hands the free pages every thread's pool keeps back to the system. For the
// end of work that dropped tens of megabytes spread over several threads,
// not after every request: the pools are what spares the next request its
// page faults.
void release_free_memory();

}  // namespace platform::base
