/*
 * Gives a command body access to the arguments of one IPC call, held either as a JSON value or as
 * a bytes payload. Lookups by key work on the JSON form. For bytes, find() yields null and args()
 * falls back to an empty value, so channel() asks refuse_bytes() first and then parses the
 * channel's ID from the string it finds.
 */
#include "corvabel_lib/ipc/command_call.hpp"

#include <charconv>

#include <platform/json/reader.hpp>

namespace corvabel_lib::ipc {

void Channel::send_json(std::string json) const {
  // Without a send function the message is dropped silently.
  if (send_) send_(id_, std::move(json));
}

CommandCall::CommandCall(host::AppHandle app, std::string command, Arguments arguments, ChannelFn channel)
    : app_(std::move(app)),
      command_(std::move(command)),
      arguments_(std::move(arguments)),
      channel_(std::move(channel)) {}

platform::json::CommandArgs CommandCall::args() const noexcept {
  static const platform::json::Value kNoArguments;
  const auto* value = std::get_if<platform::json::Value>(&arguments_);
  return platform::json::CommandArgs(command_, value != nullptr ? *value : kNoArguments);
}

const platform::json::Value* CommandCall::find(std::string_view key) const noexcept {
  const auto* value = std::get_if<platform::json::Value>(&arguments_);
  return value != nullptr ? value->find(key) : nullptr;
}

std::optional<std::string> CommandCall::refuse_bytes(std::string_view key) const {
  if (!std::holds_alternative<RawBody>(arguments_)) return std::nullopt;
  std::string reason = "command ";
  reason += command_;
  reason += " expected a value for key ";
  reason += key;
  reason += " but the IPC call used a bytes payload";
  return args().invalid_args(key, reason);
}

std::expected<Channel, std::string> CommandCall::channel(std::string_view key) const {
  // Has to come before find(), which gives null for a bytes payload too and would make this read
  // as a missing key.
  if (auto refused = refuse_bytes(key)) return std::unexpected(std::move(*refused));
  const platform::json::Value* found = find(key);
  if (found == nullptr) return std::unexpected(args().missing_key(key));
  const auto refuse = [&]() {
    // The value itself is not echoed: only its kind.
    std::string reason = "invalid channel value `";
    reason += platform::json::describe(*found);
    reason += "`, expected a string in the `";
    reason += kChannelPrefix;
    reason += "ID` format";
    return std::unexpected(args().invalid_args(key, reason));
  };
  const std::string* text = found->if_string();
  if (text == nullptr || !text->starts_with(kChannelPrefix)) return refuse();
  std::string_view digits = std::string_view(*text).substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // check is what refuses "12x". An empty ID, a sign and a number above 64 bits are refused as
  // well.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return refuse();
  return Channel(id, channel_);
}

}  // namespace corvabel_lib::ipc
