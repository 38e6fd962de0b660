/*
 * Runs batch reads and writes in chunks and routes multi-item operations by kind. A chunk is sent
 * in a race with the control's ending, and what DynamoDB leaves unprocessed is sent again after a
 * growing pause. Reads gather items in one list. Writes keep a ledger with a state for each put
 * and delete, from which the final result and the result attached to a failure are both built.
 * States must be marked in flight before a send, because an abandoned send leaves them as they
 * stand.
 */
#include "corvabel/dynamodb/wexl/batch.hpp"

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>

#include "batch_race.hpp"
#include "corvabel/dynamodb/wexl/expressions.hpp"
#include "corvabel/dynamodb/wexl/native.hpp"

namespace corvabel::dynamodb::wexl::batch {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

// BatchGetItem accepts at most 100 keys, so 250 keys go out as chunks of 100, 100 and 50.
constexpr std::size_t keys_per_request = 100;
// BatchWriteItem accepts at most 25 writes, puts and deletes counted together.
constexpr std::size_t writes_per_request = 25;
// Attempts count from 0, so a chunk gets five of them, with pauses of 25, 50, 100 and 200 ms in
// between.
constexpr int last_attempt = 4;

// The pointer leads into the operation's own fields and is null when the key is absent.
const Value* field(const Operation& operation, std::string_view key) {
  auto found = operation.fields.find(key);
  return found == operation.fields.end() ? nullptr : &found->second;
}

std::string response_id(const std::optional<std::string>& id) { return id ? *id : std::string("unknown"); }

void append_capacities(std::vector<Value>& into, const std::optional<std::vector<ddb::ConsumedCapacity>>& consumed) {
  if (!consumed) return;
  for (const ddb::ConsumedCapacity& entry : *consumed) into.push_back(capacity(entry));
}

async::Task<void> pause_for(std::chrono::milliseconds duration) { co_await async::sleep(duration); }

// Which branch the back-off looks at first; neither may starve the other.
bool coin() {
  // A generator per thread is seeded once and needs no lock.
  thread_local std::minstd_rand draw{std::random_device{}()};
  return (draw() & 1U) != 0;
}

// ---- Batch read --------------------------------------------------------------------------------

async::Task<Outcome<Value>> get(const ddb::DynamoDbClient& client, const Operation& operation,
                                const OperationControl& control) {
  // Keys, table and names are checked and converted before the first send, so a malformed last key
  // fails the read before any request goes out.
  auto keys = list(operation, "keys", true);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  if (keys->empty()) co_return std::unexpected(error(codes::schema, "A batch get requires at least one key."));
  std::vector<ddb::AttributeMap> converted;
  converted.reserve(keys->size());
  for (const Value& key : *keys) {
    auto item = native::item(key);
    if (!item) co_return std::unexpected(std::move(item.error()));
    converted.push_back(std::move(*item));
  }
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto placeholder_names = names(operation);
  if (!placeholder_names) co_return std::unexpected(std::move(placeholder_names.error()));

  std::optional<std::string> projection;
  if (auto text = operation.string("projectionExpression")) projection = std::string(*text);
  bool consistent = false;
  if (const Value* flag = field(operation, "consistentRead")) {
    // A value that isn't a boolean is ignored, which leaves the read eventually consistent.
    if (const bool* set = flag->if_bool()) consistent = *set;
  }
  const std::string setting(capacity_setting(operation));

  value::List items;
  std::vector<Value> capacities;
  std::string request_id = "unknown";
  for (std::size_t start = 0; start < converted.size(); start += keys_per_request) {
    const std::size_t end = std::min(converted.size(), start + keys_per_request);
    std::vector<ddb::AttributeMap> pending(converted.begin() + static_cast<std::ptrdiff_t>(start),
                                           converted.begin() + static_cast<std::ptrdiff_t>(end));
    // The loop has no condition of its own: it ends when no keys are left over, or by returning a
    // failure.
    for (int attempt = 0;; ++attempt) {
      if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()));
      ddb::BatchGetItemRequest request;
      // The keys are moved into the request, which leaves pending unusable until it is refilled
      // from the unprocessed keys further down.
      request.request_items.emplace(*table, ddb::KeysAndAttributes{.keys = std::move(pending),
                                                                    .consistent_read = consistent,
                                                                    .projection_expression = projection,
                                                                    .expression_attribute_names = *placeholder_names,
                                                                    .attributes_to_get = std::nullopt});
      request.return_consumed_capacity = setting;
      auto sending = client.batch_get_item(std::move(request));
      auto racing = detail::race(control, std::move(sending));
      auto raced = co_await std::move(racing);
      // Two layers of failure: the outer one means the control ended the wait, the inner one that
      // the call itself failed.
      if (!raced) co_return std::unexpected(terminated(raced.error()));
      if (!*raced) co_return std::unexpected(aws_error(client, operation, "BatchGetItem", raced->error()));
      ddb::BatchGetItemResponse& response = **raced;
      // Overwritten by each response, so the result carries the id of the last one, whereas
      // capacities accumulate over chunks and retries.
      request_id = response_id(response.request_id);
      append_capacities(capacities, response.consumed_capacity);
      auto found = table_response(response.responses, *table);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (*found != nullptr) {
        for (const ddb::AttributeMap& item : **found) items.push_back(native::native_item(item));
      }
      auto unprocessed = table_response(response.unprocessed_keys, *table);
      if (!unprocessed) co_return std::unexpected(std::move(unprocessed.error()));
      if (*unprocessed == nullptr || (*unprocessed)->keys.empty()) break;
      // Failing here drops the items already read; unlike a write, a read attaches no partial
      // result to its error.
      if (attempt == last_attempt) {
        co_return std::unexpected(
            error(codes::unprocessed_items, "Batch keys remained unprocessed after finite retries."));
      }
      // Only the keys handed back are asked for again. The items of this response are already in
      // the list, so repeating the full chunk would duplicate them.
      pending = (*unprocessed)->keys;
      auto pausing = backoff(control, attempt);
      if (auto paused = co_await std::move(pausing); !paused) co_return std::unexpected(std::move(paused.error()));
    }
  }
  // A control that ended while the last response was handled still turns the read into a failure.
  if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()));
  // The count is taken before the items are moved into the result.
  const auto count = static_cast<std::int64_t>(items.size());
  Value result = object({{"count", Value::integer(count)},
                         {"items", Value::list(std::move(items))},
                         {"unprocessedKeys", Value::list({})},
                         {"requestId", Value::string(std::move(request_id))}});
  include_capacities(result, std::move(capacities));
  co_return result;
}

// ---- Batch write -----------------------------------------------------------------------------

json::Value error_document(const Failure& failure) {
  json::Object document;
  document.add("code", failure.error.code);
  document.add("message", failure.error.message);
  document.add("awsError", failure.error.aws ? aws_tracing::to_value(*failure.error.aws) : json::Value());
  return json::Value(std::move(document));
}

// A construction failure, or one of the kinds that fail before anything reaches DynamoDB.
bool never_sent(const platform::aws::CallFailure& sdk, const Failure& failure) {
  if (sdk.failure_case() == platform::aws::FailureCase::construction) return true;
  // Without an AWS record there is no proof that nothing was sent, so the answer is the cautious
  // one.
  if (!failure.error.aws) return false;
  using Kind = aws_tracing::AwsFailureKind;
  const Kind kind = failure.error.aws->failure_kind;
  return kind == Kind::construction || kind == Kind::credentials || kind == Kind::config;
}

// DynamoDB answered that it refused the request (a status below 500): nothing was applied.
bool refused(const Failure& failure) {
  if (!failure.error.aws) return false;
  const aws_tracing::AwsError& record = *failure.error.aws;
  // A 400 counts as refused. A 503, or a failure without a status, does not, since the write may
  // have been applied.
  return record.failure_kind == aws_tracing::AwsFailureKind::service && record.http_status &&
         *record.http_status < 500;
}

}  // namespace

// ---- Entry ------------------------------------------------------------------------------------------

async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                    const OperationControl& control) {
  using core::wexl::OperationKind;
  switch (operation.kind) {
    case OperationKind::dynamodb_batch_get: {
      auto running = execute_get(client, operation, control);
      co_return co_await std::move(running);
    }
    case OperationKind::dynamodb_batch_write: {
      // Run this way, the write has no stop flag to watch and publishes its progress through the
      // control.
      auto running = execute_write(client, operation, control, nullptr, true);
      co_return co_await std::move(running);
    }
    case OperationKind::dynamodb_transact_write: {
      auto running = execute_transact_write(client, operation, control);
      co_return co_await std::move(running);
    }
    case OperationKind::dynamodb_transact_get: {
      auto running = execute_transact_get(client, operation, control);
      co_return co_await std::move(running);
    }
    default:
      co_return std::unexpected(error(codes::unsupported_operation, "Unsupported multi-item operation."));
  }
}

// Hands on the task of get without a coroutine of its own. The arguments are references, so they
// must outlive the returned task.
async::Task<Outcome<Value>> execute_get(const ddb::DynamoDbClient& client, const Operation& operation,
                                        const OperationControl& control) {
  return get(client, operation, control);
}

async::Task<Outcome<Value>> execute_write(const ddb::DynamoDbClient& client, const Operation& operation,
                                          const OperationControl& control, const std::atomic<bool>* stop,
                                          bool publish) {
  auto puts = list(operation, "puts", false);
  if (!puts) co_return std::unexpected(std::move(puts.error()));
  auto deletes = list(operation, "deletes", false);
  if (!deletes) co_return std::unexpected(std::move(deletes.error()));

  // From here on failures pass through the ledger and carry the outcome of each write. The two
  // list errors above can't, because the number of writes isn't known yet.
  WriteLedger ledger(puts->size(), deletes->size());
  // Published before anything is sent, so progress starts with the writes shown as "skipped".
  ledger.publish(control, publish);
  if (ledger.states.empty()) {
    co_return std::unexpected(ledger.failure(error(codes::schema, "A batch write requires at least one put or delete.")));
  }
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(ledger.failure(std::move(table.error())));

  // Built once; each attempt sends copies of the pending ones.
  std::vector<ddb::WriteRequest> writes;
  // The order ties writes to ledger.states: puts first, then deletes. With 3 puts, the first
  // delete is at position 3 in both.
  writes.reserve(ledger.states.size());
  for (const Value& put : *puts) {
    auto item = native::item(put);
    if (!item) co_return std::unexpected(ledger.failure(std::move(item.error())));
    writes.push_back(ddb::WriteRequest{.put_request = ddb::PutRequest{std::move(*item)}, .delete_request = {}});
  }
  for (const Value& remove : *deletes) {
    auto key = native::item(remove);
    if (!key) co_return std::unexpected(ledger.failure(std::move(key.error())));
    writes.push_back(ddb::WriteRequest{.put_request = {}, .delete_request = ddb::DeleteRequest{std::move(*key)}});
  }

  // One attempt per request: only unprocessed writes are repeated, by the loop below.
  const ddb::DynamoDbClient writer(client.config().with_retry(
      platform::aws::RetryPolicy{1, std::chrono::milliseconds(1000), std::chrono::milliseconds(20000)}));
  const std::string setting(capacity_setting(operation));

  // Chunks run one after another, so a failure in the first of 30 writes' two chunks leaves
  // positions 25 to 29 "skipped".
  for (std::size_t start = 0; start < writes.size(); start += writes_per_request) {
    const std::size_t end = std::min(writes.size(), start + writes_per_request);
    // Holds positions in the whole list of writes, not offsets in the chunk, so it can index the
    // ledger directly.
    std::vector<std::size_t> pending;
    for (std::size_t position = start; position < end; ++position) pending.push_back(position);
    for (int attempt = 0;; ++attempt) {
      // Tested before the writes are marked in flight; a stop here therefore doesn't turn unsent
      // writes into "unknown".
      if (auto stopped = write_checkpoint(control, stop); !stopped)
        co_return std::unexpected(ledger.failure(std::move(stopped.error())));
      // Same order as pending, so index j reported by match_unprocessed belongs to pending[j].
      std::vector<ddb::WriteRequest> sent;
      sent.reserve(pending.size());
      for (std::size_t position : pending) sent.push_back(writes[position]);
      // While a request is out its id isn't known. The earlier id is kept aside and put back if
      // this request turns out not to have been sent.
      std::string previous_id = std::exchange(ledger.request_id, "unknown");
      // Must precede the send: if the wait is abandoned, this flag is what makes the outcome
      // "unknown" instead of "skipped".
      for (std::size_t position : pending) ledger.states[position].in_flight = true;
      ledger.publish(control, publish);

      ddb::BatchWriteItemRequest request;
      // The writes are copied in, because sent is needed again to match the unprocessed ones.
      request.request_items.emplace(*table, sent);
      request.return_consumed_capacity = setting;
      auto sending = writer.batch_write_item(std::move(request));
      auto racing = detail::race(control, std::move(sending));
      auto raced = co_await std::move(racing);
      // Abandoned in flight: the pending writes stay in flight, so they read "unknown".
      if (!raced) co_return std::unexpected(ledger.failure(terminated(raced.error())));
      if (!*raced) {
        Failure failure = aws_error(writer, operation, "BatchWriteItem", raced->error());
        // Both verdicts, and the error document below, are drawn from the failure before it is
        // moved into the return value.
        const bool unsent = never_sent(raced->error(), failure);
        const bool certain = refused(failure);
        if (unsent) {
          ledger.request_id = std::move(previous_id);
        } else {
          const auto& record = failure.error.aws;
          ledger.request_id = record && record->aws_request_id ? *record->aws_request_id : std::string("unknown");
        }
        const json::Value document = error_document(failure);
        // Three cases on a first attempt: a request that wasn't sent leaves its writes "skipped",
        // a refusal such as a 400 makes them "failed", and anything else, such as a 503, marks
        // them uncertain and so "unknown".
        for (std::size_t position : pending) {
          WriteState& state = ledger.states[position];
          state.in_flight = false;
          if (!unsent) {
            state.submitted = true;
            if (!certain) state.uncertain = true;
          }
          state.error_document = document;
        }
        ledger.publish(control, publish);
        co_return std::unexpected(ledger.failure(std::move(failure)));
      }

      ddb::BatchWriteItemResponse& response = **raced;
      ledger.request_id = response_id(response.request_id);
      append_capacities(ledger.capacities, response.consumed_capacity);
      auto entry = table_response(response.unprocessed_items, *table);
      // The pending writes are still in flight here, so an answer that can't be read leaves them
      // "unknown". The same holds for an unrecognized write below.
      if (!entry) co_return std::unexpected(ledger.failure(std::move(entry.error())));
      std::span<const ddb::WriteRequest> unprocessed;
      if (*entry != nullptr) unprocessed = **entry;
      auto matched = match_unprocessed(sent, unprocessed);
      if (!matched) {
        co_return std::unexpected(
            ledger.failure(error(codes::aws, "The batch response contained an unrecognized write.")));
      }
      std::vector<std::size_t> next;
      for (std::size_t j = 0; j < pending.size(); ++j) {
        const std::size_t position = pending[j];
        // A write that DynamoDB hands back goes into the next attempt; one that it doesn't mention
        // has been applied.
        if (matched->contains(j)) {
          WriteState& state = ledger.states[position];
          state.submitted = true;
          state.in_flight = false;
          next.push_back(position);
        } else {
          ledger.succeeded(position);
        }
      }
      ledger.publish(control, publish);
      // Checked after the outcomes are recorded, so a stop keeps the successes of this response,
      // and before the test for leftovers, so it also applies when the chunk is complete.
      if (auto stopped = write_checkpoint(control, stop); !stopped)
        co_return std::unexpected(ledger.failure(std::move(stopped.error())));
      if (next.empty()) break;
      // The leftovers are submitted and no longer in flight, so they read "failed".
      if (attempt == last_attempt) {
        co_return std::unexpected(ledger.failure(
            error(codes::unprocessed_items, "Batch writes remained unprocessed after finite retries.")));
      }
      auto pausing = backoff(control, attempt);
      if (auto paused = co_await std::move(pausing); !paused)
        co_return std::unexpected(ledger.failure(std::move(paused.error())));
      pending = std::move(next);
    }
  }
  co_return ledger.result();
}

// ---- Ledger ----------------------------------------------------------------------------------------

WriteLedger::WriteLedger(std::size_t puts, std::size_t deletes) : states(puts + deletes), put_count(puts) {}

// The in-flight flag stays set, which does no harm because outcome looks at success first.
void WriteLedger::succeeded(std::size_t position) {
  WriteState& state = states[position];
  state.submitted = true;
  state.succeeded = true;
  state.error_document.reset();
}

// The order of the tests matters. Success outranks leftover flags, and doubt outranks submission:
// a write returned once as unprocessed and then caught in an abandoned retry is submitted and in
// flight, and must read "unknown".
std::pair<std::string_view, std::optional<std::string_view>> outcome(const WriteState& state) {
  if (state.succeeded) return {"success", std::nullopt};
  if (state.in_flight || state.uncertain)
    return {"unknown", "An attempt may have completed; no response confirmed completion."};
  if (state.submitted) return {"failed", "The service did not complete this write."};
  return {"skipped", "The write was never submitted."};
}

namespace {

// The flags an outcome document is made of.
std::uint8_t signature(const WriteState& state) {
  // One bit per flag lets publish spot a change by comparing one number: submitted, in flight and
  // succeeded give 1 + 2 + 8 = 11. For the error document, its presence counts and not its
  // content.
  return static_cast<std::uint8_t>((state.submitted ? 1 : 0) | (state.in_flight ? 2 : 0) | (state.uncertain ? 4 : 0) |
                                   (state.succeeded ? 8 : 0) | (state.error_document ? 16 : 0));
}

}  // namespace

Value WriteLedger::outcome_document(std::size_t position) const {
  const WriteState& state = states[position];
  const bool is_put = position < put_count;
  const auto [text, reason] = outcome(state);
  value::Map document;
  document.emplace("kind", Value::string(is_put ? "put" : "delete"));
  // The index counts within its own kind: with 3 puts, position 4 is delete number 1.
  document.emplace("index", Value::integer(static_cast<std::int64_t>(is_put ? position : position - put_count)));
  document.emplace("state", Value::string(std::string(text)));
  if (reason) document.emplace("reason", Value::string(std::string(*reason)));
  if (!state.succeeded && state.error_document) document.emplace("error", json_to_value(*state.error_document));
  return Value::native_map(std::move(document));
}

Value WriteLedger::result() const {
  std::int64_t put_successes = 0;
  std::int64_t delete_successes = 0;
  value::List outcomes;
  outcomes.reserve(states.size());
  for (std::size_t position = 0; position < states.size(); ++position) {
    if (states[position].succeeded) ++(position < put_count ? put_successes : delete_successes);
    outcomes.push_back(outcome_document(position));
  }
  const auto all = static_cast<std::int64_t>(states.size());
  // unprocessedCount covers whatever didn't succeed, including skipped and unknown writes. Of 5
  // writes with 2 puts and 1 delete done, it is 2.
  Value document = object({{"putCount", Value::integer(put_successes)},
                           {"deleteCount", Value::integer(delete_successes)},
                           {"unprocessedCount", Value::integer(all - put_successes - delete_successes)},
                           {"writeOutcomes", Value::list(std::move(outcomes))},
                           {"requestId", Value::string(request_id)}});
  include_capacities(document, capacities);
  return document;
}

// The attached result is a snapshot, so the states must be up to date before this is called.
Failure WriteLedger::failure(Failure failure) const { return std::move(failure).with_result(result()); }

void WriteLedger::publish(const OperationControl& control, bool publish) {
  if (!publish) return;
  control.update_diagnostic_result([this](std::optional<Value>& current) {
    // The document is updated in place only if this ledger has published before and the current
    // result is still a native map. Otherwise the pointer stays null and the whole document is
    // built anew.
    value::Map* document = current && shown_any_ ? current->if_native_map() : nullptr;
    value::List* outcomes = nullptr;
    if (document != nullptr) {
      if (auto found = document->find("writeOutcomes"); found != document->end()) outcomes = found->second.if_list();
    }
    if (outcomes == nullptr || outcomes->size() != states.size()) {
      // First publication, or the result was replaced: the whole document.
      current = result();
      shown_.resize(states.size());
      for (std::size_t position = 0; position < states.size(); ++position) shown_[position] = signature(states[position]);
      shown_any_ = true;
      return;
    }
    std::int64_t put_successes = 0;
    std::int64_t delete_successes = 0;
    for (std::size_t position = 0; position < states.size(); ++position) {
      const WriteState& state = states[position];
      if (state.succeeded) ++(position < put_count ? put_successes : delete_successes);
      const std::uint8_t now = signature(state);
      // An error document is only ever set together with a flag change.
      if (now != shown_[position]) {
        (*outcomes)[position] = outcome_document(position);
        shown_[position] = now;
      }
    }
    const auto all = static_cast<std::int64_t>(states.size());
    document->insert_or_assign("putCount", Value::integer(put_successes));
    document->insert_or_assign("deleteCount", Value::integer(delete_successes));
    document->insert_or_assign("unprocessedCount", Value::integer(all - put_successes - delete_successes));
    document->insert_or_assign("requestId", Value::string(request_id));
    if (!capacities.empty()) {
      auto found = document->find("consumedCapacity");
      value::List* shown = found == document->end() ? nullptr : found->second.if_list();
      if (shown == nullptr) {
        document->insert_or_assign("consumedCapacity", Value::list(capacities));
      } else {
        // Capacities are only ever appended, so the shown length marks where the new ones begin:
        // with 2 shown and 3 held, just index 2 is added.
        for (std::size_t i = shown->size(); i < capacities.size(); ++i) shown->push_back(capacities[i]);
      }
    }
  });
}

// ---- Shared routines -----------------------------------------------------------------------------

Outcome<void> checkpoint(const OperationControl& control) {
  if (auto stop = control.checkpoint(); !stop) return std::unexpected(terminated(stop.error()));
  return {};
}

Outcome<void> write_checkpoint(const OperationControl& control, const std::atomic<bool>* stop) {
  // The control comes first, so its own reason for ending wins over the message about another
  // worker.
  if (auto ended = checkpoint(control); !ended) return ended;
  if (stop != nullptr && stop->load(std::memory_order_acquire)) {
    return std::unexpected(error(codes::cancelled, "Another worker failed; remaining writes were stopped."));
  }
  return {};
}

async::Task<Outcome<void>> backoff(const OperationControl& control, int attempt) {
  // Doubles with the attempt: 25 ms for 0, 50 for 1, 200 for 3. The callers here fail on attempt 4
  // before they would pause.
  const std::chrono::milliseconds duration = std::chrono::milliseconds(25) * (1 << attempt);
  std::optional<Termination> ended;
  if (coin()) {
    auto race = async::select(pause_for(duration), control.cancelled());
    auto picked = co_await std::move(race);
    // The index follows the argument order, so cancellation is branch 1 here and branch 0 in the
    // swapped race below.
    if (picked.index() == 1) ended = std::get<1>(std::move(picked));
  } else {
    auto race = async::select(control.cancelled(), pause_for(duration));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) ended = std::get<0>(std::move(picked));
  }
  if (ended) co_return std::unexpected(terminated(*ended));
  // Looks once more after the pause, in case the control ended while the sleep won the race.
  co_return checkpoint(control);
}

// Returns a view into the operation, which must outlive it. An absent optional list reads as
// empty, but a present value of another type is an error in either case.
Outcome<std::span<const Value>> list(const Operation& operation, std::string_view name, bool required) {
  const Value* found = field(operation, name);
  if (found == nullptr) {
    if (required) return std::unexpected(error(codes::missing_field, fmt::format("Missing {}.", name)));
    return std::span<const Value>{};
  }
  const value::List* elements = found->if_list();
  if (elements == nullptr)
    return std::unexpected(error(codes::type_mismatch, fmt::format("{} must resolve to an array.", name)));
  return std::span<const Value>(*elements);
}

Outcome<ddb::AttributeMap> required_item(const Operation& operation, std::string_view name) {
  const Value* found = field(operation, name);
  if (found == nullptr) return std::unexpected(error(codes::missing_field, fmt::format("Missing {}.", name)));
  return native::item(*found);
}

Failure unexpected_table() { return error(codes::aws, "The batch response referenced an unexpected table."); }

// Finds which submitted writes came back, as positions in submitted. A position can be taken once,
// so equal writes are paired one to one: submitted A, B, A with A, A returned gives 0 and 2. No
// value means that a returned write matches nothing left, and the caller must not guess at
// outcomes.
std::optional<std::set<std::size_t>> match_unprocessed(std::span<const ddb::WriteRequest> submitted,
                                                       std::span<const ddb::WriteRequest> unprocessed) {
  std::set<std::size_t> matched;
  if (unprocessed.empty()) return matched;
  if (submitted.empty()) return std::nullopt;
  for (const ddb::WriteRequest& write : unprocessed) {
    bool found = false;
    for (std::size_t position = 0; position < submitted.size(); ++position) {
      if (matched.contains(position)) continue;
      const ddb::WriteRequest& candidate = submitted[position];
      // Equal when both lack a put, or both have one with the same item; the test for deletes
      // works alike on keys. Both must hold, so a put doesn't match a delete with the same
      // attributes.
      const bool same_put = (candidate.put_request.has_value() == write.put_request.has_value()) &&
                            (!write.put_request || candidate.put_request->item == write.put_request->item);
      const bool same_delete = (candidate.delete_request.has_value() == write.delete_request.has_value()) &&
                               (!write.delete_request || candidate.delete_request->key == write.delete_request->key);
      if (same_put && same_delete) {
        matched.insert(position);
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return matched;
}

Value object(std::vector<std::pair<std::string, Value>> pairs) {
  value::Map entries;
  // If a key occurs twice, the later pair wins.
  for (auto& [key, entry] : pairs) entries.insert_or_assign(std::move(key), std::move(entry));
  return Value::native_map(std::move(entries));
}

void include_capacities(Value& result, std::vector<Value> capacities) {
  // Without reported capacities the key is left out altogether, and a result that isn't a map
  // stays untouched.
  if (capacities.empty()) return;
  value::Map* entries = result.if_native_map();
  if (entries == nullptr) entries = result.if_map();
  if (entries == nullptr) return;
  entries->insert_or_assign("consumedCapacity", Value::list(std::move(capacities)));
}

}  // namespace corvabel::dynamodb::wexl::batch
