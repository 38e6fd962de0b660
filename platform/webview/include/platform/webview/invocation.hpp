#pragma once

// One call from the page: its command name, its JSON arguments as the page
// wrote them (numbers keep their exact text), and the reply handle that
// answers it exactly once. Channel messages sent before the answer reach the
// page before it.

#include <platform/json/value.hpp>
#include <platform/webview/error.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

// The prefix of a channel argument: "__CHANNEL__:" followed by its number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel number of an argument value such as "__CHANNEL__:7" (the JSON
// string's content, unquoted); nothing for any other text.
[[nodiscard]] std::optional<std::uint32_t> parse_channel_ref(std::string_view value) noexcept;

// Where the messages of one call go. The shell implements it; both methods
// are called from any thread, in the order the messages must arrive, and
// must not block.
class CallSink {
 public:
  virtual ~CallSink() = default;
  // Message number `index` (from 0) of channel `channel`.
  virtual void channel_message(std::uint32_t channel, std::uint64_t index, std::string message_json) = 0;
  // The final answer, a JSON envelope (see Reply).
  virtual void answer(std::string envelope_json) = 0;
};

// Answers one call. Move-only; thread-safe. The envelope the page receives is
// {"ok":true,"value":V} or {"ok":false,"error":E}, followed by "channels": an
// object from each channel number to the count of messages sent on it, so
// the page settles the call only after every message arrived.
class Reply {
 public:
  // `channels`: the channel numbers the call's arguments named; only they
  // may carry messages, and only until the answer.
  Reply(std::shared_ptr<CallSink> sink, std::vector<std::uint32_t> channels);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // A call dropped without an answer is rejected with "the command ended
  // without an answer", so the page's promise always settles.
  ~Reply();

  // Resolves the call with `value_json` (one JSON value; "null" for none).
  // Later answers are ignored; false when the call was already answered.
  bool resolve(std::string value_json);
  // Rejects the call with `error_json` (a JSON string holding the message, or
  // a serialised error record). False when already answered.
  bool reject(std::string error_json);
  // Rejects with `message` written as a JSON string.
  bool reject_message(std::string_view message);

  // Sends one message on channel `channel`. Fails with "channel <n> is not an
  // argument of this call" or "channel <n> is closed: the call was answered".
  std::expected<void, Error> send(std::uint32_t channel, std::string message_json);

  [[nodiscard]] bool answered() const;

 private:
  struct State;
  bool finish(bool ok, std::string json);
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  std::string args_json;  // always a JSON object; "{}" when the page sent none
  json::Value args;       // args_json parsed (numbers keep their exact text)
  Reply reply;
};

// A message from the page: "<token>\n<command name>\n<arguments JSON>".
struct InvocationMessage {
  std::string token;
  std::string name;
  std::string args_json;
};

// Splits a page message. Fails when a separator is missing, or the name is
// empty or longer than 256 bytes.
[[nodiscard]] std::expected<InvocationMessage, Error> split_invocation_message(std::string_view text);

// Checks `args_json` (empty means "{}") is one JSON object and collects the
// channel numbers its top-level string members name. Fails with "invalid
// arguments: <parser message>" or "invalid arguments: expected a JSON object".
struct CheckedArguments {
  std::string args_json;
  json::Value args;
  std::vector<std::uint32_t> channels;
};
[[nodiscard]] std::expected<CheckedArguments, Error> check_arguments(std::string args_json);

// `text` as one JSON string value, quoted and escaped; U+2028 and U+2029 are
// escaped too so the result is also a valid JavaScript string literal.
[[nodiscard]] std::string json_quote(std::string_view text);

}  // namespace platform::webview
