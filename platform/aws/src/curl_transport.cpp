/*
 * Sends HTTP requests through libcurl on one background thread and lets coroutines await the
 * results. send() wraps a request in a Transfer, and the awaiter queues it and suspends; the curl
 * thread takes the queues over, drives the transfers and completes each shared state, which wakes
 * the task. Deadline timers and abandoned calls complete or withdraw a transfer through the same
 * state, where the first completion wins. Curl handles are touched by other threads only after the
 * curl thread has been joined, apart from the wakeup call.
 */
#include "platform/aws/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/runtime.hpp"

namespace platform::aws {

namespace {

// Shared by the awaiting task and the curl thread; guarded by `mutex`.
struct TransferState {
  std::mutex mutex;
  bool done = false;
  std::optional<TransportResult> result;
  async::detail::Waker waker;

  void complete(TransportResult r) {
    // The waker is copied under the lock but called after it is released, because the woken task
    // takes the same mutex in poll() and await_resume().
    async::detail::Waker w;
    {
      std::lock_guard lock(mutex);
      // A transfer can finish, be cancelled and hit its deadline at nearly the same moment; later
      // results are dropped here.
      if (done) return;
      done = true;
      result.emplace(std::move(r));
      w = waker;
    }
    if (w) w.wake();
  }
};

// Everything curl points into while a transfer runs: request body, header list, error text and
// response. It lives on the heap and must not move or die before its easy handle is removed.
struct Transfer {
  std::shared_ptr<TransferState> state;
  HttpRequest request;
  TransferOptions options;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  std::chrono::steady_clock::time_point started;
  // The read time-out's watch: the byte counts last seen and when they last
  // moved; owned by the curl thread.
  curl_off_t seen_received = 0;
  curl_off_t seen_sent = 0;
  std::chrono::steady_clock::time_point last_byte;
  bool read_timed_out = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Only a success body streams out; an error reply stays whole for parsing.
  if (t->options.body_sink && status >= 200 && status < 300)
    t->options.body_sink(std::string_view(data, n));
  else
    t->response.body.append(data, n);
  // Any other count would make curl end the transfer with a write error.
  return n;
}

// Curl calls this once per header line, status line and closing blank line included. The data is
// not null-terminated, so the length must be used.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after an interim 1xx): start its headers afresh.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!t->options.body_sink && iequals_ascii(name, "content-length")) {
    // One allocation for the whole body instead of repeated growth.
    std::size_t length = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The peer chooses this number, so it reserves memory only up to 64 MiB (67108864 bytes); a
    // longer body still arrives but grows as it comes.
    if (ec == std::errc() && p == value.data() + value.size() && length <= (64u << 20))
      t->response.body.reserve(length);
  }
  t->response.headers.add(name, value);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options.read_timeout) {
    // libcurl calls this at least about once a second, also while nothing
    // moves: a silent peer is noticed within a second of the time-out.
    const auto now = std::chrono::steady_clock::now();
    // Movement in either direction restarts the watch, so a long upload does not count as silence.
    if (received != t->seen_received || sent != t->seen_sent) {
      t->seen_received = received;
      t->seen_sent = sent;
      t->last_byte = now;
    } else if (now - t->last_byte >= *t->options.read_timeout) {
      t->read_timed_out = true;
      return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
  }
  if (t->options.progress) t->options.progress(static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(received));
  return 0;
}

// Sorts curl results into request mistakes, network failures and the rest. Time-outs are told
// apart in finish() before this is asked.
TransportErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportErrorKind::user;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportErrorKind::io;
    default:
      return TransportErrorKind::other;
  }
}

}  // namespace

// One thread owns the multi handle and every easy handle; other threads only
// queue additions and cancellations and wake it. Lock order: Impl::mutex
// before TransferState::mutex, never the reverse.
struct CurlTransport::Impl {
  Options options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;  // guards the queues and `stopping`; never held while calling curl
  std::deque<std::unique_ptr<Transfer>> to_add;
  std::deque<std::shared_ptr<TransferState>> to_cancel;
  bool stopping = false;
  std::atomic<std::uint64_t> connections{0};
  // Owned by the curl thread only.
  std::unordered_map<TransferState*, std::unique_ptr<Transfer>> active;

  explicit Impl(Options o) : options(std::move(o)) {
    // curl_global_init must run once per process before other curl use, however many transports
    // are created.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    // Lets several HTTP/2 requests to one host share a connection.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Started last, since run() uses the multi handle at once.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    // After the join this thread is the sole user of the multi handle and of `active`, so the
    // cleanup below needs no lock.
    thread.join();
    for (auto& [state, transfer] : active) {
      curl_multi_remove_handle(multi, transfer->easy);
      // Tasks still waiting are woken with an error instead of being left suspended; transfers
      // that never started get the same below.
      state->complete(std::unexpected(TransportError{TransportErrorKind::other, "transport shut down"}));
    }
    active.clear();
    for (auto& t : to_add)
      t->state->complete(std::unexpected(TransportError{TransportErrorKind::other, "transport shut down"}));
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      // Completing the state here takes its mutex inside this one, which is the permitted lock
      // order.
      if (stopping) {
        transfer->state->complete(std::unexpected(TransportError{TransportErrorKind::other, "transport shut down"}));
        return;
      }
      to_add.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::shared_ptr<TransferState> state) {
    {
      std::lock_guard lock(mutex);
      to_cancel.push_back(std::move(state));
    }
    // Interrupts curl_multi_poll, so the cancellation is not held up by the poll's one-second
    // limit.
    curl_multi_wakeup(multi);
  }

  // Runs on the curl thread and fills the easy handle from the request. The handle is stored in
  // the transfer at once, so the destructor frees it whatever happens afterwards.
  bool setup(Transfer& t) {
    CURL* e = curl_easy_init();
    if (!e) return false;
    t.easy = e;
    const HttpRequest& r = t.request;
    std::string url = r.url();
    // Curl copies option strings, so the local url may go out of scope; the body and header list
    // further down are not copied.
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // finish() gets back from the bare easy handle to its transfer through this pointer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // Keeps curl from using signals for time-outs, which would not work in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    // A redirect is returned to the caller as an ordinary reply; a signature made for one host
    // would not fit another.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large reads: a 1 MB page arrives in a few callbacks, not dozens.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      // A HEAD reply may state a content length without having a body; this tells curl not to wait
      // for one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      // POST sets the body even when it is empty, so that curl sends a length of 0 rather than
      // reading from its default input. Other methods attach a body only if they have one.
      if (r.method == "POST" || !r.body.empty()) {
        // The explicit size lets the body contain zero bytes; without it curl would measure it as
        // a C string.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
    }
    for (const auto& f : r.headers.fields()) {
      // Curl reads "Name:" as an order to drop the header, so an empty value has to be written as
      // "Name;" to be sent.
      std::string line = f.name + (f.value.empty() ? ";" : ": " + f.value);
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // No header that was not signed or asked for: no 100-continue, no
    // default form content type, no default Accept.
    if (!r.headers.contains("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
    if (!r.headers.contains("Content-Type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
    if (!r.headers.contains("Accept")) t.headers = curl_slist_append(t.headers, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (t.options.progress || t.options.read_timeout) {
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
      // Progress calls are off by default in curl, and the read time-out depends on them.
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    // Curl takes 0 as "no limit", or as its default for connecting, so a limit of 0 ms is raised
    // to 1 ms here and below.
    if (t.options.attempt_timeout)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, t.options.attempt_timeout->count())));
    if (t.options.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, t.options.connect_timeout->count())));
    return true;
  }

  // Turns a finished curl transfer into a result and wakes its task. The transfer is taken out of
  // `active` first and freed on return, after its handle has left the multi handle.
  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto it = active.find(raw->state.get());
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    long opened = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
    // Counts connections newly opened for this transfer; a reused one adds 0.
    connections += static_cast<std::uint64_t>(opened);
    curl_multi_remove_handle(multi, easy);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      t->state->complete(std::move(t->response));
      return;
    }
    TransportError error;
    // Curl fills the buffer only for some errors, hence the fallback to the general text.
    error.text = t->error_buffer[0] ? std::string(t->error_buffer) : std::string(curl_easy_strerror(code));
    // Callers tell "the name does not resolve" (a region that does not
    // exist) from other network failures by this marker.
    if (code == CURLE_COULDNT_RESOLVE_HOST) error.text = "dns error: " + error.text;
    // The flag is needed because the abort code alone says only that the progress callback stopped
    // the transfer.
    if (code == CURLE_ABORTED_BY_CALLBACK && t->read_timed_out) {
      error.kind = TransportErrorKind::read_timeout;
      error.text = "no data received for " + std::to_string(t->options.read_timeout->count()) + " ms";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->started);
      curl_off_t connect_time = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
      // Curl has one code for all its time-outs, so elapsed time decides. With a limit of 1000 ms,
      // 996 ms elapsed counts as the attempt limit, as the 5 ms margin makes it 1001. At 300 ms, a
      // connect time of 0 means the connection was never made.
      if (t->options.attempt_timeout && elapsed + std::chrono::milliseconds(5) >= *t->options.attempt_timeout)
        error.kind = TransportErrorKind::attempt_timeout;
      else if (connect_time == 0)
        error.kind = TransportErrorKind::connect_timeout;
      else
        error.kind = TransportErrorKind::read_timeout;
    } else {
      error.kind = kind_of(code);
    }
    t->state->complete(std::unexpected(std::move(error)));
  }

  // Each round takes over the queues, applies cancellations, starts new transfers, lets curl work
  // and collects results, then sleeps until there is activity.
  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> adding;
      std::deque<std::shared_ptr<TransferState>> cancelling;
      {
        std::lock_guard lock(mutex);
        // Whatever is still queued or active is left for the destructor, which completes it.
        if (stopping) return;
        adding.swap(to_add);
        cancelling.swap(to_cancel);
      }
      // Cancellations go before additions: a transfer queued and cancelled in the same round is
      // not active yet, so its state is completed here and the loop below skips it.
      for (auto& state : cancelling) {
        auto it = active.find(state.get());
        if (it != active.end()) {
          // Removing an unfinished transfer makes libcurl close its
          // connection (an HTTP/2 stream is reset), so no later call reads
          // the rest of this reply.
          curl_multi_remove_handle(multi, it->second->easy);
          // Destroys the transfer and its easy handle, which must already be out of the multi
          // handle.
          active.erase(it);
        }
        state->complete(std::unexpected(TransportError{TransportErrorKind::other, "cancelled"}));
      }
      for (auto& t : adding) {
        {
          std::lock_guard lock(t->state->mutex);
          if (t->state->done) continue;  // cancelled before it started
        }
        if (!setup(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          // The easy handle, if one was made, is freed with `adding` at the end of the round.
          t->state->complete(std::unexpected(TransportError{TransportErrorKind::user, "could not start the request"}));
          continue;
        }
        t->started = std::chrono::steady_clock::now();
        t->last_byte = t->started;
        // Read before the transfer is moved. The raw pointer stays valid as a key because the
        // stored transfer shares ownership of the state.
        TransferState* key = t->state.get();
        active.emplace(key, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a socket is ready, a curl timer is due, another thread calls
      // curl_multi_wakeup, or a second has passed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

namespace {

// The leaf awaitable of a transmission: suspends the task until the curl
// thread completes the transfer or the deadline timer fires; destroying it
// (an abandoned call) withdraws the transfer.
class TransferAwaiter final : public async::detail::Waiter {
 public:
  TransferAwaiter(std::shared_ptr<CurlTransport::Impl> impl, std::unique_ptr<Transfer> transfer)
      : impl_(std::move(impl)), transfer_(std::move(transfer)), state_(transfer_->state) {}
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;

  ~TransferAwaiter() {
    // The timer goes first, so an ended call is not kept on the clock until its deadline.
    if (timer_scheduled_) clock_->cancel(timer_);
    bool done;
    {
      std::lock_guard lock(state_->mutex);
      done = state_->done;
      // The task may be gone after this, so a completion arriving later must find nothing to wake.
      state_->waker = {};
    }
    if (!done && submitted_) impl_->cancel(state_);
  }

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    async::detail::Waker waker = async::detail::suspend_here(handle, this);
    {
      std::lock_guard lock(state_->mutex);
      // Stored before the transfer is submitted, as the curl thread may complete it immediately
      // and would otherwise wake nobody.
      state_->waker = waker;
    }
    // Copied now because transfer_ is moved away by the submission.
    std::optional<async::TimePoint> deadline = transfer_->options.deadline;
    submitted_ = true;
    impl_->submit(std::move(transfer_));
    if (deadline) {
      clock_ = async::current_runtime().clock_ptr();
      // A weak reference keeps a pending timer from extending the life of the transport.
      std::weak_ptr<CurlTransport::Impl> weak_impl = impl_;
      std::shared_ptr<TransferState> state = state_;
      timer_ = clock_->schedule(*deadline, [weak_impl, state] {
        // Complete first: the first completion wins, and the withdrawal
        // below completes the state too.
        state->complete(std::unexpected(TransportError{TransportErrorKind::deadline, "deadline passed"}));
        if (auto impl = weak_impl.lock()) impl->cancel(state);
      });
      timer_scheduled_ = true;
    }
  }

  bool poll() noexcept override {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Called after completion, when result is set; the value is moved out, so it can be taken only
  // once.
  TransportResult await_resume() {
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
  }

 private:
  std::shared_ptr<CurlTransport::Impl> impl_;
  std::unique_ptr<Transfer> transfer_;
  std::shared_ptr<TransferState> state_;
  std::shared_ptr<async::Clock> clock_;
  async::TimerId timer_ = 0;
  bool timer_scheduled_ = false;
  bool submitted_ = false;
};

}  // namespace

CurlTransport::CurlTransport(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

CurlTransport::~CurlTransport() = default;

std::shared_ptr<CurlTransport> CurlTransport::shared() {
  static std::shared_ptr<CurlTransport> instance = std::make_shared<CurlTransport>();
  return instance;
}

async::Task<TransportResult> CurlTransport::send(HttpRequest request, TransferOptions options) {
  auto transfer = std::make_unique<Transfer>();
  transfer->state = std::make_shared<TransferState>();
  transfer->request = std::move(request);
  transfer->options = std::move(options);
  TransferAwaiter awaiter(impl_, std::move(transfer));
  TransportResult result = co_await awaiter;
  co_return result;
}

std::uint64_t CurlTransport::connections_opened() const { return impl_->connections.load(); }

}  // namespace platform::aws
