/*
 * Turns a JSON Schema into a flat table of checks and runs JSON values against it, yielding a
 * yes/no answer or a list of findings. Compiler reads the schema recursively into one RuleNode per
 * subschema, refuses reference loops, then plan() lays the rules out as Node, Check and Child
 * arrays inside Validator::Impl. Evaluator walks those arrays in one of two modes: a fast one that
 * stops at the first failure, and a collecting one that tracks locations and records findings.
 * Both share the Impl, which must not change once plan() has run, since its arrays point into one
 * another.
 */
#include <platform/json_schema/validator.hpp>

#include <platform/json/number.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ecma_regex.hpp"
#include "values.hpp"

namespace platform::json_schema {

namespace schema_impl {

using NodeId = std::uint32_t;

// One value per kind of check that can fail or descend. Keywords that assert nothing get no value
// and leave no check behind: annotations, "additionalProperties": true, "uniqueItems": false, an
// "if" without "then". additional_false is apart from additional_properties because it needs no
// child schema and gathers its offending keys into a single finding.
enum class Op : std::uint8_t {
  ref,
  type,
  enumeration,
  constant,
  properties,
  pattern_properties,
  additional_properties,
  additional_false,
  required,
  property_names,
  min_properties,
  max_properties,
  items,
  min_items,
  max_items,
  unique_items,
  min_length,
  pattern,
  minimum,
  maximum,
  all_of,
  any_of,
  one_of,
  negation,
  if_then,
  date_time,
  false_schema,
};

// Bits of the "type" keyword.
enum TypeBit : std::uint8_t {
  // Separate bits let a list of types be OR-ed into one byte: ["string", "null"] becomes 32 + 1 =
  // 33. "integer" has its own bit because it needs a look at the value, while "number" takes any
  // number; with both set, "number" decides.
  type_null = 1,
  type_boolean = 2,
  type_object = 4,
  type_array = 8,
  type_number = 16,
  type_string = 32,
  type_integer = 64,
};

// Names looked up by the instance's keys: an open-addressed table over a
// cheap hash, as objects are probed once per member.
class NameTable {
 public:
  // A default table has no slots at all, and find answers -1 for it before touching mask_.
  NameTable() = default;
  explicit NameTable(const std::vector<std::string>& names) {
    // A power of two, so that `& mask_` can stand in for a modulo, and at least twice the number
    // of names. Five names need 10 slots and get 16. At most half the slots are ever filled, so a
    // probe meets an empty one and the loops here and in find end.
    std::size_t capacity = 4;
    while (capacity < names.size() * 2) capacity *= 2;
    slots_.assign(capacity, -1);
    mask_ = capacity - 1;
    // slots_ holds positions in keys_, and indexes_ maps those back to positions in the input,
    // since the two drift apart after a repeat. For a, b, a, c the keys are a, b, c and the
    // indexes 0, 1, 3.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (find(names[i]) >= 0) continue;  // a repeated name keeps its first index
      std::size_t at = hash(names[i]) & mask_;
      while (slots_[at] >= 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::int32_t>(keys_.size());
      keys_.push_back(names[i]);
      indexes_.push_back(static_cast<std::uint32_t>(i));
    }
  }

  // The index `name` had among the names the table was built from, or -1.
  [[nodiscard]] std::int64_t find(std::string_view name) const noexcept {
    if (slots_.empty()) return -1;
    // Linear probing from the hashed slot, wrapping at the end of the table. Names are never
    // removed, so the first empty slot proves the name absent.
    for (std::size_t at = hash(name) & mask_;; at = (at + 1) & mask_) {
      const std::int32_t slot = slots_[at];
      if (slot < 0) return -1;
      if (keys_[static_cast<std::size_t>(slot)] == name) return indexes_[static_cast<std::size_t>(slot)];
    }
  }
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name) >= 0; }

 private:
  // Mixes in one byte at a time, with unsigned wraparound intended. The cast keeps bytes above
  // 0x7F from being sign-extended before the XOR. The last shift folds high bits into the low
  // ones, because the mask keeps only the low ones.
  static std::size_t hash(std::string_view s) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  std::vector<std::int32_t> slots_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> indexes_;
  std::size_t mask_ = 0;
};

// A subschema a check applies, with the keyword-location steps that lead
// from the owning schema to it ("/properties/a~1b", "/allOf/0", "/$ref").
struct RuleChild {
  std::string loc;
  NodeId node = 0;
};

// A check as compiled, with everything findings and lookups need.
struct Rule {
  // Which of the fields below hold something depends on `op`; the others keep their defaults. A
  // boolean false schema leaves `loc` empty, so its finding points at the schema itself and not at
  // a keyword in it.
  Op op = Op::false_schema;
  std::string keyword;  // as reported in findings
  std::string loc;      // "/" + escaped keyword
  std::vector<RuleChild> children;
  std::vector<std::string> names;                 // properties, required, type names
  std::vector<detail::EcmaRegex> regexes;         // patternProperties (parallel to children), pattern
  std::unordered_set<std::string> allowed;        // enum, const: canonical values
  NameTable allowed_strings;                      // enum, const: the string values as they stand
  NameTable known_names;                          // additionalProperties: sibling properties
  NameTable name_index;                           // properties: name -> index (when `by_member`)
  bool by_member = false;                         // properties: look members up, not names
  std::vector<detail::EcmaRegex> known_patterns;  // additionalProperties: sibling patternProperties
  std::uint8_t type_mask = 0;
  // The bound of minProperties, maxProperties, minItems, maxItems and minLength, already saturated
  // by count_value.
  std::uint64_t count = 0;
  std::string number;  // canonical bound
};

// json::Kind values as bits, for the kinds a node can accept.
constexpr std::uint8_t kind_bit(json::Kind kind) noexcept {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(kind));
}
// The low six bits, one for each kind that type_matches switches over; this relies on those kinds
// being numbered 0 to 5. As a node's set it means that nothing could be ruled out beforehand.
constexpr std::uint8_t all_kinds = 0x3F;

// No checks means that any value passes, which is what both `true` and an empty object compile to.
struct RuleNode {
  std::vector<Rule> checks;
};

// What validation walks: nodes, checks and children in flat arrays, the
// fields every value touches inline and the rest behind `rule`, so that a
// walk over the schema stays within a few cache lines per node.
struct Child {
  // An index into Impl::nodes, the same number the subschema has in Impl::rules.
  NodeId node = 0;
  std::string_view loc;  // points into the rule's own RuleChild
};

// The fields read on most visits, copied out of a Rule. `children` views a run of Impl::children
// in the order of the rule's own children, so index i here still pairs with names[i] or regexes[i]
// there.
struct Check {
  Op op = Op::false_schema;
  std::uint8_t type_mask = 0;
  bool by_member = false;
  std::uint64_t count = 0;
  std::span<const Child> children;
  const Rule* rule = nullptr;
};

struct Node {
  // Only for the yes/no path (no findings): the kinds of value that can
  // pass at all.
  std::uint8_t kinds = all_kinds;
  // The node's checks are the range from first_check up to first_check + check_count in
  // Impl::checks, in schema order. The collecting walk uses this order, so findings follow the
  // schema.
  std::uint32_t first_check = 0;
  std::uint32_t check_count = 0;
  // Into Impl::quick: copies of the same checks, cheap ones first (the
  // yes/no path reads them in a row).
  std::uint32_t first_quick = 0;
};

// Escapes a name for use as one segment of a JSON Pointer: "a/b~c" becomes "a~1b~0c". Going
// through the input once, character by character, means that a "~" written as part of an escape is
// not escaped again.
std::string escape_pointer_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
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

}  // namespace schema_impl

// Holds pointers into itself (checks into rules and children), so it stays
// where it was built: shared, never copied.
struct Validator::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The source of truth, filled while compiling and frozen by plan(). Check::rule and Child::loc
  // point into it, so adding or moving a rule afterwards would leave them dangling. `nodes` runs
  // parallel to it, with the same ids.
  std::vector<schema_impl::RuleNode> rules;
  std::vector<schema_impl::Node> nodes;
  std::vector<schema_impl::Check> checks;
  std::vector<schema_impl::Child> children;
  std::vector<schema_impl::Check> quick;
  schema_impl::NodeId root = 0;
  // The root's "$defs", by name (looked up by a view, without a copy).
  struct NameHash {
    using is_transparent = void;
    // Hashes stored strings and looked-up views through the same function, so equal text lands in
    // the same bucket whichever form it has. Together with std::equal_to<> this is what lets find
    // take a string_view.
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, schema_impl::NodeId, NameHash, std::equal_to<>> definitions;
};

namespace schema_impl {

// Up to this many names, "properties" scans the members for each name.
constexpr std::size_t properties_scan_limit = 4;

constexpr std::string_view draft_2020_12 = "https://json-schema.org/draft/2020-12/schema";

// Maps a type name to its bit. An unknown name gives none, which the "type" branch turns into a
// compile error, so a misspelt type cannot pass unnoticed.
std::optional<std::uint8_t> type_bit(std::string_view name) {
  if (name == "null") return type_null;
  if (name == "boolean") return type_boolean;
  if (name == "object") return type_object;
  if (name == "array") return type_array;
  if (name == "number") return type_number;
  if (name == "string") return type_string;
  if (name == "integer") return type_integer;
  return std::nullopt;
}

// Decodes the %XX escapes of a URI fragment.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the "%". For "%4" at the end of the text, i + 2 equals the size and
    // the reference is refused; for "%41" it is one less, and decoding goes on.
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 1; k <= 2; ++k) {
      const char c = s[i + k];
      v *= 16;
      if (c >= '0' && c <= '9') {
        v += c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v += c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v += c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    // Two hex digits give 0 to 255, exactly one byte: "%2F" is 2 * 16 + 15 = 47, a "/". Bytes are
    // appended as they come, so a multi-byte UTF-8 character is put together from several escapes.
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// The definition name a "#/$defs/NAME" reference names (pointer escapes undone).
std::optional<std::string> defs_ref_name(std::string_view ref) {
  constexpr std::string_view prefix = "#/$defs/";
  if (!ref.starts_with(prefix)) return std::nullopt;
  auto decoded = percent_decode(ref.substr(prefix.size()));
  // A slash at this stage separates pointer segments, so "#/$defs/a/properties/b" is refused
  // instead of being taken for a definition called "a/properties/b". The test has to come before
  // "~1" is undone, or names that do contain a slash could not be referenced.
  if (!decoded || decoded->find('/') != std::string::npos) return std::nullopt;
  std::string name;
  // Undoes the pointer escapes after the percent escapes, the reverse of how such a reference is
  // written: "a%7E1b" first becomes "a~1b" and then "a/b". A "~" at the end, or before anything
  // but 0 or 1, makes the reference invalid.
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    if ((*decoded)[i] == '~') {
      if (i + 1 >= decoded->size()) return std::nullopt;
      const char n = (*decoded)[++i];
      if (n == '0') {
        name += '~';
      } else if (n == '1') {
        name += '/';
      } else {
        return std::nullopt;
      }
    } else {
      name += (*decoded)[i];
    }
  }
  return name;
}

// Fills one Impl from one schema; compile_root is the entry point and is meant to run once per
// object. Subschemas are known by NodeId throughout, because impl_.rules grows during the
// recursion and a reference into it could go stale.
class Compiler {
 public:
  // Both arguments are kept by reference, so they must outlive the compiler.
  Compiler(Validator::Impl& impl, const CompileOptions& options) : impl_(impl), options_(options) {}

  // The root's definitions by name, once compile_root has run.
  [[nodiscard]] const std::unordered_map<std::string, NodeId>& definitions() const noexcept { return def_ids_; }

  std::expected<NodeId, CompileError> compile_root(const json::Value& schema) {
    if (const json::Object* obj = schema.if_object()) {
      if (const json::Value* defs = obj->find("$defs")) {
        const json::Object* defs_obj = defs->if_object();
        if (!defs_obj) return fail("\"$defs\" must be an object", "");
        // Ids first, so that definitions may refer to each other in any order.
        for (const auto& m : *defs_obj) {
          // A repeated definition name gets one id only. Its schema is fetched by name below, so
          // the value that Object::find picks is the one compiled.
          if (!def_ids_.contains(m.key)) def_ids_.emplace(m.key, new_node());
        }
        // Goes through the map and not the schema, so when several definitions are faulty, which
        // one is reported first does not follow their order in the text. Nothing in compile_into
        // adds to def_ids_, which keeps this iteration valid.
        for (const auto& [name, id] : def_ids_) {
          const json::Value* def = defs_obj->find(name);
          auto compiled = compile_into(*def, "/$defs/" + escape_pointer_segment(name), id, false);
          if (!compiled) return std::unexpected(compiled.error());
        }
      }
    }
    // Definitions and their subschemas have taken the lower ids by now, so the root is node 0 only
    // in a schema without definitions. Callers must use the id returned here.
    const NodeId root = new_node();
    auto compiled = compile_into(schema, "", root, true);
    if (!compiled) return std::unexpected(compiled.error());
    // Must come before plan(), whose recursion through "$ref" and "allOf" would not end on a loop.
    // It also has to follow the compilation of the root, since edges are read from finished rules.
    if (auto cycle = find_cycle(); !cycle.empty()) return std::unexpected(CompileError{cycle});
    plan();
    return root;
  }

 private:
  // Builds the error for a schema that cannot be compiled. `path` is a JSON Pointer into the
  // schema, and the empty pointer is spelled out as "the root" to keep the message readable.
  static std::unexpected<CompileError> fail(std::string_view what, std::string_view path) {
    return std::unexpected(CompileError{fmt::format("{} at {}", what, path.empty() ? "the root" : path)});
  }

  // Schemas repeat the same patterns many times (every record of the
  // request-document schema carries the dynamic-key pattern): compile each once.
  std::expected<detail::EcmaRegex, std::string> regex(const std::string& pattern) {
    // A hit returns a copy of the EcmaRegex, which shares the compiled pattern through its
    // shared_ptr. Only successes are kept: a pattern that fails ends the whole compilation anyway.
    if (const auto it = regexes_.find(pattern); it != regexes_.end()) return it->second;
    auto re = detail::EcmaRegex::compile(pattern);
    if (re) regexes_.emplace(pattern, *re);
    return re;
  }

  // Adds an empty node and returns its index. An id may be handed out long before its rules are
  // filled in, which is how a "$ref" can name a definition that is not compiled yet.
  NodeId new_node() {
    impl_.rules.emplace_back();
    return static_cast<NodeId>(impl_.rules.size() - 1);
  }

  // Reserves an id and compiles into it at once, for subschemas that nothing refers to by name.
  // Definitions take the two steps apart, in compile_root.
  std::expected<NodeId, CompileError> compile_new(const json::Value& schema, const std::string& path) {
    const NodeId id = new_node();
    auto r = compile_into(schema, path, id, false);
    if (!r) return std::unexpected(r.error());
    return id;
  }

  // A non-negative integer keyword value (1.0 counts), saturated to 64 bits.
  static std::optional<std::uint64_t> count_value(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    const std::string c = detail::canonical_number(v.number_text());
    // Negative values are turned away here, so the conversion below only sees values that fit an
    // unsigned count.
    if (!c.empty() && c.front() == '-') return std::nullopt;
    if (!detail::canonical_is_integer(c)) return std::nullopt;
    if (const auto n = json::decimal_to_int64(v.number_text())) return static_cast<std::uint64_t>(*n);
    // An integer too large for int64 becomes the largest count. A size never gets there, so a huge
    // "minItems" rejects arrays and a huge "maxItems" lets them through, as the written number
    // would.
    return std::numeric_limits<std::uint64_t>::max();
  }

  // Compiles one schema into the node `id`, one Rule per asserting keyword. In the loop `continue`
  // drops the keyword without a check, while reaching the end of the body adds `c`. A keyword with
  // no branch here is an error, not ignored, so a schema never promises more than is checked;
  // "else", for one, is refused this way.
  std::expected<void, CompileError> compile_into(const json::Value& schema, const std::string& path, NodeId id,
                                                 bool is_root) {
    // Built locally and stored by index at the end. Nested compile_new calls grow impl_.rules,
    // which may move its elements, so a reference to impl_.rules[id] must not be held across them.
    RuleNode node;
    if (const auto b = schema.if_bool()) {
      if (!*b) {
        Rule c;
        c.op = Op::false_schema;
        c.keyword = "false";
        node.checks.push_back(std::move(c));
      }
      impl_.rules[id] = std::move(node);
      return {};
    }
    const json::Object* obj = schema.if_object();
    if (!obj) return fail("a schema must be an object or a boolean", path);

    for (const auto& member : *obj) {
      const std::string& key = member.key;
      const json::Value& value = member.value;
      // Two paths are kept. `kpath` is the place in the schema text and serves compile errors.
      // `c.loc` is just the last step and serves findings, whose full path depends on the route
      // taken: the same definition may be reached through several "$ref"s.
      const std::string kpath = path + "/" + escape_pointer_segment(key);
      Rule c;
      c.keyword = key;
      c.loc = "/" + escape_pointer_segment(key);

      if (key == "title" || key == "description" || key == "$comment") continue;
      if (key == "$schema") {
        const std::string* s = value.if_string();
        // The identifier is accepted with or without an empty fragment, a trailing "#".
        if (!s || (*s != draft_2020_12 && *s != std::string(draft_2020_12) + "#")) {
          return fail("unsupported \"$schema\" (only draft 2020-12)", kpath);
        }
        continue;
      }
      if (key == "$id") {
        // A nested $id would change what references below it resolve to.
        if (!is_root) return fail("unsupported keyword \"$id\" in a subschema", kpath);
        continue;
      }
      if (key == "$defs") {
        if (is_root) continue;  // compiled up front
        const json::Object* defs = value.if_object();
        if (!defs) return fail("\"$defs\" must be an object", kpath);
        // Unreachable by "#/$defs/..." references, but still held to the supported keywords.
        for (const auto& d : *defs) {
          if (auto r = compile_new(d.value, kpath + "/" + escape_pointer_segment(d.key)); !r) {
            return std::unexpected(r.error());
          }
        }
        continue;
      }

      if (key == "$ref") {
        const std::string* ref = value.if_string();
        if (!ref) return fail("\"$ref\" must be a string", kpath);
        const auto name = defs_ref_name(*ref);
        if (!name) return fail(fmt::format("unsupported \"$ref\" \"{}\" (only \"#/$defs/NAME\")", *ref), kpath);
        const auto it = def_ids_.find(*name);
        if (it == def_ids_.end()) return fail(fmt::format("unresolvable \"$ref\" \"{}\"", *ref), kpath);
        c.op = Op::ref;
        // Only the id is needed, so the target may still be empty at this point. The child's step
        // is the keyword itself, and a finding inside the definition reads like
        // "/properties/a/$ref/type".
        c.children.push_back({c.loc, it->second});
      } else if (key == "type") {
        c.op = Op::type;
        // Adds one type to both the mask, which decides, and the names, which a finding reports as
        // the expected types. Serves the single-string and the array form alike.
        auto add = [&](const json::Value& t) -> bool {
          const std::string* s = t.if_string();
          if (!s) return false;
          const auto bit = type_bit(*s);
          if (!bit) return false;
          c.type_mask |= *bit;
          c.names.push_back(*s);
          return true;
        };
        if (const json::Array* arr = value.if_array()) {
          for (const auto& t : *arr) {
            if (!add(t)) return fail("\"type\" holds an unknown type", kpath);
          }
        } else if (!add(value)) {
          return fail("\"type\" holds an unknown type", kpath);
        }
      } else if (key == "enum") {
        const json::Array* arr = value.if_array();
        if (!arr) return fail("\"enum\" must be an array", kpath);
        c.op = Op::enumeration;
        // Strings go into both sets: `allowed` tells plan() which kinds can pass and decides for
        // other values, while `allowed_strings` lets the evaluator test a string without building
        // its canonical form.
        std::vector<std::string> strings;
        for (const auto& v : *arr) {
          c.allowed.insert(detail::canonical_value(v));
          if (const std::string* s = v.if_string()) strings.push_back(*s);
        }
        c.allowed_strings = NameTable(strings);
      } else if (key == "const") {
        c.op = Op::constant;
        c.allowed.insert(detail::canonical_value(value));
        if (const std::string* s = value.if_string()) c.allowed_strings = NameTable({*s});
      } else if (key == "properties" || key == "patternProperties") {
        const json::Object* props = value.if_object();
        if (!props) return fail(fmt::format("\"{}\" must be an object", key), kpath);
        const bool patterns = key == "patternProperties";
        c.op = patterns ? Op::pattern_properties : Op::properties;
        for (const auto& p : *props) {
          const std::string child_loc = c.loc + "/" + escape_pointer_segment(p.key);
          auto child = compile_new(p.value, path + child_loc);
          if (!child) return std::unexpected(child.error());
          c.children.push_back({child_loc, *child});
          if (patterns) {
            auto re = regex(p.key);
            if (!re) return fail(fmt::format("invalid pattern \"{}\": {}", p.key, re.error()), path + child_loc);
            c.regexes.push_back(std::move(*re));
          } else {
            c.names.push_back(p.key);
          }
        }
        // With four names the scan stays; with five distinct ones the table is used. NameTable
        // keeps only the first index of a repeated name, so the second subschema would never be
        // applied through it, whereas the scan applies both to the member found.
        if (!patterns) {
          // Beyond a few names, one table probe per member beats a scan of
          // the members per name; a repeated name keeps the scan.
          c.by_member = c.names.size() > properties_scan_limit &&
                        std::unordered_set<std::string_view>(c.names.begin(), c.names.end()).size() == c.names.size();
          if (c.by_member) c.name_index = NameTable(c.names);
        }
      } else if (key == "additionalProperties") {
        if (const auto b = value.if_bool()) {
          if (*b) continue;
          c.op = Op::additional_false;
        } else {
          c.op = Op::additional_properties;
          auto child = compile_new(value, kpath);
          if (!child) return std::unexpected(child.error());
          c.children.push_back({c.loc, *child});
        }
        // Siblings are read from the schema object directly, as they may come after this keyword.
        // One that is not an object is passed over here and refused when the loop reaches it under
        // its own name.
        if (const json::Value* props = obj->find("properties"); props && props->is_object()) {
          std::vector<std::string> known;
          for (const auto& p : props->as_object()) known.push_back(p.key);
          c.known_names = NameTable(known);
        }
        if (const json::Value* pats = obj->find("patternProperties"); pats && pats->is_object()) {
          for (const auto& p : pats->as_object()) {
            auto re = regex(p.key);
            if (!re) return fail(fmt::format("invalid pattern \"{}\": {}", p.key, re.error()), kpath);
            c.known_patterns.push_back(std::move(*re));
          }
        }
      } else if (key == "required") {
        const json::Array* arr = value.if_array();
        if (!arr) return fail("\"required\" must be an array of strings", kpath);
        c.op = Op::required;
        for (const auto& n : *arr) {
          if (!n.is_string()) return fail("\"required\" must be an array of strings", kpath);
          c.names.push_back(n.as_string());
        }
      } else if (key == "propertyNames" || key == "items" || key == "not") {
        // `items` takes a single schema that applies to the whole array; the list form is refused
        // by name, to give a clearer error than "a schema must be an object or a boolean".
        if (key == "items" && value.is_array()) return fail("unsupported array form of \"items\"", kpath);
        c.op = key == "items" ? Op::items : key == "not" ? Op::negation : Op::property_names;
        auto child = compile_new(value, kpath);
        if (!child) return std::unexpected(child.error());
        c.children.push_back({c.loc, *child});
      } else if (key == "minProperties" || key == "maxProperties" || key == "minItems" || key == "maxItems" ||
                 key == "minLength") {
        const auto n = count_value(value);
        if (!n) return fail(fmt::format("\"{}\" must be a non-negative integer", key), kpath);
        c.count = *n;
        c.op = key == "minProperties"   ? Op::min_properties
               : key == "maxProperties" ? Op::max_properties
               : key == "minItems"      ? Op::min_items
               : key == "maxItems"      ? Op::max_items
                                        : Op::min_length;
      } else if (key == "uniqueItems") {
        const auto b = value.if_bool();
        if (!b) return fail("\"uniqueItems\" must be a boolean", kpath);
        if (!*b) continue;
        c.op = Op::unique_items;
      } else if (key == "pattern") {
        const std::string* s = value.if_string();
        if (!s) return fail("\"pattern\" must be a string", kpath);
        auto re = regex(*s);
        if (!re) return fail(fmt::format("invalid pattern \"{}\": {}", *s, re.error()), kpath);
        c.op = Op::pattern;
        c.regexes.push_back(std::move(*re));
      } else if (key == "minimum" || key == "maximum") {
        if (!value.is_number()) return fail(fmt::format("\"{}\" must be a number", key), kpath);
        c.op = key == "minimum" ? Op::minimum : Op::maximum;
        // The bound is kept as canonical text and later compared as such, so it is not rounded
        // through a floating-point type here.
        c.number = detail::canonical_number(value.number_text());
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        const json::Array* arr = value.if_array();
        // An empty list is refused: "anyOf" and "oneOf" could never pass and "allOf" would say
        // nothing.
        if (!arr || arr->empty()) return fail(fmt::format("\"{}\" must be a non-empty array", key), kpath);
        c.op = key == "allOf" ? Op::all_of : key == "anyOf" ? Op::any_of : Op::one_of;
        for (std::size_t i = 0; i < arr->size(); ++i) {
          const std::string child_loc = c.loc + "/" + std::to_string(i);
          auto child = compile_new((*arr)[i], path + child_loc);
          if (!child) return std::unexpected(child.error());
          c.children.push_back({child_loc, *child});
        }
      } else if (key == "if") {
        // The condition is compiled even when no "then" follows, so that unsupported keywords
        // inside it are still reported. Its node then stays in the table with no check pointing to
        // it.
        auto cond = compile_new(value, kpath);
        if (!cond) return std::unexpected(cond.error());
        const json::Value* then = obj->find("then");
        if (!then) continue;  // without "then" the condition asserts nothing
        auto then_node = compile_new(*then, path + "/then");
        if (!then_node) return std::unexpected(then_node.error());
        c.op = Op::if_then;
        // The order is fixed: the evaluator takes child 0 as the condition and child 1 as the
        // schema to apply. The second child's step is "/then", because that is where its findings
        // belong, although the check sits under "if".
        c.children.push_back({c.loc, *cond});
        c.children.push_back({"/then", *then_node});
      } else if (key == "then") {
        // Applied through "if"; alone it is ignored, but must still be a schema we read.
        if (!obj->contains("if")) {
          if (auto r = compile_new(value, kpath); !r) return std::unexpected(r.error());
        }
        continue;
      } else if (key == "format") {
        const std::string* s = value.if_string();
        if (!s) return fail("\"format\" must be a string", kpath);
        // With assertions off a format is a mere annotation and any name is accepted. With them
        // on, an unknown name is an error, since it would otherwise look checked and not be.
        if (!options_.format_assertions) continue;
        if (*s != "date-time") return fail(fmt::format("unsupported format \"{}\"", *s), kpath);
        c.op = Op::date_time;
      } else {
        return fail(fmt::format("unsupported keyword \"{}\"", key), kpath);
      }
      node.checks.push_back(std::move(c));
    }
    impl_.rules[id] = std::move(node);
    return {};
  }

  // A loop of references and in-place applicators that never steps into a
  // part of the instance would recurse without end: refuse it here.
  std::string find_cycle() const {
    enum class Mark : std::uint8_t { none, active, done };
    std::vector<Mark> mark(impl_.rules.size(), Mark::none);
    std::vector<std::pair<NodeId, std::size_t>> stack;
    // Operations that apply their children to the same value. "properties", "items" and the like
    // move on to a smaller part of the instance, so recursion through them ends with the data: a
    // tree node whose "properties" refer back to it is allowed.
    auto in_place = [](Op op) {
      return op == Op::ref || op == Op::all_of || op == Op::any_of || op == Op::one_of || op == Op::negation ||
             op == Op::if_then;
    };
    auto edges = [&](NodeId n) {
      std::vector<NodeId> out;
      for (const auto& c : impl_.rules[n].checks) {
        if (!in_place(c.op)) continue;
        for (const auto& ch : c.children) out.push_back(ch.node);
      }
      return out;
    };
    // Depth-first search with an explicit stack, started from each node not yet reached. A
    // definition 0 that is just a "$ref" to itself has edge 0: it is marked active, its edge leads
    // to an active node, and the loop is found. Reaching a node marked done is no loop, only a
    // definition used twice.
    for (NodeId start = 0; start < impl_.rules.size(); ++start) {
      if (mark[start] != Mark::none) continue;
      std::vector<std::pair<NodeId, std::vector<NodeId>>> work;
      work.emplace_back(start, edges(start));
      mark[start] = Mark::active;
      while (!work.empty()) {
        auto& [n, next] = work.back();
        if (next.empty()) {
          mark[n] = Mark::done;
          work.pop_back();
          continue;
        }
        // Copied out and removed before the stack grows: emplace_back may move the entries and
        // invalidate `n` and `next`, which are taken afresh on the next turn.
        const NodeId m = next.back();
        next.pop_back();
        if (mark[m] == Mark::active) return "\"$ref\" cycle that never steps into the instance";
        if (mark[m] == Mark::none) {
          mark[m] = Mark::active;
          work.emplace_back(m, edges(m));
        }
      }
    }
    // An empty text means no loop; compile_root tests for that.
    return {};
  }

  // The kinds of value a type keyword admits ("integer" is a number).
  static std::uint8_t kinds_of_types(std::uint8_t mask) {
    // "integer" admits the number kind as a whole. The result is an upper bound, and the type
    // check itself still has to look at the value.
    std::uint8_t kinds = 0;
    if ((mask & type_null) != 0) kinds |= kind_bit(json::Kind::null);
    if ((mask & type_boolean) != 0) kinds |= kind_bit(json::Kind::boolean);
    if ((mask & type_object) != 0) kinds |= kind_bit(json::Kind::object);
    if ((mask & type_array) != 0) kinds |= kind_bit(json::Kind::array);
    if ((mask & (type_number | type_integer)) != 0) kinds |= kind_bit(json::Kind::number);
    if ((mask & type_string) != 0) kinds |= kind_bit(json::Kind::string);
    return kinds;
  }

  // The kinds of the canonical values enum and const allow (see canonical_value).
  static std::uint8_t kinds_of_values(const std::unordered_set<std::string>& allowed) {
    // Judges by the first character, the tag of the canonical form. An empty "enum" yields no
    // kinds, so nothing can pass it.
    std::uint8_t kinds = 0;
    for (const auto& v : allowed) {
      switch (v.empty() ? '\0' : v.front()) {
        case 'z':
          kinds |= kind_bit(json::Kind::null);
          break;
        case 't':
        case 'f':
          kinds |= kind_bit(json::Kind::boolean);
          break;
        case 'n':
          kinds |= kind_bit(json::Kind::number);
          break;
        case 's':
          kinds |= kind_bit(json::Kind::string);
          break;
        case '[':
          kinds |= kind_bit(json::Kind::array);
          break;
        case '{':
          kinds |= kind_bit(json::Kind::object);
          break;
        default:
          // Gives up narrowing on a form it does not know. Too wide a set costs only time, while
          // too narrow a one would reject valid values.
          return all_kinds;
      }
    }
    return kinds;
  }

  // Rough cost classes for the fast walk. Rank 0 does no pattern search and enters no subschema,
  // rank 1 may search patterns, and rank 2 is the rest, mostly checks that descend. An op missing
  // from the list lands in the last class, which affects speed and not results.
  static int quick_rank(Op op) {
    switch (op) {
      case Op::false_schema:
      case Op::type:
      case Op::constant:
      case Op::enumeration:
      case Op::required:
      case Op::min_properties:
      case Op::max_properties:
      case Op::min_items:
      case Op::max_items:
      case Op::min_length:
      case Op::minimum:
      case Op::maximum:
      case Op::date_time:
        return 0;
      case Op::additional_false:
      case Op::pattern:
        return 1;
      default:
        return 2;
    }
  }

  // Lays the compiled checks out for validation: which kinds can pass each
  // node (through its type, enum, const, false and in-place $ref / allOf),
  // and the cheap-first order of its checks. Runs after find_cycle, so the
  // in-place steps end.
  void plan() {
    const std::size_t count = impl_.rules.size();
    std::vector<std::uint8_t> kinds(count, all_kinds);
    std::vector<bool> done(count, false);
    // Narrows by intersection and remembers the answer per node. For {"type": ["string", "null"],
    // "enum": ["a", 1]} the type leaves string and null, the enum leaves string and number, and
    // only string remains. Operations under `default`, such as "anyOf", narrow nothing and are
    // left to the checks, so the set may be too wide but not too narrow.
    auto kinds_of = [&](auto& self, NodeId id) -> std::uint8_t {
      if (done[id]) return kinds[id];
      std::uint8_t k = all_kinds;
      for (const Rule& c : impl_.rules[id].checks) {
        switch (c.op) {
          case Op::false_schema:
            k = 0;
            break;
          case Op::type:
            k &= kinds_of_types(c.type_mask);
            break;
          case Op::enumeration:
          case Op::constant:
            k &= kinds_of_values(c.allowed);
            break;
          case Op::ref:
          case Op::all_of:
            for (const RuleChild& child : c.children) k &= self(self, child.node);
            break;
          default:
            break;
        }
      }
      kinds[id] = k;
      done[id] = true;
      return k;
    };
    // Counted beforehand so that the reserves below are exact and no push_back reallocates.
    std::size_t checks = 0;
    std::size_t children = 0;
    for (const RuleNode& node : impl_.rules) {
      checks += node.checks.size();
      for (const Rule& c : node.checks) children += c.children.size();
    }
    // Reserved whole: checks hold spans into `children`.
    impl_.nodes.resize(count);
    impl_.checks.reserve(checks);
    impl_.children.reserve(children);
    impl_.quick.reserve(checks);
    for (NodeId id = 0; id < count; ++id) {
      Node& node = impl_.nodes[id];
      node.kinds = kinds_of(kinds_of, id);
      node.first_check = static_cast<std::uint32_t>(impl_.checks.size());
      node.check_count = static_cast<std::uint32_t>(impl_.rules[id].checks.size());
      // Equal to first_check, as both arrays grow by the same number of checks per node; only the
      // order within the range differs.
      node.first_quick = static_cast<std::uint32_t>(impl_.quick.size());
      for (const Rule& rule : impl_.rules[id].checks) {
        Check c;
        c.op = rule.op;
        c.type_mask = rule.type_mask;
        c.by_member = rule.by_member;
        c.count = rule.count;
        // Points into impl_.rules, which has reached its final size by now.
        c.rule = &rule;
        const std::size_t first_child = impl_.children.size();
        for (const RuleChild& child : rule.children) impl_.children.push_back(Child{child.node, child.loc});
        // Valid only while impl_.children stays where it is, which the reserve above guarantees. A
        // rule without children gets an empty span.
        c.children = std::span<const Child>(impl_.children.data() + first_child, rule.children.size());
        impl_.checks.push_back(c);
      }
      // Appends this node's checks, the last ones added, and sorts just that stretch. The stable
      // sort keeps schema order within a rank: "properties", "pattern", "required" becomes
      // "required", "pattern", "properties".
      impl_.quick.insert(impl_.quick.end(), impl_.checks.begin() + node.first_check, impl_.checks.end());
      std::stable_sort(impl_.quick.begin() + node.first_quick, impl_.quick.end(),
                       [](const Check& a, const Check& b) { return quick_rank(a.op) < quick_rank(b.op); });
    }
  }

  Validator::Impl& impl_;
  const CompileOptions& options_;
  // Complete before the first schema is compiled, so a name missing here is truly unresolvable.
  std::unordered_map<std::string, NodeId> def_ids_;
  std::unordered_map<std::string, detail::EcmaRegex> regexes_;
};

// One step of the instance location.
struct InstanceStep {
  // A view of a member name, held by the instance or by the rule, both of which outlive the walk.
  // It is used only when `is_index` is false; otherwise `index` counts.
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// Walks one value through the compiled checks. eval runs a node's checks, apply decides one check,
// and the descend functions go back to eval for a subschema. The `collect` flag is handed down
// through these calls and decides whether failures are recorded and locations kept.
class Evaluator {
 public:
  // `out` may be null as long as eval is called without `collect`, since only report writes to it.
  Evaluator(const Validator::Impl& impl, std::vector<Finding>* out) : impl_(impl), out_(out) {}

  // Validates `v` against node `id`. With `collect`, every finding is
  // recorded; without, the first failure returns false at once.
  bool eval(NodeId id, const json::Value& v, bool collect) {
    const Node& node = impl_.nodes[id];
    if (!collect) {
      // Nothing is recorded, so only the answer counts: checks in any order,
      // and a kind the node cannot accept fails at once.
      if ((node.kinds & kind_bit(v.kind())) == 0) return false;
      const Check* quick = impl_.quick.data() + node.first_quick;
      for (std::uint32_t i = 0; i < node.check_count; ++i) {
        if (!apply(quick[i], v, false)) return false;
      }
      return true;
    }
    // Goes on after a failure, so one value can yield several findings. The node's kinds are not
    // consulted here: a mismatch has to be reported by the check that causes it.
    bool ok = true;
    for (std::uint32_t i = 0; i < node.check_count; ++i) {
      const Check& c = impl_.checks[node.first_check + i];
      if (!apply(c, v, collect)) {
        ok = false;
        if (!collect) return false;
      }
    }
    return ok;
  }

 private:
  // Builds both locations from the stacks only now, so passing checks cost no string work. For a
  // wrong type at item 2 of member "a/b", the instance location is "/a~1b/2" and the keyword
  // location "/properties/a~1b/items/type". The steps in keyword_ are escaped already; instance
  // keys are escaped here.
  void report(const Check& c, Finding f) {
    for (const auto& step : instance_) {
      f.instance_location += '/';
      f.instance_location += step.is_index ? std::to_string(step.index) : escape_pointer_segment(step.key);
    }
    for (const auto& k : keyword_) f.keyword_location += k;
    f.keyword_location += c.rule->loc;
    f.keyword = c.rule->keyword;
    out_->push_back(std::move(f));
  }

  // Always returns false, so that `condition || fail(c, collect)` both records and answers.
  bool fail(const Check& c, bool collect, Finding f = {}) {
    if (collect) report(c, std::move(f));
    return false;
  }

  // The location stacks only matter where findings are recorded.
  bool descend(const Child& child, const json::Value& v, bool collect) {
    if (!collect) return eval(child.node, v, false);
    keyword_.push_back(child.loc);
    const bool ok = eval(child.node, v, collect);
    keyword_.pop_back();
    return ok;
  }

  // Adds the member to the instance location and leaves the keyword step to descend. Pushes and
  // pops must stay paired, or later findings would carry the wrong location.
  bool descend_key(const Child& child, std::string_view key, const json::Value& v, bool collect) {
    if (!collect) return eval(child.node, v, false);
    instance_.push_back({key, 0, false});
    const bool ok = descend(child, v, collect);
    instance_.pop_back();
    return ok;
  }

  // Whether `v` passes `child`, recording nothing.
  bool passes(const Child& child, const json::Value& v) { return eval(child.node, v, false); }

  static bool type_matches(std::uint8_t mask, const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::null:
        return (mask & type_null) != 0;
      case json::Kind::boolean:
        return (mask & type_boolean) != 0;
      case json::Kind::object:
        return (mask & type_object) != 0;
      case json::Kind::array:
        return (mask & type_array) != 0;
      case json::Kind::string:
        return (mask & type_string) != 0;
      case json::Kind::number:
        // "number" is tested first, which spares building the canonical form. For "integer" alone
        // the value decides and not its spelling.
        if ((mask & type_number) != 0) return true;
        return (mask & type_integer) != 0 && detail::canonical_is_integer(detail::canonical_number(v.number_text()));
    }
    return false;
  }

  static std::uint64_t code_points(std::string_view s) {
    std::uint64_t n = 0;
    for (char ch : s) {
      // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point. "é"
      // is C3 A9: C3 counts and A9 does not, so its length is 1.
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
  }

  // Operations that concern any value, strings or numbers are settled in this switch; the rest go
  // on by the kind of the value. A keyword made for another kind passes, so "minLength" says
  // nothing about a number.
  bool apply(const Check& c, const json::Value& v, bool collect) {
    switch (c.op) {
      case Op::false_schema:
        return fail(c, collect);
      case Op::ref:
      case Op::all_of: {
        bool ok = true;
        // When collecting, the remaining children still run after a failure. The findings come
        // from the children, and nothing is recorded for "$ref" or "allOf" itself.
        for (const auto& child : c.children) {
          if (!descend(child, v, collect)) {
            ok = false;
            if (!collect) return false;
          }
        }
        return ok;
      }
      case Op::any_of:
        // Branches are tried without recording, so a failure yields one finding for "anyOf" and
        // not the reasons of each branch.
        for (const auto& child : c.children) {
          if (passes(child, v)) return true;
        }
        return fail(c, collect);
      case Op::one_of: {
        int valid = 0;
        for (const auto& child : c.children) {
          // Stops at the second match, as more cannot change the answer. If the first and third of
          // four branches match, the fourth is not tried.
          if (passes(child, v) && ++valid > 1) break;
        }
        return valid == 1 || fail(c, collect);
      }
      case Op::negation:
        return !passes(c.children[0], v) || fail(c, collect);
      case Op::if_then:
        // A condition that does not hold makes the check pass. Its own failures are not recorded,
        // as they are not faults of the instance.
        if (!passes(c.children[0], v)) return true;
        return descend(c.children[1], v, collect);
      case Op::type:
        if (type_matches(c.type_mask, v)) return true;
        {
          Finding f;
          f.expected_types = c.rule->names;
          return fail(c, collect, std::move(f));
        }
      case Op::enumeration:
      case Op::constant:
        // A string's canonical form is its text tagged as a string, so the
        // string values alone decide.
        if (const std::string* s = v.if_string()) return c.rule->allowed_strings.contains(*s) || fail(c, collect);
        return c.rule->allowed.contains(detail::canonical_value(v)) || fail(c, collect);
      case Op::date_time: {
        const std::string* s = v.if_string();
        return !s || detail::is_rfc3339_date_time(*s) || fail(c, collect);
      }
      case Op::min_length: {
        const std::string* s = v.if_string();
        return !s || code_points(*s) >= c.count || fail(c, collect);
      }
      case Op::pattern: {
        const std::string* s = v.if_string();
        return !s || c.rule->regexes[0].search(*s) || fail(c, collect);
      }
      case Op::minimum:
      case Op::maximum: {
        if (!v.is_number()) return true;
        const int cmp = detail::compare_canonical_numbers(detail::canonical_number(v.number_text()), c.rule->number);
        return (c.op == Op::minimum ? cmp >= 0 : cmp <= 0) || fail(c, collect);
      }
      default:
        break;
    }
    // What is left applies to objects or arrays only. Other kinds pass, and so does an object
    // given an array keyword, through the `default` of apply_object, and the reverse.
    if (const json::Object* obj = v.if_object()) return apply_object(c, *obj, collect);
    if (const json::Array* arr = v.if_array()) return apply_array(c, *arr, collect);
    return true;
  }

  bool apply_object(const Check& c, const json::Object& obj, bool collect) {
    bool ok = true;
    switch (c.op) {
      case Op::properties:
        if (c.by_member) return apply_properties_by_member(c, obj, collect);
        for (std::size_t i = 0; i < c.rule->names.size(); ++i) {
          // An absent member passes, since presence is the business of "required".
          const json::Value* member = obj.find(c.rule->names[i]);
          if (member && !descend_key(c.children[i], c.rule->names[i], *member, collect)) {
            ok = false;
            if (!collect) return false;
          }
        }
        return ok;
      case Op::pattern_properties:
        for (const auto& m : obj) {
          // Does not stop at the first matching pattern: a name that matches several must satisfy
          // the schema of each.
          for (std::size_t i = 0; i < c.rule->regexes.size(); ++i) {
            if (c.rule->regexes[i].search(m.key) && !descend_key(c.children[i], m.key, m.value, collect)) {
              ok = false;
              if (!collect) return false;
            }
          }
        }
        return ok;
      case Op::additional_properties:
      case Op::additional_false: {
        std::vector<std::string> unexpected;
        for (const auto& m : obj) {
          // The cheap table lookup goes first and the patterns run only for names it does not
          // know. A member is additional when neither claims it.
          if (c.rule->known_names.contains(m.key)) continue;
          bool matched = false;
          for (const auto& re : c.rule->known_patterns) {
            if (re.search(m.key)) {
              matched = true;
              break;
            }
          }
          if (matched) continue;
          if (c.op == Op::additional_false) {
            if (!collect) return false;
            unexpected.push_back(m.key);
          } else if (!descend_key(c.children[0], m.key, m.value, collect)) {
            ok = false;
            if (!collect) return false;
          }
        }
        // Filled only for additional_false while collecting, so that all surplus keys of an object
        // share one finding. With a schema, the findings come from descend_key.
        if (!unexpected.empty()) {
          Finding f;
          f.unexpected_keys = std::move(unexpected);
          return fail(c, collect, std::move(f));
        }
        return ok;
      }
      case Op::required:
        for (const auto& name : c.rule->names) {
          // Presence alone counts, so a null member satisfies it. Missing names get one finding
          // each, in the order of the list.
          if (obj.contains(name)) continue;
          if (!collect) return false;
          Finding f;
          f.missing_property = name;
          ok = fail(c, collect, std::move(f));
        }
        return ok;
      case Op::property_names:
        // Names are checked in place: their findings sit at the object.
        for (const auto& m : obj) {
          if (!descend(c.children[0], json::Value(m.key), collect)) {
            ok = false;
            if (!collect) return false;
          }
        }
        return ok;
      case Op::min_properties:
        return obj.size() >= c.count || fail(c, collect);
      case Op::max_properties:
        return obj.size() <= c.count || fail(c, collect);
      default:
        return true;
    }
  }

  // "properties" over an object's members: each member's name looked up
  // once, the last of a repeated name winning as in Object::find, then the
  // subschemas applied in schema order.
  bool apply_properties_by_member(const Check& c, const json::Object& obj, bool collect) {
    // Takes a stretch of its own on top of members_, with null for absent names. An object with 5
    // names at base 0 uses entries 0 to 4, and a nested one starts at 5. Sharing one vector saves
    // an allocation per object.
    const std::size_t base = members_.size();
    members_.resize(base + c.rule->names.size(), nullptr);
    for (const auto& m : obj) {
      if (const auto i = c.rule->name_index.find(m.key); i >= 0)
        members_[base + static_cast<std::size_t>(i)] = &m.value;
    }
    bool ok = true;
    for (std::size_t i = 0; i < c.rule->names.size(); ++i) {
      // Read through the index each time: nested checks grow the stack.
      const json::Value* member = members_[base + i];
      if (member && !descend_key(c.children[i], c.rule->names[i], *member, collect)) {
        ok = false;
        // Leaves the loop instead of returning, because the resize below must run to give the
        // stretch back; the caller's own stretch lies beneath it.
        if (!collect) break;
      }
    }
    members_.resize(base);
    return ok;
  }

  bool apply_array(const Check& c, const json::Array& arr, bool collect) {
    switch (c.op) {
      case Op::items: {
        bool ok = true;
        // The fast path calls eval directly, with no index to track.
        if (!collect) {
          for (const auto& item : arr) {
            if (!eval(c.children[0].node, item, false)) return false;
          }
          return true;
        }
        for (std::size_t i = 0; i < arr.size(); ++i) {
          // The index step has to be on the stack before descend, since report reads the stack at
          // the moment of failure.
          instance_.push_back({{}, i, true});
          const bool item_ok = descend(c.children[0], arr[i], collect);
          instance_.pop_back();
          if (!item_ok) {
            ok = false;
            if (!collect) return false;
          }
        }
        return ok;
      }
      case Op::min_items:
        return arr.size() >= c.count || fail(c, collect);
      case Op::max_items:
        return arr.size() <= c.count || fail(c, collect);
      case Op::unique_items: {
        // Canonical texts stand in for the values, so equality is a set lookup and not a
        // comparison of each pair. In [1, "1", 1] the first two differ by their tags and the third
        // repeats the first. The check stops there, with one finding however many repeats follow.
        std::unordered_set<std::string> seen;
        seen.reserve(arr.size());
        for (const auto& item : arr) {
          if (!seen.insert(detail::canonical_value(item)).second) return fail(c, collect);
        }
        return true;
      }
      default:
        return true;
    }
  }

  const Validator::Impl& impl_;
  std::vector<Finding>* out_;
  std::vector<InstanceStep> instance_;
  std::vector<std::string_view> keyword_;
  std::vector<const json::Value*> members_;  // apply_properties_by_member's lookups, a stack
};

}  // namespace schema_impl

// The compiler works on the Impl in place, and root and definitions are added once it has
// succeeded. On an error the half-built Impl is dropped with the shared pointer, so a Validator is
// made only from a complete one.
std::expected<Validator, CompileError> Validator::compile(const json::Value& schema, const CompileOptions& options) {
  auto impl = std::make_shared<Impl>();
  schema_impl::Compiler compiler(*impl, options);
  auto root = compiler.compile_root(schema);
  if (!root) return std::unexpected(root.error());
  impl->root = *root;
  impl->definitions.insert(compiler.definitions().begin(), compiler.definitions().end());
  return Validator(std::move(impl));
}

std::vector<Finding> Validator::validate(const json::Value& instance) const {
  // Most instances are valid: the yes/no walk (no locations kept, cheap
  // checks first, early exit) settles those; only a failing instance is
  // walked again for its findings.
  if (is_valid(instance)) return {};
  std::vector<Finding> findings;
  // Each walk gets an Evaluator of its own, so the location stacks start empty and belong to this
  // call alone.
  schema_impl::Evaluator(*impl_, &findings).eval(impl_->root, instance, true);
  return findings;
}

std::optional<std::vector<Finding>> Validator::validate_definition(std::string_view name,
                                                                   const json::Value& instance) const {
  const auto found = impl_->definitions.find(name);
  // None means that the schema has no such definition, which is different from an empty list: that
  // one says the instance is valid.
  if (found == impl_->definitions.end()) return std::nullopt;
  std::vector<Finding> findings;
  if (schema_impl::Evaluator(*impl_, nullptr).eval(found->second, instance, false)) return findings;
  schema_impl::Evaluator(*impl_, &findings).eval(found->second, instance, true);
  return findings;
}

bool Validator::is_valid(const json::Value& instance) const {
  return schema_impl::Evaluator(*impl_, nullptr).eval(impl_->root, instance, false);
}

}  // namespace platform::json_schema
