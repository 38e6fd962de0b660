#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::webview::detail {

// Where the page posts its invocations on our own scheme, followed by
// "<document>/<number>": the name the bridge gave its document and the
// call's number in it, from 0 (see CallOrder). The body is the invocation message
// (see split_invocation_message); the answer is the reply envelope's text, or
// a refusal's message with a status other than 200.
inline constexpr std::string_view kInvokeRoute = "/__ipc/invoke/";

// The script injected at document start into the top frame of our own
// origin: defines the frozen window.__CORVABEL_IPC__ with invoke(name,
// argsText) (a promise of the reply envelope's text) and addEventSink /
// addChannelSink, the listeners of the events and channel messages the shell
// delivers. `token` proves to the shell
// that a message comes from this script and not from another frame.
[[nodiscard]] std::string bridge_script(std::string_view token);

// The script that hands event `name` with `payload_json` to the page.
[[nodiscard]] std::string event_script(std::string_view name, std::string_view payload_json);

// The script that hands message `index` of channel `channel` to the page.
[[nodiscard]] std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view message_json);

}  // namespace platform::webview::detail
