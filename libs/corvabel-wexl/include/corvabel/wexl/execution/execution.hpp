#pragma once

// Preparing a request run: the whole-document check, the destructive
// operations to approve, the non-default endpoints and the DSQL targets a
// run will reach, the previews of each operation's connection fields, and
// the redaction that keeps every secret input out of what is shown.
//
//   auto prepared = execution::prepare(std::move(invocation));  // never fails
//
// Everything is a pure function of its arguments, except the DSQL network
// settings, read through the source the invocation carries.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/document.hpp>
#include <corvabel/core/wexl/expression.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <corvabel/protocol/wexl.hpp>

#include "corvabel/wexl/aws_executor/connection.hpp"

namespace corvabel::wexl::execution {

using corvabel::core::wexl::Diagnostic;
using corvabel::core::wexl::Document;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::control::EndpointUse;
using corvabel::core::wexl::value::Value;
using aws_executor::connection::FieldMap;
using aws_executor::connection::ProfileEndpoints;

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The stored network settings of a DSQL cluster that a run needs.
struct DsqlClusterNetwork {
  std::string route;      // "public", "privateLinkPrivateDns", "privateLinkNoPrivateDns"
  std::string tls_level;  // "verifyFull", "require"
  // The whole stored record: what a run's connection is made from.
  protocol::dsql::DsqlClusterNetwork settings{};
};

// Where the network settings of DSQL clusters are read. A failed lookup is
// none; a run without a source (null) has none for every cluster.
class DsqlNetworkSettings {
 public:
  virtual ~DsqlNetworkSettings() = default;
  [[nodiscard]] virtual std::optional<DsqlClusterNetwork> network_for(std::string_view cluster_arn) const = 0;
};

struct InputValue {
  Value value;
  bool secret = false;
};

using Inputs = std::map<std::string, InputValue, std::less<>>;

struct Invocation {
  std::shared_ptr<const DsqlNetworkSettings> network;  // may be null
  std::string source;                                  // canonical document text
  std::string collection_directory;
  std::optional<std::string> path;
  Inputs inputs;
  ProfileEndpoints profile_endpoints;
};

struct ApprovalOperation {
  std::string name;
  std::string kind;
  std::string target;
  std::optional<Value> guard;
};

inline constexpr std::string_view kNumberRounded = "WEXL_NUMBER_ROUNDED";

struct PreparedRequest {
  Invocation invocation;
  std::vector<Diagnostic> diagnostics;
  // What the run does not stop for but the user should know (see kNumberRounded).
  std::vector<Diagnostic> warnings;
  std::vector<ApprovalOperation> approvals;
  std::vector<EndpointUse> endpoint_uses;
  std::vector<protocol::wexl::WexlConnectionFields> connection_fields;
  std::vector<protocol::wexl::WexlDsqlTarget> dsql_targets;
  std::optional<Document> document;

  // Approvals to confirm, or an endpoint the document itself sets.
  [[nodiscard]] bool requires_acknowledgement() const;
};

// ---- Secrets ---------------------------------------------------------------

// Every string of every secret input (list elements, map values, string-set
// members; never keys), longest first, equal lengths in byte order, once.
[[nodiscard]] std::vector<std::string> secret_values(const Inputs& inputs);

// The texts that show a run's secrets: each non-empty secret raw and in
// every form an echo or an encoding gives it (`platform::base::
// redaction_forms`: JSON-escaped, percent-encoded, XML-escaped, base64 also
// inside a longer base64 text), longest first. Built once for many texts;
// every pass that hides a run's secrets looks for these.
class SecretForms {
 public:
  explicit SecretForms(const std::vector<std::string>& secrets);
  [[nodiscard]] bool found_in(std::string_view text) const;
  // Every occurrence of a form becomes "[REDACTED]", longest form first.
  void hide(std::string& text) const;
  [[nodiscard]] const std::vector<std::string>& forms() const noexcept { return forms_; }

 private:
  std::vector<std::string> forms_;
};

// At any depth, a text equal to a secret becomes "[REDACTED]", and each
// occurrence of a secret (in any of its `SecretForms`) inside a longer text
// does too. The texts are those of strings, string-set members, map keys,
// the digits of integers and decimals, number-set members and the bytes of
// binary values. A number or number set whose text changed can no longer be
// a number: it becomes a string or string set of the redacted text. Two keys
// of one map that hide to the same text are told apart by " (2)", " (3)"...
void redact_native(Value& value, const std::vector<std::string>& secrets);

// The JSON walk: outside free text, the secrets as `redact_native` hides
// them; inside free text (the flag, or below a free-text key, error codes
// among them) also every occurrence of an extra text, and the inner path of
// every s3:// location. Below "details", whose shape comes from the data
// and the peer, keys and the texts of numbers are redacted too.
void sanitize_json(platform::json::Value& json, const std::vector<std::string>& secrets,
                   const std::vector<std::string>& extra_texts, bool free_text);

// One text redacted as free text with the secrets only.
[[nodiscard]] std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);

// ---- Operations ---------------------------------------------------------------

[[nodiscard]] bool classification(const Operation& operation);
[[nodiscard]] std::vector<std::string> sql_texts(const Operation& operation);
[[nodiscard]] std::optional<std::string> target_kind(const Value& target);
[[nodiscard]] Diagnostic unsupported_export(const Operation& operation);

// ---- Contexts, endpoint uses and previews ------------------------------------

// The inputs' values by name.
[[nodiscard]] core::wexl::expression::Roots context(const Invocation& invocation);
// The inputs, then the document's variables, minus every operation's
// normalised name.
[[nodiscard]] core::wexl::expression::Roots preparation_context(const Document& document,
                                                                const Invocation& invocation);

[[nodiscard]] std::optional<EndpointUse> endpoint_use(const Operation& operation, const FieldMap& fields,
                                                      std::string_view role, std::string_view service,
                                                      const core::wexl::expression::Roots& context,
                                                      const ProfileEndpoints& endpoints);
[[nodiscard]] std::optional<EndpointUse> operation_endpoint_use(const Operation& operation, const FieldMap& fields,
                                                                const core::wexl::expression::Roots& context,
                                                                const ProfileEndpoints& endpoints);
[[nodiscard]] std::optional<EndpointUse> import_source_endpoint_use(const Operation& operation,
                                                                    const FieldMap& fields,
                                                                    const core::wexl::expression::Roots& context,
                                                                    const ProfileEndpoints& endpoints);
void sanitize_endpoint_uses(std::vector<EndpointUse>& uses, const std::vector<std::string>& secrets);

[[nodiscard]] protocol::wexl::WexlFieldPreview connection_field_preview(
    const Value* value, const core::wexl::expression::Roots& context, const core::wexl::expression::RootSet& names,
    const Operation& operation, std::string_view field);
[[nodiscard]] std::vector<protocol::wexl::WexlConnectionFields> preview_connection_fields(
    const Document& document, const Invocation& invocation);

// ---- Preparing ------------------------------------------------------------------

[[nodiscard]] std::expected<Document, std::vector<Diagnostic>> validate_invocation(const Invocation& invocation);
[[nodiscard]] PreparedRequest prepare(Invocation invocation);
// The same, with the document that reading the invocation's source with its
// path gives, when the caller already has it (the canonical writer reads its
// text back): the source is not read again.
[[nodiscard]] PreparedRequest prepare(Invocation invocation, std::optional<Document> read);

}  // namespace corvabel::wexl::execution
