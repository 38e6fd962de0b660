/*
 * Reads and writes the marker file that describes a collection folder, and provides the checked
 * file read that the request format uses too. Loading goes from the folder to the file's text,
 * then through the TOML parser to a field-by-field reader that reports faults with their place in
 * the text. Saving builds the text by hand and replaces the file in one atomic write. The
 * existence test looks only at the file's type, so a marker that exists may still fail to load.
 */
#include "corvabel/wexl/legacy_format/collection_marker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <iterator>

#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/byte_reader.hpp>
#include <platform/base/file.hpp>

#include "../collections/bounded_read.hpp"
#include "corvabel/wexl/collections/storage_error.hpp"
#include "toml_read.hpp"

namespace corvabel::wexl::legacy_format {

namespace fs = std::filesystem;
namespace toml = platform::toml;
using detail::Fault;
using detail::Read;
using detail::key_text;

namespace detail {

// The outside text is the caller's message for a file that does not lie below its folder, so
// markers and requests can word that refusal differently. The other failures use the same io error
// kind.
std::expected<std::string, CorvabelCoreError> read_text(const fs::path& path, std::string_view outside) {
  const auto fail = [](std::string text) {
    return std::unexpected(CorvabelCoreError::make(CorvabelCoreError::Kind::io, std::move(text)));
  };
  // Opened without waiting and only as a regular file: a FIFO named like a
  // request must not hold up the command that reads it.
  auto opened = platform::base::open_regular_file(path);
  // A failed system call is reported by its error number, while other refusals bring their own
  // text.
  if (!opened) {
    const platform::base::OpenError& error = opened.error();
    return fail(error.kind == platform::base::OpenError::system ? os_error_text(error.os_error) : error.text);
  }
  std::error_code error;
  // The parent folder is resolved to its canonical form before the comparison. A bare file name
  // has no parent path, and canonical fails on an empty path, so the current directory stands in.
  const fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), error);
  if (error) return fail(os_error_text(error.value()));
  if (!collections::detail::opened_below(opened->get(), path, folder)) return fail(std::string(outside));
  std::string text;
  // The result is 0 on success, kTooLarge when the size limit is exceeded, and otherwise a system
  // error number. The special value must be tested before the number is turned into text.
  const int read = collections::detail::read_bounded(opened->get(), text);
  if (read == collections::detail::kTooLarge) return fail(std::string(collections::messages::file_too_large));
  if (read != 0) return fail(os_error_text(read));
  if (!platform::base::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace detail

namespace {

constexpr std::string_view kMarkerFile = "collection.toml";

// A table has no value and a non-string value has no text; both end in the same type fault.
Read<std::string> string_of(const toml::Item& item) {
  const toml::Value* value = item.as_value();
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  if (text == nullptr) return std::unexpected(detail::invalid_type(item, "a string"));
  return *text;
}

Read<CollectionMarker> read_marker(const toml::Table& root) {
  CollectionMarker marker;
  // These flags record presence. An empty string is a legal value, so the marker's fields alone
  // could not tell a missing key from an empty one.
  bool version = false;
  bool type = false;
  bool created = false;
  for (const toml::Entry& entry : root.entries()) {
    // Only the type of these two is checked, not their content. Keys not named in this loop are
    // skipped without a fault.
    if (entry.key == "version" || entry.key == "type") {
      auto text = string_of(entry.item);
      if (!text) return std::unexpected(text.error());
      (entry.key == "version" ? marker.version : marker.type) = std::move(*text);
      (entry.key == "version" ? version : type) = true;
    } else if (entry.key == "created") {
      const toml::Value* value = entry.item.as_value();
      const std::string* text = value != nullptr ? value->as_string() : nullptr;
      if (text == nullptr) {
        return std::unexpected(detail::invalid_type(entry.item, "an RFC 3339 formatted date and time string"));
      }
      // The parser's message is kept, and the entry's span is added so that the error can point at
      // the text.
      auto moment = platform::base::parse_rfc3339(*text);
      if (!moment) return std::unexpected(Fault{moment.error().message, entry.item.span()});
      marker.created = *moment;
      created = true;
    } else if (entry.key == "metadata") {
      // Accepts a table under its own header as well as an inline one. Without metadata the marker
      // keeps its defaults, as the table and its fields are optional.
      const toml::Table* metadata = entry.item.as_table_like();
      if (metadata == nullptr) {
        return std::unexpected(detail::invalid_type(entry.item, "struct CollectionMetadata"));
      }
      for (const toml::Entry& field : metadata->entries()) {
        if (field.key == "description" || field.key == "author") {
          auto text = string_of(field.item);
          if (!text) return std::unexpected(text.error());
          (field.key == "description" ? marker.metadata.description : marker.metadata.author) = std::move(*text);
        } else if (field.key == "tags") {
          const toml::Table* tags = field.item.as_table_like();
          if (tags == nullptr) return std::unexpected(detail::invalid_type(field.item, "a map"));
          for (const toml::Entry& tag : tags->entries()) {
            auto text = string_of(tag.item);
            if (!text) return std::unexpected(text.error());
            marker.metadata.tags[tag.key] = std::move(*text);
          }
        }
      }
    }
  }
  // Checked after the loop, so a wrong type in a present entry is reported before a missing key.
  // With several keys missing, the first in the order version, type, created is named.
  if (!version) return std::unexpected(detail::missing_field("version", root.span()));
  if (!type) return std::unexpected(detail::missing_field("type", root.span()));
  if (!created) return std::unexpected(detail::missing_field("created", root.span()));
  return marker;
}

}  // namespace

CollectionMarker CollectionMarker::make_new() {
  // The cast is needed because the system clock's own tick differs between standard libraries,
  // while the marker holds nanoseconds.
  return {"1.0", "corvabel-collection",
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), {}};
}

std::string CollectionMarker::to_toml() const {
  using core::wexl::writer::basic_string;
  std::string out = "version = " + basic_string(version) + "\ntype = " + basic_string(type) + "\ncreated = " +
                    basic_string(platform::base::format_rfc3339(created, platform::base::FractionDigits::automatic)) +
                    "\n";
  // The [metadata] header is left out only when there are tags and nothing else, because
  // [metadata.tags] already implies its parent. A single tag env = "dev" gives just
  // [metadata.tags] and its line; a marker without any metadata still gets an empty [metadata].
  const bool own_lines = metadata.description.has_value() || metadata.author.has_value();
  if (own_lines || metadata.tags.empty()) {
    out += "\n[metadata]\n";
    if (metadata.description) out += "description = " + basic_string(*metadata.description) + "\n";
    if (metadata.author) out += "author = " + basic_string(*metadata.author) + "\n";
  }
  if (!metadata.tags.empty()) {
    out += "\n[metadata.tags]\n";
    // Tag keys are free text and need key_text for quoting, unlike the fixed keys above.
    for (const auto& [key, value] : metadata.tags) out += key_text(key) + " = " + basic_string(value) + "\n";
  }
  return out;
}

std::expected<CollectionMarker, CorvabelCoreError> CollectionMarker::from_toml(std::string_view text) {
  auto root = toml::parse(text);
  // Parser and reader faults both carry a span into the text, so the same helper turns either into
  // the final error.
  if (!root) return std::unexpected(detail::read_error({root.error().message, root.error().span}, text));
  auto marker = read_marker(*root);
  if (!marker) return std::unexpected(detail::read_error(marker.error(), text));
  return std::move(*marker);
}

std::expected<void, CorvabelCoreError> CollectionMarker::save_to_directory(const fs::path& folder) const {
  // The atomic write means a reader sees either the old marker or the new one, not a half-written
  // file.
  if (auto written = platform::base::write_file_atomic(folder / kMarkerFile, to_toml(), 0644); !written) {
    return std::unexpected(CorvabelCoreError::make(CorvabelCoreError::Kind::io, written.error().message));
  }
  return {};
}

std::expected<CollectionMarker, CorvabelCoreError> CollectionMarker::load_from_directory(const fs::path& folder) {
  auto text = detail::read_text(folder / kMarkerFile, collections::messages::marker_leaves_collection);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_toml(*text);
}

bool CollectionMarker::exists_in_directory(const fs::path& folder) noexcept {
  // Follows symbolic links, so a link to a regular file counts, while a directory or FIFO of that
  // name does not. Any stat failure, such as a missing folder, gives false.
  struct stat info {};
  return ::stat((folder / kMarkerFile).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace corvabel::wexl::legacy_format
