#pragma once

// The managed-state registry: one shared value per type, found by type.
// Registering a type that is already registered keeps the first value and
// discards the new one, so concurrent first uses settle on one instance.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvabel_lib::host {

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Stores `value` unless a value of type T is registered; true when stored.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }

  // The registered value of type T, or null (the optional lookup).
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  // The registered value of type T. Looking up a type that is never
  // registered is a programming error: the process stops with a message.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) missing(typeid(T).name());
    return value;
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> find(std::type_index type) const;
  [[noreturn]] static void missing(const char* type_name);

  mutable std::mutex mutex_;  // guards values_; held only to look up or insert
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace corvabel_lib::host
