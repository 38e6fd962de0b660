/*
 * Sends a query text to the server and turns the messages that answer it into items. send_query
 * encodes the text and hands back a reader of the responses, which SimpleQueryStream wraps: poll
 * converts one message at a time, and next puts the waiting around it. The stream keeps the latest
 * row description, because the data rows after it can be read only with its columns.
 * collect_simple_query gathers items until the end, while run_batch reads the same kinds of
 * message and throws their contents away.
 */
#include "simple_query.hpp"

#include <fmt/format.h>
#include <asio/error.hpp>

#include "asio_ops.hpp"
#include "platform/base/log.hpp"
#include "utf8.hpp"

namespace sqlwire {
namespace log = platform::base::log;
}  // namespace sqlwire

namespace sqlwire::simple_query {
namespace {

constexpr std::string_view kTarget = "sqlwire::simple_query";

// One bad name fails the whole description, so a column list is either complete or absent. The
// list is built behind a shared pointer, which lets the stream and its rows refer to it without
// copying the columns.
std::expected<Columns, Error> read_columns(std::string_view body) {
  auto fields = codec::parse_row_description(body);
  if (!fields) return std::unexpected(Error::parse(fields.error()));
  auto columns = std::make_shared<std::vector<SimpleColumn>>();
  columns->reserve(fields->size());
  for (const auto& f : *fields) {
    if (!detail::is_valid_utf8(f.name))
      return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
    // The protocol sends zero for the table OID and column number when a field is not a plain
    // table column, as in SELECT 1 + 1; zero therefore becomes an empty optional here.
    columns->push_back(SimpleColumn{std::string(f.name), f.table_oid ? std::optional<Oid>(f.table_oid) : std::nullopt,
                                    f.column_id ? std::optional<std::int16_t>(f.column_id) : std::nullopt, f.type_oid,
                                    f.type_modifier});
  }
  return Columns(std::move(columns));
}

// The text is encoded before this returns, so the view need not outlive the call. An encoding
// error leaves through `block`, and nothing is sent in that case.
std::expected<client::Responses, Error> send_query(client::InnerClient& client, std::string_view text) {
  auto block = client.with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::query(text, buf); !r) return std::unexpected(Error::encode(r.error()));
    return {};
  });
  if (!block) return std::unexpected(std::move(block.error()));
  return client.send(std::move(*block));
}

std::expected<SimpleQueryStream, Error> start_simple_query(client::InnerClient& client, std::string_view text) {
  if (log::enabled(log::Level::debug, kTarget))
    log::write(log::Level::debug, kTarget, fmt::format("executing simple query: {}", text));
  auto responses = send_query(client, text);
  if (!responses) return std::unexpected(std::move(responses.error()));
  return SimpleQueryStream(std::move(*responses));
}

// Client and text are taken by value because an asio awaitable starts only when it is awaited, by
// which time a reference or view from the caller could dangle. The frame then keeps the client
// alive until the answer is read. An error discards the items gathered so far.
asio::awaitable<std::expected<std::vector<SimpleQueryMessage>, Error>> collect_simple_query(
    std::shared_ptr<client::InnerClient> client, std::string text) {
  auto stream = start_simple_query(*client, text);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<SimpleQueryMessage> out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    // An item that is present but empty marks the end of the request, not an empty result.
    if (!*item) co_return out;
    out.push_back(std::move(**item));
  }
}

// Succeeds only at ReadyForQuery, which comes once after all the statements; a CommandComplete
// ends just one of them. Rows, columns and tags are skipped undecoded, so invalid text in them
// does not fail a batch. The parameters are owned by the frame, as in collect_simple_query.
asio::awaitable<std::expected<void, Error>> run_batch(std::shared_ptr<client::InnerClient> client, std::string text) {
  if (log::enabled(log::Level::debug, kTarget))
    log::write(log::Level::debug, kTarget, fmt::format("executing statement batch: {}", text));
  auto responses = send_query(*client, text);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  for (;;) {
    auto m = co_await responses->next();
    if (!m) co_return std::unexpected(std::move(m.error()));
    switch (m->tag) {
      case codec::backend::kReadyForQuery:
        co_return std::expected<void, Error>{};
      case codec::backend::kCommandComplete:
      case codec::backend::kEmptyQueryResponse:
      case codec::backend::kRowDescription:
      case codec::backend::kDataRow:
        break;
      default:
        co_return std::unexpected(Error::unexpected_message());
    }
  }
}

// Carries asio's operation_aborted as its code, so that a caller can tell a wait that was given up
// from other I/O errors.
Error cancelled() {
  return Error::io(
      IoError{IoError::Kind::Other, "operation cancelled", make_error_code(asio::error::operation_aborted)});
}

}  // namespace

std::expected<std::uint64_t, Error> extract_row_affected(std::string_view body) {
  if (!detail::is_valid_utf8(body))
    return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
  // "INSERT 0 5" leaves the word "5" and gives 5. "CREATE TABLE" leaves "TABLE", which is no
  // number and gives 0. A tag without a space is examined whole.
  const auto space = body.rfind(' ');
  std::string_view word = space == std::string_view::npos ? body : body.substr(space + 1);
  // One leading plus is accepted; a lone "+" leaves an empty word and counts as 0.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final digit 5 passes and gives UINT64_MAX, while a 6
    // fails the test and the whole count becomes 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::pair<std::string, std::uint64_t>, Error> extract_command_tag(std::string_view body) {
  auto rows = extract_row_affected(body);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::pair{std::string(body), *rows};
}

// The result has three layers: an empty outer optional means no message has arrived yet, an error
// sits in the expected, and an empty inner optional means the request has ended.
std::optional<std::expected<std::optional<SimpleQueryMessage>, Error>> SimpleQueryStream::poll() {
  using Result = std::expected<std::optional<SimpleQueryMessage>, Error>;
  // Once ReadyForQuery has been seen, further calls keep reporting the end without touching the
  // responses again.
  if (done_) return Result(std::nullopt);
  auto next = responses_.poll();
  if (!next) return std::nullopt;
  if (!*next) return Result(std::unexpected(std::move(next->error())));
  codec::Message& m = **next;
  switch (m.tag) {
    case codec::backend::kRowDescription: {
      auto columns = read_columns(m.body.view());
      if (!columns) return Result(std::unexpected(std::move(columns.error())));
      // Copied before the move in the next line, which would otherwise leave the stream without
      // columns. A later description replaces this one, so with two SELECTs in one text each row
      // is read with the columns of its own statement.
      columns_ = *columns;
      return Result(SimpleQueryMessage{RowDescriptionItem{std::move(*columns)}});
    }
    case codec::backend::kDataRow: {
      if (!columns_) return Result(std::unexpected(Error::unexpected_message()));
      // The row takes over the message body, so `m.body` must not be read after this.
      auto row = SimpleQueryRow::create(columns_, std::move(m.body));
      if (!row) return Result(std::unexpected(std::move(row.error())));
      return Result(SimpleQueryMessage{std::move(*row)});
    }
    case codec::backend::kCommandComplete: {
      auto raw = codec::parse_command_complete(m.body.view());
      if (!raw) return Result(std::unexpected(Error::parse(raw.error())));
      auto tag = extract_command_tag(*raw);
      if (!tag) return Result(std::unexpected(std::move(tag.error())));
      command_tag_ = std::move(tag->first);
      return Result(SimpleQueryMessage{CommandCompleteItem{tag->second}});
    }
    // A text with no statement in it gets this in place of CommandComplete. It counts as 0 rows,
    // and the tag is cleared so that command_tag does not go on showing that of an earlier
    // statement.
    case codec::backend::kEmptyQueryResponse:
      command_tag_.reset();
      return Result(SimpleQueryMessage{CommandCompleteItem{0}});
    case codec::backend::kReadyForQuery:
      done_ = true;
      return Result(std::nullopt);
    default:
      return Result(std::unexpected(Error::unexpected_message()));
  }
}

asio::awaitable<std::expected<std::optional<SimpleQueryMessage>, Error>> SimpleQueryStream::next() {
  // Polling comes first, so a message that is already there is returned without suspending. A wait
  // that ends with true only means it is worth polling again.
  for (;;) {
    if (auto r = poll()) co_return std::move(*r);
    if (!co_await responses_.wait()) co_return std::unexpected(cancelled());
  }
}

}  // namespace sqlwire::simple_query

namespace sqlwire::detail {

// The awaitable operations are not coroutines themselves: each takes the
// shared state at the call.

std::expected<simple_query::SimpleQueryStream, Error> simple_query_raw(const Client& client, std::string_view text) {
  return simple_query::start_simple_query(*client.inner(), text);
}

asio::awaitable<std::expected<std::vector<simple_query::SimpleQueryMessage>, Error>> simple_query(const Client& client,
                                                                                                  std::string text) {
  return simple_query::collect_simple_query(client.inner(), std::move(text));
}

asio::awaitable<std::expected<void, Error>> batch_execute(const Client& client, std::string text) {
  return simple_query::run_batch(client.inner(), std::move(text));
}

}  // namespace sqlwire::detail
