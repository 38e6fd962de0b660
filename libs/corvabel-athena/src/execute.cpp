/*
 * Turns a resolved Athena operation into API calls and shapes the answer, or the failure, as a
 * Result. execute_with_api picks the path by operation kind: metadata requests are checked and
 * then listed page by page or described, while a query is submitted, polled to a final state and
 * read page by page. The OperationControl passed along lets the end of the operation break off
 * that work at its waits. A query submitted without a client request token is owned by the
 * operation, so it is asked to stop when the operation ends first. Errors of the query path leave
 * through query, which redacts them, so the steps below it may use Athena's own texts as they
 * come.
 */
#include "corvabel/athena/execute.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>

namespace corvabel::athena::execute {

namespace async = platform::async;
using core::wexl::OperationKind;
using core::wexl::control::TerminationReason;
using core::wexl::value::List;
using core::wexl::value::Map;

namespace {

constexpr std::string_view kRepeatedToken = "Athena returned a repeated pagination token.";

// A poll pause this long is as good as forever, and keeps deadlines inside
// the clock's range.
constexpr std::uint64_t kLongestPauseMs = 100ull * 365 * 24 * 3600 * 1000;

// Changes only A to Z, whatever the locale, and leaves bytes of multi-byte characters alone. Query
// states and statement types pass through here before they are compared, so "QUEUED" and "queued"
// count as the same state.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

AthenaError with_id(AthenaError error, std::string_view id) {
  return AthenaError::with_query_execution_id(std::move(error), id);
}

// ---- the end of an operation while its submission is pending ----

// Completes once the operation has ended and, for a query the operation
// owns, a further `kStopGrace` has passed; records the termination in
// `seen` as soon as it is known.
async::Task<void> end_then_grace(OperationControl control, bool client_token_supplied,
                                 std::optional<Termination>& seen) {
  async::Task<Termination> end = control.cancelled();
  Termination termination = co_await std::move(end);
  // Stored before the grace sleep, so that a submission answered during the grace leaves
  // query_inner knowing that the operation has already ended. The caller's variable is written by
  // reference and must outlive this task.
  seen = termination;
  // With a client token there is no query to stop afterwards, so there is no reason to wait for
  // its id and the task completes at once.
  if (client_token_supplied) co_return;
  async::Sleep grace = async::sleep(kStopGrace);
  co_await grace;
}

// ---- listings ----

template <class T>
Value item_value(const T& item) {
  if constexpr (std::is_same_v<T, model::Database>) {
    return object({{"name", Value::string(item.name)}, {"description", nullable(item.description)}});
  } else {
    return table_value(item, false);
  }
}

// Gathers all pages into one list and returns it only when a page carries no next token. An error
// on a later page, or the end of the operation, drops the items gathered so far, so a caller does
// not get a partial listing.
template <class T>
async::Task<Result<Value>> list_all(const AthenaApi& api, const MetadataRequest& request, OperationControl control) {
  std::optional<std::string> next_token;
  std::set<std::string, std::less<>> seen_tokens;
  List items;
  for (;;) {
    model::Call<model::Page<T>> call;
    if constexpr (std::is_same_v<T, model::Database>) {
      call = api.list_databases(request, next_token);
    } else {
      call = api.list_tables(request, next_token);
    }
    auto listing = controlled_call(control, std::move(call));
    Result<model::Page<T>> page = co_await std::move(listing);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const T& item : page->items) items.push_back(item_value(item));
    if (!page->next_token) {
      Value listed = Value::list(std::move(items));
      // The size is read here because the list is moved into the result in the same expression
      // that uses the count.
      const std::size_t total = listed.if_list()->size();
      constexpr bool kDatabases = std::is_same_v<T, model::Database>;
      co_return object({{"count", count(total)},
                        {kDatabases ? "databases" : "tables", std::move(listed)},
                        {"requestId", request_id_value(page->request_id)}});
    }
    // A token seen before would lead through the same pages without end, so the listing fails
    // instead. With tokens A, B, A the third page is the one that fails. The set keeps its own
    // copy, which is why the token can still be moved out below.
    if (!seen_tokens.insert(*page->next_token).second)
      co_return std::unexpected(AthenaError::make(std::string(codes::aws), std::string(kRepeatedToken)));
    next_token = std::move(page->next_token);
  }
}

async::Task<Result<Value>> describe(const AthenaApi& api, const MetadataRequest& request, OperationControl control) {
  model::Call<model::TableResponse> call = api.describe_table(request);
  auto describing = controlled_call(control, std::move(call));
  Result<model::TableResponse> response = co_await std::move(describing);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The detail flag adds parameters and times here, which the entries of a table listing leave
  // out.
  co_return object({{"table", table_value(response->table, true)},
                    {"requestId", request_id_value(response->request_id)}});
}

// ---- redaction ----

// Unicode White_Space, as a regular expression's \s reads it.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes; a byte that does not
// start a well-formed sequence counts as one character of its own.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) noexcept {
  // Plain char may be signed, in which case a byte such as 0xC2 would be negative and the range
  // tests below would misread it. The caller must pass a position inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    // A continuation byte without a lead, or a lead of 0xF8 and above. The length of 1 matters as
    // much as the replacement character: callers advance by it, so a length of 0 would make their
    // loops stand still.
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text must not be read further, so its lead byte counts
  // alone.
  if (at + length > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    // Six payload bits are added per continuation byte. For the no-break space C2 A0 the lead
    // gives 2, then (2 << 6) | 0x20 is 0xA0, with length 2.
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

// Which single bytes end a path: ASCII white space and "'<> (other white
// space is multi-byte and decoded). Built once, at compile time.
constexpr std::array<bool, 256> kPathStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' ', '"', '\'', '<', '>'}) stops[c] = true;
  return stops;
}();

// Length in bytes of a case-insensitive "s3://" at `at`, 0 when there is
// none. Under Unicode case folding the "s" is also the long s (U+017F).
std::size_t scheme_at(std::string_view text, std::size_t at) noexcept {
  std::size_t i = at;
  if (i < text.size() && (text[i] == 's' || text[i] == 'S')) {
    i += 1;
  } else if (text.substr(i, 2) == "\xC5\xBF") {
    i += 2;
  } else {
    return 0;
  }
  return text.substr(i, 4) == "3://" ? i + 4 - at : 0;
}

// Every S3 object path s3://bucket/a/b/last becomes
// s3://bucket/[redacted]/last; paths without a key folder stay.
void redact_s3_paths(std::string& text) {
  // A view of the text being rewritten, so the text must stay unchanged until the final move. Up
  // to then `out` collects the new text, and `copied` marks how far the input has been taken over
  // into it.
  const std::string_view in(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  bool changed = false;
  while (i < in.size()) {
    const std::size_t scheme = scheme_at(in, i);
    if (scheme == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + scheme;
    while (end < in.size()) {
      const auto b = static_cast<unsigned char>(in[end]);
      if (b < 0x80) {
        if (kPathStops[b]) break;
        ++end;
        continue;
      }
      // Bytes of 0x80 and above are decoded because white space such as U+3000 also ends a path,
      // and its single bytes do not show that.
      const auto [c, length] = decode_at(in, end);
      if (is_white_space(c)) break;
      end += length;
    }
    // The scheme with nothing behind it is not a path, so the scan goes on one byte further.
    if (end == i + scheme) {
      ++i;
      continue;
    }
    const std::string_view rest = in.substr(i + scheme, end - i - scheme);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view bucket = rest.substr(0, slash);
      const std::string_view key = rest.substr(slash + 1);
      const std::size_t last = key.rfind('/');
      if (last != std::string_view::npos) {
        if (!changed) out.reserve(in.size());
        changed = true;
        // Takes over the untouched text between the previous rewritten path and this one, then
        // writes the scheme in lower case however it was spelled.
        out.append(in.substr(copied, i - copied));
        out.append("s3://").append(bucket).append("/[redacted]/").append(key.substr(last + 1));
        copied = end;
      }
    }
    // Resumes behind the whole path, so a second scheme inside a key is treated as part of that
    // key.
    i = end;
  }
  if (!changed) return;
  out.append(in.substr(copied));
  text = std::move(out);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text is found at every position without moving forward, so the loop below
  // would not end.
  if (what.empty()) return;
  std::size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied).append(with);
    copied = at + what.size();
    // The search goes on in the original text behind the match, so inserted text is not searched
    // again and matches do not overlap: "aa" in "aaa" is replaced once and the last "a" stays.
    at = text.find(what, copied);
  }
  out.append(text, copied);
  text = std::move(out);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The decoded character must reach exactly to the end, or the last byte is a stray one and
    // trimming stops there. For E3 80 80 (U+3000) the step back goes two bytes to E3, the length
    // is 3, and the character is cut.
    const auto [c, length] = decode_at(text, start);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

// ---- the operation ----

AthenaError terminated(const Termination& termination) {
  AthenaError error = AthenaError::make(std::string(termination.code()), std::string(termination.text()));
  // The error carries the moment the operation ended, which can lie before the moment it is
  // reported, for instance after a grace period.
  error.occurred_at = termination.at;
  return error;
}

async::Task<Result<Value>> execute_with_api(const AthenaApi& api, const Operation& operation,
                                            OperationControl control) {
  // An operation that has already ended reports that first, even when its fields are invalid too.
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
  switch (operation.kind) {
    case OperationKind::athena_query: {
      Result<QueryRequest> request = query_request(operation);
      if (!request) co_return std::unexpected(std::move(request.error()));
      // The request lives in this coroutine's frame and is passed on by reference, so the task has
      // to be awaited here and not handed back to the caller.
      auto running = query(api, *request, control);
      co_return co_await std::move(running);
    }
    case OperationKind::athena_list_databases:
    case OperationKind::athena_list_tables: {
      Result<MetadataRequest> request = metadata_request(operation);
      if (!request) co_return std::unexpected(std::move(request.error()));
      if (operation.kind == OperationKind::athena_list_databases) {
        auto listing = list_all<model::Database>(api, *request, control);
        co_return co_await std::move(listing);
      }
      auto listing = list_all<model::Table>(api, *request, control);
      co_return co_await std::move(listing);
    }
    case OperationKind::athena_describe_table: {
      Result<MetadataRequest> request = metadata_request(operation);
      if (!request) co_return std::unexpected(std::move(request.error()));
      auto describing = describe(api, *request, control);
      co_return co_await std::move(describing);
    }
    default:
      co_return std::unexpected(AthenaError::make(std::string(codes::unsupported_operation),
                                                  "The Athena handler received a non-Athena operation."));
  }
}

async::Task<Result<Value>> query(const AthenaApi& api, const QueryRequest& request, OperationControl control) {
  auto running = query_inner(api, request, std::move(control));
  Result<Value> outcome = co_await std::move(running);
  // Covers termination errors as well as Athena's. Errors from query_request do not come this way,
  // but they name only the field key and not its value.
  if (!outcome) redact_query_error(outcome.error(), request);
  co_return outcome;
}

async::Task<Result<Value>> query_inner(const AthenaApi& api, const QueryRequest& request, OperationControl control) {
  // Taken before the submission, so the reported elapsed time covers submitting, polling and
  // reading the results.
  const async::TimePoint started = control.now();
  // The last point at which the operation can end without a query having been submitted.
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));

  // The submission is looked at first: an answer at the moment of the end
  // still counts. After the end an owned query's answer is awaited a little
  // longer, so that the query it names can be stopped.
  std::optional<Termination> ended;
  model::Call<model::Submission> submitting = api.start_query(request);
  // `ended` is handed over by reference and is declared before the race, so it stays alive for as
  // long as the task can write to it.
  async::Task<void> end = end_then_grace(control, request.client_token_supplied, ended);
  auto race = async::select(std::move(submitting), std::move(end));
  auto picked = co_await std::move(race);
  // The end came first, with its grace if the query is owned, and no id is known, so nothing can
  // be stopped. `ended` holds a value here because the task stores it before it completes.
  if (picked.index() == 1) co_return std::unexpected(terminated(*ended));
  Result<model::Submission> submitted = std::move(std::get<0>(picked));
  // When both happened, the termination is reported and the submission's own error is dropped.
  if (ended && !submitted) co_return std::unexpected(terminated(*ended));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  const model::Submission& submission = *submitted;
  const std::string& id = submission.query_execution_id;

  // The operation may have ended after the submission was answered without the other task having
  // recorded it, so the control is asked directly before any further work.
  if (!ended) {
    if (auto stop = control.checkpoint(); !stop) ended = stop.error();
  }
  if (ended) {
    // The stop is awaited before the error is returned, so the caller may wait up to kStopGrace
    // longer. The id goes into the error so that the query can still be found.
    auto stopping = stop_if_owned(api, id, request.client_token_supplied);
    co_await std::move(stopping);
    co_return std::unexpected(with_id(terminated(*ended), id));
  }

  // Without waiting, Athena is not asked for the state: "queued" is filled in here, and the
  // missing rows make query_value report an empty result with the submission's request id. The
  // query keeps running after the return.
  if (!request.wait_for_completion) {
    model::QueryExecution queued;
    queued.state = "queued";
    co_return query_value(submission, queued, std::nullopt, control.now() - started);
  }

  auto waiting = wait_and_collect(api, request, submission, started, control);
  Result<Value> outcome = co_await std::move(waiting);
  // The id is added here for every failure of waiting and reading, so wait_and_collect does not
  // have to attach it at each return.
  if (!outcome) outcome = std::unexpected(with_id(std::move(outcome.error()), id));
  // Asked even after success: a result that arrives once the operation has ended is replaced by
  // the termination. An error that is already there is kept, and the stop is requested in both
  // cases.
  if (std::optional<Termination> stop = control.termination()) {
    auto stopping = stop_if_owned(api, id, request.client_token_supplied);
    co_await std::move(stopping);
    if (outcome) outcome = std::unexpected(with_id(terminated(*stop), id));
  }
  co_return outcome;
}

// Rows to ask for on the next page, from 2 to 1000. With max_rows 10 and nothing collected it is
// 12, with 5000 it is 1000, and with 10 of 10 collected it is 2. A max_rows of 0 sets no limit and
// asks for full pages.
std::int32_t page_size(std::uint64_t max_rows, std::size_t collected) noexcept {
  if (max_rows == 0) return 1000;
  const std::uint64_t remaining = max_rows > collected ? max_rows - collected : 0;
  // Guards the addition against wrapping: for the largest 64-bit value, adding 2 would give 1 and
  // ask for a tiny page instead of the cap of 1000.
  const std::uint64_t wanted = remaining > std::numeric_limits<std::uint64_t>::max() - 2 ? remaining : remaining + 2;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(wanted, 1000));
}

async::Task<Result<Value>> wait_and_collect(const AthenaApi& api, const QueryRequest& request,
                                            const model::Submission& submission, async::TimePoint started,
                                            OperationControl control) {
  const std::string& id = submission.query_execution_id;
  model::QueryExecution execution;
  for (;;) {
    model::Call<model::QueryExecution> call = api.get_query_execution(id);
    auto polling = controlled_call(control, std::move(call));
    Result<model::QueryExecution> polled = co_await std::move(polling);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    const std::string state = ascii_lower(polled->state);
    if (state == "queued" || state == "running") {
      // The cap also keeps the cast to a signed count in range, since the interval may be as large
      // as the biggest signed 64-bit value. An interval of 0 is accepted and sleeps for zero
      // milliseconds.
      const auto pause_ms = std::min(request.poll_interval_ms, kLongestPauseMs);
      async::Sleep pause = async::sleep(std::chrono::milliseconds(static_cast<std::int64_t>(pause_ms)));
      // The pause runs under the control too, so the end of the operation does not have to wait
      // for a long interval to run out.
      auto pausing = controlled(control, std::move(pause));
      auto paused = co_await std::move(pausing);
      if (!paused) co_return std::unexpected(std::move(paused.error()));
      continue;
    }
    if (state == "succeeded") {
      // The only way out of the polling loop without an error, so below it `execution` describes a
      // query that has succeeded.
      execution = std::move(*polled);
      break;
    }
    if (state == "failed" || state == "cancelled") {
      // Athena's reason may quote the statement or an S3 path; it goes up unchanged and is
      // redacted in query.
      co_return std::unexpected(AthenaError::make(
          std::string(codes::aws),
          polled->state_change_reason.value_or("Athena query did not complete successfully.")));
    }
    co_return std::unexpected(AthenaError::make(std::string(codes::aws), "Athena returned an unknown query state."));
  }

  results::CollectedRows collected;
  std::optional<std::string> next_token;
  std::set<std::string, std::less<>> seen_tokens;
  for (;;) {
    model::Call<model::ResultPage> call =
        api.get_results(id, next_token, page_size(request.max_rows, collected.rows.size()));
    auto reading = controlled_call(control, std::move(call));
    Result<model::ResultPage> page = co_await std::move(reading);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // Copied before the page is moved into the collected rows, since both the next request and the
    // repetition check below still need it.
    next_token = page->next_token;
    // A false answer means that reading is finished, and the rows become the result. After a true
    // answer the token is dereferenced below, so append must return true only for a page that has
    // one.
    if (!collected.append(std::move(*page), request.max_rows))
      co_return query_value(submission, execution, std::move(collected), control.now() - started);
    if (!seen_tokens.insert(*next_token).second)
      co_return std::unexpected(AthenaError::make(std::string(codes::aws), std::string(kRepeatedToken)));
  }
}

// Asks Athena to stop the query and ignores how that turns out, so a failed stop does not hide the
// error that led to it. The id is taken by value and so does not depend on the caller's string.
async::Task<void> stop_if_owned(const AthenaApi& api, std::string query_execution_id, bool client_token_supplied) {
  if (client_token_supplied) co_return;
  model::Call<std::monostate> call = api.stop_query(std::move(query_execution_id));
  // Limited by a timeout and not by the control, because the operation has already ended whenever
  // this is called.
  auto limited = async::timeout(kStopGrace, std::move(call));
  auto answer = co_await std::move(limited);
  static_cast<void>(answer);
}

// ---- fields ----

AthenaError invalid(std::string_view key) {
  return AthenaError::make(std::string(codes::type_mismatch), fmt::format("Invalid resolved Athena field: {}.", key));
}

// A missing field gives an empty optional, and a field of another type is an error. An empty
// string counts as present.
Result<std::optional<std::string>> optional_text(const Operation& operation, std::string_view key) {
  const auto found = operation.fields.find(key);
  if (found == operation.fields.end()) return std::optional<std::string>();
  if (const std::string* text = found->second.if_string()) return std::optional<std::string>(*text);
  return std::unexpected(invalid(key));
}

Result<std::int64_t> integer(const Operation& operation, std::string_view key) {
  const auto found = operation.fields.find(key);
  // The fallback is the same for whichever key is asked for, so a missing maxRows means 1000 rows
  // and a missing pollIntervalMs means 1000 milliseconds.
  if (found == operation.fields.end()) return 1000;
  if (auto number = core::wexl::value::as_i64(found->second)) return *number;
  return std::unexpected(invalid(key));
}

namespace {

Result<std::uint64_t> not_negative(const Operation& operation, std::string_view key) {
  Result<std::int64_t> number = integer(operation, key);
  if (!number) return std::unexpected(std::move(number.error()));
  // Must come before the cast, which would turn -1 into the largest unsigned value. Zero passes,
  // and for maxRows it means no limit.
  if (*number < 0) return std::unexpected(invalid(key));
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

Result<QueryRequest> query_request(const Operation& operation) {
  QueryRequest request;
  if (const auto found = operation.fields.find("executionParameters"); found != operation.fields.end()) {
    const List* list = found->second.if_list();
    // One element that is not a string rejects the whole request, so parameters are not dropped or
    // shifted against their placeholders.
    if (list == nullptr) return std::unexpected(invalid("executionParameters"));
    std::vector<std::string> parameters;
    parameters.reserve(list->size());
    for (const Value& element : *list) {
      const std::string* text = element.if_string();
      if (text == nullptr) return std::unexpected(invalid("executionParameters"));
      parameters.push_back(*text);
    }
    request.execution_parameters = std::move(parameters);
  }
  auto token = optional_text(operation, "clientRequestToken");
  if (!token) return std::unexpected(std::move(token.error()));
  // This flag decides ownership later: when it is set, the query is not stopped and no grace is
  // spent waiting for its id. Even an empty token counts as supplied.
  request.client_token_supplied = token->has_value();
  request.client_request_token = std::move(*token);
  auto sql = optional_text(operation, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (!*sql) return std::unexpected(invalid("sql"));
  request.sql = std::move(**sql);
  auto catalog = optional_text(operation, "catalog");
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // An absent catalog keeps the default of the request type, whereas the optional fields below are
  // left without a value.
  if (*catalog) request.catalog = std::move(**catalog);
  for (auto [key, target] : {std::pair{"database", &request.database}, std::pair{"workgroup", &request.workgroup},
                             std::pair{"outputLocation", &request.output_location}}) {
    auto text = optional_text(operation, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  auto max_rows = not_negative(operation, "maxRows");
  if (!max_rows) return std::unexpected(std::move(max_rows.error()));
  request.max_rows = *max_rows;
  auto poll = not_negative(operation, "pollIntervalMs");
  if (!poll) return std::unexpected(std::move(poll.error()));
  request.poll_interval_ms = *poll;
  if (const auto found = operation.fields.find("waitForCompletion"); found != operation.fields.end()) {
    const bool* flag = found->second.if_bool();
    if (flag == nullptr) return std::unexpected(invalid("waitForCompletion"));
    request.wait_for_completion = *flag;
  }
  return request;
}

// Serves three operation kinds and reads the same fields for each, so a tableName of the wrong
// type fails even a listing of databases. Which fields must be present is checked only after that.
Result<MetadataRequest> metadata_request(const Operation& operation) {
  MetadataRequest request;
  auto catalog = optional_text(operation, "catalog");
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (*catalog) request.catalog = std::move(**catalog);
  for (auto [key, target] : {std::pair{"database", &request.database}, std::pair{"workgroup", &request.workgroup},
                             std::pair{"expression", &request.expression},
                             std::pair{"tableName", &request.table_name}}) {
    auto text = optional_text(operation, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  const bool needs_database = operation.kind == OperationKind::athena_list_tables ||
                              operation.kind == OperationKind::athena_describe_table;
  if (needs_database && !request.database) return std::unexpected(invalid("database"));
  if (operation.kind == OperationKind::athena_describe_table && !request.table_name)
    return std::unexpected(invalid("tableName"));
  return request;
}

// ---- result values ----

Value object(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Map map;
  // Elements of an initializer list are const, so values are copied here even when the caller
  // moved them in. If a key is repeated, the last value stays.
  for (const auto& [key, value] : entries) map.insert_or_assign(std::string(key), value);
  return Value::native_map(std::move(map));
}

Value count(std::size_t items) {
  return Value::integer(static_cast<std::int64_t>(
      std::min<std::size_t>(items, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))));
}

Value nullable(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value::null(); }

// A missing id becomes the text "unknown" and not null, so requestId is a string in every result.
Value request_id_value(const std::optional<std::string>& request_id) {
  return Value::string(request_id.value_or("unknown"));
}

Value columns(const std::vector<model::Column>& list, bool with_comments) {
  List out;
  out.reserve(list.size());
  for (const model::Column& column : list) {
    Map entry;
    entry.emplace("name", Value::string(column.name));
    entry.emplace("type", Value::string(column.type));
    // Without comments the key is left out altogether; with them, a column that has none carries
    // null.
    if (with_comments) entry.emplace("comment", nullable(column.comment));
    out.push_back(Value::native_map(std::move(entry)));
  }
  return Value::list(std::move(out));
}

Value table_value(const model::Table& table, bool with_detail) {
  Map entry;
  entry.emplace("name", Value::string(table.name));
  entry.emplace("tableType", nullable(table.table_type));
  entry.emplace("columns", columns(table.columns, true));
  entry.emplace("partitionKeys", columns(table.partition_keys, false));
  if (with_detail) {
    Map parameters;
    for (const auto& [key, text] : table.parameters) parameters.emplace(key, Value::string(text));
    entry.emplace("parameters", Value::native_map(std::move(parameters)));
    entry.emplace("createTime", nullable(table.create_time));
    entry.emplace("lastAccessTime", nullable(table.last_access_time));
  }
  return Value::native_map(std::move(entry));
}

namespace {

Value optional_integer(const std::optional<std::int64_t>& number) {
  return number ? Value::integer(*number) : Value::null();
}

// Lets only the three listed types through, in lower case, so "DDL" becomes "ddl". A missing or
// different type becomes null and does not fail the query.
Value statement_type(const std::optional<std::string>& type) {
  if (!type) return Value::null();
  std::string lower = ascii_lower(*type);
  if (lower == "ddl" || lower == "dml" || lower == "utility") return Value::string(std::move(lower));
  return Value::null();
}

Value elapsed_ms(async::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Part milliseconds are cut off, so 1.9 ms gives 1, and a negative duration is reported as 0.
  return Value::integer(std::max<std::int64_t>(ms, 0));
}

}  // namespace

// Both branches fill the same keys, so a result without rows has the same shape as one with them
// and readers need not test for missing entries.
Value query_value(const model::Submission& submission, const model::QueryExecution& execution,
                  std::optional<results::CollectedRows> rows, async::Duration elapsed) {
  Map entry;
  entry.emplace("queryExecutionId", Value::string(submission.query_execution_id));
  entry.emplace("state", Value::string(ascii_lower(execution.state)));
  entry.emplace("statementType", statement_type(execution.statement_type));
  entry.emplace("bytesScanned", optional_integer(execution.bytes_scanned));
  entry.emplace("executionTimeMs", optional_integer(execution.execution_time_ms));
  entry.emplace("elapsedMs", elapsed_ms(elapsed));
  entry.emplace("outputLocation", nullable(execution.output_location));
  if (rows) {
    entry.emplace("columns", columns(rows->columns, false));
    // Counted before the rows are moved out at the end of this branch.
    entry.emplace("rowCount", count(rows->rows.size()));
    entry.emplace("truncated", Value::boolean(rows->truncated));
    entry.emplace("updateCount", optional_integer(rows->update_count));
    entry.emplace("requestId", request_id_value(rows->request_id));
    entry.emplace("rows", Value::list(std::move(rows->rows)));
  } else {
    entry.emplace("columns", Value::list({}));
    entry.emplace("rowCount", Value::integer(0));
    entry.emplace("truncated", Value::boolean(false));
    entry.emplace("updateCount", Value::null());
    entry.emplace("requestId", request_id_value(submission.request_id));
  }
  return Value::native_map(std::move(entry));
}

// ---- redaction ----

void redact(std::string& text, std::string_view sql) {
  const std::string_view trimmed = trim_white_space(sql);
  // SQL of nothing but white space is skipped, as replacing it would put the marker into ordinary
  // gaps of the message.
  if (!trimmed.empty()) {
    // The full text goes first, so that its outer white space disappears with it. The trimmed form
    // then catches messages that quote the statement without that space: for "SELECT 1" followed
    // by a line break, a message ending in "SELECT 1" matches only the second time.
    replace_all(text, sql, "[SQL redacted]");
    replace_all(text, trimmed, "[SQL redacted]");
  }
  // Paths come last: shortening a path inside a quoted statement first would keep the statement
  // from matching its SQL.
  redact_s3_paths(text);
}

void redact_query_error(AthenaError& error, const QueryRequest& request) {
  redact(error.message, request.sql);
  // The AWS part holds texts of its own besides the main message, so each one is redacted
  // separately.
  if (error.aws_error) {
    aws_tracing::AwsError& aws = *error.aws_error;
    redact(aws.message, request.sql);
    redact(aws.user_message, request.sql);
    if (aws.error_chain) {
      for (std::string& entry : *aws.error_chain) redact(entry, request.sql);
    }
    // This part is dropped and not searched, so an error returned by query does not carry it.
    aws.raw.reset();
  }
}

}  // namespace corvabel::athena::execute
