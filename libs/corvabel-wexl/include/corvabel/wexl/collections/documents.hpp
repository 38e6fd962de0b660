#pragma once

// Request documents on disk: loading them strictly or for the editor, and
// saving, renaming and deleting them without ever losing a change someone
// else made meanwhile. A save names the revision it replaces (none for a new
// file), stages the canonical text in a private directory beside the file,
// checks the revision again and only then switches; a new file is promoted
// so that it never replaces one that appeared meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/document.hpp>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

inline constexpr std::string_view kMarkerFileName = "collection.wexl";
inline constexpr std::string_view kLegacyMarkerFileName = "collection.toml";

// A request document as read from disk.
struct StoredDocument {
  core::wexl::Document document;
  std::vector<core::wexl::Diagnostic> diagnostics;  // empty after a strict load
  std::filesystem::path path;                       // canonical directory / file name
  std::filesystem::path source_directory;           // that canonical directory
  std::string revision;                             // of the bytes read
  std::string source;                               // the text as read
};

// Extension exactly "wexl", a UTF-8 stem that is a valid request name.
[[nodiscard]] StorageResult<void> validate_document_path(const std::filesystem::path& path);

// A document beside a "collection.wexl" loads only when that marker reads.
[[nodiscard]] StorageResult<void> validate_adjacent_marker(const std::filesystem::path& document_path);

// The collection a document lies in: the nearest of its folders, as the
// path names them, that holds a marker ("collection.wexl", or an older
// collection's "collection.toml"), resolved; none when no folder does. A
// document in a collection is read only when the open file lies below that
// folder, so a link out of it, in a sub-folder or through a folder link, is
// refused as the collection's listing refuses it.
[[nodiscard]] StorageResult<std::optional<std::filesystem::path>> collection_root_of(
    const std::filesystem::path& document_path);

// The strict load: every diagnostic is a failure; with `check_name`, the
// file stem must equal the document's name. With `root` (a collection's
// resolved folder), the file must lie below it.
[[nodiscard]] StorageResult<StoredDocument> load_document_inner(const std::filesystem::path& path, bool check_name,
                                                                const std::optional<std::filesystem::path>& root);
[[nodiscard]] StorageResult<StoredDocument> load_document(const std::filesystem::path& path);

// The editor's load: diagnostics are kept with the document (an invalid name
// among them, on field "name"); fails only when no document can be built.
[[nodiscard]] StorageResult<StoredDocument> load_document_for_editing_inner(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);
[[nodiscard]] StorageResult<StoredDocument> load_document_for_editing(const std::filesystem::path& path);

// Writes the canonical text (refused, unwritten, beyond the most a
// collection reads from one file). Without `expected_revision` the file must not
// exist yet (and is never replaced should it appear meanwhile); with one,
// the file must still have it. Answers the document as read back.
[[nodiscard]] StorageResult<StoredDocument> save_document(const std::filesystem::path& path,
                                                          const core::wexl::Document& document,
                                                          const std::optional<std::string>& expected_revision);

// Removes the file when it still has `expected_revision`.
[[nodiscard]] StorageResult<void> delete_document(const std::filesystem::path& path,
                                                  const std::optional<std::string>& expected_revision);

// Saves the document under "{new_name}.wexl" (never over an existing file),
// then deletes the old file by its revision; when that fails the new file is
// removed again unless someone changed it.
[[nodiscard]] StorageResult<StoredDocument> rename_document(const std::filesystem::path& path,
                                                            std::string_view new_name,
                                                            const std::optional<std::string>& expected_revision);

}  // namespace corvabel::wexl::collections
