#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/aws/error_chain.hpp"
#include "platform/aws/http_response.hpp"
#include "platform/aws/service_error.hpp"

namespace platform::aws {

// The five ways an AWS call fails, in this order.
enum class FailureCase { construction, timeout, dispatch, response, service };

// The kind of a connection-layer failure behind a dispatch failure.
enum class ConnectorErrorKind { timeout, user, io, other };

// The connection layer's error: its kind and a text (never a secret).
class ConnectorError final : public ChainError {
 public:
  ConnectorError(ConnectorErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ConnectorErrorKind kind() const { return kind_; }
  std::string display_text() const override { return text_; }

 private:
  ConnectorErrorKind kind_;
  std::string text_;
};

// The failure of one AWS call, tagged with its service and operation. It is
// the outermost error of its chain; its display texts are fixed per case:
// "failed to construct request", "request has timed out", "dispatch failure",
// "response error", "service error".
class CallFailure final : public ChainError {
 public:
  static CallFailure construction(std::string service, std::string operation, ChainErrorPtr cause);
  static CallFailure timeout(std::string service, std::string operation);
  static CallFailure dispatch(std::string service, std::string operation, ConnectorErrorKind kind, std::string text);
  static CallFailure response(std::string service, std::string operation, HttpResponse raw,
                              ChainErrorPtr cause = nullptr);
  static CallFailure service_error(HttpResponse raw, ServiceError error);
  // A call given up because its caller cancelled it: a dispatch failure of
  // kind `user` that `cancelled()` recognises. Callers that race a call
  // against their own end never see it.
  static CallFailure cancelled(std::string service, std::string operation);

  FailureCase failure_case() const { return case_; }
  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  bool cancelled() const { return cancelled_; }

  // Dispatch failure: the connection error; otherwise null.
  const ConnectorError* connector_error() const;
  // Response and service errors: the raw response; otherwise null.
  const HttpResponse* raw_response() const { return raw_ ? raw_.get() : nullptr; }
  // Service error: the typed error; otherwise null.
  const ServiceError* service_error() const;

  // The error code of a service error, else none; the service's message; the
  // request id from the error or the response headers.
  std::optional<std::string> code() const;
  std::optional<std::string> message() const;
  std::optional<std::string> request_id() const;

  std::string display_text() const override;
  const ChainError* source() const override { return source_.get(); }
  // One line for logs: case, service, operation, status, code, request id.
  std::string debug_text() const;

 private:
  CallFailure(FailureCase c, std::string service, std::string operation)
      : case_(c), service_(std::move(service)), operation_(std::move(operation)) {}

  FailureCase case_;
  std::string service_;
  std::string operation_;
  bool cancelled_ = false;
  std::shared_ptr<const HttpResponse> raw_;
  ChainErrorPtr source_;
};

}  // namespace platform::aws
