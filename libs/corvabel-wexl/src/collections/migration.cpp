/*
 * Migrates a legacy collection folder in three stages: convert and check every request in memory,
 * write the results to a staging directory, then promote them into place with the new marker last.
 * The bytes of each file read go into an observed list, which is verified before and after
 * promotion so that a change made meanwhile stops the run. If promotion fails, the request files
 * this run created are handed to remove_if_unchanged. Conversion and the final reload run on
 * several threads, each index writing its own slot, while all promotion happens on the calling
 * thread.
 */
#include "corvabel/wexl/collections/migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/utf.hpp>

#include "corvabel/wexl/collections/collections.hpp"
#include "corvabel/wexl/collections/documents.hpp"
#include "corvabel/wexl/collections/legacy.hpp"
#include "corvabel/wexl/collections/names.hpp"
#include "corvabel/wexl/collections/safe_write.hpp"
#include "parallel.hpp"

namespace corvabel::wexl::collections {

namespace fs = std::filesystem;
namespace model = corvabel::core::wexl;

namespace {

// The first two messages concern the legacy requests themselves and are reported as
// migration_failed. The others mean that the folder holds something other than expected and are
// reported as file_conflict.
constexpr std::string_view kFilenameMismatch =
    "Legacy request filename does not match its name; repair the identity before migration";
constexpr std::string_view kSameTarget = "Multiple legacy requests target the same WEXL filename";
constexpr std::string_view kMarkerAppeared = "Collection marker appeared during migration";
constexpr std::string_view kExistingDiffers = "Existing WEXL request differs from the deterministic conversion";
constexpr std::string_view kDestinationChanged = "Destination changed during migration";
constexpr std::string_view kConflictingMarker = "A conflicting marker appeared during migration";
constexpr std::string_view kConvertedChanged = "Converted request changed during migration";

using Observed = std::vector<std::pair<fs::path, std::string>>;

StorageError migration_failed_error(std::string_view message, fs::path path) {
  return StorageError::make(codes::migration_failed, message, std::move(path));
}

StorageError conflict(std::string_view message, fs::path path) {
  return StorageError::make(codes::file_conflict, message, std::move(path));
}

// The whole file, or the errno of a failed read (ENOENT for none).
std::expected<std::string, int> read_or_errno(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(EIO);
  return std::move(*bytes);
}

// One older request file read, converted, checked and written in canonical
// form; nothing is written to disk.
struct Conversion {
  fs::path target;
  std::string canonical;
  std::string text;  // the bytes read
};

// Runs on several threads at once, so it touches only its arguments and returns everything by
// value. The confinement to root makes a link that leads out of the collection an error.
StorageResult<Conversion> convert_request(const fs::path& directory, const fs::path& root, const fs::path& source) {
  auto text = read_bytes(source, Confinement{root, messages::link_leaves_collection});
  if (!text) return std::unexpected(std::move(text.error()));
  if (!platform::base::is_valid_utf8(*text)) return std::unexpected(StorageError::invalid_data(source));
  auto document_text = legacy::convert_legacy_request(*text, source);
  if (!document_text) return std::unexpected(migration_failed_error(document_text.error(), source));
  auto document = model::document::parse(*document_text, std::nullopt);
  if (!document) return std::unexpected(StorageError::language(source, std::move(document.error())));
  const std::string name = document->name;
  // The name comes from the file's content, so it is validated before it becomes part of the
  // target path. The error is given the source path, since that is the file to be corrected.
  if (auto valid = validate_request_name(name); !valid) {
    StorageError error = std::move(valid.error());
    error.path = source;
    return std::unexpected(std::move(error));
  }
  const std::string stem = source.stem().native();
  // The stem must equal the name inside: login.toml holding the name login becomes login.wexl,
  // while login.toml holding signin is refused.
  if (!platform::base::is_valid_utf8(stem) || stem != name) {
    return std::unexpected(migration_failed_error(kFilenameMismatch, source));
  }
  fs::path target = directory / (name + ".wexl");
  auto canonical = model::writer::write(*document);
  if (!canonical) return std::unexpected(StorageError::language(source, std::move(canonical.error())));
  // A document the collection could not read back is not written.
  if (canonical->size() > kMaxCollectionFileBytes) {
    return std::unexpected(StorageError::make(codes::file_error, messages::file_too_large, target));
  }
  // Unlike the first parse, this one is given the target path, so the document is checked as the
  // file it will become.
  if (auto reread = model::document::parse(*canonical, model::document::DocumentPath(target)); !reread) {
    return std::unexpected(StorageError::language(source, std::move(reread.error())));
  }
  return Conversion{std::move(target), std::move(*canonical), std::move(*text)};
}

// A file ready for promotion. The bytes pointer borrows from the converted map, whose elements
// keep their address, so that map must outlive this and stay unchanged.
struct Staged {
  fs::path target;
  const std::string* bytes;
  fs::path staged;
};

}  // namespace

// Runs the migration with a hook that does nothing and always succeeds.
StorageResult<MigrationReport> migrate_collection(const fs::path& directory) {
  return migrate_collection_with_hook(directory, [](const fs::path&) -> StorageResult<void> { return {}; });
}

// The hook is called with the path of each request file this run creates, and a failure from it
// undoes the promotion. It is called once more for the marker at the end.
StorageResult<MigrationReport> migrate_collection_with_hook(const fs::path& directory, const MigrationHook& hook) {
  auto kind = inspect_collection(directory);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Nothing is converted in a current collection, but it must still load without diagnostics; the
  // first one is returned as the error.
  if (*kind == CollectionKind::current) {
    auto loaded = load_collection(directory);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!loaded->diagnostics.empty()) return std::unexpected(std::move(loaded->diagnostics.front()));
    return MigrationReport{directory, 0, 0, true};
  }
  // What an earlier migration killed part way staged goes first.
  remove_abandoned_staging(directory);
  // Only files that lie in the collection's folder, once resolved, are read.
  std::error_code error;
  const fs::path root = fs::canonical(directory, error);
  if (error) return std::unexpected(StorageError::io(directory, error));

  // Conversion: everything converted and checked, nothing written.
  const fs::path legacy_marker = directory / kLegacyMarkerFileName;
  auto marker = read_marker(legacy_marker);
  if (!marker) return std::unexpected(std::move(marker.error()));
  auto marker_bytes = read_bytes(legacy_marker);
  if (!marker_bytes) return std::unexpected(std::move(marker_bytes.error()));
  // Path and exact bytes of each file the result depends on: the legacy marker, the requests and
  // the WEXL files already present.
  Observed observed{{legacy_marker, std::move(*marker_bytes)}};

  auto sources = direct_files(directory, "toml");
  if (!sources) return std::unexpected(std::move(sources.error()));
  // Each file converts on its own, on several threads; the results are
  // then taken in file order, so the first failure reported is the one of
  // the first file that fails, as when they convert one after another.
  std::vector<const fs::path*> requests;
  requests.reserve(sources->size());
  for (const fs::path& source : *sources) {
    if (source.filename() != kLegacyMarkerFileName) requests.push_back(&source);
  }
  // Every slot starts as an error and is replaced by its own index. The vector is sized
  // beforehand, so the threads need no lock and no element moves.
  std::vector<StorageResult<Conversion>> conversions(requests.size(), std::unexpected(StorageError{}));
  detail::for_each_index(requests.size(), detail::cpu_threads(),
                         [&](std::size_t i) { conversions[i] = convert_request(directory, root, *requests[i]); });
  std::map<fs::path, std::string> converted;
  for (auto& conversion : conversions) {
    if (!conversion) return std::unexpected(std::move(conversion.error()));
    // A second request with the same target is refused here instead of silently losing its text.
    if (!converted.emplace(conversion->target, std::move(conversion->canonical)).second) {
      return std::unexpected(migration_failed_error(kSameTarget, conversion->target));
    }
    // The element's distance from the start of the vector is its index, which leads back to the
    // request it came from.
    observed.emplace_back(*requests[&conversion - conversions.data()], std::move(conversion->text));
  }

  std::size_t reused = 0;
  auto existing = direct_files(directory, "wexl");
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A WEXL file equal to its conversion, as an interrupted run may leave behind, is reused; a
  // different one stops the migration before anything is written. Files with no matching request
  // must load too and are watched for changes like the others.
  for (const fs::path& path : *existing) {
    if (path.filename() == kMarkerFileName) return std::unexpected(conflict(kMarkerAppeared, path));
    auto loaded = load_document_inner(path, true, root);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto found = converted.find(path); found != converted.end()) {
      if (loaded->source != found->second) return std::unexpected(conflict(kExistingDiffers, path));
      ++reused;
    }
    observed.emplace_back(path, std::move(loaded->source));
  }

  auto new_marker = marker_text(*marker);
  if (!new_marker) return std::unexpected(std::move(new_marker.error()));

  // Staging.
  auto staging = StagingDirectory::create(directory);
  if (!staging) return std::unexpected(std::move(staging.error()));
  std::vector<Staged> staged;
  staged.reserve(converted.size());
  std::vector<std::pair<std::string, std::string_view>> files;
  files.reserve(converted.size());
  for (const auto& [target, bytes] : converted) files.emplace_back(target.filename().native(), bytes);
  auto written = staging->write_batch(files);
  if (!written) return std::unexpected(std::move(written.error()));
  std::size_t at = 0;
  // Staged paths are paired with targets by position, so this loop must walk the map in the same
  // order as the one that filled files.
  for (const auto& [target, bytes] : converted) staged.push_back({target, &bytes, std::move((*written)[at++])});
  // The marker is staged before any promotion, so a failure to write it leaves the collection's
  // own files untouched.
  auto staged_marker = staging->write(kMarkerFileName, *new_marker);
  if (!staged_marker) return std::unexpected(std::move(staged_marker.error()));

  // Promotion; on failure, what this run promoted goes again.
  const fs::path marker_path = directory / kMarkerFileName;
  std::vector<std::pair<fs::path, const std::string*>> created;
  // Any early return from here leads to the rollback below, which relies on created being up to
  // date at that moment.
  auto promote = [&]() -> StorageResult<void> {
    if (auto same = verify_observed(observed); !same) return same;
    for (const Staged& file : staged) {
      auto present = read_or_errno(file.target);
      if (present) {
        // Files already counted as reused take this path, so the count is not raised a second
        // time.
        if (*present != *file.bytes) return std::unexpected(conflict(kDestinationChanged, file.target));
        continue;
      }
      if (present.error() != ENOENT) return std::unexpected(StorageError::io(file.target, present.error()));
      auto promoted = promote_or_reuse(file.staged, file.target, *file.bytes);
      if (!promoted) return std::unexpected(std::move(promoted.error()));
      if (*promoted) {
        // Recorded before the hook runs, so that a failing hook also has this file rolled back.
        created.emplace_back(file.target, file.bytes);
        if (auto observed_hook = hook(file.target); !observed_hook) return observed_hook;
      } else {
        ++reused;
      }
    }
    if (auto same = verify_observed(observed); !same) return same;
    // The folder is listed afresh, so files that appeared during promotion must load as well
    // before the marker is placed.
    auto now = direct_files(directory, "wexl");
    if (!now) return std::unexpected(std::move(now.error()));
    // The documents load on several threads; their failures are taken in
    // file order, as when they load one after another.
    std::vector<std::optional<StorageError>> failures(now->size());
    detail::for_each_index(now->size(), detail::cpu_threads(), [&](std::size_t i) {
      const fs::path& path = (*now)[i];
      if (path.filename() == kMarkerFileName) return;
      if (auto loaded = load_document_inner(path, true, root); !loaded) failures[i] = std::move(loaded.error());
    });
    for (std::size_t i = 0; i < now->size(); ++i) {
      const fs::path& path = (*now)[i];
      if (path.filename() == kMarkerFileName) {
        auto bytes = read_bytes(path);
        // A marker that is already there is accepted only if it holds exactly the bytes this run
        // would write.
        if (!bytes || *bytes != *new_marker) return std::unexpected(conflict(kConflictingMarker, path));
        continue;
      }
      if (failures[i]) return std::unexpected(std::move(*failures[i]));
    }
    for (const auto& [target, bytes] : converted) {
      auto present = read_bytes(target);
      if (!present || *present != bytes) return std::unexpected(conflict(kConvertedChanged, target));
    }
    // The directory is synced before the marker is promoted, so the requests' entries are flushed
    // ahead of the marker that declares the collection migrated.
    if (auto synced = sync_directory(directory); !synced) return synced;
    auto promoted_marker = promote_or_reuse(*staged_marker, marker_path, *new_marker);
    if (!promoted_marker) return std::unexpected(std::move(promoted_marker.error()));
    return {};
  };
  if (auto promoted = promote(); !promoted) {
    // Only files this run created are passed on, together with the bytes it wrote; reused files
    // are not touched.
    for (const auto& [target, bytes] : created) remove_if_unchanged(target, *bytes);
    return std::unexpected(std::move(promoted.error()));
  }
  (void)sync_directory(directory);
  (void)hook(marker_path);
  // With five requests of which two were already present, the counts are 3 and 2. Results of the
  // last sync and hook are ignored, because the marker is in place and the migration is complete.
  return MigrationReport{directory, converted.size() - reused, reused, false};
}

}  // namespace corvabel::wexl::collections
