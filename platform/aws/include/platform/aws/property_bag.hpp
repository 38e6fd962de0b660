#pragma once

#include <any>
#include <map>
#include <string>
#include <typeindex>

namespace platform::aws {

// Typed values kept for one call across all its attempts. The bag is
// destroyed when the call ends or is abandoned, so a value's destructor is
// the place to notice an abandoned call.
class PropertyBag {
 public:
  PropertyBag() = default;
  PropertyBag(const PropertyBag&) = delete;
  PropertyBag& operator=(const PropertyBag&) = delete;
  ~PropertyBag() { clear(); }

  template <class T>
  T* get() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // Stores `value`, replacing an earlier value of the same type.
  template <class T>
  void insert(T value) {
    values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  void remove() {
    values_.erase(std::type_index(typeid(T)));
  }
  // Destroys the values (in no particular order).
  void clear() { values_.clear(); }

 private:
  std::map<std::type_index, std::any> values_;
};

// The operation a call runs, kept in every call's bag.
struct OperationMetadata {
  std::string operation;  // "GetItem"
  std::string service;    // the service's name as the API models it: "DynamoDB", "STS", "SSO", "SSO OIDC"
};

}  // namespace platform::aws
