/*
 * Learns which attribute paths occur in a table's items and stores them with their types and
 * counts. A page enters through schedule_learning, which claims the table, samples the items if
 * the table already has a catalogue, and spawns a task. The task walks the items through
 * run_blocking, upserts the observations under the store lock and marks the table as known, so
 * later pages are only sampled. Listing reads the stored rows back and also marks a table that has
 * any.
 */
#include "corvabel_lib/service/table_filter_path_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

#include <fmt/core.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/table_filter_path_repository.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/task.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_lib::service::table_filter_path_service {

namespace {
namespace filter_path_detail {

namespace local_store = corvabel::local_store;
constexpr std::string_view kLogTarget = "corvabel_lib::service::table_filter_path_service";

// Takes the table out of the in-flight set when the learning task ends, also
// when the task is aborted, so that a later page can learn again.
class InFlightMark {
 public:
  InFlightMark(std::shared_ptr<FilterPathCatalogManager> catalog, std::string table_arn)
      : catalog_(std::move(catalog)), table_arn_(std::move(table_arn)) {}
  // The move leaves the other mark with a null catalog_, and its destructor then does nothing, so
  // one claim is released once.
  InFlightMark(InFlightMark&& other) noexcept
      : catalog_(std::move(other.catalog_)), table_arn_(std::move(other.table_arn_)) {}
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark() {
    if (catalog_) catalog_->finish_learning(table_arn_);
  }

 private:
  std::shared_ptr<FilterPathCatalogManager> catalog_;
  std::string table_arn_;
};

platform::async::Task<void> run_learning_task(host::AppHandle app, std::shared_ptr<FilterPathCatalogManager> catalog,
                                              std::string table_arn, std::vector<platform::json::Object> items) {
  // Declared ahead of the work so that each co_return below releases the table. It takes copies
  // because both values are still used after the learning.
  InFlightMark mark(catalog, table_arn);
  std::expected<std::size_t, std::string> learned = 0;
  try {
    // The closure owns its handle, ARN and items, so the work does not lean on this coroutine's
    // frame.
    auto working = platform::async::run_blocking(
        [app, table_arn, items = std::move(items)] { return learn_filter_paths(app, table_arn, items); });
    learned = co_await std::move(working);
  } catch (const std::exception& failure) {
    platform::base::log::warn(kLogTarget, "Filter path learning task join failed for {}: {}", table_arn,
                              failure.what());
    co_return;
  } catch (...) {
    platform::base::log::warn(kLogTarget, "Filter path learning task join failed for {}: {}", table_arn,
                              "unknown failure");
    co_return;
  }
  // A store failure is only logged: the table is not marked here, and the next page may try again
  // once the mark is gone.
  if (!learned) {
    platform::base::log::warn(kLogTarget, "Failed to learn filter paths for {}: {}", table_arn, learned.error());
    co_return;
  }
  // Zero means that the items held no members at all; the table then has no rows and must not
  // count as known.
  if (*learned > 0) catalog->mark_catalog_present(table_arn);
}

}  // namespace filter_path_detail
}  // namespace

namespace detail = filter_path_detail;

// ---- Catalogue --------------------------------------------------------------

bool FilterPathCatalogManager::try_start_learning(std::string_view table_arn) {
  std::lock_guard lock(in_flight_mutex_);
  // True for the caller that inserted the ARN, false for the others until finish_learning erases
  // it.
  return in_flight_.emplace(table_arn).second;
}

void FilterPathCatalogManager::finish_learning(std::string_view table_arn) {
  std::lock_guard lock(in_flight_mutex_);
  // An ARN that is not in the set is ignored.
  if (auto found = in_flight_.find(table_arn); found != in_flight_.end()) in_flight_.erase(found);
}

bool FilterPathCatalogManager::has_known_catalog(std::string_view table_arn) const {
  std::lock_guard lock(known_mutex_);
  return known_.contains(table_arn);
}

void FilterPathCatalogManager::mark_catalog_present(std::string_view table_arn) {
  std::lock_guard lock(known_mutex_);
  known_.emplace(table_arn);
}

void register_catalog_manager(const host::AppHandle& app) { app.manage(std::make_shared<FilterPathCatalogManager>()); }

// ---- Walk -------------------------------------------------------------------

std::vector<platform::json::Object> select_items_for_learning(std::span<const platform::json::Object> items,
                                                              bool take_all) {
  // A table without a known catalogue is learned from the whole page; the limits below apply to
  // known tables.
  if (take_all) return {items.begin(), items.end()};
  std::vector<platform::json::Object> selected;
  std::size_t total = 0;
  std::string text;
  for (const auto& item : items) {
    text.clear();
    platform::json::Writer writer(text);
    platform::json::to_json(writer, item);
    total += text.size();
    // The first item is taken whatever its size, so a page with items never gives an empty sample.
    // With a limit of 100 bytes, items of 60, 30 and 20 bytes give totals of 60, 90 and 110: two
    // are kept.
    if (!selected.empty() && total > kKnownTableSampleBytes) break;
    selected.push_back(item);
    // Tested after the push, so no further item is serialized once the sample is full.
    if (selected.size() == kKnownTableSampleItems) break;
  }
  return selected;
}

void record_observation(PathObservations& observations, const std::string& path, std::string_view type_name) {
  // The first sight of a path creates its entry. The count is of values, not items: an array of
  // three strings adds 3 to its element path.
  auto& accumulator = observations[path];
  accumulator.types.emplace(type_name);
  ++accumulator.count;
}

void walk_value(const platform::json::Value& value, const std::string& path, std::uint32_t depth,
                PathObservations& observations) {
  record_observation(observations, path, platform::json::to_string(value.kind()));
  // Members of an item start at depth 1, so a value at depth 4 is recorded but not opened. In
  // a.b.c.d.e, the path a.b.c.d is the last one stored.
  if (depth > 3) return;
  if (const auto* array = value.if_array()) {
    // The index is left out, so all elements of an array share one path, and an object inside
    // gives paths such as a[].b.
    const std::string element_path = path + "[]";
    for (const auto& element : *array) walk_value(element, element_path, depth + 1, observations);
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) walk_value(member.value, path + "." + member.key, depth + 1, observations);
  }
}

std::expected<std::size_t, std::string> learn_filter_paths(const host::AppHandle& app, std::string_view table_arn,
                                                           std::span<const platform::json::Object> items) {
  namespace local_store = corvabel::local_store;
  PathObservations observations;
  for (const auto& item : items) {
    for (const auto& member : item) walk_value(member.value, member.key, 1, observations);
  }
  // Leaves before the store lock is taken when there is nothing to write.
  if (observations.empty()) return 0;

  const std::string seen_at =
      platform::base::format_rfc3339(std::chrono::system_clock::now(), platform::base::FractionDigits::automatic,
                                     platform::base::UtcSuffix::plus_zero);
  std::vector<local_store::FilterPathObservationRecord> records;
  records.reserve(observations.size());
  for (auto& [path, accumulator] : observations) {
    // The path is a map key and has to be copied; the types can be moved because observations is
    // not read again.
    records.push_back({path, std::move(accumulator.types), static_cast<std::int64_t>(accumulator.count)});
  }

  // Taken only after the walk, so a large page does not keep other users of the store waiting.
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stored =
      local_store::TableFilterPathRepository(guard->connection()).upsert_observations(table_arn, records, seen_at);
  if (!stored) return std::unexpected(stored.error().message());
  // The number of distinct paths, not of items.
  return records.size();
}

// ---- Scheduling and listing -------------------------------------------------

bool schedule_learning(const host::AppHandle& app, std::string_view table_arn,
                       std::span<const platform::json::Object> items) {
  if (items.empty()) return false;
  auto catalog = app.try_state<FilterPathCatalogManager>();
  if (!catalog) return false;
  // From here on the table is claimed, and each way out has to release it: finish_learning below,
  // or the task's InFlightMark.
  if (!catalog->try_start_learning(table_arn)) return false;
  auto selected = select_items_for_learning(items, !catalog->has_known_catalog(table_arn));
  if (selected.empty()) {
    catalog->finish_learning(table_arn);
    return false;
  }
  // The task owns copies of the selected items and the ARN, so the caller's span and view may end
  // when this returns.
  app.runtime()
      .spawn(detail::run_learning_task(app, std::move(catalog), std::string(table_arn), std::move(selected)))
      .detach();
  return true;
}

std::expected<std::vector<corvabel::protocol::tables::TableFilterPathSummary>, std::string> list_filter_paths(
    const host::AppHandle& app, std::string_view table_arn) {
  namespace local_store = corvabel::local_store;
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rows = local_store::TableFilterPathRepository(guard->connection()).list_for_table(table_arn);
  if (!rows) return std::unexpected(rows.error().message());
  // The store lock is held here: the known-catalog lock is only ever taken
  // inside it, never the other way round.
  if (!rows->empty()) {
    // Stored rows make a table known even if this manager has not learned it itself. Without a
    // registered manager the listing still succeeds.
    if (auto catalog = app.try_state<FilterPathCatalogManager>()) catalog->mark_catalog_present(table_arn);
  }
  std::vector<corvabel::protocol::tables::TableFilterPathSummary> summaries;
  summaries.reserve(rows->size());
  for (auto& row : *rows) {
    summaries.push_back(
        {std::move(row.normalized_path), std::move(row.types), row.seen_count, std::move(row.last_seen_at)});
  }
  return summaries;
}

}  // namespace corvabel_lib::service::table_filter_path_service
