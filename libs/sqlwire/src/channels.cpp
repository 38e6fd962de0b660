#include "channels.hpp"

namespace sqlwire::detail {

platform::async::detail::Waker ResponseChannel::wake_receiver_locked(Resume how) {
  receiver_wait_.wake_locked(how);
  return std::move(receiver_task_);
}

ResponseChannel::SendResult ResponseChannel::try_send(codec::BackendMessages& batch) {
  platform::async::detail::Waker task;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return SendResult::Closed;
    if (queue_.size() >= kMaxUnread) return SendResult::Full;
    queue_.push_back(std::move(batch));
    // Only the driver sends, and it goes straight back to its socket: the
    // reader runs on this thread next rather than a sleeping one being woken
    // for every batch.
    task = wake_receiver_locked(Resume::continuation);
  }
  task.wake_as_continuation();
  return SendResult::Sent;
}

asio::awaitable<bool> ResponseChannel::wait_room() {
  return WaitSlot::park(weak_from_this(), mutex_, sender_wait_,
                        [this] { return receiver_gone_ || queue_.size() < kMaxUnread; });
}

void ResponseChannel::close_sender() {
  platform::async::detail::Waker task;
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    task = wake_receiver_locked(Resume::post);
    // A driver waiting for room is released as well.
    sender_wait_.wake_locked();
  }
  task.wake();
}

std::variant<codec::BackendMessages, ResponseChannel::Empty, ResponseChannel::Ended> ResponseChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    codec::BackendMessages batch = std::move(queue_.front());
    queue_.pop_front();
    // Posted, never a continuation: the reader goes on with the batch, and
    // the driver must not wait behind that work to read the socket again.
    sender_wait_.wake_locked(Resume::post);
    return batch;
  }
  if (sender_gone_) return Ended{};
  return Empty{};
}

asio::awaitable<bool> ResponseChannel::wait_batch() {
  return WaitSlot::park(weak_from_this(), mutex_, receiver_wait_, [this] { return sender_gone_ || !queue_.empty(); });
}

bool ResponseChannel::park_task(platform::async::detail::Waker waker) {
  std::lock_guard lock(mutex_);
  if (sender_gone_ || !queue_.empty()) return false;
  receiver_task_ = std::move(waker);
  return true;
}

void ResponseChannel::unpark_task() {
  platform::async::detail::Waker dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(receiver_task_);
}

bool ResponseChannel::batch_ready() {
  std::lock_guard lock(mutex_);
  return sender_gone_ || !queue_.empty();
}

void ResponseChannel::close_receiver() {
  std::deque<codec::BackendMessages> dropped;
  platform::async::detail::Waker task;
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
  task = std::move(receiver_task_);
  sender_wait_.wake_locked();
}

bool RequestQueue::send(Request& request) {
  std::unique_ptr<Parked> writer;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(request));
    writer = wait_.take_locked();
  }
  // The driver takes the request on this thread when it is idle: its write
  // then leaves from here, with no thread woken for it first.
  if (writer) writer->complete(true, Resume::here);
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
