// The connection driver: the only code that reads and writes the stream. It
// writes queued requests in order, cuts the server's answers into batches
// that end at ReadyForQuery and routes each batch to the oldest waiting
// request; notices and notifications go to whoever polls it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/task.hpp"
#include "sqlwire/error.hpp"

namespace sqlwire {

struct Notice {
  DbError record;
};
struct Notification {
  std::int32_t process_id = 0;
  std::string channel;
  std::string payload;
};
// A ParameterStatus changed the parameter map (name and new value). Lets the
// owner refresh what it derives from the map without a poll that returns
// nothing.
struct ParameterChange {
  std::string name;
  std::string value;
};
using AsyncMessage = std::variant<Notice, Notification, ParameterChange>;

namespace connection {

struct ConnectionState;

class Connection {
 public:
  // A message, the end (nullopt: the connection was shut down in order after
  // every client handle went), or the failure that ended the driver.
  using Polled = std::expected<std::optional<AsyncMessage>, Error>;

  explicit Connection(std::shared_ptr<ConnectionState> state);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Dropping the driver closes the stream at once (nothing is sent) and
  // fails every waiting and queued request with "connection closed"; a
  // poll still waiting ends with "connection closed" too.
  ~Connection();

  // Runs the driver until it has something to report. The first call starts
  // reading and writing; no request is answered before it. Aborting the
  // Task leaves the driver running.
  platform::async::Task<Polled> poll_message();

  // The server's parameters (from ParameterStatus), readable between polls.
  std::optional<std::string> parameter(std::string_view name) const;
  std::map<std::string, std::string, std::less<>> parameters() const;

  // The driver's state (the library's own use).
  const std::shared_ptr<ConnectionState>& state() const { return state_; }

 private:
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace connection

using connection::Connection;

}  // namespace sqlwire
