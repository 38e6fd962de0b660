#include "platform/webview/shell.hpp"

#include "bridge_script.hpp"
#include "shell_impl.hpp"

#include <platform/base/allocator.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/random.hpp>
#include <platform/base/utf.hpp>

#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform::webview {
namespace detail {

std::uint32_t ListenerRegistry::listen(std::string event) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  listeners_[std::move(event)].insert(id);
  return id;
}

void ListenerRegistry::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool ListenerRegistry::has_listener(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

void ListenerRegistry::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::string FileGrants::grant(FileGrant grant) {
  std::array<std::byte, 16> bytes{};
  std::string token;
  if (base::random_bytes(bytes)) {
    token = base::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else {
    token = base::uuid_v4();
  }
  std::lock_guard lock(mutex_);
  grants_[token] = std::move(grant);
  return token;
}

std::optional<FileGrant> FileGrants::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = grants_.find(token);
  if (it == grants_.end()) return std::nullopt;
  FileGrant granted = std::move(it->second);
  grants_.erase(it);
  return granted;
}

void FileGrants::clear() {
  std::lock_guard lock(mutex_);
  grants_.clear();
}

IpcThread::IpcThread() : thread_([this] { loop(); }) {}

IpcThread::~IpcThread() { stop(); }

void IpcThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void IpcThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void IpcThread::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace detail

namespace {

using detail::PendingCall;

constexpr std::string_view kFileRoute = "/__ipc/file/";

// Answers and channel messages of one call, queued to the main loop in the
// order they were sent. Lock order: the Reply's own lock, then the queue's.
class UiCallSink final : public CallSink {
 public:
  UiCallSink(std::shared_ptr<UiQueue> ui, Shell::Impl* impl, std::uint64_t call_id)
      : ui_(std::move(ui)), impl_(impl), call_id_(call_id) {}

  void channel_message(std::uint32_t channel, std::uint64_t index, std::string message_json) override {
    Shell::Impl* impl = impl_;
    ui_->post([impl, script = detail::channel_script(channel, index, message_json)] { impl->run_script(script); });
  }

  void answer(std::string envelope_json) override {
    Shell::Impl* impl = impl_;
    const std::uint64_t id = call_id_;
    ui_->post([impl, id, envelope = std::move(envelope_json)] { impl->finish_call(id, envelope); });
  }

 private:
  std::shared_ptr<UiQueue> ui_;
  // Valid whenever a posted task runs: the queue closes before the shell goes.
  Shell::Impl* impl_;
  std::uint64_t call_id_;
};

class UiEventEmitter final : public EventEmitter {
 public:
  UiEventEmitter(std::shared_ptr<UiQueue> ui, std::shared_ptr<detail::ListenerRegistry> listeners, Shell::Impl* impl)
      : ui_(std::move(ui)), listeners_(std::move(listeners)), impl_(impl) {}

  std::expected<void, Error> emit(std::string_view name, std::string payload_json) override {
    // Nobody listens: nothing to deliver, and nothing to fail.
    if (!listeners_->has_listener(name)) return {};
    Shell::Impl* impl = impl_;
    if (!ui_->post([impl, script = detail::event_script(name, payload_json)] { impl->run_script(script); })) {
      return std::unexpected(Error{"the window is closed"});
    }
    return {};
  }

 private:
  std::shared_ptr<UiQueue> ui_;
  std::shared_ptr<detail::ListenerRegistry> listeners_;
  Shell::Impl* impl_;
};

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with(kOrigin) && text.size() > kOrigin.size() && text[kOrigin.size()] == '/';
}

std::string random_token() {
  std::array<std::byte, 32> bytes{};
  if (!base::random_bytes(bytes)) return base::uuid_v4() + base::uuid_v4();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const auto b : bytes) {
    token += kHex[std::to_integer<unsigned>(b) >> 4];
    token += kHex[std::to_integer<unsigned>(b) & 0xf];
  }
  return token;
}

// Compares without an early exit, so timing tells nothing about the token.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A stream over `body`, which it keeps until the stream is done with it.
GInputStream* stream_owning(std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Finishes `request` with `stream` (taken) as its answer, with the headers
// every answer of ours carries; `content_security_policy` may be null.
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, guint status,
                        const char* content_type, const char* content_security_policy) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The headers replace the response's own: the content type goes in them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  if (content_security_policy != nullptr)
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Finishes `request` with `body` as its whole answer.
void finish_with_text(WebKitURISchemeRequest* request, guint status, std::string body) {
  const auto length = static_cast<gint64>(body.size());
  finish_with_stream(request, stream_owning(std::move(body)), length, status, "text/plain; charset=utf-8", nullptr);
}

// Finishes a request we held a reference to, and drops that reference.
void finish_held(WebKitURISchemeRequest* request, guint status, std::string body) {
  finish_with_text(request, status, std::move(body));
  g_object_unref(request);
}

constexpr const char* kRefused = "invocation refused: not the application's page";

// The whole body of `request`; empty when it has none or it cannot be read.
std::string request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::array<char, 16384> chunk{};
  for (;;) {
    const gssize read = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr);
    if (read <= 0) break;
    body.append(chunk.data(), static_cast<std::size_t>(read));
  }
  g_object_unref(stream);
  return body;
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  if (!uri.starts_with(kOrigin) || uri.size() == kOrigin.size() || uri[kOrigin.size()] != '/') {
    finish_with_error(request, "unknown host");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path(raw_path != nullptr ? raw_path : "/");

  if (path.starts_with(detail::kInvokeRoute)) {
    impl->receive_invocation(request, path.substr(detail::kInvokeRoute.size()));
    return;
  }

  GInputStream* stream = nullptr;
  gint64 length = -1;
  std::string mime_type;
  if (path.starts_with(kFileRoute)) {
    // A file "plugin:fs|read_file" checked against its scope, fetched once.
    auto granted = impl->file_grants.take(path.substr(kFileRoute.size()));
    if (!granted) {
      finish_with_error(request, "no such file grant");
      return;
    }
    // The file is mapped and handed over as one block of memory of a known
    // length: WebKit reads a memory stream in place, where a file stream
    // would take a trip through a worker thread for each small read. Result
    // files are complete before they are granted and never rewritten (only
    // deleted, which leaves the mapping whole).
    GError* error = nullptr;
    GMappedFile* mapped = g_mapped_file_new(granted->path.c_str(), FALSE, &error);
    if (mapped == nullptr) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* whole = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    const gsize size = g_bytes_get_size(whole);
    const gsize from = static_cast<gsize>(std::min<std::uint64_t>(granted->offset, size));
    const gsize count = granted->length ? static_cast<gsize>(std::min<std::uint64_t>(*granted->length, size - from))
                                        : size - from;
    GBytes* part = g_bytes_new_from_bytes(whole, from, count);
    g_bytes_unref(whole);
    stream = g_memory_input_stream_new_from_bytes(part);
    g_bytes_unref(part);
    length = static_cast<gint64>(count);
    mime_type = "application/octet-stream";
  } else {
    if (impl->options.assets == nullptr) {
      finish_with_error(request, "no front end is embedded");
      return;
    }
    auto served = impl->options.assets->serve(path);
    if (!served) {
      finish_with_error(request, served.error().message.c_str());
      return;
    }
    length = static_cast<gint64>(served->body.size());
    stream = stream_owning(std::move(served->body));
    mime_type = std::string(served->mime_type);
  }

  finish_with_stream(request, stream, length, 200, mime_type.c_str(), impl->options.content_security_policy.c_str());
}

bool is_own_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

// Keeps the view on our own origin. A clicked link to the web or a mail
// address goes to the desktop's handler instead; every other navigation
// elsewhere, and every new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw_uri = webkit_uri_request_get_uri(request);
  const std::string_view uri(raw_uri != nullptr ? raw_uri : "");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_uri(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A file the page made (a Blob's object URL) is saved, never shown: the
  // view never leaves the application's page for it.
  if (is_own_object_url(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       webkit_navigation_action_is_user_gesture(action);
  if (clicked && is_openable_url(uri)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) {
      std::fprintf(stderr, "corvabel: could not open a link: %s\n", error->message);
      g_error_free(error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Start-up frees most of what it allocated (the front end's files handed to
// the web view, the first state's text, the setup step's work), but the
// allocator keeps those pages: a few seconds after a page has loaded, the
// free ones go back to the system once, so the idle window holds only what
// it uses.
gboolean trim_after_load(gpointer) {
  platform::base::release_free_memory();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A new document has none of the old one's listeners or file grants.
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->listeners->clear();
    impl->file_grants.clear();
  }
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add_seconds(2, trim_after_load, nullptr);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Shell::Impl*>(data)->page_process_ended();
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  return static_cast<Shell::Impl*>(data)->show_script_dialog(dialog) ? TRUE : FALSE;
}

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<Shell::Impl*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->loop_running) gtk_main_quit();
}

gboolean on_loop_started(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->options.on_ready) {
    if (auto ready = impl->options.on_ready(*impl->shell); !ready) {
      impl->setup_error = ready.error();
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string_view default_content_security_policy() noexcept {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; frame-src 'none'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

void Shell::Impl::finish_call(std::uint64_t id, std::string envelope) {
  auto it = pending_calls.find(id);
  if (it == pending_calls.end()) return;
  WebKitURISchemeRequest* request = it->second.request;
  pending_calls.erase(it);
  finish_held(request, 200, std::move(envelope));
}

// An invocation from the page. Only our own page's top frame, which holds the
// token through the bridge script, may call; everything else is refused here.
// The message stays text from the page to the command: no script value is
// made of it in this process, nor of its answer.
void Shell::Impl::receive_invocation(WebKitURISchemeRequest* request, std::string_view route) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (view == nullptr || webkit_uri_scheme_request_get_web_view(request) != view ||
      !is_own_page(webkit_web_view_get_uri(view)) || method == nullptr || std::string_view(method) != "POST") {
    finish_with_text(request, 403, kRefused);
    return;
  }
  auto message = split_invocation_message(request_body(request));
  if (!message || !same_token(message->token, token)) {
    finish_with_text(request, 403, kRefused);
    return;
  }
  // "<document>/<number>": which document of the page made the call, and
  // where in its order.
  const std::size_t slash = route.find('/');
  const std::string_view document = route.substr(0, slash);
  const std::string_view number = slash == std::string_view::npos ? std::string_view{} : route.substr(slash + 1);
  std::uint64_t position = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), position);
  if (document.empty() || document.size() > 64 || number.empty() || ec != std::errc{} ||
      end != number.data() + number.size()) {
    finish_with_text(request, 403, kRefused);
    return;
  }
  g_object_ref(request);
  auto arrival = call_order.arrive(document, position, detail::OrderedInvocation{request, std::move(*message)});
  for (auto& dropped : arrival.dropped) {
    finish_held(dropped.request, 503, "the page changed");
  }
  if (arrival.refused) {
    finish_held(arrival.refused->request, 403, kRefused);
  }
  for (auto& ready : arrival.ready) dispatch_invocation(ready.request, std::move(ready.message));
}

void Shell::Impl::dispatch_invocation(WebKitURISchemeRequest* request, InvocationMessage message) {
  const std::uint64_t id = next_call_id++;
  pending_calls[id] = detail::PendingCall{request};
  auto sink = std::make_shared<UiCallSink>(ui, this, id);
  ipc.post([impl = this, sink = std::move(sink), name = std::move(message.name),
            args = std::move(message.args_json)]() mutable {
    auto checked = check_arguments(std::move(args));
    if (!checked) {
      Reply(sink, {}).reject_message(checked.error().message);
      return;
    }
    Invocation invocation{std::move(name), std::move(checked->args_json), std::move(checked->args),
                          Reply(sink, std::move(checked->channels))};
    if (invocation.name.starts_with("plugin:")) {
      impl->handle_plugin(invocation);
      return;
    }
    const bool known = impl->options.on_invoke && impl->options.on_invoke(invocation);
    if (!known) invocation.reply.reject_message("Command " + base::echo_text(invocation.name) + " not found");
  });
}

void Shell::Impl::run_script(const std::string& script) {
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Shell::Impl::page_process_ended() {
  // Calls still waiting for an earlier one of the ended page never get their
  // turn: answered now. The page that comes next starts with no listeners.
  for (auto& held : call_order.drain()) finish_held(held.request, 503, "the page changed");
  listeners->clear();
  file_grants.clear();
}

void Shell::Impl::quit() {
  ui->post([this] {
    if (loop_running) gtk_main_quit();
  });
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

std::expected<std::unique_ptr<Shell>, Error> Shell::create(ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{"cannot open the display", true});
  g_set_prgname("corvabel");
  g_set_application_name(options.app_name.c_str());

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->token = random_token();
  impl->ui = UiQueue::create(nullptr);
  impl->emitter = std::make_shared<UiEventEmitter>(impl->ui, impl->listeners, impl.get());
  Impl* raw = impl.get();

  if (impl->options.website_data_directory) {
    // The page's local storage (its open tabs) must outlive the process.
    const std::string data_dir = (*impl->options.website_data_directory / "data").string();
    const std::string cache_dir = (*impl->options.website_data_directory / "cache").string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
  } else {
    impl->context = webkit_web_context_new();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  const std::string scheme(kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), serve_scheme_request, raw, nullptr);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), raw);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), raw);
  }

  impl->content_manager = webkit_user_content_manager_new();
  const std::string bridge = detail::bridge_script(impl->token);
  const std::string own_pages = std::string(kOrigin) + "/*";
  const char* allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content_manager, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Without a GPU the view draws on the CPU, which shows the first frame
  // sooner than a software GL. Under automation the mode is left to WebKit:
  // drawing without compositing, the view never answers a WebDriver
  // screenshot.
  if (!impl->options.automation && !detail::has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager",
                                            impl->content_manager, "settings", settings, "is-controlled-by-automation",
                                            impl->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  // Under automation the WebDriver session answers the page's dialogs.
  if (!impl->options.automation) g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), raw);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), static_cast<gint>(impl->options.width),
                              static_cast<gint>(impl->options.height));
  gtk_widget_set_name(impl->window, "main");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  build_menu(*impl, box);
  gtk_box_pack_start(GTK_BOX(box), detail::notice_page_ends(impl->view), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), box);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_window_destroy), raw);
  detail::close_through_page(impl->window, impl->view);
  gtk_widget_realize(impl->window);

  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::~Shell() {
  impl_->ui->close();
  impl_->ipc.stop();
  for (auto& [id, call] : impl_->pending_calls) {
    finish_held(call.request, 503, "the window closed");
  }
  impl_->pending_calls.clear();
  for (auto& held : impl_->call_order.drain()) {
    finish_held(held.request, 503, "the window closed");
  }
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->content_manager != nullptr) g_object_unref(impl_->content_manager);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::shared_ptr<EventEmitter> Shell::events() const { return impl_->emitter; }

std::expected<int, std::string> Shell::run() {
  Impl& impl = *impl_;
  gtk_widget_show_all(impl.window);
  const std::string home = std::string(kOrigin) + "/";
  webkit_web_view_load_uri(impl.view, home.c_str());
  impl.loop_running = true;
  g_idle_add(on_loop_started, &impl);
  gtk_main();
  impl.loop_running = false;

  // Nothing reaches the page any more; commands still running answer into
  // a closed queue.
  impl.ui->close();
  impl.ipc.stop();
  if (impl.options.on_exit) impl.options.on_exit();
  if (impl.setup_error) return std::unexpected(*impl.setup_error);

  return impl.exit_status.load();
}

bool Shell::restart_requested() const noexcept { return impl_->restart_requested.load(); }

Error restart_process(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Error{"restart failed: no program arguments"};
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return Error{std::string("restart failed: ") + std::strerror(errno)};
}

bool detail::has_gpu_render_node() {
  // The non-throwing forms: a folder that cannot be read counts as no GPU.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {

constexpr const char* kCloseAsked = "corvabel-close-asked";

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  if (!webkit_web_view_get_is_web_process_responsive(view)) return FALSE;
  g_object_set_data(G_OBJECT(view), kCloseAsked, GINT_TO_POINTER(1));
  webkit_web_view_try_close(view);
  return TRUE;
}

void on_view_close(WebKitWebView* view, gpointer window) {
  // Only a close the window asked for: under automation the driver closes its
  // browsing context on its own terms.
  if (g_object_get_data(G_OBJECT(view), kCloseAsked) == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

void detail::close_through_page(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), view);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);
}

GdkMonitor* detail::current_monitor(GtkWidget* window) {
  // Another monitor (the primary one) would size the window for a screen it
  // is not on: without its own, the caller reports the failure instead.
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return nullptr;
  return gdk_display_get_monitor_at_window(gtk_widget_get_display(window), gdk_window);
}

std::expected<Rect, Error> Shell::adjust_main_window_size() {
  Impl& impl = *impl_;
  if (impl.window == nullptr) return std::unexpected(Error{"Main window not found"});
  GdkMonitor* monitor = detail::current_monitor(impl.window);
  if (monitor == nullptr) return std::unexpected(Error{"Failed to get current monitor"});
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const Rect physical{area.x * scale, area.y * scale, static_cast<std::uint32_t>(std::max(0, area.width) * scale),
                      static_cast<std::uint32_t>(std::max(0, area.height) * scale)};
  const Rect placed = fit_to_monitor(physical);
  gtk_window_resize(GTK_WINDOW(impl.window), static_cast<gint>(placed.width) / scale,
                    static_cast<gint>(placed.height) / scale);
  gtk_window_move(GTK_WINDOW(impl.window), placed.x / scale, placed.y / scale);
  return placed;
}

void Shell::request_exit(int status) {
  impl_->exit_status.store(status);
  impl_->quit();
}

void Shell::request_restart() {
  impl_->restart_requested.store(true);
  impl_->quit();
}

}  // namespace platform::webview
