#include "platform/webview/invocation.hpp"

#include <platform/json/parser.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace platform::webview {

std::optional<std::uint32_t> parse_channel_ref(std::string_view value) noexcept {
  if (!value.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = value.substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

struct Reply::State {
  std::mutex mutex;  // guards everything below; the sink is called under it to keep the order
  std::shared_ptr<CallSink> sink;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> channels;  // number, messages sent
  bool answered = false;
};

Reply::Reply(std::shared_ptr<CallSink> sink, std::vector<std::uint32_t> channels) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  for (const auto id : channels) {
    const bool seen = std::any_of(state_->channels.begin(), state_->channels.end(),
                                  [id](const auto& entry) { return entry.first == id; });
    if (!seen) state_->channels.emplace_back(id, 0);
  }
}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_) reject_message("the command ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_) reject_message("the command ended without an answer");
}

bool Reply::resolve(std::string value_json) { return finish(true, std::move(value_json)); }

bool Reply::reject(std::string error_json) { return finish(false, std::move(error_json)); }

bool Reply::reject_message(std::string_view message) { return finish(false, json_quote(message)); }

bool Reply::finish(bool ok, std::string json) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->answered) return false;
  state_->answered = true;
  std::string envelope;
  envelope.reserve(json.size() + 64);
  envelope += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  envelope += json.empty() ? std::string_view("null") : std::string_view(json);
  envelope += R"(,"channels":{)";
  bool first = true;
  for (const auto& [id, sent] : state_->channels) {
    if (!first) envelope += ',';
    first = false;
    envelope += '"';
    envelope += std::to_string(id);
    envelope += "\":";
    envelope += std::to_string(sent);
  }
  envelope += "}}";
  if (state_->sink) state_->sink->answer(std::move(envelope));
  return true;
}

std::expected<void, Error> Reply::send(std::uint32_t channel, std::string message_json) {
  if (!state_) return std::unexpected(Error{"the call was moved away"});
  std::lock_guard lock(state_->mutex);
  auto it = std::find_if(state_->channels.begin(), state_->channels.end(),
                         [channel](const auto& entry) { return entry.first == channel; });
  if (it == state_->channels.end()) {
    return std::unexpected(Error{"channel " + std::to_string(channel) + " is not an argument of this call"});
  }
  if (state_->answered) {
    return std::unexpected(Error{"channel " + std::to_string(channel) + " is closed: the call was answered"});
  }
  const std::uint64_t index = it->second++;
  if (state_->sink) state_->sink->channel_message(channel, index, std::move(message_json));
  return {};
}

bool Reply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::expected<InvocationMessage, Error> split_invocation_message(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return std::unexpected(Error{"malformed invocation"});
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::unexpected(Error{"malformed invocation"});
  InvocationMessage message;
  message.token = std::string(text.substr(0, first));
  message.name = std::string(text.substr(first + 1, second - first - 1));
  message.args_json = std::string(text.substr(second + 1));
  if (message.name.empty() || message.name.size() > 256) return std::unexpected(Error{"malformed invocation"});
  return message;
}

std::expected<CheckedArguments, Error> check_arguments(std::string args_json) {
  if (args_json.empty()) args_json = "{}";
  auto parsed = json::parse(args_json);
  if (!parsed) return std::unexpected(Error{"invalid arguments: " + parsed.error().message});
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return std::unexpected(Error{"invalid arguments: expected a JSON object"});
  CheckedArguments checked;
  for (const auto& member : *object) {
    if (const std::string* text = member.value.if_string()) {
      if (auto id = parse_channel_ref(*text)) checked.channels.push_back(*id);
    }
  }
  checked.args_json = std::move(args_json);
  checked.args = std::move(*parsed);
  return checked;
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::webview
