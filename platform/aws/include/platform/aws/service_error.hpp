#pragma once

#include <string>

#include "platform/aws/error_metadata.hpp"

namespace platform::aws {

// The error reply of one operation (the "typed service error"): its
// metadata tagged with the service
// ("dynamodb", "sts", "sso", "ssoOidc", ...) and the operation name exactly
// as the API spells it ("Query", "AssumeRole"), so that a chain can tell
// which operation's error it holds.
class ServiceError final : public ErrorMetadata {
 public:
  std::string service;
  std::string operation;

  // True when the code is `error_code`, an exception name such as
  // "ResourceNotFoundException" or "AccessDenied". A ServiceError is also an
  // ErrorMetadata: test for ServiceError first when both matter.
  bool is(const std::string& error_code) const { return code && *code == error_code; }
};

}  // namespace platform::aws
