#include "sqlwire/connection.hpp"

#include <algorithm>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "asio_ops.hpp"
#include "connection_state.hpp"
#include "platform/base/log.hpp"
#include "utf8.hpp"

namespace sqlwire {
namespace log = platform::base::log;
}  // namespace sqlwire

namespace sqlwire::connection {
namespace {

constexpr std::string_view kTarget = "sqlwire::connection";
constexpr std::size_t kWriteBufferHighWater = 8 * 1024;
// A server sends a long answer in pieces of a few KiB, and each one would
// wake the driver and the reader on its own. Past this much of an
// unfinished answer the driver asks to be woken only once a watermark of
// bytes has arrived (as much as the receive buffer allows, and not less
// than the least worth it).
constexpr std::size_t kBatchingAfter = 256 * 1024;
constexpr int kBatchingWatermark = 256 * 1024;
constexpr int kBatchingLeast = 16 * 1024;
// While batching, a timer takes what has arrived when the watermark has not
// filled a little after it should have at the answer's pace: the rest of an
// answer (or all the server has for now) is below the watermark and would
// otherwise wait in the kernel. At most this long after its last byte, and
// in a long answer up to a 64th of the time it has taken so far: a few
// milliseconds more at the end of a second-long answer are nothing, and a
// timer that takes the bytes every few hundred microseconds would wake the
// driver far more often than the watermark does when the server is slow.
// An answer just past the threshold ends a few milliseconds after batching
// began, so its last bytes wait for this timer: a shorter one costs a few
// more wake-ups and ends such an answer sooner.
constexpr std::chrono::microseconds kQuietLeast{200};
constexpr std::chrono::microseconds kQuietMost{300};
constexpr std::chrono::microseconds kQuietLongest{8000};
// The most a TLS record takes on the wire.
constexpr std::size_t kWholeRecord = 16 * 1024 + 256;

template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  log::trace(kTarget, format, std::forward<Args>(args)...);
}

using Self = std::shared_ptr<ConnectionState>;

// Routes one batch to the oldest waiting request, waiting for room in its
// channel when the consumer is behind. False when the driver ended.
asio::awaitable<bool> route_batch(Self self, codec::Batch batch) {
  for (;;) {
    if (self->stopped) co_return false;
    if (self->responses.empty()) {
      // The server sent something nobody asked for.
      codec::BackendMessages copy = batch.messages;
      auto first = copy.next();
      if (!first) {
        self->fail(Error::parse(first.error()));
      } else if (*first && (*first)->tag == codec::backend::kErrorResponse) {
        self->fail(Error::db((*first)->body.view()));
      } else {
        self->fail(Error::unexpected_message());
      }
      co_return false;
    }
    std::shared_ptr<detail::ResponseChannel> channel = self->responses.front().channel();
    switch (channel->try_send(batch.messages)) {
      case detail::ResponseChannel::SendResult::Closed:
      case detail::ResponseChannel::SendResult::Sent:
        if (batch.request_complete) {
          self->end_batching();
          self->responses.pop_front();
          if (self->responses.empty()) self->wake_drained();
        }
        co_return true;
      case detail::ResponseChannel::SendResult::Full:
        trace("poll_read: waiting on sender");
        // Reading stops here until the consumer makes room (writing goes on).
        co_await channel->wait_room();
        trace("retrying pending response");
        break;
    }
  }
}

// Handles one framed item. False when the driver ended.
asio::awaitable<bool> handle(Self self, codec::BackendMessage item) {
  if (auto* batch = std::get_if<codec::Batch>(&item)) {
    auto op = route_batch(self, std::move(*batch));
    co_return co_await std::move(op);
  }
  const codec::Message& message = std::get<codec::AsyncBackendMessage>(item).message;
  switch (message.tag) {
    case codec::backend::kNoticeResponse: {
      IoError failure;
      auto record = DbError::parse(message.body.view(), &failure);
      if (!record) {
        self->fail(Error::parse(std::move(failure)));
        co_return false;
      }
      self->push_event(std::optional<AsyncMessage>(Notice{std::move(*record)}));
      co_return true;
    }
    case codec::backend::kNotificationResponse: {
      auto body = codec::parse_notification(message.body.view());
      if (!body) {
        self->fail(Error::parse(body.error()));
        co_return false;
      }
      if (!detail::is_valid_utf8(body->channel) || !detail::is_valid_utf8(body->payload)) {
        self->fail(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
        co_return false;
      }
      self->push_event(std::optional<AsyncMessage>(
          Notification{body->process_id, std::string(body->channel), std::string(body->payload)}));
      co_return true;
    }
    default: {
      auto status = codec::parse_parameter_status(message.body.view());
      if (!status) {
        self->fail(Error::parse(status.error()));
        co_return false;
      }
      if (!detail::is_valid_utf8(status->first) || !detail::is_valid_utf8(status->second)) {
        self->fail(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
        co_return false;
      }
      std::string name(status->first), value(status->second);
      {
        std::lock_guard lock(self->parameters_mutex);
        self->parameters.insert_or_assign(name, value);
      }
      self->push_event(std::optional<AsyncMessage>(ParameterChange{std::move(name), std::move(value)}));
      co_return true;
    }
  }
}

// Each piece read while batching counts towards the answer's pace.
void note_piece(const Self& self, std::size_t bytes_read) {
  self->pace_bytes += bytes_read;
  // Back up after a read the timer asked for, or as the receive buffer grows
  // with a fast answer.
  if (self->watermark < kBatchingWatermark) {
    self->watermark = std::max(self->watermark, self->stream->set_read_low_watermark(kBatchingWatermark));
  }
}

// Before each wait while batching: the deadline by which the watermark should
// have filled at the answer's pace. When it passes, whatever has arrived is
// read at once (the watermark drops to one byte for that read, and the read
// puts it back); when nothing has, batching ends. Armed only when the driver
// waits, so the read that ends an answer leaves no timer behind.
void arm_quiet_timer(const Self& self) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed_us = std::chrono::duration<double, std::micro>(now - self->pace_from).count();
  const std::chrono::microseconds most = std::clamp(
      std::chrono::microseconds(static_cast<std::int64_t>(elapsed_us / 64)), kQuietMost, kQuietLongest);
  std::chrono::microseconds quiet = most;
  if (self->pace_bytes > 0 && elapsed_us > 0) {
    const double fill_us = static_cast<double>(self->watermark) * elapsed_us / static_cast<double>(self->pace_bytes);
    quiet = std::clamp(std::chrono::microseconds(static_cast<std::int64_t>(std::min(fill_us * 1.5, 1e6))),
                       kQuietLeast, most);
  }
  self->quiet_timer.expires_after(quiet);
  self->quiet_timer.async_wait(
      asio::bind_executor(self->serial, [self, generation = self->batching_generation](std::error_code ec) {
        if (ec || self->stopped || !self->batching || self->batching_generation != generation) return;
        if (self->stream->readable_bytes() > 0) {
          // A wait in progress ends at once; the read that follows re-arms.
          self->watermark = self->stream->set_read_low_watermark(1);
          return;
        }
        self->end_batching();
      }));
}

asio::awaitable<void> read_loop(Self self) {
  for (;;) {
    // Everything already buffered first: the start-up's notices, then
    // whatever the framing can cut from the read buffer.
    for (;;) {
      if (self->stopped) co_return;
      std::optional<codec::BackendMessage> item;
      if (!self->pending.empty()) {
        trace("retrying pending response");
        item = std::move(self->pending.front());
        self->pending.pop_front();
      } else {
        // Notices the server sends while a request that reads its own is
        // answered travel with that answer, so its reader sees each one
        // before the message that followed it.
        const bool notices_in_batch = !self->responses.empty() && self->responses.front().notices_in_band();
        auto decoded = codec::PostgresCodec::decode(self->read_buffer, notices_in_batch);
        if (!decoded) {
          self->fail(Error::io(decoded.error()));
          co_return;
        }
        item = std::move(*decoded);
      }
      if (!item) break;
      auto op = handle(self, std::move(*item));
      const bool alive = co_await std::move(op);
      if (!alive) co_return;
    }
    if (self->phase != ConnectionState::Phase::Active) {
      trace("poll_read: done");
      co_return;
    }
    std::span<char> space = self->read_buffer.prepare();
    IoResult r;
    if (self->batching && self->stream->can_wait_readable()) {
      // Bytes left by a read that took all the space offered are read at
      // once; otherwise the driver waits for the watermark, then reads
      // here on the thread that was woken for it (an asio read completing
      // at once would be handed to another thread).
      r = self->read_was_full ? self->stream->try_read_some(space) : IoResult{asio::error::would_block, 0};
      if (r.error == asio::error::would_block) {
        trace("poll_read: waiting on response");
        arm_quiet_timer(self);
        const std::error_code waited = co_await self->stream->wait_readable();
        if (waited) {
          r = IoResult{waited, 0};
        } else if (self->phase == ConnectionState::Phase::Active && !self->stopped) {
          r = self->stream->try_read_some(space);
          // Readable with nothing to read: wait again.
          if (r.error == asio::error::would_block) continue;
        }
      }
    } else {
      trace("poll_read: waiting on response");
      if (self->batching) arm_quiet_timer(self);
      r = co_await self->stream->read_some(space);
      // A layer such as TLS hands over a record per read: while batching,
      // what has already arrived is taken too before the batch goes to the
      // reader, as long as it surely holds a whole record (so this read
      // never waits while the bytes in hand are held back).
      while (self->batching && !r.error && r.bytes < space.size() && self->phase == ConnectionState::Phase::Active &&
             !self->stopped && self->stream->readable_bytes() >= kWholeRecord) {
        IoResult more = co_await self->stream->read_some(space.subspan(r.bytes));
        if (more.error) break;  // seen again by the next read
        r.bytes += more.bytes;
      }
    }
    if (self->phase != ConnectionState::Phase::Active) {
      // Terminating or closing: whatever arrives now belongs to no request.
      trace("poll_read: done");
      co_return;
    }
    if (self->stopped) co_return;
    if (r.error == asio::error::eof || (!r.error && r.bytes == 0)) {
      if (self->read_buffer.size() > 0) {
        self->fail(Error::io(IoError{IoError::Kind::Other, "bytes remaining on stream", {}}));
      } else if (self->phase == ConnectionState::Phase::Active) {
        self->fail(Error::closed());
      }
      co_return;
    }
    if (r.error) {
      self->fail(Error::io(IoError{IoError::Kind::Other, {}, r.error}));
      co_return;
    }
    self->read_buffer.commit(r.bytes);
    self->read_was_full = r.bytes == space.size();
    if (self->batching) {
      note_piece(self, r.bytes);
    } else if (!self->responses.empty()) {
      if (self->streak == 0) {
        // The pace counts from here: these bytes may have waited since
        // before the answer started.
        self->streak_started = std::chrono::steady_clock::now();
        self->streak_first = r.bytes;
      }
      self->streak += r.bytes;
      if (self->streak >= kBatchingAfter) self->start_batching();
    }
  }
}

asio::awaitable<bool> write_out(Self self) {
  std::size_t written = 0;
  // What the socket takes at once is written here, on the thread running
  // the writer (the client's, when it handed over its request): a write
  // through asio would post its completion to the io_context and wake one
  // of its threads for it. Once the socket takes no more, the rest goes
  // through asio.
  bool through_asio = false;
  while (written < self->write_buffer.size()) {
    std::span<const char> rest(self->write_buffer.data() + written, self->write_buffer.size() - written);
    IoResult r = through_asio ? IoResult{asio::error::would_block, 0} : self->stream->try_write_some(rest);
    if (r.error == asio::error::would_block || (!r.error && r.bytes == 0)) {
      through_asio = true;
      r = co_await self->stream->write_some(rest);
      if (self->stopped) co_return false;
      if (!r.error && r.bytes == 0) {
        self->fail(Error::io(IoError{IoError::Kind::Other, "failed to write frame to transport", {}}));
        co_return false;
      }
    }
    if (r.error) {
      self->fail(Error::io(IoError{IoError::Kind::Other, {}, r.error}));
      co_return false;
    }
    written += r.bytes;
    if (through_asio && written < self->write_buffer.size()) trace("poll_flush: waiting on socket");
  }
  self->write_buffer.clear();
  trace("poll_flush: flushed");
  co_return true;
}

asio::awaitable<void> write_loop(Self self) {
  for (;;) {
    if (self->stopped) co_return;
    bool ended = false;
    // Take every request that is already queued, so requests queued
    // together leave in one write.
    for (;;) {
      if (self->write_buffer.size() >= kWriteBufferHighWater) {
        // Enough is waiting: write it out before taking more requests.
        trace("poll_write: waiting on socket");
        break;
      }
      auto next = self->requests->try_receive();
      if (auto* request = std::get_if<detail::Request>(&next)) {
        trace("polled new request");
        // Queued before any byte is written: the queue order is the write order.
        if (request->response.channel()) self->responses.push_back(std::move(request->response));
        codec::PostgresCodec::encode(request->messages, self->write_buffer);
        continue;
      }
      ended = std::holds_alternative<detail::RequestQueue::Ended>(next);
      break;
    }
    if (!self->write_buffer.empty()) {
      auto op = write_out(self);
      if (!co_await std::move(op)) co_return;
      continue;
    }
    if (!ended) {
      trace("poll_write: waiting on request");
      co_await self->requests->wait();
      continue;
    }
    // Every client handle is gone: deliver the last answers, then say goodbye.
    while (!self->responses.empty() && !self->stopped) {
      trace("poll_write: at eof, pending responses {}", self->responses.size());
      auto op = detail::WaitSlot::park(self, self->drained_mutex, self->drained_wait,
                                       [&self] { return self->responses.empty() || self->stopped; });
      co_await std::move(op);
    }
    if (self->stopped) co_return;
    trace("poll_write: at eof, terminating");
    self->phase = ConnectionState::Phase::Terminating;
    codec::terminate(self->write_buffer);
    self->phase = ConnectionState::Phase::Closing;
    trace("poll_write: sent eof, closing");
    auto last_write = write_out(self);
    if (!co_await std::move(last_write)) co_return;
    trace("poll_write: done");
    trace("poll_shutdown: waiting on socket");
    const std::error_code ec = co_await self->stream->shutdown();
    if (self->stopped) co_return;
    if (ec && ec != asio::error::eof && ec != asio::error::not_connected) {
      self->fail(Error::io(IoError{IoError::Kind::Other, {}, ec}));
      co_return;
    }
    trace("poll_shutdown: complete");
    self->ended_in_order = true;
    self->abort();
    self->push_event(std::optional<AsyncMessage>{});
    co_return;
  }
}

}  // namespace

asio::awaitable<Connection::Polled> poll_state(std::shared_ptr<ConnectionState> self);

ConnectionState::ConnectionState(std::unique_ptr<ByteStream> s, codec::ReadBuffer buffer,
                                 std::map<std::string, std::string, std::less<>> params,
                                 std::deque<codec::BackendMessage> pending_messages,
                                 std::shared_ptr<detail::RequestQueue> request_queue)
    : stream(std::move(s)),
      serial(stream->get_executor()),
      read_buffer(std::move(buffer)),
      parameters(std::move(params)),
      pending(std::move(pending_messages)),
      requests(std::move(request_queue)),
      quiet_timer(serial) {}

void ConnectionState::push_event(Connection::Polled event) {
  platform::async::detail::Waker task;  // woken once the lock is released
  {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
    events_wait.wake_locked();
    task = std::move(events_task);
  }
  task.wake();
}

std::optional<Connection::Polled> ConnectionState::take_event_locked() {
  using Polled = Connection::Polled;
  if (driver_dropped) return Polled(std::unexpected(Error::closed()));
  if (!events.empty()) {
    Polled event = std::move(events.front());
    events.pop_front();
    if (!event || !*event) terminal_delivered = true;
    return event;
  }
  if (terminal_delivered) {
    if (ended_in_order) return Polled(std::optional<AsyncMessage>{});
    return Polled(std::unexpected(Error::closed()));
  }
  return std::nullopt;
}

bool ConnectionState::park_poller(platform::async::detail::Waker waker) {
  std::lock_guard lock(events_mutex);
  if (driver_dropped || terminal_delivered || !events.empty()) return false;
  events_task = std::move(waker);
  return true;
}

void ConnectionState::unpark_poller() {
  platform::async::detail::Waker dropped;  // released after the lock
  std::lock_guard lock(events_mutex);
  dropped = std::move(events_task);
}

void ConnectionState::start_batching() {
  watermark = stream->set_read_low_watermark(kBatchingWatermark);
  if (watermark < kBatchingLeast) {
    // Not worth it, or not yet: the receive buffer grows with a fast answer.
    if (watermark > 1) stream->set_read_low_watermark(1);
    streak = 0;
    return;
  }
  batching = true;
  ++batching_generation;
  // The streak so far gives the answer's pace from the start.
  pace_from = streak_started;
  pace_bytes = streak - streak_first;
}

void ConnectionState::end_batching() {
  streak = 0;
  if (!batching) return;
  batching = false;
  ++batching_generation;
  // Parked far ahead rather than cancelled: a cancelled wait leaves the
  // reactor's timer set, and it would wake the driver once for nothing.
  quiet_timer.expires_at(asio::steady_timer::time_point::max());
  quiet_timer.async_wait([](std::error_code) {});
  // Readable again from the first byte: a wait in progress ends at once
  // when anything is there.
  stream->set_read_low_watermark(1);
}

void ConnectionState::wake_drained() {
  std::lock_guard lock(drained_mutex);
  drained_wait.wake_locked();
}

void ConnectionState::fail(Error error) {
  if (stopped) return;
  abort();
  push_event(std::unexpected(std::move(error)));
}

void ConnectionState::release_poller() {
  platform::async::detail::Waker task;
  {
    std::lock_guard lock(events_mutex);
    driver_dropped = true;
    events_wait.wake_locked();
    task = std::move(events_task);
  }
  task.wake();
}

void ConnectionState::abort() {
  if (aborted) return;
  aborted = true;
  stopped = true;
  quiet_timer.cancel();
  stream->close();
  requests->close_receiver();
  responses.clear();
  wake_drained();
}

Connection::Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection previous(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  if (!state_) return;
  auto state = std::move(state_);
  // At once, not on the serial executor: the poll is handed back to its
  // executor now, so it ends even when the driver never runs again.
  state->release_poller();
  if (!state->started.load()) {
    // Nothing runs on the serial executor yet.
    state->abort();
    return;
  }
  asio::dispatch(state->serial, [state] { state->abort(); });
}

namespace {

// Until the driver has something to report. The state keeps the Task's
// waker; an aborted Task's frame withdraws it.
class EventWait final : public platform::async::detail::Waiter {
 public:
  explicit EventWait(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;
  ~EventWait() {
    if (waker_) state_->unpark_poller();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    waker_ = platform::async::detail::suspend_here(handle, this);
    if (state_->park_poller(waker_)) return true;
    platform::async::detail::clear_suspension();
    return false;
  }
  // A wake from elsewhere (none is expected) keeps the waker again.
  bool poll() noexcept override { return !state_->park_poller(waker_); }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<ConnectionState> state_;
  platform::async::detail::Waker waker_;
};

// The poll as a Task of its own: the driver runs on its executor whoever
// polls, and the reports are taken here, so polling costs no coroutine on
// the io_context and no hand-over to its thread, neither at the first poll
// nor when the end is reported.
platform::async::Task<Connection::Polled> poll_task(std::shared_ptr<ConnectionState> self) {
  if (!self) co_return std::unexpected(Error::closed());
  start_driving(self);
  for (;;) {
    {
      std::lock_guard lock(self->events_mutex);
      if (std::optional<Connection::Polled> event = self->take_event_locked()) co_return std::move(*event);
    }
    EventWait wait(self);
    co_await wait;
  }
}

}  // namespace

platform::async::Task<Connection::Polled> Connection::poll_message() { return poll_task(state_); }

void start_driving(const std::shared_ptr<ConnectionState>& self) {
  if (self->started.exchange(true)) return;
  asio::co_spawn(self->serial, read_loop(self), asio::detached);
  asio::co_spawn(self->serial, write_loop(self), asio::detached);
}

asio::awaitable<Connection::Polled> poll_state(std::shared_ptr<ConnectionState> self) {
  using Polled = Connection::Polled;
  if (!self) co_return std::unexpected(Error::closed());
  start_driving(self);
  for (;;) {
    {
      std::lock_guard lock(self->events_mutex);
      if (std::optional<Polled> event = self->take_event_locked()) co_return std::move(*event);
    }
    auto op = detail::WaitSlot::park(self, self->events_mutex, self->events_wait, [&self] {
      return !self->events.empty() || self->terminal_delivered || self->driver_dropped;
    });
    const bool woken = co_await std::move(op);
    if (!woken) {
      co_return std::unexpected(Error::io(
          IoError{IoError::Kind::Other, "operation cancelled", make_error_code(asio::error::operation_aborted)}));
    }
  }
}

}  // namespace sqlwire::connection

namespace sqlwire::detail {

asio::awaitable<Connection::Polled> poll_message(const Connection& connection) {
  // The state is taken now, not when the wait first runs.
  return connection::poll_state(connection.state());
}

}  // namespace sqlwire::detail

namespace sqlwire::connection {

std::optional<std::string> Connection::parameter(std::string_view name) const {
  std::lock_guard lock(state_->parameters_mutex);
  if (auto it = state_->parameters.find(name); it != state_->parameters.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> Connection::parameters() const {
  std::lock_guard lock(state_->parameters_mutex);
  return state_->parameters;
}

}  // namespace sqlwire::connection
