// The template language: scanning, evaluation with casts, rendering and
// resolution of values and field maps.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <platform/base/base64.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/number.hpp>

#include "../value/double_range.hpp"
#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::expression {

using value::Kind;
using value::Value;

namespace template_detail {

Diagnostic syntax_error(std::string_view message) { return Diagnostic(codes::syntax, message); }

// A path or name of the document as a message quotes it: cut to a
// readable length, as every refusal cuts what it names, so that a reference
// of megabytes gives a diagnostic of a line.
std::string named(std::string_view text) { return platform::base::echo_text(text); }

// The fixed text first, then the reference as written and why it is not
// there, so that a reader sees which of a field's references failed. The
// reason quotes its names through named().
Diagnostic unavailable(std::string_view reference, std::string_view reason) {
  // With reference "a.b" and reason "a is not a map" the message reads "Expression reference is
  // unavailable: ${a.b}: a is not a map".
  std::string message = "Expression reference is unavailable: ${";
  message.append(named(reference)).append("}: ").append(reason);
  return Diagnostic("WEXL_UNRESOLVED_TEMPLATE", message);
}

Diagnostic not_convertible() {
  return Diagnostic(codes::type_mismatch, "The referenced value cannot be converted to the requested type");
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// A path "root(.key|[index])*"; `offset` is where `path` starts in the scanned text.
std::expected<Expression, Diagnostic> parse_path(std::string_view path, std::size_t offset) {
  // The first character may not be a digit, though later ones may: "a1" is a root, "1a" is
  // refused. Leading blanks are refused here too, because the path is not trimmed.
  if (path.empty() || !(is_ascii_letter(path[0]) || path[0] == '_')) {
    return std::unexpected(syntax_error("An expression must begin with a reference root"));
  }
  std::size_t i = 1;
  while (i < path.size() && is_identifier_char(path[i])) ++i;
  Expression expression;
  expression.root = std::string(path.substr(0, i));
  // The span is half open and counts from the start of the scanned text, not of the path. In
  // "${cast(a,'string')}" the body starts at 2 and the path at 7, so the root spans 7 to 8.
  expression.root_span = RootSpan{offset, offset + i};
  while (i < path.size()) {
    if (path[i] == '.') {
      // Stepping over the dot first makes start the key's first character. If i has not moved past
      // start, the key is empty, as in "a..b" or "a.".
      const std::size_t start = ++i;
      while (i < path.size() && path[i] != '.' && path[i] != '[' && path[i] != ']') ++i;
      if (i == start) return std::unexpected(syntax_error("A map selector requires a key"));
      // A key may hold anything but '.', '[' and ']', including blanks, dashes and commas:
      // "a.my-key" selects "my-key". There is no quoting, so a map key that contains one of those
      // three characters cannot be written in a path.
      expression.selectors.emplace_back(KeySelector{std::string(path.substr(start, i - start))});
    } else if (path[i] == '[') {
      const std::size_t start = ++i;
      while (i < path.size() && is_ascii_digit(path[i])) ++i;
      // The end-of-text test must come before path[i] is read. It refuses "a[]", "a[1" and "a[-1]"
      // alike.
      if (i == start || i == path.size() || path[i] != ']') {
        return std::unexpected(syntax_error("A list selector requires a nonnegative integer index"));
      }
      std::uint64_t index = 0;
      const auto [end, error] = std::from_chars(path.data() + start, path.data() + i, index);
      (void)end;
      // Digits too large for 64 bits are still valid syntax. They become an empty index, which
      // evaluate() reports as out of range for the list, so the failure is an unavailable
      // reference and not a syntax error.
      expression.selectors.emplace_back(
          IndexSelector{error == std::errc() ? std::optional<std::uint64_t>(index) : std::nullopt});
      ++i;
    } else {
      return std::unexpected(syntax_error("Unsupported expression syntax"));
    }
  }
  return expression;
}

// The body between "${" and "}"; `offset` is where the body starts.
std::expected<Expression, Diagnostic> parse_body(std::string_view body, std::size_t offset) {
  constexpr std::string_view cast_open = "cast(";
  // A body that opens with "cast(" but does not end in ")" is read as a plain path. Its root is
  // then "cast" and the "(" after it is refused as unsupported syntax.
  if (body.size() >= 5 && body.starts_with(cast_open) && body.ends_with(')')) {
    const std::string_view inner = body.substr(cast_open.size(), body.size() - cast_open.size() - 1);
    // The last comma separates path and target because a key may itself contain commas:
    // "cast(a.b,c,'string')" casts the path "a.b,c".
    const std::size_t comma = inner.rfind(',');
    if (comma == std::string_view::npos) {
      return std::unexpected(syntax_error("A cast requires a path and a quoted target"));
    }
    // Blanks are dropped only between the comma and the target. A blank after the closing quote
    // makes the target unknown, and a blank before the comma stays part of the path.
    std::string_view target = inner.substr(comma + 1);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    CastTarget cast;
    if (target == "'string'") {
      cast = CastTarget::string;
    } else if (target == "'integer'") {
      cast = CastTarget::integer;
    } else if (target == "'number'") {
      cast = CastTarget::number;
    } else if (target == "'boolean'") {
      cast = CastTarget::boolean;
    } else {
      return std::unexpected(syntax_error("Unsupported or malformed cast target"));
    }
    // The offset moves past "cast(" so that root_span still points into the scanned text. The cast
    // is attached only if the path parsed; otherwise the path's own error is returned.
    auto expression = parse_path(inner.substr(0, comma), offset + cast_open.size());
    if (expression) expression->cast = cast;
    return expression;
  }
  return parse_path(body, offset);
}

// "-"? ("0" | [1-9][0-9]*) within the signed 64-bit range.
std::optional<std::int64_t> strict_integer_text(std::string_view text) {
  // The sign is removed for the digit checks only; the conversion below gets the full text. A lone
  // "-" leaves no digits and "+5" fails on its plus sign.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // Leading zeros are refused, so "007" is no integer here while "0" is.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  auto number = platform::json::to_int64(text);
  if (!number) return std::nullopt;
  return *number;
}

// A finite float inside [-2^63, 2^63) with no fraction, as its integer. The
// range test comes first: converting anything outside is undefined.
std::optional<std::int64_t> exact_float_integer(double number) {
  constexpr double two_63 = 9223372036854775808.0;
  // The upper bound is exclusive because the largest signed 64-bit integer, 2^63 - 1, has no exact
  // double: the nearest one is 2^63, which would not fit. 3.0 passes as 3, while 2.5 fails the
  // trunc test.
  if (!std::isfinite(number) || number < -two_63 || number >= two_63 || std::trunc(number) != number) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

// The outer switch picks the target and the inner one the kind of the value. A conversion that
// works returns at once; a break means the value does not fit, and control then reaches the single
// refusal at the end. Kinds without a case, such as lists and maps, are refused for all four
// targets.
std::expected<Value, Diagnostic> cast_value(const Value& reached, CastTarget target) {
  switch (target) {
    case CastTarget::string:
      switch (reached.kind()) {
        case Kind::integer:
          return Value::string(std::to_string(*reached.if_integer()));
        case Kind::floating:
          if (!std::isfinite(*reached.if_float())) break;
          return Value::string(value::plain_decimal_text(*reached.if_float()));
        case Kind::decimal:
          if (!value::decimal_parts(*reached.if_decimal())) break;
          // The decimal keeps its own spelling once decimal_parts() accepts it; it does not go
          // through a double, which could lose digits.
          return Value::string(*reached.if_decimal());
        case Kind::string:
          return reached;
        case Kind::boolean:
          return Value::string(*reached.if_bool() ? "true" : "false");
        default:
          break;
      }
      break;
    case CastTarget::integer:
      switch (reached.kind()) {
        case Kind::integer:
          return reached;
        case Kind::floating:
          if (auto number = exact_float_integer(*reached.if_float())) return Value::integer(*number);
          break;
        case Kind::decimal:
          if (auto number = value::decimal_to_integer(*reached.if_decimal())) return Value::integer(*number);
          break;
        case Kind::string:
          // Text must be written as an integer to become one: "12" gives 12, but "12.0" is refused
          // although the float 12.0 would be accepted.
          if (auto number = strict_integer_text(*reached.if_string())) return Value::integer(*number);
          break;
        default:
          break;
      }
      break;
    case CastTarget::number:
      switch (reached.kind()) {
        case Kind::integer:
          return reached;
        case Kind::floating:
          if (std::isfinite(*reached.if_float())) return reached;
          break;
        case Kind::decimal: {
          const std::string& text = *reached.if_decimal();
          if (!value::decimal_parts(text)) break;
          // The integer is tried before the float because a double holds integers exactly only up
          // to 2^53. A decimal of 9007199254740993 that went straight to a double would come out
          // as 9007199254740992.
          if (auto number = value::decimal_to_integer(text)) return Value::integer(*number);
          if (auto number = finite_float(text)) return Value::floating(*number);
          break;
        }
        case Kind::string: {
          const std::string& text = *reached.if_string();
          // The JSON number grammar is checked first, so forms such as "+1" or ".5" are refused
          // for strings. Then "12" becomes an integer, while "1.5" and "1e3" fail
          // strict_integer_text() and become floats.
          if (!platform::json::is_json_number(text)) break;
          if (auto number = strict_integer_text(text)) return Value::integer(*number);
          if (auto number = finite_float(text)) return Value::floating(*number);
          break;
        }
        default:
          break;
      }
      break;
    case CastTarget::boolean:
      switch (reached.kind()) {
        case Kind::string:
          // The match is exact and case-sensitive: "True", "1" and the empty text are refused.
          // Numbers have no case here, so the integer 1 does not become true.
          if (*reached.if_string() == "true") return Value::boolean(true);
          if (*reached.if_string() == "false") return Value::boolean(false);
          break;
        case Kind::boolean:
          return reached;
        default:
          break;
      }
      break;
  }
  return std::unexpected(not_convertible());
}

// Appends the text of one value inside a template text.
std::expected<void, Diagnostic> render_into(const Value& value, std::string& out) {
  // A string goes in raw, without the quotes and escapes that JSON would add. Binary data is
  // written as base64, and the remaining kinds are left to write_json(), whose error is passed on.
  if (const std::string* text = value.if_string()) {
    out += *text;
    return {};
  }
  if (const value::Bytes* bytes = value.if_binary()) {
    out += platform::base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return {};
  }
  return value::write_json(value, out);
}

// The bare prefix "x-" already counts as an extension key.
bool is_extension_key(std::string_view key) noexcept { return key.size() >= 2 && key.starts_with("x-"); }

bool is_deferred(const RootSet* deferred, std::string_view root) {
  return deferred != nullptr && deferred->contains(root);
}

}  // namespace template_detail

using namespace template_detail;

// Tells resolve_value_with_roots() how to treat the map or list stored under a field name. A
// record keeps its extension entries verbatim and has its own fields looked up here again, a
// record_list applies that to each element, and literal_keys leaves the map's keys unresolved.
// Names match exactly, and an unlisted name is plain.
Shape field_shape(std::string_view name) noexcept {
  static constexpr std::string_view records[] = {"guard",      "source",     "target",       "sortKey",
                                                 "timeToLive", "projection", "partitionKey", "provisionedThroughput"};
  static constexpr std::string_view record_lists[] = {"gets", "actions", "statements", "localSecondaryIndexes",
                                                      "globalSecondaryIndexes"};
  for (const std::string_view record : records) {
    if (name == record) return Shape::record;
  }
  for (const std::string_view list : record_lists) {
    if (name == list) return Shape::record_list;
  }
  if (name == "expressionAttributeNames" || name == "expressionAttributeValues") return Shape::literal_keys;
  return Shape::plain;
}

// resolve_fields() copies these fields without evaluating them, so a "${...}" inside one stays as
// written.
bool structural_field(std::string_view name) noexcept {
  return name == "name" || name == "dependsOn" || name == "enabled" || name == "onError" || name == "timeoutMs" ||
         is_extension_key(name);
}

// Splits the text into literals and expressions in reading order. Escapes and stray dollars are
// gathered in buffer, which is flushed before an expression and at the end, so two literals never
// stand side by side. "a$$b${x}c" gives the literal "a$b", the expression x and the literal "c".
std::expected<std::vector<Token>, Diagnostic> scan(std::string_view text) {
  std::vector<Token> tokens;
  std::string buffer;
  std::size_t i = 0;
  while (i < text.size()) {
    // Literal text up to the next "$" is taken whole.
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      buffer.append(text.substr(i));
      break;
    }
    buffer.append(text.substr(i, dollar - i));
    i = dollar;
    // The escape is tested before "${", so "$${x}" yields the plain text "${x}": the pair becomes
    // one dollar and "{x}" is then read as literal text.
    if (i + 1 < text.size() && text[i + 1] == '$') {
      buffer.push_back('$');
      i += 2;
    } else if (i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t body_start = i + 2;
      // The first "}" ends the expression whatever precedes it, so a key cannot contain one.
      const std::size_t close = text.find('}', body_start);
      if (close == std::string_view::npos) return std::unexpected(syntax_error("Unclosed expression"));
      auto expression = parse_body(text.substr(body_start, close - body_start), body_start);
      if (!expression) return std::unexpected(std::move(expression.error()));
      if (!buffer.empty()) {
        tokens.emplace_back(Literal{std::move(buffer)});
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next literal.
        buffer.clear();
      }
      tokens.emplace_back(std::move(*expression));
      i = close + 1;
    } else {
      // A dollar followed by neither "$" nor "{" is ordinary text, also at the very end: "cost 5$"
      // stays as it is.
      buffer.push_back(text[i]);
      ++i;
    }
  }
  if (!buffer.empty()) tokens.emplace_back(Literal{std::move(buffer)});
  return tokens;
}

// Walks from the root through the selectors, holding a pointer into roots, and copies only the
// value finally reached. The first step that fails ends the walk with a message naming the path up
// to that step. A cast applies to the end value, not to the steps between.
std::expected<Value, Diagnostic> evaluate(const Expression& expression, const Roots& roots) {
  const auto root = roots.find(expression.root);
  if (root == roots.end()) {
    return std::unexpected(
        unavailable(expression.root, "no input, variable or operation result is named " + named(expression.root)));
  }
  // The path reached so far, as a template writes it.
  std::string reached = expression.root;
  const Value* current = &root->second;
  for (const Selector& selector : expression.selectors) {
    if (const auto* key = std::get_if<KeySelector>(&selector)) {
      const std::string step = reached + "." + key->key;
      // Besides plain maps, a value that offers a native map can be entered by key.
      const value::Map* map = current->kind() == Kind::map ? current->if_map() : current->if_native_map();
      if (map == nullptr) return std::unexpected(unavailable(step, named(reached) + " is not a map"));
      const auto entry = map->find(key->key);
      if (entry == map->end()) {
        return std::unexpected(unavailable(step, named(reached) + " has no key " + named(key->key)));
      }
      current = &entry->second;
      reached = step;
    } else {
      const auto& index = std::get<IndexSelector>(selector).index;
      // An index that did not fit 64 bits has no number to print, so the message shows an ellipsis
      // in its place.
      const std::string digits = index ? std::to_string(*index) : std::string("…");
      const std::string step = reached + "[" + digits + "]";
      const value::List* list = current->if_list();
      if (list == nullptr) return std::unexpected(unavailable(step, named(reached) + " is not a list"));
      // Both an empty index and one past the end are refused with the list's length. A list of 2
      // elements accepts 0 and 1, and the test makes the subscript and the narrowing cast below
      // valid.
      if (!index || *index >= list->size()) {
        return std::unexpected(unavailable(step, named(reached) + " has " + std::to_string(list->size()) +
                                                     (list->size() == 1 ? " element" : " elements")));
      }
      current = &(*list)[static_cast<std::size_t>(*index)];
      reached = step;
    }
  }
  if (!expression.cast) return *current;
  return cast_value(*current, *expression.cast);
}

// Returns the text of the float when a number cast changes the value of a string or decimal, and
// nothing in the other cases, including a failed evaluation. It evaluates twice, first without the
// cast to get the source text and then with it to get the result.
std::optional<std::string> number_cast_rounding(const Expression& expression, const Roots& roots) {
  // An expression without a cast also leaves here, since an empty optional compares unequal to any
  // target.
  if (expression.cast != CastTarget::number) return std::nullopt;
  Expression uncast = expression;
  uncast.cast.reset();
  auto reached = evaluate(uncast, roots);
  if (!reached) return std::nullopt;
  const std::string* text = reached->if_string();
  if (text == nullptr) text = reached->if_decimal();
  if (text == nullptr) return std::nullopt;
  auto cast = evaluate(expression, roots);
  // A cast that gave an integer is exact, so only a float result needs comparing.
  if (!cast || cast->if_float() == nullptr) return std::nullopt;
  const std::string rounded = value::plain_decimal_text(*cast->if_float());
  // Both sides are normalised before the comparison, so that it does not rest on the raw spelling
  // of the source text.
  if (value::normalized_decimal(*text) == value::normalized_decimal(rounded)) return std::nullopt;
  return rounded;
}

std::optional<double> finite_float(std::string_view text) {
  if (!value::decimal_parts(text)) return std::nullopt;
  // std::from_chars accepts a leading minus but no leading plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars reports overflow and underflow with the same error and leaves number untouched, so
  // underflow_zero() has to decide from the text.
  if (error == std::errc::result_out_of_range) return value::detail::underflow_zero(text);
  // from_chars stops at the first character it cannot use and also reads "inf" and "nan"; the end
  // and isfinite tests refuse a partial read and a non-finite result.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

std::expected<Value, Diagnostic> resolve_string_with_roots(std::string_view text, const Roots& roots,
                                                           const RootSet* deferred) {
  // Text without "$" holds no expression and no escape: it reads as itself.
  if (!may_hold_expression(text)) return Value::string(std::string(text));
  auto tokens = scan(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // With deferred roots, the references that can be evaluated now are still checked, so a bad one
  // fails here even if its neighbour must wait.
  if (deferred != nullptr) {
    bool any_deferred = false;
    for (const Token& token : *tokens) {
      const auto* expression = std::get_if<Expression>(&token);
      if (expression == nullptr) continue;
      if (is_deferred(deferred, expression->root)) {
        any_deferred = true;
      } else if (auto checked = evaluate(*expression, roots); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    // The whole text is handed back as written, not partly filled in. Its "$$" escapes and its
    // ready references remain for the later resolution, which could otherwise take inserted text
    // for a template.
    if (any_deferred) return Value::string(std::string(text));
  }
  // A text that is one expression and nothing else keeps the type of its value: with n = 5, "${n}"
  // gives the integer 5 while "n=${n}" gives the string "n=5". A single literal, as from "$$",
  // goes on to the loop below.
  if (tokens->size() == 1) {
    if (const auto* expression = std::get_if<Expression>(&tokens->front())) return evaluate(*expression, roots);
  }
  std::string out;
  for (const Token& token : *tokens) {
    if (const auto* literal = std::get_if<Literal>(&token)) {
      out += literal->text;
      continue;
    }
    auto reached = evaluate(std::get<Expression>(token), roots);
    if (!reached) return std::unexpected(std::move(reached.error()));
    // Rendered text goes straight to the output and is not scanned again, so a "${...}" inside a
    // referenced value stays plain text.
    if (auto rendered = render_into(*reached, out); !rendered) return std::unexpected(std::move(rendered.error()));
  }
  return Value::string(std::move(out));
}

// Rebuilds the value recursively, with shape saying how the map or list at this level is treated.
// The first error ends the whole resolution, and the input itself is not changed.
std::expected<Value, Diagnostic> resolve_value_with_roots(const Value& input, const Roots& roots, Shape shape,
                                                          const RootSet* deferred) {
  switch (input.kind()) {
    case Kind::string:
      return resolve_string_with_roots(*input.if_string(), roots, deferred);
    case Kind::floating:
      if (!std::isfinite(*input.if_float())) {
        return std::unexpected(Diagnostic(codes::type_mismatch, "WEXL numbers must be finite"));
      }
      return input;
    case Kind::list: {
      // Only a record_list passes a special shape to its elements; a list found under any other
      // shape has plain elements.
      const Shape element_shape = shape == Shape::record_list ? Shape::record : Shape::plain;
      value::List out;
      out.reserve(input.if_list()->size());
      for (const Value& element : *input.if_list()) {
        auto resolved = resolve_value_with_roots(element, roots, element_shape, deferred);
        if (!resolved) return resolved;
        out.push_back(std::move(*resolved));
      }
      return Value::list(std::move(out));
    }
    case Kind::map: {
      value::Map out;
      for (const auto& [key, entry] : *input.if_map()) {
        std::string resolved_key;
        Value resolved_entry;
        // Extension entries of a record are copied whole, key and value, so templates inside them
        // are neither evaluated nor checked.
        if (shape == Shape::record && is_extension_key(key)) {
          resolved_key = key;
          resolved_entry = entry;
        } else if (shape == Shape::literal_keys) {
          resolved_key = key;
          auto resolved = resolve_value_with_roots(entry, roots, Shape::plain, deferred);
          if (!resolved) return resolved;
          resolved_entry = std::move(*resolved);
        } else {
          auto resolved = resolve_string_with_roots(key, roots, deferred);
          if (!resolved) return resolved;
          const std::string* text = resolved->if_string();
          // A key such as "${n}" yields the value itself, so with an integer n it is refused,
          // while "k${n}" renders to a string and passes.
          if (text == nullptr) {
            return std::unexpected(Diagnostic(codes::type_mismatch, "A map key must resolve to a string"));
          }
          resolved_key = *text;
          // The shape comes from the resolved key, so a key written as a template that yields
          // "projection" is treated like the literal name. Below a plain map the shape stays
          // plain, whatever its keys are called.
          auto resolved_value = resolve_value_with_roots(
              entry, roots, shape == Shape::record ? field_shape(resolved_key) : Shape::plain, deferred);
          if (!resolved_value) return resolved_value;
          resolved_entry = std::move(*resolved_value);
        }
        // Distinct keys may become equal: with k = "a", the keys "a" and "${k}" collide. emplace()
        // would keep the first and drop the second, so this is made an error.
        if (!out.emplace(std::move(resolved_key), std::move(resolved_entry)).second) {
          return std::unexpected(Diagnostic(codes::schema, "Two map keys resolve to the same key"));
        }
      }
      return Value::map(std::move(out));
    }
    default:
      // Values of the remaining kinds are returned unchanged, and no text inside them is scanned.
      return input;
  }
}

// With no deferred roots, each reference that is evaluated must be available now.
std::expected<Value, Diagnostic> resolve(const Value& input, const Roots& roots) {
  return resolve_value_with_roots(input, roots, Shape::plain, nullptr);
}

// Field names are taken literally; only the values are resolved, each with the shape of its name.
// No collision check is needed because the names come from a map and are already unique.
std::expected<value::Map, Diagnostic> resolve_fields(const value::Map& fields, const Roots& roots) {
  value::Map out;
  for (const auto& [name, entry] : fields) {
    if (structural_field(name)) {
      out.emplace(name, entry);
      continue;
    }
    auto resolved = resolve_value_with_roots(entry, roots, field_shape(name), nullptr);
    // The field name is attached here because the functions below do not know which field they are
    // resolving.
    if (!resolved) return std::unexpected(std::move(resolved.error()).with_field(name));
    out.emplace(name, std::move(*resolved));
  }
  return out;
}

}  // namespace corvabel::core::wexl::expression
