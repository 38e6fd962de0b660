// The request channel (unbounded, many senders, one receiver: the driver)
// and the per-request response channel (bounded, one sender: the driver,
// one receiver: the request's Responses).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "codec.hpp"
#include "platform/async/detail/waiter.hpp"
#include "wait_slot.hpp"

namespace sqlwire::detail {

class ResponseChannel : public std::enable_shared_from_this<ResponseChannel> {
 public:
  enum class SendResult { Sent, Full, Closed };
  // Room while at most one sent batch is unread.
  static constexpr std::size_t kMaxUnread = 2;

  SendResult try_send(codec::BackendMessages& batch);
  // Until there is room or the receiver has gone.
  asio::awaitable<bool> wait_room();
  void close_sender();

  struct Ended {};
  struct Empty {};
  std::variant<codec::BackendMessages, Empty, Ended> try_receive();
  // Until a batch is there or the sender has gone.
  asio::awaitable<bool> wait_batch();
  // The same for a Task: false when a batch is there or the sender has gone
  // already; otherwise `waker` is kept and woken once either happens. One
  // receiver, so a later call replaces the waker.
  bool park_task(platform::async::detail::Waker waker);
  // Withdraws a kept waker (the waiting Task was aborted).
  void unpark_task();
  // True when a batch is there or the sender has gone.
  bool batch_ready();
  void close_receiver();

 private:
  // Both kinds of receiver wait, woken together. Caller holds the mutex;
  // returns the Task's waker, to be woken once the mutex is released.
  platform::async::detail::Waker wake_receiver_locked(Resume how);
  std::mutex mutex_;
  std::deque<codec::BackendMessages> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  WaitSlot receiver_wait_;
  platform::async::detail::Waker receiver_task_;
  WaitSlot sender_wait_;
};

// The driver's end of one request's response channel; closes it when dropped.
class ResponseSender {
 public:
  explicit ResponseSender(std::shared_ptr<ResponseChannel> channel, bool notices_in_band = false)
      : channel_(std::move(channel)), notices_in_band_(notices_in_band) {}
  ResponseSender(ResponseSender&&) noexcept = default;
  ResponseSender& operator=(ResponseSender&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::move(other.channel_);
      notices_in_band_ = other.notices_in_band_;
    }
    return *this;
  }
  ~ResponseSender() { reset(); }
  const std::shared_ptr<ResponseChannel>& channel() const { return channel_; }
  // The request's reader takes the notices sent while it is answered, in
  // their place among its messages (not the driver's poller).
  bool notices_in_band() const { return notices_in_band_; }

 private:
  void reset() {
    if (channel_) channel_->close_sender();
    channel_.reset();
  }
  std::shared_ptr<ResponseChannel> channel_;
  bool notices_in_band_ = false;
};

// A request without a response channel continues the request being
// answered: its messages are written in queue order, and what the server
// answers to them ends up in that request's batch.
struct Request {
  codec::FrontendMessage messages;
  ResponseSender response{nullptr};
};

class RequestQueue : public std::enable_shared_from_this<RequestQueue> {
 public:
  // False when the receiver has gone; the request is dropped.
  bool send(Request& request);
  void add_sender();
  void drop_sender();
  bool receiver_closed();

  struct Ended {};
  struct Empty {};
  std::variant<Request, Empty, Ended> try_receive();
  asio::awaitable<bool> wait();
  // Drops every queued request, so their clients see the connection closed.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<Request> queue_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  WaitSlot wait_;
};

// A client's handle on the request channel; the channel ends when the last
// one goes.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  RequestSender(const RequestSender& other) : queue_(other.queue_) { queue_->add_sender(); }
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender() { queue_->drop_sender(); }
  bool send(Request& request) const { return queue_->send(request); }
  bool is_closed() const { return queue_->receiver_closed(); }

 private:
  std::shared_ptr<RequestQueue> queue_;
};

}  // namespace sqlwire::detail
