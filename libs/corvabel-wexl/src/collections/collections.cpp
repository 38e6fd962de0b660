/*
 * Creates, reads and discovers collections: folders with a marker file, request documents and a
 * subfolder of JSON environments. The marker comes first: inspect_collection tells a current
 * collection from a legacy one by it, and load_collection goes on only for a current one, clearing
 * leftovers of interrupted work before it reads documents and environments. Trouble with a single
 * document or environment becomes a diagnostic beside those that loaded, while trouble with the
 * marker or a folder listing fails the call. discover_collections runs this over the folders
 * directly under its bases, between the begin_pass and end_pass calls by which DocumentCache
 * forgets files it no longer meets.
 */
#include "corvabel/wexl/collections/collections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <corvabel/dynamodb/wexl_export/output.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/utf.hpp>
#include <platform/toml/parser.hpp>

#include "corvabel/wexl/collections/names.hpp"
#include "corvabel/wexl/collections/safe_write.hpp"
#include "file_probe.hpp"

namespace corvabel::wexl::collections {

namespace model = corvabel::core::wexl;
namespace {

namespace fs = std::filesystem;

// The names in a directory (without "." and ".."); the errno of a failed
// open or read.
struct Listing {
  // Names read before a failure stay here, so the list is complete only when both errors are 0.
  std::vector<std::string> names;
  int open_error = 0;
  int read_error = 0;
};

Listing list_names(const fs::path& directory) {
  Listing listing;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    listing.open_error = errno;
    return listing;
  }
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno before each call tells
    // the two apart, so a normal end leaves read_error at 0.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing.read_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The view points into the stream's own buffer, which the next readdir may overwrite; this
    // makes the copy that lasts.
    listing.names.emplace_back(name);
  }
  ::closedir(dir);
  return listing;
}

// A marker entry as a document value: a value, a table, or an array of tables.
std::expected<model::value::Value, model::Diagnostic> item_value(const platform::toml::Item& item) {
  if (const platform::toml::Value* value = item.as_value()) return model::value::from_toml(*value);
  if (const platform::toml::Table* table = item.as_table()) return model::value::from_toml(*table);
  // What is left is an array of tables. It is rebuilt as an ordinary array of table values, in the
  // same order, because the conversion takes a value or a table.
  platform::toml::Array tables;
  for (const platform::toml::Table& table : item.as_array_of_tables()->tables()) {
    tables.push_back(platform::toml::Value(table));
  }
  return model::value::from_toml(platform::toml::Value(std::move(tables)));
}

}  // namespace

namespace {

// The entries directly in `directory` whose extension is exactly
// `extension`, in byte order of their names; with `regular_only`, only the
// regular files (links followed).
StorageResult<std::vector<fs::path>> named_entries(const fs::path& directory, std::string_view extension,
                                                   bool regular_only) {
  Listing listing = list_names(directory);
  if (listing.open_error != 0) return std::unexpected(StorageError::io(directory, listing.open_error));
  // A list cut short fails the call as well, since a caller could not tell it from a complete one.
  if (listing.read_error != 0) return std::unexpected(StorageError::io(directory, listing.read_error));
  std::ranges::sort(listing.names);
  // path::extension() includes the dot. With "wexl", a.wexl matches, while a.WEXL, a.wexl.bak and
  // a file named just .wexl (which has no extension) do not.
  const std::string wanted = "." + std::string(extension);
  std::vector<fs::path> files;
  for (const std::string& name : listing.names) {
    fs::path file = directory / name;
    if (file.extension().native() != wanted) continue;
    if (regular_only && !probe::is_regular_file(file)) continue;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

StorageResult<std::vector<fs::path>> direct_files(const fs::path& directory, std::string_view extension) {
  return named_entries(directory, extension, true);
}

StorageResult<platform::toml::Table> read_marker(const fs::path& path) {
  // A marker marks the folder it lies in, not the one a link leads to.
  std::error_code error;
  // A bare file name has an empty parent path, which cannot be resolved, so "." stands in for it.
  fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), error);
  if (error) return std::unexpected(StorageError::io(path, error));
  auto bytes = read_bytes(path, Confinement{std::move(folder), messages::marker_leaves_collection});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!platform::base::is_valid_utf8(*bytes)) return std::unexpected(StorageError::invalid_data(path));
  // Only a file with the current marker name hands its path to the parser; a legacy marker is
  // parsed without one.
  const bool current = path.filename() == kMarkerFileName;
  auto checked = model::document::parse_marker(*bytes, current ? model::document::DocumentPath(path) : std::nullopt);
  if (!checked) return std::unexpected(StorageError::language(path, std::move(checked.error())));
  // The result of parse_marker serves only as a check. The table handed back comes from this
  // second parse of the same bytes.
  auto table = platform::toml::parse(*bytes);
  if (!table) return std::unexpected(StorageError::make(model::codes::syntax, messages::marker_not_toml, path));
  return std::move(*table);
}

// The current marker wins when both are present. One that is there but cannot be read or parsed is
// an error, not a reason to try the legacy marker.
StorageResult<CollectionKind> inspect_collection(const fs::path& directory) {
  const fs::path marker = directory / kMarkerFileName;
  if (probe::metadata_readable(marker)) {
    auto read = read_marker(marker);
    if (!read) return std::unexpected(std::move(read.error()));
    return CollectionKind::current;
  }
  const fs::path legacy = directory / kLegacyMarkerFileName;
  if (probe::metadata_readable(legacy)) {
    auto read = read_marker(legacy);
    if (!read) return std::unexpected(std::move(read.error()));
    return CollectionKind::legacy;
  }
  // Both names were tried by now; the error gives the path of the current marker.
  return std::unexpected(StorageError::make(model::codes::missing_field, messages::marker_not_found, marker));
}

// Lets only a current collection through. The code migration_required matters to load_collection,
// which looks for it to clean up in a legacy folder.
StorageResult<platform::toml::Table> require_wexl_collection(const fs::path& directory) {
  auto kind = inspect_collection(directory);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == CollectionKind::legacy) {
    return std::unexpected(StorageError::make(codes::migration_required, messages::migration_required, directory));
  }
  // inspect_collection answers only the kind, so the marker is read again for its table, and this
  // second read can still fail.
  return read_marker(directory / kMarkerFileName);
}

StorageResult<std::string> marker_text(const platform::toml::Table& marker) {
  model::value::Map fields;
  std::vector<const platform::toml::Entry*> entries;
  for (const platform::toml::Entry& entry : marker.entries()) entries.push_back(&entry);
  // Pointers are sorted, which leaves the caller's table in its own order. Keys inserted as
  // version, type, created are thus converted as created, type, version, and the first entry that
  // fails in that order is the one reported.
  std::ranges::sort(entries, [](const auto* a, const auto* b) { return a->key < b->key; });
  for (const platform::toml::Entry* entry : entries) {
    auto converted = item_value(entry->item);
    if (!converted) {
      return std::unexpected(StorageError::language(fs::path(kMarkerFileName), {std::move(converted.error())}));
    }
    fields.emplace(entry->key, std::move(*converted));
  }
  auto text = model::writer::write_marker(fields);
  if (!text) return std::unexpected(StorageError::language(fs::path(kMarkerFileName), std::move(text.error())));
  return std::move(*text);
}

StorageResult<WexlCollection> create_collection(const fs::path& base, std::string_view name) {
  if (!is_valid_local_filename(name)) {
    return std::unexpected(StorageError::make(codes::collection_name_invalid, messages::collection_name_invalid, base));
  }
  std::error_code error;
  fs::create_directories(base, error);
  if (error) return std::unexpected(StorageError::io(base, error));
  const fs::path directory = base / std::string(name);
  // Unlike create_directories, mkdir fails with EEXIST when the folder is already there. So two
  // callers cannot both create the same name, and the rmdir below only ever concerns a folder made
  // by this call.
  if (::mkdir(directory.c_str(), 0777) != 0) return std::unexpected(StorageError::io(directory, errno));

  // The steps that can fail sit in a lambda so that each early return still passes through the
  // clean-up after it.
  auto fill = [&]() -> StorageResult<WexlCollection> {
    platform::toml::Table marker;
    const std::string created = platform::base::format_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        platform::base::FractionDigits::nanos);
    marker.insert("version", platform::toml::Item(platform::toml::Value("1.0")));
    marker.insert("type", platform::toml::Item(platform::toml::Value("corvabel-collection")));
    marker.insert("created", platform::toml::Item(platform::toml::Value(created)));
    {
      // The staging directory lives only in this block. It is gone out of scope before
      // load_collection, which clears abandoned staging in the same folder.
      auto staging = StagingDirectory::create(directory);
      if (!staging) return std::unexpected(std::move(staging.error()));
      auto text = marker_text(marker);
      if (!text) return std::unexpected(std::move(text.error()));
      auto staged = staging->write(kMarkerFileName, *text);
      if (!staged) return std::unexpected(std::move(staged.error()));
      if (auto promoted = promote_no_clobber(*staged, directory / kMarkerFileName); !promoted) {
        return std::unexpected(std::move(promoted.error()));
      }
    }
    return load_collection(directory);
  };
  // rmdir refuses a folder that is not empty, so this clean-up cannot take files with it. Its own
  // failure is ignored, and the caller gets the first error.
  auto collection = fill();
  // A directory left empty by a failure goes again; a promoted marker stays.
  if (!collection) (void)::rmdir(directory.c_str());
  return collection;
}

namespace {

using Clock = std::chrono::system_clock;

// Seconds and nanoseconds as one number: 2 s and 5 ns give 2'000'000'005. A signed 64-bit count
// reaches to the year 2262.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

// Answers from memory when device, inode, size, modification time and change time all equal those
// stored, and reads the file otherwise. The mutex is not held during the read, so two threads may
// read the same file at once; each then updates the entry in turn.
StorageResult<StoredDocument> DocumentCache::load(const fs::path& file, const fs::path& root) {
  const auto identity_of = [&file]() -> std::optional<Identity> {
    struct stat info {};
    // stat follows links, so the identity is that of the target. Without an identity (a failed
    // stat, or no regular file) the result is never kept.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
  };
  const std::optional<Identity> before = identity_of();
  if (before) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(file); it != entries_.end() && it->second.identity == *before) {
      // A hit counts as met in this pass, which saves the entry from end_pass.
      it->second.pass = pass_;
      return it->second.document;
    }
  }
  auto loaded = load_document_for_editing_inner(file, root);
  std::lock_guard lock(mutex_);
  // Counts reads that failed, too.
  ++reads_;
  // The old entry goes even when the read failed, so an outdated document cannot be served later.
  entries_.erase(file);
  if (!loaded || !before) return loaded;
  // Kept only when the file did not change while it was read and its last
  // change is older than any timestamp tick.
  const std::optional<Identity> after = identity_of();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const std::int64_t settled = settled_.count();
  // If settled_ stood for 2 s, a file changed 1.5 s ago would be returned but read again next
  // time. A timestamp in the future gives a negative age and is not kept either.
  if (after && *after == *before && now - before->mtime_ns >= settled && now - before->ctime_ns >= settled) {
    entries_.insert_or_assign(file, Entry{*before, *loaded, pass_});
  }
  return loaded;
}

std::uint64_t DocumentCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Raising the number makes every entry count as unmet until load hits or stores it again; nothing
// is dropped before end_pass.
void DocumentCache::begin_pass() {
  std::lock_guard lock(mutex_);
  ++pass_;
}

// Drops what was neither hit nor stored since begin_pass, such as the documents of a deleted
// collection.
void DocumentCache::end_pass() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [this](const auto& entry) { return entry.second.pass != pass_; });
}

void remove_abandoned_exports(const fs::path& collection) noexcept {
  // Folders are walked depth first, each open while its own subfolders are,
  // so that at most kDepth descriptors are held and a folder replaced by a
  // link midway is never followed. The walk's own listing of a folder tells
  // whether anything in it is named like an export's temporary file; only
  // such a folder is cleaned, once it has been listed.
  constexpr std::size_t kDepth = 64;
  constexpr std::string_view kVersionControl[] = {".git", ".hg", ".svn"};
  struct Folder {
    DIR* listing;
    bool holds_export_names = false;
  };
  // The stack of the walk: the last folder is the one being read, and it is closed and popped when
  // its listing ends.
  std::vector<Folder> walking;
  std::set<std::pair<dev_t, ino_t>> seen;  // a bind mount may lead back up
  // Takes over fd in every case: fdopendir hands it to the stream, and otherwise it is closed
  // here. A negative fd from a failed open is passed over, so a folder that cannot be opened is
  // simply skipped.
  const auto enter = [&](int fd) {
    struct stat info {};
    DIR* listing = nullptr;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && seen.emplace(info.st_dev, info.st_ino).second) {
      listing = ::fdopendir(fd);
    }
    if (listing != nullptr) {
      walking.push_back(Folder{listing});
    } else if (fd >= 0) {
      ::close(fd);
    }
  };
  // No O_NOFOLLOW here, unlike for subfolders: the path of the collection itself may be a link.
  enter(::open(collection.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (!walking.empty()) {
    DIR* listing = walking.back().listing;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // This must come before closedir, because the descriptor belongs to the stream and is closed
      // with it.
      if (walking.back().holds_export_names) dynamodb::wexl_export::remove_abandoned_export_files(::dirfd(listing));
      ::closedir(listing);
      walking.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    // Noted before the filters below, which skip whatever is known not to be a folder, temporary
    // files included.
    if (dynamodb::wexl_export::is_export_temp_name(name)) walking.back().holds_export_names = true;
    // The collection itself counts as 1, so with 64 folders open no deeper one is entered.
    // DT_UNKNOWN passes because some file systems report no type; O_DIRECTORY then turns away what
    // is not a folder.
    if (name == "." || name == ".." || walking.size() >= kDepth ||
        std::ranges::find(kVersionControl, name) != std::end(kVersionControl) ||
        (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    enter(::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

StorageResult<WexlCollection> load_collection(const fs::path& directory, DocumentCache* cache) {
  auto marker = require_wexl_collection(directory);
  if (!marker) {
    // An older collection still gets rid of a migration killed part way.
    if (marker.error().code == codes::migration_required) remove_abandoned_staging(directory);
    return std::unexpected(std::move(marker.error()));
  }
  std::error_code error;
  // Document paths are built on the resolved folder, so the cache finds the same entry whichever
  // way the collection was reached.
  fs::path canonical = fs::canonical(directory, error);
  if (error) return std::unexpected(StorageError::io(directory, error));
  // The clean-up waits for the marker to be accepted, so a folder with a missing or broken marker
  // is left untouched.
  remove_abandoned_staging(canonical);
  remove_abandoned_exports(canonical);
  auto files = direct_files(canonical, "wexl");
  if (!files) return std::unexpected(std::move(files.error()));

  WexlCollection collection;
  collection.marker = std::move(*marker);
  for (const fs::path& file : *files) {
    // The marker is no request, and would be parsed as one if its name matched the extension.
    if (file.filename() == kMarkerFileName) continue;
    auto loaded = cache != nullptr ? cache->load(file, canonical) : load_document_for_editing_inner(file, canonical);
    if (!loaded) {
      collection.diagnostics.push_back(std::move(loaded.error()));
      continue;
    }
    // A document with diagnostics is still listed among the requests. They are copied here, not
    // moved, because the document keeps its own.
    if (!loaded->diagnostics.empty())
      collection.diagnostics.push_back(StorageError::language(file, loaded->diagnostics));
    collection.requests.push_back(std::move(*loaded));
  }
  auto environments = read_environments_with_diagnostics(canonical);
  if (!environments) return std::unexpected(std::move(environments.error()));
  collection.environments = std::move(environments->first);
  for (StorageError& problem : environments->second) collection.diagnostics.push_back(std::move(problem));
  collection.path = std::move(canonical);
  return collection;
}

StorageResult<std::pair<EnvironmentMap, std::vector<StorageError>>> read_environments_with_diagnostics(
    const fs::path& directory) {
  std::pair<EnvironmentMap, std::vector<StorageError>> result;
  const fs::path environments = directory / kEnvironmentsDirectory;
  // A collection without an environments folder is valid and has an empty map.
  if (!probe::metadata_readable(environments)) return result;
  std::error_code error;
  // The bound is the whole collection, not just the environments folder. When canonical fails it
  // returns an empty path, so the error must be tested before this is used.
  const Confinement within{fs::canonical(directory, error), messages::environment_leaves_collection};
  if (error) return std::unexpected(StorageError::io(directory, error));
  // Every entry named as an environment file: one that cannot be opened at
  // all (a FIFO, a folder, a dangling link or a link loop) is listed with
  // why, like any other unreadable file, rather than vanishing from the list
  // while a run that selects it names no reason. The read never waits on it.
  auto files = named_entries(environments, "json", false);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const fs::path& file : *files) {
    auto bytes = read_bytes(file, within);
    if (!bytes) {
      result.second.push_back(std::move(bytes.error()));
      continue;
    }
    auto variables = read_environment_text(*bytes);
    if (!variables) {
      result.second.push_back(StorageError::make(codes::environment_invalid, messages::environment_invalid, file));
      continue;
    }
    // Only the last extension goes: dev.local.json is the environment dev.local.
    std::string name = file.stem().native();
    if (!platform::base::is_valid_utf8(name)) {
      result.second.push_back(
          StorageError::make(codes::environment_invalid, messages::environment_filename_invalid, file));
      continue;
    }
    // The name is copied here because the next line moves it into the key.
    StoredEnvironment environment{name, std::move(*variables)};
    result.first.insert_or_assign(std::move(name), std::move(environment));
  }
  return result;
}

// A broken environment fails the call only when it is the selected one. With "dev" selected, a bad
// dev.json is an error and a bad old.json is dropped silently; a selected name without a file is
// not reported here.
StorageResult<EnvironmentMap> collection_environments(const fs::path& directory, std::string_view selected) {
  if (auto marker = require_wexl_collection(directory); !marker) return std::unexpected(std::move(marker.error()));
  auto environments = read_environments_with_diagnostics(directory);
  if (!environments) return std::unexpected(std::move(environments.error()));
  for (StorageError& problem : environments->second) {
    if (problem.path.stem().native() == selected) return std::unexpected(std::move(problem));
  }
  return std::move(environments->first);
}

CollectionDiscovery discover_collections(const std::vector<fs::path>& bases, DocumentCache* cache) {
  // Entries are dropped at the end of the pass, so documents under bases left out of this call
  // lose theirs.
  if (cache != nullptr) cache->begin_pass();
  CollectionDiscovery discovery;
  std::set<fs::path> seen;
  for (const fs::path& base : bases) {
    Listing listing = list_names(base);
    if (listing.open_error != 0) {
      discovery.diagnostics.push_back(StorageError::io(base, listing.open_error));
      continue;
    }
    // Unlike in named_entries, the names read before the failure are still used.
    if (listing.read_error != 0) discovery.diagnostics.push_back(StorageError::io(base, listing.read_error));
    std::ranges::sort(listing.names);
    for (const std::string& name : listing.names) {
      const fs::path directory = base / name;
      if (!probe::is_directory(directory)) continue;
      std::error_code error;
      fs::path key = fs::canonical(directory, error);
      // A folder that cannot be resolved is told apart by its path as spelled. Otherwise one
      // reached through two bases or a link is listed once, under the first path met.
      if (error) key = directory;
      if (!seen.insert(std::move(key)).second) continue;
      // An ordinary folder is passed over in silence; inspect_collection would report its missing
      // marker as an error.
      if (!probe::metadata_readable(directory / kMarkerFileName) &&
          !probe::metadata_readable(directory / kLegacyMarkerFileName)) {
        continue;
      }
      auto kind = inspect_collection(directory);
      if (!kind) {
        discovery.diagnostics.push_back(std::move(kind.error()));
      } else if (*kind == CollectionKind::legacy) {
        remove_abandoned_staging(directory);
        discovery.legacy_paths.push_back(directory);
      } else if (auto collection = load_collection(directory, cache)) {
        discovery.collections.push_back(std::move(*collection));
      } else {
        discovery.diagnostics.push_back(std::move(collection.error()));
      }
    }
  }
  if (cache != nullptr) cache->end_pass();
  return discovery;
}

}  // namespace corvabel::wexl::collections
