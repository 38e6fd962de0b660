#pragma once

// The rows of one athena.query, gathered page by page from GetQueryResults:
// the header row Athena puts first is dropped, the column names are made
// unique (they become the keys of each row), and the rows stop at a cap.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/core/wexl/value/value.hpp>

#include "corvabel/athena/model.hpp"

namespace corvabel::athena::results {

struct CollectedRows {
  // The last update count any page reported.
  std::optional<std::int64_t> update_count{};
  // The first page's columns, names made unique.
  std::vector<model::Column> columns{};
  // One nativeMap per row: each column's (unique) name to its value as a
  // string, or null for NULL and for an entry the service did not send.
  // Built as the pages arrive, the texts moved out of them.
  std::vector<core::wexl::value::Value> rows{};
  // The request id of the last page appended (absent when it had none).
  std::optional<std::string> request_id{};
  // A row beyond the cap was seen.
  bool truncated = false;
  bool first_page_pending = true;

  // Takes one page over; `max_rows` 0 means no cap. True when another page
  // is wanted: the page had a next token and the cap was not passed.
  bool append(model::ResultPage page, std::uint64_t max_rows);
};

// True when the page's first row repeats its column names (as reported, or
// the raw names Athena gave), entry for entry, all present.
[[nodiscard]] bool starts_with_header(const model::ResultPage& page);

// Renames repeated names in place: a name already used becomes
// "{name}_{n}" with the first n from 2 whose result is free.
void make_names_unique(std::vector<model::Column>& columns);

}  // namespace corvabel::athena::results
