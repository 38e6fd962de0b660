#pragma once

// Collections on disk: a directory marked by "collection.wexl" holding one
// "{name}.wexl" per request document and "environments/{name}.json" per
// environment. Everything else in it is ignored, subdirectories included.
// An older collection ("collection.toml" only) must be migrated before its
// documents are used.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/toml/value.hpp>

#include "corvabel/wexl/collections/documents.hpp"
#include "corvabel/wexl/collections/environments.hpp"
#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

using EnvironmentMap = std::map<std::string, StoredEnvironment, std::less<>>;

struct WexlCollection {
  std::filesystem::path path;            // canonical
  std::vector<StoredDocument> requests;  // in file-name order
  // One per document that failed to load or loaded with diagnostics, then
  // one per unreadable environment file.
  std::vector<StorageError> diagnostics;
  platform::toml::Table marker;
  EnvironmentMap environments;
};

enum class CollectionKind { current, legacy };

struct CollectionDiscovery {
  std::vector<WexlCollection> collections;
  std::vector<std::filesystem::path> legacy_paths;  // as found, not canonical
  std::vector<StorageError> diagnostics;
};

// The regular files (links followed) directly in `directory` whose
// extension is exactly `extension`, in byte order of their names.
[[nodiscard]] StorageResult<std::vector<std::filesystem::path>> direct_files(const std::filesystem::path& directory,
                                                                             std::string_view extension);

// Reads and checks a marker file; its top-level table. It must lie, once
// resolved, in the folder its path names.
[[nodiscard]] StorageResult<platform::toml::Table> read_marker(const std::filesystem::path& path);

[[nodiscard]] StorageResult<CollectionKind> inspect_collection(const std::filesystem::path& directory);

// The marker table of a current collection; MIGRATION_REQUIRED for an older
// one, WEXL_MISSING_FIELD "Collection marker not found" for none.
[[nodiscard]] StorageResult<platform::toml::Table> require_wexl_collection(const std::filesystem::path& directory);

// The canonical text of a new marker.
[[nodiscard]] StorageResult<std::string> marker_text(const platform::toml::Table& marker);

// Creates base/name with its marker (version "1.0", type
// "corvabel-collection", created now) and loads it.
[[nodiscard]] StorageResult<WexlCollection> create_collection(const std::filesystem::path& base, std::string_view name);

// Documents read by earlier discoveries, by path, each with the identity of
// its file when it was read (device, inode, size, modification and status
// change times): a later discovery re-reads only the files whose identity
// changed. A file changed within the last two seconds is not kept, so a
// second write within one timestamp tick is never missed. Entries of files a
// discovery no longer meets are dropped. Thread-safe.
class DocumentCache {
 public:
  // `settled`: how long ago a file must have last changed to be kept.
  explicit DocumentCache(std::chrono::nanoseconds settled = std::chrono::seconds(2)) : settled_(settled) {}
  // The document at `file`, from the cache when its file is unchanged; read
  // only when it lies below `root`, its collection's resolved folder.
  [[nodiscard]] StorageResult<StoredDocument> load(const std::filesystem::path& file,
                                                   const std::filesystem::path& root);
  // How many documents were read from disk so far (not answered from the cache).
  [[nodiscard]] std::uint64_t reads() const;
  // One discovery: entries not loaded between the two are dropped at its end.
  void begin_pass();
  void end_pass();

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    StoredDocument document;
    std::uint64_t pass = 0;
  };
  std::chrono::nanoseconds settled_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
  std::uint64_t pass_ = 0;
  std::uint64_t reads_ = 0;
};

// Loads every document and environment; a broken file becomes a diagnostic.
// With a cache, unchanged documents come from it. First it removes what
// saves, migrations and exports killed part way left in the collection.
[[nodiscard]] StorageResult<WexlCollection> load_collection(const std::filesystem::path& directory,
                                                            DocumentCache* cache = nullptr);

// Removes the temporary files of request-document exports killed part way
// anywhere under `collection`: an export stages next to its destination,
// which may be in any folder of it. Every folder is looked at, without
// following links, down to a depth of 64, except the metadata folders of
// version control; in each, only the abandoned files go
// (wexl_export::remove_abandoned_export_files). Best effort and silent.
void remove_abandoned_exports(const std::filesystem::path& collection) noexcept;

[[nodiscard]] StorageResult<std::pair<EnvironmentMap, std::vector<StorageError>>> read_environments_with_diagnostics(
    const std::filesystem::path& directory);

// The environments of a current collection that can be read. A file it
// cannot read (too large, not environment data, a link out) fails it only
// when it is the one of environment `selected`: the others still run.
[[nodiscard]] StorageResult<EnvironmentMap> collection_environments(const std::filesystem::path& directory,
                                                                    std::string_view selected);

// The collections in the direct subdirectories of each base, each listed
// once; never fails as a whole.
[[nodiscard]] CollectionDiscovery discover_collections(const std::vector<std::filesystem::path>& bases,
                                                       DocumentCache* cache = nullptr);

}  // namespace corvabel::wexl::collections
