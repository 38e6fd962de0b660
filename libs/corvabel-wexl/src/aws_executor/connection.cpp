/*
 * Turns the fields of an operation into the AWS connection it needs, or into a Diagnostic naming
 * the field at fault. The resolving functions read strings through provided_string, derive the
 * region from an ARN where there is one, vet the endpoint and stop at the first problem. The
 * validators run ahead of execution: they resolve templates against a context, then call the same
 * resolving functions when every field read is known, or check the known fields one by one when
 * some are not. validate_static_connections drives them over a whole document, filling in defaults
 * and remembering findings for repeated texts.
 */
#include "corvabel/wexl/aws_executor/connection.hpp"

#include <array>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_map>

#include <corvabel/core/wexl/dsql/cluster_arn.hpp>

namespace corvabel::wexl::aws_executor::connection {

namespace model = corvabel::core::wexl;
namespace codes = corvabel::core::wexl::codes;
using model::OperationKind;
using model::value::Value;

namespace {

Diagnostic diagnostic(std::string_view code, std::string_view message, std::string field) {
  return Diagnostic(code, message).with_field(std::move(field));
}

Diagnostic schema_endpoint() { return diagnostic(codes::schema, messages::bad_endpoint, "endpointUrl"); }

// Unicode White_Space in UTF-8: the ASCII ones and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 9 && c <= 13)) return true;
    // Yields 0 past the end of the text. No pattern below compares with 0, so a sequence cut short
    // at the end fails to match instead of reading out of range.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return true;
    if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return true;
    if (c == 0xE2 && next(1) == 0x80 &&
        ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 || next(2) == 0xA9 || next(2) == 0xAF)) {
      return true;
    }
    if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return true;
    if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return true;
  }
  return false;
}

// Works on the parsed host, not the text, so different spellings of one address get the same
// answer. Nothing is looked up: a domain other than the two names below counts as remote even if
// it would resolve to this machine.
bool is_loopback(const platform::aws::WhatwgUrl& url) {
  using HostKind = platform::aws::WhatwgUrl::HostKind;
  switch (url.host_kind) {
    case HostKind::domain:
      return url.host == "localhost" || url.host == "localhost.";
    case HostKind::ipv4:
      return (url.ipv4 >> 24) == 127;
    case HostKind::ipv6:
      for (int i = 0; i < 7; ++i) {
        if (url.ipv6[i] != 0) return false;
      }
      return url.ipv6[7] == 1;
  }
  return false;
}

// Splits off at most limit - 1 pieces and leaves the rest, colons included, in the last one:
// "a:b:c:d" with limit 3 gives "a", "b", "c:d". Empty text gives one empty piece. The pieces are
// views, so the caller's text must outlive them.
std::vector<std::string_view> split_colon(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    const std::size_t at = text.find(':');
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

// A known value of a string kind and no bytes.
bool empty_string(const Value& value) {
  const std::string* text = value.if_string();
  return text != nullptr && text->empty();
}

std::optional<std::string> saved_endpoint(const ProfileEndpoints& endpoints, std::string_view profile) {
  auto found = endpoints.find(profile);
  if (found == endpoints.end()) return std::nullopt;
  return found->second;
}

// Null means the field is absent. The pointer refers into the map, so it must not be used after
// the entry or the map is gone.
const Value* field(const FieldMap& fields, std::string_view name) {
  auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

}  // namespace

// Hashed fields must also take part in Connection's equality, or equal connections could land in
// different buckets. The mixing depends on order, so swapping the profile and region texts
// normally changes the result.
std::size_t ConnectionHash::operator()(const Connection& connection) const noexcept {
  std::size_t seed = std::hash<std::string>{}(connection.profile);
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(connection.region));
  // A missing endpoint mixes in a fixed number of its own, which keeps it apart from an endpoint
  // that is present but empty.
  mix(connection.endpoint ? std::hash<std::string>{}(*connection.endpoint) : 0x51ed27u);
  mix(static_cast<std::size_t>(connection.kind));
  return seed;
}

// For a target built by dsql_target, the region, cluster id and account all come from the cluster
// ARN, so the ARN stands for them in the key.
DsqlConnectionKey DsqlTarget::connection_key() const { return {profile, cluster_arn, database_role}; }

// These three tests rely on the declaration order of OperationKind. A new kind must be placed
// inside its own group, and any kind added after dsql_query counts as DSQL. Callers here treat
// whatever is neither DSQL nor Athena as DynamoDB.
bool is_dynamodb_kind(OperationKind kind) noexcept { return kind <= OperationKind::dynamodb_export; }
bool is_athena_kind(OperationKind kind) noexcept {
  return kind >= OperationKind::athena_query && kind <= OperationKind::athena_describe_table;
}
bool is_dsql_kind(OperationKind kind) noexcept { return kind >= OperationKind::dsql_query; }

// Appends one value so that joined keys stay unambiguous. The length prefix keeps "ab", "c" (2:ab
// then 1:c) apart from "a", "bc" (1:a then 2:bc), and the leading mark keeps an absent value apart
// from an empty text. On false the value is not text: nothing was added for it, and the key built
// so far must not be used.
bool append_text_key(std::string& key, const Value* value) {
  if (value == nullptr) {
    key += '\x01';
    return true;
  }
  const std::string* text = value->if_string();
  if (text == nullptr) return false;
  key += '\x02';
  key += std::to_string(text->size());
  key += ':';
  key += *text;
  return true;
}

// Has three outcomes: an error, success holding nothing when the field is absent, and success
// holding a non-empty string. Callers test the outer result first, then the inner optional.
std::expected<std::optional<std::string>, Diagnostic> provided_string(const FieldMap& fields, std::string_view name) {
  const Value* value = field(fields, name);
  if (value == nullptr) return std::optional<std::string>();
  const std::string* text = value->if_string();
  if (text == nullptr) return std::unexpected(diagnostic(codes::type_mismatch, messages::not_string, std::string(name)));
  // Empty is an error and not the same as absent, so a blank value cannot slip through to the
  // default profile or to a saved endpoint.
  if (text->empty()) return std::unexpected(diagnostic(kUnresolvedTemplate, messages::empty_value, std::string(name)));
  return std::optional<std::string>(*text);
}

std::expected<platform::aws::WhatwgUrl, Diagnostic> parsed_endpoint(std::string_view text) {
  // This must precede parsing: a WHATWG parser trims surrounding spaces and drops tabs and
  // newlines, so such text would otherwise be accepted in altered form.
  if (has_white_space(text)) return std::unexpected(schema_endpoint());
  auto url = platform::aws::parse_whatwg_url(text);
  // The test of url comes first because the others dereference it. A path or query is allowed;
  // user info is not, nor is a fragment, even an empty one.
  if (!url || url->host.empty() || !url->username.empty() || !url->password.empty() || url->fragment.has_value()) {
    return std::unexpected(schema_endpoint());
  }
  return std::move(*url);
}

std::expected<platform::aws::WhatwgUrl, Diagnostic> checked_endpoint(std::string_view text) {
  auto url = parsed_endpoint(text);
  if (!url) return url;
  if (url->scheme == "http" && !is_loopback(*url)) {
    return std::unexpected(diagnostic(kInsecureEndpoint, messages::insecure_endpoint, "endpointUrl"));
  }
  return url;
}

std::optional<std::string> endpoint_identity(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  if (auto url = platform::aws::parse_whatwg_url(*endpoint)) return url->href();
  return endpoint;
}

// Returns the region of a plain table ARN, as a view into text that must not outlive it.
// "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders" splits into six pieces and yields
// "eu-west-1". The account has to be non-empty but its digits are not examined.
std::optional<std::string_view> table_arn_region(std::string_view text) {
  if (has_white_space(text)) return std::nullopt;
  const std::vector<std::string_view> pieces = split_colon(text, 6);
  if (pieces.size() != 6 || pieces[0] != "arn" || pieces[2] != "dynamodb" || pieces[3].empty() || pieces[4].empty()) {
    return std::nullopt;
  }
  std::string_view partition = pieces[1];
  if (!partition.starts_with("aws")) return std::nullopt;
  // The prefix test above makes substr(3) valid. What follows may be lower-case letters and
  // hyphens, so "aws", "aws-cn" and "aws-us-gov" pass and "aws2" does not.
  for (char c : partition.substr(3)) {
    if (c != '-' && (c < 'a' || c > 'z')) return std::nullopt;
  }
  std::string_view resource = pieces[5];
  // 6 is the length of "table/", so a bare prefix without a name is refused.
  if (!resource.starts_with("table/") || resource.size() == 6) return std::nullopt;
  // The split left any further colons in this piece. Refusing them and slashes rules out ARNs of
  // things below a table, such as "table/Orders/index/ByDate".
  if (resource.substr(6).find_first_of(":/") != std::string_view::npos) return std::nullopt;
  return pieces[3];
}

// Reports a single problem, and the order of the steps decides which: profile, region and table
// ARN as strings, then the ARN's form, region agreement or absence, and the endpoint last.
std::expected<ConnectionWithEndpoint, Diagnostic> connection_from_fields_with_endpoint(
    const FieldMap& fields, ConnectionKind kind, const ProfileEndpoints& endpoints) {
  auto profile = provided_string(fields, "profileName");
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto region = provided_string(fields, "region");
  if (!region) return std::unexpected(std::move(region.error()));
  auto table_arn = provided_string(fields, "tableArn");
  if (!table_arn) return std::unexpected(std::move(table_arn.error()));
  std::string resolved_region;
  // The ARN can supply the region by itself. If both are given they must agree, so past the
  // mismatch test either one yields the same text.
  if (*table_arn) {
    auto arn_region = table_arn_region(**table_arn);
    if (!arn_region) return std::unexpected(diagnostic(kInvalidTableReference, messages::invalid_table, "tableArn"));
    if (*region && **region != *arn_region) {
      return std::unexpected(diagnostic(kRegionMismatch, messages::table_region, "region"));
    }
    resolved_region = *region ? **region : std::string(*arn_region);
  } else if (*region) {
    resolved_region = **region;
  } else {
    return std::unexpected(diagnostic(codes::missing_field, messages::region_required, "region"));
  }
  const std::string profile_name = profile->value_or("default");
  auto endpoint = provided_string(fields, "endpointUrl");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // An endpoint in the fields wins over the one saved for the profile. Either way it goes through
  // the check below, so a saved entry gets no exemption.
  std::optional<std::string> chosen = *endpoint ? *endpoint : saved_endpoint(endpoints, profile_name);
  // The client is given the URL exactly as the check read and serialised
  // it, never the raw text a different reader might take otherwise.
  std::optional<std::string> serialised;
  if (chosen) {
    auto checked = checked_endpoint(*chosen);
    if (!checked) return std::unexpected(std::move(checked.error()));
    serialised = checked->href();
  }
  Connection connection{profile_name, std::move(resolved_region), std::move(chosen), kind};
  return ConnectionWithEndpoint{std::move(connection), std::move(serialised)};
}

// The ARN decides the region; a region field is optional and serves only as a cross-check. Cluster
// and role are both required, and the profile falls back to "default".
std::expected<DsqlTarget, Diagnostic> dsql_target(const FieldMap& fields) {
  auto profile = provided_string(fields, "profileName");
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto cluster = provided_string(fields, "clusterArn");
  if (!cluster) return std::unexpected(std::move(cluster.error()));
  if (!*cluster) return std::unexpected(diagnostic(codes::missing_field, messages::cluster_required, "clusterArn"));
  auto arn = model::dsql::ClusterArn::parse(**cluster);
  if (!arn) return std::unexpected(std::move(arn.error()));
  auto role = provided_string(fields, "databaseRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (!*role) return std::unexpected(diagnostic(codes::missing_field, messages::role_required, "databaseRole"));
  auto region = provided_string(fields, "region");
  if (!region) return std::unexpected(std::move(region.error()));
  if (*region && **region != arn->region) {
    return std::unexpected(diagnostic(kRegionMismatch, messages::cluster_region, "region"));
  }
  return DsqlTarget{profile->value_or("default"), std::string(arn->region), **cluster, std::string(arn->cluster_id),
                    std::string(arn->account), **role};
}

std::expected<ConnectionWithEndpoint, Diagnostic> resolve_connection_with_endpoint(
    const model::Operation& operation, const ProfileEndpoints& endpoints) {
  if (is_dsql_kind(operation.kind)) {
    auto target = dsql_target(operation.fields);
    if (!target) return std::unexpected(std::move(target.error()));
    // Saved endpoints are not consulted for DSQL, so both endpoint slots stay empty even if the
    // profile has one.
    return ConnectionWithEndpoint{Connection{target->profile, target->region, std::nullopt, ConnectionKind::dsql},
                                  std::nullopt};
  }
  return connection_from_fields_with_endpoint(
      operation.fields, is_athena_kind(operation.kind) ? ConnectionKind::athena : ConnectionKind::dynamo_db,
      endpoints);
}

std::expected<ConnectionWithEndpoint, Diagnostic> source_connection_with_endpoint(const model::Operation& operation,
                                                                                  const FieldMap& source,
                                                                                  ConnectionKind kind,
                                                                                  const ProfileEndpoints& endpoints) {
  // Works on a copy because the operation's profile may be added to it. The profile is all that is
  // inherited: a source with neither region nor tableArn fails with missing_field even when the
  // operation names a region.
  FieldMap fields = source;
  if (!fields.contains("profileName")) {
    if (const Value* profile = field(operation.fields, "profileName")) fields.emplace("profileName", *profile);
  }
  return connection_from_fields_with_endpoint(fields, kind, endpoints);
}

// Drops the serialised endpoint but still fails when the endpoint check does.
std::expected<Connection, Diagnostic> source_connection(const model::Operation& operation, const FieldMap& source,
                                                        ConnectionKind kind, const ProfileEndpoints& endpoints) {
  auto formed = source_connection_with_endpoint(operation, source, kind, endpoints);
  if (!formed) return std::unexpected(std::move(formed.error()));
  return std::move(formed->first);
}

// Checks fields that may still hold templates. A field that fails to resolve is treated as known
// later and is not reported here.
std::vector<Diagnostic> validate_known_fields(const FieldMap& fields, ConnectionKind kind,
                                              const model::expression::Roots& context,
                                              const ProfileEndpoints& endpoints) {
  FieldMap known;
  std::set<std::string, std::less<>> unresolved;
  for (std::string_view name : {"profileName", "region", "endpointUrl", "tableArn"}) {
    const Value* value = field(fields, name);
    if (value == nullptr) continue;
    auto resolved = model::expression::resolve(*value, context);
    if (resolved) {
      known.emplace(std::string(name), std::move(*resolved));
    } else {
      unresolved.emplace(name);
    }
  }
  std::vector<Diagnostic> out;
  // With everything known, the real resolution gives the verdict, so at most one finding results
  // and it matches what execution would report for these values.
  if (unresolved.empty()) {
    auto formed = connection_from_fields_with_endpoint(known, kind, endpoints);
    if (!formed) out.push_back(std::move(formed.error()));
    return out;
  }
  for (const auto& [name, value] : known) {
    if (empty_string(value)) out.push_back(diagnostic(kUnresolvedTemplate, messages::empty_value, name));
  }
  // Asks the original fields, not the known ones: an endpoint that is present but unresolved will
  // still override the saved one, so the saved one must not be judged in its place.
  if (fields.contains("endpointUrl")) {
    if (const Value* endpoint = field(known, "endpointUrl")) {
      if (const std::string* text = endpoint->if_string()) {
        if (auto checked = checked_endpoint(*text); !checked) out.push_back(std::move(checked.error()));
      }
    }
  } else if (!unresolved.contains("profileName")) {
    // The saved endpoint can be looked up only once the profile is settled. An absent profile
    // means "default", as in connection_from_fields_with_endpoint.
    std::string profile = "default";
    if (const Value* value = field(known, "profileName")) {
      if (const std::string* text = value->if_string()) profile = *text;
    }
    if (auto saved = saved_endpoint(endpoints, profile)) {
      if (auto checked = checked_endpoint(*saved); !checked) out.push_back(std::move(checked.error()));
    }
  }
  return out;
}

namespace {

// The DSQL counterpart of validate_known_fields, with the same split between full resolution and
// separate checks. Saved endpoints play no part, so they are not passed in.
std::vector<Diagnostic> validate_dsql_fields(const FieldMap& fields, const model::expression::Roots& context) {
  FieldMap known;
  bool any_unresolved = false;
  for (std::string_view name : {"profileName", "region", "clusterArn", "databaseRole"}) {
    const Value* value = field(fields, name);
    if (value == nullptr) continue;
    auto resolved = model::expression::resolve(*value, context);
    if (resolved) {
      known.emplace(std::string(name), std::move(*resolved));
    } else {
      any_unresolved = true;
    }
  }
  std::vector<Diagnostic> out;
  if (!any_unresolved) {
    auto target = dsql_target(known);
    if (!target) out.push_back(std::move(target.error()));
    return out;
  }
  for (const auto& [name, value] : known) {
    // dsql_target is not run on this path, so wrong types and empty values are reported here,
    // possibly several at once.
    if (value.if_string() == nullptr) {
      out.push_back(diagnostic(codes::type_mismatch, messages::not_string, name));
    } else if (empty_string(value)) {
      out.push_back(diagnostic(kUnresolvedTemplate, messages::empty_value, name));
    }
  }
  const Value* cluster = field(known, "clusterArn");
  // The ARN can be judged without the profile or role. If the role is still a template, a cluster
  // in us-east-1 with region "us-west-2" already gives kRegionMismatch. Empty or non-string values
  // are passed over, having been reported above.
  if (cluster != nullptr && cluster->if_string() != nullptr && !cluster->if_string()->empty()) {
    auto arn = model::dsql::ClusterArn::parse(*cluster->if_string());
    if (!arn) {
      out.push_back(std::move(arn.error()));
    } else if (const Value* region = field(known, "region");
               region != nullptr && region->if_string() != nullptr && !region->if_string()->empty() &&
               *region->if_string() != arn->region) {
      out.push_back(diagnostic(kRegionMismatch, messages::cluster_region, "region"));
    }
  }
  return out;
}

}  // namespace

std::vector<Diagnostic> validate_static_connections(const model::Document& document,
                                                    const model::expression::Roots& template_context,
                                                    const ProfileEndpoints& endpoints) {
  model::expression::Roots context = template_context;
  // Document variables replace template entries of the same name. Operation names are erased
  // afterwards, so even a variable sharing an operation's name is dropped and references to it
  // stay unresolved.
  for (const auto& [name, value] : document.variables) context.insert_or_assign(name, value);
  for (const model::Operation& operation : document.operations) {
    context.erase(model::normalize_operation_name(operation.name()));
  }
  std::vector<Diagnostic> out;
  // Only these entries are looked at below: copying them alone, an
  // operation's own before a default, leaves its items and other large
  // fields where they are.
  static constexpr std::string_view looked_at[] = {"profileName", "region",       "endpointUrl", "tableArn",
                                                   "clusterArn",  "databaseRole", "source"};
  // chosen[0] and chosen[6] are used by position further down; reordering the list without
  // updating them stops the build here.
  static_assert(looked_at[0] == "profileName" && looked_at[6] == "source");
  // Operations repeat the same profile, region and table in document after
  // document, and the check of those is a function of their texts and the
  // connection kind alone (the context and endpoints stay as they are for
  // the whole document): its findings are kept by that key.
  std::unordered_map<std::string, std::vector<Diagnostic>> findings_of_texts;
  std::string key;
  for (const model::Operation& operation : document.operations) {
    // Pointers into the document, so nothing is copied until a check has to run. An operation's
    // own value hides the default completely; a source map is not merged with a default one.
    std::array<const Value*, std::size(looked_at)> chosen{};
    for (std::size_t i = 0; i < std::size(looked_at); ++i) {
      chosen[i] = field(operation.fields, looked_at[i]);
      if (chosen[i] == nullptr) chosen[i] = field(document.defaults, looked_at[i]);
    }
    // The kind belongs in the key because the same texts can pass for one kind and fail for
    // another: a missing clusterArn matters to DSQL alone.
    const char kind_mark = is_dsql_kind(operation.kind) ? 'q' : is_athena_kind(operation.kind) ? 'a' : 'd';
    key.assign(1, kind_mark);
    bool all_text = true;
    for (std::size_t i = 0; i < std::size(looked_at) && all_text; ++i) {
      if (looked_at[i] == "source") continue;  // neither check reads it
      all_text = append_text_key(key, chosen[i]);
    }
    // Builds the field map only when called, so a repeated key costs no copying of values.
    const auto check = [&] {
      FieldMap fields;
      for (std::size_t i = 0; i < std::size(looked_at); ++i) {
        if (chosen[i] != nullptr && looked_at[i] != "source") fields.emplace(std::string(looked_at[i]), *chosen[i]);
      }
      if (is_dsql_kind(operation.kind)) return validate_dsql_fields(fields, context);
      return validate_known_fields(
          fields, is_athena_kind(operation.kind) ? ConnectionKind::athena : ConnectionKind::dynamo_db, context,
          endpoints);
    };
    const std::string operation_name(operation.name());
    std::vector<Diagnostic> own;
    // A value that is not text leaves the key incomplete, so such an operation is checked afresh
    // and its findings are not stored.
    if (!all_text) {
      own = check();
    } else if (auto known = findings_of_texts.find(key); known != findings_of_texts.end()) {
      // A copy, because the loop below moves the findings out and the stored ones must remain
      // intact for the next operation.
      own = known->second;
    } else {
      own = findings_of_texts.emplace(key, check()).first->second;
    }
    // The name is attached after the lookup, which lets operations with different names share the
    // stored findings.
    for (Diagnostic& d : own) out.push_back(std::move(d).with_operation(operation_name));
    // The source of an import is examined when its type is known now.
    const Value* source = chosen[6];
    // A source may be held in either of two map forms; anything else gives null and is skipped.
    const FieldMap* source_map = source == nullptr ? nullptr
                                 : source->if_map() != nullptr ? source->if_map()
                                                               : source->if_native_map();
    if (source_map == nullptr || source_map->empty()) continue;
    const Value* type = field(*source_map, "type");
    if (type == nullptr) continue;
    auto resolved_type = model::expression::resolve(*type, context);
    if (!resolved_type || resolved_type->if_string() == nullptr) continue;
    const std::string& type_text = *resolved_type->if_string();
    if (type_text != "s3" && type_text != "dynamodb-table") continue;
    // Inherits the profile as source_connection_with_endpoint does, except that chosen[0] may also
    // come from the document's defaults.
    FieldMap copy = *source_map;
    if (!copy.contains("profileName")) {
      if (const Value* profile = chosen[0]) copy.emplace("profileName", *profile);
    }
    auto found = validate_known_fields(copy, type_text == "s3" ? ConnectionKind::s3 : ConnectionKind::dynamo_db,
                                       context, endpoints);
    for (Diagnostic& d : found) {
      // The field is read before d is moved from. The prefix points at the nested map: a source
      // without a region is reported as "source.region", not as the operation's own region.
      std::string prefixed = "source." + d.field.value_or("");
      out.push_back(std::move(d).with_field(std::move(prefixed)).with_operation(operation_name));
    }
  }
  return out;
}

}  // namespace corvabel::wexl::aws_executor::connection
