// 5-column simple-query results of 1,000 to 1,000,000 rows (the smaller ones
// around the size past which the client reads in larger pieces) decoded into
// rows with every field read as checked text, beside two peers in the same run
// against the same throw-away server: libpq in single-row mode reading every
// field (the like-for-like peer), and psql writing the largest result to
// /dev/null. The client and libpq are measured again over TLS (verified
// against the server's test CA), the way a cloud database is reached, and,
// for the smaller answers, on a connection opened before the clock starts,
// where the time of the answer itself shows.
//
// The two sides alternate answer by answer (which goes first alternating
// too), so drifting load on a shared machine moves both alike. For each side:
// wall time, CPU time of the reading process (all its threads; psql's
// through getrusage of the children) and its context switches per answer,
// voluntary (a thread waiting: the wake-ups) apart from involuntary (taken
// off its core by the machine's load), as min / median / max; then the ratio of each
// answer's figures to its partner's, min / median / max. On a kept connection
// the CPU time of the server process behind each answer is shown too (most
// of the wall time of a small answer is the server's), and both sides change
// connections every few answers, so that no side keeps a slow server process
// through a whole run.
// Run: build/bench/sqlwire/sqlwire_bench [--runs N] [--rows N]
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "../support/min_median_max.hpp"
#include "platform/async/asio_awaitable.hpp"
#include "platform/async/async.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"

namespace {

using platform::async::Task;

std::string query(std::size_t rows) {
  return "SELECT g, g * 2, 'row number ' || g, (g / 3.0)::float8, DATE '2024-01-01' + (g % 365) "
         "FROM generate_series(1, " +
         std::to_string(rows) + ") AS g";
}
constexpr std::size_t kRows = 1000000;
// Answer sizes: below the batching threshold, just past it, and large.
constexpr std::size_t kSizes[] = {1000, 6000, 50000, kRows};
// Small answers take a few milliseconds each, and the server process behind
// one answer can take half as long again as the one behind the next: many
// answers steady the median.
int default_runs(std::size_t rows) { return rows < 100000 ? 61 : 5; }

std::map<std::string, std::string> g_settings;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// What one answer cost one side.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double waits = 0;        // voluntary context switches: a thread blocked
  double preemptions = 0;  // involuntary ones: the machine's load
};

struct Usage {
  double cpu_s = 0;
  long waits = 0;
  long preemptions = 0;
};

// CPU seconds and context switches of this process (all threads) or of its waited-for children.
Usage usage_of(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

// Runs `answer` once and measures it; false from `answer` fails the run.
std::optional<Sample> measure(int who, const std::function<bool()>& answer) {
  const Usage before = usage_of(who);
  const auto started = std::chrono::steady_clock::now();
  if (!answer()) return std::nullopt;
  const auto ended = std::chrono::steady_clock::now();
  const Usage after = usage_of(who);
  return Sample{std::chrono::duration<double, std::milli>(ended - started).count(), (after.cpu_s - before.cpu_s) * 1e3,
                static_cast<double>(after.waits - before.waits),
                static_cast<double>(after.preemptions - before.preemptions)};
}

Task<void> drive(sqlwire::Connection connection) {
  for (;;) {
    auto polled = co_await connection.poll_message();
    if (!polled || !*polled) break;
  }
}

asio::awaitable<asio::ip::tcp::socket> connect_socket(unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return socket;
}

// SSLRequest, then TLS checked against the test CA and the name "localhost".
asio::awaitable<std::unique_ptr<sqlwire::ByteStream>> start_tls(asio::ip::tcp::socket socket) {
  const std::string ssl_request = std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8);
  co_await asio::async_write(socket, asio::buffer(ssl_request), asio::use_awaitable);
  char answer = 0;
  co_await asio::async_read(socket, asio::buffer(&answer, 1), asio::use_awaitable);
  if (answer != 'S') co_return nullptr;
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.load_verify_file(g_settings.at("PG_CA_FILE"));
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), context);
  tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return sqlwire::make_stream(std::move(tls));
}

// A logged-in client and the task driving its connection, which ends once
// the client is dropped.
struct Session {
  std::optional<sqlwire::Client> client;
  platform::async::JoinHandle<void> driver;
};

Task<void> open_session(Session* out, bool tls) {
  auto connecting =
      platform::async::await_asio(connect_socket(static_cast<unsigned short>(std::stoi(g_settings.at("PGPORT")))));
  asio::ip::tcp::socket socket = co_await std::move(connecting);
  std::unique_ptr<sqlwire::ByteStream> transport;
  if (tls) {
    auto handshake = platform::async::await_asio(start_tls(std::move(socket)));
    transport = co_await std::move(handshake);
    if (!transport) co_return;
  } else {
    transport = sqlwire::make_stream(std::move(socket));
  }
  sqlwire::Config config;
  config.user(g_settings.at("PG_TRUST_USER")).dbname("postgres").tls_mode(sqlwire::config::TlsMode::Disable);
  auto starting = config.connect_raw(std::move(transport), sqlwire::tls::NoTls{});
  auto session = co_await std::move(starting);
  if (!session) co_return;
  out->driver = platform::async::spawn(drive(std::move(session->second)));
  out->client.emplace(std::move(session->first));
}

Task<void> read_answer(const sqlwire::Client& client, std::size_t wanted, std::size_t* rows, std::size_t* bytes) {
  auto stream = client.simple_query_raw(query(wanted));
  if (!stream) co_return;
  for (;;) {
    // Take every message already at hand before waiting.
    auto item = stream->poll();
    if (!item) {
      auto waiting = stream->wait();
      co_await std::move(waiting);
      continue;
    }
    if (!*item || !**item) break;
    if (auto* row = std::get_if<sqlwire::SimpleQueryRow>(&(***item).value)) {
      ++*rows;
      for (std::size_t i = 0; i < row->size(); ++i) {
        auto value = row->try_get(i);
        if (value && *value) *bytes += (*value)->size();
      }
    }
  }
}

Task<void> close_session(Session* session) {
  session->client.reset();
  co_await std::move(session->driver);
}

Task<void> decode_all(std::size_t* rows, std::size_t* bytes, bool tls, std::size_t wanted) {
  Session session;
  co_await open_session(&session, tls);
  if (!session.client) co_return;
  co_await read_answer(*session.client, wanted, rows, bytes);
  co_await close_session(&session);
}

// The libpq peer: single-row mode, every field's value, length and null flag
// read. The rows of one answer.
std::size_t read_answer_libpq(PGconn* conn, const std::string& text) {
  std::size_t rows = 0, bytes = 0;
  if (PQsendQuery(conn, text.c_str()) != 1 || PQsetSingleRowMode(conn) != 1) return 0;
  bool failed = false;
  while (PGresult* result = PQgetResult(conn)) {
    if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
      ++rows;
      const int fields = PQnfields(result);
      for (int i = 0; i < fields; ++i) {
        if (PQgetisnull(result, 0, i)) continue;
        const char* value = PQgetvalue(result, 0, i);
        asm volatile("" : : "r"(value) : "memory");
        bytes += static_cast<std::size_t>(PQgetlength(result, 0, i));
      }
    } else if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "libpq: %s", PQresultErrorMessage(result));
      failed = true;
    }
    PQclear(result);
  }
  asm volatile("" : : "r"(bytes) : "memory");
  return failed ? 0 : rows;
}

std::string libpq_conninfo(bool tls) {
  return "hostaddr=127.0.0.1 port=" + g_settings.at("PGPORT") + " user=" + g_settings.at("PG_TRUST_USER") +
         " dbname=postgres " +
         (tls ? "host=localhost sslmode=verify-full sslrootcert=" + g_settings.at("PG_CA_FILE") : "sslmode=disable");
}

// One side of a pair: set up once (a kept connection), then one answer per call.
struct Side {
  const char* name;
  int who = RUSAGE_SELF;
  std::function<bool()> answer;
  // For a kept connection: opens a new one in its place, and gives the
  // process id of the server process serving it.
  std::function<bool()> renew = nullptr;
  std::function<int()> server_pid = nullptr;
};

// A kept connection is served by one server process for as long as it
// lasts, and how fast that process runs depends on where the machine places
// it: measured, one side's server process took 2.0 ms per 1,000-row answer
// through a whole run while the other's took 1.3, which alone decided the
// wall-time ratio of that run. Each side therefore changes connections (and
// server processes) every few answers, outside the clock.
//
// The count is odd. A side's answer is slower when the other side answered
// just before it than when it answered itself (measured at 1,000 rows: by
// 0.24 ms for the client, whose reading thread has slept through the other
// answer, and by 0.19 ms for libpq). With the first side alternating, the
// side going first in a pair follows itself, except after a renewal, where
// both sides follow their own answer off the clock. An even count starts
// every renewal on the same side, so of each four answers the peer followed
// itself in three and the client in two. With an odd count, renewals start
// on each side in turn, and both sides follow themselves equally often.
constexpr int kAnswersPerConnection = 5;

// CPU time the process `pid` has had so far, in milliseconds; 0 when unknown.
double process_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  return in >> ns ? ns / 1e6 : 0;
}

// Alternates the two sides answer by answer and prints their figures.
bool compare(const std::string& title, int runs, Side& ours, Side& peer) {
  std::vector<Sample> mine, theirs;
  // The CPU time of the server process behind each answer, where it is known.
  std::vector<double> served_mine, served_theirs;
  // One answer of `side`, on a new connection when `renewing`. Each side's
  // new connection is made just before its own answer, in the order the
  // answers go. Renewed in a fixed order, the side renewed first always met
  // a server process that had sat idle through the other side's
  // reconnecting: the same client measured against itself came out up to
  // 14 % slower at the median on that side.
  const auto measure_side = [&title](Side& side, std::vector<double>& served, bool renewing) -> std::optional<Sample> {
    // (With one answer off the clock, so that the new server process has
    // warmed up as a kept one has.)
    if (renewing && side.renew && (!side.renew() || !side.answer())) {
      std::fprintf(stderr, "%s: reconnecting failed (%s)\n", title.c_str(), side.name);
      return std::nullopt;
    }
    const int pid = side.server_pid ? side.server_pid() : 0;
    const double before = pid > 0 ? process_cpu_ms(pid) : 0;
    std::optional<Sample> sample = measure(side.who, side.answer);
    if (pid > 0 && before > 0) served.push_back(process_cpu_ms(pid) - before);
    return sample;
  };
  for (int run = 0; run < runs; ++run) {
    const bool renewing = run > 0 && run % kAnswersPerConnection == 0;
    std::optional<Sample> a, b;
    if (run % 2 == 0) {
      a = measure_side(ours, served_mine, renewing);
      if (a) b = measure_side(peer, served_theirs, renewing);
    } else {
      b = measure_side(peer, served_theirs, renewing);
      if (b) a = measure_side(ours, served_mine, renewing);
    }
    if (!a || !b) {
      std::fprintf(stderr, "%s: answer %d failed (%s)\n", title.c_str(), run + 1, !a ? ours.name : peer.name);
      return false;
    }
    mine.push_back(*a);
    theirs.push_back(*b);
  }
  const auto column = [](const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> out;
    for (const Sample& s : samples) out.push_back(s.*field);
    return out;
  };
  const auto ratio = [&](double Sample::*field) {
    std::vector<double> out;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (theirs[i].*field > 0) out.push_back(mine[i].*field / (theirs[i].*field));
    }
    return bench::min_median_max(out, 2);
  };
  std::printf("%s, %d answers each, sides alternating (min / median / max)\n", title.c_str(), runs);
  for (const auto* side : {&mine, &theirs}) {
    std::printf("  %-8s wall %s ms   CPU %s ms   context switches: waits %s, preempted %s\n",
                side == &mine ? ours.name : peer.name,
                bench::min_median_max(column(*side, &Sample::wall_ms), 2).c_str(),
                bench::min_median_max(column(*side, &Sample::cpu_ms), 2).c_str(),
                bench::min_median_max(column(*side, &Sample::waits), 0).c_str(),
                bench::min_median_max(column(*side, &Sample::preemptions), 0).c_str());
  }
  if (!served_mine.empty() && !served_theirs.empty()) {
    std::printf("  server   CPU per answer: %s ms for %s, %s ms for %s\n",
                bench::min_median_max(served_mine, 2).c_str(), ours.name,
                bench::min_median_max(served_theirs, 2).c_str(), peer.name);
  }
  std::printf("  ratio    wall %s   CPU %s   waits %s\n", ratio(&Sample::wall_ms).c_str(),
              ratio(&Sample::cpu_ms).c_str(), ratio(&Sample::waits).c_str());
  std::fflush(stdout);
  return true;
}

// The client side: connecting per answer, or on a session opened before.
class OursSide {
 public:
  OursSide(platform::async::Runtime& rt, bool tls, bool open, std::size_t wanted)
      : rt_(rt), tls_(tls), open_(open), wanted_(wanted) {
    if (open_) (void)rt_.block_on(open_session(&session_, tls_));
  }
  ~OursSide() { close(); }
  bool ready() const { return !open_ || session_.client.has_value(); }
  bool renew() {
    close();
    session_ = Session{};
    (void)rt_.block_on(open_session(&session_, tls_));
    return ready();
  }
  int server_pid() const { return session_.client ? session_.client->process_id() : 0; }
  bool answer() {
    std::size_t rows = 0, bytes = 0;
    if (open_) {
      (void)rt_.block_on(read_answer(*session_.client, wanted_, &rows, &bytes));
    } else {
      (void)rt_.block_on(decode_all(&rows, &bytes, tls_, wanted_));
    }
    asm volatile("" : : "r"(bytes) : "memory");
    return rows == wanted_;
  }

 private:
  void close() {
    if (session_.client) (void)rt_.block_on(close_session(&session_));
  }

  platform::async::Runtime& rt_;
  bool tls_, open_;
  std::size_t wanted_;
  Session session_;
};

class LibpqSide {
 public:
  LibpqSide(bool tls, bool open, std::size_t wanted)
      : conninfo_(libpq_conninfo(tls)), text_(query(wanted)), open_(open), wanted_(wanted) {
    if (open_) renew();
  }
  ~LibpqSide() {
    if (kept_ != nullptr) PQfinish(kept_);
  }
  bool ready() const { return !open_ || kept_ != nullptr; }
  bool renew() {
    if (kept_ != nullptr) PQfinish(kept_);
    kept_ = connect();
    return kept_ != nullptr;
  }
  int server_pid() const { return kept_ != nullptr ? PQbackendPID(kept_) : 0; }
  bool answer() {
    PGconn* conn = kept_ != nullptr ? kept_ : connect();
    if (conn == nullptr) return false;
    const std::size_t rows = read_answer_libpq(conn, text_);
    if (conn != kept_) PQfinish(conn);
    return rows == wanted_;
  }

 private:
  // A new connection, or null (with libpq's message) when it failed.
  PGconn* connect() const {
    PGconn* conn = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn) == CONNECTION_OK) return conn;
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }

  std::string conninfo_, text_;
  bool open_;
  std::size_t wanted_;
  PGconn* kept_ = nullptr;
};

bool psql_answer() {
  const std::string command = "PGSSLMODE=disable psql -X -q -A -t -h 127.0.0.1 -p " + g_settings.at("PGPORT") + " -U " +
                              g_settings.at("PG_TRUST_USER") + " -d postgres -c \"" + query(kRows) + "\" > /dev/null";
  return std::system(command.c_str()) == 0;
}

bool run_size(platform::async::Runtime& rt, std::size_t rows, int runs) {
  const int n = runs > 0 ? runs : default_runs(rows);
  struct Variant {
    const char* title;
    bool tls, open;
  };
  const Variant variants[] = {{"plain, connecting per answer", false, false},
                              {"TLS, connecting per answer", true, false},
                              {"plain, on an open connection", false, true},
                              {"TLS, on an open connection", true, true}};
  for (const Variant& v : variants) {
    // The answer alone, where connecting would hide a few milliseconds.
    if (v.open && rows >= kRows) continue;
    OursSide ours(rt, v.tls, v.open, rows);
    LibpqSide libpq(v.tls, v.open, rows);
    if (!ours.ready() || !libpq.ready()) {
      std::fprintf(stderr, "%s: connect failed\n", v.title);
      return false;
    }
    Side a{"sqlwire", RUSAGE_SELF, [&] { return ours.answer(); }};
    Side b{"libpq", RUSAGE_SELF, [&] { return libpq.answer(); }};
    if (v.open) {
      a.renew = [&] { return ours.renew(); };
      a.server_pid = [&] { return ours.server_pid(); };
      b.renew = [&] { return libpq.renew(); };
      b.server_pid = [&] { return libpq.server_pid(); };
    }
    if (!compare(std::to_string(rows) + " rows, " + v.title, n, a, b)) return false;
    if (rows == kRows && !v.tls) {
      // psql runs in a child process: its CPU time and switches are the children's.
      Side c{"psql", RUSAGE_CHILDREN, psql_answer};
      if (!compare(std::to_string(rows) + " rows, " + v.title + ", psql to /dev/null", n, a, c)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  std::optional<std::size_t> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      only = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--rows N]\n", argv[0]);
      return 2;
    }
  }
  const std::string script = std::string(CORVABEL_SOURCE_DIR) + "/scripts/pg-test-server";
  // The server's state file goes to a private temporary folder, never the build tree.
  std::string dir = (std::filesystem::temp_directory_path() / "sqlwire-bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const auto stop = [&] {
    const int rc = std::system((script + " stop " + dir).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc == 0 ? 0 : 1;
  };
  if (std::system((script + " start " + dir).c_str()) != 0) {
    stop();
    return 1;
  }
  std::ifstream in(dir + "/connection.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) g_settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  bool ok = true;
  {
    platform::async::Runtime rt;
    for (const std::size_t rows : kSizes) {
      if (only && *only != rows) continue;
      if (!run_size(rt, rows, runs)) {
        ok = false;
        break;
      }
    }
  }
  const int stopped = stop();
  return ok ? stopped : 1;
}
