/*
 * Builds failed replies, whose message is encoded as JSON text, and the message for a command name
 * that was not found.
 */
#include "corvabel_lib/ipc/invocation.hpp"

#include <platform/base/utf.hpp>

namespace corvabel_lib::ipc {

CommandReply CommandReply::failure(std::string_view message) { return {false, platform::json::to_json_text(message)}; }

std::string command_not_found(std::string_view command) {
  std::string message = "Command ";
  message += platform::base::echo_text(command);
  message += " not found";
  return message;
}

}  // namespace corvabel_lib::ipc
