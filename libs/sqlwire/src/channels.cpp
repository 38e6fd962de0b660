#include "channels.hpp"

namespace sqlwire::detail {

ResponseChannel::SendResult ResponseChannel::try_send(codec::BackendMessages& batch) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return SendResult::Closed;
  if (queue_.size() >= kMaxUnread) return SendResult::Full;
  queue_.push_back(std::move(batch));
  receiver_wait_.wake_locked();
  return SendResult::Sent;
}

asio::awaitable<bool> ResponseChannel::wait_room() {
  return WaitSlot::park(weak_from_this(), mutex_, sender_wait_,
                        [this] { return receiver_gone_ || queue_.size() < kMaxUnread; });
}

void ResponseChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  receiver_wait_.wake_locked();
  // A driver waiting for room is released as well.
  sender_wait_.wake_locked();
}

std::variant<codec::BackendMessages, ResponseChannel::Empty, ResponseChannel::Ended> ResponseChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    codec::BackendMessages batch = std::move(queue_.front());
    queue_.pop_front();
    sender_wait_.wake_locked();
    return batch;
  }
  if (sender_gone_) return Ended{};
  return Empty{};
}

asio::awaitable<bool> ResponseChannel::wait_batch() {
  return WaitSlot::park(weak_from_this(), mutex_, receiver_wait_, [this] { return sender_gone_ || !queue_.empty(); });
}

void ResponseChannel::close_receiver() {
  std::deque<codec::BackendMessages> dropped;
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
  sender_wait_.wake_locked();
}

bool RequestQueue::send(Request& request) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  queue_.push_back(std::move(request));
  wait_.wake_locked();
  return true;
}

void RequestQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void RequestQueue::drop_sender() {
  std::lock_guard lock(mutex_);
  if (--senders_ == 0) wait_.wake_locked();
}

bool RequestQueue::receiver_closed() {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

std::variant<Request, RequestQueue::Empty, RequestQueue::Ended> RequestQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    Request r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (senders_ == 0 || receiver_gone_) return Ended{};
  return Empty{};
}

asio::awaitable<bool> RequestQueue::wait() {
  return WaitSlot::park(weak_from_this(), mutex_, wait_,
                        [this] { return !queue_.empty() || senders_ == 0 || receiver_gone_; });
}

void RequestQueue::close_receiver() {
  std::deque<Request> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
    wait_.wake_locked();
  }
  // The dropped requests close their response channels outside our lock.
}

}  // namespace sqlwire::detail
