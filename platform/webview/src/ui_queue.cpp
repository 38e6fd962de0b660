#include "platform/webview/ui_queue.hpp"

#include <glib.h>

#include <utility>

namespace platform::webview {

std::shared_ptr<UiQueue> UiQueue::create(GMainContext* context) {
  return std::shared_ptr<UiQueue>(new UiQueue(context));
}

UiQueue::UiQueue(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}

UiQueue::~UiQueue() { g_main_context_unref(context_); }

bool UiQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    pending_.push_back(std::move(task));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (schedule) {
    // The scheduled drain keeps the queue alive until it has run.
    // An attached idle source, not g_main_context_invoke: invoke would run a
    // post made on the loop thread at once, ahead of the tasks queued before it.
    auto* keep = new std::shared_ptr<UiQueue>(shared_from_this());
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &UiQueue::drain, keep,
                          [](gpointer data) { delete static_cast<std::shared_ptr<UiQueue>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
  }
  // `dropped` is destroyed here, outside the lock: a task's captures may post.
}

int UiQueue::drain(void* data) {
  (*static_cast<std::shared_ptr<UiQueue>*>(data))->run_pending();
  return G_SOURCE_REMOVE;
}

void UiQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    drain_scheduled_ = false;
  }
  // Tasks posted while this batch runs go into a new batch behind it, so the
  // order of posting is kept across batches.
  for (auto& task : batch) task();
}

}  // namespace platform::webview
