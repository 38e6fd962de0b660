#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvabel/sql_results/error.hpp"
#include "corvabel/sql_results/sort/sort_key.hpp"
#include "corvabel/sql_results/writer/result_meta.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace corvabel::sql_results::writer {

// The description of one result, shared by its writer and the store's
// registry. `discarded` is set when the result was acknowledged or its files
// removed. While writing, `meta` names exactly the batches already in the file.
struct SharedState {
  std::mutex mutex;
  ResultMeta meta;
  bool discarded = false;
};

// The registry's value under a result id.
struct Entry {
  std::filesystem::path dir;
  platform::arrow::SchemaPtr schema;
  std::shared_ptr<SharedState> shared;
};

// The results known to this process. Lock order: the registry mutex may be
// held while a result's SharedState mutex is taken, never the reverse.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

// True when `type` is or holds a dictionary type. None of the Arrow types the
// columnar layer models is, so every schema it can express passes; kept so the
// creation check stays in place when nested types arrive.
[[nodiscard]] bool contains_dictionary(platform::arrow::DataType type) noexcept;

// Measured size of rows [first, first + count) of `batch`: the sum of the
// columns' sliced memory sizes.
[[nodiscard]] std::uint64_t slice_bytes(const platform::arrow::RecordBatch& batch, std::int64_t first,
                                        std::int64_t count);

// Writes one result: "result.arrow" (Arrow IPC file) in its own 0700 folder,
// rows regrouped into stored batches of at most `max_rows` rows and, as far as
// one row allows, `max_bytes` measured bytes; every stored batch is readable
// through the registry as soon as it is written; `finish` adds the footer and
// "meta.json". A writer that ends without finishing (abort, failure, drop, or
// acknowledgement by the store) removes its folder and its registry entry.
// Used by one thread at a time.
class ResultWriter {
 public:
  // Creates store_root/source/<new id>/result.arrow and writes the file magic
  // and schema. Not registered anywhere.
  [[nodiscard]] static std::expected<ResultWriter, SqlResultError> create_with_options(
      const std::filesystem::path& store_root, std::string_view source, platform::arrow::SchemaPtr schema,
      std::uint64_t max_rows, std::uint64_t max_bytes);
  // create_with_options, then enters the result in `registry`.
  [[nodiscard]] static std::expected<ResultWriter, SqlResultError> create_registered(
      const std::filesystem::path& store_root, std::string_view source, platform::arrow::SchemaPtr schema,
      std::uint64_t max_rows, std::uint64_t max_bytes, std::shared_ptr<Registry> registry);

  ResultWriter(ResultWriter&&) noexcept;
  ResultWriter& operator=(ResultWriter&&) = delete;
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;
  ~ResultWriter();

  [[nodiscard]] const std::string& id() const noexcept;
  [[nodiscard]] const std::string& source() const noexcept;
  [[nodiscard]] const std::filesystem::path& dir() const noexcept;
  [[nodiscard]] const platform::arrow::SchemaPtr& schema() const noexcept;

  // Takes the batch's rows (its columns must have the schema's types; its own
  // schema is not used), writing stored batches as the bounds require. Schema
  // problems fail with SchemaMismatch and change nothing.
  [[nodiscard]] std::expected<void, SqlResultError> append(const platform::arrow::RecordBatch& batch);
  // Writes the pending rows now as one stored batch.
  [[nodiscard]] std::expected<void, SqlResultError> flush();
  // Writes the pending rows, the footer and "meta.json"; the result stays
  // registered and readable. The writer is closed afterwards.
  [[nodiscard]] std::expected<ResultMeta, SqlResultError> finish() &&;
  // Unregisters the result and removes its folder.
  [[nodiscard]] std::expected<void, SqlResultError> abort() &&;
  // Rows in written stored batches (pending rows not counted).
  [[nodiscard]] std::uint64_t rows_written() const;
  // The most rows one stored batch holds.
  [[nodiscard]] std::uint64_t max_rows() const noexcept;
  // Marks the result as a sorted copy of `source_id` by `keys`.
  void set_lineage(std::string source_id, std::vector<sort::SortKey> keys);

 private:
  struct State;
  explicit ResultWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvabel::sql_results::writer
