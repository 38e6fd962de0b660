// A list of objects that register themselves with a service of their
// execution context while they live, so that the service can reach every
// one when the context shuts down. The objects link themselves in (they
// derive from ListHook); the list has its own mutex, a leaf lock.
#pragma once

#include <mutex>

#include <asio/execution_context.hpp>

namespace sqlwire::detail {

template <class T>
class LockedList;

template <class T>
class ListHook {
 private:
  friend class LockedList<T>;
  T* list_prev_ = nullptr;  // under the list's mutex
  T* list_next_ = nullptr;
};

template <class T>
class LockedList {
 public:
  void add(T& item) {
    ListHook<T>& hook = item;
    std::lock_guard lock(mutex_);
    hook.list_prev_ = nullptr;
    hook.list_next_ = head_;
    if (head_) static_cast<ListHook<T>&>(*head_).list_prev_ = &item;
    head_ = &item;
  }

  void remove(T& item) noexcept {
    ListHook<T>& hook = item;
    std::lock_guard lock(mutex_);
    if (hook.list_prev_) {
      static_cast<ListHook<T>&>(*hook.list_prev_).list_next_ = hook.list_next_;
    } else if (head_ == &item) {
      head_ = hook.list_next_;
    }
    if (hook.list_next_) static_cast<ListHook<T>&>(*hook.list_next_).list_prev_ = hook.list_prev_;
    hook.list_prev_ = hook.list_next_ = nullptr;
  }

  // Calls `f` on every item under the lock. An item being removed waits for
  // the lock, so it is whole while `f` sees it; `f` must destroy none.
  template <class F>
  void for_each_locked(F f) {
    std::lock_guard lock(mutex_);
    for (T* p = head_; p != nullptr; p = static_cast<ListHook<T>&>(*p).list_next_) f(*p);
  }

 private:
  std::mutex mutex_;
  T* head_ = nullptr;
};

// A service of an execution context holding the list of its `T`s. The final
// class names its own id and what its shutdown does with the list.
template <class T>
class ListService : public asio::execution_context::service {
 public:
  explicit ListService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(T& item) { items_.add(item); }
  void remove(T& item) noexcept { items_.remove(item); }

 protected:
  LockedList<T> items_;
};

}  // namespace sqlwire::detail
