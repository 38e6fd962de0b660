/*
 * Drives browser and paste sign-in from the outside, over real loopback sockets but with time
 * limits under the tests' control. ServedListener runs receive_callback alone and records the
 * refusals it reports; Flows joins a LoginManager to a FakeBackend, a runtime and a ManualClock,
 * and records the manager's events. Reports and flow tasks run on worker threads, so the shared
 * vectors sit behind mutexes and tests poll with eventually where a result arrives later. Where a
 * time limit is tested, its timer must be armed before the clock is advanced, or the limit would
 * count from the later time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "corvabel/aws_auth/login/backend.hpp"
#include "corvabel/aws_auth/login/listener.hpp"
#include "corvabel/aws_auth/login/manager.hpp"

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/base64.hpp>

namespace corvabel::aws_auth::login {
namespace {

namespace async = platform::async;
using platform::base::SecretString;
using namespace std::chrono_literals;

constexpr std::string_view kSession = "arn:aws:iam::123456789012:user/dev";

// Waits for a condition another thread brings about; a hung test fails.
template <class Pred>
bool eventually(Pred pred) {
  // 4000 rounds of 5 ms give about 20 seconds of real time, whatever a ManualClock says. The check
  // after the loop catches a condition that came true during the last sleep.
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// ---- A raw loopback client ---------------------------------------------------

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives -1, which tests also use as proof that a listener has closed its
  // port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes, so a returned answer also shows that the server ended the
// connection. A read error ends the loop like a normal close and leaves whatever had arrived.
std::string read_to_end(int fd) {
  std::string out;
  char block[4096];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` on a new connection and gives the whole answer.
std::string exchange_raw(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  // A write may take just part of a large request, such as the 64 KiB heads below, so the loop
  // goes on from the first unsent byte.
  while (sent < request.size()) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the writing half is shut at this point. The server can thus see that a cut-off request
  // has ended, while its answer can still come back.
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// Builds a complete request head, ending in the empty line. The target goes in unescaped, so
// callers write percent signs and plus signs just as they should appear on the wire.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// ---- The listener on its own -------------------------------------------------

struct ServedListener {
  // Held by reference: the runtime has to be created before this object and outlive it.
  async::Runtime& rt;
  std::uint16_t port = 0;
  // Guards refusals, which the reporter appends to on a worker thread while the test thread reads
  // copies through seen().
  std::mutex mutex;
  std::vector<LoginError> refusals;
  async::JoinHandle<std::expected<SecretString, LoginError>> serving;

  ServedListener(async::Runtime& runtime, std::string state) : rt(runtime) {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // acceptor is already listening here, so a client can connect even before the spawned task
    // first runs.
    asio::ip::tcp::acceptor acceptor(rt.io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port must be read before the acceptor is moved into the task on the next line.
    port = acceptor.local_endpoint().port();
    serving = rt.spawn(receive_callback(std::move(acceptor), std::move(state), [this](LoginError e) {
      std::lock_guard lock(mutex);
      refusals.push_back(e);
    }));
  }
  std::vector<LoginError> seen() {
    std::lock_guard lock(mutex);
    return refusals;
  }
  std::expected<SecretString, LoginError> result() {
    EXPECT_TRUE(eventually([&] { return serving.is_finished(); }));
    // Two layers come back: the outer one tells whether the task itself completed, the inner one
    // is the code or the LoginError that ended the serving.
    auto r = serving.take_result();
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

TEST(LoginListenerTest, AnswersAreFixed) {
  // The sizes pin the complete answers, status line and headers included, since exchange_raw
  // compares everything the socket delivered with these constants.
  EXPECT_EQ(kCallbackAccepted.size(), 132U);
  EXPECT_EQ(kCallbackRefused.size(), 109U);
}

// The expected state holds a space, so matching it requires decoding: both st+ate and st%20ate
// must turn into "st ate". The rows also fix which complaint wins when several apply: a doubled
// code is IncompleteCode even with a wrong state, while an error with a wrong state is
// StateMismatch and not a denial.
TEST(LoginListenerTest, RefusesStrayRequestsAndKeepsServingUntilACode) {
  async::Runtime rt({.worker_threads = 2});
  ServedListener listener(rt, "st ate");
  const struct {
    std::string request;
    LoginError refusal;
  } refused[] = {
      {get("/favicon.ico"), LoginError::InvalidCallback},
      {get("/oauth/callback"), LoginError::InvalidCallback},
      {get("/oauth/callback?code=c&state=st+ate", "HTTP/1.0"), LoginError::InvalidCallback},
      {"POST /oauth/callback?code=c&state=st+ate HTTP/1.1\r\n\r\n", LoginError::InvalidCallback},
      {"GET /oauth/callback?code=c&state=st+ate HTTP/1.1\r\nX: \xff\r\n\r\n", LoginError::InvalidCallback},
      {get("/oauth/callback?code=c&state=other"), LoginError::StateMismatch},
      {get("/oauth/callback?code=a&code=b&state=other"), LoginError::IncompleteCode},
      {get("/oauth/callback?code=&state=st+ate"), LoginError::IncompleteCode},
      {get("/oauth/callback?error=access_denied&state=other"), LoginError::StateMismatch},
      {"GET /oauth/callback?code=c&state=st+ate HTTP/1.1\r\n", LoginError::InvalidCallback},  // ends early
  };
  std::vector<LoginError> expected;
  for (const auto& c : refused) {
    EXPECT_EQ(exchange_raw(listener.port, c.request), kCallbackRefused) << c.request;
    expected.push_back(c.refusal);
    // Waiting for each report before sending the next request keeps the recorded order equal to
    // the table's order, since separate connections may be served at the same time.
    ASSERT_TRUE(eventually([&] { return listener.seen().size() == expected.size(); })) << c.request;
  }
  EXPECT_EQ(listener.seen(), expected);
  // None of the refusals may end the serving, or a stray request could use up the sign-in attempt.
  EXPECT_FALSE(listener.serving.is_finished());

  // Later keys, any order, a percent-encoded state; the body is never read.
  EXPECT_EQ(exchange_raw(listener.port, "GET /oauth/callback?x=1&state=st%20ate&code=the%2Bcode HTTP/1.1\r\n\r\nrest"),
            kCallbackAccepted);
  const auto code = listener.result();
  ASSERT_TRUE(code);
  // The %2B in the query decodes to a plus sign, whereas a bare plus would have become a space.
  EXPECT_EQ(code->expose(), "the+code");
  // The listener is closed once the code is in.
  EXPECT_EQ(connect_to(listener.port), -1);
}

// A refusal is reported before its answer leaves: the reporter finds nothing
// yet in the client's socket (a loopback write lands there at once).
TEST(LoginListenerTest, RefusalIsReportedBeforeItsAnswerIsSent) {
  async::Runtime rt({.worker_threads = 2});
  asio::ip::tcp::acceptor acceptor(rt.io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Shared with the reporter on a worker thread, hence atomic. It starts at -1 because the
  // descriptor is known only after connecting.
  std::atomic<int> client{-1};
  std::promise<ssize_t> waiting_at_report;
  auto serving = rt.spawn(receive_callback(std::move(acceptor), "s", [&](LoginError) {
    char byte;
    // Peeks without blocking or consuming: -1 means nothing has arrived, 1 would mean the answer
    // was already there. The promise can be set just once, which suits the single refusal this
    // test causes.
    waiting_at_report.set_value(::recv(client.load(), &byte, 1, MSG_PEEK | MSG_DONTWAIT));
  }));
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Stored before the request is written, so the reporter, which runs in response to that request,
  // finds the real descriptor.
  client = fd;
  const std::string request = get("/favicon.ico");
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto waiting = waiting_at_report.get_future();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -1) << "the answer was sent before the refusal was reported";
  // The peek took nothing out of the socket, so the full answer is still there to read.
  EXPECT_EQ(read_to_end(fd), kCallbackRefused);
  ::close(fd);
}

// A head that completes exactly at byte 65,537 is still accepted, but the same number of bytes
// without the closing empty line is refused. A server reading in blocks must give these same
// results, wherever its block boundaries fall.
TEST(LoginListenerTest, HeadLimitIsCountedAsIfReadByteByByte) {
  async::Runtime rt({.worker_threads = 2});
  const std::string line = "GET /oauth/callback?code=c&state=s HTTP/1.1\r\nX: ";
  auto head_of = [&](std::size_t total) {  // the empty line ends at byte `total`
    // The fixed line has 48 bytes and the ending 4, so a total of 65,536 needs 65,484 filler
    // letters.
    return line + std::string(total - line.size() - 4, 'a') + "\r\n\r\n";
  };
  for (const std::size_t total : {std::size_t{65'536}, std::size_t{65'537}}) {
    ServedListener listener(rt, "s");
    EXPECT_EQ(exchange_raw(listener.port, head_of(total)), kCallbackAccepted) << total;
    EXPECT_TRUE(listener.result()) << total;
  }
  ServedListener listener(rt, "s");
  // Exactly 65,537 bytes with no empty line among them: one more than the limit allows for an
  // unfinished head.
  EXPECT_EQ(exchange_raw(listener.port, line + std::string(65'537 - line.size(), 'a')), kCallbackRefused);
  ASSERT_TRUE(eventually([&] { return listener.seen().size() == 1; }));
  EXPECT_EQ(listener.seen()[0], LoginError::InvalidCallback);
}

// With the matching state an error parameter wins over a code in the same query. The browser gets
// the refused answer, but the denial comes back as the result of the serving and is not passed to
// the reporter as well.
TEST(LoginListenerTest, DenialWithTheRightStateEndsTheServing) {
  async::Runtime rt({.worker_threads = 2});
  ServedListener listener(rt, "s");
  EXPECT_EQ(exchange_raw(listener.port, get("/oauth/callback?state=s&error=whatever&code=c")), kCallbackRefused);
  const auto result = listener.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LoginError::Denied);
  EXPECT_TRUE(listener.seen().empty());
}

TEST(LoginListenerTest, SilentConnectionIsRefusedAfterFiveSeconds) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt({.worker_threads = 2, .clock = clock});
  ServedListener listener(rt, "s");
  const int fd = connect_to(listener.port);
  ASSERT_GE(fd, 0);
  // The server arms its five-second timer some time after the connection is made. Advancing
  // earlier would start the limit from the later time, and the two steps of 4999 ms and 1 ms would
  // no longer reach it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(4999ms);
  EXPECT_TRUE(listener.seen().empty());
  clock->advance(1ms);
  EXPECT_EQ(read_to_end(fd), kCallbackRefused);
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return listener.seen().size() == 1; }));
  EXPECT_EQ(listener.seen()[0], LoginError::InvalidCallback);
  // One silent client costs only its own connection; the listener goes on waiting for the real
  // callback.
  EXPECT_FALSE(listener.serving.is_finished());
}

// The connections this process accepted on `port`: how many are open, and
// how many of them are close-on-exec.
std::pair<int, int> accepted_connections(std::uint16_t port) {
  int open = 0, close_on_exec = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // Descriptors can vanish between listing and reading, the iterator's own among them. The link
    // then reads as an empty path and is skipped.
    if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    // The clients live in this same process, but their sockets have other local ports and drop out
    // here. The listening socket shares the port and is told apart by SO_ACCEPTCONN, which leaves
    // the accepted ends.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 ||
        listening != 0) {
      continue;
    }
    ++open;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) ++close_on_exec;
  }
  return {open, close_on_exec};
}

TEST(LoginListenerTest, SilentConnectionsDoNotHoldTheCallbackBack) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt({.worker_threads = 2, .clock = clock});
  ServedListener listener(rt, "s");
  std::vector<int> silent;
  // Twelve connections against two worker threads: if each silent one held a thread, or
  // connections were served one after another, the later callback could not get through.
  for (int i = 0; i < 12; ++i) {
    silent.push_back(connect_to(listener.port));
    ASSERT_GE(silent.back(), 0);
  }
  // All twelve are being read at once, each under its own time limit.
  ASSERT_TRUE(clock->wait_for_timers(12));
  // A program started meanwhile inherits none of them.
  EXPECT_EQ(accepted_connections(listener.port), std::make_pair(12, 12));
  // One millisecond short of the limit, so none of the twelve has been refused and they all still
  // hang when the callback arrives.
  clock->advance(4999ms);
  EXPECT_TRUE(listener.seen().empty());
  // The browser's callback is answered while they still hang.
  EXPECT_EQ(exchange_raw(listener.port, get("/oauth/callback?code=c&state=s")), kCallbackAccepted);
  const auto code = listener.result();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expose(), "c");
  // The serving is over: the hanging connections are closed with it.
  for (const int fd : silent) {
    // An empty read means closed without an answer, unlike a time-out, which sends the refused
    // text.
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
}

// ---- The flow ------------------------------------------------------------------

struct FakeBackend;
async::Task<std::expected<Tokens, LoginError>> fake_exchange(FakeBackend* self, SecretString code);

// Stands in for the service behind the manager. The listener is the real one, so browser flows can
// be reached over a socket, while exchange, verify and persist return canned results and record
// what they were given. Nothing is written to disk.
struct FakeBackend final : Backend {
  AwsBackend real;
  std::atomic<bool> hold_exchange{false};
  std::optional<LoginError> exchange_error;
  // Lets a test wait until a held exchange has really begun. A promise can be set once, so a
  // backend allows a single held exchange.
  std::promise<void> exchange_entered;
  std::mutex mutex;
  std::vector<std::string> codes;
  std::vector<std::string> persisted_sessions;

  async::Task<std::expected<asio::ip::tcp::acceptor, std::error_code>> listener() override { return real.listener(); }
  async::Task<std::expected<Tokens, LoginError>> exchange(const Secrets&, SecretString code) override {
    // A plain function that hands over to a free coroutine: the Secrets reference does not enter
    // the coroutine's frame, where it could outlive its object, and the code is moved in by value.
    return fake_exchange(this, std::move(code));
  }
  async::Task<std::expected<std::string, LoginError>> verify(std::string, std::string, const Tokens&) override {
    return fake_verify();
  }
  static async::Task<std::expected<std::string, LoginError>> fake_verify() { co_return std::string("123456789012"); }
  std::expected<void, LoginError> persist(const std::filesystem::path&, std::string_view login_session,
                                          std::string_view, const Tokens&, const Secrets&) override {
    std::lock_guard lock(mutex);
    persisted_sessions.emplace_back(login_session);
    return {};
  }
};

async::Task<std::expected<Tokens, LoginError>> fake_exchange(FakeBackend* self, SecretString code) {
  {
    // The inner block releases the lock before the sleep below. A task may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(self->mutex);
    self->codes.emplace_back(code.expose());
  }
  if (self->hold_exchange) {
    self->exchange_entered.set_value();
    // Far longer than any advance in the tests, so a held exchange ends by being abandoned and not
    // by finishing.
    co_await async::sleep(std::chrono::hours(24));
  }
  if (self->exchange_error) co_return std::unexpected(*self->exchange_error);
  co_return Tokens{};
}

// One complete sign-in setup per test. The order of the members matters: clock and backend are
// built before the runtime and manager that use them, and events and mutex exist before the hook
// can be called.
struct Flows {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::mutex mutex;
  std::vector<LoginEvent> events;
  LoginManager manager = LoginManager::create(
      [this](const LoginEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
      },
      backend, clock);

  // Stops the tasks before any member is destroyed. Members go in reverse order, so without this
  // the hook could still run after events and mutex were gone.
  ~Flows() { rt.shutdown(); }

  StartedLogin start(LoginAuthorizationMode mode, std::string session = std::string(kSession)) {
    // The outer result is that of running the task, the inner one is the manager's answer, hence
    // the double dereference below.
    auto started = rt.block_on(manager.start(LoginRequest{.login_session = std::move(session),
                                                          .region = "eu-west-1",
                                                          .profile = "dev",
                                                          .cache_directory = std::filesystem::path("/nowhere"),
                                                          .tab_id = std::string("tab-1"),
                                                          .mode = mode}));
    EXPECT_TRUE(started && *started);
    return **started;
  }
  std::string state_of(const std::string& id) {
    // Reads the flow's random state from the registry, as a callback must repeat it. The flow has
    // to exist and still hold its secrets, so call this before it ends.
    return manager.with_registry([&](auto& registry) { return registry.at(id).secrets->state(); });
  }
  LoginFlowPhase phase(const std::string& id) { return manager.status(id)->phase; }
  // "operation kind" per event of `id`.
  std::vector<std::string> trail(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.flow_id != id) continue;
      // Gives short lines such as "StartLogin ok", with the error text added where there is one,
      // so that a test can compare a flow's whole history at once.
      const char* kind = e.kind == LoginEventKind::Started     ? "started"
                         : e.kind == LoginEventKind::Succeeded ? "ok"
                                                               : "failed";
      out.push_back(e.operation + " " + kind + (e.error ? " " + *e.error : ""));
    }
    return out;
  }
  std::expected<void, LoginError> submit(const std::string& id, std::string pasted) {
    return *rt.block_on(manager.submit_code(id, SecretString(std::move(pasted))));
  }
};

// The displayed code is the base64 form of a query such as code=c&state=s, so pastes are built the
// same way.
std::string pasted(std::string_view query) { return platform::base::base64_encode(query); }

// A bad paste is reported as an event but leaves the flow waiting, so the user can try again with
// the same attempt.
TEST(LoginFlowTest, CodeModeSignsInAfterARefusedPaste) {
  Flows f;
  const auto started = f.start(LoginAuthorizationMode::code);
  EXPECT_NE(started.authorization_url.find("confirmation"), std::string::npos);
  EXPECT_TRUE(started.expires_at.ends_with("+00:00"));
  // Kept in a variable because it is used once more after the flow has succeeded.
  const std::string state = f.state_of(started.flow_id);

  auto wrong = f.submit(started.flow_id, pasted("code=c&state=elsewhere"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()), "The authorization code belongs to a different sign-in attempt. Start again.");
  EXPECT_EQ(f.phase(started.flow_id), LoginFlowPhase::waiting);
  EXPECT_EQ(f.submit(started.flow_id, "not base64!").error(), LoginError::IncompleteCode);

  // Spaces and line ends around the paste, easily picked up when copying, must not spoil it.
  ASSERT_TRUE(f.submit(started.flow_id, "  " + pasted("code=the-code&state=" + state) + "\n"));
  EXPECT_EQ(f.phase(started.flow_id), LoginFlowPhase::succeeded);
  EXPECT_EQ(f.backend->codes, std::vector<std::string>{"the-code"});
  EXPECT_EQ(f.backend->persisted_sessions, std::vector<std::string>{std::string(kSession)});
  EXPECT_EQ(f.trail(started.flow_id),
            (std::vector<std::string>{
                "StartLogin ok",
                "ValidateLoginCode failed The authorization code belongs to a different sign-in attempt. Start again.",
                "ValidateLoginCode failed Paste the complete authorization code displayed by AWS.",
                "CreateOAuth2Token started", "CreateOAuth2Token ok", "VerifyLoginIdentity started",
                "VerifyLoginIdentity ok", "WriteLoginCache started", "WriteLoginCache ok"}));
  // The flow's task ends with the flow: no timer is left behind.
  EXPECT_TRUE(eventually([&] { return f.clock->pending_timers() == 0; }));
  // Even a well-formed paste with the right state can't reopen a finished flow; an id that was
  // never issued is told apart as NotFound.
  EXPECT_EQ(f.submit(started.flow_id, pasted("code=x&state=" + state)).error(), LoginError::Inactive);
  EXPECT_EQ(f.submit("made-up", "x").error(), LoginError::NotFound);
}

TEST(LoginFlowTest, RejectedCodeFailsTheFlowWithTheExchangeStep) {
  Flows f;
  f.backend->exchange_error = LoginError::CodeRejected;
  const auto started = f.start(LoginAuthorizationMode::code);
  // submit_code returns the outcome of the whole sign-in, so the exchange's error comes straight
  // back to the caller as well as into the status and the last event.
  const auto r = f.submit(started.flow_id, pasted("code=c&state=" + f.state_of(started.flow_id)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LoginError::CodeRejected);
  const auto status = f.manager.status(started.flow_id);
  EXPECT_EQ(status->phase, LoginFlowPhase::failed);
  EXPECT_EQ(status->error, std::string(message(LoginError::CodeRejected)));
  EXPECT_EQ(f.trail(started.flow_id).back(),
            "CreateOAuth2Token failed " + std::string(message(LoginError::CodeRejected)));
}

TEST(LoginFlowTest, TimesOutAtThreeHundredSecondsAndClosesTheListener) {
  Flows f;
  const auto started = f.start(LoginAuthorizationMode::browser);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(started.authorization_url.substr(started.authorization_url.find("127.0.0.1%3A") + 12)));
  ASSERT_TRUE(f.clock->wait_for_timers(1));
  f.clock->advance(299s);
  EXPECT_EQ(f.phase(started.flow_id), LoginFlowPhase::waiting);
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return f.phase(started.flow_id) == LoginFlowPhase::timed_out; }));
  // A time-out is its own phase and carries no error text; its event counts as succeeded.
  EXPECT_FALSE(f.manager.status(started.flow_id)->error);
  EXPECT_EQ(f.trail(started.flow_id),
            (std::vector<std::string>{"StartLogin ok", "CallbackListener ok", "LoginTimeout ok"}));
  EXPECT_EQ(connect_to(port), -1);
}

TEST(LoginFlowTest, BrowserCallbackCompletesAndStrayRequestsAreReported) {
  Flows f;
  const auto started = f.start(LoginAuthorizationMode::browser);
  const std::string url = started.authorization_url;
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1%3A") + 12)));
  EXPECT_EQ(exchange_raw(port, get("/favicon.ico")), kCallbackRefused);
  // A browser flow takes no pasted code, even a correct one with the right state.
  EXPECT_EQ(f.submit(started.flow_id, pasted("code=c&state=" + f.state_of(started.flow_id))).error(),
            LoginError::Inactive);
  EXPECT_EQ(exchange_raw(port, get("/oauth/callback?code=abc&state=" + f.state_of(started.flow_id))),
            kCallbackAccepted);
  ASSERT_TRUE(eventually([&] { return f.phase(started.flow_id) == LoginFlowPhase::succeeded; }));
  const auto trail = f.trail(started.flow_id);
  ASSERT_GE(trail.size(), 3U);
  // Index 2 follows StartLogin and CallbackListener. The stray request is in the trail by now
  // because refusals are reported before they are answered.
  EXPECT_EQ(trail[2], "ValidateLoginCallback failed The browser callback was invalid.");
  EXPECT_EQ(trail.back(), "WriteLoginCache ok");
}

TEST(LoginFlowTest, BrowserDenialFailsTheFlow) {
  Flows f;
  const auto started = f.start(LoginAuthorizationMode::browser);
  const std::string url = started.authorization_url;
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1%3A") + 12)));
  // The browser sees the same refused answer as for a stray request, but here the matching state
  // makes the denial final and the flow fails.
  EXPECT_EQ(exchange_raw(port, get("/oauth/callback?error=access_denied&state=" + f.state_of(started.flow_id))),
            kCallbackRefused);
  ASSERT_TRUE(eventually([&] { return f.phase(started.flow_id) == LoginFlowPhase::failed; }));
  EXPECT_EQ(f.manager.status(started.flow_id)->error, "AWS sign-in was denied or cancelled.");
  EXPECT_EQ(f.trail(started.flow_id).back(), "CallbackListener failed AWS sign-in was denied or cancelled.");
}

// The submit is spawned instead of blocked on, since it can't return while the exchange is held
// and the test thread has to do the cancelling.
TEST(LoginFlowTest, CancelDuringTheExchangeAbandonsIt) {
  Flows f;
  f.backend->hold_exchange = true;
  const auto started = f.start(LoginAuthorizationMode::code);
  auto submitting = f.rt.spawn(
      f.manager.submit_code(started.flow_id, SecretString(pasted("code=c&state=" + f.state_of(started.flow_id)))));
  ASSERT_EQ(f.backend->exchange_entered.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.phase(started.flow_id), LoginFlowPhase::exchanging);
  ASSERT_TRUE(f.manager.cancel(started.flow_id));
  ASSERT_TRUE(eventually([&] { return submitting.is_finished(); }));
  // The waiting caller is released with Inactive, and the trail below shows neither success nor
  // failure for the abandoned exchange.
  EXPECT_EQ(submitting.take_result()->error(), LoginError::Inactive);
  EXPECT_EQ(f.phase(started.flow_id), LoginFlowPhase::cancelled);
  EXPECT_EQ(f.trail(started.flow_id),
            (std::vector<std::string>{"StartLogin ok", "CreateOAuth2Token started", "CancelLogin ok"}));
}

TEST(LoginFlowTest, NewStartCancelsTheSessionsRunningFlowAndPurgesAfterTenMinutes) {
  Flows f;
  // The padding of a space and a tab is trimmed before sessions are compared, so the second start
  // counts as the same session and cancels this flow.
  const auto first = f.start(LoginAuthorizationMode::code, " " + std::string(kSession) + "\t");
  const auto second = f.start(LoginAuthorizationMode::code);
  EXPECT_EQ(f.phase(first.flow_id), LoginFlowPhase::cancelled);
  EXPECT_EQ(f.trail(first.flow_id), (std::vector<std::string>{"StartLogin ok", "CancelLogin ok"}));
  EXPECT_EQ(f.phase(second.flow_id), LoginFlowPhase::waiting);

  const std::string other = "arn:aws:iam::123456789012:user/other";
  // The second flow ends now too, by hand: its time-out timer is armed by a
  // task that may not have run yet, and the time-out has its own test.
  ASSERT_TRUE(f.manager.cancel(second.flow_id));
  // Ended flows stay readable for 600 seconds. At 599 the first is still found; one more second
  // and another start, and both are gone. The starts use a different session so that they don't
  // touch the two flows under test.
  f.clock->advance(599s);
  (void)f.start(LoginAuthorizationMode::code, other);
  EXPECT_TRUE(f.manager.status(first.flow_id));
  f.clock->advance(1s);
  (void)f.start(LoginAuthorizationMode::code, other);
  EXPECT_EQ(f.manager.status(first.flow_id).error(), LoginError::NotFound);
  EXPECT_EQ(f.manager.status(second.flow_id).error(), LoginError::NotFound);
}

TEST(LoginFlowTest, InvalidSessionRegistersNothing) {
  Flows f;
  auto started = f.rt.block_on(f.manager.start(LoginRequest{.login_session = "arn:aws:s3:::bucket",
                                                            .region = "eu-west-1",
                                                            .profile = "dev",
                                                            .cache_directory = std::nullopt,
                                                            .tab_id = std::nullopt,
                                                            .mode = LoginAuthorizationMode::code}));
  // The task itself ran normally; the refusal is in the inner result.
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error(), LoginError::InvalidSession);
  EXPECT_TRUE(f.manager.with_registry([](auto& registry) { return registry.empty(); }));
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace corvabel::aws_auth::login
