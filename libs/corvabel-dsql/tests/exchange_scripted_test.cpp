// The statement exchange against a scripted PostgreSQL peer on a socket pair,
// for what a real server does not send on demand: COPY output cut anywhere
// (also inside a line, and without a final line feed), invalid UTF-8 in it,
// and notices placed exactly between a statement's end and the next.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <platform/async/runtime.hpp>
#include <sqlwire/stream.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/session/physical.hpp"

namespace corvabel::dsql::session {
namespace {

using namespace std::chrono_literals;

std::string peer_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string peer_be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string peer_message(char tag, const std::string& body) {
  return std::string(1, tag) + peer_be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}
std::string peer_notice(const std::string& message) {
  return peer_message('N', std::string("SNOTICE\0C00000\0M", 16) + message + std::string("\0\0", 2));
}
std::string peer_error(const std::string& message) {
  return peer_message('E', std::string("SERROR\0CP0001\0M", 15) + message + std::string("\0\0", 2));
}
// A record with every text field: severity, SQLSTATE, message, detail, hint.
std::string peer_record(char tag, const std::string& severity, const std::string& code, const std::string& message,
                        const std::string& detail, const std::string& hint) {
  std::string body;
  for (const auto& [field, text] : {std::pair<char, const std::string*>{'S', &severity},
                                    {'V', &severity},
                                    {'C', &code},
                                    {'M', &message},
                                    {'D', &detail},
                                    {'H', &hint}}) {
    body += field;
    body += *text;
    body += '\0';
  }
  return peer_message(tag, body + '\0');
}
std::string peer_complete(const std::string& tag) { return peer_message('C', tag + '\0'); }
std::string peer_ready() { return peer_message('Z', "I"); }
// One text column named "a", then one row per value.
std::string peer_rows(const std::vector<std::string>& values) {
  std::string out = peer_message('T', peer_be16(1) + "a" + '\0' + peer_be32(0) + peer_be16(0) + peer_be32(25) +
                                          peer_be16(0xFFFF) + peer_be32(0xFFFFFFFF) + peer_be16(0));
  for (const auto& value : values)
    out += peer_message('D', peer_be16(1) + peer_be32(static_cast<std::uint32_t>(value.size())) + value);
  return out;
}

// What the peer writes, each part followed by its pause.
struct PeerPart {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// Answers the start-up without authentication (or, given `after_password`,
// asks for a clear-text password and answers it with those bytes), a simple
// query with `query`, a Parse with an empty description, the Bind of a COPY
// with its CopyOutResponse followed by `copy`, and a Close; runs until the
// client closes the socket.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<PeerPart> query, std::vector<PeerPart> copy,
               std::optional<std::string> after_password = std::nullopt)
      : query_(std::move(query)), copy_(std::move(copy)), after_password_(std::move(after_password)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fd_ = fds[0];
    client_fd = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    if (client_fd >= 0) close(client_fd);
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  int client_fd = -1;  // handed to the client, which then owns it

 private:
  bool read_exact(std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd_, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::uint32_t length_of(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  }
  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The client may have gone already: no SIGPIPE.
      const ssize_t w = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
  void play(const std::vector<PeerPart>& parts) {
    for (const auto& part : parts) {
      write_all(part.bytes);
      if (part.pause.count() > 0) std::this_thread::sleep_for(part.pause);
    }
  }

  void serve() {
    std::string header, body;
    if (!read_exact(header, 4) || !read_exact(body, length_of(header, 0) - 4)) return;
    if (after_password_) {
      write_all(peer_message('R', peer_be32(3)));
      if (!read_exact(header, 5) || header[0] != 'p' || !read_exact(body, length_of(header, 1) - 4)) return;
      write_all(*after_password_);
    } else {
      write_all(peer_message('R', peer_be32(0)) + peer_ready());
    }
    std::string tags;
    while (read_exact(header, 5) && read_exact(body, length_of(header, 1) - 4)) {
      const char tag = header[0];
      if (tag == 'X') return;
      if (tag == 'Q') {
        play(query_);
        continue;
      }
      tags += tag;
      if (tag != 'S') continue;
      if (tags.find('P') != std::string::npos) {
        write_all(peer_message('1', "") + peer_message('t', peer_be16(0)) + peer_message('n', "") + peer_ready());
      } else if (tags.find('B') != std::string::npos) {
        write_all(peer_message('2', "") + peer_message('H', std::string(1, '\0') + peer_be16(1) + peer_be16(0)));
        play(copy_);
      } else {
        write_all(peer_message('3', "") + peer_ready());
      }
      tags.clear();
    }
  }

  int fd_ = -1;
  std::vector<PeerPart> query_;
  std::vector<PeerPart> copy_;
  std::optional<std::string> after_password_;
  std::thread thread_;
};

platform::async::Task<std::expected<PgConnectionPtr, DsqlError>> start_on_peer(
    int fd, std::optional<std::string> password = std::nullopt) {
  asio::local::stream_protocol::socket socket(platform::async::current_runtime().io_context());
  socket.assign(asio::local::stream_protocol(), fd);
  StartupParams params;
  params.user = "u";
  params.application_name = "Corvabel";
  if (password) params.password = *password;
  auto start = start_physical(sqlwire::make_stream(std::move(socket)), params);
  co_return co_await std::move(start);
}

class KeepRows final : public RowSink {
 public:
  std::vector<std::string> rows;
  void columns(std::span<const decode::ColumnSpec>) override {}
  bool row(std::span<const std::optional<std::string_view>> values) override {
    rows.emplace_back(values[0].value_or("NULL"));
    return false;
  }
  void statement_end() override {}
};

std::vector<std::string> scripted_notice_messages(const std::vector<DsqlNotice>& notices) {
  std::vector<std::string> out;
  for (const auto& notice : notices) out.push_back(notice.message);
  return out;
}

class ExchangeScripted : public ::testing::Test {
 protected:
  PgConnectionPtr connect(ScriptedPeer& peer, std::optional<std::string> password = std::nullopt) {
    auto started = runtime_.block_on(start_on_peer(std::exchange(peer.client_fd, -1), std::move(password)));
    if (!started || !*started) {
      ADD_FAILURE() << "start failed";
      return nullptr;
    }
    return std::move(**started);
  }
  // Each connection is aborted and its driver waited for before the case
  // ends, so no driver is still parked on the wire when the runtime goes.
  void TearDown() override {
    for (auto& connection : opened_) {
      connection->abort();
      runtime_.block_on(connection->wait_closed());
    }
    opened_.clear();
  }
  PgConnectionPtr keep(PgConnectionPtr connection) {
    if (connection) opened_.push_back(connection);
    return connection;
  }
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::vector<PgConnectionPtr> opened_;
};

std::vector<PeerPart> copy_answer(const std::vector<std::string>& chunks, std::size_t lines) {
  std::vector<PeerPart> parts;
  for (const auto& chunk : chunks) parts.push_back({peer_message('d', chunk)});
  parts.push_back({peer_message('c', "") + peer_complete("COPY " + std::to_string(lines)) + peer_ready()});
  return parts;
}

TEST_F(ExchangeScripted, CopyChunksBecomeLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\tb\nc", "d\ne", "f"}, {"a\tb", "cd", "ef"}},      // cut inside lines, no final line feed
      {{"1\n2\n", "3\n"}, {"1", "2", "3"}},                  // a final line feed gives no empty row
      {{"x", "y", "\n"}, {"xy"}},                            // a line over three chunks
      {{"\r\n", "\n"}, {"\r", ""}},                          // carriage returns are data
      {{}, {}},                                              // empty output
      {{std::string("\0a\n", 3)}, {std::string("\0a", 2)}},  // any byte that is UTF-8
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({}, copy_answer(c.chunks, c.lines.size()));
    PgConnectionPtr connection = keep(connect(peer));
    ASSERT_TRUE(connection);
    KeepRows sink;
    auto result = runtime_.block_on(connection->copy_out("COPY t TO STDOUT", ErrorContext::Other, sink));
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().error.display();
    EXPECT_EQ(sink.rows, c.lines);
    EXPECT_EQ((*result)->row_count, c.lines.size());
    EXPECT_EQ((*result)->rows_affected, c.lines.size());
    EXPECT_FALSE((*result)->rows_truncated);
  }
}

TEST_F(ExchangeScripted, InvalidUtf8InCopyFailsAtTheEnd) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t lines;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{"ok\n\xff bad\nlater\n"}, 3, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{"ok\nab\xe2\x82"}, 2, "incomplete utf-8 byte sequence from index 2"},
      {{"ok\nab\xe2\x82z\n", "later\n"}, 3, "invalid utf-8 sequence of 2 bytes from index 2"},
      {{"ok\n\xed\xa0\x80\n"}, 2, "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({}, copy_answer(c.chunks, c.lines));
    PgConnectionPtr connection = keep(connect(peer));
    ASSERT_TRUE(connection);
    KeepRows sink;
    auto result = runtime_.block_on(connection->copy_out("COPY t TO STDOUT", ErrorContext::Other, sink));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const StatementError& error = result->error();
    EXPECT_EQ(error.error.kind(), DsqlError::Kind::Internal);
    EXPECT_EQ(error.error.text(), "A value in the result could not be read as text: " + c.failure);
    EXPECT_EQ(sink.rows, std::vector<std::string>{"ok"});  // nothing after the bad line
    ASSERT_EQ(error.completed.size(), 1u);
    EXPECT_EQ(error.completed[0].row_count, c.lines);
    EXPECT_TRUE(error.completed[0].rows_truncated);
    EXPECT_EQ(error.rows_received, c.lines);
    EXPECT_EQ(error.transaction_status, TransactionStatus::Idle);
  }
}

TEST_F(ExchangeScripted, NoticesBelongToTheStatementWhoseEndFindsThem) {
  ScriptedPeer peer({{peer_notice("first"), 50ms},
                     {peer_rows({"1"}) + peer_complete("SELECT 1"), 50ms},
                     {peer_notice("second"), 50ms},
                     {peer_rows({"2", "3"}) + peer_complete("SELECT 2"), 50ms},
                     {peer_notice("late"), 50ms},
                     {peer_ready()}},
                    {});
  PgConnectionPtr connection = keep(connect(peer));
  ASSERT_TRUE(connection);
  KeepRows sink;
  auto result = runtime_.block_on(connection->simple_query("SELECT 1; SELECT 2", ErrorContext::Other, sink));
  ASSERT_TRUE(result && *result);
  const auto& outcomes = **result;
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(scripted_notice_messages(outcomes[0].notices), std::vector<std::string>{"first"});
  EXPECT_EQ(scripted_notice_messages(outcomes[1].notices), (std::vector<std::string>{"second", "late"}));
  EXPECT_EQ(outcomes[1].row_count, 2u);
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ExchangeScripted, FailedStatementKeepsItsOwnNotices) {
  ScriptedPeer peer({{peer_notice("first"), 50ms},
                     {peer_rows({"1"}) + peer_complete("SELECT 1"), 50ms},
                     {peer_notice("second"), 50ms},
                     {peer_rows({"2"}), 50ms},
                     {peer_error("boom") + peer_ready()}},
                    {});
  PgConnectionPtr connection = keep(connect(peer));
  ASSERT_TRUE(connection);
  KeepRows sink;
  auto result = runtime_.block_on(connection->simple_query("SELECT 1; SELECT f()", ErrorContext::Other, sink));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  const StatementError& error = result->error();
  ASSERT_EQ(error.completed.size(), 1u);
  EXPECT_EQ(scripted_notice_messages(error.completed[0].notices), std::vector<std::string>{"first"});
  EXPECT_EQ(scripted_notice_messages(error.notices), std::vector<std::string>{"second"});
  EXPECT_EQ(error.rows_received, 1u);
  EXPECT_EQ(error.transaction_status, TransactionStatus::Idle);
  EXPECT_EQ(error.error.kind(), DsqlError::Kind::Database);
}

// A server that quotes the password it was sent (the connection's IAM
// token) in its start-up refusal, a notice and a query error: no engine
// error or notice carries the token, its session token (as sent in the
// token, URL-encoded, or decoded) or its signature.
TEST_F(ExchangeScripted, ServerQuotingThePasswordGetsNoPartOfTheTokenThrough) {
  const std::string session = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJH+MEUCIQ==";
  const platform::aws::Credentials credentials("AKIDEXAMPLEKEYID", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", session);
  auto signed_token = presign_token(TokenRequest{"abc.dsql.us-east-1.on.aws", "us-east-1", 300s, false}, credentials,
                                    std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  ASSERT_TRUE(signed_token);
  const std::string token(signed_token->expose());
  const auto param = [&token](std::string_view name) {
    const auto at = token.find(std::string(name) + "=");
    if (at == std::string::npos) return std::string();
    const auto from = at + name.size() + 1;
    return token.substr(from, token.find('&', from) - from);
  };
  const std::string session_in_token = param("X-Amz-Security-Token");
  const std::string signature = param("X-Amz-Signature");
  ASSERT_NE(session_in_token, session);  // URL-encoded in the token
  ASSERT_EQ(signature.size(), 64u);
  const std::vector<std::string> secrets = {token, session, session_in_token, signature};
  const std::string quoted = token + " / " + session + " / " + session_in_token + " / " + signature;

  std::vector<std::string> texts;
  const auto keep_error = [&texts](const DsqlError& error) {
    texts.push_back(error.display());
    texts.push_back(error.text());
    if (const DbError* db = error.db_error()) {
      texts.push_back(db->message);
      for (const auto& field : {db->detail, db->hint}) texts.push_back(field.value_or(""));
    }
  };
  {
    SCOPED_TRACE("start-up");
    ScriptedPeer peer({}, {},
                      peer_record('E', "FATAL", "28P01", "password authentication failed: " + quoted, quoted, quoted));
    auto started = runtime_.block_on(start_on_peer(std::exchange(peer.client_fd, -1), token));
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().kind(), DsqlError::Kind::Authentication);
    keep_error(started->error());
  }
  {
    SCOPED_TRACE("query");
    ScriptedPeer peer({{peer_record('N', "NOTICE", "00000", "notice " + quoted, quoted, quoted) +
                        peer_record('E', "ERROR", "42501", "query " + quoted, quoted, quoted) + peer_ready()}},
                      {}, peer_message('R', peer_be32(0)) + peer_ready());
    PgConnectionPtr connection = keep(connect(peer, token));
    ASSERT_TRUE(connection);
    KeepRows sink;
    auto result = runtime_.block_on(connection->simple_query("SELECT 1", ErrorContext::Other, sink));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    keep_error(result->error().error);
    // The notice is the statement's, or reaches the connection after the
    // statement ended, as the driver's timing has it.
    std::vector<DsqlNotice> notices = result->error().notices;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (notices.empty() && std::chrono::steady_clock::now() < give_up) {
      notices = connection->shared()->take_notices().notices;
      if (notices.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(notices.size(), 1u);
    const DsqlNotice& notice = notices.front();
    for (const auto& text : {notice.message, notice.detail.value_or(""), notice.hint.value_or("")})
      texts.push_back(text);
  }
  ASSERT_GE(texts.size(), 10u);
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(texts.front().find("[REDACTED]"), std::string::npos) << texts.front();
}

// The last handle dropped while the driver waits on the wire, and the
// runtime stopped at once: the driver's frames go with the runtime, and
// under the sanitizer build nothing of the wire session is left behind.
TEST_F(ExchangeScripted, DroppedWhileItsDriverWaitsLeavesNothing) {
  ScriptedPeer peer({}, {});
  PgConnectionPtr connection = connect(peer);
  ASSERT_TRUE(connection);
  std::weak_ptr<Shared> shared = connection->shared();
  connection.reset();
  runtime_.shutdown();
  EXPECT_TRUE(shared.expired());
}

}  // namespace
}  // namespace corvabel::dsql::session
