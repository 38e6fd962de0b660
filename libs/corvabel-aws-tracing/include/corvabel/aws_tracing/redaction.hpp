#pragma once

// The one redaction rule for request summaries, logs and call records: the
// value of every member whose key names something secret becomes "[redacted]",
// at any depth.

#include <string_view>

#include <platform/json/value.hpp>

namespace corvabel::aws_tracing {

inline constexpr std::string_view kRedacted = "[redacted]";

// The key reduced to its ASCII letters and digits, lower-cased, contains one of
// the sensitive words ("token", "secret", "credential", ...) or equals one of
// the sensitive whole keys ("variables", "state", "items", "code", "item").
[[nodiscard]] bool is_sensitive_key(std::string_view key);

// A copy with the value of every sensitive key replaced by "[redacted]"; keys
// and their order stay; the value of a sensitive key is never looked into.
[[nodiscard]] platform::json::Value redact_sensitive_json(platform::json::Value value);

}  // namespace corvabel::aws_tracing
