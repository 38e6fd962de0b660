#pragma once

// "dynamodb.truncate": deletes the items of one table, or those its filter
// selects, by scanning key-only segments in parallel and deleting what each
// page holds in batch writes of at most 25 deletes. A coordinator starts at
// most min(segments, concurrency) segment workers at a time; a failure or a
// termination raises the shared stop flag, gives the others 250 ms (on the
// runtime's clock) to end, then aborts the rest. Every outcome reports how
// many items were scanned and deleted; deletes already done stay done.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/json/value.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::truncate {

namespace ddb = platform::aws::dynamodb;
using core::wexl::control::OperationControl;

// A worker task that crashed or was lost instead of ending.
inline constexpr std::string_view worker_failed_code = "WEXL_EXECUTION";

// What every worker scans with; each worker holds its own copy.
struct ScanSettings {
  std::string table;
  std::vector<std::string> key_names;
  // The key placeholders joined by ", ".
  std::string projection;
  // The operation's own names plus one per key placeholder.
  ddb::NameMap attribute_names;
  std::optional<ddb::AttributeMap> attribute_values;
  std::uint32_t segments = 1;
  std::uint32_t scan_limit = 1000;
};

struct Progress {
  std::int64_t scanned = 0;
  std::int64_t deleted = 0;
  std::int64_t segments = 0;
  // Deletes sent whose completion no answer confirmed (in flight when the
  // operation ended, or lost with their answer): each may have happened.
  std::int64_t unknown = 0;

  // {"deletedCount", "scannedCount", "segmentCount"}, and "unknownCount"
  // when some deletes are unconfirmed, so that deleted + unknown covers every
  // item the truncate may have removed.
  [[nodiscard]] Value result() const;
};

// The counts, shared by the coordinator and its workers, and the flag that
// tells every worker to stop. The lock is held for one addition and the
// recording of the counts it gives, never across a request or a wait.
struct SharedProgress {
  std::mutex mutex;
  Progress progress;
  std::atomic<bool> stopped{false};
  // Every chunk, of every segment, that ended with writes in doubt: its
  // segment and its write ledger ({"segment", "batch"}) in the order they
  // ended, so that a failure shows all of them and not only its own.
  std::vector<platform::json::Value> unconfirmed_batches;

  // Adds to the counts and records them as the operation's partial result.
  void add(const OperationControl& control, std::int64_t scanned, std::int64_t deleted, std::int64_t unknown = 0);
  void add_unconfirmed(platform::json::Value batch);
  [[nodiscard]] Value result();
  [[nodiscard]] std::vector<platform::json::Value> unconfirmed();
};

// The field read as a 64-bit integer (an integer, an integral float or
// decimal); any other kind, like an absent field, gives `fallback`. Outside
// 1..maximum: WEXL_TYPE_MISMATCH "{field} must be between 1 and {maximum}.".
[[nodiscard]] Outcome<std::uint32_t> bounded_integer(const Operation& operation, std::string_view field,
                                                     std::uint32_t fallback, std::uint32_t maximum);

// "concurrency": 8 unless it is an integer; 0 or less fails
// WEXL_TYPE_MISMATCH "concurrency must be positive.".
[[nodiscard]] Outcome<std::int64_t> concurrency(const Operation& operation);

// One "#wexl_truncate_key_{n}" placeholder per key name, skipping numbers
// the operation's own names already use; adds them to `names` and returns
// them joined by ", ".
[[nodiscard]] std::string key_placeholders(const std::vector<std::string>& key_names, ddb::NameMap& names);

// The operation.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const OperationControl& control);

// Adds the worker of one segment to the coordinator's set; the worker holds
// its own copies of the client handle, operation, control and settings.
void spawn_segment(platform::async::JoinSet<Outcome<void>>& workers, const ddb::DynamoDbClient& client,
                   const Operation& operation, const OperationControl& control, const ScanSettings& settings,
                   const std::shared_ptr<SharedProgress>& shared, std::uint32_t segment);

// Scans one segment page by page and deletes every key it reads. Ends
// without a failure at the end of the segment or when it sees the stop flag.
[[nodiscard]] platform::async::Task<Outcome<void>> scan_segment(ddb::DynamoDbClient client, Operation operation,
                                                                OperationControl control, ScanSettings settings,
                                                                std::shared_ptr<SharedProgress> shared,
                                                                std::uint32_t segment);

}  // namespace corvabel::dynamodb::wexl::truncate
