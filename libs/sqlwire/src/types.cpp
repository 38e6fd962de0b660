/*
 * Implements Type as a handle on a shared Inner block, along with the built-in types and the
 * encoding of OID and text values. The factories fill the parts of Inner that their kind uses, and
 * builtin_map calls them once to build the table that from_oid searches. Equality and debug output
 * work on the contents of the block, following member types where there are any.
 */
#include "sqlwire/types.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "builtin_types.hpp"
#include "utf8.hpp"

namespace sqlwire::types {

// Arrays, ranges and domains fill `member`, enums `labels` and composites `fields`. The parts a
// kind does not use stay empty, so the accessors can return them for any kind.
struct Type::Inner {
  std::string name;
  Oid oid = 0;
  std::string schema;
  Kind kind = Kind::Simple;
  std::vector<Type> member;  // zero or one
  std::vector<std::string> labels;
  std::vector<Field> fields;
};

namespace {
const std::vector<std::string> kNoLabels;
const std::vector<Field> kNoFields;

const std::unordered_map<Oid, Type>& builtin_map() {
  // Built on the first call; other threads that arrive meanwhile wait, as the language guarantees
  // for a local static. It is not changed afterwards, so lookups need no lock.
  static const std::unordered_map<Oid, Type> map = [] {
    std::unordered_map<Oid, Type> m;
    // Finds a member by OID wherever it stands in the table. If an array is listed before its
    // element, `build` recurses to the element first and stores both, and the loop below later
    // finds the element already done.
    std::unordered_map<Oid, const detail::BuiltinType*> by_oid;
    for (const auto& t : detail::kBuiltinTypes) by_oid.emplace(t.oid, &t);
    // Members come first so arrays and ranges can refer to them.
    auto build = [&](auto& self, const detail::BuiltinType& t) -> Type {
      if (auto it = m.find(t.oid); it != m.end()) return it->second;
      Type type(t.name, t.oid, "pg_catalog");
      if (t.kind == 'P') type = Type::pseudo(t.name, t.oid, "pg_catalog");
      // A type whose related OID is not in the table stays Simple, without a member.
      if ((t.kind == 'A' || t.kind == 'R') && by_oid.count(t.related)) {
        Type member = self(self, *by_oid.at(t.related));
        type = t.kind == 'A' ? Type::array(t.name, t.oid, "pg_catalog", member)
                             : Type::range(t.name, t.oid, "pg_catalog", member);
      }
      // Stored only after its member is complete, so the related OIDs must not form a cycle: the
      // recursion would not end.
      m.emplace(t.oid, type);
      return type;
    };
    for (const auto& t : detail::kBuiltinTypes) build(build, t);
    return m;
  }();
  return map;
}
}  // namespace

Type::Type(std::string name, Oid oid, std::string schema)
    : inner_(std::make_shared<Inner>(Inner{std::move(name), oid, std::move(schema), Kind::Simple, {}, {}, {}})) {}

Type Type::enumeration(std::string name, Oid oid, std::string schema, std::vector<std::string> labels) {
  return Type(
      std::make_shared<Inner>(Inner{std::move(name), oid, std::move(schema), Kind::Enum, {}, std::move(labels), {}}));
}
Type Type::pseudo(std::string name, Oid oid, std::string schema) {
  return Type(std::make_shared<Inner>(Inner{std::move(name), oid, std::move(schema), Kind::Pseudo, {}, {}, {}}));
}
Type Type::array(std::string name, Oid oid, std::string schema, Type element) {
  return Type(std::make_shared<Inner>(
      Inner{std::move(name), oid, std::move(schema), Kind::Array, {std::move(element)}, {}, {}}));
}
Type Type::range(std::string name, Oid oid, std::string schema, Type subtype) {
  return Type(std::make_shared<Inner>(
      Inner{std::move(name), oid, std::move(schema), Kind::Range, {std::move(subtype)}, {}, {}}));
}
Type Type::domain(std::string name, Oid oid, std::string schema, Type base) {
  return Type(
      std::make_shared<Inner>(Inner{std::move(name), oid, std::move(schema), Kind::Domain, {std::move(base)}, {}, {}}));
}
Type Type::composite(std::string name, Oid oid, std::string schema, std::vector<Field> fields) {
  return Type(std::make_shared<Inner>(
      Inner{std::move(name), oid, std::move(schema), Kind::Composite, {}, {}, std::move(fields)}));
}

// Knows the built-in types only. The result shares its block with the table's entry, so looking up
// the same OID twice gives types that compare equal by pointer.
std::optional<Type> Type::from_oid(Oid oid) {
  const auto& m = builtin_map();
  if (auto it = m.find(oid); it != m.end()) return it->second;
  return std::nullopt;
}

const std::string& Type::name() const { return inner_->name; }
Oid Type::oid() const { return inner_->oid; }
const std::string& Type::schema() const { return inner_->schema; }
Kind Type::kind() const { return inner_->kind; }
// Null for kinds without a member. The pointer leads into the shared block and is valid only while
// some Type still holds that block.
const Type* Type::member() const { return inner_->member.empty() ? nullptr : &inner_->member.front(); }
const std::vector<std::string>& Type::enum_labels() const { return inner_->labels; }
const std::vector<Field>& Type::fields() const { return inner_->fields; }

std::string Type::debug() const {
  // Indexed by the numeric value of Kind, so the order here must match the enum's declaration. An
  // array of int4 prints as Array(int4), an enum with three labels as Enum(3 labels).
  static constexpr const char* kKinds[] = {"Simple", "Enum", "Pseudo", "Array", "Range", "Domain", "Composite"};
  std::string kind = kKinds[static_cast<int>(inner_->kind)];
  if (const Type* m = member()) kind = fmt::format("{}({})", kind, m->name());
  if (inner_->kind == Kind::Enum) kind += fmt::format("({} labels)", inner_->labels.size());
  if (inner_->kind == Kind::Composite) kind += fmt::format("({} fields)", inner_->fields.size());
  return fmt::format("Type {{ name: {}, oid: {}, kind: {}, schema: {} }}", sqlwire::detail::debug_quote(inner_->name),
                     inner_->oid, kind, sqlwire::detail::debug_quote(inner_->schema));
}

// Two handles on one block are equal at once. Otherwise everything is compared by value, going
// down into members and field types, so types built separately are equal if their contents are.
// The order of labels and fields counts.
bool operator==(const Type& a, const Type& b) {
  if (a.inner_ == b.inner_) return true;
  const auto& x = *a.inner_;
  const auto& y = *b.inner_;
  if (x.oid != y.oid || x.name != y.name || x.schema != y.schema || x.kind != y.kind || x.labels != y.labels ||
      x.member != y.member || x.fields.size() != y.fields.size())
    return false;
  // The sizes were compared above, so the index is valid for both lists.
  for (std::size_t i = 0; i < x.fields.size(); ++i)
    if (x.fields[i].name != y.fields[i].name || !(x.fields[i].type == y.fields[i].type)) return false;
  return true;
}

bool is_text_like(const Type& type) {
  switch (type.oid()) {
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
    case kUnknownOid:
      return true;
    default: {
      // These come from extensions, whose types get their OIDs at installation, so only the name
      // can identify them. The schema is not looked at.
      const auto& n = type.name();
      return n == "citext" || n == "ltree" || n == "lquery" || n == "ltxtquery";
    }
  }
}

// Calls to_sql only after accepts has agreed to the type, so a mismatch becomes an error naming
// both types instead of bytes the server would misread.
std::expected<std::optional<std::string>, std::string> ToSql::to_sql_checked(const Type& type) const {
  if (!accepts(type))
    return std::unexpected(fmt::format("cannot convert between the value type `{}` and the PostgreSQL type `{}`",
                                       value_type_name(), type.name()));
  return to_sql(type);
}

std::expected<std::optional<std::string>, std::string> OidValue::to_sql(const Type&) const {
  // Four bytes, most significant first, as PostgreSQL's binary format wants on any host: OID 25
  // becomes 00 00 00 19 in hexadecimal.
  std::string out(4, '\0');
  out[0] = static_cast<char>(value_ >> 24);
  out[1] = static_cast<char>(value_ >> 16);
  out[2] = static_cast<char>(value_ >> 8);
  out[3] = static_cast<char>(value_);
  return std::optional<std::string>(std::move(out));
}

std::string OidValue::debug() const { return std::to_string(value_); }

// The type has no influence on the encoding. An absent value goes on as an empty optional, which
// debug shows as None.
std::expected<std::optional<std::string>, std::string> TextValue::to_sql(const Type&) const { return value_; }

std::string TextValue::debug() const { return value_ ? sqlwire::detail::debug_quote(*value_) : "None"; }

}  // namespace sqlwire::types
