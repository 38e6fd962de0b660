#include "shell/desktop.hpp"

#include <glib.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>
#include <platform/base/open_files.hpp>
#include <platform/webview/shell.hpp>

#include "corvabel/app/event_sink.hpp"
#include "corvabel/app/log/logger.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel/app/test_endpoints.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/service/app_update_service.hpp"
#include "corvabel_lib/service/tools_service.hpp"
#include "corvabel_lib/setup/setup.hpp"
#include "platform/base/log.hpp"
#include "shell/app_context.hpp"
#include "shell/frontend_assets.hpp"

namespace corvabel_lib::shell {
namespace {

namespace webview = platform::webview;

namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib";
constexpr int kStartupFailedStatus = 101;

// The application's events go to the window once it exists; before that
// there is no page to receive them and they are dropped.
class WindowEventSink final : public corvabel::app::EventSink {
 public:
  void attach(std::shared_ptr<webview::EventEmitter> emitter) {
    std::lock_guard lock(mutex_);
    emitter_ = std::move(emitter);
  }

  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    std::shared_ptr<webview::EventEmitter> emitter;
    {
      std::lock_guard lock(mutex_);
      emitter = emitter_;
    }
    if (!emitter) return {};
    auto sent = emitter->emit(name, std::move(payload_json));
    if (!sent) return std::unexpected(sent.error().message);
    return {};
  }

 private:
  std::mutex mutex_;  // guards emitter_ only; never held while emitting
  std::shared_ptr<webview::EventEmitter> emitter_;
};

// Hands one call of the page to the dispatcher, which answers it from its
// IPC thread or a runtime worker; the shell queues the answer to the window.
bool forward_to_dispatcher(ipc::Dispatcher& dispatcher, webview::Invocation& call) {
  auto reply = std::make_shared<webview::Reply>(std::move(call.reply));
  ipc::Invocation invocation;
  invocation.command = call.name;
  invocation.arguments = std::move(call.args);
  invocation.reply = [reply](ipc::CommandReply answer) {
    if (answer.ok) {
      reply->resolve(std::move(answer.json));
    } else {
      reply->reject(std::move(answer.json));
    }
  };
  invocation.channel = [reply](std::uint64_t channel, std::string message) {
    if (channel > UINT32_MAX) return;
    if (auto sent = reply->send(static_cast<std::uint32_t>(channel), std::move(message)); !sent) {
      log::warn(kTarget, "Dropped a channel message: {}", sent.error().message);
    }
  };
  if (dispatcher.dispatch_command(std::move(invocation))) return true;
  // Not a command: give the reply back so the shell answers "not found".
  call.reply = std::move(*reply);
  return false;
}

constexpr std::string_view kNoDisplayAdvice =
    "; Corvabel opens a window, so it needs a graphical session (X11 or Wayland)";

// What `corvabel --help` prints: what the program does and what it takes.
constexpr std::string_view kHelpText =
    "usage: corvabel [--help] [--automation]\n"
    "\n"
    "Opens Corvabel's window, in which you browse and change your data in Amazon DynamoDB,\n"
    "Aurora DSQL and Athena and run request documents (.wexl files), signed in with the\n"
    "profiles of your AWS configuration (~/.aws/config and ~/.aws/credentials). It needs a\n"
    "graphical session (X11 or Wayland).\n"
    "\n"
    "  --help        print this text and exit\n"
    "  --automation  let a WebDriver session (WebKitWebDriver) drive the window; for tests\n"
    "\n"
    "Environment:\n"
    "  AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE  the AWS files to read instead\n"
    "  QOVA_APP_DATA_DIR  the folder of its store and results instead of\n"
    "                     ~/.local/share/com.corvabel.desktop\n"
    "\n"
    "corvabel-ipc, built beside it, runs the same back end without a window.";
// Its first line, which a command line the program does not take gets, with
// status 2.
constexpr std::string_view kUsageLine = kHelpText.substr(0, kHelpText.find('\n'));
constexpr int kUsageStatus = 2;

void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void report_window_sizing(const std::expected<webview::Rect, webview::Error>& placed,
                          const std::function<void(std::string_view)>& error_line) {
  if (placed) {
    log::info(kTarget,
              "Adjusted window size to {}x{} (capped to maximum {}x{}) and positioned at ({}, {}) based on "
              "monitor dimensions",
              placed->width, placed->height, webview::kMaxWindowWidth, webview::kMaxWindowHeight, placed->x, placed->y);
  } else {
    error_line("Failed to adjust window size: " + placed.error().message);
  }
}

int run_desktop(int argc, char** argv) {
  platform::base::tune_allocator();
  // A table's history holds every snapshot file open while it is read.
  platform::base::raise_open_file_limit();
  std::vector<std::string> arguments(argv, argv + argc);
  bool automation = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      print_line(stdout, kHelpText);
      return 0;
    }
    if (arguments[i] == "--automation") {
      automation = true;
      continue;
    }
    // Anything else is refused before a window opens: a mistyped option
    // would otherwise be dropped without a word.
    print_line(stderr, "corvabel: unknown argument \"" + arguments[i] + "\"");
    print_line(stderr, kUsageLine);
    print_line(stderr, "corvabel --help says what it takes.");
    return kUsageStatus;
  }

  // Under automation (a test mode) the test endpoint table is read, once.
  if (automation) {
    if (auto loaded = corvabel::app::load_test_endpoints(); !loaded) {
      print_line(stderr, loaded.error());
      return kStartupFailedStatus;
    }
  }

  const corvabel::app::ShellPaths paths = corvabel::app::ShellPaths::from_process_environment();
  corvabel::app::log::LoggerOptions log_options;
  if (auto log_dir = paths.app_log_dir()) log_options.directory = *log_dir;
  auto logger = std::make_shared<corvabel::app::log::Logger>(std::move(log_options));
  platform::base::log::install_sink(logger);
  const auto finish = [&logger](int status) {
    logger->flush();
    platform::base::log::install_sink(nullptr);
    return status;
  };

  ContextEnvironment environment = ContextEnvironment::from_process();
  environment.downloads_dir = service::tools_service::downloads_directory();
  auto context =
      build_on_context_thread([&] { return build_app_context(paths, environment, corvabel_frontend_assets()); });
  if (!context) {
    print_line(stderr, context.error());
    return finish(kStartupFailedStatus);
  }

  platform::async::init_shared_runtime();
  int status = 0;
  bool restart = false;
  {
    auto sink = std::make_shared<WindowEventSink>();
    host::AppHandle app(sink);
    // Under automation (a test mode) updates come from the test endpoint table's server.
    if (automation) {
      app.manage(std::make_shared<service::app_update_service::UpdateSettings>(
          service::app_update_service::UpdateSettings::for_test_mode()));
    }
    setup::register_managed_state(app);
    ipc::Dispatcher dispatcher(app, commands::command_table());
    const webview::AssetCatalog assets(context->assets);

    webview::ShellOptions options;
    options.title = context->product_name;
    options.app_name = context->product_name;
    options.version = context->version;
    options.assets = &assets;
    options.automation = automation;
    // Local storage (the open tabs) lives with the application's data, so it
    // survives restarts and follows QOVA_APP_DATA_DIR.
    if (auto data_dir = paths.app_data_dir()) options.website_data_directory = *data_dir / "webview";
    options.readable_files = context->readable_files;
    options.openable_paths = context->openable_paths;
    options.on_invoke = [&dispatcher](webview::Invocation& call) { return forward_to_dispatcher(dispatcher, call); };
    // A file the page made for the user (the activity list's download) goes
    // into the Downloads folder under a free name; nothing else is taken.
    options.on_download = [](std::string_view suggested, const std::filesystem::path& staged) {
      auto saved = service::tools_service::save_downloaded_file(suggested, staged,
                                                                service::tools_service::downloads_directory());
      if (saved) {
        log::info(kTarget, "Saved a download to {}", *saved);
      } else {
        log::warn(kTarget, "A download could not be saved: {}", saved.error());
      }
    };
    options.on_menu_event = [app](std::string_view item) {
      if (item == "menu_select_all") (void)app.emit("menu_select_all", "null");
    };
    options.on_ready = [app, &paths](webview::Shell& window) -> std::expected<void, std::string> {
      const auto out = [](std::string_view line) { print_line(stdout, line); };
      const auto err = [](std::string_view line) { print_line(stderr, line); };
      if (auto ready = setup::setup_app(app, paths, {out, err}); !ready) {
        return std::unexpected("Failed to setup app: error encountered during setup hook: " + ready.error());
      }
      report_window_sizing(window.adjust_main_window_size(), err);
      return {};
    };

    auto window = webview::Shell::create(std::move(options));
    if (!window) {
      // Without a display the line also says what the program needs, in the
      // README's words.
      print_line(stderr, "building the application failed: " + window.error().message +
                             (window.error().no_display ? std::string(kNoDisplayAdvice) : std::string()));
      status = kStartupFailedStatus;
    } else {
      sink->attach((*window)->events());
      // Every log line also goes to the page as "log://log".
      logger->set_event_sink(sink);
      auto ran = (*window)->run();
      if (!ran) {
        print_line(stderr, ran.error());
        status = kStartupFailedStatus;
      } else {
        status = *ran;
        restart = (*window)->restart_requested();
      }
      setup::shutdown_app(app);
      logger->set_event_sink(nullptr);
      sink->attach(nullptr);
      window->reset();
    }
  }
  platform::async::shutdown_shared_runtime();
  if (restart) {
    log::info(kTarget, "Restarting");
    logger->flush();
    const auto failed = webview::restart_process(arguments);
    print_line(stderr, failed.message);
  }
  return finish(status);
}

}  // namespace corvabel_lib::shell
