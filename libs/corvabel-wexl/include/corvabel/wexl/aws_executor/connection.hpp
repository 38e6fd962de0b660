#pragma once

// The connection of every AWS client of a request run (profile, region,
// endpoint, service) formed from an operation's fields, the endpoint URL
// checks, the DSQL side of an operation, and the static check of all of it
// before a run starts. Pure computation: no AWS call, no file, no state.
// Every failure is one Diagnostic naming the field at fault; the two
// validators collect and also name the operation.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/aws/url.hpp>

#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/document.hpp>
#include <corvabel/core/wexl/expression.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/value/value.hpp>

namespace corvabel::wexl::aws_executor::connection {

using corvabel::core::wexl::Diagnostic;
using FieldMap = corvabel::core::wexl::value::Map;

// Profile name -> its saved endpoint URL (none when the profile has none).
using ProfileEndpoints = std::map<std::string, std::optional<std::string>, std::less<>>;

enum class ConnectionKind : std::uint8_t { dynamo_db = 0, athena = 1, s3 = 2, dsql = 3 };

struct Connection {
  std::string profile;
  std::string region;
  std::optional<std::string> endpoint;  // as written, not normalised
  ConnectionKind kind = ConnectionKind::dynamo_db;

  friend bool operator==(const Connection&, const Connection&) = default;
};

struct ConnectionHash {
  std::size_t operator()(const Connection& connection) const noexcept;
};

struct DsqlConnectionKey {
  std::string profile;
  std::string cluster_arn;
  std::string database_role;

  friend auto operator<=>(const DsqlConnectionKey&, const DsqlConnectionKey&) = default;
};

struct DsqlTarget {
  std::string profile;
  std::string region;  // always the cluster ARN's
  std::string cluster_arn;
  std::string cluster_id;
  std::string account;
  std::string database_role;

  [[nodiscard]] DsqlConnectionKey connection_key() const;
  friend bool operator==(const DsqlTarget&, const DsqlTarget&) = default;
};

namespace messages {
inline constexpr std::string_view empty_value = "Connection value must not be empty";
inline constexpr std::string_view not_string = "Connection value must be a string";
inline constexpr std::string_view invalid_table = "Invalid DynamoDB table ARN";
inline constexpr std::string_view table_region = "Region differs from table ARN";
inline constexpr std::string_view region_required = "Region is required";
inline constexpr std::string_view bad_endpoint =
    "Endpoint must be an HTTP or HTTPS URL without credentials or fragment";
inline constexpr std::string_view insecure_endpoint =
    "Plain HTTP endpoints are allowed only for localhost or loopback IP addresses";
inline constexpr std::string_view cluster_required = "clusterArn is required";
inline constexpr std::string_view role_required = "databaseRole is required";
inline constexpr std::string_view cluster_region = "Region differs from cluster ARN";
}  // namespace messages

inline constexpr std::string_view kUnresolvedTemplate = "WEXL_UNRESOLVED_TEMPLATE";
inline constexpr std::string_view kInvalidTableReference = "WEXL_INVALID_TABLE_REFERENCE";
inline constexpr std::string_view kRegionMismatch = "WEXL_REGION_MISMATCH";
inline constexpr std::string_view kInsecureEndpoint = "WEXL_INSECURE_ENDPOINT";

// No entry: none; a non-empty string: its text; an empty string or another
// kind: a diagnostic on `name`. No trimming.
[[nodiscard]] std::expected<std::optional<std::string>, Diagnostic> provided_string(const FieldMap& fields,
                                                                                    std::string_view name);

// The endpoint read as a WHATWG URL: http or https, a host, no user name or
// password, no fragment (a lone "#" counts), no white space anywhere.
// Clients are given exactly `href()` of the result.
[[nodiscard]] std::expected<platform::aws::WhatwgUrl, Diagnostic> parsed_endpoint(std::string_view text);

// parsed_endpoint, then plain http only to localhost (one final dot
// allowed), 127.0.0.0/8 or ::1 exactly. The port is never examined.
[[nodiscard]] std::expected<platform::aws::WhatwgUrl, Diagnostic> checked_endpoint(std::string_view text);

// The serialised URL, or the text itself when it does not parse.
[[nodiscard]] std::optional<std::string> endpoint_identity(const std::optional<std::string>& endpoint);

// The DynamoDB table ARN rule; the ARN's region on success.
[[nodiscard]] std::optional<std::string_view> table_arn_region(std::string_view text);

// The connection (its endpoint as written: the cache key) and the endpoint
// the client is given: the checked URL's serialisation.
using ConnectionWithEndpoint = std::pair<Connection, std::optional<std::string>>;

[[nodiscard]] std::expected<ConnectionWithEndpoint, Diagnostic> connection_from_fields_with_endpoint(
    const FieldMap& fields, ConnectionKind kind, const ProfileEndpoints& endpoints);

[[nodiscard]] std::expected<ConnectionWithEndpoint, Diagnostic> resolve_connection_with_endpoint(
    const corvabel::core::wexl::Operation& operation, const ProfileEndpoints& endpoints);

[[nodiscard]] std::expected<DsqlTarget, Diagnostic> dsql_target(const FieldMap& fields);

[[nodiscard]] std::expected<ConnectionWithEndpoint, Diagnostic> source_connection_with_endpoint(
    const corvabel::core::wexl::Operation& operation, const FieldMap& source, ConnectionKind kind,
    const ProfileEndpoints& endpoints);
[[nodiscard]] std::expected<Connection, Diagnostic> source_connection(const corvabel::core::wexl::Operation& operation,
                                                                      const FieldMap& source, ConnectionKind kind,
                                                                      const ProfileEndpoints& endpoints);

[[nodiscard]] std::vector<Diagnostic> validate_known_fields(const FieldMap& fields, ConnectionKind kind,
                                                            const corvabel::core::wexl::expression::Roots& context,
                                                            const ProfileEndpoints& endpoints);

[[nodiscard]] std::vector<Diagnostic> validate_static_connections(
    const corvabel::core::wexl::Document& document, const corvabel::core::wexl::expression::Roots& context,
    const ProfileEndpoints& endpoints);

// Kind families of the 29 operation kinds.
[[nodiscard]] bool is_dynamodb_kind(corvabel::core::wexl::OperationKind kind) noexcept;
[[nodiscard]] bool is_athena_kind(corvabel::core::wexl::OperationKind kind) noexcept;
[[nodiscard]] bool is_dsql_kind(corvabel::core::wexl::OperationKind kind) noexcept;

// Appends one field's part to a key made of fields' texts, for checks that
// are a function of those texts alone: a mark for an absent field, else the
// text after its length, so that no two sets of texts give one key. False
// (the key unusable) when the field is there but not a text.
[[nodiscard]] bool append_text_key(std::string& key, const corvabel::core::wexl::value::Value* value);

}  // namespace corvabel::wexl::aws_executor::connection
