/*
 * Opens one database session over a byte stream it is given and keeps it running until it closes
 * or is aborted. start_physical logs in within a time limit, optionally pins three session
 * settings and checks what the server reports for them, then gives the driver to a spawned task
 * and the client to a PgConnection. Both sides hold the same Shared, through which the driver task
 * publishes the session's format and the reason of a loss. Errors and notices from the wire
 * library are turned into the library's own types here, with the password scrubbed from their
 * text.
 */
#include "corvabel/dsql/session/physical.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <sqlwire/config.hpp>
#include <sqlwire/tls.hpp>
#include <utility>
#include <variant>

#include "corvabel/dsql/auth.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql::session {
namespace physical_detail {

constexpr std::string_view kPhysicalLogTarget = "corvabel_dsql::session::physical";

// One setting fixed at startup: the name the server reports it under, the value that report must
// show, and the SessionFormat member it is read from. With up_to_comma, only the text before the
// first comma is compared.
struct PinnedValue {
  std::string_view parameter;
  std::string_view pinned;
  std::optional<std::string> decode::SessionFormat::*field;
  bool up_to_comma;
};

constexpr std::array<PinnedValue, 3> kPinnedValues{{
    {"TimeZone", "UTC", &decode::SessionFormat::timezone, false},
    {"DateStyle", "ISO", &decode::SessionFormat::datestyle, true},
    {"IntervalStyle", "iso_8601", &decode::SessionFormat::intervalstyle, false},
}};

// Folds only the letters A to Z, whatever the locale, so "UTC" equals "utc" while bytes outside
// that range must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The limit is shown in whole seconds, rounded toward zero: 2.5 s reads as 2 s.
DsqlError startup_timeout_error(std::chrono::nanoseconds limit) {
  return DsqlError::transport(fmt::format("Connection startup didn't finish within {} s.",
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// Both halves of a session between the login and the spawn of the driver task. Requests made on
// the client are answered only while the driver is polled, so whoever holds this has to do the
// polling.
struct Started {
  sqlwire::Client client;
  sqlwire::Connection driver;
};

using StartResult = std::expected<Started, DsqlError>;

// Runs the pinned batch while polling the driver by hand in this task: the
// driver task does not exist yet.
platform::async::Task<std::expected<void, DsqlError>> pin_formats(const sqlwire::Client& client,
                                                                  sqlwire::Connection& driver,
                                                                  const platform::aws::SecretScrubber& secrets) {
  // The batch runs as a task of its own and every round waits on the same handle, so a driver
  // message that wins a round does not restart it.
  auto batch = platform::async::spawn(client.batch_execute(std::string(kPinnedFormatBatch)));
  while (true) {
    auto polled = driver.poll_message();
    auto race = platform::async::select(batch.operator co_await(), std::move(polled));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) {
      auto done = std::move(std::get<0>(picked));
      // There are two layers to check: the outer one says whether the spawned task ran to its end,
      // the inner one whether the server accepted the batch.
      if (!done) co_return std::unexpected(DsqlError::internal("The start-up task was stopped."));
      if (!*done) co_return std::unexpected(startup_error(done->error(), secrets));
      co_return std::expected<void, DsqlError>();
    }
    auto& message = std::get<1>(picked);
    // A failed or ended driver can bring no answer to the batch, so the start stops here instead
    // of waiting for one.
    if (!message) co_return std::unexpected(startup_error(message.error(), secrets));
    if (!message->has_value()) co_return std::unexpected(DsqlError::transport("The connection closed during startup."));
    // Notices and notifications during the start are not kept.
  }
}

// secrets is a reference used after suspension points, so the caller must keep it alive until this
// task is done; start_physical holds it in its own frame.
platform::async::Task<StartResult> start_session(std::unique_ptr<sqlwire::ByteStream> stream, StartupParams params,
                                                 const platform::aws::SecretScrubber& secrets) {
  sqlwire::Config config;
  config.user(std::string(params.user))
      .dbname(std::string(params.database))
      .application_name(std::string(params.application_name))
      .tls_mode(sqlwire::client::TlsMode::Disable);  // the stream is encrypted already
  if (params.password) config.password(*params.password);
  if (params.options) config.options(std::string(*params.options));
  auto connecting = config.connect_raw(std::move(stream), sqlwire::tls::NoTls{});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(startup_error(connected.error(), secrets));
  Started started{std::move(connected->first), std::move(connected->second)};
  // The reports are read only after the batch has finished, because the driver picks them up from
  // the messages polled meanwhile. A report that contradicts a pinned value fails the whole start.
  if (params.pin_formats) {
    auto pinning = pin_formats(started.client, started.driver, secrets);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    if (auto confirmed = confirm_pinned_formats(format_of(started.driver)); !confirmed)
      co_return std::unexpected(std::move(confirmed.error()));
  }
  co_return std::move(started);
}

}  // namespace physical_detail

using namespace physical_detail;

// Only the sending half of the watch is kept.
Shared::Shared(platform::aws::SecretScrubber secrets)
    : secrets_(std::move(secrets)), closed_(platform::async::watch(false).first) {}

// The listener is served first, since the notice is moved into the kept list afterwards, and it is
// called without the mutex held. Nothing here keeps the sink alive, so it must stay valid for the
// whole call.
void Shared::push_notice(DsqlNotice notice) {
  if (RowSink* sink = listener_.load(std::memory_order_acquire)) sink->notice(notice);
  std::lock_guard lock(notices_mutex_);
  notices_.push(std::move(notice));
}

// Uses the same mutex as push_notice, so a push falls wholly before or wholly after the take.
KeptNotices Shared::take_notices() {
  std::lock_guard lock(notices_mutex_);
  return notices_.take();
}

// Reads the driver before taking the lock, so it must be called from the place that owns the
// driver: start_physical before the hand-over, the driver task after it.
void Shared::publish_format(const sqlwire::Connection& driver) {
  decode::SessionFormat now = format_of(driver);
  std::lock_guard lock(format_mutex_);
  if (format_ != now) format_ = std::move(now);
}

// Returns a copy, as the driver task may replace the stored format at any moment after the lock is
// released.
decode::SessionFormat Shared::format() const {
  std::lock_guard lock(format_mutex_);
  return format_;
}

void Shared::set_lost(std::string reason) {
  std::lock_guard lock(lost_mutex_);
  lost_ = std::move(reason);
}

std::optional<std::string> Shared::lost() const {
  std::lock_guard lock(lost_mutex_);
  return lost_;
}

void Shared::mark_closed() { closed_.send(true); }

// A parameter the server has not reported stays an empty optional, which confirm_pinned_formats
// treats as unconfirmed and not as wrong.
decode::SessionFormat format_of(const sqlwire::Connection& driver) {
  return decode::SessionFormat{driver.parameter("TimeZone"), driver.parameter("DateStyle"),
                               driver.parameter("IntervalStyle")};
}

// Only a report that contradicts the pinned value is an error. A missing report is logged and
// passed over, so the session can still start.
std::expected<void, DsqlError> confirm_pinned_formats(const decode::SessionFormat& format) {
  for (const PinnedValue& value : kPinnedValues) {
    const std::optional<std::string>& reported = format.*value.field;
    if (!reported) {
      platform::base::log::warn(kPhysicalLogTarget, "The server did not report {}; the pinned value is unconfirmed.",
                                value.parameter);
      continue;
    }
    std::string_view kept = *reported;
    // For "ISO, MDY" find gives 3 and "ISO" is kept. Without a comma find gives npos, and substr
    // then keeps the whole text.
    if (value.up_to_comma) kept = kept.substr(0, kept.find(','));
    if (!ascii_iequal(engine_text::trim_white_space(kept), value.pinned))
      return std::unexpected(
          DsqlError::internal(fmt::format("The server reported {} = {} after Corvabel set it to {}.", value.parameter,
                                          engine_text::quoted(kept), value.pinned)));
  }
  return {};
}

// Copies the server's record into the library's own type and scrubs the copy, so callers can put
// the result into an error as it is.
DbError db_error_from_driver(const sqlwire::DbError& record, const platform::aws::SecretScrubber& secrets) {
  DbError out;
  out.code = std::string(record.code().code());
  out.message = record.message();
  out.detail = record.detail();
  out.hint = record.hint();
  out.where = record.where_();
  out.schema = record.schema();
  out.table = record.table();
  out.column = record.column();
  out.constraint = record.constraint();
  // Only a position in the statement as it was sent is kept; one that refers to a query the server
  // generated internally would point at the wrong text.
  if (record.position() && record.position()->kind == sqlwire::error::ErrorPosition::Kind::Original)
    out.position = record.position()->position;
  // The server may echo what it was sent, so each text copied above is scrubbed. A text field
  // added to the copy must be added here too; the optional ones go into the list.
  if (!secrets.empty()) {
    secrets.scrub_in_place(out.code);
    secrets.scrub_in_place(out.message);
    for (auto* text : {&out.detail, &out.hint, &out.where, &out.schema, &out.table, &out.column, &out.constraint})
      if (*text) secrets.scrub_in_place(**text);
  }
  return out;
}

DsqlNotice notice_from_driver(const sqlwire::DbError& record, const platform::aws::SecretScrubber& secrets) {
  DsqlNotice notice{record.severity(), record.message(), record.detail(), record.hint()};
  if (!secrets.empty()) {
    secrets.scrub_in_place(notice.severity);
    secrets.scrub_in_place(notice.message);
    if (notice.detail) secrets.scrub_in_place(*notice.detail);
    if (notice.hint) secrets.scrub_in_place(*notice.hint);
  }
  return notice;
}

// Appends the cause, if there is one, as "error: cause". The text is not scrubbed yet:
// startup_error, drive_guarded and map_error each do that before they use it.
std::string wire_error_text(const sqlwire::Error& error) {
  std::string text = error.to_string();
  if (auto cause = error.cause_message()) {
    text += ": ";
    text += *cause;
  }
  return text;
}

// Sorts a failed start into three kinds: a connection limit, an authentication failure, or a
// transport error when the server sent no record. Any server record that is not one of the two
// connection limits counts as authentication, including one raised by the pinned batch.
DsqlError startup_error(const sqlwire::Error& error, const platform::aws::SecretScrubber& secrets) {
  if (const sqlwire::DbError* record = error.as_db_error()) {
    DbError db = db_error_from_driver(*record, secrets);
    // An empty optional equals neither kind, so *limit is read only when it holds a value.
    if (auto limit = limit_for(db); limit == LimitKind::ConnectionRate || limit == LimitKind::ConnectionCount)
      return DsqlError::limit(*limit, std::move(db));
    // Worked out in a statement of its own because the next one moves db away, and the order in
    // which call arguments are evaluated is not fixed.
    const AuthFailureKind kind = auth_failure_kind(db);
    return DsqlError::authentication(kind, std::move(db));
  }
  return DsqlError::transport(fmt::format("Connection startup failed: {}", secrets.scrub(wire_error_text(error))));
}

namespace physical_detail {

// The guard is a parameter, so it lives in the frame from the call on: an
// abort before the task's first poll still destroys it with the frame.
platform::async::Task<void> drive_guarded(sqlwire::Connection driver, std::shared_ptr<Shared> shared,
                                          [[maybe_unused]] CloseGuard guard) {
  while (true) {
    auto poll = driver.poll_message();
    auto polled = co_await std::move(poll);
    // Done before the result is looked at, so parameter changes taken in during this poll are
    // published even when the poll reports a failure or the end.
    shared->publish_format(driver);
    if (!polled) {
      std::string reason = shared->secrets().scrub(wire_error_text(polled.error()));
      platform::base::log::debug(kPhysicalLogTarget, "DSQL connection closed: {}", reason);
      // Stored before the loop ends, and so before the guard is destroyed with the frame;
      // map_error later quotes it for requests that find the connection closed.
      shared->set_lost(std::move(reason));
      break;
    }
    // An end without an error leaves no reason behind, so map_error falls back to its plain "was
    // closed" text.
    if (!polled->has_value()) break;
    // Notices and notifications sent while no request is answered are
    // dropped: they belong to no statement.
  }
}

}  // namespace physical_detail

// A plain function and not a coroutine, so its body runs at the call and the guard exists before
// the task is first polled. The guard has to be built before shared is moved into the argument.
platform::async::Task<void> drive(sqlwire::Connection driver, std::shared_ptr<Shared> shared) {
  CloseGuard guard(shared);
  return drive_guarded(std::move(driver), std::move(shared), std::move(guard));
}

PgConnection::PgConnection(sqlwire::Client client, platform::async::JoinHandle<void> driver,
                           std::shared_ptr<Shared> shared)
    : client_(std::move(client)), driver_(std::move(driver)), shared_(std::move(shared)) {
  // A statement's notices reach `notices` from its own reader, each before
  // the message that followed it, so the statement finds all of its own at
  // its CommandComplete and none of the next one's. The driver task only
  // sees notices sent outside any request, which nobody reports.
  std::weak_ptr<Shared> notices_to = shared_;
  // The handler holds Shared weakly, so it does not prolong its life; a notice that arrives after
  // Shared is gone is dropped.
  client_.set_notice_handler([notices_to](sqlwire::Notice notice) {
    if (std::shared_ptr<Shared> to = notices_to.lock())
      to->push_notice(notice_from_driver(notice.record, to->secrets()));
  });
}

PgConnection::~PgConnection() { driver_.abort(); }

// The flag is set before the driver stops, so that a request failing because of this abort is
// mapped to a cancellation and not to a lost connection.
void PgConnection::abort() {
  aborted_.store(true, std::memory_order_release);
  driver_.abort();
}

// True means only that the cancel request was sent, not that the statement stopped. Without a
// cancel target, or on a closed connection, nothing is sent.
platform::async::Task<bool> PgConnection::request_cancel() {
  if (!cancel_target_ || is_closed()) co_return false;
  auto sending = transport::send_cancel_request(*cancel_target_);
  auto sent = co_await std::move(sending);
  if (!sent) {
    platform::base::log::info(kPhysicalLogTarget, "The cancel request did not reach DSQL: {}", sent.error().display());
    co_return false;
  }
  co_return true;
}

// Combines three signs that need not appear together: an abort through this object, the shared
// closed signal, and the client's own state.
bool PgConnection::is_closed() const { return aborted() || shared_->closed() || client_.is_closed(); }

platform::async::Task<void> PgConnection::wait_closed() {
  auto closed = shared_->subscribe_closed();
  // borrow_and_update marks the value as seen before the wait, so changed wakes only for a newer
  // one; a connection that is closed already returns at once.
  while (!closed.borrow_and_update()) {
    auto change = closed.changed();
    auto changed = co_await std::move(change);
    if (!changed) co_return;  // the sender is gone: the state is being dropped
  }
}

// A server record is a definite answer and is classified first, even after an abort. Without one,
// a commit or write may or may not have taken effect, so its outcome is reported as unknown:
// Cancelled after an abort, otherwise ConnectionLost. Other contexts get a plain cancellation or a
// transport error.
DsqlError PgConnection::map_error(const sqlwire::Error& error, ErrorContext context) const {
  if (const sqlwire::DbError* record = error.as_db_error())
    return classify_db_error(db_error_from_driver(*record, shared_->secrets()), context);
  const bool write_in_doubt = context == ErrorContext::Commit || context == ErrorContext::Write;
  if (aborted()) return write_in_doubt ? DsqlError::unknown_outcome(OutcomeReason::Cancelled) : DsqlError::cancelled();
  if (write_in_doubt) return DsqlError::unknown_outcome(OutcomeReason::ConnectionLost);
  if (error.is_closed()) {
    // The reason was scrubbed by drive_guarded before it was stored.
    if (auto reason = shared_->lost())
      return DsqlError::transport(fmt::format("The connection to DSQL was lost: {}", *reason));
    return DsqlError::transport("The connection to DSQL was closed.");
  }
  return DsqlError::transport(
      fmt::format("The connection to DSQL failed: {}", shared_->secrets().scrub(wire_error_text(error))));
}

platform::async::Task<std::expected<PgConnectionPtr, DsqlError>> start_physical(
    std::unique_ptr<sqlwire::ByteStream> stream, StartupParams params) {
  const std::chrono::nanoseconds limit = params.startup_limit;
  // A limit too large to add to the clock means no limit.
  constexpr auto kNoLimitAbove = std::chrono::hours(24 * 365 * 100);
  // Kept for the connection's life: the token itself is wiped once started.
  platform::aws::SecretScrubber secrets =
      params.password ? token_scrubber(*params.password) : platform::aws::SecretScrubber();
  // A placeholder, replaced in both branches below.
  StartResult started = std::unexpected(DsqlError::internal("start-up did not run"));
  // The bound is 876,000 hours, about 3.15e18 ns, which fits in 64 bits, so the comparison cannot
  // overflow.
  if (limit > kNoLimitAbove) {
    auto start = start_session(std::move(stream), params, secrets);
    started = co_await std::move(start);
  } else {
    auto start = start_session(std::move(stream), params, secrets);
    auto limited = platform::async::timeout(limit, std::move(start));
    auto result = co_await std::move(limited);
    // The outer result is empty when the time ran out; the inner one, taken over below, is the
    // start's own success or failure.
    if (!result) co_return std::unexpected(startup_timeout_error(limit));
    started = std::move(*result);
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto shared = std::make_shared<Shared>(std::move(secrets));
  // Published while the driver is still here, so the connection has its format before the driver
  // task first runs.
  shared->publish_format(started->driver);
  auto task = drive(std::move(started->driver), shared);
  auto handle = platform::async::spawn(std::move(task));
  co_return std::make_shared<PgConnection>(std::move(started->client), std::move(handle), std::move(shared));
}

}  // namespace corvabel::dsql::session
