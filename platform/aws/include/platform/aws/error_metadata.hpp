#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/aws/error_chain.hpp"

namespace platform::aws {

// What an AWS error reply says: code, message and extra entries (the request
// id under "aws_request_id"). It is also an error of a chain in its own right.
class ErrorMetadata : public ChainError {
 public:
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::map<std::string, std::string> extras;

  const std::string* extra(const std::string& key) const;
  std::optional<std::string> request_id() const;

  // "{code}: {message}", or whichever of the two is present, or "service error".
  std::string display_text() const override;
};

}  // namespace platform::aws
