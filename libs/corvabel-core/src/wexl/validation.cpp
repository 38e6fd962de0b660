/*
 * Checks WEXL documents, operations and single fields against an embedded JSON Schema and turns
 * the findings into Diagnostics. One Schemas instance keeps a static and a resolved set of
 * definitions, plus a third derived from the resolved set for judging fields separately;
 * validators are compiled from them on first use and then shared between threads. The check
 * functions convert values to JSON, pick a validator and pass its findings to schema_diagnostic or
 * resolved_schema_diagnostic. Resolved operations can be checked whole, or in two steps:
 * validate_resolved_field for each field, then validate_operation_with_fields_checked for what
 * remains.
 */
#include "corvabel/core/wexl/validation.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <platform/base/log.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/resolved/schema_json.hpp"

namespace corvabel::core::wexl::validation {

// Generated at build time from schema/wexl.schema.json.
namespace embedded {
extern const std::string_view wexl_schema_json;
}  // namespace embedded

namespace json = platform::json;
namespace json_schema = platform::json_schema;

namespace schema_validation_detail {

constexpr std::string_view log_target = "corvabel_core::wexl::validation";

// The embedded schema is a constant of the build: if it breaks, no input
// could have caused it, and nothing can be validated, so the process stops.
[[noreturn]] void stop(std::string_view message, std::string_view detail) {
  platform::base::log::error(log_target, "{}: {}", message, detail);
  // A string_view need not end in a null byte, so the lengths are passed explicitly. The flush
  // comes before abort(), which does not promise to write out buffered output.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

// The longest unknown-key list a message shows, in characters.
constexpr std::size_t unknown_key_list_limit = 160;

// The first `limit` code points of UTF-8 `text`, or all of it.
std::string_view leading_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a code point, so only the others are counted. The cut
    // falls on the first byte of the code point after the limit and never splits one: with limit
    // 2, "aéb" (four bytes) is cut at index 3 and gives "aé". The result is a view into `text`.
    if ((byte & 0xC0U) != 0x80U) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The JSON writer quotes and escapes the name, so a key holding quotes, commas or control
// characters stays readable inside a message.
std::string json_string_text(std::string_view s) {
  std::string out;
  json::Writer writer(out);
  writer.string(s);
  return out;
}

std::string_view type_display_name(std::string_view type) {
  if (type == "array") return "Array";
  if (type == "boolean") return "Boolean";
  if (type == "integer") return "Integer";
  if (type == "null") return "Null";
  if (type == "number") return "Number";
  if (type == "object") return "Object";
  if (type == "string") return "String";
  return type;
}

// The segment is returned still escaped. "/a/clusterArn" gives "clusterArn", and text without a
// slash is returned whole.
std::string_view last_segment(std::string_view pointer) {
  const auto slash = pointer.rfind('/');
  return slash == std::string_view::npos ? pointer : pointer.substr(slash + 1);
}

// A JSON Pointer token: "~" as "~0", then "/" as "~1".
std::string pointer_token(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Going through the input once keeps an inserted "~" from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// `resolved` only selects how findings are worded. The caller must pass a validator built from the
// matching definitions.
std::vector<Diagnostic> run(const json_schema::Validator& validator, const json::Value& instance, bool resolved) {
  std::vector<Diagnostic> out;
  for (const auto& finding : validator.validate(instance)) {
    out.push_back(resolved ? resolved_schema_diagnostic(finding) : schema_diagnostic(finding));
  }
  return out;
}

}  // namespace schema_validation_detail

namespace detail = schema_validation_detail;

std::string_view embedded_schema_text() noexcept { return embedded::wexl_schema_json; }

// ---- Schemas ------------------------------------------------------------------

Schemas::Schemas() {
  auto parsed = json::parse(embedded_schema_text());
  if (!parsed) detail::stop("checked-in WEXL schema is valid JSON", parsed.error().to_string());
  if (const json::Value* defs = parsed->find("$defs")) static_definitions_ = *defs;
  // The resolved set is a copy in which both string forms below become the schema `false`, which
  // accepts nothing. A reference to them therefore fails once values are resolved, while the
  // static set keeps accepting what the schema allows.
  resolved_definitions_ = static_definitions_;
  if (auto* object = resolved_definitions_.if_object()) {
    object->set("templateString", false);
    object->set("interpolatedString", false);
  } else {
    // Also reached when "$defs" is absent, since the definitions then hold no object.
    detail::stop("checked-in WEXL schema compiles", "\"$defs\" is not an object");
  }
  // Must come last: it derives the field definitions from the resolved set as edited above.
  index_fields();
}

namespace {

// Tests for keys outside the list, not for presence: an empty object passes.
bool only_keys(const json::Object& object, std::initializer_list<std::string_view> keys) {
  return std::all_of(object.begin(), object.end(), [&](const json::Member& member) {
    return std::find(keys.begin(), keys.end(), member.key) != keys.end();
  });
}

// Whether every finding an operation schema can report at or under one of
// its members comes from that member's "properties" entry or the "^x-"
// pattern: the other keywords report on the operation object itself
// (a failing anyOf, oneOf or not is one finding of its own there, and the
// required lists of allOf and then name the object).
bool fields_judged_alone(const json::Object& schema) {
  // An allow list, so a keyword not named here makes the kind fall back to whole-operation checks
  // instead of being judged wrongly field by field.
  if (!only_keys(schema, {"title", "description", "$comment", "type", "properties", "patternProperties",
                          "additionalProperties", "allOf"})) {
    return false;
  }
  if (const json::Value* additional = schema.find("additionalProperties"); additional != nullptr) {
    // Anything but a literal false could apply a subschema to members that "properties" does not
    // name, and those findings would have no field entry to come from.
    if (additional->if_bool() != std::optional<bool>(false)) return false;
  }
  if (const json::Value* patterns = schema.find("patternProperties"); patterns != nullptr) {
    const json::Object* object = patterns->if_object();
    if (object == nullptr || !only_keys(*object, {"^x-"})) return false;
  }
  if (const json::Value* properties = schema.find("properties"); properties != nullptr) {
    const json::Object* object = properties->if_object();
    if (object == nullptr) return false;
    for (const json::Member& member : *object) {
      if (member.key.starts_with("x-")) return false;  // the pattern would apply as well
    }
  }
  if (const json::Value* all = schema.find("allOf"); all != nullptr) {
    const json::Array* parts = all->if_array();
    if (parts == nullptr) return false;
    for (const json::Value& part : *parts) {
      const json::Object* object = part.if_object();
      if (object == nullptr) return false;
      if (only_keys(*object, {"required", "anyOf", "oneOf", "not"})) continue;
      // The "if" may test anything, because its outcome is not reported as a finding. The "then"
      // may hold only "required", which reports on the operation object; an "else" or any further
      // key disqualifies the schema.
      const json::Value* then = object->find("then");
      if (!only_keys(*object, {"if", "then"}) || then == nullptr || then->if_object() == nullptr ||
          !only_keys(*then->if_object(), {"required"})) {
        return false;
      }
    }
  }
  return true;
}

// The names under every "properties" in `schema`, at any depth; false when
// it holds a "$ref" (whose target could read any field).
bool collect_property_names(const json::Value& schema, std::vector<std::string>& names) {
  // Walks arrays and objects depth first; scalars add nothing. Names can repeat, and after a false
  // result `names` may be partly filled, so the caller must discard it.
  if (const json::Array* array = schema.if_array()) {
    for (const json::Value& element : *array) {
      if (!collect_property_names(element, names)) return false;
    }
    return true;
  }
  const json::Object* object = schema.if_object();
  if (object == nullptr) return true;
  for (const json::Member& member : *object) {
    if (member.key == "$ref") return false;
    if (member.key == "properties" && member.value.if_object() != nullptr) {
      for (const json::Member& property : *member.value.if_object()) names.push_back(property.key);
    }
    if (!collect_property_names(member.value, names)) return false;
  }
  return true;
}

}  // namespace

void Schemas::index_fields() {
  // New entries go into this copy while the schemas are read from resolved_definitions_, so adding
  // definitions cannot disturb the objects being walked.
  field_definitions_ = resolved_definitions_;
  json::Object* definitions = field_definitions_.if_object();
  const json::Object* resolved = resolved_definitions_.if_object();
  for (std::size_t index = 0; index < operation_kind_count; ++index) {
    const std::string kind(to_string(static_cast<OperationKind>(index)));
    const json::Value* found = resolved->find("op:" + kind);
    const json::Object* schema = found == nullptr ? nullptr : found->if_object();
    // A kind skipped here keeps `alone` false and read_by_parts empty, which sends its checks
    // through the full operation validator.
    if (schema == nullptr || !fields_judged_alone(*schema)) continue;
    KindFields& fields = fields_[index];
    fields.alone = true;
    if (const json::Value* properties = schema->find("properties")) {
      for (const json::Member& member : *properties->if_object()) {
        // A property p of kind K gets the definition "field:K:p" and the location
        // "/$ref/properties/p". The leading "/$ref" is there because compile() reaches an
        // operation schema through a root "$ref", and findings from the separate check must carry
        // the same path.
        std::string name = fmt::format("field:{}:{}", kind, member.key);
        definitions->set(name, member.value);
        fields.properties.insert_or_assign(
            member.key, FieldSchema{std::move(name), "/$ref/properties/" + detail::pointer_token(member.key)});
      }
    }
    if (const json::Value* patterns = schema->find("patternProperties")) {
      std::string name = fmt::format("field:{}:^x-", kind);
      definitions->set(name, *patterns->if_object()->find("^x-"));
      fields.extension = FieldSchema{std::move(name), "/$ref/patternProperties/^x-"};
    }
    // The keys stay known to additionalProperties; only what each
    // non-structural field's own subschema would say is left out.
    json::Value checked(*schema);
    if (json::Value* properties = checked.if_object()->find("properties")) {
      for (json::Member& member : *properties->if_object()) {
        if (!expression::structural_field(member.key)) member.value = json::Value(true);
      }
    }
    // checked_fields_validator builds the same "checked:" name, so the two formats must change
    // together.
    definitions->set(fmt::format("checked:{}", kind), std::move(checked));
    std::vector<std::string> read;
    // Without an allOf the list is present but empty: no field is read by such parts. If a "$ref"
    // turns up the list stays absent, which operation_keywords_read takes to mean that any field
    // may be read.
    if (const json::Value* all = schema->find("allOf"); all == nullptr || collect_property_names(*all, read)) {
      fields.read_by_parts = std::move(read);
    }
  }
}

// Errs on the side of true: without a list, each name counts as read, so its real value is passed
// on to the validator.
bool Schemas::operation_keywords_read(OperationKind kind, std::string_view name) const {
  const std::optional<std::vector<std::string>>& read = fields_.at(static_cast<std::size_t>(kind)).read_by_parts;
  return !read || std::find(read->begin(), read->end(), name) != read->end();
}

bool Schemas::checks_fields_alone(OperationKind kind) const noexcept {
  return fields_.at(static_cast<std::size_t>(kind)).alone;
}

// The definition exists only for kinds where checks_fields_alone is true, so callers must ask that
// first. The early look at `ready` avoids formatting the name once the validator has been built.
const json_schema::Validator& Schemas::checked_fields_validator(OperationKind kind) const {
  Slot& slot = checked_fields_operations_.at(static_cast<std::size_t>(kind));
  if (const json_schema::Validator* ready = slot.ready.load(std::memory_order_acquire)) return *ready;
  return get(slot, fmt::format("checked:{}", to_string(kind)), field_definitions_);
}

// An exact property name is tried before the "x-" pattern. The two cannot compete, since
// fields_judged_alone refuses schemas that name a property starting with "x-". Null means the
// operation schema has no subschema for the name.
const Schemas::FieldSchema* Schemas::field_schema(OperationKind kind, std::string_view name) const {
  const KindFields& fields = fields_.at(static_cast<std::size_t>(kind));
  if (auto found = fields.properties.find(name); found != fields.properties.end()) return &found->second;
  if (name.starts_with("x-") && fields.extension) return &*fields.extension;
  return nullptr;
}

// The root definition matters little here: validate_resolved_field selects an entry of "$defs" by
// name through validate_definition. One compiled validator thus serves the fields of all kinds.
const json_schema::Validator& Schemas::field_validator() const {
  return get(field_, "requestDocument", field_definitions_);
}

const Schemas& Schemas::instance() {
  // Initialized once, even with concurrent first callers. A broken embedded schema stops the
  // process at that first call.
  static const Schemas schemas;
  return schemas;
}

// Compiles at most once per slot. The acquire load pairs with the release store, so a thread that
// sees the pointer also sees the finished validator; later calls take no lock. Only the first
// caller's name and definitions are used, so a slot must be asked for with the same pair each
// time.
const json_schema::Validator& Schemas::get(Slot& slot, std::string_view name, const json::Value& definitions) const {
  if (const json_schema::Validator* ready = slot.ready.load(std::memory_order_acquire)) return *ready;
  std::call_once(slot.once, [&] {
    slot.validator.emplace(compile(name, definitions));
    slot.ready.store(&*slot.validator, std::memory_order_release);
  });
  return *slot.validator;
}

// Built from the static definitions, because a request document is checked with its templates
// still in place.
const json_schema::Validator& Schemas::request_validator() const {
  return get(request_, "requestDocument", static_definitions_);
}

const json_schema::Validator& Schemas::marker_validator() const {
  return get(marker_, "collectionMarker", static_definitions_);
}

const json_schema::Validator& Schemas::operation_validator(OperationKind kind, bool resolved) const {
  const auto index = static_cast<std::size_t>(kind);
  // Static and resolved validators have separate slots per kind; sharing one would let whichever
  // mode came first decide for both.
  Slot& slot = resolved ? resolved_operations_.at(index) : static_operations_.at(index);
  // Called for every operation checked: the name is only needed once.
  if (const json_schema::Validator* ready = slot.ready.load(std::memory_order_acquire)) return *ready;
  const std::string name = fmt::format("op:{}", to_string(kind));
  return get(slot, name, resolved ? resolved_definitions_ : static_definitions_);
}

const json_schema::Validator& Schemas::object_arn_validator() const {
  return get(object_arn_, "s3ObjectArn", resolved_definitions_);
}

const json_schema::Validator& Schemas::segments_validator() const {
  return get(segments_, "importSourceSegments", resolved_definitions_);
}

// The root is a thin wrapper: a "$ref" to the named definition beside a copy of all definitions,
// so references among them can be followed. The name enters the pointer unescaped and must
// therefore contain no "/" or "~".
json_schema::Validator compile(std::string_view name, const json::Value& definitions) {
  json::Object root;
  root.add("$schema", "https://json-schema.org/draft/2020-12/schema");
  root.add("$ref", fmt::format("#/$defs/{}", name));
  root.add("$defs", definitions);
  json_schema::CompileOptions options;
  // In draft 2020-12 "format" is by default only an annotation; with this option a value that
  // breaks its format is a finding.
  options.format_assertions = true;
  auto validator = json_schema::Validator::compile(json::Value(std::move(root)), options);
  if (!validator) detail::stop("checked-in WEXL schema compiles", validator.error().message);
  return std::move(*validator);
}

// ---- Trees ----------------------------------------------------------------------

json::Value fields_to_json(const value::Map& fields) {
  json::Object object;
  object.reserve(fields.size());
  for (const auto& [key, value] : fields) object.add(key, value::to_json_lossy(value));
  return object;
}

json::Value document_to_json(const Document& document) {
  json::Object root;
  root.add("version", document.version);
  root.add("name", document.name);
  if (document.description) root.add("description", *document.description);
  const std::pair<std::string_view, const value::Map*> sections[] = {
      {"variables", &document.variables}, {"defaults", &document.defaults}, {"execution", &document.execution}};
  for (const auto& [key, map] : sections) {
    // An empty section that was written in the document is kept, so the schema still judges it;
    // one that was neither written nor filled is left out.
    if (!map->empty() || document.present_sections.contains(key)) root.add(std::string(key), fields_to_json(*map));
  }
  for (const auto& [key, value] : document.extensions) root.add(key, value::to_json_lossy(value));
  // Unknown fields go back into the tree so that the schema can report them. They are added before
  // the operations, which lets the loop below notice a root key that clashes with a namespace.
  for (const auto& [key, value] : document.unknown_fields) root.add(key, value::to_json_lossy(value));
  for (const auto& operation : document.operations) {
    // Operations are grouped by namespace and then by name, in document order. If the list starts
    // empty, index 1 in a finding's path is the second operation of that kind, not the second in
    // the document.
    json::Value* ns = root.find(operation_namespace(operation.kind));
    if (ns == nullptr) ns = &root.add(std::string(operation_namespace(operation.kind)), json::Object{});
    // A root key of that name that is no object (an unknown field) is
    // left to the schema to report; operations cannot be placed in it.
    json::Object* ns_object = ns->if_object();
    if (ns_object == nullptr) continue;
    json::Value* list = ns_object->find(operation_name(operation.kind));
    if (list == nullptr) list = &ns_object->add(std::string(operation_name(operation.kind)), json::Array{});
    if (!list->is_array()) continue;
    list->as_array().push_back(fields_to_json(operation.fields));
  }
  return root;
}

// ---- Checks -----------------------------------------------------------------------

std::vector<Diagnostic> validate_request_tree(const json::Value& tree) {
  return detail::run(Schemas::instance().request_validator(), tree, false);
}

std::vector<Diagnostic> validate_marker_tree(const json::Value& tree) {
  return detail::run(Schemas::instance().marker_validator(), tree, false);
}

std::vector<Diagnostic> validate_operation_fields(OperationKind kind, const value::Map& fields, FieldMode mode) {
  const bool resolved = mode == FieldMode::resolved;
  std::vector<Diagnostic> out;
  // Integer findings come first and do not stop the schema check, so one field can appear in both
  // groups.
  if (resolved) out = resolved::validate_integer_fields(fields);
  auto found = detail::run(Schemas::instance().operation_validator(kind, resolved),
                           resolved::schema_json::object(fields), resolved);
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return out;
}

// Second half of the two-step check: it assumes each field has already been through
// validate_resolved_field, and does not repeat what a non-structural field's own subschema would
// say. Kinds that cannot be split get the full check instead.
std::vector<Diagnostic> validate_operation_with_fields_checked(OperationKind kind, const value::Map& fields) {
  const Schemas& schemas = Schemas::instance();
  if (!schemas.checks_fields_alone(kind)) return validate_operation_fields(kind, fields, FieldMode::resolved);
  std::vector<Diagnostic> out = resolved::validate_integer_fields(fields);
  // The structural fields and those the keywords on the operation itself
  // (its allOf parts) read as the whole check sees them; the others only by
  // their keys, which nothing but their `true` subschemas looks under.
  json::Object object;
  object.reserve(fields.size());
  for (const auto& [name, entry] : fields) {
    const bool read = expression::structural_field(name) || schemas.operation_keywords_read(kind, name);
    // An unread field is entered as null. Its key still counts for "required" and for unknown-key
    // checks, while the cost of converting its value is avoided.
    object.add(name, read ? resolved::schema_json::field(name, entry) : json::Value());
  }
  auto found = detail::run(schemas.checked_fields_validator(kind), json::Value(std::move(object)), true);
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return out;
}

// Judges one field without the rest of its operation, so a missing sibling is not reported here.
// The integer check runs for either path below.
std::vector<Diagnostic> validate_resolved_field(OperationKind kind, std::string_view name, const value::Value& value) {
  std::vector<Diagnostic> out;
  resolved::validate_integer_field(name, value, out);
  const std::string location = "/" + detail::pointer_token(name);
  const Schemas& schemas = Schemas::instance();
  if (schemas.checks_fields_alone(kind)) {
    // Only the member's own subschema can report on it: that alone is
    // evaluated, and its findings are placed where the whole operation
    // schema would have put them.
    const Schemas::FieldSchema* schema = schemas.field_schema(kind, name);
    // A name with no subschema gets no schema finding here; whether the key is allowed is a matter
    // for the operation-wide check.
    if (schema == nullptr) return out;
    auto found = schemas.field_validator().validate_definition(schema->definition, resolved::schema_json::field(name, value));
    if (!found) detail::stop("checked-in WEXL schema compiles", schema->definition);
    for (json_schema::Finding& finding : *found) {
      // Findings are relative to the field's value, so both paths get their prefix: in field
      // "key", "/0" becomes "/key/0" and "/type" becomes "/$ref/properties/key/type".
      // schema_diagnostic compares these paths to recognize clusterArn and consistentRead, and
      // would miss them without the prefixes.
      finding.instance_location.insert(0, location);
      finding.keyword_location.insert(0, schema->location);
      out.push_back(resolved_schema_diagnostic(finding));
    }
    return out;
  }
  const auto& validator = schemas.operation_validator(kind, true);
  json::Object one;
  one.add(std::string(name), resolved::schema_json::field(name, value));
  // An object with a single member also breaks rules about the others, such as "required". Those
  // findings sit on the operation itself and are dropped by the location filter.
  for (const auto& finding : validator.validate(json::Value(std::move(one)))) {
    const std::string_view at = finding.instance_location;
    // The slash test keeps "/key" from matching "/keyName" while still accepting "/key/0".
    const bool concerns_field =
        at == location || (at.size() > location.size() && at.starts_with(location) && at[location.size()] == '/');
    if (concerns_field) out.push_back(resolved_schema_diagnostic(finding));
  }
  return out;
}

std::vector<Diagnostic> validate_resolved_import_source_scalar(std::string_view name, const value::Value& value) {
  const Schemas& schemas = Schemas::instance();
  std::vector<Diagnostic> found;
  if (name == "objectArn") {
    found = detail::run(schemas.object_arn_validator(), value::to_json_lossy(value), true);
  } else if (name == "segments") {
    // Checked before the schema because the conversion has to be exact; a value that fails gets
    // this one diagnostic and never reaches the validator.
    const auto exact = value::as_i64(value);
    if (!exact) {
      std::vector<Diagnostic> out;
      out.push_back(Diagnostic(codes::type_mismatch, "Source segments must be an exact signed 64-bit integer")
                        .with_field("source.segments"));
      return out;
    }
    found = detail::run(schemas.segments_validator(), json::Value(static_cast<long long>(*exact)), true);
  } else {
    // Other source fields have no scalar rule here, so an empty result does not mean that the name
    // is known.
    return {};
  }
  // The validator saw only the bare value, so its location says nothing about the source; it is
  // replaced by the field's path, such as "source.objectArn".
  for (auto& diagnostic : found) diagnostic.field = fmt::format("source.{}", name);
  return found;
}

// ---- Findings as diagnostics ----------------------------------------------------

Diagnostic schema_diagnostic(const json_schema::Finding& finding) {
  const std::string_view keyword = finding.keyword;
  const bool unknown = keyword == "additionalProperties" || keyword == "unevaluatedProperties";

  // Shared by the returns below so that each diagnostic carries its location. unknown_keys
  // receives the full key list even when the message shows a shortened one.
  auto located = [&](Diagnostic diagnostic) {
    diagnostic.field = finding.instance_location;
    if (unknown) diagnostic.unknown_keys = finding.unexpected_keys;
    return diagnostic;
  };

  // Comes before the general cases so that a malformed ARN gets its own code. Other keywords on
  // clusterArn, such as "type", still take the general path.
  if (detail::last_segment(finding.instance_location) == "clusterArn" && (keyword == "anyOf" || keyword == "pattern")) {
    return located(Diagnostic(codes::invalid_cluster_reference, "Expected an Aurora DSQL cluster ARN"));
  }
  if (unknown) {
    std::string list = "[";
    for (std::size_t i = 0; i < finding.unexpected_keys.size(); ++i) {
      if (i > 0) list += ", ";
      list += detail::json_string_text(finding.unexpected_keys[i]);
    }
    list += "]";
    // The limit covers brackets, quotes and separators too. A list of 200 characters is shown as
    // its first 160 followed by an ellipsis, without the closing bracket.
    const std::string_view shown = detail::leading_characters(list, detail::unknown_key_list_limit);
    std::string message = fmt::format("unknown properties: {}", shown);
    if (shown.size() < list.size()) message += "\u2026";
    return located(Diagnostic(codes::unknown_key, message));
  }
  if (keyword == "required") {
    return located(Diagnostic(codes::missing_field, fmt::format("required property {} is absent",
                                                                detail::json_string_text(finding.missing_property))));
  }
  if (keyword == "type") {
    if (finding.keyword_location.ends_with("/properties/consistentRead/type")) {
      return located(Diagnostic(codes::type_mismatch,
                                "consistentRead must be a literal true or false, or omitted; expressions are not "
                                "supported"));
    }
    // Only the first of several allowed types is named; with none listed the message reads
    // "Single()".
    const std::string_view expected =
        finding.expected_types.empty() ? std::string_view() : std::string_view(finding.expected_types.front());
    return located(Diagnostic(codes::type_mismatch, fmt::format("value has the wrong type; expected Single({})",
                                                                detail::type_display_name(expected))));
  }
  // Remaining keywords share one code, and the keyword's path in the schema tells them apart.
  return located(Diagnostic(codes::schema, fmt::format("violates schema constraint {}", finding.keyword_location)));
}

Diagnostic resolved_schema_diagnostic(const json_schema::Finding& finding) {
  Diagnostic diagnostic = schema_diagnostic(finding);
  // After resolution a failed anyOf is reported as a type mismatch instead of a bare schema path.
  // The cluster ARN case is exempt so that its more specific code and message survive; the field
  // location is unchanged either way.
  if (finding.keyword == "anyOf" && diagnostic.code != codes::invalid_cluster_reference) {
    diagnostic.code = codes::type_mismatch;
    diagnostic.message = "resolved value does not have an allowed field type or value";
  }
  return diagnostic;
}

}  // namespace corvabel::core::wexl::validation
