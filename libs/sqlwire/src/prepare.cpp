/*
 * Turns query text into a named server-side statement whose parameter and column types are fully
 * resolved. prepare sends one request, reads the first three answers and hands each type OID to
 * get_type. get_type tries the built-in types and the client's cache before it queries the
 * catalogue, using statements that prepare makes too, so the two functions call each other. The
 * recursion relies on the catalogue queries' own parameter and columns having built-in types. What
 * is learned, both types and catalogue statements, is kept in the InnerClient that every copy of a
 * client shares.
 */
#include "prepare.hpp"

#include <atomic>

#include <fmt/format.h>

#include "asio_ops.hpp"
#include "platform/base/log.hpp"
#include "query.hpp"
#include "utf8.hpp"

namespace sqlwire {
namespace log = platform::base::log;
}  // namespace sqlwire

namespace sqlwire::prepare {
namespace {

constexpr std::string_view kTarget = "sqlwire::prepare";
namespace be = codec::backend;

// Shared by every connection of the process, so no two calls get the same number, whichever thread
// they run on.
std::atomic<std::uint64_t> g_next_id{0};

}  // namespace

// get_type reads these columns by position, 0 to 6, so their order is fixed. The outer join keeps
// types that are not ranges and gives them a NULL rngsubtype.
const std::string_view kTypeinfoQuery =
    "SELECT t.typname, t.typtype, t.typelem, r.rngsubtype, t.typbasetype, n.nspname, t.typrelid\n"
    "FROM pg_catalog.pg_type t\n"
    "LEFT OUTER JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid\n"
    "INNER JOIN pg_catalog.pg_namespace n ON t.typnamespace = n.oid\n"
    "WHERE t.oid = $1\n";

// For servers without pg_range. The NULL::OID holds position 3, so get_type reads both forms alike
// and finds no range subtype.
const std::string_view kTypeinfoFallbackQuery =
    "SELECT t.typname, t.typtype, t.typelem, NULL::OID, t.typbasetype, n.nspname, t.typrelid\n"
    "FROM pg_catalog.pg_type t\n"
    "INNER JOIN pg_catalog.pg_namespace n ON t.typnamespace = n.oid\n"
    "WHERE t.oid = $1\n";

const std::string_view kTypeinfoEnumQuery =
    "SELECT enumlabel\n"
    "FROM pg_catalog.pg_enum\n"
    "WHERE enumtypid = $1\n"
    "ORDER BY enumsortorder\n";

// For servers whose pg_enum has no enumsortorder column; the labels then come in the order of
// their row OIDs.
const std::string_view kTypeinfoEnumFallbackQuery =
    "SELECT enumlabel\n"
    "FROM pg_catalog.pg_enum\n"
    "WHERE enumtypid = $1\n"
    "ORDER BY oid\n";

// Here $1 is the OID of the type's relation (typrelid), not of the type itself. Positive attnum
// leaves out system columns such as ctid, and dropped columns keep a row in pg_attribute, hence
// the other test.
const std::string_view kTypeinfoCompositeQuery =
    "SELECT attname, atttypid\n"
    "FROM pg_catalog.pg_attribute\n"
    "WHERE attrelid = $1\n"
    "AND NOT attisdropped\n"
    "AND attnum > 0\n"
    "ORDER BY attnum\n";

// fetch_add returns the value before the increment, so the first names are s0, s1, s2.
std::string next_statement_name() { return fmt::format("s{}", g_next_id.fetch_add(1)); }

// Puts Parse, Describe and Sync into one block. The Sync makes the server end its answer with
// ReadyForQuery even when Parse fails. If a message cannot be encoded, with_buf clears the buffer
// and nothing is sent.
std::expected<codec::FrontendMessage, Error> encode(client::InnerClient& client, std::string_view name,
                                                    std::string_view query, const std::vector<Type>& types) {
  // Tested first so that the type list is not built when debug lines are off.
  if (log::enabled(log::Level::debug, kTarget)) {
    if (types.empty()) {
      log::write(log::Level::debug, kTarget, fmt::format("preparing query {}: {}", name, query));
    } else {
      std::string list = "[";
      for (std::size_t i = 0; i < types.size(); ++i) list += (i ? ", " : "") + types[i].debug();
      list += "]";
      log::write(log::Level::debug, kTarget, fmt::format("preparing query {} with types {}: {}", name, list, query));
    }
  }
  std::vector<Oid> oids;
  oids.reserve(types.size());
  // Parameters without a given type are left for the server to infer; with an empty list it infers
  // them all.
  for (const auto& t : types) oids.push_back(t.oid());
  return client.with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::parse(name, query, oids, buf); !r) return std::unexpected(Error::encode(r.error()));
    if (auto r = codec::describe('S', name, buf); !r) return std::unexpected(Error::encode(r.error()));
    codec::sync(buf);
    return {};
  });
}

// The client and the strings are taken by value because a coroutine's parameters live in its
// frame: they stay valid across each suspension, whatever the caller does with its own copies.
asio::awaitable<std::expected<Statement, Error>> prepare(std::shared_ptr<client::InnerClient> client, std::string query,
                                                         std::vector<Type> types) {
  const std::string name = next_statement_name();
  auto block = encode(*client, name, query, types);
  if (!block) co_return std::unexpected(std::move(block.error()));
  auto responses = client->send(std::move(*block));
  if (!responses) co_return std::unexpected(std::move(responses.error()));

  auto parse_complete = co_await responses->next();
  if (!parse_complete) co_return std::unexpected(std::move(parse_complete.error()));
  if (parse_complete->tag != be::kParseComplete) co_return std::unexpected(Error::unexpected_message());
  // The named statement now exists on the server: a failure from here on
  // closes it, so it does not stay prepared for the rest of the connection.
  struct CloseOnFailure {
    std::shared_ptr<client::InnerClient> client;
    // Refers to the local above, which is declared before the guard and so is destroyed after it.
    const std::string& name;
    bool armed = true;
    // Runs on each early co_return below, and also when the suspended coroutine is destroyed. Only
    // a call that queues without waiting fits here, since a destructor cannot co_await.
    ~CloseOnFailure() {
      if (armed) statement::close_on_server(*client, name);
    }
  } guard{client, name};
  auto parameter_description = co_await responses->next();
  if (!parameter_description) co_return std::unexpected(std::move(parameter_description.error()));
  if (parameter_description->tag != be::kParameterDescription) co_return std::unexpected(Error::unexpected_message());
  auto description = co_await responses->next();
  if (!description) co_return std::unexpected(std::move(description.error()));
  // NoData is the answer for a statement that returns no rows, such as an INSERT without
  // RETURNING; fields then stays empty.
  if (description->tag != be::kRowDescription && description->tag != be::kNoData)
    co_return std::unexpected(Error::unexpected_message());

  auto param_oids = codec::parse_parameter_description(parameter_description->body.view());
  if (!param_oids) co_return std::unexpected(Error::parse(param_oids.error()));
  std::vector<codec::RowDescriptionField> fields;
  if (description->tag == be::kRowDescription) {
    auto parsed = codec::parse_row_description(description->body.view());
    if (!parsed) co_return std::unexpected(Error::parse(parsed.error()));
    for (const auto& f : *parsed) {
      if (!sqlwire::detail::is_valid_utf8(f.name))
        co_return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
    }
    fields = std::move(*parsed);
  }
  // The answer's remaining messages are not needed: the reader is dropped
  // when prepare returns and the driver discards the rest. The field names
  // point into `description`, which stays alive until then.

  std::vector<Type> param_types;
  // Resolved one after another, in the order of $1, $2 and so on. An OID that occurs twice costs
  // catalogue queries only once, as get_type caches the first result.
  for (const Oid oid : *param_oids) {
    auto lookup = get_type(client, oid);
    auto type = co_await std::move(lookup);
    if (!type) co_return std::unexpected(std::move(type.error()));
    param_types.push_back(std::move(*type));
  }
  std::vector<Column> columns;
  for (const auto& f : fields) {
    auto lookup = get_type(client, f.type_oid);
    auto type = co_await std::move(lookup);
    if (!type) co_return std::unexpected(std::move(type.error()));
    // The server sends 0 for the table OID and column number of a field that is not a plain table
    // column. For SELECT id, 1 + 1 FROM t the first column carries both values and the second has
    // neither.
    columns.push_back(
        Column{std::string(f.name), std::move(*type), f.table_oid ? std::optional<Oid>(f.table_oid) : std::nullopt,
               f.column_id ? std::optional<std::int16_t>(f.column_id) : std::nullopt, f.type_modifier, false});
  }
  // Disarmed only after the last lookup, so a type that cannot be resolved still closes the
  // statement.
  guard.armed = false;
  co_return Statement::named(client, name, std::move(param_types), std::move(columns));
}

namespace {

// The cached catalogue statement, else the first form, else (after the one
// SQLSTATE that selects it) the fallback form; the one that succeeded is cached.
asio::awaitable<std::expected<Statement, Error>> catalogue_statement(
    std::shared_ptr<client::InnerClient> client, std::optional<Statement> cached, std::string_view first,
    std::string_view fallback, std::string_view fallback_code, void (client::InnerClient::*store)(const Statement&)) {
  // The caller took this copy before the call. Two lookups that overlap can both find it empty,
  // and each then prepares and stores its own statement.
  if (cached) co_return std::move(*cached);
  const std::vector<Type> no_types;
  auto op = prepare(client, std::string(first), no_types);
  auto statement = co_await std::move(op);
  // An empty fallback means that the query has a single form. Errors without a SQLSTATE, or with a
  // different one, are passed on without a retry.
  if (!statement && !fallback.empty()) {
    const auto code = statement.error().code();
    if (code && code->code() == fallback_code) {
      auto retry = prepare(client, std::string(fallback), no_types);
      statement = co_await std::move(retry);
    }
  }
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  ((*client).*store)(*statement);
  co_return std::move(*statement);
}

// Runs a catalogue statement with one OID and collects every row.
asio::awaitable<std::expected<std::vector<Row>, Error>> run_with_oid(std::shared_ptr<client::InnerClient> client,
                                                                     Statement statement, Oid oid,
                                                                     bool first_row_only) {
  // The list holds only a pointer to this value, so both are locals of the coroutine and outlive
  // the awaited query.
  const types::OidValue value(oid);
  std::vector<const types::ToSql*> values{&value};
  auto op = query::query(client, std::move(statement), values);
  auto stream = co_await std::move(op);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<Row> rows;
  for (;;) {
    auto row = co_await stream->next();
    if (!row) co_return std::unexpected(std::move(row.error()));
    // A successful read that holds no row marks the end of the result; an error was already
    // handled above.
    if (!*row) break;
    rows.push_back(std::move(**row));
    if (first_row_only) break;
  }
  co_return rows;
}

// The order of the rows is the order of the labels, so both query forms sort. SQLSTATE 42703,
// undefined column, selects the fallback.
asio::awaitable<std::expected<std::vector<std::string>, Error>> get_enum_variants(
    std::shared_ptr<client::InnerClient> client, Oid oid) {
  auto op = catalogue_statement(client, client->typeinfo_enum(), kTypeinfoEnumQuery, kTypeinfoEnumFallbackQuery,
                                "42703", &client::InnerClient::set_typeinfo_enum);
  auto statement = co_await std::move(op);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  auto run = run_with_oid(client, std::move(*statement), oid, false);
  auto rows = co_await std::move(run);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::string> labels;
  for (const auto& row : *rows) {
    auto label = row.try_get<std::string>(0);
    if (!label) co_return std::unexpected(std::move(label.error()));
    labels.push_back(std::move(*label));
  }
  co_return labels;
}

asio::awaitable<std::expected<std::vector<types::Field>, Error>> get_composite_fields(
    std::shared_ptr<client::InnerClient> client, Oid relation) {
  auto op = catalogue_statement(client, client->typeinfo_composite(), kTypeinfoCompositeQuery, {}, {},
                                &client::InnerClient::set_typeinfo_composite);
  auto statement = co_await std::move(op);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  auto run = run_with_oid(client, std::move(*statement), relation, false);
  auto rows = co_await std::move(run);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<types::Field> fields;
  for (const auto& row : *rows) {
    auto name = row.try_get<std::string>(0);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto type_oid = row.try_get<Oid>(1);
    if (!type_oid) co_return std::unexpected(std::move(type_oid.error()));
    // A field may itself be an enum, an array or another composite, so this can recurse to any
    // depth.
    auto lookup = get_type(client, *type_oid);
    auto type = co_await std::move(lookup);
    if (!type) co_return std::unexpected(std::move(type.error()));
    fields.push_back(types::Field{std::move(*name), std::move(*type)});
  }
  co_return fields;
}

}  // namespace

// Describes one type, looking up the types it is built from first. For example, an array with
// element OID 16400 finds base 0 and element 16400, and calls itself with 16400. If that row has
// category 'e', its labels are read and the enum is cached; then the array is built around it and
// cached as well.
asio::awaitable<std::expected<Type, Error>> get_type(std::shared_ptr<client::InnerClient> client, Oid oid) {
  if (auto builtin = Type::from_oid(oid)) co_return *builtin;
  if (auto cached = client->type_(oid)) co_return *cached;

  // SQLSTATE 42P01, undefined table, selects the form that does without pg_range.
  auto op = catalogue_statement(client, client->typeinfo(), kTypeinfoQuery, kTypeinfoFallbackQuery, "42P01",
                                &client::InnerClient::set_typeinfo);
  auto statement = co_await std::move(op);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  auto run = run_with_oid(client, std::move(*statement), oid, true);
  auto rows = co_await std::move(run);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // No row means that the catalogue has no type with this OID.
  if (rows->empty()) co_return std::unexpected(Error::unexpected_message());
  const Row& row = rows->front();

  auto name = row.try_get<std::string>(0);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto category = row.try_get<std::int8_t>(1);
  if (!category) co_return std::unexpected(std::move(category.error()));
  auto element = row.try_get<Oid>(2);
  if (!element) co_return std::unexpected(std::move(element.error()));
  // The only column read as optional: its absence is NULL, while base, element and relation use 0
  // for none.
  auto range_subtype = row.try_get<std::optional<Oid>>(3);
  if (!range_subtype) co_return std::unexpected(std::move(range_subtype.error()));
  auto base = row.try_get<Oid>(4);
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto schema = row.try_get<std::string>(5);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto relation = row.try_get<Oid>(6);
  if (!relation) co_return std::unexpected(std::move(relation.error()));

  std::optional<Type> type;
  // The first test that matches decides, so the order matters: a row with both a base and an
  // element becomes a domain, not an array. A row that matches none becomes a plain type with just
  // name, OID and schema.
  if (*category == 'p') {
    type = Type::pseudo(*name, oid, *schema);
  } else if (*category == 'e') {
    auto labels_op = get_enum_variants(client, oid);
    auto labels = co_await std::move(labels_op);
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    type = Type::enumeration(*name, oid, *schema, std::move(*labels));
  } else if (*base != 0) {
    auto lookup = get_type(client, *base);
    auto base_type = co_await std::move(lookup);
    if (!base_type) co_return std::unexpected(std::move(base_type.error()));
    type = Type::domain(*name, oid, *schema, std::move(*base_type));
  } else if (*element != 0) {
    auto lookup = get_type(client, *element);
    auto element_type = co_await std::move(lookup);
    if (!element_type) co_return std::unexpected(std::move(element_type.error()));
    type = Type::array(*name, oid, *schema, std::move(*element_type));
  } else if (*relation != 0) {
    auto fields_op = get_composite_fields(client, *relation);
    auto fields = co_await std::move(fields_op);
    if (!fields) co_return std::unexpected(std::move(fields.error()));
    type = Type::composite(*name, oid, *schema, std::move(*fields));
  } else if (*range_subtype) {
    auto lookup = get_type(client, **range_subtype);
    auto subtype = co_await std::move(lookup);
    if (!subtype) co_return std::unexpected(std::move(subtype.error()));
    type = Type::range(*name, oid, *schema, std::move(*subtype));
  } else {
    type = Type(*name, oid, *schema);
  }
  // Reached only when each part was resolved. After a failure this type stays uncached and a later
  // call tries again, though parts already resolved remain cached.
  client->set_type(oid, *type);
  co_return std::move(*type);
}

}  // namespace sqlwire::prepare

namespace sqlwire::detail {

// Not a coroutine itself: client is read before this returns, so the reference need not outlive
// the call. The prefix in prepare::prepare names the namespace; a bare prepare would find this
// function.
asio::awaitable<std::expected<Statement, Error>> prepare(const Client& client, std::string text,
                                                         std::vector<Type> types) {
  return prepare::prepare(client.inner(), std::move(text), std::move(types));
}

}  // namespace sqlwire::detail
