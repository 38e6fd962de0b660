#pragma once

// The shell's inner state, shared by its source files. Members marked
// "main thread" are touched only by the GTK main thread.

#include "platform/webview/shell.hpp"
#include "platform/webview/ui_queue.hpp"

#include "call_order.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace platform::webview::detail {

// The monitor `window` is on; null when it has none (not realised yet).
[[nodiscard]] GdkMonitor* current_monitor(GtkWidget* window);

// Whether the machine has a GPU render node (/dev/dri/renderD*). Without one
// every GL is a software rasterizer: the web view then draws on the CPU
// directly instead of through it.
[[nodiscard]] bool has_gpu_render_node();

// Which events the page listens to, by name. Thread-safe.
class ListenerRegistry {
 public:
  std::uint32_t listen(std::string event);
  void unlisten(const std::string& event, std::uint32_t id);
  [[nodiscard]] bool has_listener(std::string_view event) const;
  // A new page starts with no listeners.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
  std::uint32_t next_id_ = 1;
};

// A file "plugin:fs|read_file" allowed, whole or a part of it: `length`
// bytes from `offset`, or up to its end without a length.
struct FileGrant {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// Files "plugin:fs|read_file" allowed, fetched once each by their token
// through the scheme. Thread-safe.
class FileGrants {
 public:
  [[nodiscard]] std::string grant(FileGrant grant);
  [[nodiscard]] std::optional<FileGrant> take(std::string_view token);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, FileGrant, std::less<>> grants_;
};

// Runs work in order on one thread of its own.
class IpcThread {
 public:
  IpcThread();
  ~IpcThread();
  void post(std::function<void()> task);
  // Runs what is queued, then joins.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// An invocation's request, held (a reference) until its answer finishes it.
struct PendingCall {
  WebKitURISchemeRequest* request = nullptr;
};

// A checked invocation waiting for its turn (see CallOrder).
struct OrderedInvocation {
  WebKitURISchemeRequest* request = nullptr;  // a reference
  InvocationMessage message;
};

// Main thread: closing `window` asks its page first, so a page with work the
// user could lose (a leave-page handler) can ask to stay; the window goes once
// the page agrees. A page that no longer answers is closed at once.
void close_through_page(GtkWidget* window, WebKitWebView* view);

// Main thread: when the web process of `view` ends (a crash, too much
// memory), the view shows a notice in the page's place that says so, with a
// link that loads the page again. Returns a native bar, hidden, for the
// caller to put above the view: it says the same should the notice's own
// process end as well.
[[nodiscard]] GtkWidget* notice_page_ends(WebKitWebView* view);

}  // namespace platform::webview::detail

namespace platform::webview {

struct Shell::Impl {
  ShellOptions options;
  std::string token;  // proves a message comes from our bridge script
  std::shared_ptr<UiQueue> ui;
  std::shared_ptr<detail::ListenerRegistry> listeners = std::make_shared<detail::ListenerRegistry>();
  std::shared_ptr<EventEmitter> emitter;
  detail::FileGrants file_grants;
  detail::IpcThread ipc;

  // Main thread.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  std::map<std::uint64_t, detail::PendingCall> pending_calls;
  std::uint64_t next_call_id = 1;
  detail::CallOrder<detail::OrderedInvocation> call_order;
  bool loop_running = false;

  std::atomic<int> exit_status{0};
  std::atomic<bool> restart_requested{false};
  std::optional<std::string> setup_error;

  Shell* shell = nullptr;

  // Main thread: answer call `id` with `envelope` and forget it.
  void finish_call(std::uint64_t id, std::string envelope);
  // Main thread: an invocation request from the page, checked and put in
  // order; `route` is its path after the invocation route.
  void receive_invocation(WebKitURISchemeRequest* request, std::string_view route);
  // Main thread: hands a checked invocation to the IPC thread; takes `request`'s reference.
  void dispatch_invocation(WebKitURISchemeRequest* request, InvocationMessage message);
  // Main thread: run `script` in the page.
  void run_script(const std::string& script);
  // IPC thread: a plug-in command ("plugin:<name>|<command>").
  void handle_plugin(Invocation& invocation);
  // Main thread: the native file dialog of "plugin:dialog|open".
  void open_file_dialog(std::string options_json, Reply reply);
  // Main thread: the native save dialog of "plugin:dialog|save".
  void save_file_dialog(std::string options_json, Reply reply);
  // Main thread: window.alert and window.confirm as native modal dialogs.
  bool show_script_dialog(WebKitScriptDialog* dialog);
  // Any thread: leave the loop.
  void quit();
  // Main thread: the page's web process ended, with the calls it made.
  void page_process_ended();
};

// Main thread: builds the menu bar into `box` with accelerators on `window`.
void build_menu(Shell::Impl& impl, GtkWidget* box);

// Main thread: the web context's "download-started" (see download.cpp).
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer impl);

}  // namespace platform::webview
