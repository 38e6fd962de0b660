// What the largest files a collection may meet cost: the peak of memory
// allocated and the time of
//  - reading one document of the most a collection reads from one file
//    (4 MiB) made of many small keys, in an extension table, at the root and
//    among the variables (BM_ReadManyKeys/0, /1, /2);
//  - discovering a base folder whose one collection holds 20 ordinary
//    documents beside a 1 GiB (sparse) document and a 1 GiB environment
//    file, which are refused unread (BM_DiscoverOversized).
// Goals (run.py prints them): the discovery well under a second and 100 MB,
// whatever the size of the files it refuses; a document at the limit a small
// multiple of its size.
//
// Every operator new of this program is counted, so that the peak is the
// program's own allocation, not the resident size of the process.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/wexl/collections/collections.hpp>

namespace {

// Bytes allocated through operator new and not yet freed, and their peak.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size + sizeof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const auto added = static_cast<std::int64_t>(size);
  const std::int64_t live = g_live.fetch_add(added, std::memory_order_relaxed) + added;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
  return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void counted_release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  g_live.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

// The peak of live allocation above the level at the call, while `work` runs.
template <class Work>
std::int64_t peak_of(Work&& work) {
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* pointer) noexcept { counted_release(pointer); }
void operator delete[](void* pointer) noexcept { counted_release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_release(pointer); }

namespace {

namespace fs = std::filesystem;
namespace storage = corvabel::wexl::collections;
namespace document = corvabel::core::wexl::document;

// About `bytes` of text: the two root fields, then keys "k0000000 = 1" in
// the place `shape` names (0: an extension table, 1: the root, 2: the
// variables table).
std::string many_keys(std::int64_t shape, std::size_t bytes) {
  std::string text = "version = \"1.0\"\nname = \"Keys\"\n";
  if (shape == 0) text += "[x]\n";
  if (shape == 2) text += "[variables]\n";
  char line[32];
  for (long long i = 0; text.size() + 16 < bytes; ++i) {
    const int n = std::snprintf(line, sizeof line, "k%07lld = 1\n", i);
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

void report(benchmark::State& state, std::int64_t peak, std::size_t input) {
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / static_cast<double>(input);
}

void BM_ReadManyKeys(benchmark::State& state) {
  const std::string text = many_keys(state.range(0), storage::kMaxCollectionFileBytes);
  std::int64_t peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, peak_of([&] {
                      auto read = document::parse_for_editing(text, std::nullopt);
                      if (!read) state.SkipWithError("no document is built");
                      benchmark::DoNotOptimize(read);
                    }));
  }
  report(state, peak, text.size());
}
BENCHMARK(BM_ReadManyKeys)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiscoverOversized(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "wexl-limits-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path base = pattern, collection = base / "Big";
  fs::create_directories(collection / "environments");
  std::ofstream(collection / "collection.wexl")
      << "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05.000000000Z\"\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "Request " + std::to_string(i);
    std::ofstream(collection / (name + ".wexl")) << "version = \"1.0\"\nname = \"" << name << "\"\n";
  }
  for (const fs::path& huge : {collection / "Huge.wexl", collection / "environments" / "huge.json"}) {
    std::ofstream(huge).close();
    if (::truncate(huge.c_str(), off_t{1} << 30) != 0) state.SkipWithError("no sparse file");
  }
  std::int64_t peak = 0;
  std::size_t problems = 0;
  for (auto _ : state) {
    peak = std::max(peak, peak_of([&] {
                      const storage::CollectionDiscovery found = storage::discover_collections({base});
                      problems = found.collections.empty() ? 0 : found.collections[0].diagnostics.size();
                    }));
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["refused_files"] = static_cast<double>(problems);
  std::error_code ignored;
  fs::remove_all(base, ignored);
}
BENCHMARK(BM_DiscoverOversized)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
