#pragma once

// The description of one stored result, kept in memory while it is written
// and saved as "meta.json" (compact JSON, keys in this order) when complete.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/sql_results/sort/sort_key.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/base/rfc3339.hpp"

namespace corvabel::sql_results::writer {

// One stored record batch: its rows and the span of its IPC message in
// "result.arrow" (byte_offset .. byte_offset + metadata_len + body_len).
struct BatchMeta {
  std::uint64_t row_offset = 0;
  std::uint64_t row_count = 0;
  std::uint64_t byte_offset = 0;
  std::uint32_t metadata_len = 0;  // the 8-byte prefix plus the metadata
  std::uint64_t body_len = 0;

  friend bool operator==(const BatchMeta&, const BatchMeta&) = default;
};

struct ResultMeta {
  std::string id;
  std::string source;
  std::uint64_t row_count = 0;
  std::vector<BatchMeta> batches;
  std::string schema_fingerprint;
  platform::base::UtcTime created_at{};
  bool complete = false;
  std::optional<std::string> sorted_from;
  std::vector<sort::SortKey> sort;

  friend bool operator==(const ResultMeta&, const ResultMeta&) = default;
};

// Compact JSON: "id", "source", "rowCount", "batches", "schemaFingerprint",
// "createdAt", "complete", then "sortedFrom" and "sort" only when set.
[[nodiscard]] std::string to_json(const ResultMeta& meta);

// Reads a description: unknown keys are skipped at every level; a repeated
// known key, a missing required key or a value of the wrong type or range
// fails with the reader's message.
[[nodiscard]] std::expected<ResultMeta, std::string> result_meta_from_json(std::string_view bytes);

// "2024-05-01T13:45:10.500Z": 0, 3, 6 or 9 fraction digits, the fewest that are exact.
[[nodiscard]] std::string format_created_at(platform::base::UtcTime time);

// 16 lower-case hex digits (64-bit FNV-1a) over each field's name, type,
// nullability and sorted metadata, then the schema's metadata.
[[nodiscard]] std::string schema_fingerprint(const platform::arrow::Schema& schema);

}  // namespace corvabel::sql_results::writer
