/*
 * Turns one legacy draft, given as JSON or TOML text, into a model::Document, and lists the
 * request names of a legacy collection. Text that starts with a brace after white space is parsed
 * as JSON and rebuilt member by member as TOML text, which goes back into convert_legacy_draft and
 * takes the TOML branch. Both forms thus end in the same two steps, legacy::convert_legacy_request
 * and the document parser. On the way, to_toml refuses a null that has no legacy form instead of
 * guessing one. No state is kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/wexl/collections/collections.hpp"
#include "corvabel/wexl/collections/documents.hpp"
#include "corvabel/wexl/collections/legacy.hpp"
#include "corvabel/wexl/collections/migration.hpp"

namespace corvabel::wexl::collections {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace toml = platform::toml;
namespace model = corvabel::core::wexl;

namespace {

StorageError draft_failed(std::string_view message, const fs::path& path) {
  return StorageError::make(codes::migration_failed, message, path);
}

// Length of the Unicode White_Space character the text begins with; 0 for none.
std::size_t white_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut off
  // at the end of the text counts as no white space.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(0);
  if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
  if (lead == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (lead == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  // The third byte picks the character: 80 to 8A are U+2000 to U+200A, A8 and A9 are U+2028 and
  // U+2029, and AF is U+202F.
  if (lead == 0xE2 && byte(1) == 0x80 &&
      ((byte(2) <= 0x8A && byte(2) >= 0x80) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return 3;
  }
  if (lead == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (lead == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// Members whose content is converted with the attribute flag set, so that a null inside them
// becomes a NULL table instead of an error. The test looks at the member name alone, whatever the
// operation type.
bool is_attribute_map(std::string_view key) {
  return key == "item" || key == "keyValues" || key == "expressionAttributeValues";
}

// Optional members whose null means absent, by operation type.
bool dropped_when_null(std::string_view type, std::string_view key) {
  if (key == "profileName" || key == "dependsOn") return true;
  if (type == "query") return key == "limit" || key == "indexName" || key == "scanIndexForward";
  if (type == "update") return key == "setExpression" || key == "removeExpression";
  if (type == "delete" || type == "put") {
    return key == "conditionExpression" || key == "expressionAttributeNames" || key == "expressionAttributeValues";
  }
  return false;
}

// Decimal text reduced to sign, significant digits and the exponent of the
// last digit, so that two spellings of one value compare equal.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  // The value is the digits, read as an integer, times ten to this power. Zero has exponent 0 but
  // keeps its sign, so -0.0 and 0.0 compare unequal.
  long long exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Expects text that is already a valid JSON number and checks nothing itself. For 1.50e3 the
// digits are 150 with two fraction digits, so the exponent is 3 - 2 = 1; dropping the trailing
// zero leaves 15 with exponent 2, the same result as for 1500.
Decimal decimal(std::string_view text) {
  Decimal out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  long long fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    out.digits += text[i];
    if (in_fraction) ++fraction_digits;
  }
  long long exponent = 0;
  if (i < text.size()) {
    std::string_view rest = text.substr(i + 1);
    // std::from_chars accepts a minus sign but no plus sign, so 1e+5 needs the plus removed first.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), exponent);
    if (ec != std::errc()) exponent = exponent < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  out.exponent = exponent - fraction_digits;
  const std::size_t first = out.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out.digits.clear();
    out.exponent = 0;
    return out;
  }
  // Leading zeros go without touching the exponent, which belongs to the last digit. Each trailing
  // zero removed raises it by one. The return above leaves at least one nonzero digit, so the loop
  // stops before the string is empty.
  out.digits.erase(0, first);
  while (out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  return out;
}

// A number with a fraction or an exponent: a float when a double holds
// exactly that value, else the older form that keeps the text.
std::optional<toml::Value> fractional_number(std::string_view text) {
  // std::strtod needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  char* end = nullptr;
  const double number = std::strtod(owned.c_str(), &end);
  if (!std::isfinite(number)) return std::nullopt;
  std::string shortest;
  json::append_double(shortest, number);
  // The double is printed again and compared with the authored text by value, not by spelling, so
  // 2.50 matches 2.5. Text with more digits than the double gives back differs here and is kept as
  // a string under legacy::kNumberKey.
  if (decimal(shortest) == decimal(text)) return toml::Value(number);
  toml::Table held;
  held.insert(std::string(legacy::kNumberKey), toml::Value(owned));
  return toml::Value(std::move(held));
}

// Recursive step of json_to_legacy_toml. The attribute flag and the location pass down unchanged,
// so an error deep inside a field names the field, not the nested element. Depth grows by one for
// each array or object entered, and the limit is tested before anything else to bound the
// recursion.
StorageResult<toml::Value> to_toml(const json::Value& value, bool attribute, const fs::path& source,
                                   std::string_view location, std::size_t depth) {
  if (depth > legacy::kMaxDepth) {
    return std::unexpected(draft_failed(std::string(location) + " nests too deeply", source));
  }
  switch (value.kind()) {
    case json::Kind::null: {
      if (!attribute) {
        return std::unexpected(draft_failed(
            std::string(location) + " contains null outside an attribute value; its legacy meaning cannot be preserved",
            source));
      }
      // Inside an attribute map, {"a": null} becomes a = { NULL = true }, so the null survives in
      // TOML, which has no null of its own.
      toml::Table null;
      null.insert("NULL", toml::Value(true));
      return toml::Value(std::move(null));
    }
    case json::Kind::boolean:
      return toml::Value(value.as_bool());
    case json::Kind::number: {
      const std::string_view text = value.number_text();
      // Without a point or exponent the number must fit to_int64. An integer that does not, and a
      // fractional number too large for a double such as 1e999, both leave this block and end in
      // the error below.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        if (auto integer = value.to_int64()) return toml::Value(static_cast<std::int64_t>(*integer));
      } else if (auto number = fractional_number(text)) {
        return std::move(*number);
      }
      return std::unexpected(
          draft_failed(std::string(location) + " contains an integer outside the WEXL authored range", source));
    }
    case json::Kind::string:
      return toml::Value(*value.if_string());
    case json::Kind::array: {
      toml::Array out;
      for (const json::Value& element : *value.if_array()) {
        auto converted = to_toml(element, attribute, source, location, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return toml::Value(std::move(out));
    }
    case json::Kind::object: {
      toml::Table out;
      for (const json::Member& member : *value.if_object()) {
        auto converted = to_toml(member.value, attribute, source, location, depth + 1);
        if (!converted) return converted;
        // A repeated name keeps its last value, as a JSON object would.
        if (toml::Item* present = out.find(member.key)) {
          *present = std::move(*converted);
        } else {
          out.insert(member.key, std::move(*converted));
        }
      }
      return toml::Value(std::move(out));
    }
  }
  // Reached only for a kind not listed above, since each case returns.
  return std::unexpected(draft_failed("Legacy draft cannot be represented as TOML", source));
}

}  // namespace

StorageResult<toml::Value> json_to_legacy_toml(const json::Value& value, bool attribute, const fs::path& source,
                                               std::string_view location) {
  return to_toml(value, attribute, source, location, 0);
}

StorageResult<model::Document> convert_legacy_draft(std::string_view text, const fs::path& source) {
  // The skip only chooses the branch. Both parsers receive the whole text, so json::parse still
  // decides whether the leading white space is acceptable.
  std::size_t start = 0;
  while (std::size_t length = white_space_length(text.substr(start))) start += length;
  if (start < text.size() && text[start] == '{') {
    auto value = json::parse(text);
    if (!value) return std::unexpected(draft_failed("Legacy draft is not valid JSON", source));
    return convert_legacy_draft_json(*value, source);
  }
  auto converted = legacy::convert_legacy_request(text, source);
  if (!converted) return std::unexpected(draft_failed(converted.error(), source));
  auto document = model::document::parse(*converted, std::nullopt);
  if (!document) return std::unexpected(StorageError::language(source, std::move(document.error())));
  return std::move(*document);
}

// Rebuilds the draft as TOML text and hands it to convert_legacy_draft. That text is empty or
// starts with a quoted key, never with a brace, so the two functions do not call each other again.
// Members of each operation get their own null rules; other top-level members may not be null.
StorageResult<model::Document> convert_legacy_draft_json(const json::Value& value, const fs::path& source) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected(draft_failed("Legacy draft must be a JSON object", source));
  // Every value is written inline on one line per member: a plain TOML
  // document that the older-request conversion reads like a file.
  std::string text;
  for (const json::Member& member : *object) {
    if (member.key == "operations") {
      const json::Array* operations = member.value.if_array();
      if (operations == nullptr) return std::unexpected(draft_failed("Legacy draft operations must be an array", source));
      toml::Array converted;
      for (std::size_t i = 0; i < operations->size(); ++i) {
        const std::string location = "operations[" + std::to_string(i) + "]";
        const json::Object* operation = (*operations)[i].if_object();
        if (operation == nullptr) return std::unexpected(draft_failed(location + " must be an object", source));
        const json::Value* type_value = operation->find("type");
        const std::string* type = type_value != nullptr ? type_value->if_string() : nullptr;
        toml::Table table;
        for (const json::Member& field : *operation) {
          const std::string field_location = location + "." + field.key;
          // This test comes before the attribute check, so the type decides: a null
          // expressionAttributeValues is left out of a put or delete, but is an error in a query
          // or update. Without a string type, only profileName and dependsOn can be left out.
          if (field.value.is_null() && dropped_when_null(type != nullptr ? *type : "", field.key)) continue;
          const bool attribute = is_attribute_map(field.key);
          if (attribute && field.value.is_null()) {
            return std::unexpected(draft_failed(field_location + " must be a map", source));
          }
          auto inner = json_to_legacy_toml(field.value, attribute, source, field_location);
          if (!inner) return std::unexpected(std::move(inner.error()));
          if (toml::Item* present = table.find(field.key)) {
            *present = std::move(*inner);
          } else {
            table.insert(field.key, std::move(*inner));
          }
        }
        converted.push_back(toml::Value(std::move(table)));
      }
      text += model::writer::basic_string(member.key) + " = " + legacy::render(toml::Value(std::move(converted))) +
              "\n";
      continue;
    }
    auto inner = json_to_legacy_toml(member.value, false, source, member.key);
    if (!inner) return std::unexpected(std::move(inner.error()));
    text += model::writer::basic_string(member.key) + " = " + legacy::render(*inner) + "\n";
  }
  // Names and strings from the JSON were copied without a check of their encoding, so the finished
  // text is checked once here before it is read as TOML.
  if (!platform::base::is_valid_utf8(text)) {
    return std::unexpected(draft_failed("Legacy draft cannot be represented as TOML", source));
  }
  return convert_legacy_draft(text, source);
}

// Gives file stems, not names read from inside the files, sorted by byte value. A folder that is
// not a legacy collection gives an empty list, not an error, and files whose names are not valid
// UTF-8 are left out.
StorageResult<std::vector<std::string>> legacy_request_names(const fs::path& directory) {
  auto kind = inspect_collection(directory);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != CollectionKind::legacy) return std::vector<std::string>{};
  auto files = direct_files(directory, "toml");
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::string> names;
  for (const fs::path& file : *files) {
    if (file.filename() == kLegacyMarkerFileName) continue;
    const std::string name = file.filename().native();
    const std::string stem = file.stem().native();
    if (!platform::base::is_valid_utf8(name) || !platform::base::is_valid_utf8(stem)) continue;
    names.push_back(stem);
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace corvabel::wexl::collections
