#pragma once

// The "dynamodb.import" operation of request documents, its reading side:
// a source file (a JSON array, JSON Lines or CSV, each possibly gzip data of
// several members) is read as a stream, every item is typed and its
// destination key checked, repeated keys are found with a key index on disk,
// and the accepted items are spooled to a file without a name, so that
// nothing is written to the table unless every item is good. Memory stays
// bounded whatever the size of the source.
//
//   auto prepared = prepare_file_control(path, std::nullopt, schema, &control);
//   if (!prepared) return preflight_failure(prepared.error());   // after asking the control
//   auto lines = prepared->items();                                // the spool, from its first line
//
// Every failure is a plain message text. "WEXL_TIMEOUT" and "WEXL_CANCELLED"
// are what a stop through the control reads as; the operation asks the
// control for its termination when a text comes back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/dynamodb/wexl/error.hpp>
#include <platform/base/byte_reader.hpp>
#include <platform/json/value.hpp>

#include "corvabel/import/preflight.hpp"
#include "corvabel/import/typed_values.hpp"

namespace corvabel::import::wexl {

using core::wexl::control::OperationControl;
using core::wexl::value::Value;

// The most one record of a source may take (a JSON array element, a JSON
// Lines line, a CSV row and so each of its cells), whatever the format: a
// source without line ends, or one element of endless text, is refused here
// instead of filling memory. DynamoDB takes items of at most 400 KB, so no
// item that can be written comes near it.
inline constexpr std::size_t kMaxRecordBytes = 4u << 20;

// The format of a source.
struct ImportFileFormat {
  enum Kind : std::uint8_t {
    json,   // one JSON array whose elements are the items
    jsonl,  // JSON Lines: one item per line
    csv,    // CSV whose first record is the header row
  };
  Kind kind = json;

  // "json", "jsonl" or "csv", exactly; otherwise "Unsupported import format '{}'.".
  [[nodiscard]] static std::expected<ImportFileFormat, std::string> from_name(std::string_view name);
  // The format of the path's extension, looking through one lower-case
  // ".gz": items.jsonl.gz is jsonl. "Import path has no file name." for a
  // path ending in ".gz" with no file name, "An import format is required
  // for this file extension." when no extension is left (items.gz), and
  // from_name's text for any other (items.GZ, archive.tar.gz).
  [[nodiscard]] static std::expected<ImportFileFormat, std::string> infer(const std::filesystem::path& path);

  [[nodiscard]] std::string_view name() const noexcept;
  friend bool operator==(ImportFileFormat, ImportFileFormat) = default;
};

// A byte reader that asks the operation's control before every read of
// `inner`: once the operation is stopped, the read fails with "WEXL_TIMEOUT"
// (deadline) or "WEXL_CANCELLED" (cancel) and `inner` is not read.
class CheckedReader final : public platform::base::ByteReader {
 public:
  CheckedReader(const OperationControl* control, std::unique_ptr<platform::base::ByteReader> inner)
      : control_(control), inner_(std::move(inner)) {}

  [[nodiscard]] std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  const OperationControl* control_;
  std::unique_ptr<platform::base::ByteReader> inner_;
};

// A JSON value as an item: null, bool, "decimal" holding the number's text
// as written (1.50 stays 1.50), string, list, and "map" ordered by member
// name (a repeated name keeps its last value). Typed wrappers ({"N": "5"})
// stay maps here: the preflight reads them. Never fails.
[[nodiscard]] Value json_value(const platform::json::Value& json);

// A destination key: the partition key's text, then the sort key's.
using DestinationKey = std::vector<std::string>;

// Finds repeated destination keys among any number of keys in bounded
// memory: keys wait in `pending` until there are 4,096 of them, then go to
// a sorted run file; 32 runs of one level merge into one run of the next.
class KeyIndex {
 public:
  static constexpr std::size_t spill_limit = 4096;
  static constexpr std::size_t merge_fan_in = 32;

  // A sorted run of distinct keys in a file without a name, one compact
  // JSON array of texts a line.
  using Run = platform::base::FileDescriptor;

  // False when the key was entered since the last spill already.
  [[nodiscard]] bool insert(DestinationKey key);
  [[nodiscard]] std::size_t pending_size() const noexcept { return pending_.size(); }
  // The number of runs at each level.
  [[nodiscard]] std::vector<std::size_t> level_sizes() const;

  // Writes the pending keys as a run of level 0, then merges every level
  // that reaches 32 runs into the next. Nothing without pending keys.
  [[nodiscard]] std::expected<void, std::string> spill(const OperationControl* control);
  // One run holding the keys of all `runs`, or "duplicate-key: duplicate
  // destination key across source chunks." when one key is in two of them.
  [[nodiscard]] static std::expected<Run, std::string> merge(std::vector<Run> runs, const OperationControl* control);
  // Every run of every level, taken out of the index.
  [[nodiscard]] std::vector<Run> take_runs();

 private:
  std::vector<std::vector<Run>> levels_;
  std::set<DestinationKey> pending_;
};

// The lines of a spool, read from its first line; only one reader of a
// spool is read at a time, since they share the file position.
class SpoolReader {
 public:
  explicit SpoolReader(platform::base::FileDescriptor fd) : reader_(std::move(fd)) {}
  // The next line without its line feed, or none at the end.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();

 private:
  platform::base::FileReader reader_;
  std::string buffer_ = std::string(8192, '\0');
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The accepted items of a preflight, spooled one a line in source order as
// the compact tagged JSON of a "nativeMap" (attributes in byte order,
// numbers as written).
class PreparedImport {
 public:
  PreparedImport(platform::base::FileDescriptor spool, std::vector<std::string> warnings, std::uint64_t total)
      : spool_(std::move(spool)), warnings_(std::move(warnings)), total_(total) {}

  [[nodiscard]] const std::vector<std::string>& warnings() const noexcept { return warnings_; }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  // A reader of the spool's lines from the first one; each call starts again.
  [[nodiscard]] std::expected<SpoolReader, std::string> items() const;

 private:
  platform::base::FileDescriptor spool_;
  std::vector<std::string> warnings_;
  std::uint64_t total_ = 0;
};

// The gate between reading a source and writing: each item is typed, its
// key checked and indexed, and the item spooled. The first failure ends it;
// a dropped preflight takes its spool and runs with it.
class Preflight {
 public:
  // An empty preflight with a new spool; the input/output error's text when
  // the spool cannot be made. `key_schema` and `control` must outlive it.
  [[nodiscard]] static std::expected<Preflight, std::string> create(const DestinationKeySchema& key_schema,
                                                                    const OperationControl* control);
  Preflight(Preflight&&) noexcept = default;
  Preflight& operator=(Preflight&&) noexcept = default;
  ~Preflight() = default;

  // Checks one item (the next in source order) and spools it.
  [[nodiscard]] std::expected<void, std::string> push(const Value& item);
  // Ends the search for repeated keys and hands over the spool.
  [[nodiscard]] std::expected<PreparedImport, std::string> finish() &&;

  [[nodiscard]] std::vector<std::string>& warnings() noexcept { return warnings_; }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] const KeyIndex& keys() const noexcept { return keys_; }
  // Items a document writes itself use the typed notation on purpose: only
  // what a file brings back is worth a word about how it was read.
  void skip_typed_value_note() noexcept { note_typed_values_ = false; }

 private:
  Preflight(platform::base::FileDescriptor spool, const DestinationKeySchema& key_schema,
            const OperationControl* control)
      : spool_(std::move(spool)), key_schema_(&key_schema), control_(control) {}
  [[nodiscard]] std::expected<void, std::string> flush_spool();

  platform::base::FileDescriptor spool_;
  std::string spool_buffer_;
  std::vector<std::string> warnings_;
  TypedValueReads typed_values_;
  bool note_typed_values_ = true;
  std::uint64_t total_ = 0;
  KeyIndex keys_;
  const DestinationKeySchema* key_schema_;
  const OperationControl* control_;
};

// Reads `path` (resolved by the caller) into a prepared import. Without a
// format it is inferred from the path first; a path ending in ".gz" is
// always decompressed.
[[nodiscard]] std::expected<PreparedImport, std::string> prepare_file_control(
    const std::filesystem::path& path, std::optional<ImportFileFormat> format, const DestinationKeySchema& key_schema,
    const OperationControl* control);

// Reads `reader` in `format` into a prepared import; the reader is closed on
// every path.
[[nodiscard]] std::expected<PreparedImport, std::string> prepare_reader_control(
    std::unique_ptr<platform::base::ByteReader> reader, ImportFileFormat format,
    const DestinationKeySchema& key_schema, const OperationControl* control);

// WEXL_IMPORT_PREFLIGHT with the message.
[[nodiscard]] dynamodb::wexl::Failure preflight_failure(std::string message);

}  // namespace corvabel::import::wexl
