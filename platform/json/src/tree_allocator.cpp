#include <platform/json/tree_allocator.hpp>

#include "tree_teardown.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CORVABEL_TREE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CORVABEL_TREE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CORVABEL_TREE_POISON(p, n) ((void)(p), (void)(n))
#define CORVABEL_TREE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform::json::detail {

// A chunk's count of blocks cut from it and not yet released, plus a large
// bias while a scope may still cut more: the scope counts its cuts itself and
// settles them once, so that cutting a block needs no atomic operation.
struct Chunk {
  std::atomic<std::size_t> live;
};

namespace {

constexpr std::size_t header = block_header;
constexpr std::size_t chunk_start = (sizeof(Chunk) + 7) & ~std::size_t{7};
// Small texts use small chunks; a large one's chunks grow to this size.
constexpr std::size_t first_chunk_size = 4096;
constexpr std::size_t max_chunk_size = 64 * 1024;
// Larger blocks come from the heap: a chunk kept for them would waste more.
constexpr std::size_t max_cut = max_chunk_size / 4;
static_assert(header == tree_block_header && max_cut == tree_max_cut);
constexpr std::size_t open_bias = std::size_t{1} << 60;


// (The count of a teardown's releases, held_chunk and held_blocks, is in
// tree_teardown.hpp.)

void* heap_block(std::size_t bytes) {
  char* raw = static_cast<char*>(::operator new(bytes + header));
  Chunk* none = nullptr;
  std::memcpy(raw, &none, sizeof none);
  return raw + header;
}

void release(Chunk* chunk, std::size_t blocks) noexcept {
  if (chunk->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    chunk->~Chunk();
    ::operator delete(static_cast<void*>(chunk));
  }
}

}  // namespace

void* tree_allocate(std::size_t bytes) {
  if (tree_scope != nullptr) return tree_scope->allocate(bytes);
  return heap_block(bytes);
}

void tree_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  Chunk* chunk = chunk_of(block);
  if (chunk == nullptr) {
    ::operator delete(static_cast<void*>(static_cast<char*>(block) - header));
    return;
  }
  CORVABEL_TREE_POISON(block, bytes);
  (void)bytes;
  if (tree_teardown_depth == 0) {
    release(chunk, 1);
    return;
  }
  hold_blocks(chunk, 1);
}

void hold_blocks(Chunk* chunk, std::size_t blocks) noexcept {
  if (chunk != held_chunk) {
    if (held_chunk != nullptr) release(held_chunk, held_blocks);
    held_chunk = chunk;
    held_blocks = 0;
  }
  held_blocks += blocks;
}

void settle_tree_teardown() noexcept {
  if (held_chunk == nullptr) return;
  release(held_chunk, held_blocks);
  held_chunk = nullptr;
  held_blocks = 0;
}

TreeArenaScope::TreeArenaScope() noexcept : next_size_(first_chunk_size), previous_(tree_scope) {
  tree_scope = this;
}

TreeArenaScope::~TreeArenaScope() {
  retire();
  tree_scope = previous_;
}

void TreeArenaScope::retire() noexcept {
  if (chunk_ == nullptr) return;
  release(chunk_, open_bias - handed_);
  chunk_ = nullptr;
  cursor_ = limit_ = nullptr;
}

void* TreeArenaScope::allocate(std::size_t bytes) {
  const std::size_t need = tree_cut_size(bytes);
  if (need > max_cut) {
    ++breaks_;
    return heap_block(bytes);
  }
  if (static_cast<std::size_t>(limit_ - cursor_) < need) {
    if (chunk_ != nullptr) ++breaks_;  // (the first chunk follows no other)
    retire();
    std::size_t size = next_size_;
    while (size < chunk_start + need) size *= 2;
    next_size_ = std::min(size * 2, max_chunk_size);
    char* raw = static_cast<char*>(::operator new(size));
    chunk_ = new (raw) Chunk{};
    chunk_->live.store(open_bias, std::memory_order_relaxed);
    handed_ = 0;
    cursor_ = raw + chunk_start;
    limit_ = raw + size;
    CORVABEL_TREE_POISON(cursor_, static_cast<std::size_t>(limit_ - cursor_));
  }
  char* raw = cursor_;
  cursor_ += need;
  ++handed_;
  CORVABEL_TREE_UNPOISON(raw, need);
  std::memcpy(raw, &chunk_, sizeof chunk_);
  return raw + header;
}

}  // namespace platform::json::detail
