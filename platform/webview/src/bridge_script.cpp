#include "bridge_script.hpp"

#include "platform/webview/invocation.hpp"
#include "platform/webview/shell.hpp"

namespace platform::webview::detail {

std::string bridge_script(std::string_view token) {
  std::string script = R"JS((() => {
  if (window.__CORVABEL_IPC__) return;
  // Taken at document start, before any of the page's own code could replace
  // them and read the token off a call.
  const send = window.fetch.bind(window);
  const text = Function.prototype.call.bind(Response.prototype.text);
  const reject = (reason) => Promise.reject(reason);
  const address = )JS";
  script += json_quote(std::string(kOrigin) + std::string(kInvokeRoute));
  script += R"JS(;
  // This document's name among the page's documents, and its next call's
  // number: the shell puts each document's calls back in the order they
  // were made, whatever order their requests reach it in.
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const route = address + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("") + "/";
  let sequence = 0;
  const token = )JS";
  script += json_quote(token);
  script += R"JS(;
  const eventSinks = new Set();
  const channelSinks = new Set();
  const addSink = (sinks, fn) => {
    if (typeof fn !== "function") return () => {};
    sinks.add(fn);
    return () => { sinks.delete(fn); };
  };
  const deliver = (sinks, args) => {
    for (const sink of sinks) {
      try { sink(...args); } catch (error) { console.error(error); }
    }
  };
  const api = {
    invoke(name, argsText) {
      if (typeof name !== "string" || name.length === 0 || name.includes("\n")) {
        return Promise.reject("invalid command name");
      }
      const args = typeof argsText === "string" ? argsText : "{}";
      const body = token + "\n" + name + "\n" + args;
      return send(route + sequence++, { method: "POST", body, cache: "no-store" }).then(
        (response) => text(response).then((reply) => (response.ok ? reply : reject(reply))),
        (error) => reject(String(error)),
      );
    },
    addEventSink(fn) { return addSink(eventSinks, fn); },
    addChannelSink(fn) { return addSink(channelSinks, fn); },
    deliverEvent(name, payloadText) { deliver(eventSinks, [name, payloadText]); },
    deliverChannel(id, index, payloadText) { deliver(channelSinks, [id, index, payloadText]); },
  };
  Object.defineProperty(window, "__CORVABEL_IPC__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return script;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string script = "window.__CORVABEL_IPC__&&window.__CORVABEL_IPC__.deliverEvent(";
  script += json_quote(name);
  script += ',';
  script += json_quote(payload_json);
  script += ");";
  return script;
}

std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view message_json) {
  std::string script = "window.__CORVABEL_IPC__&&window.__CORVABEL_IPC__.deliverChannel(";
  script += std::to_string(channel);
  script += ',';
  script += std::to_string(index);
  script += ',';
  script += json_quote(message_json);
  script += ");";
  return script;
}

}  // namespace platform::webview::detail
