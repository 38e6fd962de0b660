/*
 * Maps the DuckDB shared library on first use and finds its functions by name. The handle or the
 * failure text sits in one function-local static, so loading is tried once per process and both
 * entry points see the same outcome. A failure is text for load_library's caller but ends the
 * process in library_symbol.
 */
#include "library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform::duckdb::detail {

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  // C++ runs this initialiser once, even when several threads arrive together.
  static const Library loaded = [] {
    Library lib;
    // The library the program was built against first, then whatever the
    // dynamic loader finds by name (LD_LIBRARY_PATH, the system's folders).
    for (const char* name : {CORVABEL_DUCKDB_LIBRARY, "libduckdb.so"}) {
      // RTLD_LOCAL keeps the library's names out of the global lookup; they are reached through
      // this handle.
      lib.handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
      if (lib.handle) return lib;
      const char* why = dlerror();
      if (!lib.error.empty()) lib.error += "; ";
      lib.error += why ? why : name;
    }
    lib.error = "DuckDB could not be loaded: " + lib.error;
    return lib;
  }();
  return loaded;
}

}  // namespace

const std::string& load_library() {
  static const std::string none;
  const Library& lib = library();
  return lib.handle ? none : lib.error;
}

void* library_symbol(const char* name) noexcept {
  const Library& lib = library();
  if (!lib.handle) {
    std::fprintf(stderr, "%s\n", lib.error.c_str());
    std::abort();
  }
  void* symbol = dlsym(lib.handle, name);
  if (!symbol) {
    std::fprintf(stderr, "DuckDB has no function %s\n", name);
    std::abort();
  }
  return symbol;
}

}  // namespace platform::duckdb::detail
