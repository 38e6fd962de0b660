// The plug-in commands the front end uses, each scoped; every other
// "plugin:" name is refused. They run on the IPC thread, except the file
// dialog, which the main thread shows.

#include "shell_impl.hpp"

#include <platform/base/utf.hpp>
#include <platform/json/writer.hpp>
#include <platform/webview/os_info.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <expected>

#include <optional>
#include <string>

namespace platform::webview {
namespace {

// The string member `key` of the arguments, or nothing.
const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// The optional byte count `key` of the arguments: nothing when absent, an
// error unless it is a whole number of bytes.
std::expected<std::optional<std::uint64_t>, std::string> byte_count_arg(const json::Value& args, std::string_view command,
                                                                        std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto count = value->to_uint64();
  if (!count) {
    return std::unexpected("command " + std::string(command) + ": " + std::string(key) + " must be a whole number of bytes");
  }
  return *count;
}

bool has_value(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  return value != nullptr && !value->is_null();
}

std::string missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "the desktop could not open it";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace

void Shell::Impl::handle_plugin(Invocation& invocation) {
  const std::string& name = invocation.name;
  Reply& reply = invocation.reply;
  const json::Value& args = invocation.args;

  if (name == "plugin:event|listen") {
    const std::string* event = string_arg(args, "event");
    if (event == nullptr || event->empty() || event->size() > 256) {
      reply.reject_message(missing(name, "event"));
      return;
    }
    reply.resolve(std::to_string(listeners->listen(*event)));
    return;
  }
  if (name == "plugin:event|unlisten") {
    const std::string* event = string_arg(args, "event");
    const json::Value* id = args.find("eventId");
    std::expected<std::uint64_t, json::NumberError> number = std::unexpected(json::NumberError::not_a_number);
    if (id != nullptr) number = id->to_uint64();
    if (event == nullptr || !number || *number > UINT32_MAX) {
      reply.reject_message(missing(name, event == nullptr ? "event" : "eventId"));
      return;
    }
    listeners->unlisten(*event, static_cast<std::uint32_t>(*number));
    reply.resolve("null");
    return;
  }
  if (name == "plugin:path|dirname") {
    const std::string* path = string_arg(args, "path");
    if (path == nullptr) {
      reply.reject_message(missing(name, "path"));
      return;
    }
    auto parent = parent_directory(*path);
    if (!parent) {
      reply.reject_message(parent.error().message);
    } else {
      reply.resolve(json_quote(*parent));
    }
    return;
  }
  if (name == "plugin:opener|open_path") {
    const std::string* path = string_arg(args, "path");
    if (path == nullptr) {
      reply.reject_message(missing(name, "path"));
      return;
    }
    if (has_value(args, "with")) {
      reply.reject_message("opening with a chosen application is not allowed");
      return;
    }
    auto resolved = options.openable_paths.check(*path);
    if (!resolved) {
      reply.reject_message(resolved.error().message);
      return;
    }
    gchar* uri = g_filename_to_uri(resolved->c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      reply.reject_message("path is not a valid file name");
      return;
    }
    const std::string file_uri(uri);
    g_free(uri);
    auto launched = launch_uri(file_uri);
    if (!launched) {
      reply.reject_message(launched.error());
    } else {
      reply.resolve("null");
    }
    return;
  }
  if (name == "plugin:shell|open") {
    const std::string* target = string_arg(args, "path");
    if (target == nullptr) {
      reply.reject_message(missing(name, "path"));
      return;
    }
    if (has_value(args, "with") || !is_openable_url(*target)) {
      reply.reject_message("only http, https and mailto links may be opened");
      return;
    }
    // Under automation no browser is started: the test reads the address
    // from the page and plays the browser itself.
    if (options.automation) {
      reply.resolve("null");
      return;
    }
    auto launched = launch_uri(*target);
    if (!launched) {
      reply.reject_message(launched.error());
    } else {
      reply.resolve("null");
    }
    return;
  }
  if (name == "plugin:process|restart") {
    reply.resolve("null");
    restart_requested.store(true);
    quit();
    return;
  }
  if (name == "plugin:fs|read_file") {
    const std::string* path = string_arg(args, "path");
    if (path == nullptr) {
      reply.reject_message(missing(name, "path"));
      return;
    }
    auto resolved = options.readable_files.check(*path);
    if (!resolved) {
      reply.reject_message(resolved.error().message);
      return;
    }
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      reply.reject_message("not a readable file: " + base::echo_text(*path));
      return;
    }
    // A part of the file when asked: the page can show the head of a large
    // result before the rest has come.
    auto offset = byte_count_arg(args, name, "offset");
    auto length = byte_count_arg(args, name, "length");
    if (!offset || !length) {
      reply.reject_message(!offset ? offset.error() : length.error());
      return;
    }
    // The bytes travel through the scheme, never as JSON: the page fetches
    // this one-time address.
    const std::string token = file_grants.grant(detail::FileGrant{resolved->string(), offset->value_or(0), *length});
    reply.resolve(json_quote("/__ipc/file/" + token));
    return;
  }
  if (name == "plugin:dialog|open") {
    // Under automation a test cannot reach the native chooser: the path it
    // names in CORVABEL_AUTOMATION_OPEN_PATH is the user's choice.
    if (options.automation) {
      if (const char* chosen = std::getenv("CORVABEL_AUTOMATION_OPEN_PATH"); chosen != nullptr && *chosen != '\0') {
        reply.resolve(json_quote(chosen));
        return;
      }
    }
    const json::Value* dialog_options = args.find("options");
    std::string options_json = dialog_options != nullptr && dialog_options->is_object()
                                   ? std::string(json::write(*dialog_options))
                                   : std::string("{}");
    Reply answer = std::move(reply);
    // The dialog is UI: the main thread shows it and answers when it closes.
    auto shared = std::make_shared<Reply>(std::move(answer));
    ui->post([this, options_json = std::move(options_json), shared]() mutable {
      open_file_dialog(std::move(options_json), std::move(*shared));
    });
    return;
  }
  if (name == "plugin:dialog|save") {
    const json::Value* dialog_options = args.find("options");
    std::string options_json = dialog_options != nullptr && dialog_options->is_object()
                                   ? std::string(json::write(*dialog_options))
                                   : std::string("{}");
    auto shared = std::make_shared<Reply>(std::move(reply));
    ui->post([this, options_json = std::move(options_json), shared]() mutable {
      save_file_dialog(std::move(options_json), std::move(*shared));
    });
    return;
  }
  if (name.starts_with("plugin:os|")) {
    if (auto answer = os_command_reply(std::string_view(name).substr(std::string_view("plugin:os|").size()))) {
      reply.resolve(std::move(*answer));
      return;
    }
  }
  reply.reject_message("Command " + base::echo_text(name) + " not found");
}

}  // namespace platform::webview
