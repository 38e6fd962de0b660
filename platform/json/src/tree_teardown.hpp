#pragma once

// The count of a torn-down tree's released blocks, shared by the allocator and
// the tree's teardown so that the commonest release is counted inline.

#include <platform/json/tree_allocator.hpp>

#include <cstddef>
#include <cstring>

namespace platform::json::detail {

constexpr std::size_t block_header = tree_block_header;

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

// The chunk a block was cut from (null for a heap block).
inline Chunk* chunk_of(const void* block) noexcept {
  Chunk* chunk = nullptr;
  std::memcpy(&chunk, static_cast<const char*>(block) - block_header, sizeof chunk);
  return chunk;
}

// Counts now the releases of `blocks` blocks all cut from the chunk of `block`
// (a sealed subtree, see Value): the one counted inline, or any other.
void hold_blocks(Chunk* chunk, std::size_t blocks) noexcept;

// Gives back at once the `blocks` blocks of a sealed subtree whose own block
// is `block`, while a tree is torn down on this thread. (Its blocks are not
// marked as freed one by one in the sanitizer build: the chunk is, once the
// last of its blocks is given back.)
inline void release_sealed(const void* block, std::size_t blocks) noexcept {
  Chunk* chunk = chunk_of(block);
  if (chunk == held_chunk) {
    held_blocks += blocks;
    return;
  }
  hold_blocks(chunk, blocks);
}

}  // namespace platform::json::detail
