// The connection driver and the client's request routing against a scripted
// server.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "asio_ops.hpp"
#include "connection_state.hpp"
#include "copy_out.hpp"
#include "fake_server.hpp"
#include "platform/base/log.hpp"
#include "prepare.hpp"
#include "query.hpp"
#include "simple_query.hpp"

namespace sqlwire::testing {
namespace {

// What the drive coroutine has seen, held by shared_ptr so that a test can read it after its
// Session is gone. When the loop leaves, either `error` or `ended` has been set, and `finished`
// follows in both cases, so a test that waits for `finished` can then read the rest.
struct DriverLog {
  std::vector<std::string> notices;
  std::optional<Error> error;
  bool ended = false;
  bool finished = false;
};

// Pumps the connection until it fails or ends, and writes what happens to the log. Both parameters
// are taken by value, so the detached coroutine keeps the connection and the log alive by itself.
asio::awaitable<void> drive(std::shared_ptr<Connection> connection, std::shared_ptr<DriverLog> log) {
  for (;;) {
    auto polled = co_await detail::poll_message(*connection);
    if (!polled) {
      log->error = polled.error();
      break;
    }
    // An empty result without an error is the orderly end, which the tests tell apart from a lost
    // connection.
    if (!*polled) {
      log->ended = true;
      break;
    }
    // The three steps go through the expected, the optional and then the variant. Messages other
    // than notices are ignored.
    if (auto* n = std::get_if<Notice>(&**polled)) log->notices.push_back(n->record.message());
  }
  log->finished = true;
}

// Connects and starts a driver task; the test keeps the client.
struct Session {
  // Optional so that reset() can drop the client's handle at a chosen moment; several tests depend
  // on when that happens.
  std::optional<Client> client;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();
};

// Fills the caller's Session and returns false if the start-up fails. The Session is taken by
// reference and has to live until this coroutine is done.
asio::awaitable<bool> open_session(std::unique_ptr<ByteStream> stream, Session& session) {
  auto r = co_await detail::connect_raw(test_config(), std::move(stream), tls::NoTls{});
  if (!r) co_return false;
  session.client.emplace(std::move(r->first));
  session.connection = std::make_shared<Connection>(std::move(r->second));
  // Started after connect_raw is done with the stream, so that start-up and driver do not read
  // from it at the same time.
  asio::co_spawn(co_await asio::this_coro::executor, drive(session.connection, session.log), asio::detached);
  co_return true;
}

// Every message tag of one request's answer, errors as "!<kind>".
asio::awaitable<std::vector<std::string>> read_all(client::Responses& responses) {
  std::vector<std::string> out;
  for (;;) {
    auto m = co_await responses.next();
    if (!m) {
      out.push_back("!" + m.error().to_string());
      // An error from the server is followed by further messages up to ReadyForQuery, so reading
      // goes on. After other kinds, such as a closed connection, nothing more can come.
      if (m.error().kind() != Kind::Db) co_return out;
      continue;
    }
    out.push_back(std::string(1, m->tag));
    // 'Z' is ReadyForQuery, the last message of an answer.
    if (m->tag == 'Z') co_return out;
  }
}

// Encodes a simple query in the client's buffer and hands the block to the connection, without the
// decoding of simple_query_raw, so that tests see the raw message tags. It is no coroutine: once
// it returns a value the request has been handed over, and calls made one after another are
// answered in that order.
std::expected<client::Responses, Error> send_query(const Client& client, std::string_view text) {
  auto block = client.inner()->with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::query(text, buf); !r) return std::unexpected(Error::encode(r.error()));
    return {};
  });
  if (!block) return std::unexpected(block.error());
  return client.inner()->send(std::move(*block));
}

TEST(SqlwireRouting, ErrorsAreHeldUntilReadyForQuery) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> expected;
    TransactionStatus status_at_error;
  };
  // Each case scripts the server's whole answer and lists what the client should see. The status
  // is the one named by the closing ReadyForQuery: 'E' is a failed transaction block, 'I' is idle.
  const std::vector<Case> cases = {
      {"failure in a transaction block",
       error_response("22012", "division by zero") + ready('E'),
       {"!db error", "Z"},
       TransactionStatus::Failed},
      {"two errors: the first wins",
       error_response("22012", "first") + error_response("42601", "second") + ready('I'),
       {"!db error", "Z"},
       TransactionStatus::Idle},
      {"error, then CommandComplete, then ReadyForQuery",
       error_response("22012", "first") + command_complete("SELECT 1") + ready('I'),
       {"!db error", "C", "Z"},
       TransactionStatus::Idle},
      {"rows before the error come first",
       row_description({"a"}) + data_row({"1"}) + error_response("22012", "x") + ready('I'),
       {"T", "D", "!db error", "Z"},
       TransactionStatus::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::optional<TransactionStatus> status_at_error;
    std::string first_message;
    run_pair(
        [&c](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
          co_await server->accept();
          co_await server->read_request();
          co_await server->write(c.answer);
          // Waits for the client's next message, so that the server's end of the connection stays
          // open while the client reads the answer.
          co_await server->read();
        },
        [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
          Session s;
          CO_REQUIRE(co_await open_session(std::move(stream), s));
          auto responses = send_query(*s.client, "SELECT 1/0");
          CO_REQUIRE(responses);
          for (;;) {
            auto m = co_await responses->next();
            if (!m) {
              seen.push_back("!" + m.error().to_string());
              // Taken at the moment the error is seen. It can match the expected status only if
              // the ReadyForQuery behind the error has been handled already.
              status_at_error = s.client->transaction_status();
              first_message = m.error().as_db_error()->message();
              continue;
            }
            seen.push_back(std::string(1, m->tag));
            if (m->tag == 'Z') break;
          }
          // Dropping the last handle lets the driver end, and with it the server's final read.
          s.client.reset();
        });
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(status_at_error, c.status_at_error);
    // In the case with two errors, "second" would mean that the later one had replaced the one
    // being held.
    EXPECT_NE(first_message, "second");
  }
}

TEST(SqlwireRouting, ConnectionLossWhileAnswering) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> expected;
  };
  // The last case sends five bytes: the tag 'T' and a length of 32 with no body, so the connection
  // is lost while a message is incomplete. The explicit size is needed because the literal
  // contains zero bytes.
  const std::vector<Case> cases = {
      {"after an ErrorResponse the server's error wins",
       error_response("57P01", "terminating", "FATAL"),
       {"!db error", "!connection closed"}},
      {"nothing pending", "", {"!connection closed"}},
      {"inside a message", std::string("T\x00\x00\x00\x20", 5), {"!connection closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::optional<TransactionStatus> status;
    std::shared_ptr<DriverLog> log;
    run_pair(
        [&c](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
          // Starts the session inside a transaction block, so that the check after the loss can
          // tell a status left untouched from the Idle default.
          co_await server->accept('T');
          co_await server->read_request();
          if (!c.answer.empty()) co_await server->write(c.answer);
          server->close();
        },
        [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
          Session s;
          CO_REQUIRE(co_await open_session(std::move(stream), s));
          // Copied out because the Session ends with this coroutine while the log is checked
          // afterwards.
          log = s.log;
          auto responses = send_query(*s.client, "SELECT 1");
          CO_REQUIRE(responses);
          // In the first case this reads past the server's error and then meets the closed
          // connection, which gives the two expected entries.
          seen = co_await read_all(*responses);
          status = s.client->transaction_status();
          // Later requests fail at once.
          auto later = send_query(*s.client, "SELECT 2");
          EXPECT_FALSE(later.has_value());
          EXPECT_TRUE(s.client->is_closed());
        });
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(status, TransactionStatus::InTransaction);
    // A lost connection ends the driver with an error in all three cases, even where the request
    // got the server's own error first.
    ASSERT_TRUE(log && log->error);
  }
}

TEST(SqlwireRouting, TwoRequestsGetTheirOwnAnswers) {
  std::vector<std::string> first, second;
  std::vector<std::string> tags;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        // Both requests are read before anything is answered, so the client must have sent the
        // second without waiting for the first answer.
        co_await server->read_request();
        co_await server->read_request();
        // Both answers in one write.
        {
          // The boundary between the two answers is the first ReadyForQuery. Its status differs
          // from the second one's, so a reader that was given the wrong part would show it.
          const std::string bytes = row_description({"a"}) + data_row({"1"}) + command_complete("SELECT 1") +
                                    ready('T') + command_complete("INSERT 0 5") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        // Both requests are handed over before either answer is read.
        auto a = detail::simple_query_raw(*s.client, "SELECT 1");
        auto b = detail::simple_query_raw(*s.client, "INSERT");
        CO_REQUIRE(a && b);
        for (auto* stream_ptr : {&*a, &*b}) {
          for (;;) {
            auto item = co_await stream_ptr->next();
            CO_REQUIRE(item);
            if (!*item) break;
          }
          tags.push_back(stream_ptr->command_tag().value_or(""));
        }
        // Each stream keeps the status from its own ReadyForQuery, even though the session has
        // moved on since.
        EXPECT_EQ(a->ready_status(), TransactionStatus::InTransaction);
        EXPECT_EQ(b->ready_status(), TransactionStatus::Idle);
        s.client.reset();
      });
  EXPECT_EQ(tags, (std::vector<std::string>{"SELECT 1", "INSERT 0 5"}));
}

TEST(SqlwireRouting, UnsolicitedErrorEndsTheDriver) {
  std::shared_ptr<DriverLog> log;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        {
          // No request is open when this error arrives, so there is no reader to give it to and it
          // becomes the driver's own error.
          const std::string bytes =
              error_response("57P01", "terminating connection due to administrator command", "FATAL");
          co_await server->write(bytes);
        }
        server->close();
      },
      [&log](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        log = s.log;
        while (!s.log->finished) co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(s.client->is_closed());
        // Later requests get the plain closed error; the server's reason stays with the driver and
        // is checked through the log below.
        auto later = detail::simple_query_raw(*s.client, "SELECT 1");
        CO_REQUIRE(!later);
        EXPECT_EQ(later.error().to_string(), "connection closed");
      });
  ASSERT_TRUE(log && log->error);
  EXPECT_EQ(log->error->to_string(), "db error");
  EXPECT_EQ(log->error->code()->code(), "57P01");
}

TEST(SqlwireRouting, NoticesSplitBatchesAndParametersUpdateTheMap) {
  std::shared_ptr<DriverLog> log;
  std::vector<std::string> rows;
  std::optional<std::string> date_style;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        co_await server->read_request();
        {
          // A notice and a parameter change come between two rows of one answer. Neither may show
          // up among the rows: the notice goes to whoever polls the connection, and the parameter
          // goes into the connection's map.
          const std::string bytes = row_description({"a"}) + data_row({"1"}) + notice("between") +
                                    parameter_status("DateStyle", "SQL, DMY") + data_row({"2"}) +
                                    command_complete("SELECT 2") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        log = s.log;
        auto q = detail::simple_query_raw(*s.client, "SELECT");
        CO_REQUIRE(q);
        for (;;) {
          auto item = co_await q->next();
          CO_REQUIRE(item);
          if (!*item) break;
          if (auto* row = std::get_if<SimpleQueryRow>(&(*item)->value)) rows.emplace_back(*row->try_get(0).value());
        }
        // By now the answer has been read to its end, so the parameter change that came before its
        // second row has been handled.
        date_style = s.connection->parameter("DateStyle");
        s.client.reset();
        while (!s.log->finished) co_await sleep_for(std::chrono::milliseconds(5));
      });
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(date_style, "SQL, DMY");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->notices, (std::vector<std::string>{"between"}));
  EXPECT_TRUE(log->ended);
}

// The answer of request A in four batches (notices split them), so it
// cannot all be delivered while A's reader is idle.
std::string long_answer() {
  // The batches are the description with row 1, then row 2, then row 3, and last row 4 with the
  // completion and ReadyForQuery.
  return row_description({"a"}) + data_row({"1"}) + notice("n") + data_row({"2"}) + notice("n") + data_row({"3"}) +
         notice("n") + data_row({"4"}) + command_complete("SELECT 4") + ready('I');
}

TEST(SqlwireRouting, SlowConsumerStallsUntilItsReaderIsDropped) {
  // Both flags start with the value that fails the test, so a body that leaves early cannot pass
  // by accident.
  bool b_done_while_a_idle = true;
  bool b_done_after_drop = false;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        co_await server->read_request();
        co_await server->read_request();
        {
          // B's answer follows A's in the same write, so the server is not what holds B up.
          const std::string bytes = long_answer() + command_complete("SELECT 0") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        // Held by pointer so that this reader can be dropped at a chosen moment.
        auto a = std::make_unique<client::Responses>(send_query(*s.client, "A").value());
        auto b = send_query(*s.client, "B");
        CO_REQUIRE(b);
        // Gives the driver time to deliver what A's channel takes and then to stall on the rest.
        co_await sleep_for(std::chrono::milliseconds(100));
        // poll() does not wait: without a value, nothing has reached B yet.
        b_done_while_a_idle = b->poll().has_value();
        // With its reader gone, the rest of A's answer no longer has to be delivered, and the
        // driver can go on to B.
        a.reset();
        auto seen = co_await read_all(*b);
        b_done_after_drop = seen == std::vector<std::string>{"C", "Z"};
        s.client.reset();
      });
  EXPECT_FALSE(b_done_while_a_idle);
  EXPECT_TRUE(b_done_after_drop);
}

TEST(SqlwireRouting, LastClientGoneFinishesAnswerThenTerminates) {
  std::vector<char> after;
  std::shared_ptr<DriverLog> log;
  std::vector<std::string> seen;
  run_pair(
      [&after](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        co_await server->read_request();
        // Holds the answer back long enough for the client to be dropped first, which is the
        // situation under test.
        co_await sleep_for(std::chrono::milliseconds(50));
        {
          const std::string bytes = command_complete("SELECT 0") + ready('I');
          co_await server->write(bytes);
        }
        // Reads until the connection ends and so collects everything sent after the query, which
        // should be Terminate, 'X', and nothing else.
        for (;;) {
          auto m = co_await server->read();
          if (!m) break;
          after.push_back(m->tag);
        }
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        log = s.log;
        auto responses = send_query(*s.client, "SELECT");
        CO_REQUIRE(responses);
        // The handle goes while an answer is still owed. The Responses object does not need it and
        // can be read to the end.
        s.client.reset();
        seen = co_await read_all(*responses);
        while (!s.log->finished) co_await sleep_for(std::chrono::milliseconds(5));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "Z"}));
  EXPECT_EQ(after, std::vector<char>{'X'});
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->ended);
}

// Forwards to a stream, noting the threads that wrote to it without waiting.
class WriterThreads final : public ByteStream {
 public:
  // The list and its mutex are shared with the test, because the connection takes ownership of
  // this stream.
  WriterThreads(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::vector<std::thread::id>> writers,
                std::shared_ptr<std::mutex> mutex)
      : inner_(std::move(inner)), writers_(std::move(writers)), mutex_(std::move(mutex)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<char> buffer) override { return inner_->read_some(buffer); }
  asio::awaitable<IoResult> write_some(std::span<const char> data) override { return inner_->write_some(data); }
  asio::awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }
  IoResult try_read_some(std::span<char> buffer) override { return inner_->try_read_some(buffer); }
  // Notes the calling thread before it forwards the write. The lock covers the list alone and is
  // released before the inner stream is called.
  IoResult try_write_some(std::span<const char> data) override {
    {
      const std::lock_guard lock(*mutex_);
      writers_->push_back(std::this_thread::get_id());
    }
    return inner_->try_write_some(data);
  }
  // Like the other calls, passed straight on, so that the driver learns the same about the wrapped
  // stream as it would about the inner one.
  bool can_wait_readable() const noexcept override { return inner_->can_wait_readable(); }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  int set_read_low_watermark(int bytes) override { return inner_->set_read_low_watermark(bytes); }
  std::size_t readable_bytes() override { return inner_->readable_bytes(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<std::vector<std::thread::id>> writers_;
  std::shared_ptr<std::mutex> mutex_;
};

// A request handed to an idle driver from a thread that does not run the
// io_context is written by that thread before its send returns: no thread
// has to wake for it first.
TEST(SqlwireRouting, RequestToAnIdleDriverLeavesFromTheSendingThread) {
  auto writers = std::make_shared<std::vector<std::thread::id>>();
  auto mutex = std::make_shared<std::mutex>();
  std::thread::id sender;
  std::vector<std::string> queries;
  std::vector<std::string> answers;
  run_pair(
      [&](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        for (int i = 0; i < 2; ++i) {
          auto request = co_await server->read_request();
          // An empty request means that no query arrived, so there is nothing to record or to
          // answer.
          if (request.empty()) co_return;
          queries.push_back(request.back().body);
          co_await server->write(command_complete("SELECT 1") + ready('I'));
        }
        // Reads until the client is gone, so that the connection does not close under its last
        // messages.
        while (co_await server->read()) {}
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::make_unique<WriterThreads>(std::move(stream), writers, mutex), s));
        // A first answer read in full leaves the driver waiting for the next
        // request.
        auto first = send_query(*s.client, "first");
        CO_REQUIRE(first);
        answers.push_back(fmt::format("{}", co_await read_all(*first)));
        // Optional because the other thread creates the value; it is read here after the join.
        std::optional<std::expected<client::Responses, Error>> second;
        std::thread other([&] {
          sender = std::this_thread::get_id();
          second.emplace(send_query(*s.client, "second"));
        });
        // Blocks the thread that runs this coroutine until the send has returned.
        other.join();
        CO_REQUIRE(second && *second);
        answers.push_back(fmt::format("{}", co_await read_all(**second)));
        s.client.reset();
      });
  // A query body ends with a zero byte, so "first" takes 6 bytes. Without the explicit size the
  // string would stop in front of that byte.
  EXPECT_EQ(queries, (std::vector<std::string>{std::string("first\0", 6), std::string("second\0", 7)}));
  EXPECT_EQ(answers, (std::vector<std::string>{"[\"C\", \"Z\"]", "[\"C\", \"Z\"]"}));
  const std::lock_guard lock(*mutex);
  // It is enough for the sender to appear in the list at all: its single use of the connection was
  // that one send.
  EXPECT_NE(std::find(writers->begin(), writers->end(), sender), writers->end())
      << "the second request was written by another thread";
}

// One session that passes every step of the driver: a request larger than
// the write buffer's limit and than the socket takes at once, an idle reader
// whose channel fills, and the last client gone while an answer is owed.
TEST(SqlwireRouting, TraceLogNamesEveryDriverStep) {
  namespace log = platform::base::log;
  // The driver's trace records, as distinct texts.
  class TraceTexts final : public log::Sink {
   public:
    // Lets through the trace records of the driver alone, so that other log output cannot disturb
    // the comparison at the end.
    bool enabled(log::Level level, std::string_view target) const noexcept override {
      return level == log::Level::trace && target == "sqlwire::connection";
    }
    void log(log::Level, std::string_view, std::string message) override {
      const std::lock_guard lock(mutex);
      // A set drops repeats and order, which depend on how the socket happens to split its work.
      texts.emplace(std::move(message));
    }
    std::mutex mutex;
    std::set<std::string> texts;
  };
  auto sink = std::make_shared<TraceTexts>();
  log::install_sink(sink);
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        co_await server->read_request();
        co_await server->read_request();
        {
          // The long answer is for A, which nobody reads, so its batches fill the channel; B's
          // short answer waits behind it.
          const std::string bytes = long_answer() + command_complete("SELECT 0") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read_request();
        // Keeps C unanswered until the client has been dropped, which makes the driver log its end
        // of input with one response pending.
        co_await sleep_for(std::chrono::milliseconds(50));
        {
          const std::string bytes = command_complete("SELECT 0") + ready('I');
          co_await server->write(bytes);
        }
        while (co_await server->read()) {}
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        // The query carries 4 << 20, that is 4,194,304, filler bytes, so the driver has to wait
        // for the socket before it has sent everything.
        auto a = std::make_unique<client::Responses>(
            send_query(*s.client, "SELECT '" + std::string(4 << 20, 'x') + "'").value());
        auto b = send_query(*s.client, "B");
        CO_REQUIRE(b);
        // Drop the idle reader only once its channel is full and the driver
        // waits on it; a fixed pause was too short on a slow machine.
        for (int waited = 0; waited < 4000; ++waited) {
          {
            // The lock ends with this block, before the sleep. Held across the sleep, it would
            // stop the driver from logging the very text that is being waited for.
            const std::lock_guard lock(sink->mutex);
            if (sink->texts.contains("poll_read: waiting on sender")) break;
          }
          co_await sleep_for(std::chrono::milliseconds(5));
        }
        // Frees the stalled driver, which then tries the response it was holding once more and
        // goes on to B.
        a.reset();
        co_await read_all(*b);
        auto c = send_query(*s.client, "C");
        CO_REQUIRE(c);
        // Drops the last handle while C's answer is still owed; the driver has to deliver it and
        // then terminate.
        s.client.reset();
        co_await read_all(*c);
        while (!s.log->finished) co_await sleep_for(std::chrono::milliseconds(5));
      });
  // Taken out before the texts are copied without the lock.
  log::install_sink(nullptr);
  const std::set<std::string> texts = sink->texts;
  // The sets must be equal, so a step that is missing fails the test, and so does a new or
  // reworded trace text.
  const std::set<std::string> expected = {"poll_read: done",
                                          "retrying pending response",
                                          "poll_read: waiting on response",
                                          "poll_read: waiting on sender",
                                          "poll_write: done",
                                          "poll_write: waiting on socket",
                                          "polled new request",
                                          "poll_write: at eof, terminating",
                                          "poll_write: at eof, pending responses 1",
                                          "poll_write: sent eof, closing",
                                          "poll_write: waiting on request",
                                          "poll_flush: flushed",
                                          "poll_flush: waiting on socket",
                                          "poll_shutdown: complete",
                                          "poll_shutdown: waiting on socket"};
  EXPECT_EQ(texts, expected);
}

TEST(SqlwireRouting, OddReadyStatusChangesNothing) {
  std::optional<TransactionStatus> ready_seen;
  // Starts as Idle, which differs from the expected result, so the variable has to be written for
  // the test to pass.
  TransactionStatus status = TransactionStatus::Idle;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept('T');
        co_await server->read_request();
        {
          // ReadyForQuery knows 'I', 'T' and 'E'; '?' is none of them. The message still ends the
          // answer, but the status the session had from its start-up, in a transaction, has to
          // stay.
          const std::string bytes = ready('?');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [&](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        auto responses = send_query(*s.client, "");
        CO_REQUIRE(responses);
        co_await read_all(*responses);
        ready_seen = responses->ready_status();
        status = s.client->transaction_status();
        s.client.reset();
      });
  EXPECT_FALSE(ready_seen.has_value());
  EXPECT_EQ(status, TransactionStatus::InTransaction);
}

TEST(SqlwireRouting, SimpleQueryRejectsRowsWithoutDescriptionAndCopy) {
  // The first answer is a row without a description before it, the second the start of a copy to
  // the client, with format 0 and no columns. The zero byte is built with a count because the
  // literal "\0" would make an empty string.
  const std::vector<std::string> answers = {data_row({"1"}) + ready('I'),
                                            msg('H', std::string(1, '\0') + be_i16(0)) + ready('I')};
  for (const std::string& answer : answers) {
    std::string error;
    run_pair(
        [&answer](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
          co_await server->accept();
          co_await server->read_request();
          co_await server->write(answer);
          co_await server->read();
        },
        [&error](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
          Session s;
          CO_REQUIRE(co_await open_session(std::move(stream), s));
          // The same text serves both cases, as the scripted server does not look at it.
          auto q = detail::simple_query_raw(*s.client, "COPY t TO STDOUT");
          CO_REQUIRE(q);
          auto item = co_await q->next();
          CO_REQUIRE(!item);
          error = item.error().to_string();
          s.client.reset();
        });
    EXPECT_EQ(error, "unexpected message from server");
  }
}

TEST(SqlwireRouting, DroppingNamedStatementsSendsClose) {
  std::vector<FrontendMessage> received;
  run_pair(
      [&received](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        // The prepare.
        auto prepare = co_await server->read_request();
        EXPECT_EQ(prepare.front().tag, 'P');
        {
          // The answer to a preparation: Parse is complete, there are no parameters, no rows will
          // come, and the server is ready.
          const std::string bytes = msg('1', "") + msg('t', be_i16(0)) + msg('n', "") + ready('I');
          co_await server->write(bytes);
        }
        for (;;) {
          auto m = co_await server->read();
          if (!m) break;
          received.push_back(*m);
          // Each Sync is answered with CloseComplete and ReadyForQuery, so the client's request to
          // close the statement gets its full answer.
          if (m->tag == 'S') {
            const std::string bytes = msg('3', "") + ready('I');
            co_await server->write(bytes);
          }
        }
      },
      [](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        auto prepared = co_await detail::prepare(*s.client, "SELECT");
        CO_REQUIRE(prepared);
        EXPECT_TRUE(prepared->columns().empty());
        EXPECT_TRUE(prepared->params().empty());
        // Both objects now stand for one statement on the server, which has to stay until the last
        // of them is gone.
        std::optional<Statement> copy = *prepared;
        prepared = std::unexpected(Error::closed());  // one copy gone: nothing sent
        { Statement unnamed = Statement::unnamed({}, {}); }
        // Leaves time for a Close sent too early, for the first copy or for the unnamed statement,
        // to reach the server ahead of the real one. It would then raise the count checked below.
        co_await sleep_for(std::chrono::milliseconds(20));
        copy.reset();  // the last copy: Close and Sync
        co_await sleep_for(std::chrono::milliseconds(20));
        s.client.reset();
      });
  std::string tags;
  for (const auto& m : received) tags += m.tag;
  // Three messages: Close and Sync for the last copy, then Terminate. The tags are printed if the
  // count differs.
  ASSERT_EQ(received.size(), 3u) << tags;
  EXPECT_EQ(received[0].tag, 'C');
  // The first byte of a Close body tells a statement, 'S', from a portal. The name follows, and
  // generated names start with "s".
  EXPECT_EQ(received[0].body[0], 'S');
  EXPECT_EQ(received[0].body.substr(1, 1), "s");
  EXPECT_EQ(received[1].tag, 'S');
  EXPECT_EQ(received[2].tag, 'X');
}

TEST(SqlwireRouting, TypedQueryEncodesTextParameters) {
  std::vector<FrontendMessage> request;
  std::optional<std::uint64_t> rows;
  run_pair(
      [&request](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        request = co_await server->read_request();
        {
          // The server's whole answer to the five messages goes out in one write: Parse and Bind
          // complete, the two parameter types, no columns, the tag and ReadyForQuery.
          const std::string bytes = msg('1', "") + msg('2', "") + msg('t', be_i16(2) + be_i32(0) + be_i32(25)) +
                                    msg('n', "") + command_complete("INSERT 0 3") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [&rows](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        std::vector<std::pair<TextParam, Type>> params = {
            {TextParam{std::string_view("x")}, TextParam::unspecified_type()},
            {TextParam{std::nullopt}, *Type::from_oid(25)}};
        auto q = co_await detail::query_typed_raw_with_format(*s.client, "INSERT", std::move(params),
                                                              query::ResultFormat::Text);
        CO_REQUIRE(q);
        EXPECT_TRUE(q->statement().columns().empty());
        auto row = co_await q->next();
        // Without columns the first read is already the end, and the row count comes from the tag
        // "INSERT 0 3".
        CO_REQUIRE(row && !*row);
        rows = q->rows_affected();
        s.client.reset();
      });
  ASSERT_EQ(request.size(), 5u);
  std::string tags;
  for (const auto& m : request) tags += m.tag;
  // Parse, Bind, Describe, Execute and Sync travel together, so the typed query needs a single
  // round trip.
  EXPECT_EQ(tags, "PBDES");
  // Parse: "" \0 "INSERT" \0, two OIDs: 0 (unspecified) and 25.
  EXPECT_EQ(request[0].body, std::string("\0INSERT\0", 8) + be_i16(2) + be_i32(0) + be_i32(25));
  // Bind: portal and statement unnamed, two text format codes, "x" and NULL,
  // one result format code 0.
  EXPECT_EQ(request[1].body, std::string("\0\0", 2) + be_i16(2) + be_i16(0) + be_i16(0) + be_i16(2) + be_i32(1) + "x" +
                                 be_i32(-1) + be_i16(1) + be_i16(0));
  // Describe names the unnamed statement, not the portal, which is why the answer also lists the
  // parameter types.
  EXPECT_EQ(request[2].body, std::string("S\0", 2));
  EXPECT_EQ(rows, 3u);
}

TEST(SqlwireRouting, CopyOutRefusesAStatementWithParameters) {
  std::string sent;
  std::string error;
  run_pair(
      [&sent](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        co_await server->read_request();
        {
          // The statement is prepared without trouble but reports one parameter, of type int4 with
          // OID 23. copy_out has no values to give, so it has to refuse here.
          const std::string bytes = msg('1', "") + msg('t', be_i16(1) + be_i32(23)) + msg('n', "") + ready('I');
          co_await server->write(bytes);
        }
        for (;;) {
          auto m = co_await server->read();
          if (!m) break;
          sent += m->tag;
          if (m->tag == 'S') {
            const std::string bytes = msg('3', "") + ready('I');
            co_await server->write(bytes);
          }
        }
      },
      [&error](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        auto copy = co_await detail::copy_out(*s.client, "COPY (SELECT $1) TO STDOUT");
        CO_REQUIRE(!copy);
        error = copy.error().to_string();
        s.client.reset();
      });
  EXPECT_EQ(error, "expected 1 parameters but got 0");
  // No Bind or Execute: only the Close of the released statement, then Terminate.
  EXPECT_EQ(sent, "CSX");
}

TEST(SqlwireRouting, FailedPreparationClosesItsStatement) {
  std::string sent;
  std::string parse_name, close_name;
  std::optional<std::string> cause;
  run_pair(
      [&](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->accept();
        auto prepare = co_await server->read_request();
        // A Parse body starts with the statement's name, ended by a zero byte, so everything up to
        // the first zero is the name.
        parse_name = prepare.front().body.substr(0, prepare.front().body.find('\0'));
        {
          // The parameter description promises two OIDs and holds one.
          const std::string bytes = msg('1', "") + msg('t', be_i16(2) + be_i32(23)) + msg('n', "") + ready('I');
          co_await server->write(bytes);
        }
        for (;;) {
          auto m = co_await server->read();
          if (!m) break;
          sent += m->tag;
          // A Close body is a kind byte, the name and a zero byte. For "Ss7" plus the zero, which
          // is 4 bytes, substr(1, 2) leaves "s7".
          if (m->tag == 'C') close_name = m->body.substr(1, m->body.size() - 2);
          if (m->tag == 'S') {
            const std::string bytes = msg('3', "") + ready('I');
            co_await server->write(bytes);
          }
        }
      },
      [&cause](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Session s;
        CO_REQUIRE(co_await open_session(std::move(stream), s));
        auto prepared = co_await detail::prepare(*s.client, "SELECT $1, $2");
        CO_REQUIRE(!prepared);
        // The server accepted the statement; what fails is the client's reading of the
        // description. The statement therefore exists on the server and has to be closed, although
        // the caller never gets a handle to it.
        EXPECT_EQ(prepared.error().to_string(), "error parsing response from server");
        cause = prepared.error().cause_message();
        s.client.reset();
      });
  EXPECT_EQ(cause, "failed to fill whole buffer");
  EXPECT_EQ(sent, "CSX");
  // Close must name the statement that Parse created, or that one would stay behind for the rest
  // of the session.
  EXPECT_EQ(close_name, parse_name);
}

// No connection is involved here: the counter belongs to the process, so two calls in a row give
// neighbouring names, such as s4 and then s5.
TEST(SqlwireRouting, StatementNamesCountUpAcrossConnections) {
  const std::string first = prepare::next_statement_name();
  const std::string second = prepare::next_statement_name();
  EXPECT_EQ(first[0], 's');
  EXPECT_EQ(std::stoull(second.substr(1)), std::stoull(first.substr(1)) + 1);
}

// Opens a client and a connection without starting a driver, since the test below polls by hand.
// Both outputs stay empty on failure, and the connection is filled last, so once it is there the
// client is too.
asio::awaitable<void> connect_into(std::unique_ptr<ByteStream> stream, std::optional<Client>& client,
                                   std::optional<Connection>& connection) {
  auto r = co_await detail::connect_raw(test_config(), std::move(stream), tls::NoTls{});
  if (!r) co_return;
  client.emplace(std::move(r->first));
  connection.emplace(std::move(r->second));
}

// Stores the result when the poll ends, so an output that is still empty shows that the poll is
// parked.
asio::awaitable<void> poll_into(asio::awaitable<Connection::Polled> poll, std::optional<Connection::Polled>& out) {
  out = co_await std::move(poll);
}

// The driver dropped while a poll waits on its events: the poll ends as
// closed at once, and once the client goes too nothing holds the driver's
// state.
TEST(SqlwireRouting, DroppedDriverEndsAPollParkedOnIt) {
  asio::io_context ctx;
  // poll() must not stop the context when only parked waits are left.
  auto work = asio::make_work_guard(ctx);
  Socket server_socket(ctx), client_socket(ctx);
  asio::local::connect_pair(server_socket, client_socket);
  auto server = std::make_shared<FakeServer>(std::move(server_socket));
  std::optional<Client> client;
  std::optional<Connection> connection;
  asio::co_spawn(ctx, server->accept(), asio::detached);
  asio::co_spawn(ctx, connect_into(make_stream(std::move(client_socket)), client, connection), asio::detached);
  // Runs one handler at a time and stops as soon as the connection is there. If nothing happens
  // for ten seconds run_one_for returns 0, the loop ends, and the assertion below fails.
  while (!connection && ctx.run_one_for(std::chrono::seconds(10)) > 0) {}
  ASSERT_TRUE(connection);
  // A weak pointer watches the shared state without keeping it alive, which the last check needs.
  std::weak_ptr<connection::ConnectionState> state = connection->state();
  // Polls until one stays parked (the start-up's parameters come first).
  std::optional<Connection::Polled> polled;
  for (int i = 0; i < 20; ++i) {
    polled.reset();
    asio::co_spawn(ctx, poll_into(detail::poll_message(*connection), polled), asio::detached);
    // Runs whatever is ready and returns without blocking, so a poll that has to wait leaves
    // `polled` empty.
    ctx.poll();
    if (!polled) break;
    // A poll that did end must have brought a message. An error or the end of the connection here
    // would leave nothing to park on.
    ASSERT_TRUE(*polled && **polled) << "the driver ended early";
  }
  ASSERT_FALSE(polled) << "no poll parked";
  // Destroys the connection while the coroutine started above is still waiting on it.
  connection.reset();
  ctx.poll();
  ASSERT_TRUE(polled) << "the parked poll did not end";
  // The outer optional shows that the poll has ended; the inner result must hold the error and not
  // a message.
  ASSERT_FALSE(*polled);
  EXPECT_TRUE(polled->error().is_closed());
  // The client was the other holder of the state. The poll() that follows lets handlers that are
  // still queued run and release what they hold.
  client.reset();
  ctx.poll();
  EXPECT_TRUE(state.expired());
}

// A slot next to the mutex passed to park along with it. The parked coroutine holds the owner, and
// the owner contains the slot in which the coroutine is parked.
struct SlotOwner {
  std::mutex mutex;
  detail::WaitSlot slot;
};

// Parks on a condition that is never true, so the flag can be set only if the wait is ended from
// outside. The flag is a reference and has to outlive the context.
asio::awaitable<void> park_forever(std::shared_ptr<SlotOwner> owner, bool& resumed) {
  auto park = detail::WaitSlot::park(owner, owner->mutex, owner->slot, [] { return false; });
  co_await std::move(park);
  resumed = true;
}

// A coroutine parked in a slot of an object it holds is a cycle asio does
// not see; destroying its io_context still destroys the coroutine, and the
// object with it.
TEST(SqlwireWaitSlot, ParkedWaitGoesWithItsContext) {
  std::weak_ptr<SlotOwner> owner;
  bool resumed = false;
  {
    asio::io_context ctx;
    auto held = std::make_shared<SlotOwner>();
    // Taken before `held` is moved into the coroutine; after that the coroutine is what keeps the
    // owner alive.
    owner = held;
    asio::co_spawn(ctx, park_forever(std::move(held), resumed), asio::detached);
    // Runs the coroutine up to the point where it parks; poll() then returns, as nothing else is
    // ready.
    ctx.poll();
    EXPECT_FALSE(owner.expired()) << "the parked coroutine holds its owner";
  }
  EXPECT_TRUE(owner.expired());
  // The coroutine was destroyed where it waited and not woken, so the code behind its wait did not
  // run.
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace sqlwire::testing
