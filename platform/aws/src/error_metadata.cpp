/*
 * Looks up service error details by key and condenses the optional code and message into one line
 * of text, with a fixed fallback when neither is set.
 */
#include "platform/aws/error_metadata.hpp"

namespace platform::aws {

// The pointer aims into extras, so it dangles once that entry is erased.
const std::string* ErrorMetadata::extra(const std::string& key) const {
  auto it = extras.find(key);
  return it == extras.end() ? nullptr : &it->second;
}

std::optional<std::string> ErrorMetadata::request_id() const {
  if (const std::string* id = extra("aws_request_id")) return *id;
  return std::nullopt;
}

std::string ErrorMetadata::display_text() const {
  if (code && message) return *code + ": " + *message;
  if (code) return *code;
  if (message) return *message;
  return "service error";
}

}  // namespace platform::aws
