/*
 * Empties a table, or the part of it that a filter selects, by scanning it in segments and
 * deleting the keys found in batches. The coordinator checks the fields, runs the guard, learns
 * the key schema and keeps a limited number of workers going, one per segment. The workers add to
 * one SharedProgress, whose mutex guards the counts and the unconfirmed batches and whose flag
 * stops the others after a failure. The coordinator then drains briefly, aborts what is left and
 * reads the totals last, because aborted workers still add their unknown writes.
 */
#include "corvabel/dynamodb/wexl/truncate.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>

#include "corvabel/dynamodb/wexl/batch.hpp"
#include "corvabel/dynamodb/wexl/expressions.hpp"
#include "corvabel/dynamodb/wexl/items.hpp"
#include "corvabel/dynamodb/wexl/native.hpp"
#include "corvabel/dynamodb/wexl/tables.hpp"

namespace corvabel::dynamodb::wexl::truncate {

namespace async = platform::async;
namespace value = core::wexl::value;
using core::wexl::OperationKind;

namespace {

// DynamoDB takes at most 25 write requests in one BatchWriteItem call, so a chunk fits in one. A
// page of 60 keys becomes chunks of 25, 25 and 10.
constexpr std::size_t chunk_size = 25;
constexpr auto drain_time = std::chrono::milliseconds(250);

Failure mismatch(std::string message) { return error(codes::type_mismatch, std::move(message)); }

// The chunk's batch write: named like the truncate, its table and
// connection fields copied, the keys as "deletes", nothing else.
Operation chunk_operation(const Operation& operation, value::List deletes) {
  Operation write = Operation::named(OperationKind::dynamodb_batch_write, operation.name());
  for (std::string_view key : {"tableArn", "region", "profileName", "endpointUrl"}) {
    if (auto found = operation.fields.find(key); found != operation.fields.end())
      write.fields.emplace(found->first, found->second);
  }
  write.fields.emplace("deletes", Value::list(std::move(deletes)));
  return write;
}

// Gives the confirmed deletes from a batch write's ledger, whether it came from a success or was
// attached to a failure. Anything missing or of another type counts as 0, so such a ledger adds
// nothing to the totals.
std::int64_t delete_count(const std::optional<Value>& written) {
  if (!written) return 0;
  // The ledger document is a map of either kind.
  const value::Map* entries = written->if_map();
  if (entries == nullptr) entries = written->if_native_map();
  if (entries == nullptr) return 0;
  auto found = entries->find("deleteCount");
  if (found == entries->end()) return 0;
  return value::as_i64(found->second).value_or(0);
}

// The writes of a chunk's ledger that no answer confirmed: those in flight
// when the write ended, or whose answer was lost.
std::int64_t unknown_count(const std::optional<Value>& written) {
  if (!written) return 0;
  const value::Map* entries = written->if_map();
  if (entries == nullptr) entries = written->if_native_map();
  if (entries == nullptr) return 0;
  auto found = entries->find("writeOutcomes");
  // A ledger without a writeOutcomes list has nothing to count. Otherwise two outcomes in state
  // "unknown" and one in another state give 2.
  if (found == entries->end() || found->second.if_list() == nullptr) return 0;
  std::int64_t unknown = 0;
  for (const Value& outcome : *found->second.if_list()) {
    const value::Map* fields = outcome.if_native_map();
    if (fields == nullptr) fields = outcome.if_map();
    if (fields == nullptr) continue;
    auto state = fields->find("state");
    if (state != fields->end() && state->second.if_string() != nullptr && *state->second.if_string() == "unknown")
      ++unknown;
  }
  return unknown;
}

// A chunk's deletes while its batch write is awaited. A worker aborted there
// (it outlived the grace wait after a failure or a cancel) never learns
// whether they landed, so its frame's end counts all of them as unknown.
class ChunkInFlight {
 public:
  // Holds references, so the object must end before the shared progress and the control do. In
  // scan_segment both are kept alive by the coroutine's parameters, which outlive the locals of
  // its body.
  ChunkInFlight(SharedProgress& shared, const OperationControl& control, std::int64_t writes)
      : shared_(shared), control_(control), writes_(writes) {}
  ChunkInFlight(const ChunkInFlight&) = delete;
  ChunkInFlight& operator=(const ChunkInFlight&) = delete;
  // Runs on normal scope exit and when an aborted coroutine frame is destroyed. After settled()
  // the count is 0 and nothing is added; an abort during a chunk of 25 adds 25 unknown writes.
  ~ChunkInFlight() {
    if (writes_ > 0) shared_.add(control_, 0, 0, writes_);
  }
  // The write answered: its own ledger says what happened.
  void settled() { writes_ = 0; }

 private:
  SharedProgress& shared_;
  const OperationControl& control_;
  std::int64_t writes_;
};

// A worker raises the stop flag itself when it fails, so the others stop
// at their next check even before the coordinator takes the failure.
async::Task<Outcome<void>> worker(ddb::DynamoDbClient client, Operation operation, OperationControl control,
                                  ScanSettings settings, std::shared_ptr<SharedProgress> shared,
                                  std::uint32_t segment) {
  // shared is copied, not moved, because the flag is raised through it after the scan ends.
  auto scanning = scan_segment(client, std::move(operation), control, std::move(settings), shared, segment);
  Outcome<void> ended = co_await std::move(scanning);
  if (!ended) shared->stopped.store(true);
  co_return ended;
}

}  // namespace

// ---- Counts ----------------------------------------------------------------------------

Value Progress::result() const {
  value::Map entries;
  entries.emplace("deletedCount", Value::integer(deleted));
  entries.emplace("scannedCount", Value::integer(scanned));
  entries.emplace("segmentCount", Value::integer(segments));
  // Left out when zero, so the key's presence alone tells that some deletes are in doubt.
  if (unknown > 0) entries.emplace("unknownCount", Value::integer(unknown));
  return Value::map(std::move(entries));
}

// The numbers are increments, not totals: a scanned page passes (n, 0), a written chunk (0, n).
// The control gets the new totals at each call, so a run cut short still has a recent partial
// result.
void SharedProgress::add(const OperationControl& control, std::int64_t scanned, std::int64_t deleted,
                         std::int64_t unknown) {
  // Recorded under the lock, so each recorded result holds every addition
  // made before it.
  std::lock_guard lock(mutex);
  progress.scanned += scanned;
  progress.deleted += deleted;
  progress.unknown += unknown;
  control.diagnostic_result(progress.result());
}

void SharedProgress::add_unconfirmed(platform::json::Value batch) {
  std::lock_guard lock(mutex);
  unconfirmed_batches.push_back(std::move(batch));
}

std::vector<platform::json::Value> SharedProgress::unconfirmed() {
  std::lock_guard lock(mutex);
  return unconfirmed_batches;
}

Value SharedProgress::result() {
  std::lock_guard lock(mutex);
  return progress.result();
}

// ---- Fields ------------------------------------------------------------------------------

Outcome<std::uint32_t> bounded_integer(const Operation& operation, std::string_view field, std::uint32_t fallback,
                                       std::uint32_t maximum) {
  // Held in 64 bits so that negative and oversized input can be compared before the narrowing
  // cast. With a maximum of 256, both 0 and 300 are refused; a value that as_i64 cannot read takes
  // the fallback.
  std::int64_t number = fallback;
  if (auto found = operation.fields.find(field); found != operation.fields.end()) {
    number = value::as_i64(found->second).value_or(fallback);
  }
  if (number < 1 || number > static_cast<std::int64_t>(maximum))
    return std::unexpected(mismatch(fmt::format("{} must be between 1 and {}.", field, maximum)));
  return static_cast<std::uint32_t>(number);
}

Outcome<std::int64_t> concurrency(const Operation& operation) {
  const std::int64_t number = integer(operation, "concurrency").value_or(8);
  if (number <= 0) return std::unexpected(mismatch("concurrency must be positive."));
  return number;
}

// Adds one placeholder per key to names and returns them as a projection: two keys give
// "#wexl_truncate_key_0, #wexl_truncate_key_1". The map already holds the request's own
// placeholders, so a taken name is skipped: with number 0 in use the keys get 1 and 2.
// Placeholders also allow a key name that is a DynamoDB reserved word.
std::string key_placeholders(const std::vector<std::string>& key_names, ddb::NameMap& names) {
  std::string projection;
  std::int32_t counter = 0;
  for (const std::string& key : key_names) {
    std::string placeholder = fmt::format("#wexl_truncate_key_{}", counter++);
    while (names.contains(placeholder)) placeholder = fmt::format("#wexl_truncate_key_{}", counter++);
    if (!projection.empty()) projection += ", ";
    projection += placeholder;
    names.emplace(std::move(placeholder), key);
  }
  return projection;
}

// ---- Workers -----------------------------------------------------------------------------

void spawn_segment(async::JoinSet<Outcome<void>>& workers, const ddb::DynamoDbClient& client,
                   const Operation& operation, const OperationControl& control, const ScanSettings& settings,
                   const std::shared_ptr<SharedProgress>& shared, std::uint32_t segment) {
  // worker takes its arguments by value, so they are copied into its frame and the references
  // passed here need not outlive the call. The copied pointer still leads to the one
  // SharedProgress.
  workers.spawn(worker(client, operation, control, settings, shared, segment));
}

// Works through one segment page by page. It returns an error for its own failure or a stop by the
// control, but a plain success when the shared flag stopped it, so the failure behind the flag is
// not reported again.
async::Task<Outcome<void>> scan_segment(ddb::DynamoDbClient client, Operation operation, OperationControl control,
                                        ScanSettings settings, std::shared_ptr<SharedProgress> shared,
                                        std::uint32_t segment) {
  std::optional<ddb::AttributeMap> start;
  while (true) {
    if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
    if (shared->stopped.load()) co_return Outcome<void>{};

    // The limit caps the items read before the filter applies, so a page can hold few or no items
    // and still not be the last. start is moved out here and filled again at the end of the loop.
    ddb::ScanRequest request{.table_name = settings.table,
                             .limit = static_cast<std::int32_t>(settings.scan_limit),
                             .segment = static_cast<std::int32_t>(segment),
                             .total_segments = static_cast<std::int32_t>(settings.segments),
                             .exclusive_start_key = std::move(start),
                             .projection_expression = settings.projection,
                             .expression_attribute_names = settings.attribute_names,
                             .expression_attribute_values = settings.attribute_values};
    if (auto filter = operation.string("filterExpression")) request.filter_expression = std::string(*filter);
    auto sending = client.scan(std::move(request));
    auto calling = items::call(control, client, operation, "Scan", std::move(sending));
    Outcome<ddb::ScanResponse> page = co_await std::move(calling);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // scanned_count covers items read before filtering: 1000 read and 40 matching adds 1000 here
    // and at most 40 deletes later. Recorded at once, because the reading is done whatever becomes
    // of the deletes.
    shared->add(control, page->scanned_count, 0);

    // Every key of the page first: a page with an incomplete item deletes nothing.
    std::vector<Value> keys;
    if (page->items) {
      keys.reserve(page->items->size());
      for (const ddb::AttributeMap& item : *page->items) {
        ddb::AttributeMap key;
        for (const std::string& name : settings.key_names) {
          auto found = item.find(name);
          if (found == item.end())
            co_return std::unexpected(error(codes::aws, fmt::format("Scan omitted primary key attribute {}.", name)));
          key.emplace(name, found->second);
        }
        keys.push_back(native::native_item(key));
      }
    }

    for (std::size_t first = 0; first < keys.size(); first += chunk_size) {
      // Checked again before each chunk, since a full page of 1000 keys takes 40 batch writes and
      // a stop should not wait for all of them.
      if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
      if (shared->stopped.load()) co_return Outcome<void>{};
      const std::size_t last = std::min(keys.size(), first + chunk_size);
      value::List deletes(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(first)),
                          std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(last)));
      Operation write = chunk_operation(operation, std::move(deletes));
      // Has to exist before the write is awaited, so that an abort during the wait still counts
      // the chunk.
      ChunkInFlight in_flight(*shared, control, static_cast<std::int64_t>(last - first));
      auto writing = batch::execute_write(client, write, control, &shared->stopped, false);
      Outcome<Value> written = co_await std::move(writing);
      // Called for a failure as well, because its ledger is added below; leaving the count set
      // would add the same writes again as unknown.
      in_flight.settled();
      if (written) {
        shared->add(control, 0, delete_count(*written));
        continue;
      }
      Failure failure = std::move(written.error());
      if (failure.result) {
        const std::int64_t unknown = unknown_count(failure.result);
        shared->add(control, 0, delete_count(failure.result), unknown);
        platform::json::Object details;
        details.add("segment", platform::json::Value(static_cast<std::int64_t>(segment)));
        details.add("batch", value::to_json_lossy(*failure.result));
        failure.error.details = platform::json::Value(std::move(details));
        // Queued apart from the failure, since the coordinator keeps one failure but reports the
        // doubtful chunks of the other segments too. The details are copied, as the returned
        // failure still carries them.
        if (unknown > 0) shared->add_unconfirmed(*failure.error.details);
      }
      co_return std::unexpected(std::move(failure));
    }

    // The last key, not the item count, decides the end: a page with no items but a last key leads
    // on to the next page.
    if (!page->last_evaluated_key || page->last_evaluated_key->empty()) co_return Outcome<void>{};
    start = std::move(page->last_evaluated_key);
  }
}

// ---- Coordinator -------------------------------------------------------------------------

async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                    const OperationControl& control) {
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
  auto segments = bounded_integer(operation, "segments", 1, 256);
  if (!segments) co_return std::unexpected(std::move(segments.error()));
  auto scan_limit = bounded_integer(operation, "scanLimit", 1000, 1000);
  if (!scan_limit) co_return std::unexpected(std::move(scan_limit.error()));
  auto workers_at_most = concurrency(operation);
  if (!workers_at_most) co_return std::unexpected(std::move(workers_at_most.error()));
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto own_names = names(operation);
  if (!own_names) co_return std::unexpected(std::move(own_names.error()));
  auto own_values = values(operation);
  if (!own_values) co_return std::unexpected(std::move(own_values.error()));

  auto guarding = control.run(tables::validate_guard(client, operation));
  auto guarded = co_await std::move(guarding);
  // guarded nests three results: a stop by the control, a failure of the guard itself, and an
  // optional description that saves the DescribeTable call when present.
  if (!guarded) co_return std::unexpected(terminated(guarded.error()));
  if (!*guarded) co_return std::unexpected(std::move(guarded->error()));
  std::optional<ddb::TableDescription> description = std::move(**guarded);
  if (!description) {
    auto describing = client.describe_table(ddb::DescribeTableRequest{.table_name = *table});
    auto calling = items::call(control, client, operation, "DescribeTable", std::move(describing));
    Outcome<ddb::DescribeTableResponse> described = co_await std::move(calling);
    if (!described) co_return std::unexpected(std::move(described.error()));
    if (!described->table) co_return std::unexpected(error(codes::aws, "DescribeTable omitted the table description."));
    description = std::move(described->table);
  }
  if (!description->key_schema || description->key_schema->empty())
    co_return std::unexpected(error(codes::aws, "DescribeTable omitted the primary key schema."));

  ScanSettings settings{.table = std::move(*table),
                        .key_names = {},
                        .projection = {},
                        .attribute_names = own_names->value_or(ddb::NameMap{}),
                        .attribute_values = std::move(*own_values),
                        .segments = *segments,
                        .scan_limit = *scan_limit};
  for (const ddb::KeySchemaElement& element : *description->key_schema)
    settings.key_names.push_back(element.attribute_name);
  // Must run before a worker is spawned, as it adds the placeholders to attribute_names and each
  // worker gets its own copy of settings.
  settings.projection = key_placeholders(settings.key_names, settings.attribute_names);

  auto shared = std::make_shared<SharedProgress>();
  // Set without the lock because no worker exists yet. Adding zeros afterwards records a first
  // result, so a stop before the first page still has one.
  shared->progress.segments = *segments;
  shared->add(control, 0, 0);

  async::JoinSet<Outcome<void>> workers;
  const auto total = static_cast<std::int64_t>(*segments);
  std::int64_t next = 0;
  // With 10 segments and a concurrency of 8, segments 0 to 7 start here while 8 and 9 wait for a
  // free slot.
  for (; next < std::min(total, *workers_at_most); ++next)
    spawn_segment(workers, client, operation, control, settings, shared, static_cast<std::uint32_t>(next));

  std::optional<Failure> kept;
  while (!kept) {
    auto joining = workers.join_next();
    std::optional<async::JoinResult<Outcome<void>>> done = co_await std::move(joining);
    if (!done) break;
    // The outer result is that of the task itself, the inner one that of the scan; a failure in
    // either ends the loop.
    if (!done->result) {
      kept = error(worker_failed_code, fmt::format("Truncate worker failed: {}", done->result.error().message()));
    } else if (!*done->result) {
      kept = std::move(done->result->error());
    } else if (next < total) {
      // One finished worker makes room for one new one, so the limit holds. If the stop flag is
      // already up, the new worker ends without scanning.
      spawn_segment(workers, client, operation, control, settings, shared, static_cast<std::uint32_t>(next++));
    }
  }

  if (!kept) {
    Value result = shared->result();
    // The segments are done, yet a stop by the control still fails the run; the result goes with
    // it to show what was deleted.
    if (auto stop = control.checkpoint(); !stop)
      co_return std::unexpected(terminated(stop.error()).with_result(std::move(result)));
    co_return result;
  }

  // Stopping: the others get a short while to end on their own, and a
  // failure made earlier than the kept one takes its place.
  shared->stopped.store(true);
  // Fixed once for the whole drain, so the workers share 250 ms however many there are.
  const async::TimePoint drain_end = async::now() + drain_time;
  while (!workers.empty()) {
    auto race = async::select(workers.join_next(), async::sleep_until(drain_end));
    auto picked = co_await std::move(race);
    if (picked.index() == 1) break;
    std::optional<async::JoinResult<Outcome<void>>>& done = std::get<0>(picked);
    if (!done) break;
    // The time of failure decides, not the order of joining: if the kept failure came at 120 ms
    // and this one at 115 ms, this one replaces it. Successful ends are ignored.
    if (done->result && !*done->result && done->result->error().failed_at < kept->failed_at)
      kept = std::move(done->result->error());
  }
  // Aborting and then joining until the set is empty lets the frames end, and with them the
  // ChunkInFlight objects that add their unknown writes. Totals read earlier could miss them.
  workers.abort_all();
  while (true) {
    auto joining = workers.join_next();
    if (!co_await std::move(joining)) break;
  }
  // A stop by the control that came before the kept failure takes its place; at equal times the
  // worker's failure stays.
  if (auto termination = control.termination(); termination && termination->at < kept->failed_at)
    kept = terminated(*termination);

  // Every segment's chunks in doubt, not only the reported failure's own:
  // with a cancel, each running worker had one in flight.
  std::vector<platform::json::Value> unconfirmed = shared->unconfirmed();
  if (!unconfirmed.empty()) {
    platform::json::Object details;
    // Details that are already an object are kept and gain a key, so segment and batch stay;
    // details of another shape are replaced.
    if (kept->error.details && kept->error.details->if_object() != nullptr) details = *kept->error.details->if_object();
    platform::json::Array batches;
    for (platform::json::Value& batch : unconfirmed) batches.push_back(std::move(batch));
    details.set("unconfirmedBatches", platform::json::Value(std::move(batches)));
    kept->error.details = platform::json::Value(std::move(details));
  }
  // Read after the last worker has gone, so these totals are final. The control and the failure
  // get the same value.
  Value result = shared->result();
  control.diagnostic_result(result);
  co_return std::unexpected(std::move(*kept).with_result(std::move(result)));
}

}  // namespace corvabel::dynamodb::wexl::truncate
