#include "copy_out.hpp"

#include <fmt/format.h>
#include <asio/error.hpp>

#include "asio_ops.hpp"
#include "platform/base/log.hpp"
#include "prepare.hpp"
#include "query.hpp"
#include "simple_query.hpp"

namespace sqlwire {
namespace log = platform::base::log;
}  // namespace sqlwire

namespace sqlwire::copy_out {
namespace {
constexpr std::string_view kTarget = "sqlwire::copy_out";
namespace be = codec::backend;
}  // namespace

std::optional<CopyOutStream::Result> CopyOutStream::take(codec::Message message) {
  switch (message.tag) {
    case be::kCopyData:
      return Result(std::optional<Bytes>(std::move(message.body)));
    case be::kCopyDone:
      return std::nullopt;
    case be::kCommandComplete: {
      auto raw = codec::parse_command_complete(message.body.view());
      if (!raw) return Result(std::unexpected(Error::parse(raw.error())));
      auto tag = simple_query::extract_command_tag(*raw);
      if (!tag) return Result(std::unexpected(std::move(tag.error())));
      rows_affected_ = tag->second;
      command_tag_ = std::move(tag->first);
      return std::nullopt;
    }
    case be::kReadyForQuery:
      done_ = true;
      return Result(std::optional<Bytes>{});
    default:
      return Result(std::unexpected(Error::unexpected_message()));
  }
}

std::optional<CopyOutStream::Result> CopyOutStream::poll() {
  for (;;) {
    if (done_) return Result(std::optional<Bytes>{});
    auto m = responses_.poll();
    if (!m) return std::nullopt;
    if (!*m) return Result(std::unexpected(std::move(m->error())));
    if (auto taken = take(std::move(**m))) return taken;
  }
}

asio::awaitable<CopyOutStream::Result> CopyOutStream::next() {
  for (;;) {
    if (done_) co_return std::optional<Bytes>{};
    auto m = co_await responses_.next();
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (auto taken = take(std::move(*m))) co_return std::move(*taken);
  }
}

}  // namespace sqlwire::copy_out

namespace sqlwire::client {

namespace {

constexpr std::string_view kCopyInRefused =
    "COPY FROM STDIN is not supported here: only COPY ... TO STDOUT can be streamed";

// The statement reads from the client (COPY ... FROM STDIN), which this path
// never feeds. The server waits in copy-in mode and ignores the request's own
// Sync there, so CopyFail ends the COPY and a second Sync brings the
// request's ReadyForQuery; the connection stays usable.
asio::awaitable<std::expected<copy_out::CopyOutStream, Error>> refuse_copy_in(
    const std::shared_ptr<InnerClient>& inner_, Responses& responses) {
  auto block = inner_->with_buf([](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::copy_fail(kCopyInRefused, buf); !r) return std::unexpected(Error::encode(r.error()));
    codec::sync(buf);
    return {};
  });
  if (!block) co_return std::unexpected(std::move(block.error()));
  if (auto sent = inner_->send_within_request(std::move(*block)); !sent) co_return std::unexpected(sent.error());
  // The server's answer (its "COPY from stdin failed" error, then
  // ReadyForQuery) is read here so that the request ends in order.
  while (!responses.ready_status()) {
    auto m = co_await responses.next();
    if (!m && m.error().kind() != error::Kind::Db) co_return std::unexpected(std::move(m.error()));
  }
  co_return std::unexpected(Error::unexpected_message(std::string(kCopyInRefused)));
}

asio::awaitable<std::expected<copy_out::CopyOutStream, Error>> start_copy_out(std::shared_ptr<InnerClient> inner_,
                                                                              std::string text) {
  auto op = prepare::prepare(inner_, std::move(text), {});
  auto statement = co_await std::move(op);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  std::optional<Statement> prepared = std::move(*statement);
  if (log::enabled(log::Level::debug, copy_out::kTarget))
    log::write(log::Level::debug, copy_out::kTarget, fmt::format("executing copy out statement {}", prepared->name()));
  auto block = query::encode(*inner_, *prepared, {});
  if (!block) co_return std::unexpected(std::move(block.error()));
  auto responses = inner_->send(std::move(*block));
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  auto bind_complete = co_await responses->next();
  if (!bind_complete) co_return std::unexpected(std::move(bind_complete.error()));
  if (bind_complete->tag != copy_out::be::kBindComplete) co_return std::unexpected(Error::unexpected_message());
  auto copy_response = co_await responses->next();
  if (!copy_response) co_return std::unexpected(std::move(copy_response.error()));
  if (copy_response->tag == copy_out::be::kCopyInResponse) co_return co_await refuse_copy_in(inner_, *responses);
  if (copy_response->tag != copy_out::be::kCopyOutResponse) co_return std::unexpected(Error::unexpected_message());
  // Releasing the statement queues its Close behind this request.
  prepared.reset();
  co_return copy_out::CopyOutStream(std::move(*responses));
}

}  // namespace

}  // namespace sqlwire::client

namespace sqlwire::detail {

asio::awaitable<std::expected<copy_out::CopyOutStream, Error>> copy_out(const Client& client, std::string text) {
  // The shared state is taken now, not when the operation first runs.
  return client::start_copy_out(client.inner(), std::move(text));
}

}  // namespace sqlwire::detail
