#pragma once

// The attribute paths a table's items are seen to have, learned in the
// background from the pages the user looks at and offered by the filter
// editor. Learning never delays or fails a page: at most one task per table
// runs at a time, walks a sample of the page's items on the blocking pool and
// merges the counts into the store; its failures only reach the log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::table_filter_path_service {

// Two memory-only sets of table ARNs, each behind its own lock: the tables
// whose learning task runs, and the tables the store is known to hold paths
// for (never removed while the process runs).
class FilterPathCatalogManager {
 public:
  // True when the table was not in flight and now is.
  [[nodiscard]] bool try_start_learning(std::string_view table_arn);
  void finish_learning(std::string_view table_arn);
  [[nodiscard]] bool has_known_catalog(std::string_view table_arn) const;
  void mark_catalog_present(std::string_view table_arn);

 private:
  mutable std::mutex in_flight_mutex_;
  std::set<std::string, std::less<>> in_flight_;
  mutable std::mutex known_mutex_;
  std::set<std::string, std::less<>> known_;
};

// Registers the empty catalogue (the first registration wins).
void register_catalog_manager(const host::AppHandle& app);

// One path's observations in a run.
struct PathAccumulator {
  std::set<std::string> types;
  std::uint64_t count = 0;
};
using PathObservations = std::map<std::string, PathAccumulator>;

inline constexpr std::size_t kKnownTableSampleItems = 100;
inline constexpr std::size_t kKnownTableSampleBytes = 524'288;

// Every item when `take_all`; otherwise items from the start of the page, at
// most 100 and stopping before one that takes the compact JSON total past
// 512 KiB (the first item is always taken).
[[nodiscard]] std::vector<platform::json::Object> select_items_for_learning(
    std::span<const platform::json::Object> items, bool take_all);

void record_observation(PathObservations& observations, const std::string& path, std::string_view type_name);
// Records `value` at `path`, then its members ("{}.{}") and elements ("{}[]")
// while `depth` is at most 3: nothing deeper than four levels is recorded.
void walk_value(const platform::json::Value& value, const std::string& path, std::uint32_t depth,
                PathObservations& observations);

// The learning job: walks the items and merges the paths into the store in
// one transaction, holding the store's lock. The number of paths stored, or
// the failure's text.
[[nodiscard]] std::expected<std::size_t, std::string> learn_filter_paths(const host::AppHandle& app,
                                                                         std::string_view table_arn,
                                                                         std::span<const platform::json::Object> items);

// Starts the table's learning task when the page has items, the catalogue is
// registered and no task of the table runs; returns at once, true when a task
// was started.
bool schedule_learning(const host::AppHandle& app, std::string_view table_arn,
                       std::span<const platform::json::Object> items);

// The table's stored paths, most seen first, then by path.
[[nodiscard]] std::expected<std::vector<corvabel::protocol::tables::TableFilterPathSummary>, std::string>
list_filter_paths(const host::AppHandle& app, std::string_view table_arn);

}  // namespace corvabel_lib::service::table_filter_path_service
