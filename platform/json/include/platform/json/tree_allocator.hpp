#pragma once

// The allocator of the element and member blocks of arrays and objects.
//
// While json::parse runs, these blocks are cut one after another from large
// chunks (a bump of a pointer instead of a malloc each), so that one parsed
// text's tree lies together in memory and costs one free per chunk. A chunk
// is returned to the heap when the last block cut from it is released: a
// part of the tree kept after the rest is gone keeps its chunks, never
// anything it does not use. Outside a parse the blocks come from the heap.
// Blocks may be released on any thread.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::json {
namespace detail {

struct Chunk;

[[nodiscard]] void* tree_allocate(std::size_t bytes);
void tree_deallocate(void* block, std::size_t bytes) noexcept;

// Open while a tree is destroyed on this thread: the releases of its blocks
// are settled together when the outermost one closes. Scopes may nest.
// (Opened for every array and object of a tree: the count is kept inline.)
inline thread_local unsigned tree_teardown_depth = 0;
void settle_tree_teardown() noexcept;

class TreeTeardown {
 public:
  TreeTeardown() noexcept { ++tree_teardown_depth; }
  ~TreeTeardown() {
    if (--tree_teardown_depth == 0) settle_tree_teardown();
  }
  TreeTeardown(const TreeTeardown&) = delete;
  TreeTeardown& operator=(const TreeTeardown&) = delete;
};

// Every block starts with the chunk it was cut from (null for a heap block);
// larger blocks than tree_max_cut come from the heap.
constexpr std::size_t tree_block_header = 8;
constexpr std::size_t tree_max_cut = 16 * 1024;
// What a block of `bytes` takes of its chunk, its header included; the next
// block cut starts right after it.
constexpr std::size_t tree_cut_size(std::size_t bytes) noexcept {
  return tree_block_header + ((bytes + 7) & ~std::size_t{7});
}

class TreeArenaScope;
// The scope serving this thread's blocks, if any.
constinit inline thread_local TreeArenaScope* tree_scope = nullptr;

// Blocks allocated on this thread while a TreeArenaScope is open come from
// its chunks; scopes may nest (the innermost serves).
class TreeArenaScope {
 public:
  TreeArenaScope() noexcept;
  ~TreeArenaScope();
  TreeArenaScope(const TreeArenaScope&) = delete;
  TreeArenaScope& operator=(const TreeArenaScope&) = delete;

  [[nodiscard]] void* allocate(std::size_t bytes);

  // A block cut from the current chunk when it has room, else null (then
  // `allocate` serves): the common case, inline in every container's growth.
  [[nodiscard]] void* try_cut(std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    return nullptr;  // (the sanitizer build marks every cut: see allocate)
#else
    if (!fits(bytes)) return nullptr;
    char* raw = cursor_;
    cursor_ += tree_cut_size(bytes);
    ++handed_;
    __builtin_memcpy(raw, &chunk_, sizeof chunk_);
    return raw + tree_block_header;
#endif
  }

  // Whether a block of `bytes` would be cut from the current chunk, with no
  // break (see breaks).
  [[nodiscard]] bool fits(std::size_t bytes) const noexcept {
    const std::size_t need = tree_cut_size(bytes);
    return static_cast<std::size_t>(limit_ - cursor_) >= need && need <= tree_max_cut;
  }

  // Changes whenever a block is cut from somewhere other than the chunk the
  // last one came from (a new chunk, or the heap for a large block): blocks
  // cut while it stays the same all lie in one chunk.
  [[nodiscard]] std::size_t breaks() const noexcept { return breaks_; }

 private:
  void retire() noexcept;

  Chunk* chunk_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  std::size_t handed_ = 0;  // blocks cut from chunk_
  std::size_t breaks_ = 0;
  std::size_t next_size_;
  TreeArenaScope* previous_;
};

}  // namespace detail

template <class T>
struct TreeAllocator {
  using value_type = T;

  TreeAllocator() noexcept = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 8, "blocks are 8-byte aligned");
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    if (detail::TreeArenaScope* scope = detail::tree_scope) {
      if (void* block = scope->try_cut(n * sizeof(T))) return static_cast<T*>(block);
    }
    return static_cast<T*>(detail::tree_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::tree_deallocate(p, n * sizeof(T)); }

  // An element made with no arguments is default-initialized, not
  // value-initialized: a member's own constructors set every field that is
  // read, and zeroing the whole slot first (what value-initialization does to
  // an aggregate) costs a block store per member of every parsed object.
  // (A type with no constructor of its own is still zeroed.)
  template <class U>
    requires(!std::is_trivially_default_constructible_v<U>)
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const TreeAllocator&, const TreeAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace platform::json
