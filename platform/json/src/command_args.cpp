/*
 * Builds the error texts for a command's arguments; a missing key becomes the reason inside the
 * general invalid-args message, so that text names the command twice.
 */
#include <platform/json/command_args.hpp>

namespace platform::json {

std::string CommandArgs::invalid_args(std::string_view key, std::string_view reason) const {
  std::string m = "invalid args `";
  m += key;
  m += "` for command `";
  m += command_;
  m += "`: ";
  m += reason;
  return m;
}

std::string CommandArgs::missing_key(std::string_view key) const {
  std::string reason = "command ";
  reason += command_;
  reason += " missing required key ";
  reason += key;
  return invalid_args(key, reason);
}

}  // namespace platform::json
