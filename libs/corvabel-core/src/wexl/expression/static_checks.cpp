// Static checks of templates (roots, evaluation where roots are known, map
// keys) and the renaming of expression roots.

#include <string>
#include <utility>

#include "corvabel/core/wexl/expression.hpp"

namespace corvabel::core::wexl::expression {

using value::Kind;
using value::Value;

namespace static_detail {

// Needs the hyphen: "x-" and "x-note" qualify, a bare "x" doesn't.
bool is_extension_entry(std::string_view key) noexcept { return key.size() >= 2 && key.starts_with("x-"); }

// Just a record list hands a shape down, making its elements records; elements under any other
// shape are plain.
Shape element_shape(Shape shape) noexcept { return shape == Shape::record_list ? Shape::record : Shape::plain; }

// A digit may follow but not lead: "a1" passes, "1a" and empty text fail.
bool is_ascii_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace static_detail

using namespace static_detail;

// Walks the value depth first and hands the visitor each string that may hold an expression, map
// keys included. The first failure ends the walk and is returned unchanged. The shape decides
// which keys are text to visit and which entries are left out.
std::expected<void, Diagnostic> visit_expressions(const Value& input, Shape shape, const TemplateVisitor& visitor) {
  switch (input.kind()) {
    case Kind::string:
      return visitor(*input.if_string());
    case Kind::list:
      for (const Value& element : *input.if_list()) {
        if (auto visited = visit_expressions(element, element_shape(shape), visitor); !visited) return visited;
      }
      return {};
    case Kind::map:
      for (const auto& [key, entry] : *input.if_map()) {
        // Extension entries are passed over whole, key and content, but just directly inside a
        // record; in a plain map "x-note" is visited like any other key.
        if (shape == Shape::record && is_extension_entry(key)) continue;
        if (shape != Shape::literal_keys) {
          if (auto visited = visitor(key); !visited) return visited;
        }
        // The shape follows the key as written, with no expression in it resolved.
        const Shape child = shape == Shape::record ? field_shape(key) : Shape::plain;
        if (auto visited = visit_expressions(entry, child, visitor); !visited) return visited;
      }
      return {};
    default:
      return {};
  }
}

std::expected<RootSet, Diagnostic> roots_with_shape(const Value& input, Shape shape) {
  RootSet roots;
  auto visited = visit_expressions(input, shape, [&roots](std::string_view text) -> std::expected<void, Diagnostic> {
    if (!may_hold_expression(text)) return {};
    auto tokens = scan(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    for (Token& token : *tokens) {
      // The tokens are local to this call, so the root can be moved out of them.
      if (auto* expression = std::get_if<Expression>(&token)) roots.insert(std::move(expression->root));
    }
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return roots;
}

// Treats the input as plain, so no map entry is skipped as an extension and every map key is
// scanned.
std::expected<RootSet, Diagnostic> expression_roots(const Value& input) {
  return roots_with_shape(input, Shape::plain);
}

std::expected<RootSet, Diagnostic> field_expression_roots(std::string_view field, const Value& input) {
  // Structural fields report no roots at all, which matches rename_field_root leaving them
  // untouched.
  if (structural_field(field)) return RootSet{};
  return roots_with_shape(input, field_shape(field));
}

std::expected<void, Diagnostic> validate_static_with_shape(const Value& input, Shape shape, const Roots& roots,
                                                           const RootSet* deferred) {
  return visit_expressions(input, shape, [&](std::string_view text) -> std::expected<void, Diagnostic> {
    if (!may_hold_expression(text)) return {};
    auto tokens = scan(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    for (const Token& token : *tokens) {
      const auto* expression = std::get_if<Expression>(&token);
      // An expression whose root is deferred isn't evaluated, as its value isn't known yet. With a
      // null set nothing is deferred and each expression must evaluate against roots.
      if (expression == nullptr || (deferred != nullptr && deferred->contains(expression->root))) continue;
      // Just success matters here; the value reached is dropped.
      if (auto reached = evaluate(*expression, roots); !reached) return std::unexpected(std::move(reached.error()));
    }
    return {};
  });
}

std::expected<void, Diagnostic> validate_static_expressions(const Value& input, const Roots& roots,
                                                            const RootSet* deferred) {
  return validate_static_with_shape(input, Shape::plain, roots, deferred);
}

// Resolves map keys at every level it descends to and refuses two that end up equal. If one key's
// expression resolves to "id" and another key is plainly "id", the second to arrive fails. Strings
// and other scalars pass, since expressions in values are the concern of
// validate_static_with_shape.
std::expected<void, Diagnostic> validate_static_map_keys(const Value& input, const Roots& roots,
                                                         const RootSet* deferred, Shape shape) {
  if (const value::List* list = input.if_list()) {
    for (const Value& element : *list) {
      if (auto checked = validate_static_map_keys(element, roots, deferred, element_shape(shape)); !checked) {
        return checked;
      }
    }
    return {};
  }
  const value::Map* map = input.if_map();
  if (map == nullptr) return {};
  RootSet seen;
  for (const auto& [key, entry] : *map) {
    if (shape == Shape::record && is_extension_entry(key)) {
      // Recorded unresolved, so that a later key resolving to the same text clashes with it. Its
      // content isn't checked.
      seen.insert(key);
      continue;
    }
    // Literal keys are distinct already, being keys of one map, so just their entries need
    // checking.
    if (shape == Shape::literal_keys) {
      if (auto checked = validate_static_map_keys(entry, roots, deferred, Shape::plain); !checked) return checked;
      continue;
    }
    bool key_deferred = false;
    // A key without "$" holds no expression: it reads as itself.
    if (may_hold_expression(key)) {
      auto tokens = scan(key);
      if (!tokens) return std::unexpected(std::move(tokens.error()));
      for (const Token& token : *tokens) {
        const auto* expression = std::get_if<Expression>(&token);
        if (expression != nullptr && deferred != nullptr && deferred->contains(expression->root)) key_deferred = true;
      }
    }
    if (key_deferred) {
      // The field name isn't known yet, so neither is the shape of its entry, and the entry is
      // left unchecked. In the other maps reaching this point entries are plain whatever the key,
      // so they can be checked now.
      if (shape == Shape::record) continue;
      if (auto checked = validate_static_map_keys(entry, roots, deferred, Shape::plain); !checked) return checked;
      continue;
    }
    auto resolved = resolve_string_with_roots(key, roots, nullptr);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const std::string* text = resolved->if_string();
    // Resolving yields a value of whatever kind the expression reaches, and a number or list can't
    // serve as a key.
    if (text == nullptr) return std::unexpected(Diagnostic(codes::type_mismatch, "A map key must resolve to a string"));
    if (!seen.insert(*text).second) {
      return std::unexpected(Diagnostic(codes::schema, "Two map keys resolve to the same key"));
    }
    // The resolved key picks the shape, so a computed field name is treated like the same name
    // written out.
    const Shape child = shape == Shape::record ? field_shape(*text) : Shape::plain;
    if (auto checked = validate_static_map_keys(entry, roots, deferred, child); !checked) return checked;
  }
  return {};
}

std::expected<std::string, Diagnostic> rename_string(std::string_view text, std::string_view old_root,
                                                     std::string_view new_root) {
  auto tokens = scan(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::string out(text);
  // From the last expression to the first, so earlier spans stay valid.
  for (auto token = tokens->rbegin(); token != tokens->rend(); ++token) {
    const auto* expression = std::get_if<Expression>(&*token);
    if (expression == nullptr || expression->root != old_root) continue;
    // The end of a span is exclusive: one from 2 to 5 replaces the three characters at 2, 3 and 4.
    // The rest of the text stays byte for byte.
    out.replace(expression->root_span.start, expression->root_span.end - expression->root_span.start, new_root);
  }
  return out;
}

// Follows the same shapes as visit_expressions, so the strings it rewrites are those in which the
// roots were found. The two must change together.
std::expected<void, Diagnostic> rename_value(Value& input, std::string_view old_root, std::string_view new_root,
                                             Shape shape) {
  switch (input.kind()) {
    case Kind::string: {
      auto renamed = rename_string(*input.if_string(), old_root, new_root);
      if (!renamed) return std::unexpected(std::move(renamed.error()));
      input = Value::string(std::move(*renamed));
      return {};
    }
    case Kind::list:
      // Elements change in place, so a failure partway leaves the earlier ones renamed;
      // rename_field_root shields its caller by working on a copy.
      for (Value& element : *input.if_list()) {
        if (auto renamed = rename_value(element, old_root, new_root, element_shape(shape)); !renamed) return renamed;
      }
      return {};
    case Kind::map: {
      // Built aside so that a failure leaves the map as it was.
      value::Map out;
      for (const auto& [key, entry] : *input.if_map()) {
        if (shape == Shape::record && is_extension_entry(key)) {
          // A key renamed earlier in the loop may already have taken this spelling.
          if (!out.emplace(key, entry).second) {
            return std::unexpected(Diagnostic(codes::schema, "Renaming would create duplicate map keys"));
          }
          continue;
        }
        Value renamed_entry = entry;
        const Shape child = shape == Shape::record ? field_shape(key) : Shape::plain;
        if (auto renamed = rename_value(renamed_entry, old_root, new_root, child); !renamed) return renamed;
        std::string renamed_key = key;
        // Literal keys keep their text even if it looks like an expression; their entries are
        // still renamed.
        if (shape != Shape::literal_keys) {
          auto renamed = rename_string(key, old_root, new_root);
          if (!renamed) return std::unexpected(std::move(renamed.error()));
          renamed_key = std::move(*renamed);
        }
        // Two keys that differ just in using the old and the new root become equal once renamed.
        // Refusing keeps one entry from silently displacing the other.
        if (!out.emplace(std::move(renamed_key), std::move(renamed_entry)).second) {
          return std::unexpected(Diagnostic(codes::schema, "Renaming would create duplicate map keys"));
        }
      }
      *input.if_map() = std::move(out);
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, Diagnostic> rename_field_root(std::string_view field, Value& input, std::string_view old_root,
                                                  std::string_view new_root) {
  if (structural_field(field)) return {};
  // Tested before looking for the old root, so a bad new root fails even on a field with nothing
  // to rename. Structural fields have already returned by then.
  if (!is_ascii_identifier(new_root)) {
    return std::unexpected(Diagnostic(codes::syntax, "An expression root must be an ASCII identifier"));
  }
  // All changes go to a copy that replaces the input at the end, so a failure at any depth leaves
  // the field as it was.
  Value copy = input;
  if (auto renamed = rename_value(copy, old_root, new_root, field_shape(field)); !renamed) return renamed;
  input = std::move(copy);
  return {};
}

}  // namespace corvabel::core::wexl::expression
