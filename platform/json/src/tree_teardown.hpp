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

// A sealed array or object whose subtree holds texts of sixteen bytes or
// more (each in a heap block of its own) is followed in its chunk by a list
// of them, so that its teardown frees them without walking the subtree:
//
//   [header][its own block: `own_bytes`][header][n][text 1] ... [text n]
//
// `own_bytes` is what its block holds (capacity times element size).
inline char* text_list(const void* block, std::size_t own_bytes) noexcept {
  return const_cast<char*>(static_cast<const char*>(block)) + tree_cut_size(own_bytes);
}
inline std::size_t text_list_bytes(std::size_t texts) noexcept { return (texts + 1) * sizeof(void*); }
inline std::size_t listed_texts(const char* list) noexcept {
  std::size_t n = 0;
  std::memcpy(&n, list, sizeof n);
  return n;
}

// Frees the texts of a list. (Their strings are not destroyed: their blocks
// go with the sealed subtree's, and a string's destructor does no more than
// free its heap block.)
inline void free_listed_texts(const char* list) noexcept {
  const std::size_t n = listed_texts(list);
  const char* at = list + sizeof(std::size_t);
  for (std::size_t i = 0; i < n; ++i) {
    void* text = nullptr;
    std::memcpy(&text, at + i * sizeof text, sizeof text);
    ::operator delete(text);
  }
}

}  // namespace platform::json::detail
