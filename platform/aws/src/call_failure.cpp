/*
 * Builds the error value of a failed AWS call and reads it back. Every factory fixes one failure
 * case and stores just what that case has: a cause, a raw reply, both, or neither for a timeout.
 * The typed accessors check the case before they cast the stored cause, so case and cause type
 * must be set together. The error code and message come through those accessors and are empty
 * unless the service itself answered with an error.
 */
#include "platform/aws/call_failure.hpp"

#include <fmt/format.h>

namespace platform::aws {

CallFailure CallFailure::construction(std::string service, std::string operation, ChainErrorPtr cause) {
  CallFailure f(FailureCase::construction, std::move(service), std::move(operation));
  f.source_ = std::move(cause);
  return f;
}

CallFailure CallFailure::timeout(std::string service, std::string operation) {
  return CallFailure(FailureCase::timeout, std::move(service), std::move(operation));
}

CallFailure CallFailure::dispatch(std::string service, std::string operation, ConnectorErrorKind kind,
                                  std::string text) {
  CallFailure f(FailureCase::dispatch, std::move(service), std::move(operation));
  f.source_ = std::make_shared<ConnectorError>(kind, std::move(text));
  return f;
}

CallFailure CallFailure::cancelled(std::string service, std::string operation) {
  // A cancelled call is a dispatch failure of kind user, so connector_error() finds a cause; only
  // the flag tells it from other user failures.
  CallFailure f = dispatch(std::move(service), std::move(operation), ConnectorErrorKind::user, "call cancelled");
  f.cancelled_ = true;
  return f;
}

CallFailure CallFailure::response(std::string service, std::string operation, HttpResponse raw, ChainErrorPtr cause) {
  CallFailure f(FailureCase::response, std::move(service), std::move(operation));
  f.raw_ = std::make_shared<HttpResponse>(std::move(raw));
  f.source_ = std::move(cause);
  return f;
}

CallFailure CallFailure::service_error(HttpResponse raw, ServiceError error) {
  // The names are copied out of the error, which is moved away two lines below, so the caller must
  // have filled them in before.
  CallFailure f(FailureCase::service, error.service, error.operation);
  f.raw_ = std::make_shared<HttpResponse>(std::move(raw));
  f.source_ = std::make_shared<ServiceError>(std::move(error));
  return f;
}

const ConnectorError* CallFailure::connector_error() const {
  // The cast also gives null when no cause is stored, so callers have one check for both
  // situations.
  return case_ == FailureCase::dispatch ? dynamic_cast<const ConnectorError*>(source_.get()) : nullptr;
}

const ServiceError* CallFailure::service_error() const {
  return case_ == FailureCase::service ? dynamic_cast<const ServiceError*>(source_.get()) : nullptr;
}

std::optional<std::string> CallFailure::code() const {
  if (const ServiceError* e = service_error()) return e->code;
  return std::nullopt;
}

std::optional<std::string> CallFailure::message() const {
  if (const ServiceError* e = service_error()) return e->message;
  return std::nullopt;
}

std::optional<std::string> CallFailure::request_id() const {
  if (const ServiceError* e = service_error())
    if (auto id = e->request_id()) return id;
  // Reached when there is no service error or its own id is absent; an unreadable reply can thus
  // still report an id.
  if (raw_) return raw_->aws_request_id();
  return std::nullopt;
}

std::string CallFailure::display_text() const {
  switch (case_) {
    case FailureCase::construction:
      return "failed to construct request";
    case FailureCase::timeout:
      return "request has timed out";
    case FailureCase::dispatch:
      return "dispatch failure";
    case FailureCase::response:
      return "response error";
    case FailureCase::service:
      return "service error";
  }
  return "service error";
}

std::string CallFailure::debug_text() const {
  std::string out = fmt::format("{} ({} {})", display_text(), service_, operation_);
  // With a raw reply of status 404 the text reads like "service error (svc op) status 404", then
  // code, request id and cause where present.
  if (raw_) out += fmt::format(" status {}", raw_->status);
  if (auto c = code()) out += " code " + *c;
  if (auto id = request_id()) out += " request id " + *id;
  if (source_) out += ": " + source_->display_text();
  return out;
}

}  // namespace platform::aws
