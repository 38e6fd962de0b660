/*
 * Runs extended-protocol queries and turns their replies into rows. Both entry points, for a
 * prepared statement and for a text with text parameters, encode a whole batch ending in Sync into
 * the client's buffer, send it, and read the replies that come ahead of the rows themselves. What
 * is left goes to a RowStream, which reads data rows until ReadyForQuery. The row count and
 * command tag arrive after the last row, so they are unset until the stream has been read that
 * far.
 */
#include "query.hpp"

#include <fmt/format.h>
#include <asio/error.hpp>

#include "asio_ops.hpp"
#include "platform/base/log.hpp"
#include "simple_query.hpp"
#include "utf8.hpp"

namespace sqlwire {
namespace log = platform::base::log;
}  // namespace sqlwire

namespace sqlwire::query {
namespace {

constexpr std::string_view kTarget = "sqlwire::query";
namespace be = codec::backend;

// What a reader gets when waiting for more responses ends without one; the code is asio's
// operation_aborted.
Error cancelled() {
  return Error::io(
      IoError{IoError::Kind::Other, "operation cancelled", make_error_code(asio::error::operation_aborted)});
}

Error encode_failure(const IoError& cause) { return Error::encode(cause); }

}  // namespace

Type local_type(Oid oid) {
  if (auto t = Type::from_oid(oid)) return *t;
  // The OID is kept under the placeholder name, so type checks that compare OIDs still work.
  return Type("unknown", oid, "pg_catalog");
}

// The outer optional says whether anything was ready: an empty one means the caller has to wait.
// Inside it, an empty row marks the end of the stream. One call may consume several messages,
// since those that carry no row are handled here and the loop goes on. An error leaves done_
// unset, so a later call reads on from the next message.
std::optional<std::expected<std::optional<Row>, Error>> RowStream::poll() {
  using Result = std::expected<std::optional<Row>, Error>;
  for (;;) {
    // Tested before the channel is touched, so calls made after the end keep reporting the end.
    if (done_) return Result(std::nullopt);
    auto next = responses_.poll();
    if (!next) return std::nullopt;
    if (!*next) return Result(std::unexpected(std::move(next->error())));
    codec::Message& m = **next;
    switch (m.tag) {
      case be::kDataRow: {
        // The row takes over the message body, but gets a copy of the statement because later rows
        // need it too.
        auto row = Row::create(statement_, std::move(m.body));
        if (!row) return Result(std::unexpected(std::move(row.error())));
        return Result(std::move(*row));
      }
      // Not the end of the stream: ReadyForQuery still follows, so the tag is stored and reading
      // goes on.
      case be::kCommandComplete: {
        auto raw = codec::parse_command_complete(m.body.view());
        if (!raw) return Result(std::unexpected(Error::parse(raw.error())));
        auto tag = simple_query::extract_command_tag(*raw);
        if (!tag) return Result(std::unexpected(std::move(tag.error())));
        rows_affected_ = tag->second;
        command_tag_ = std::move(tag->first);
        continue;
      }
      // An empty query text is answered with EmptyQueryResponse in place of CommandComplete, so
      // command_tag_ stays unset for it.
      case be::kEmptyQueryResponse:
      case be::kPortalSuspended:
        continue;
      case be::kReadyForQuery:
        done_ = true;
        return Result(std::nullopt);
      default:
        return Result(std::unexpected(Error::unexpected_message()));
    }
  }
}

// Polls before waiting, so messages already received are returned without suspending. After a wait
// it polls again, as what arrived may hold no row.
asio::awaitable<std::expected<std::optional<Row>, Error>> RowStream::next() {
  for (;;) {
    if (auto r = poll()) co_return std::move(*r);
    if (!co_await responses_.wait()) co_return std::unexpected(cancelled());
  }
}

// Converts each value for the parameter type at its position. The counts are compared first: three
// values for two parameters give Error::parameters(3, 2). Only codec::bind writes to buf, so a
// wrong count or a failed conversion leaves buf untouched.
std::expected<void, Error> encode_bind(const Statement& statement, Values values, std::string_view portal,
                                       std::string& buf) {
  const auto& types = statement.params();
  if (types.size() != values.size()) return std::unexpected(Error::parameters(values.size(), types.size()));
  std::vector<std::int16_t> formats;
  std::vector<std::optional<std::string>> encoded;
  formats.reserve(values.size());
  encoded.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    formats.push_back(values[i]->format(types[i]));
    auto bytes = values[i]->to_sql_checked(types[i]);
    if (!bytes) return std::unexpected(Error::to_sql(i, std::move(bytes.error())));
    encoded.push_back(std::move(*bytes));
  }
  // These views point into encoded, which must stay alive and unchanged until bind has copied them
  // out. An absent value stays absent.
  std::vector<std::optional<std::string_view>> views(encoded.begin(), encoded.end());
  // In a Bind message a single result format applies to all columns, so one element is enough.
  const std::int16_t binary = 1;
  if (auto r = codec::bind(portal, statement.name(), formats, views, std::span(&binary, 1), buf); !r)
    return std::unexpected(encode_failure(r.error()));
  return {};
}

// Bind and Execute must name the same portal, here the unnamed one. Sync comes last because it
// makes the server send ReadyForQuery, the message RowStream needs to see the end.
std::expected<codec::FrontendMessage, Error> encode(client::InnerClient& client, const Statement& statement,
                                                    Values values) {
  return client.with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = encode_bind(statement, values, "", buf); !r) return r;
    if (auto r = codec::execute("", 0, buf); !r) return std::unexpected(encode_failure(r.error()));
    codec::sync(buf);
    return {};
  });
}

// The pointers in values are borrowed. They are used up to the encoding step, before the first
// suspension, but the coroutine body does not start until it is awaited, so the pointed-to values
// must live until then.
asio::awaitable<std::expected<RowStream, Error>> query(std::shared_ptr<client::InnerClient> client, Statement statement,
                                                       std::vector<const types::ToSql*> values) {
  // The level is checked first so that the parameter list is not built when it would be dropped.
  if (log::enabled(log::Level::debug, kTarget)) {
    std::string list = "[";
    for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + values[i]->debug();
    list += "]";
    log::write(log::Level::debug, kTarget,
               fmt::format("executing statement {} with parameters: {}", statement.name(), list));
  }
  auto block = encode(*client, statement, values);
  if (!block) co_return std::unexpected(std::move(block.error()));
  auto responses = client->send(std::move(*block));
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  // The reply to Bind is consumed here because RowStream::poll treats BindComplete as unexpected.
  // It also means a failed Bind is reported by this call and not by the first row.
  auto first = co_await responses->next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->tag != be::kBindComplete) co_return std::unexpected(Error::unexpected_message());
  co_return RowStream(std::move(statement), std::move(*responses));
}

// Sends each parameter as text, format code 0. The types are not needed in Bind, as their OIDs go
// out with Parse. The views borrow the parameters' text, so params must outlive the call.
std::expected<void, Error> encode_bind_raw_with_format(std::string_view portal,
                                                       std::span<const std::pair<TextParam, Type>> params,
                                                       std::string_view statement_name, ResultFormat format,
                                                       std::string& buf) {
  std::vector<std::int16_t> formats(params.size(), 0);
  std::vector<std::optional<std::string_view>> values;
  values.reserve(params.size());
  for (const auto& [param, type] : params) {
    (void)type;
    values.push_back(param.text);
  }
  const auto result_format = static_cast<std::int16_t>(format);
  if (auto r = codec::bind(portal, statement_name, formats, values, std::span(&result_format, 1), buf); !r)
    return std::unexpected(encode_failure(r.error()));
  return {};
}

// Sends everything in one batch under the unnamed statement and portal, then reads replies until
// the columns are known.
asio::awaitable<std::expected<RowStream, Error>> query_typed_with_format(std::shared_ptr<client::InnerClient> client,
                                                                         std::string text,
                                                                         std::vector<std::pair<TextParam, Type>> params,
                                                                         ResultFormat format) {
  std::vector<Oid> oids;
  oids.reserve(params.size());
  for (const auto& p : params) oids.push_back(p.second.oid());
  auto block = client->with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::parse("", text, oids, buf); !r) return std::unexpected(encode_failure(r.error()));
    if (auto r = encode_bind_raw_with_format("", params, "", format, buf); !r) return r;
    // Describe stands before Execute so that the column descriptions arrive ahead of the first
    // row. Describing the statement also yields a ParameterDescription, which the loop below
    // skips.
    if (auto r = codec::describe('S', "", buf); !r) return std::unexpected(encode_failure(r.error()));
    if (auto r = codec::execute("", 0, buf); !r) return std::unexpected(encode_failure(r.error()));
    codec::sync(buf);
    return {};
  });
  if (!block) co_return std::unexpected(std::move(block.error()));
  auto responses = client->send(std::move(*block));
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  for (;;) {
    auto m = co_await responses->next();
    if (!m) co_return std::unexpected(std::move(m.error()));
    switch (m->tag) {
      case be::kParseComplete:
      case be::kBindComplete:
      case be::kParameterDescription:
        continue;
      // The statement returns no rows, such as an INSERT without RETURNING. The stream still has
      // to be read for its command tag and ReadyForQuery.
      case be::kNoData:
        co_return RowStream(Statement::unnamed({}, {}), std::move(*responses));
      case be::kRowDescription: {
        auto fields = codec::parse_row_description(m->body.view());
        if (!fields) co_return std::unexpected(Error::parse(fields.error()));
        std::vector<Column> columns;
        columns.reserve(fields->size());
        // A table OID or column number of zero means the column is not taken straight from a
        // table, so it is stored as absent. The text flag set here later decides whether
        // Row::try_get_text or Row::try_get accepts the column.
        for (const auto& f : *fields) {
          if (!sqlwire::detail::is_valid_utf8(f.name))
            co_return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
          // Binary results of types that are not built in keep the "unknown"
          // placeholder too: a catalogue lookup here would wait behind this
          // query's own unread rows.
          columns.push_back(Column{std::string(f.name), local_type(f.type_oid),
                                   f.table_oid ? std::optional<Oid>(f.table_oid) : std::nullopt,
                                   f.column_id ? std::optional<std::int16_t>(f.column_id) : std::nullopt,
                                   f.type_modifier, format == ResultFormat::Text});
        }
        co_return RowStream(Statement::unnamed({}, std::move(columns)), std::move(*responses));
      }
      default:
        co_return std::unexpected(Error::unexpected_message());
    }
  }
}

}  // namespace sqlwire::query

namespace sqlwire::detail {

// The awaitable holds the shared pointer and not the reference, so client need not outlive this
// call.
asio::awaitable<std::expected<query::RowStream, Error>> query_typed_raw_with_format(
    const Client& client, std::string text, std::vector<std::pair<text_param::TextParam, Type>> params,
    query::ResultFormat format) {
  // Not a coroutine itself: the shared state is taken now.
  return query::query_typed_with_format(client.inner(), std::move(text), std::move(params), format);
}

}  // namespace sqlwire::detail
