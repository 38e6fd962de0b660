#pragma once

// The desktop shell: one GTK window hosting a WebKitGTK web view that loads
// the embedded front end from the "corvabel" URI scheme, the native menu,
// the IPC bridge and the few plug-in commands the front end uses (events,
// paths, dialogs, reading result files, opening links and folders, restart).
//
// Threads: the GTK main thread only runs the UI loop. Invocations are handed
// to one dedicated IPC thread, in arrival order; answers, channel messages and
// events from any thread are queued back to the main loop and never block.

#include <platform/webview/asset_catalog.hpp>
#include <platform/webview/error.hpp>
#include <platform/webview/invocation.hpp>
#include <platform/webview/path_scope.hpp>
#include <platform/webview/window_geometry.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

// The page's origin: everything the shell serves lives under it.
inline constexpr std::string_view kScheme = "corvabel";
inline constexpr std::string_view kOrigin = "corvabel://localhost";

// The content-security policy sent with every page: our own origin only, no
// inline script, no frames, no plug-ins.
[[nodiscard]] std::string_view default_content_security_policy() noexcept;

// Sends named events to the page. Thread-safe; emitting never blocks.
// Outlives the shell safely: after it closed, emits fail.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Queues event `name` with `payload_json` (one JSON value, "null" for
  // none); the page receives it when it listens to that name. Fails with
  // "the window is closed" after the shell ended.
  virtual std::expected<void, Error> emit(std::string_view name, std::string payload_json) = 0;
};

class Shell;

struct ShellOptions {
  std::string title = "corvabel";
  std::uint32_t width = 1280;  // inner size before the start-up fit
  std::uint32_t height = 1084;
  // The About box.
  std::string app_name = "corvabel";
  std::string version;
  std::optional<std::string> copyright;
  std::optional<std::string> author;

  const AssetCatalog* assets = nullptr;  // must outlive the shell
  std::string content_security_policy = std::string(default_content_security_policy());

  // Create the web view as controlled by automation and let a WebDriver
  // session attach to it. "plugin:shell|open" then starts no browser: the
  // page keeps the address for the test to read.
  bool automation = false;

  // Where the web view keeps its site data (local storage, caches): data
  // under <dir>/data, caches under <dir>/cache, kept across runs. None: the
  // web view's default folders.
  std::optional<std::filesystem::path> website_data_directory;

  // What "plugin:fs|read_file" may read and "plugin:opener|open_path" may open.
  PathScope readable_files;
  PathScope openable_paths;

  // Every invocation that is not a plug-in command, on the IPC thread, in
  // arrival order. Returns false when the name is no command: the shell then
  // answers "Command <name> not found". A handler that returns true owns
  // `invocation.reply` (move it out to answer later from any thread).
  std::function<bool(Invocation& invocation)> on_invoke;
  // A custom menu item was chosen (its id, e.g. "menu_select_all"); main thread.
  std::function<void(std::string_view item_id)> on_menu_event;
  // A download the page started of a file it made itself (an object URL of
  // our own origin, e.g. an <a download> of a Blob), once WebKit finished
  // writing it into a private staging folder: the name the page suggested
  // and the staged file, which is deleted when this returns; main thread.
  // Every other download is refused, and all of them when this is unset.
  std::function<void(std::string_view suggested_name, const std::filesystem::path& staged_file)> on_download;
  // Once the loop runs and the window exists (the setup step); main thread.
  // An error ends the loop and run() returns it.
  std::function<std::expected<void, std::string>(Shell& shell)> on_ready;
  // When the loop has ended, before a restart; main thread.
  std::function<void()> on_exit;
};

// True for "blob:" followed by our origin and a path: an object URL the
// application's own page made, the only kind of address it may download.
[[nodiscard]] bool is_own_object_url(std::string_view uri) noexcept;

// Replaces the process with a new run of the same executable and
// `arguments` (argv[0] first). Returns only when that fails, with the reason.
[[nodiscard]] Error restart_process(const std::vector<std::string>& arguments);

class Shell {
 public:
  // Initialises GTK and builds the window, the web view and the bridge.
  // Fails when there is no display or the scheme cannot be registered.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, Error> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window, loads "/" and runs the loop until the window closes or
  // exit is requested. Then stops the IPC thread and calls on_exit. Returns
  // the exit status, or the setup step's error.
  [[nodiscard]] std::expected<int, std::string> run();

  // True when the page or the application asked for a restart: the caller
  // cleans up, then calls restart_process.
  [[nodiscard]] bool restart_requested() const noexcept;

  // Emits to the page; see EventEmitter.
  [[nodiscard]] std::shared_ptr<EventEmitter> events() const;

  // Fits the main window to 95 % of its monitor (see fit_to_monitor) and
  // centres it; returns the placement in physical pixels. Main thread.
  // Fails with "Failed to get current monitor" when the window has none.
  [[nodiscard]] std::expected<Rect, Error> adjust_main_window_size();

  // Ends the loop with `status`; any thread.
  void request_exit(int status);
  // Ends the loop and starts the program again afterwards; any thread.
  void request_restart();

  struct Impl;  // the shell's inner state; its own sources only

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webview
