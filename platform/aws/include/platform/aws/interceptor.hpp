#pragma once

#include <memory>
#include <string_view>
#include <typeinfo>

#include "platform/aws/call_failure.hpp"
#include "platform/aws/http_response.hpp"
#include "platform/aws/property_bag.hpp"

namespace platform::aws {

// The typed request of a call, for interceptors that read its members.
class TypedInput {
 public:
  template <class T>
  explicit TypedInput(const T& request) : ptr_(&request), type_(&typeid(T)) {}
  // The request when it is of type T, else null.
  template <class T>
  const T* as() const {
    return *type_ == typeid(T) ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  const void* ptr_;
  const std::type_info* type_;
};

// Hooks into every call of a client. A hook observes only: it cannot fail,
// delay or change the call, and it runs on the task that drives the call.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::string_view name() const = 0;

  // Once per call, before the request is serialised.
  virtual void read_before_serialization(const TypedInput& /*request*/, PropertyBag& /*bag*/) {}
  // Before every transmission (each attempt).
  virtual void read_before_attempt(PropertyBag& /*bag*/) {}
  // Once per call after its last attempt: `failure` is null on success;
  // `last_response` is the last HTTP response, if any arrived. Not called
  // for a call abandoned by its caller: the bag's destruction tells that.
  virtual void read_after_execution(const CallFailure* /*failure*/, const HttpResponse* /*last_response*/,
                                    PropertyBag& /*bag*/) {}
};

using InterceptorPtr = std::shared_ptr<Interceptor>;

}  // namespace platform::aws
