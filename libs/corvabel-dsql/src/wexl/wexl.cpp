// Document values to statement parameters, statement rows to document
// values, network settings and run connectors.

#include "corvabel/dsql/wexl.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <corvabel/core/wexl/value/attribute_value.hpp>
#include <corvabel/local_store/dsql_repository.hpp>
#include <fmt/format.h>
#include <platform/sqlite/connection.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/transport/route.hpp"
#include "corvabel/dsql/transport/tls.hpp"

namespace corvabel::dsql::wexl {

namespace value = core::wexl::value;
using value::Kind;

namespace {

// Shared by the refusal of sets and the refusal of a parameter value that is not a list.
constexpr std::string_view kTypeMismatch = "WEXL_TYPE_MISMATCH";
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Writes a double without an exponent, as the shortest digits that read back to the same value:
// 0.1 gives "0.1" and 1e21 gives "1000000000000000000000". NaN and the infinities are spelled out
// first, because to_chars would write "nan" and "inf" instead of the spellings used here.
std::string float_text(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  // Fixed notation can be long: the largest double has 309 digits and the smallest ones need a
  // little over 320 characters, so 400 bytes hold any finite value with its sign.
  char buffer[400];
  const auto written = std::to_chars(std::begin(buffer), std::end(buffer), number, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

// Builds PostgreSQL's hex form for bytea, two lowercase digits per byte after the prefix: the
// bytes 0x0a and 0xff become \x0aff, and no bytes at all give just \x.
std::string hex_bytes(const value::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

Diagnostic set_refusal() {
  return Diagnostic(kTypeMismatch, "A DSQL parameter cannot be a set; use a list for a jsonb array");
}

bool is_set(Kind kind) { return kind == Kind::string_set || kind == Kind::number_set || kind == Kind::binary_set; }

// The comparison is made on unsigned numbers before the cast, since casting a count of 2^63 or
// more first would turn it negative. Such counts become the largest int64.
std::int64_t clamp_i64(std::uint64_t n) { return n > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(n); }

}  // namespace

// Fails only when the value has no JSON text, and then hands on the diagnostic from to_json_text
// unchanged.
std::expected<Param, Diagnostic> jsonb(const Value& v) {
  auto text = value::to_json_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return Param{std::move(*text), ParamType::Jsonb};
}

// Picks the parameter's text and declared type from the value's kind. Strings and nulls go out as
// Unknown, which leaves the server to infer their type from the statement, while numbers, booleans
// and bytes name theirs. Sets are refused, both directly and when a map converts to one.
std::expected<Param, Diagnostic> bind_parameter(const Value& v) {
  switch (v.kind()) {
    case Kind::integer:
      return Param{std::to_string(*v.if_integer()), ParamType::Int8};
    case Kind::floating:
      return Param{float_text(*v.if_float()), ParamType::Float8};
    case Kind::decimal:
      return Param{*v.if_decimal(), ParamType::Numeric};
    case Kind::string:
      return Param{*v.if_string(), ParamType::Unknown};
    case Kind::boolean:
      return Param{std::string(*v.if_bool() ? "true" : "false"), ParamType::Bool};
    case Kind::null:
      return Param{std::nullopt, ParamType::Unknown};
    case Kind::binary:
      return Param{hex_bytes(*v.if_binary()), ParamType::Bytea};
    // A native map goes straight to JSON text, without the attribute value conversion that lists
    // and plain maps pass through below.
    case Kind::native_map:
      return jsonb(v);
    case Kind::list: {
      auto converted = value::to_attribute_value(v);
      if (!converted) return std::unexpected(std::move(converted.error()));
      return jsonb(*converted);
    }
    // A plain map may convert to something that is not a map, so the kind is looked at again after
    // the conversion. Containers become jsonb and sets are refused. What remains is a scalar, so
    // the recursive call goes one level deep and cannot come back to this case.
    case Kind::map: {
      auto converted = value::to_attribute_value(v);
      if (!converted) return std::unexpected(std::move(converted.error()));
      const Kind kind = converted->kind();
      if (kind == Kind::list || kind == Kind::map || kind == Kind::native_map) return jsonb(*converted);
      if (is_set(kind)) return std::unexpected(set_refusal());
      return bind_parameter(*converted);
    }
    // Naming the set kinds in place of a default label lets the compiler warn here when a new kind
    // is added to the enum.
    case Kind::string_set:
    case Kind::number_set:
    case Kind::binary_set:
      break;
  }
  return std::unexpected(set_refusal());
}

// Binds the list in order and stops at the first element that fails, so the caller gets either all
// the parameters or one diagnostic. An empty list gives an empty vector.
std::expected<std::vector<Param>, Diagnostic> bind_parameters(const Value& parameters, std::string_view field) {
  const value::List* list = parameters.if_list();
  if (!list) {
    return std::unexpected(
        Diagnostic(kTypeMismatch, "DSQL parameters must be an array").with_field(std::string(field)));
  }
  std::vector<Param> params;
  params.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto bound = bind_parameter((*list)[i]);
    if (!bound) {
      Diagnostic failure = std::move(bound.error());
      // Replaces whatever field the element's diagnostic carried with its zero-based place: a
      // failure in the third element of "params" is reported as "params[2]".
      failure.field = fmt::format("{}[{}]", field, i);
      return std::unexpected(std::move(failure));
    }
    params.push_back(std::move(*bound));
  }
  return params;
}

// ---- Results ----------------------------------------------------------------

void StatementCollector::columns(std::span<const decode::ColumnSpec> columns) {
  // Starts collecting a statement with a decoder built from its columns, and drops one still open.
  // Rows are accepted only after this call, and statement_end closes the statement.
  current_.emplace(CollectedStatement{decode::value::WexlRowDecoder(columns, decode::DomainMap{}), {}});
}

// Decodes one row into the open statement. The first decode error is kept and makes later rows
// no-ops, and rows that arrive with no open statement are ignored. The result is false on each
// path, so a failure shows up only through statements().
bool StatementCollector::row(std::span<const std::optional<std::string_view>> values) {
  if (decode_error_ || !current_) return false;
  // The scratch vector is a member so that its storage is reused from row to row. Each cell view
  // is copied into an owned string for the decoder, and a NULL cell stays nullopt, distinct from
  // an empty string.
  scratch_.clear();
  for (const auto& cell : values) scratch_.emplace_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
  auto decoded = current_->decoder.decode_row_map(scratch_);
  if (!decoded) {
    decode_error_ = std::move(decoded.error());
  } else {
    current_->rows.push_back(std::move(*decoded));
  }
  return false;
}

// A statement that announced no columns is pushed too, as an empty slot, so that completed_ holds
// one place for each statement that ended. statements() relies on this to pair slots with
// outcomes.
void StatementCollector::statement_end() {
  completed_.push_back(std::move(current_));
  // A moved-from optional still holds a value, so without the reset row() would go on using the
  // moved-from decoder.
  current_.reset();
}

// Pairs each outcome with the rows collected for it and builds one entry per outcome, in order. A
// decode error takes precedence over all entries, so no partial list is returned. The rows are
// moved out of the collector, so a second call does not give them again.
std::expected<std::vector<Value>, decode::DecodeError> StatementCollector::statements(
    std::span<const StatementOutcome> outcomes) {
  if (decode_error_) return std::unexpected(*decode_error_);
  const bool match = completed_.size() == outcomes.size();
  std::size_t next = 0;
  std::vector<Value> entries;
  entries.reserve(outcomes.size());
  for (const StatementOutcome& outcome : outcomes) {
    CollectedStatement* taken = nullptr;
    // With equal counts each outcome takes the next slot. Otherwise only outcomes with a tag or
    // columns take one: for outcomes tagged, bare, tagged and two completed slots, the first takes
    // slot 0, the bare one takes nothing and the last takes slot 1.
    if (match || outcome.command_tag || outcome.columns) {
      if (next < completed_.size()) {
        auto& slot = completed_[next++];
        // The slot is consumed even when empty, which keeps the following outcomes in step.
        if (slot) taken = &*slot;
      }
    }
    entries.push_back(statement_entry(outcome, taken));
  }
  return entries;
}

// Moves the values out of the caller's entries and copies the keys. The end() hint suits entries
// given in ascending key order, and other orders still insert correctly. If a key repeats, the
// later value wins.
Value native_map_moved(std::span<MapEntry> entries) {
  value::Map map;
  for (auto& [key, v] : entries) map.insert_or_assign(map.end(), std::string(key), std::move(v));
  return Value::native_map(std::move(map));
}

Value column_values(std::span<const decode::value::WexlColumn> columns) {
  value::List list;
  list.reserve(columns.size());
  for (const auto& column : columns) {
    list.push_back(native_map({{"key", Value::string(column.key)},
                               {"name", Value::string(column.name)},
                               {"type", Value::string(column.type_name)}}));
  }
  return Value::list(std::move(list));
}

// Takes columns from the collected decoder, else from the outcome, else leaves an empty list.
// Passing a collected statement empties its rows. rowCount counts the rows held in this entry,
// while rowsAffected is the number reported by the outcome, or null.
Value statement_entry(const StatementOutcome& outcome, CollectedStatement* collected) {
  Value columns = Value::list({});
  if (collected) {
    columns = column_values(collected->decoder.columns());
  } else if (outcome.columns) {
    // No rows are decoded here. The decoder is built only so that column keys, names and types
    // come out the same way as for collected statements.
    const decode::value::WexlRowDecoder decoder(*outcome.columns, decode::DomainMap{});
    columns = column_values(decoder.columns());
  }
  value::List rows = collected ? std::move(collected->rows) : value::List{};
  // Counted before the rows are moved into the result below.
  const auto count = static_cast<std::int64_t>(rows.size());
  return native_map({
      {"columns", std::move(columns)},
      {"commandTag", outcome.command_tag ? Value::string(*outcome.command_tag) : Value::null()},
      {"rowCount", Value::integer(count)},
      {"rows", Value::list(std::move(rows))},
      {"rowsAffected", outcome.rows_affected ? Value::integer(clamp_i64(*outcome.rows_affected)) : Value::null()},
      {"truncated", Value::boolean(outcome.rows_truncated)},
  });
}

Value statements_result(std::vector<Value> entries, std::uint32_t attempts, std::chrono::nanoseconds elapsed) {
  // The cast drops the fraction, so 1,999 microseconds count as 1 ms. A negative duration is
  // reported as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return native_map({{"attempts", Value::integer(attempts)},
                     {"elapsedMs", Value::integer(ms < 0 ? 0 : ms)},
                     {"statements", Value::list(std::move(entries))}});
}

namespace to_native {

Value convert(const platform::json::Value& json) {
  if (json.is_null()) return Value::null();
  if (json.is_bool()) return Value::boolean(json.as_bool());
  if (json.is_string()) return Value::string(json.as_string());
  if (json.is_number()) {
    // Integers are tried first so that they never pass through a double. An integer too large for
    // int64, such as 9223372036854775808, is kept below as decimal text with all its digits, and
    // so is a number like 1e400 that has no finite double.
    if (auto i = json.to_int64()) return Value::integer(*i);
    const std::string_view text = json.number_text();
    const bool integral = text.find_first_of(".eE") == std::string_view::npos;
    if (!integral) {
      if (auto d = json.to_double(); d && std::isfinite(*d)) return Value::floating(*d);
    }
    return Value::decimal(std::string(text));
  }
  if (json.is_array()) {
    value::List list;
    for (const auto& element : json.as_array()) list.push_back(convert(element));
    return Value::list(std::move(list));
  }
  value::Map map;
  // Reached only once the other JSON kinds are ruled out, so the value is taken as an object. A
  // repeated member keeps its last value.
  for (const auto& member : json.as_object().members()) map.insert_or_assign(member.key, convert(member.value));
  return Value::native_map(std::move(map));
}

}  // namespace to_native

// ---- Network settings ----------------------------------------------------------

DsqlClusterNetwork default_network(std::string_view cluster_arn) {
  // Sets only the ARN; the other settings keep the defaults of their type.
  DsqlClusterNetwork network;
  network.cluster_arn = std::string(cluster_arn);
  return network;
}

DsqlNetworkSettings DsqlNetworkSettings::app_database(const std::filesystem::path& data_dir) {
  return DsqlNetworkSettings(AppDatabase{data_dir / "corvabel.db"});
}

namespace {

// Tells absence from failure: no database file or no stored row for the cluster means default
// settings, while a database that cannot be opened or queried is an error.
std::expected<DsqlClusterNetwork, Diagnostic> read_stored_network(const std::filesystem::path& path,
                                                                   std::string_view cluster_arn) {
  const auto unreadable = [] {
    return std::unexpected(
        Diagnostic("WEXL_IO", "The DSQL network settings could not be read from the app database").with_field(
            "clusterArn"));
  };
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined gives false and is
  // treated like a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) return default_network(cluster_arn);
  // SQLite takes file names as UTF-8, and in C++20 a u8string has its own character type, so the
  // bytes are copied over.
  const std::u8string raw = path.u8string();
  std::string text(raw.begin(), raw.end());
  // Read-only, with a busy timeout: a desktop write in progress must not
  // fail the read.
  platform::sqlite::OpenOptions options;
  options.read_only = true;
  options.create = false;
  // Keeps a path from being read as a file: URI, where characters such as "?" would have a
  // meaning.
  options.uri = false;
  options.busy_timeout = std::chrono::seconds(5);
  auto connection = platform::sqlite::Connection::open(text, options);
  if (!connection) return unreadable();
  local_store::DsqlRepository repository(*connection);
  auto stored = repository.network_for(cluster_arn);
  if (!stored) return unreadable();
  // The outer result tells whether the query worked, the inner one whether a row exists.
  if (!*stored) return default_network(cluster_arn);
  return std::move(**stored);
}

}  // namespace

// A fixed map answers from memory, with defaults for clusters it lacks. The database form opens
// the file on each call, so settings saved in between are picked up.
std::expected<DsqlClusterNetwork, Diagnostic> DsqlNetworkSettings::network_for(std::string_view cluster_arn) const {
  if (const auto* fixed = std::get_if<Fixed>(&form_)) {
    auto found = fixed->networks.find(cluster_arn);
    if (found != fixed->networks.end()) return found->second;
    return default_network(cluster_arn);
  }
  if (const auto* db = std::get_if<AppDatabase>(&form_)) return read_stored_network(db->path, cluster_arn);
  return default_network(cluster_arn);
}

// ---- Connectors ---------------------------------------------------------------

namespace {

// Accepts exactly 64 hex digits and lowercases them, so one fingerprint maps to one file name
// whatever its case. As nothing else gets into the name, the setting cannot add separators or ".."
// to the path.
std::optional<std::filesystem::path> ca_bundle_path(const std::filesystem::path& base, std::string_view fingerprint) {
  if (fingerprint.size() != 64) return std::nullopt;
  std::string name;
  for (const char c : fingerprint) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      name.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return std::nullopt;
    }
  }
  return base / "dsql-ca" / (name + ".pem");
}

// An empty file gives an empty string, not nullopt: only the output stream notes that nothing was
// copied, and the check is on the input.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

// Turns a request into connection parameters without opening a connection. The steps run in order,
// ARN, route, CA bundle, TLS setup, and the first failure is returned.
std::expected<session::ConnectParams, DsqlError> TlsConnectorFactory::connect_params(
    const DsqlConnectRequest& request) const {
  using protocol::dsql::DsqlTlsLevel;
  using protocol::dsql::DsqlTrustMode;
  auto identity = ClusterIdentity::parse(request.cluster_arn);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto route = transport::resolve_route(*identity, std::nullopt, request.network);
  if (!route) return std::unexpected(std::move(route.error()));
  // The override is applied after the route is resolved, so a request whose own route is invalid
  // still fails. The TLS server name changes together with the host, since the certificate now has
  // to match the dialled host.
  if (dial_) {
    route->dial_host = dial_->host;
    route->tls_server_name = dial_->host;
    route->port = dial_->port;
  }
  transport::TlsSettings tls;
  tls.level = request.network.tls_level;
  tls.trust = request.network.trust_mode;
  const bool verifies = request.network.tls_level != DsqlTlsLevel::require;
  // The bundle is read only when it would be used: the level verifies, trust is not system only,
  // and a fingerprint is set. A malformed fingerprint and an unreadable file give the same error,
  // and neither falls back to connecting without the bundle.
  if (verifies && request.network.trust_mode != DsqlTrustMode::system && request.network.custom_ca_sha256) {
    auto path = ca_bundle_path(app_data_dir_, *request.network.custom_ca_sha256);
    std::optional<std::string> bundle = path ? read_whole(*path) : std::nullopt;
    if (!bundle) return std::unexpected(DsqlError::config(std::string(kCaUnavailable)));
    tls.ca_bundle = std::move(*bundle);
  }
  auto setup = transport::build_tls_config(tls);
  if (!setup) return std::unexpected(std::move(setup.error()));

  session::ConnectParams params{
      .identity = std::move(*identity),
      .route = std::move(*route),
      .user = std::string(request.database_role),
      .application_name = "Corvabel",
      .credentials = session::SdkCredentials{request.aws_client_config},
      .transport = session::application_transport_options(),
      .retry = session::application_retry_policy(),
      .tls = std::move(*setup),
      .pin_formats = true,
  };
  if (dial_ && dial_->database) params.database = *dial_->database;
  return params;
}

// Each call builds a new connector. Errors in the settings come back before it exists, so the
// retry wrapper never sees them.
std::expected<ConnectorPtr, DsqlError> TlsConnectorFactory::connector(const DsqlConnectRequest& request) const {
  auto params = connect_params(request);
  if (!params) return std::unexpected(std::move(params.error()));
  return std::make_shared<session::RetryingConnector<session::DsqlConnector>>(session::make_connector(std::move(*params)));
}

}  // namespace corvabel::dsql::wexl
