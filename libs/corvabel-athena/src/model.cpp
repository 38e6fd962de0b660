/*
 * Builds the error value that Athena calls return, either from a plain code and text or around an
 * AWS error, with JSON details that can be added afterwards.
 */
#include "corvabel/athena/model.hpp"

#include <chrono>

namespace corvabel::athena::model {

AthenaError AthenaError::make(std::string code, std::string message) {
  return AthenaError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::chrono::steady_clock::now()};
}

AthenaError AthenaError::service(aws_tracing::AwsError error) {
  // Code and text are copied out before error itself is moved into the result; without an AWS
  // code, WEXL_AWS stands in.
  std::string code = error.aws_error_code ? *error.aws_error_code : std::string("WEXL_AWS");
  std::string message = error.user_message;
  return AthenaError{std::move(code), std::move(message), std::move(error), std::nullopt,
                     std::chrono::steady_clock::now()};
}

AthenaError AthenaError::with_query_execution_id(AthenaError error, std::string_view id) {
  platform::json::Object details;
  details.add("queryExecutionId", platform::json::Value(std::string(id)));
  // Replaces details already present instead of merging with them.
  error.details = platform::json::Value(std::move(details));
  return error;
}

}  // namespace corvabel::athena::model
