/*
 * Awaits socket reads through asio_call, which takes one function that starts the operation with a
 * handler and one that runs when the wait is abandoned. A connected loopback pair supplies the
 * sockets, and a counter shows how often the second function ran: not at all for a completed read,
 * once for a read that loses a select.
 */
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>
#include <system_error>

#include "test_support.hpp"

namespace platform::async {
namespace {

using asio::ip::tcp;
using testing::join;

// A connected loopback pair on the runtime's io_context.
struct LoopbackPair {
  explicit LoopbackPair(asio::io_context& io) : client(io), server(io) {
    // Port 0 lets the system pick a free port. The blocking connect can return before accept is
    // called, because the listening socket queues the connection, so one thread can do both.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket client;
  tcp::socket server;
};

Task<std::string> read_some(tcp::socket* socket, std::atomic<int>* abandoned) {
  std::string buffer(16, '\0');
  auto read = asio_call<std::error_code, std::size_t>(
      [&](auto handler) { socket->async_read_some(asio::buffer(buffer), std::move(handler)); },
      [socket, abandoned] {
        abandoned->fetch_add(1);
        socket->cancel();
      });
  auto [error, size] = co_await std::move(read);
  if (error) co_return "error: " + error.message();
  // The buffer starts at 16 bytes and is cut to what arrived: "hello" gives size 5.
  buffer.resize(size);
  co_return buffer;
}

TEST(AsioCallTest, AwaitsASocketRead) {
  Runtime rt({.worker_threads = 2});
  LoopbackPair pair(rt.io_context());
  std::atomic<int> abandoned{0};
  JoinHandle<std::string> reader = rt.spawn(read_some(&pair.client, &abandoned));
  asio::write(pair.server, asio::buffer(std::string("hello")));
  EXPECT_EQ(rt.block_on(join(std::move(reader))).value().value(), "hello");
  EXPECT_EQ(abandoned.load(), 0);
}

Task<std::string> read_or_stop(tcp::socket* socket, std::atomic<int>* abandoned, CancellationToken stop) {
  // The read starts first, so it is pending when the stop wins.
  auto race = select(read_some(socket, abandoned), stop.cancelled());
  auto picked = co_await std::move(race);
  co_return picked.index() == 1 ? std::string("stopped") : std::get<0>(picked);
}

// A read abandoned by a losing select branch is cancelled at once, and the
// socket stays usable for the next read.
TEST(AsioCallTest, AbandonedReadIsCancelledAndTheSocketStaysUsable) {
  Runtime rt({.worker_threads = 2});
  LoopbackPair pair(rt.io_context());
  std::atomic<int> abandoned{0};
  CancellationToken stop;
  JoinHandle<std::string> reader = rt.spawn(read_or_stop(&pair.client, &abandoned, stop));
  // No wait is needed first: the read branch starts before the token's, and no data has been sent,
  // so the read is pending whichever comes first.
  stop.cancel();
  EXPECT_EQ(rt.block_on(join(std::move(reader))).value().value(), "stopped");
  EXPECT_EQ(abandoned.load(), 1);

  JoinHandle<std::string> next = rt.spawn(read_some(&pair.client, &abandoned));
  // Were the first read still pending, it could take these bytes and leave the second one waiting.
  asio::write(pair.server, asio::buffer(std::string("again")));
  EXPECT_EQ(rt.block_on(join(std::move(next))).value().value(), "again");
}

}  // namespace
}  // namespace platform::async
