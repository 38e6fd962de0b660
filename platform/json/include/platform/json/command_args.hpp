#pragma once

// Reading the arguments object of an IPC command, with the desktop shell's
// refusal texts:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason is "command {command} missing required key {key}" for an
// absent required argument, else the typed reader's message. An optional
// argument that is absent or null is empty.
//
//   json::CommandArgs args("get_aws_login_status", arguments);
//   auto flow_id = args.required<std::string>("flowId");        // expected<std::string, std::string>
//   auto columns = args.optional<std::vector<std::string>>("columns");
//   if (!flow_id) return reply_error(flow_id.error());

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

class CommandArgs {
 public:
  // `arguments` should be the call's object; anything else has no keys.
  CommandArgs(std::string_view command, const Value& arguments) noexcept : command_(command), arguments_(arguments) {}

  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    const Value* v = arguments_.find(key);
    if (v == nullptr) return std::unexpected(missing_key(key));
    auto out = read<T>(*v);
    if (!out) return std::unexpected(invalid_args(key, out.error().message));
    return std::move(*out);
  }

  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const Value* v = arguments_.find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto out = read<T>(*v);
    if (!out) return std::unexpected(invalid_args(key, out.error().message));
    return std::optional<T>(std::move(*out));
  }

  // "invalid args `{key}` for command `{command}`: {reason}".
  [[nodiscard]] std::string invalid_args(std::string_view key, std::string_view reason) const;
  // The refusal of an absent required key.
  [[nodiscard]] std::string missing_key(std::string_view key) const;

 private:
  std::string_view command_;
  const Value& arguments_;
};

}  // namespace platform::json
