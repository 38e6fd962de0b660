#pragma once

// The count of a torn-down tree's released blocks, shared by the allocator and
// the tree's teardown so that the commonest release is counted inline.

#include <platform/json/tree_allocator.hpp>

#include <cstddef>
#include <cstring>

namespace platform::json::detail {

// Every block starts with the chunk it was cut from (null for a heap block).
constexpr std::size_t block_header = 8;

// While a tree is torn down on this thread, its blocks' releases are counted
// here and settled with one atomic operation per run of blocks from the same
// chunk, instead of one per block. What is held back keeps its chunk alive
// until the teardown ends, never longer.
inline thread_local Chunk* held_chunk = nullptr;
inline thread_local std::size_t held_blocks = 0;

// Gives back a block while a tree is torn down on this thread (inside a
// TreeTeardown). A block of the chunk whose releases are being counted, the
// usual case since a tree's blocks lie chunk after chunk, is counted here
// without a call; any other goes the usual way.
inline void release_in_teardown(void* block, std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer build always takes the usual way, which marks the block
  // as freed.)
  if (block != nullptr && held_chunk != nullptr) {
    Chunk* chunk = nullptr;
    std::memcpy(&chunk, static_cast<char*>(block) - block_header, sizeof chunk);
    if (chunk == held_chunk) {
      ++held_blocks;
      return;
    }
  }
#endif
  tree_deallocate(block, bytes);
}

}  // namespace platform::json::detail
