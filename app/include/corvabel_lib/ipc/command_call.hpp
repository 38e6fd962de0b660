#pragma once

// What a command body sees of its invocation: the application, its name, and
// its arguments read one by one with the shell's refusal texts:
//   "invalid args `{key}` for command `{command}`: {reason}"
// with the reason "command {command} missing required key {key}" for an
// absent required key, the typed reader's text for a value of the wrong form
// (it names the JSON kind, not the value; an unknown enumeration name is
// quoted back, cut to 200 characters: "unknown variant `{}`, expected ..."),
// and for a byte body "command {} expected a value for key {} but the IPC
// call used a bytes payload". An absent optional argument and a JSON null
// are the same.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/command_args.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::ipc {

// A channel bound to the pending call: messages reach the front end before
// the final reply.
class Channel {
 public:
  Channel(std::uint64_t id, ChannelFn send) : id_(id), send_(std::move(send)) {}
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  void send_json(std::string json) const;
  template <class T>
  void send(const T& message) const {
    send_json(platform::json::to_json_text(message));
  }

 private:
  std::uint64_t id_;
  ChannelFn send_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class CommandCall {
 public:
  CommandCall(host::AppHandle app, std::string command, Arguments arguments, ChannelFn channel);

  [[nodiscard]] const host::AppHandle& app() const noexcept { return app_; }
  [[nodiscard]] std::string_view command() const noexcept { return command_; }

  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    if (auto refused = refuse_bytes(key)) return std::unexpected(std::move(*refused));
    const platform::json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(args().missing_key(key));
    auto out = platform::json::read<T>(*value);
    if (!out) return std::unexpected(args().invalid_args(key, out.error().message));
    return std::move(*out);
  }

  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (auto refused = refuse_bytes(key)) return std::unexpected(std::move(*refused));
    const platform::json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto out = platform::json::read<T>(*value);
    if (!out) return std::unexpected(args().invalid_args(key, out.error().message));
    return std::optional<T>(std::move(*out));
  }

  // A channel argument: the string "__CHANNEL__:" followed by the channel's
  // number; anything else is refused with "invalid channel value `{kind}`,
  // expected a string in the `__CHANNEL__:ID` format" (the kind, not the value).
  [[nodiscard]] std::expected<Channel, std::string> channel(std::string_view key) const;

 private:
  [[nodiscard]] platform::json::CommandArgs args() const noexcept;
  [[nodiscard]] const platform::json::Value* find(std::string_view key) const noexcept;
  [[nodiscard]] std::optional<std::string> refuse_bytes(std::string_view key) const;

  host::AppHandle app_;
  std::string command_;
  Arguments arguments_;
  ChannelFn channel_;
};

}  // namespace corvabel_lib::ipc
