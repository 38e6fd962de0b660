/*
 * Keeps, per table and normalized path, the set of types observed there, a running count and the
 * first and last times seen. Observations are merged into stored rows inside one transaction, and
 * the listing turns those rows into summaries. The types live in a single column as a JSON array,
 * so both directions pass through a sorted set: parse_types on the way in, serialize_types on the
 * way out.
 */
#include "corvabel/local_store/table_filter_path_repository.hpp"

#include <fmt/format.h>

#include "corvabel/local_store/models.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace {

// Selected by both the listing and the lookup before a write; decode reads these seven columns by
// position, so the two must change together.
constexpr std::string_view kColumns =
    "id, table_arn, normalized_path, observed_types_json, seen_count, first_seen_at, last_seen_at";

models::TableFilterPath decode(platform::sqlite::RowReader& row) {
  models::TableFilterPath p;
  p.id = row.int32();
  p.table_arn = row.text();
  p.normalized_path = row.text();
  p.observed_types_json = row.text();
  p.seen_count = row.int64();
  p.first_seen_at = row.text();
  p.last_seen_at = row.text();
  return p;
}

// A stored type list, sorted and without repeats whatever order it was in.
std::expected<std::set<std::string>, TableFilterPathRepositoryError> parse_types(std::string_view text) {
  auto types = platform::json::read_text<std::vector<std::string>>(text);
  if (!types) return std::unexpected(TableFilterPathRepositoryError::serialization(types.error().to_string()));
  return std::set<std::string>(types->begin(), types->end());
}

}  // namespace

// Only serialization failures get their own prefix; any other kind falls back to the shared
// database text.
std::string TableFilterPathRepositoryError::message() const {
  if (kind_ == Kind::serialization) return fmt::format("Serialization error: {}", subject());
  return database_message();
}

// The set's order makes the text depend only on its members: S and N, inserted either way round,
// give ["N","S"]. An empty set gives an empty array, which parse_types reads back as an empty set.
std::string serialize_types(const std::set<std::string>& types) {
  std::string out;
  out.reserve(128);
  platform::json::Writer writer(out);
  writer.begin_array();
  for (const auto& type : types) writer.string(type);
  writer.end_array();
  return out;
}

// Most seen paths come first, and the path breaks ties so that equal counts list in a stable
// order. One row whose type list does not parse fails the whole listing rather than being skipped.
// A table without rows gives an empty vector.
std::expected<std::vector<FilterPathSummaryRecord>, TableFilterPathRepositoryError>
TableFilterPathRepository::list_for_table(std::string_view table_arn) {
  auto statement = connection_.prepare(fmt::format(
      "SELECT {} FROM table_filter_paths WHERE table_arn = ? ORDER BY seen_count DESC, normalized_path ASC", kColumns));
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, table_arn);
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());

  std::vector<FilterPathSummaryRecord> summaries;
  summaries.reserve(rows->size());
  for (auto& row : *rows) {
    auto types = parse_types(row.observed_types_json);
    if (!types) return std::unexpected(types.error());
    summaries.push_back({std::move(row.normalized_path), std::vector<std::string>(types->begin(), types->end()),
                         std::move(row.last_seen_at), row.seen_count});
  }
  return summaries;
}

std::expected<void, TableFilterPathRepositoryError> TableFilterPathRepository::upsert_observations(
    std::string_view table_arn, std::span<const FilterPathObservationRecord> observations, std::string_view seen_at) {
  using Result = std::expected<void, TableFilterPathRepositoryError>;
  // Immediate: the run reads before it writes, and only a transaction that holds
  // the write lock from its start can wait out another connection's writer.
  return platform::sqlite::with_transaction(
      connection_,
      [&]() -> Result {
        // The three statements are prepared once and reused for each observation, so every use
        // starts with a reset before new values are bound.
        auto find = connection_.prepare(fmt::format(
            "SELECT {} FROM table_filter_paths WHERE table_arn = ? AND normalized_path = ? LIMIT 1", kColumns));
        if (!find) return std::unexpected(find.error());
        auto update = connection_.prepare(
            "UPDATE table_filter_paths SET observed_types_json = ?, seen_count = ?, last_seen_at = ? WHERE id = ?");
        if (!update) return std::unexpected(update.error());
        auto insert = connection_.prepare(
            "INSERT INTO table_filter_paths (table_arn, normalized_path, observed_types_json, seen_count, "
            "first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)");
        if (!insert) return std::unexpected(insert.error());

        // A path repeated in the input is handled in turn: the second occurrence finds the row
        // written by the first. With counts 3 and 2 on a new path, the row is inserted with 3 and
        // then updated to 5.
        for (const auto& observation : observations) {
          find->reset();
          find->bind_text(1, table_arn).bind_text(2, observation.normalized_path);
          auto stored = detail::first(*find, decode);
          if (!stored) return std::unexpected(stored.error());
          find->reset();  // release the read before writing

          if (*stored) {
            // Types only accumulate: a stored ["N"] merged with an observed S becomes ["N","S"]. A
            // stored list that does not parse stops the run with an error instead of being
            // overwritten.
            auto types = parse_types((*stored)->observed_types_json);
            if (!types) return std::unexpected(types.error());
            types->insert(observation.types.begin(), observation.types.end());
            update->reset();
            // The count is added to the stored one, while the last-seen time is replaced by
            // seen_at without comparing the two. first_seen_at is not in the statement, so it
            // keeps its value from the insert.
            update->bind_text(1, serialize_types(*types))
                .bind_int64(2, (*stored)->seen_count + observation.count)
                .bind_text(3, seen_at)
                .bind_int64(4, (*stored)->id);
            if (auto done = update->execute(); !done) return std::unexpected(done.error());
          } else {
            insert->reset();
            // A new row has been seen once, so seen_at fills both the first and the last time.
            insert->bind_text(1, table_arn)
                .bind_text(2, observation.normalized_path)
                .bind_text(3, serialize_types(observation.types))
                .bind_int64(4, observation.count)
                .bind_text(5, seen_at)
                .bind_text(6, seen_at);
            if (auto done = insert->execute(); !done) return std::unexpected(done.error());
          }
        }
        return {};
      },
      platform::sqlite::Transaction::Behavior::immediate);
}

}  // namespace corvabel::local_store
