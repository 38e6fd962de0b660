#pragma once

// One call of the front end as the dispatcher receives it, and its answer.
//
// The desktop shell (or the headless runner) builds an Invocation per call:
// the command name, the arguments (a JSON object, or a raw byte body), the
// reply callback and the channel callback. The reply callback is called
// exactly once for a matched command, from the IPC thread or a runtime worker
// thread (never the window's thread): the shell queues the answer to its own
// loop. The channel callback may be called any number of times before the
// reply, from any thread, for the commands that take a channel argument.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_lib::ipc {

// The answer: `json` resolves the call when `ok`, else rejects it. A failure
// is a JSON string holding the message, or an error object where the
// command's feature defines one.
struct CommandReply {
  bool ok = true;
  std::string json = "null";

  // A unit result: null.
  [[nodiscard]] static CommandReply unit() { return {}; }
  [[nodiscard]] static CommandReply success_json(std::string json_text) { return {true, std::move(json_text)}; }
  template <class T>
  [[nodiscard]] static CommandReply success(const T& value) {
    return {true, platform::json::to_json_text(value)};
  }
  // The message as a JSON string.
  [[nodiscard]] static CommandReply failure(std::string_view message);
  // An error record already written as JSON.
  [[nodiscard]] static CommandReply failure_json(std::string json_text) { return {false, std::move(json_text)}; }

  friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

struct RawBody {
  std::vector<std::uint8_t> bytes;
};
using Arguments = std::variant<platform::json::Value, RawBody>;

using ReplyFn = std::function<void(CommandReply)>;
// Sends one message (compact JSON) on the front end's channel `channel_id`.
using ChannelFn = std::function<void(std::uint64_t channel_id, std::string json)>;

struct Invocation {
  std::string command;
  Arguments arguments = platform::json::Value(platform::json::Object{});
  ReplyFn reply;
  ChannelFn channel;  // may be empty when the caller has no channels
};

// "Command {} not found": the shell's rejection of a name that is no command
// (a name longer than 200 characters is cut, see platform::base::echo_text).
[[nodiscard]] std::string command_not_found(std::string_view command);

}  // namespace corvabel_lib::ipc
