#pragma once

// Template expressions in request-document strings:
//
//   "${orders.items[0].id}"          a root, then map keys and list indexes
//   "${cast(limit, 'integer')}"      the same with a cast ('string',
//                                    'integer', 'number', 'boolean')
//   "$$"                             one literal "$"
//
// A string that is exactly one expression resolves to the value reached,
// of its own kind; any other string renders each value into text. Roots
// are the names expressions start from (run inputs, variables, results of
// earlier operations); deferred roots are names whose values come later,
// whose expressions are left as written.
//
// Every function is pure: it builds new values, except the renamings,
// which change only the value handed to them. Failures are one Diagnostic
// with a code and a message; callers add the field and the operation
// (resolve_fields adds the field itself).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::expression {

// Root name -> value, compared byte for byte.
using Roots = value::Map;
// Root names in byte order, each once.
using RootSet = std::set<std::string, std::less<>>;

struct KeySelector {
  std::string key;
  friend bool operator==(const KeySelector&, const KeySelector&) = default;
};
// Absent when the written digits exceed the unsigned 64-bit range: such an
// index never resolves.
struct IndexSelector {
  std::optional<std::uint64_t> index;
  friend bool operator==(const IndexSelector&, const IndexSelector&) = default;
};
using Selector = std::variant<KeySelector, IndexSelector>;

enum class CastTarget : std::uint8_t { string, integer, number, boolean };

// Byte offsets [start, end) of the root name within the scanned text.
struct RootSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const RootSpan&, const RootSpan&) = default;
};

struct Expression {
  std::string root;
  std::vector<Selector> selectors;
  std::optional<CastTarget> cast;
  RootSpan root_span;  // for a cast, the root inside the parentheses
  friend bool operator==(const Expression&, const Expression&) = default;
};

// Literal text with every "$$" already turned into "$".
struct Literal {
  std::string text;
  friend bool operator==(const Literal&, const Literal&) = default;
};
using Token = std::variant<Literal, Expression>;

// How the keys of a map inside an operation field are treated:
//  plain         every key is a template; children plain;
//  record        an "x-" key (two or more characters) keeps key and value
//                as written; other keys are templates and their values
//                take field_shape(key); list elements plain;
//  record_list   keys as plain; list elements record, map values plain;
//  literal_keys  keys are never templates; values plain.
enum class Shape : std::uint8_t { plain, record, record_list, literal_keys };

// The shape of the value under an operation field or record key of this
// name (exact match; every other name gives plain).
[[nodiscard]] Shape field_shape(std::string_view name) noexcept;

// "name", "dependsOn", "enabled", "onError", "timeoutMs" and every "x-"
// name: never resolved and never searched for expressions.
[[nodiscard]] bool structural_field(std::string_view name) noexcept;

// ---- Scanning, evaluation, resolution ---------------------------------------

// The tokens of a template text in order, or WEXL_SYNTAX with one of
// "Unclosed expression", "An expression must begin with a reference root",
// "A map selector requires a key", "A list selector requires a nonnegative
// integer index", "A cast requires a path and a quoted target",
// "Unsupported or malformed cast target", "Unsupported expression syntax".
[[nodiscard]] std::expected<std::vector<Token>, Diagnostic> scan(std::string_view text);

// False when `text` has no "$": then scan gives at most one literal, the
// text itself, and cannot fail, so callers may skip it.
[[nodiscard]] inline bool may_hold_expression(std::string_view text) noexcept {
  return text.find('$') != std::string_view::npos;
}

// The value one expression reaches from the roots, cast when it asks;
// WEXL_UNRESOLVED_TEMPLATE "Expression reference is unavailable: ${path}: why" or
// WEXL_TYPE_MISMATCH "The referenced value cannot be converted to the requested type".
[[nodiscard]] std::expected<value::Value, Diagnostic> evaluate(const Expression& expression, const Roots& roots);

// The correctly rounded double of a decimal number text when it is finite
// (a number too small for a double gives a zero of its sign); else absent.
[[nodiscard]] std::optional<double> finite_float(std::string_view text);

// For a cast to 'number' whose text or decimal holds more digits than the
// double it gives: that double's shortest text (the cast keeps the double).
// Nothing for any other expression, or when the roots do not reach a value.
[[nodiscard]] std::optional<std::string> number_cast_rounding(const Expression& expression, const Roots& roots);

// One template text: a string exactly one expression keeps its value's
// kind; otherwise a string with the values rendered in. With any deferred
// root among the expressions (the others still evaluated first), the text
// comes back as written.
[[nodiscard]] std::expected<value::Value, Diagnostic> resolve_string_with_roots(std::string_view text,
                                                                                const Roots& roots,
                                                                                const RootSet* deferred = nullptr);

// A new value with every template of strings, list elements and map keys
// and values resolved as `shape` directs; other kinds ("nativeMap"
// included) are copied unresolved.
[[nodiscard]] std::expected<value::Value, Diagnostic> resolve_value_with_roots(const value::Value& input,
                                                                               const Roots& roots, Shape shape,
                                                                               const RootSet* deferred = nullptr);

// resolve_value_with_roots with Shape::plain and no deferred roots.
[[nodiscard]] std::expected<value::Value, Diagnostic> resolve(const value::Value& input, const Roots& roots);

// Every field in name order, structural fields copied, the others resolved
// with their field shape; a failure carries the field's name.
[[nodiscard]] std::expected<value::Map, Diagnostic> resolve_fields(const value::Map& fields, const Roots& roots);

// ---- Static checks and root renaming -----------------------------------------

// Called with every template text of a value; a failure stops the walk.
using TemplateVisitor = std::function<std::expected<void, Diagnostic>(std::string_view text)>;

// Hands every text that is a template to `visitor`, in value order: strings,
// list elements, map keys where `shape` makes them templates, map values.
[[nodiscard]] std::expected<void, Diagnostic> visit_expressions(const value::Value& input, Shape shape,
                                                                const TemplateVisitor& visitor);

// The roots the templates of a value use.
[[nodiscard]] std::expected<RootSet, Diagnostic> roots_with_shape(const value::Value& input, Shape shape);
[[nodiscard]] std::expected<RootSet, Diagnostic> expression_roots(const value::Value& input);
// Empty for a structural field; otherwise with the field's shape.
[[nodiscard]] std::expected<RootSet, Diagnostic> field_expression_roots(std::string_view field,
                                                                        const value::Value& input);

// Every template scans, and every expression whose root is not deferred
// evaluates (values discarded).
[[nodiscard]] std::expected<void, Diagnostic> validate_static_with_shape(const value::Value& input, Shape shape,
                                                                         const Roots& roots,
                                                                         const RootSet* deferred = nullptr);
[[nodiscard]] std::expected<void, Diagnostic> validate_static_expressions(const value::Value& input, const Roots& roots,
                                                                          const RootSet* deferred = nullptr);

// Map keys that are templates and whose roots are all known resolve to
// distinct strings ("A map key must resolve to a string", "Two map keys
// resolve to the same key").
[[nodiscard]] std::expected<void, Diagnostic> validate_static_map_keys(const value::Value& input, const Roots& roots,
                                                                       const RootSet* deferred, Shape shape);

// The text with the root of every expression rooted at `old_root` replaced
// by `new_root`; escapes, literals, selectors and casts stay as written.
[[nodiscard]] std::expected<std::string, Diagnostic> rename_string(std::string_view text, std::string_view old_root,
                                                                   std::string_view new_root);

// Renames in place. A map whose keys would collide fails WEXL_SCHEMA
// "Renaming would create duplicate map keys" and is left as it was;
// elements of a list rewritten before a failure stay rewritten.
[[nodiscard]] std::expected<void, Diagnostic> rename_value(value::Value& input, std::string_view old_root,
                                                           std::string_view new_root, Shape shape);

// Renames in one operation field, all or nothing; structural fields are
// left alone. A new root that is not an ASCII identifier fails WEXL_SYNTAX
// "An expression root must be an ASCII identifier".
[[nodiscard]] std::expected<void, Diagnostic> rename_field_root(std::string_view field, value::Value& input,
                                                                std::string_view old_root, std::string_view new_root);

}  // namespace corvabel::core::wexl::expression
