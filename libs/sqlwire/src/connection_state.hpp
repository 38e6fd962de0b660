// The driver's state, shared by its reading and writing halves, which run
// one handler at a time on its serial executor; only the event queue and
// the parameter map are touched from other threads (each under its own
// mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "channels.hpp"
#include "codec.hpp"
#include "serial_executor.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"
#include "wait_slot.hpp"

namespace sqlwire::connection {

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(std::unique_ptr<ByteStream> stream, codec::ReadBuffer read_buffer,
                  std::map<std::string, std::string, std::less<>> parameters, std::deque<codec::BackendMessage> pending,
                  std::shared_ptr<detail::RequestQueue> requests);

  enum class Phase { Active, Terminating, Closing };

  std::unique_ptr<ByteStream> stream;
  // Like a strand, but a client's request runs the writer on the client's
  // thread when the driver is idle (see SerialExecutor).
  detail::SerialExecutor serial;
  codec::ReadBuffer read_buffer;
  std::string write_buffer;

  mutable std::mutex parameters_mutex;
  std::map<std::string, std::string, std::less<>> parameters;

  // On the serial executor only.
  std::deque<codec::BackendMessage> pending;
  std::shared_ptr<detail::RequestQueue> requests;
  std::deque<detail::ResponseSender> responses;
  Phase phase = Phase::Active;
  bool stopped = false;
  bool aborted = false;

  std::atomic<bool> started{false};

  // Reading a long answer in larger pieces (on the serial executor only).
  // Once `streak` bytes of unfinished answers have been read, the stream
  // reports itself readable only when a good amount has arrived, so the
  // driver and its reader are woken far less often. A timer set to a
  // little more than the watermark takes to fill at the answer's pace takes
  // whatever has come when it has not filled by then (the end of the
  // answer, or a slower stretch), so nothing sits in the kernel for long;
  // when nothing at all has come the driver goes back to the first byte.
  std::size_t streak = 0;
  std::chrono::steady_clock::time_point streak_started{};
  std::size_t streak_first = 0;  // bytes of the streak's first read
  bool batching = false;
  int watermark = 0;  // while batching; 1 after the timer asked for what has come
  std::uint64_t batching_generation = 0;
  asio::steady_timer quiet_timer;
  // The pace of the answer: bytes that arrived since `pace_from`.
  std::chrono::steady_clock::time_point pace_from{};
  std::size_t pace_bytes = 0;
  // The last read took all the space offered, so more is probably there.
  bool read_was_full = false;
  void start_batching();
  void end_batching();

  // Reports to the poller.
  std::mutex events_mutex;
  std::deque<Connection::Polled> events;
  bool terminal_delivered = false;
  // Every handle on the driver is gone: a poll still running ends at once.
  bool driver_dropped = false;
  std::atomic<bool> ended_in_order{false};
  // The poller waits here: an asio coroutine in the slot, or a Task's waker
  // (woken straight from the thread that reports, with no hop through the
  // io_context).
  detail::WaitSlot events_wait;
  platform::async::detail::Waker events_task;

  // The writer waits here for the last answers before it terminates.
  std::mutex drained_mutex;
  detail::WaitSlot drained_wait;

  void push_event(Connection::Polled event);
  // The next report for the poller, when there is one (or the poll is over).
  // Caller holds `events_mutex`.
  std::optional<Connection::Polled> take_event_locked();
  // Keeps a polling Task's waker unless a report is there already (false).
  bool park_poller(platform::async::detail::Waker waker);
  // Withdraws a kept waker (the polling Task was aborted).
  void unpark_poller();
  void wake_drained();
  // Ends the driver after a failure: the poller gets `error`, every waiting
  // or queued request sees its channel end.
  void fail(Error error);
  // Closes everything without a report (the driver was dropped).
  void abort();
  // Ends a poll parked on the events: nobody will read them any more, and
  // the parked poll would otherwise keep this state (and itself) alive.
  // Callable from any thread.
  void release_poller();
};

// Starts reading and writing on the serial executor (once). Called when
// start-up hands the connection over, so the first request leaves as soon
// as it is queued rather than once the owner's task first polls the driver:
// that poll is a thread hand-off on the way to every first answer.
void start_driving(const std::shared_ptr<ConnectionState>& self);

}  // namespace sqlwire::connection
