/*
 * Loads, saves, deletes and renames single .wexl request documents. The strict load fails on what
 * it finds wrong, while the load for editing can return a document together with diagnostics.
 * Either one keeps the source text and a revision computed from it, which the caller hands back
 * when it saves, deletes or renames, so that check_revision can compare it with the file. A save
 * stages the new text and switches it into place under a DirectoryLock; a rename is a save under
 * the new name followed by a delete of the old file.
 */
#include "corvabel/wexl/collections/documents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/utf.hpp>

#include "corvabel/wexl/collections/collections.hpp"
#include "corvabel/wexl/collections/names.hpp"
#include "corvabel/wexl/collections/safe_write.hpp"
#include "file_probe.hpp"

namespace corvabel::wexl::collections {

namespace model = corvabel::core::wexl;
namespace {

namespace fs = std::filesystem;

// validate_request_name sees only a name, so the file its error concerns is filled in here.
StorageError with_path(StorageError error, const fs::path& path) {
  error.path = path;
  return error;
}

// A bare name such as a.wexl has an empty parent path, which canonical cannot resolve; "." is the
// same folder.
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The file as UTF-8 text; with a root, only when it lies below it.
StorageResult<std::string> read_text(const fs::path& path, const std::optional<fs::path>& root) {
  // No root means the document belongs to no collection, so there is no folder to hold the read
  // to.
  auto bytes = root ? read_bytes(path, Confinement{*root, messages::link_leaves_collection}) : read_bytes(path);
  if (!bytes) return bytes;
  if (!platform::base::is_valid_utf8(*bytes)) return std::unexpected(StorageError::invalid_data(path));
  return bytes;
}

// The canonical directory of the document and its stored path.
StorageResult<std::pair<fs::path, fs::path>> canonical_location(const fs::path& path) {
  const fs::path parent = parent_or_dot(path);
  std::error_code error;
  fs::path directory = fs::canonical(parent, error);
  if (error) return std::unexpected(StorageError::io(parent, error));
  // Only the folder is resolved. The file name is added as given, so a document that is itself a
  // link keeps its own name and not that of its target.
  fs::path stored = directory / path.filename();
  return std::pair{std::move(directory), std::move(stored)};
}

}  // namespace

// Looks at the path alone and not at the disk, so a save can use it before the file exists. The
// extension must match in case, and the stem must be a valid request name.
StorageResult<void> validate_document_path(const fs::path& path) {
  if (path.extension() != ".wexl") {
    return std::unexpected(StorageError::make(model::codes::schema, messages::wrong_extension, path));
  }
  const std::string stem = path.stem().native();
  if (!platform::base::is_valid_utf8(stem)) {
    return std::unexpected(StorageError::make(model::codes::schema, messages::filename_not_utf8, path));
  }
  if (auto valid = validate_request_name(stem); !valid) return std::unexpected(with_path(valid.error(), path));
  return {};
}

// A folder without a marker passes, since a document may stand alone; a marker that is there must
// be readable and valid.
StorageResult<void> validate_adjacent_marker(const fs::path& document_path) {
  const fs::path marker = document_path.parent_path() / kMarkerFileName;
  if (!probe::metadata_readable(marker)) return {};
  auto read = read_marker(marker);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

StorageResult<std::optional<fs::path>> collection_root_of(const fs::path& document_path) {
  std::error_code error;
  // A relative path would run out of parents at the current directory, so it is made absolute
  // before the climb.
  const fs::path absolute = fs::absolute(document_path, error);
  if (error) return std::unexpected(StorageError::io(document_path, error));
  for (fs::path folder = absolute.parent_path();; folder = folder.parent_path()) {
    if (probe::metadata_readable(folder / kMarkerFileName) ||
        probe::metadata_readable(folder / kLegacyMarkerFileName)) {
      fs::path root = fs::canonical(folder, error);
      if (error) return std::unexpected(StorageError::io(folder, error));
      return std::optional<fs::path>(std::move(root));
    }
    // Tested after the markers, so that the root folder is looked at too. The root is its own
    // parent, and without this exit the loop would never end.
    if (!folder.has_relative_path()) return std::optional<fs::path>();
  }
}

// With check_name off, a file whose name differs from the name inside it still loads.
// rename_document needs this to bring the two back together.
StorageResult<StoredDocument> load_document_inner(const fs::path& path, bool check_name,
                                                  const std::optional<fs::path>& root) {
  if (auto valid = validate_document_path(path); !valid) return std::unexpected(std::move(valid.error()));
  auto text = read_text(path, root);
  if (!text) return std::unexpected(std::move(text.error()));
  const model::document::DocumentPath named = check_name ? model::document::DocumentPath(path) : std::nullopt;
  auto document = model::document::parse(*text, named);
  if (!document) return std::unexpected(StorageError::language(path, std::move(document.error())));
  if (auto valid = validate_request_name(document->name); !valid) {
    return std::unexpected(with_path(valid.error(), path));
  }
  if (check_name && path.stem().native() != document->name) {
    return std::unexpected(StorageError::make(model::codes::schema, messages::filename_mismatch, path));
  }
  auto location = canonical_location(path);
  if (!location) return std::unexpected(std::move(location.error()));
  StoredDocument stored;
  stored.document = std::move(*document);
  stored.path = std::move(location->second);
  stored.source_directory = std::move(location->first);
  // The revision must be computed before the next line moves the text away.
  stored.revision = revision(*text);
  stored.source = std::move(*text);
  return stored;
}

StorageResult<StoredDocument> load_document(const fs::path& path) {
  // Only a marker right beside the document is validated here; the root found next may lie further
  // up.
  if (auto marker = validate_adjacent_marker(path); !marker) return std::unexpected(std::move(marker.error()));
  auto root = collection_root_of(path);
  if (!root) return std::unexpected(std::move(root.error()));
  return load_document_inner(path, true, *root);
}

StorageResult<StoredDocument> load_document_for_editing_inner(const fs::path& path,
                                                              const std::optional<fs::path>& root) {
  if (auto valid = validate_document_path(path); !valid) return std::unexpected(std::move(valid.error()));
  auto text = read_text(path, root);
  if (!text) return std::unexpected(std::move(text.error()));
  auto editable = model::document::parse_for_editing(*text, model::document::DocumentPath(path));
  if (!editable) return std::unexpected(StorageError::language(path, std::move(editable.error())));
  if (auto valid = validate_request_name(editable->document.name); !valid) {
    // An invalid name does not fail the load but joins the diagnostics, tied to the field "name",
    // so that the document can still be opened and corrected.
    editable->diagnostics.push_back(model::Diagnostic(valid.error().code, valid.error().message).with_field("name"));
    editable->diagnostics.back().path = lossy_path_text(path);
  }
  auto location = canonical_location(path);
  if (!location) return std::unexpected(std::move(location.error()));
  StoredDocument stored;
  stored.document = std::move(editable->document);
  stored.diagnostics = std::move(editable->diagnostics);
  stored.path = std::move(location->second);
  stored.source_directory = std::move(location->first);
  stored.revision = revision(*text);
  stored.source = std::move(*text);
  return stored;
}

StorageResult<StoredDocument> load_document_for_editing(const fs::path& path) {
  if (auto marker = validate_adjacent_marker(path); !marker) return std::unexpected(std::move(marker.error()));
  auto root = collection_root_of(path);
  if (!root) return std::unexpected(std::move(root.error()));
  return load_document_for_editing_inner(path, *root);
}

// Without an expected revision the document is put in place as a new file; with one it replaces
// the file at the path. Either way the result is what was read back from disk.
StorageResult<StoredDocument> save_document(const fs::path& path, const model::Document& document,
                                            const std::optional<std::string>& expected_revision) {
  if (auto valid = validate_document_path(path); !valid) return std::unexpected(std::move(valid.error()));
  const fs::path parent = parent_or_dot(path);
  // Stricter than loading: the marker must lie directly in the document's folder, not further up,
  // and must be a current one.
  if (auto marker = require_wexl_collection(parent); !marker) return std::unexpected(std::move(marker.error()));
  if (path.stem().native() != document.name) {
    return std::unexpected(StorageError::make(model::codes::schema, messages::filename_mismatch_on_save, path));
  }
  auto text = model::writer::write(document);
  if (!text) return std::unexpected(StorageError::language(path, std::move(text.error())));
  // Nothing is written that could not be read back.
  if (text->size() > kMaxCollectionFileBytes) {
    return std::unexpected(StorageError::make(codes::file_error, messages::file_too_large, path));
  }
  if (auto reread = model::document::parse(*text, model::document::DocumentPath(path)); !reread) {
    return std::unexpected(StorageError::language(path, std::move(reread.error())));
  }
  // An early check, so that an outdated revision is refused before anything is staged. The one
  // under the lock decides.
  if (auto checked = check_revision(path, expected_revision); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  remove_abandoned_staging(parent);
  auto staging = StagingDirectory::create(parent);
  if (!staging) return std::unexpected(std::move(staging.error()));
  auto staged = staging->write("request.wexl", *text);
  if (!staged) return std::unexpected(std::move(staged.error()));
  {
    // Checked again right before the switch: a change made while the text
    // was staged is not overwritten. The lock keeps our own writers that
    // hold the same revision from both passing this check.
    DirectoryLock lock(parent);
    if (auto checked = check_revision(path, expected_revision); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (expected_revision.has_value()) {
      std::error_code error;
      // rename replaces the target in one step, so a reader sees either the old text or the new
      // one, never a part.
      fs::rename(*staged, path, error);
      if (error) return std::unexpected(StorageError::io(path, error));
    } else if (auto promoted = promote_no_clobber(*staged, path); !promoted) {
      return std::unexpected(std::move(promoted.error()));
    }
  }
  // The lock is released by now. The returned document carries the revision that the caller needs
  // for its next save.
  return load_document(path);
}

StorageResult<void> delete_document(const fs::path& path, const std::optional<std::string>& expected_revision) {
  if (auto valid = validate_document_path(path); !valid) return std::unexpected(std::move(valid.error()));
  if (auto marker = require_wexl_collection(parent_or_dot(path)); !marker) {
    return std::unexpected(std::move(marker.error()));
  }
  // Held until the function returns, so that no other holder of the lock can change the file
  // between the check and the removal.
  DirectoryLock lock(parent_or_dot(path));
  if (auto checked = check_revision(path, expected_revision); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::error_code error;
  // fs::remove answers false without an error when there was no file. That is turned into an error
  // here, so deleting a missing document does not pass for success.
  if (!fs::remove(path, error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return std::unexpected(StorageError::io(path, error));
  return {};
}

StorageResult<StoredDocument> rename_document(const fs::path& path, std::string_view new_name,
                                              const std::optional<std::string>& expected_revision) {
  if (auto valid = validate_request_name(new_name); !valid) return std::unexpected(with_path(valid.error(), path));
  auto root = collection_root_of(path);
  if (!root) return std::unexpected(std::move(root.error()));
  auto loaded = load_document_inner(path, false, *root);
  if (!loaded) return loaded;
  // Checked before anything is written, so an outdated revision leaves no new file behind.
  if (auto checked = check_revision(path, expected_revision); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  fs::path new_path = path;
  new_path.replace_filename(std::string(new_name) + ".wexl");
  // The paths are compared as spelled, without asking the disk.
  const bool same_path = new_path.compare(path) == 0;
  if (same_path && loaded->document.name == new_name) return loaded;
  model::Document renamed = std::move(loaded->document);
  renamed.name = std::string(new_name);
  // The file name is right already and only the name inside differs: a.wexl holding the name b,
  // renamed to a, is rewritten in place.
  if (same_path) return save_document(path, renamed, expected_revision);
  // The new file comes first, so a failure at this point leaves the old document as it was.
  // Without an expected revision the save takes the branch for new files, not the one that
  // replaces.
  auto saved = save_document(new_path, renamed, std::nullopt);
  if (!saved) return saved;
  if (auto deleted = delete_document(path, expected_revision); !deleted) {
    // The old file is still there, so the new copy is taken back rather than leaving the document
    // under two names. The saved text goes along as what that copy should still hold.
    remove_if_unchanged(saved->path, saved->source);
    return std::unexpected(std::move(deleted.error()));
  }
  return saved;
}

}  // namespace corvabel::wexl::collections
