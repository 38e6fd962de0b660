#pragma once

// Work handed from any thread to the thread that runs a GLib main context,
// run there in the order it was posted. Posting never waits for that thread:
// it appends under a short lock and, when the queue was empty, attaches one
// idle source that drains it. A post from the loop thread itself also waits
// its turn.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

struct _GMainContext;

namespace platform::webview {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // `context` is referenced for the queue's life; nullptr means the default context.
  [[nodiscard]] static std::shared_ptr<UiQueue> create(_GMainContext* context);
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Queues `task`; false (and `task` dropped) once the queue is closed.
  bool post(std::function<void()> task);

  // Refuses later posts and drops what has not run yet. Safe from any thread.
  void close();

 private:
  explicit UiQueue(_GMainContext* context);
  static int drain(void* self);
  void run_pending();

  _GMainContext* context_;
  std::mutex mutex_;  // guards the two members below; never held while a task runs
  std::deque<std::function<void()>> pending_;
  bool closed_ = false;
  bool drain_scheduled_ = false;
};

}  // namespace platform::webview
