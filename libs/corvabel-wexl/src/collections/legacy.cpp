/*
 * Converts a request in an older TOML form into the text of a WEXL document.
 * convert_legacy_request parses the text, turns every section into an inline value, and checks
 * fields, types, depth and names in a first pass over the operations. Only then does it build a
 * Converter from the variables and the operations' result roots, and a second pass rewrites the
 * fields and renders them. References whose result could change are refused rather than
 * approximated. The first failure ends the conversion with an error string, so no partial document
 * is returned. Keys are visited in sorted order, which makes both the output and the reported
 * error independent of the key order in the source.
 */
#include "corvabel/wexl/collections/legacy.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <platform/json/number.hpp>
#include <platform/toml/parser.hpp>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections::legacy {

namespace fs = std::filesystem;
namespace toml = platform::toml;
namespace writer = core::wexl::writer;

namespace {

using Entries = std::vector<std::pair<std::string_view, const toml::Value*>>;

constexpr std::string_view kNestsTooDeeply = "legacy value nests too deeply";

// Full lower-casing in the root locale; ill-formed text passes unchanged.
std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen UTF-8 text: U+0130 takes two bytes and becomes three. Three times
  // the input plus a little room normally makes one pass enough.
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    // ICU functions return at once when the status already holds a failure, so it must be reset
    // before the second try. That buffer has no room for a terminator, which ICU reports as a
    // warning and U_FAILURE lets pass.
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A table's entries in ascending byte order of their keys.
Entries sorted(const toml::Table& table) {
  Entries out;
  out.reserve(table.size());
  // Keys and values are borrowed, so the table must outlive the result and stay unchanged
  // meanwhile. as_value() gives null for a section, so callers that dereference the pointers need
  // a tree that went through inline_table.
  for (const toml::Entry& entry : table.entries()) out.emplace_back(entry.key, entry.item.as_value());
  std::ranges::sort(out, {}, &Entries::value_type::first);
  return out;
}

// The tree with every section and array of tables made an inline value, so
// that the rest of the conversion meets values only.
std::optional<toml::Table> inline_table(const toml::Table& table, std::size_t depth);

// An empty result means too much depth or an item of no known form, and the caller reports both as
// nesting too deeply.
std::optional<toml::Value> inline_item(const toml::Item& item, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (const toml::Table* table = item.as_table()) {
    auto inner = inline_table(*table, depth + 1);
    if (!inner) return std::nullopt;
    return toml::Value(std::move(*inner));
  }
  if (const toml::ArrayOfTables* tables = item.as_array_of_tables()) {
    toml::Array array;
    for (const toml::Table& element : tables->tables()) {
      // An array of tables adds two levels, the array and the table in it, where a section adds
      // one. From depth 0, the entries of a section are checked at depth 1 and those of an array
      // element at depth 2.
      auto inner = inline_table(element, depth + 2);
      if (!inner) return std::nullopt;
      array.push_back(toml::Value(std::move(*inner)));
    }
    return toml::Value(std::move(array));
  }
  // An inline value is copied whole without measuring its own nesting. inspect_values does that
  // later for the variables and the operation fields.
  if (const toml::Value* value = item.as_value()) return *value;
  return std::nullopt;
}

std::optional<toml::Table> inline_table(const toml::Table& table, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  toml::Table out;
  for (const toml::Entry& entry : table.entries()) {
    auto value = inline_item(entry.item, depth);
    if (!value) return std::nullopt;
    out.insert(entry.key, std::move(*value));
  }
  return out;
}

// Accepts "42" and "-7", but not "042", "+42", "4.0" or a number beyond 64 bits. On false, out may
// still have been written: "042" leaves 42 in it.
bool is_int64_text(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end) return false;
  // Plain decimal only: no leading zeros, no "+".
  std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  return !digits.empty() && (digits.size() == 1 || digits.front() != '0');
}

// A number held under the reserved key, as the document's number: an
// integer when the text is exactly one, else the typed form keeping every
// digit.
toml::Value document_number(const std::string& text) {
  std::int64_t integer = 0;
  if (is_int64_text(text, integer)) return toml::Value(integer);
  // "42" has already returned as the integer 42. "4.20" and "1e2" arrive here and become { "N" =
  // "4.20" } and { "N" = "1e2" }, since a float would not keep their spelling.
  toml::Table typed;
  typed.insert("N", toml::Value(text));
  return toml::Value(std::move(typed));
}

// For text to be taken literally: "$5" becomes "$$5", the same spelling Converter::string gives a
// dollar sign that opens no reference.
std::string double_dollars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// A "${" whose first following "}" is not right behind it.
bool holds_reference(std::string_view text) {
  // Uses the same rule as Converter::string, so "${}" and an unclosed "${a" count as plain text.
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 1)) {
    const std::size_t close = text.find('}', at + 2);
    if (close != std::string_view::npos && close > at + 2) return true;
  }
  return false;
}

constexpr std::string_view kUnsafePath = "legacy reference path is not safely representable in WEXL";
constexpr std::string_view kUnknownField = "unknown legacy query result field";
constexpr std::string_view kStringification =
    "legacy result stringification may change native attributes or absent metadata";

// Splits a path into keys and indexes: "a.b[2]" gives "a", "b" and 2. An empty key ("a..b"), an
// empty or non-numeric index and a stray "]" are refused, as is text right after a bracket
// ("a[0]b"). On success the first selector is a non-empty key, and Converter::string dereferences
// it on that promise.
std::optional<std::vector<Selector>> parse_reference(std::string_view reference) {
  auto stop = [&](std::size_t from) {
    const std::size_t at = reference.find_first_of(".[]", from);
    return at == std::string_view::npos ? reference.size() : at;
  };
  std::vector<Selector> selectors;
  std::size_t at = stop(0);
  if (at == 0) return std::nullopt;
  selectors.emplace_back(std::string(reference.substr(0, at)));
  while (at < reference.size()) {
    if (reference[at] == '.') {
      const std::size_t end = stop(at + 1);
      if (end == at + 1) return std::nullopt;
      selectors.emplace_back(std::string(reference.substr(at + 1, end - at - 1)));
      at = end;
    } else if (reference[at] == '[') {
      const std::size_t close = reference.find(']', at + 1);
      if (close == std::string_view::npos || close == at + 1) return std::nullopt;
      const std::string_view digits = reference.substr(at + 1, close - at - 1);
      // Once only digits are left, what from_chars can still refuse is an index too large for 64
      // bits.
      if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      std::uint64_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      selectors.emplace_back(index);
      at = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return selectors;
}

// Null means that the selector is an index.
const std::string* key_of(const Selector& selector) { return std::get_if<std::string>(&selector); }

}  // namespace

std::string error(const fs::path& source, std::string_view location, std::string_view text) {
  std::string out = lossy_path_text(source);
  out += ": ";
  out += location;
  out += ": ";
  out += text;
  return out;
}

// ASCII letters, digits and underscore only, whatever the locale, and no digit in front.
bool is_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// "Get User" becomes "get_user". Only spaces are replaced, so other punctuation stays in the root,
// and such a root can't be reached by a path that splits on it.
std::string legacy_result_root(std::string_view name) {
  std::string out = lower_case(name);
  std::ranges::replace(out, ' ', '_');
  return out;
}

const std::string* held_number(const toml::Value& value) noexcept {
  const toml::Table* table = value.as_table();
  // Exactly one entry is required, so a map that merely has the reserved key among others stays a
  // map. The text must also be a valid JSON number. The returned pointer belongs to the value and
  // lives no longer than it.
  if (table == nullptr || table->size() != 1) return nullptr;
  const toml::Entry& entry = table->entries().front();
  if (entry.key != kNumberKey) return nullptr;
  const toml::Value* inner = entry.item.as_value();
  if (inner == nullptr) return nullptr;
  const std::string* text = inner->as_string();
  if (text == nullptr || !platform::json::is_json_number(*text)) return nullptr;
  return text;
}

// Every path ends in an error, and its shape only picks the message. Known capacity figures are
// refused because turning them into strings may change them, and anything else counts as an
// unknown field.
std::expected<ReferenceClass, std::string> rewrite_capacity(const std::vector<Selector>& selectors) {
  auto key = [&](std::size_t i) -> const std::string* {
    return i < selectors.size() ? key_of(selectors[i]) : nullptr;
  };
  auto is = [&](std::size_t i, std::string_view text) {
    const std::string* k = key(i);
    return k != nullptr && *k == text;
  };
  // selectors[0] is the root, selectors[1] "consumed_capacity".
  const std::size_t n = selectors.size();
  if (n == 3 && is(2, "capacity_units")) return std::unexpected(std::string(kStringification));
  if (n == 4 && is(2, "table") &&
      (is(3, "capacity_units") || is(3, "read_capacity_units") || is(3, "write_capacity_units"))) {
    return std::unexpected(std::string(kStringification));
  }
  // Selector 3 is the index name and is not checked, as in
  // "q.consumed_capacity.global_secondary_indexes.byDate.capacity_units".
  if (n == 5 && (is(2, "local_secondary_indexes") || is(2, "global_secondary_indexes")) &&
      is(4, "capacity_units")) {
    return std::unexpected(std::string(kStringification));
  }
  return std::unexpected(std::string(kUnknownField));
}

// The variables table is held by pointer and may be null, so it has to outlive the converter.
Converter::Converter(fs::path source, const toml::Table* variables,
                     std::map<std::string, OperationRoot, std::less<>> roots)
    : source_(std::move(source)), variables_(variables), roots_(std::move(roots)) {}

// Converts one value and what it contains. With literal set, strings only get their dollar signs
// doubled and map keys stay as they are. Otherwise both strings and keys go through string(),
// which rewrites references and may refuse them.
std::expected<toml::Value, std::string> Converter::value(const toml::Value& value, std::string_view location,
                                                         bool literal, std::size_t depth) const {
  if (depth > kMaxDepth) return std::unexpected(error(source_, location, kNestsTooDeeply));
  // Must come before the table branch: a held number is itself a table and would otherwise be
  // converted as a map.
  if (const std::string* number = held_number(value)) return document_number(*number);
  if (const std::string* text = value.as_string()) {
    if (literal) return toml::Value(double_dollars(*text));
    auto rewritten = string(*text, location);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    return toml::Value(std::move(*rewritten));
  }
  if (const toml::Array* array = value.as_array()) {
    toml::Array out;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::string inner = std::string(location) + "[" + std::to_string(i) + "]";
      auto converted = this->value(array->elements()[i], inner, literal, depth + 1);
      if (!converted) return converted;
      out.push_back(std::move(*converted));
    }
    return toml::Value(std::move(out));
  }
  if (const toml::Table* table = value.as_table()) {
    toml::Table out;
    for (const auto& [key, member] : sorted(*table)) {
      std::string converted_key(key);
      if (!literal) {
        // A map's keys and members are reported at the location of the map itself, while array
        // elements add their index, as in "operations[0].item[2]".
        auto rewritten = string(key, location);
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        converted_key = std::move(*rewritten);
      }
      auto converted = this->value(*member, location, literal, depth + 1);
      if (!converted) return converted;
      // If rewriting gives two keys the same text, the conversion stops instead of dropping one of
      // the members.
      if (!out.insert(std::move(converted_key), std::move(*converted))) {
        return std::unexpected(error(source_, location, "converted map keys collide"));
      }
    }
    return toml::Value(std::move(out));
  }
  return value;
}

// Copies plain text, doubles each dollar sign that opens no reference and rewrites each "${path}".
// With an external variable user, "id-${user}" stays as it is, "${user}" alone becomes
// "${cast(user, 'string')}" and "$5" becomes "$$5".
std::expected<std::string, std::string> Converter::string(std::string_view text, std::string_view location) const {
  auto refuse = [&](std::string_view why) { return std::unexpected(error(source_, location, why)); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    // A reference needs a closing brace that is not right behind the opening one. "${}" therefore
    // comes out as "$${}": the dollar sign is doubled here and the braces are copied by later
    // rounds.
    const std::size_t close = i + 1 < text.size() && text[i + 1] == '{' ? text.find('}', i + 2) : std::string::npos;
    if (close == std::string_view::npos || close == i + 2) {
      out += "$$";
      ++i;
      continue;
    }
    // True when the reference is the entire text, the case that needs a cast further down.
    const bool whole = i == 0 && close == text.size() - 1;
    const std::string_view reference = text.substr(i + 2, close - i - 2);
    i = close + 1;

    auto selectors = parse_reference(reference);
    if (!selectors) return refuse(kUnsafePath);
    const std::string& root = *key_of(selectors->front());
    ReferenceClass reference_class = ReferenceClass::scalar;
    std::vector<Selector> written = *selectors;

    // A root is looked up among the operation results first, then among the document's variables,
    // and is otherwise taken as an external variable. convert_legacy_request refuses variables
    // named like a result root, so this order hides none of them.
    if (auto found = roots_.find(root); found != roots_.end()) {
      const OperationRoot& operation = found->second;
      if (!is_identifier(operation.document_root)) return refuse("operation result root is not a WEXL identifier");
      if (operation.type != "query") {
        return refuse("legacy mutation result references cannot preserve the new result envelope");
      }
      written.front() = operation.document_root;
      const std::string* field = selectors->size() > 1 ? key_of((*selectors)[1]) : nullptr;
      // The bare root and a root followed by an index name no field, so both are refused.
      if (field == nullptr) return refuse(kUnknownField);
      static const std::map<std::string_view, std::pair<std::string_view, ReferenceClass>> fields = {
          {"count", {"count", ReferenceClass::scalar}},
          {"scanned_count", {"scannedCount", ReferenceClass::scalar}},
          {"request_id", {"requestId", ReferenceClass::scalar}},
          {"last_evaluated_key", {"lastEvaluatedKey", ReferenceClass::structured}},
      };
      if (*field == "items") return refuse(kStringification);
      if (*field == "consumed_capacity") {
        auto classed = rewrite_capacity(*selectors);
        if (!classed) return refuse(classed.error());
        reference_class = *classed;
      } else {
        auto known = fields.find(*field);
        // Exactly two selectors are allowed, so a path into the last evaluated key, such as
        // "q.last_evaluated_key.id", is refused too. If the document root of q is r,
        // "q.scanned_count" is written as "r.scannedCount".
        if (known == fields.end() || selectors->size() != 2) return refuse(kUnknownField);
        written[1] = std::string(known->second.first);
        reference_class = known->second.second;
      }
    } else if (const toml::Item* variable = variables_ != nullptr ? variables_->find(root) : nullptr) {
      // Follows the path through the variable's actual value. A missing key, an index past the end
      // or a step into a scalar leaves null, and the reference is refused.
      const toml::Value* reached = variable->as_value();
      for (std::size_t s = 1; s < selectors->size() && reached != nullptr; ++s) {
        const Selector& step = (*selectors)[s];
        if (const std::string* key = key_of(step)) {
          // A held number counts as a scalar, so a path cannot step into it by way of the reserved
          // key.
          const toml::Table* table = held_number(*reached) != nullptr ? nullptr : reached->as_table();
          const toml::Item* item = table != nullptr ? table->find(*key) : nullptr;
          reached = item != nullptr ? item->as_value() : nullptr;
        } else {
          const toml::Array* array = reached->as_array();
          const std::uint64_t index = std::get<std::uint64_t>(step);
          reached = array != nullptr && index < array->size() ? &array->elements()[index] : nullptr;
        }
      }
      if (reached == nullptr) return refuse("legacy variable reference has no matching value");
      // Variables are written to the document without rewriting their strings, so a reference
      // inside one would keep its older spelling. Using such a variable is therefore refused.
      if (const std::string* held = reached->as_string(); held != nullptr && holds_reference(*held)) {
        return refuse("legacy variable value contains another template");
      }
      const bool number = held_number(*reached) != nullptr;
      // Maps, arrays and dates count as structured. A held number is a table in form, so it has to
      // be ruled out first to stay a scalar.
      if (!number && (reached->as_table() != nullptr || reached->as_array() != nullptr ||
                      reached->as_date_time() != nullptr)) {
        reference_class = ReferenceClass::structured;
      }
    } else {
      // Nothing is known here about the value of an external variable beyond its being a string,
      // so only a bare identifier is accepted.
      if (!is_identifier(root)) return refuse("external variable root is not a WEXL identifier");
      if (selectors->size() > 1) return refuse("external string variables cannot contain nested reference paths");
    }

    // Rebuilt from the written selectors, which carry the new root and field names, as
    // "root.key[2]".
    std::string path;
    for (std::size_t s = 0; s < written.size(); ++s) {
      if (const std::string* key = key_of(written[s])) {
        if (s > 0) path += '.';
        path += *key;
      } else {
        path += '[' + std::to_string(std::get<std::uint64_t>(written[s])) + ']';
      }
    }
    if (whole) {
      // A structured value is refused only when it makes up the whole text. Inside a longer text
      // its reference is written like any other.
      if (reference_class == ReferenceClass::structured) {
        return refuse(
            "legacy whole-value stringification cannot be represented safely; use an explicitly scalar source");
      }
      // The cast keeps the outcome a string, which the older form gave even for a lone reference
      // to a number.
      out += "${cast(" + path + ", 'string')}";
    } else {
      out += "${" + path + "}";
    }
  }
  return out;
}

// Writes a value as inline TOML with sorted, quoted keys, for example { "a" = 1, "b" = [true,
// false] }. The recursion has no depth limit of its own and relies on the limits checked before.
// Table members must be plain values, since they are dereferenced without a check.
std::string render(const toml::Value& value) {
  if (const std::string* text = value.as_string()) return writer::basic_string(*text);
  if (const std::int64_t* integer = value.as_integer()) return std::to_string(*integer);
  if (const double* number = value.as_float()) return writer::float_text(*number);
  if (const bool* flag = value.as_bool()) return *flag ? "true" : "false";
  if (const toml::DateTime* moment = value.as_date_time()) return moment->to_string();
  if (const toml::Array* array = value.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += render(array->elements()[i]);
    }
    return out + "]";
  }
  std::string out = "{ ";
  if (const toml::Table* table = value.as_table()) {
    bool first = true;
    for (const auto& [key, member] : sorted(*table)) {
      if (!first) out += ", ";
      first = false;
      out += writer::basic_string(key) + " = " + render(*member);
    }
  }
  return out + " }";
}

namespace {

// Writes one "key" = value line per entry. The lines belong to whichever section header was
// appended last, so the caller writes that header first.
void write_fields(std::string& out, const toml::Table& table) {
  for (const auto& [key, value] : sorted(table)) {
    out += writer::basic_string(key);
    out += " = ";
    out += render(*value);
    out += '\n';
  }
}

// Holds the source path by reference, only to put it in front of error texts, so it must not
// outlive that path.
struct Checks {
  const fs::path& source;

  [[nodiscard]] std::string fail(std::string_view location, std::string_view text) const {
    return error(source, location, text);
  }

  [[nodiscard]] std::expected<void, std::string> reject_unknown(const toml::Table& table,
                                                                const std::vector<std::string_view>& allowed,
                                                                std::string_view context) const {
    for (const auto& [key, value] : sorted(table)) {
      // Of several unknown fields, the first in byte order is the one named, wherever it stands in
      // the text.
      if (std::ranges::find(allowed, key) == allowed.end()) {
        return std::unexpected(fail(std::string(context) + "." + std::string(key), "unknown legacy field"));
      }
    }
    return {};
  }

  [[nodiscard]] std::expected<std::string, std::string> required_string(const toml::Table& table,
                                                                         std::string_view key,
                                                                         std::string_view context) const {
    const toml::Item* item = table.find(key);
    const toml::Value* value = item != nullptr ? item->as_value() : nullptr;
    const std::string* text = value != nullptr ? value->as_string() : nullptr;
    // A missing key and a value of another type give the same message. An empty string is accepted
    // here, and callers that need more test for it.
    if (text == nullptr) return std::unexpected(fail(std::string(context) + "." + std::string(key), "expected a string"));
    return *text;
  }

  // Walks a value to its leaves and refuses NaN, infinities, dates and too much depth. The later
  // walks by restore_numbers, Converter and render count on this bound. Held numbers pass, being
  // tables with a string inside.
  [[nodiscard]] std::expected<void, std::string> inspect_values(const toml::Value& value, std::string_view location,
                                                                std::size_t depth = 0) const {
    if (depth > kMaxDepth) return std::unexpected(fail(location, kNestsTooDeeply));
    if (const double* number = value.as_float(); number != nullptr && !std::isfinite(*number)) {
      return std::unexpected(fail(location, "legacy nonfinite number cannot be converted"));
    }
    if (value.as_date_time() != nullptr) {
      return std::unexpected(fail(location, "legacy date/time value has ambiguous JSON semantics"));
    }
    if (const toml::Array* array = value.as_array()) {
      for (std::size_t i = 0; i < array->size(); ++i) {
        auto inner = inspect_values(array->elements()[i], std::string(location) + "[" + std::to_string(i) + "]",
                                    depth + 1);
        if (!inner) return inner;
      }
    }
    if (const toml::Table* table = value.as_table()) {
      for (const auto& [key, member] : sorted(*table)) {
        if (auto inner = inspect_values(*member, location, depth + 1); !inner) return inner;
      }
    }
    return {};
  }
};

// The shapes a field can be required to have. string_table is a table whose members are all
// strings, and limit is an integer that fits in 32 bits.
enum class Kind { string, table, string_table, limit, boolean };

// Gives one shape per field name, whatever the operation type. A field allowed in type_keys must
// also be listed here, or the request is refused for an invalid field type.
std::optional<Kind> kind_of(std::string_view key) {
  static const std::map<std::string_view, Kind> kinds = {
      {"type", Kind::string},
      {"name", Kind::string},
      {"dependsOn", Kind::string},
      {"tableArn", Kind::string},
      {"profileName", Kind::string},
      {"item", Kind::table},
      {"keyValues", Kind::table},
      {"expressionAttributeValues", Kind::table},
      {"expressionAttributeNames", Kind::string_table},
      {"limit", Kind::limit},
      {"consistentRead", Kind::boolean},
      {"scanIndexForward", Kind::boolean},
      {"keyConditionExpression", Kind::string},
      {"indexName", Kind::string},
      {"setExpression", Kind::string},
      {"removeExpression", Kind::string},
      {"conditionExpression", Kind::string},
  };
  auto found = kinds.find(key);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

bool has_kind(const toml::Value& value, Kind kind) {
  switch (kind) {
    case Kind::string:
      return value.as_string() != nullptr;
    case Kind::table:
      return value.as_table() != nullptr;
    case Kind::string_table: {
      const toml::Table* table = value.as_table();
      if (table == nullptr) return false;
      // An empty table passes, as there is no member to fail the test.
      return std::ranges::all_of(table->entries(), [](const toml::Entry& entry) {
        const toml::Value* inner = entry.item.as_value();
        return inner != nullptr && inner->as_string() != nullptr;
      });
    }
    case Kind::limit: {
      const std::int64_t* integer = value.as_integer();
      return integer != nullptr && *integer >= INT32_MIN && *integer <= INT32_MAX;
    }
    case Kind::boolean:
      return value.as_bool() != nullptr;
  }
  return false;
}

// own lists the fields a type allows beyond the five common ones, and required lists those of own
// that must be present. The common fields type, name and tableArn are checked separately.
struct TypeKeys {
  std::vector<std::string_view> own;
  std::vector<std::string_view> required;
};

const TypeKeys* type_keys(std::string_view type) {
  static const std::map<std::string_view, TypeKeys> types = {
      {"query",
       {{"keyConditionExpression", "expressionAttributeValues", "expressionAttributeNames", "indexName", "limit",
         "consistentRead", "scanIndexForward"},
        {"keyConditionExpression", "expressionAttributeValues", "expressionAttributeNames", "consistentRead"}}},
      {"update",
       {{"keyValues", "setExpression", "removeExpression", "expressionAttributeNames", "expressionAttributeValues"},
        {"keyValues", "expressionAttributeValues", "expressionAttributeNames"}}},
      {"delete",
       {{"keyValues", "conditionExpression", "expressionAttributeNames", "expressionAttributeValues"},
        {"keyValues"}}},
      {"put", {{"item", "conditionExpression", "expressionAttributeNames", "expressionAttributeValues"}, {"item"}}},
  };
  auto found = types.find(type);
  return found == types.end() ? nullptr : &found->second;
}

// The value as read, except numbers held under the reserved key, which
// become numbers again. Depth is bounded by the inspection before.
toml::Value restore_numbers(const toml::Value& value) {
  // Unlike Converter::value, this leaves strings and keys untouched, dollar signs and references
  // included.
  if (const std::string* number = held_number(value)) return document_number(*number);
  if (const toml::Array* array = value.as_array()) {
    toml::Array out;
    for (const toml::Value& element : array->elements()) out.push_back(restore_numbers(element));
    return toml::Value(std::move(out));
  }
  if (const toml::Table* table = value.as_table()) {
    toml::Table out;
    for (const toml::Entry& entry : table->entries()) {
      // The dereference holds because the tree went through inline_table, which leaves no sections
      // behind.
      out.insert(entry.key, restore_numbers(*entry.item.as_value()));
    }
    return toml::Value(std::move(out));
  }
  return value;
}

}  // namespace

// The checking pass covers all operations and variables before any text is produced, and the
// writing pass dereferences fields without testing them again. A new field therefore needs its
// check in the first pass.
std::expected<std::string, std::string> convert_legacy_request(std::string_view text, const fs::path& source) {
  const Checks checks{source};
  auto fail = [&](std::string_view location, std::string_view why) {
    return std::unexpected(checks.fail(location, why));
  };

  auto parsed = toml::parse(text);
  if (!parsed) return fail("document", "invalid legacy TOML");
  // This copy owns everything used below: root, variables and the pointers in tables all point
  // into it, so it must stay alive and unchanged until the text is complete.
  auto normalized = inline_table(*parsed, 0);
  if (!normalized) return fail("document", kNestsTooDeeply);
  const toml::Table& root = *normalized;

  if (auto unknown = checks.reject_unknown(root, {"name", "variables", "operations"}, "document"); !unknown) {
    return std::unexpected(unknown.error());
  }
  auto name = checks.required_string(root, "name", "document");
  if (!name) return std::unexpected(name.error());

  const toml::Item* operations_item = root.find("operations");
  const toml::Array* operations =
      operations_item != nullptr && operations_item->as_value() != nullptr ? operations_item->as_value()->as_array()
                                                                           : nullptr;
  if (operations == nullptr) return fail("operations", "expected an array of operations");

  static const toml::Table kNoVariables;
  // A request without variables is treated as one with an empty map. The static table keeps the
  // pointer valid.
  const toml::Table* variables = &kNoVariables;
  if (const toml::Item* item = root.find("variables")) {
    const toml::Value* value = item->as_value();
    variables = value != nullptr ? value->as_table() : nullptr;
    if (variables == nullptr) return fail("variables", "expected a map");
    if (auto inspected = checks.inspect_values(*value, "variables"); !inspected) {
      return std::unexpected(inspected.error());
    }
  }

  // roots is keyed by the name older references use, document_roots by the name the new document
  // uses.
  std::map<std::string, OperationRoot, std::less<>> roots;
  std::map<std::string, std::size_t, std::less<>> document_roots;
  std::vector<const toml::Table*> tables;
  for (std::size_t i = 0; i < operations->size(); ++i) {
    const std::string location = "operations[" + std::to_string(i) + "]";
    const toml::Table* operation = operations->elements()[i].as_table();
    if (operation == nullptr) return fail(location, "expected an operation table");
    // The type is read first because it decides which other fields are allowed and required.
    auto type = checks.required_string(*operation, "type", location);
    if (!type) return std::unexpected(type.error());
    const TypeKeys* keys = type_keys(*type);
    if (keys == nullptr) return fail(location + ".type", "unsupported legacy operation");
    std::vector<std::string_view> allowed = {"type", "name", "tableArn", "profileName", "dependsOn"};
    allowed.insert(allowed.end(), keys->own.begin(), keys->own.end());
    if (auto unknown = checks.reject_unknown(*operation, allowed, location); !unknown) {
      return std::unexpected(unknown.error());
    }
    auto operation_name = checks.required_string(*operation, "name", location);
    if (!operation_name) return std::unexpected(operation_name.error());
    if (auto arn = checks.required_string(*operation, "tableArn", location); !arn) {
      return std::unexpected(arn.error());
    }
    if (operation_name->empty()) return fail(location + ".name", "operation name is empty");
    for (std::string_view key : keys->required) {
      if (operation->find(key) == nullptr) {
        return fail(location + "." + std::string(key), "required legacy field is missing");
      }
    }
    // After this loop each field is known to have its expected shape, which the unchecked
    // as_string() and as_table() calls of the second pass depend on.
    for (const auto& [key, value] : sorted(*operation)) {
      const std::string field = location + "." + std::string(key);
      auto kind = kind_of(key);
      if (!kind || !has_kind(*value, *kind)) return fail(field, "invalid legacy field type");
      if (auto inspected = checks.inspect_values(*value, field); !inspected) {
        return std::unexpected(inspected.error());
      }
    }
    std::string legacy_root = legacy_result_root(*operation_name);
    std::string document_root = core::wexl::normalize_operation_name(*operation_name);
    // Both names must be free, since two operations may differ in one and meet in the other. "Get
    // User" and "get_user", for instance, share the older root "get_user".
    if (document_roots.contains(document_root) || roots.contains(legacy_root)) {
      return fail(location + ".name", "operation names have colliding result roots");
    }
    // Copies the document root, so it must come before the next line moves it away.
    document_roots.emplace(document_root, i);
    roots.emplace(std::move(legacy_root), OperationRoot{std::move(document_root), *type});
    tables.push_back(operation);
  }

  for (const auto& [variable, value] : sorted(*variables)) {
    if (!is_identifier(variable)) return fail("variables", "a variable name is not a WEXL identifier");
    // A variable may match neither an older nor a new result root, or a reference could mean
    // either of them.
    if (roots.contains(variable) || document_roots.contains(variable)) {
      return fail("variables", "a variable collides with an operation result root");
    }
  }

  // Takes over roots, so the collision checks that read the map have to be done by now.
  const Converter converter(source, variables, std::move(roots));
  std::string out = "version = \"1.0\"\nname = " + render(toml::Value(*name)) + "\n";
  // With no variables the section is left out altogether.
  if (!variables->empty()) {
    // Written as read, apart from numbers the older writer held under the
    // reserved key, which become numbers again.
    toml::Table written;
    for (const auto& [key, value] : sorted(*variables)) written.insert(std::string(key), restore_numbers(*value));
    out += "\n[variables]\n";
    write_fields(out, written);
  }
  out += "\n[execution]\nonError = \"continue\"\n";

  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string location = "operations[" + std::to_string(i) + "]";
    const toml::Table& operation = *tables[i];
    // No null checks are needed: the first pass found the type to be a string of a supported
    // operation.
    std::string type = *operation.find("type")->as_value()->as_string();
    toml::Table fields;
    for (const auto& [key, value] : sorted(operation)) {
      const std::string field = location + "." + std::string(key);
      if (key == "type") continue;
      // Names and dependencies are copied unchanged, with no dollar sign doubled and no reference
      // rewritten.
      if (key == "name" || key == "dependsOn") {
        fields.insert(std::string(key), *value);
      } else if (key == "tableArn" || key == "profileName") {
        // These two fields may hold references, so they go through the template rewriting.
        auto converted = converter.value(*value, field, false);
        if (!converted) return std::unexpected(converted.error());
        fields.insert(std::string(key), std::move(*converted));
      } else if (key == "item" || key == "keyValues" || key == "expressionAttributeValues") {
        // Top-level names in item and keyValues are literal text and get their dollar signs
        // doubled, while the names in expressionAttributeValues are kept as written. Doubling maps
        // different names to different texts, so these inserts cannot collide.
        const bool double_keys = key != "expressionAttributeValues";
        toml::Table map;
        for (const auto& [entry_key, entry] : sorted(*value->as_table())) {
          // Values may hold references. Keys of maps nested inside them are rewritten as well,
          // unlike the top-level names handled here.
          auto converted = converter.value(*entry, field, false);
          if (!converted) return std::unexpected(converted.error());
          map.insert(double_keys ? double_dollars(entry_key) : std::string(entry_key), std::move(*converted));
        }
        fields.insert(std::string(key), toml::Value(std::move(map)));
      } else {
        // The remaining fields, such as expressions and attribute names, are literal: dollar signs
        // in their strings are doubled, while numbers and flags pass unchanged.
        auto converted = converter.value(*value, field, true);
        if (!converted) return std::unexpected(converted.error());
        fields.insert(std::string(key), std::move(*converted));
      }
    }
    // Neither this field nor returnValues can come from the source, where reject_unknown refuses
    // both. write_fields sorts the keys, so adding them last does not place them last.
    if (type == "query") fields.insert("returnConsumedCapacity", toml::Value("indexes"));
    if (type == "update") fields.insert("returnValues", toml::Value("none"));
    // Operations are appended in source order, each under a header of its own, so a query starts
    // with [[dynamodb.query]].
    out += "\n[[dynamodb." + type + "]]\n";
    write_fields(out, fields);
  }
  return out;
}

}  // namespace corvabel::wexl::collections::legacy
