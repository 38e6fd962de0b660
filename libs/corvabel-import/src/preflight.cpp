/*
 * Checks import items against a destination table's key schema and gathers issues, warnings,
 * counts and a short preview. JSON elements are checked where they stand in the parsed array,
 * while CSV rows first become entries; both then run through validate_source. For each item it
 * normalises the keys in place, looks for an earlier item with the same key, and keeps the item if
 * both steps pass. Trouble with the source as a whole returns an ImportError, while trouble with
 * one item becomes an issue in the result and leaves the returned item list empty. Helpers turn
 * typed values such as {"N":"12"} into plain ones for display.
 */
#include "corvabel/import/preflight.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>

#include <platform/base/base64.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/import/typed_values.hpp"
#include "csv_records.hpp"

namespace corvabel::import {
namespace json = platform::json;
using protocol::imports::ImportKeyKind;
using protocol::imports::ImportPreflightWarningCode;

namespace {
namespace preflight_detail {

constexpr std::size_t kPreviewItems = 5;
constexpr std::size_t kPreviewOtherAttributes = 6;
constexpr std::size_t kPreviewChars = 120;
// Both key limits are in bytes and are compared with the UTF-8 length of a string key or the
// decoded length of a binary one, whereas kPreviewChars counts characters.
constexpr std::size_t kPartitionKeyLimit = 2048;
constexpr std::size_t kSortKeyLimit = 1024;

// The length of the Unicode white-space character at the start of `text`
// (the White_Space property), or 0.
std::size_t white_space_at(std::string_view text) {
  // The text must not be empty, as its first byte is read before any length is checked. Each later
  // byte is read only once the size is known to reach it.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80 || text.size() < 2) return 0;
  const auto c1 = static_cast<unsigned char>(text[1]);
  if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const auto c2 = static_cast<unsigned char>(text[2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  // A continuation byte is at least 0x80, so the range up to 0x8A is U+2000 to U+200A. The other
  // three are U+2028, U+2029 and U+202F.
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    const auto lead = static_cast<unsigned char>(tail[0]);
    if (len > 1 && (lead & 0xC0) == 0x80) continue;
    return white_space_at(tail) == len ? len : 0;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  // Each pass drops one white-space character of one to three bytes. Text made only of white space
  // is already empty after this loop, which is what blank() relies on.
  while (!text.empty()) {
    const std::size_t n = white_space_at(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = white_space_before_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

bool blank(std::string_view text) { return trim(text).empty(); }

// A parse that stopped at a second value on a line of its own: the text is
// JSON Lines (one value per line, as a table export holds its items), not
// one JSON value.
bool json_lines_stop(std::string_view text, const json::Error& error) {
  // The parser stops just past the first character it cannot take.
  if (error.message != "trailing characters" || error.offset == 0 || error.offset > text.size()) return false;
  // The offset is one past the refused character. In {"a":1}, a newline, then {"a":2}, the first
  // value fills bytes 0 to 6, the second brace is byte 8 and the offset is 9. The test above
  // depends on the parser's exact message, so new wording there would turn this hint off and leave
  // the general parse error.
  const std::size_t second = error.offset - 1;
  // Only a character that can open a JSON value suggests a second item; a stray bracket or comma
  // is left to the ordinary parse error.
  if (std::string_view("{[\"-0123456789tfn").find(text[second]) == std::string_view::npos) return false;
  // Walks back over blanks to see what separates the two values. A newline means a line of its
  // own; reaching the first value's last character first, as in {"a":1} {"a":2}, means they share
  // a line.
  for (std::size_t i = second; i-- > 0;) {
    const char c = text[i];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return false;
}

// Where JSON Lines is read instead, by the kind of source that held it.
std::string json_lines_error(ImportSourceKind kind) {
  switch (kind) {
    case ImportSourceKind::file:
      return "Import file holds one JSON value per line (JSON Lines, as a table export does once uncompressed); a "
             "table import reads a JSON array of items or a CSV file. Import it with a request document, whose "
             "import reads JSON Lines files (format \"jsonl\").";
    case ImportSourceKind::s3:
      return "S3 object holds one JSON value per line (JSON Lines, as a table export does once uncompressed); a "
             "table import reads a JSON array of items or a CSV object. Import it with a request document, whose "
             "import reads JSON Lines objects (format \"jsonl\").";
    default:
      return "The JSON holds one value per line (JSON Lines); put the items in one JSON array: [{...}, {...}].";
  }
}

// Optional sign, digits, optional "." and digits, optional exponent.
bool n_key_grammar(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Moves past a run of digits and tells whether there was at least one, so the three callers
  // below can demand digits. That refuses ".5", "5." and "1e", while "+12.50e-3" passes.
  auto digits = [&]() {
    const std::size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  if (!digits()) return false;
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must have been used up, so "12 kg" fails here. The caller trims white space
  // beforehand.
  return i == n;
}

const char* label(KeyRole role) { return role == KeyRole::partition ? "Partition" : "Sort"; }

// The text of a one-member typed value {letter: "text"}, else null.
const std::string* typed_text(const json::Value& value, std::string_view name) {
  const json::Object* object = value.if_object();
  if (!object || object->size() != 1) return nullptr;
  const json::Member& member = (*object)[0];
  if (member.key != name) return nullptr;
  return member.value.if_string();
}

// Decides between a missing key and one of the wrong type. A plain string counts as missing when
// it is blank, a typed {"S":...} or {"B":...} only when it is empty. An empty {"N":""} is not
// missing here, so normalize_one_key reports it as an invalid type instead.
bool key_missing(const json::Value* value) {
  if (!value || value->is_null()) return true;
  if (const std::string* text = value->if_string()) return blank(*text);
  const json::Object* object = value->if_object();
  if (object && object->size() == 1) {
    const json::Member& member = (*object)[0];
    if ((member.key == "S" || member.key == "B") && member.value.is_string() && member.value.as_string().empty())
      return true;
    if (member.key == "NULL" && member.value.if_bool() == std::optional<bool>(true)) return true;
  }
  return false;
}

ImportPreflightIssue issue(ImportPreflightIssueCode code, std::string message, const ImportSourcePosition& position,
                           std::optional<std::string> item_key = std::nullopt) {
  return ImportPreflightIssue{code, std::move(message), position, std::move(item_key)};
}

// The member value named `key` in an object whose names are unique.
json::Value* member_value(json::Object& object, std::string_view key) { return object.find(key); }

// Duplicate detection text of one normalised key value. N keys compare by the
// number they denote, so 12 and 12.0 are one key as they are to DynamoDB.
// Written by hand: the general writer reserves room for a whole document,
// which every one of a million stored key texts would keep.
void append_duplicate_text(std::string& out, const json::Value& value, DestinationKeyKind kind) {
  // Expects a value that normalize_one_key has already rewritten: a plain string for a string key,
  // or a one-member typed object for a number or binary key. Anything else falls through to the
  // general writer at the end.
  if (const std::string* text = value.if_string()) {
    json::append_quoted(out, *text);
    return;
  }
  const std::string_view letter = kind == DestinationKeyKind::n ? "N" : "B";
  if (const std::string* text = typed_text(value, letter)) {
    out += "{\"";
    out += letter;
    out += "\":";
    // When no canonical form comes back, the number is compared by the text it was given in.
    const auto canonical = kind == DestinationKeyKind::n ? json::normalized_decimal(*text) : std::nullopt;
    json::append_quoted(out, canonical ? *canonical : *text);
    out += '}';
    return;
  }
  out += json::write(value);
}

// Builds one text for the whole key, such as id="a"|kind="b". The values are quoted, so a
// separator inside a value cannot make two different keys read the same. Two items are duplicates
// exactly when these texts are equal, so both sides of a comparison must be built here from
// normalised items.
void append_duplicate_key_text(std::string& text, const json::Object& item, const DestinationKeySchema& schema) {
  text += schema.partition_key.name;
  text += '=';
  static const json::Value null_value;
  const json::Value* pk = item.find(schema.partition_key.name);
  append_duplicate_text(text, pk ? *pk : null_value, schema.partition_key.kind);
  if (schema.sort_key) {
    text += '|';
    text += schema.sort_key->name;
    text += '=';
    const json::Value* sk = item.find(schema.sort_key->name);
    append_duplicate_text(text, sk ? *sk : null_value, schema.sort_key->kind);
  }
}

// Calls plain_value for each element, and plain_value calls back here for lists, so typed values
// nested in lists and maps are unwrapped too. The call depth follows the nesting of the data.
json::Value plain_array(const json::Array& array) {
  json::Array out;
  out.reserve(array.size());
  for (const json::Value& element : array) out.push_back(plain_value(element));
  return json::Value(std::move(out));
}

json::Value plain_object(const json::Object& object) {
  json::Object out;
  out.reserve(object.size());
  for (const json::Member& member : object) out.add(member.key, plain_value(member.value));
  return json::Value(std::move(out));
}

// Cuts `text` to its first `limit` Unicode scalar values; true when it did.
bool cut_to_chars(std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are passed over, so only the first byte of a character is counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the character after the limit, so no character is split.
    // With a limit of 2, "aéb" is cut at byte 3 and keeps "aé". Text of exactly `limit` characters
    // never gets here and stays whole.
    if (chars == limit) {
      text.resize(i);
      return true;
    }
    ++chars;
  }
  return false;
}

}  // namespace preflight_detail
}  // namespace

namespace pd = preflight_detail;

// Takes only the three types a DynamoDB key can have. The match is exact, so a lower-case "s" is
// an error.
std::expected<DestinationKeyKind, std::string> from_dynamodb_kind(std::string_view text) {
  if (text == "S") return DestinationKeyKind::s;
  if (text == "N") return DestinationKeyKind::n;
  if (text == "B") return DestinationKeyKind::b;
  return std::unexpected(fmt::format("Unsupported destination key type '{}'.", text));
}

// Joins two lists of the table description: the key schema tells which attribute is the partition
// or sort key, and the attribute definitions give that attribute's type. A table without a RANGE
// element simply has no sort key, but a key attribute that lacks a definition is an error. `label`
// only names the table in the messages.
std::expected<DestinationKeySchema, std::string> DestinationKeySchema::from_table_description(
    const platform::aws::dynamodb::TableDescription& description, std::string_view label) {
  // Returns a pointer into `description`, or null when the table has no key of that type.
  auto key_of = [&](std::string_view key_type) -> const platform::aws::dynamodb::KeySchemaElement* {
    if (!description.key_schema) return nullptr;
    for (const auto& element : *description.key_schema) {
      if (element.key_type == key_type) return &element;
    }
    return nullptr;
  };
  auto attribute_of = [&](const platform::aws::dynamodb::KeySchemaElement& element)
      -> std::expected<DestinationKeyAttribute, std::string> {
    if (description.attribute_definitions) {
      for (const auto& definition : *description.attribute_definitions) {
        if (definition.attribute_name != element.attribute_name) continue;
        auto kind = from_dynamodb_kind(definition.attribute_type);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return DestinationKeyAttribute{element.attribute_name, *kind};
      }
    }
    return std::unexpected(fmt::format("{} key attribute definition was missing.", label));
  };
  const auto* hash = key_of("HASH");
  if (!hash) return std::unexpected(fmt::format("{} partition key was missing.", label));
  auto partition = attribute_of(*hash);
  if (!partition) return std::unexpected(std::move(partition.error()));
  DestinationKeySchema schema{std::move(*partition), std::nullopt};
  if (const auto* range = key_of("RANGE")) {
    auto sort = attribute_of(*range);
    if (!sort) return std::unexpected(std::move(sort.error()));
    schema.sort_key = std::move(*sort);
  }
  return schema;
}

protocol::imports::ImportKeySchema DestinationKeySchema::to_payload() const {
  protocol::imports::ImportKeySchema payload;
  // The cast carries the enumerator's number across, so DestinationKeyKind and ImportKeyKind must
  // number S, N and B alike. Reordering just one of them would silently change the key type in the
  // payload.
  payload.pk = {partition_key.name, static_cast<ImportKeyKind>(partition_key.kind)};
  if (sort_key)
    payload.sk = protocol::imports::ImportKeyAttribute{sort_key->name, static_cast<ImportKeyKind>(sort_key->kind)};
  return payload;
}

std::optional<protocol::imports::ImportKeyMapping> key_mapping(const DestinationKeySchema& source,
                                                               const DestinationKeySchema& destination) {
  // Tables with the same keys need no mapping, and an empty result tells the caller so.
  if (source == destination) return std::nullopt;
  return protocol::imports::ImportKeyMapping{source.to_payload(), destination.to_payload()};
}

// Text that cannot be made into a JSON number stays a string, so a preview still shows what the
// item held.
json::Value plain_number(std::string_view text) {
  if (auto number = json::Value::number(text)) return std::move(*number);
  return json::Value(text);
}

// Builds a one-member typed value such as {"N":"1.50"}. Numbers are held as text, which keeps the
// digits as they were written.
json::Value dynamodb_json_wrapper(std::string_view letter, std::string_view text) {
  json::Object object;
  object.add(std::string(letter), json::Value(text));
  return json::Value(std::move(object));
}

// Turns typed values into the plain JSON they stand for, and leaves plain JSON in its own shape.
// An object counts as typed only if it has one member, a known type name and content of the
// matching kind. {"S":"x"} becomes "x", but {"S":5} stays an object, and so does {"NULL":false}. A
// plain map that happens to look like {"S":"x"} cannot be told apart and is unwrapped as well.
json::Value plain_value(const json::Value& value) {
  if (const json::Array* array = value.if_array()) return pd::plain_array(*array);
  const json::Object* object = value.if_object();
  if (!object) return value;
  if (object->size() == 1) {
    const json::Member& member = (*object)[0];
    const json::Value& inner = member.value;
    const std::string& name = member.key;
    if ((name == "S" || name == "B") && inner.is_string()) return inner;
    if (name == "N" && inner.is_string()) return plain_number(inner.as_string());
    if (name == "BOOL" && inner.is_bool()) return inner;
    if (name == "NULL" && inner.if_bool() == std::optional<bool>(true)) return json::Value(nullptr);
    if (name == "L" && inner.is_array()) return pd::plain_array(inner.as_array());
    if (name == "M" && inner.is_object()) return pd::plain_object(inner.as_object());
    if ((name == "SS" || name == "BS") && inner.is_array()) return inner;
    if (name == "NS" && inner.is_array()) {
      json::Array out;
      out.reserve(inner.size());
      // An element that is not a string is kept as it is, so a malformed set still shows its
      // content.
      for (const json::Value& element : inner.as_array())
        out.push_back(element.is_string() ? plain_number(element.as_string()) : element);
      return json::Value(std::move(out));
    }
  }
  return pd::plain_object(*object);
}

// The limit applies to the written JSON, quotes included. A string of 200 letters is written as
// 202 characters and cut to the opening quote and 119 letters, and the three dots then come on top
// of the 120.
std::string preview_value(const json::Value& value) {
  std::string text = json::write(plain_value(value));
  if (pd::cut_to_chars(text, pd::kPreviewChars)) text += "...";
  return text;
}

// Gives a readable key such as id="a"|n=12, with each value cut to preview length. An absent key
// shows as null. This text is for people only: because of the cut, two different long keys may
// share a summary, so duplicates are not decided by it.
std::string key_summary(const json::Object& item, const DestinationKeySchema& schema) {
  static const json::Value null_value;
  const json::Value* pk = item.find(schema.partition_key.name);
  std::string summary = schema.partition_key.name + "=" + preview_value(pk ? *pk : null_value);
  if (schema.sort_key) {
    const json::Value* sk = item.find(schema.sort_key->name);
    summary += "|" + schema.sort_key->name + "=" + preview_value(sk ? *sk : null_value);
  }
  return summary;
}

// Lists the key attributes first and then a few others in name order, so previews of similar items
// line up whatever order their members came in. It reads the item without changing it, and must
// run before the item is moved away.
ImportPreviewItem build_preview_item(const json::Object& item, const ImportSourcePosition& position,
                                     const DestinationKeySchema& schema) {
  ImportPreviewItem preview;
  preview.source_position = position;
  preview.key_summary = key_summary(item, schema);
  auto push = [&](const std::string& name, const json::Value* value, bool is_key) {
    // An attribute the item lacks is left out rather than shown as null.
    if (value) preview.attributes.push_back({name, preview_value(*value), is_key});
  };
  push(schema.partition_key.name, item.find(schema.partition_key.name), true);
  if (schema.sort_key) push(schema.sort_key->name, item.find(schema.sort_key->name), true);
  // Pointers avoid copying whole values that may never be shown; they stay good because the item
  // is not changed here.
  std::vector<const json::Member*> others;
  for (const json::Member& member : item) {
    if (member.key == schema.partition_key.name || (schema.sort_key && member.key == schema.sort_key->name)) continue;
    others.push_back(&member);
  }
  const std::size_t shown = std::min(others.size(), pd::kPreviewOtherAttributes);
  // Only the part that is shown gets sorted. With 40 other attributes, the 6 with the smallest
  // names move to the front in order and the remaining 34 stay unsorted. `shown` never passes the
  // size, so the middle iterator is in range.
  std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(shown), others.end(),
                    [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < shown; ++i) push(others[i]->key, &others[i]->value, false);
  return preview;
}

// Rewrites one key value in place to the form the rest of the check expects: a plain string for S,
// {"N":"..."} for N, {"B":"..."} for B. On failure it adds one issue and leaves the value as it
// was. Values already in that form pass again, so normalised items can be checked a second time.
void normalize_one_key(json::Object& item, const DestinationKeyAttribute& key, KeyRole role,
                       const ImportSourcePosition& position, std::vector<ImportPreflightIssue>& issues) {
  json::Value* value = pd::member_value(item, key.name);
  if (pd::key_missing(value)) {
    issues.push_back(pd::issue(role == KeyRole::partition ? ImportPreflightIssueCode::missing_partition_key
                                                          : ImportPreflightIssueCode::missing_sort_key,
                               role == KeyRole::partition
                                   ? fmt::format("Missing required partition key '{}'.", key.name)
                                   : fmt::format("Missing required sort key '{}'.", key.name),
                               position));
    return;
  }
  const char* label = pd::label(role);
  std::optional<json::Value> normalized;
  std::size_t size = 0;
  switch (key.kind) {
    case DestinationKeyKind::s: {
      // A string key may come plain or as {"S":"..."}; both end up plain. It is not trimmed, as
      // white space is part of a string key's value.
      const std::string* text = value->if_string();
      if (!text) text = pd::typed_text(*value, "S");
      if (text && !text->empty()) {
        size = text->size();
        normalized = json::Value(*text);
      }
      break;
    }
    case DestinationKeyKind::n: {
      // This view points into the item's own value, which is why the value is replaced only at the
      // very end of the function.
      std::string_view text;
      bool readable = true;
      if (const std::string* s = value->if_string()) {
        text = *s;
      } else if (value->is_number()) {
        text = value->number_text();
      } else if (const std::string* typed = pd::typed_text(*value, "N")) {
        text = *typed;
      } else {
        readable = false;
      }
      text = pd::trim(text);
      // `size` stays 0 for numbers, and the limit check below leaves them out.
      if (readable && !text.empty() && pd::n_key_grammar(text)) normalized = dynamodb_json_wrapper("N", text);
      break;
    }
    case DestinationKeyKind::b: {
      const std::string* raw = value->if_string();
      if (!raw) raw = pd::typed_text(*value, "B");
      if (raw) {
        const std::string_view text = pd::trim(*raw);
        if (!text.empty()) {
          if (auto decoded = platform::base::base64_decode(text)) {
            // The limit concerns the decoded bytes, not their base64 text: 2048 bytes take 2732
            // base64 characters and are still allowed. Decoding serves only to validate and
            // measure; the trimmed text is what is stored.
            size = decoded->size();
            normalized = dynamodb_json_wrapper("B", text);
          }
        }
      }
      break;
    }
  }
  // Reached without a value when the shape was wrong, the number did not parse or the base64 did
  // not decode; all of these share one issue code.
  if (!normalized) {
    std::string message = key.kind == DestinationKeyKind::b
                              ? fmt::format("{} key '{}' must be valid base64 for a binary key.", label, key.name)
                              : fmt::format("{} key '{}' must be a {}.", label, key.name,
                                            key.kind == DestinationKeyKind::s ? "string" : "number");
    issues.push_back(pd::issue(ImportPreflightIssueCode::invalid_key_type, std::move(message), position));
    return;
  }
  const std::size_t limit = role == KeyRole::partition ? pd::kPartitionKeyLimit : pd::kSortKeyLimit;
  // The limit itself is allowed: a sort key of 1024 bytes passes and one of 1025 is reported.
  if (key.kind != DestinationKeyKind::n && size > limit) {
    issues.push_back(pd::issue(
        ImportPreflightIssueCode::key_too_large,
        fmt::format("{} key '{}' is {} bytes. DynamoDB allows at most {} bytes.", label, key.name, size, limit),
        position));
    return;
  }
  *value = std::move(*normalized);
}

namespace {
namespace preflight_detail {

// The first valid item of every destination key seen so far, found by the
// hash of its key text: a table of (hash, item) slots, open addressing. The
// key texts themselves are not kept (for every item of a source that may
// hold millions they would cost more than the table): a matching hash is
// confirmed by the caller against the earlier item's own key text.
class FirstSeenKeys {
 public:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // The capacity is a power of two, as the masks below need, and leaves a quarter of the slots
  // free. For 100 expected keys, 128 slots allow only 96, so the table gets 256. With an exact or
  // generous `expected` it never has to grow.
  explicit FirstSeenKeys(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity / 4 * 3 < expected) capacity *= 2;
    slots_.assign(capacity, Slot{});
  }

  // The earlier item with this key (same(item) confirms a matching hash), or
  // none after recording `item` as the first with it.
  template <class Same>
  std::size_t find_or_add(std::uint64_t hash, std::size_t item, Same&& same) {
    // Items are numbered in 32 bits: four billion items held in memory are
    // far beyond any machine this runs on.
    if (item >= kEmpty) throw std::length_error("too many import items");
    // Folds the upper half into the lower, so the 32 bits kept in a slot depend on all 64.
    const auto h = static_cast<std::uint32_t>(hash ^ (hash >> 32));
    const std::size_t mask = slots_.size() - 1;
    // Steps from slot to slot and wraps at the end. The search always stops, because the load
    // limit guarantees that some slot is empty.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.item == kEmpty) {
        slot = Slot{h, static_cast<std::uint32_t>(item)};
        // The new slot is already in place, so growing now carries it over with the others.
        if (++used_ > slots_.size() / 4 * 3) grow();
        return none;
      }
      // Comparing the stored hash first avoids rebuilding key texts for most slots passed on the
      // way. If `same` says no, two keys merely share a hash and the search goes on.
      if (slot.hash == h && same(std::size_t{slot.item})) return slot.item;
    }
  }

 private:
  // Marks a free slot, which is why find_or_add refuses item numbers from this value up.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t item = kEmpty;
  };

  // Doubles the table and places each entry afresh, since its slot depends on the mask. The stored
  // hash is enough for that, and no keys need comparing because the entries are already distinct.
  // used_ stays the same.
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.item == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].item != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Checks the `count` entries of `source`: source.object(i) is the i-th
// entry's object (moved out when it passes) or nullptr when the entry is not
// an object, source.position(i) its place in the source.
// `typed`, when given, notes the attributes read as typed values.
template <class Source>
ValidatedImport validate_source(Source& source, std::size_t count, ImportSourceKind kind, std::string_view description,
                                const DestinationKeySchema& schema, std::vector<ImportPreflightWarning> warnings,
                                TypedValueReads* typed = nullptr) {
  ValidatedImport validated;
  ImportPreflightResult& result = validated.result;
  std::uint64_t invalid = 0;
  std::uint64_t duplicates = 0;
  FirstSeenKeys first_seen(count);
  // These two texts and the issue list are reused for every entry, so their memory is not
  // allocated anew each time.
  std::string key_text;
  std::string earlier_text;
  std::vector<ImportPreflightIssue> entry_issues;
  validated.items.reserve(count);

  for (std::size_t index = 0; index < count; ++index) {
    json::Object* object = source.object(index);
    if (!object) {
      ++invalid;
      result.issues.push_back(
          issue(ImportPreflightIssueCode::item_not_object, "Import item must be an object.", source.position(index)));
      continue;
    }
    json::Object& item = *object;
    // Must come before the keys are normalised: that step wraps number and binary keys as typed
    // values itself, and they would then look as if the source had written them so.
    if (typed != nullptr) typed->look_at(item);
    const ImportSourcePosition position = source.position(index);
    entry_issues.clear();
    // Both keys are checked even if the first fails, so one item can bring two issues while
    // counting once as invalid. Such an item is dropped before the duplicate search and never
    // claims a key.
    normalize_one_key(item, schema.partition_key, KeyRole::partition, position, entry_issues);
    if (schema.sort_key) normalize_one_key(item, *schema.sort_key, KeyRole::sort, position, entry_issues);
    if (!entry_issues.empty()) {
      ++invalid;
      for (auto& found : entry_issues) result.issues.push_back(std::move(found));
      continue;
    }
    key_text.clear();
    append_duplicate_key_text(key_text, item, schema);
    // The number recorded is the index this item will take in validated.items. When no earlier
    // item is found it must therefore be pushed there before the next lookup, or the comparison
    // would read the wrong item.
    const std::size_t earlier =
        first_seen.find_or_add(std::hash<std::string_view>{}(key_text), validated.items.size(), [&](std::size_t k) {
          earlier_text.clear();
          append_duplicate_key_text(earlier_text, validated.items[k].item, schema);
          return earlier_text == key_text;
        });
    // The first item keeps the key, and each later one counts as both duplicate and invalid. Three
    // items with one key give two duplicates, one valid item and four issues, two of which point
    // back at the first item.
    if (earlier != FirstSeenKeys::none) {
      const std::string summary = key_summary(item, schema);
      result.issues.push_back(issue(ImportPreflightIssueCode::duplicate_key,
                                    "Incoming payload contains a duplicate destination key.", position, summary));
      result.issues.push_back(issue(ImportPreflightIssueCode::duplicate_key,
                                    "First occurrence of duplicate destination key.",
                                    validated.items[earlier].source_position, summary));
      ++duplicates;
      ++invalid;
      continue;
    }
    // The preview is built before the next statement moves the item's content away.
    if (result.sample_items.size() < kPreviewItems)
      result.sample_items.push_back(build_preview_item(item, position, schema));
    validated.items.push_back(NormalizedImportItem{position, std::move(item)});
  }

  const std::uint64_t total = count;
  if (typed != nullptr && !typed->empty()) {
    warnings.push_back(
        ImportPreflightWarning{ImportPreflightWarningCode::typed_values_read, typed->message(), typed->items()});
  }
  // The count covers every entry not shown, invalid ones included: 8 entries of which 1 is invalid
  // give 5 samples and a count of 3.
  if (total > result.sample_items.size()) {
    warnings.push_back(ImportPreflightWarning{ImportPreflightWarningCode::preview_truncated,
                                              "Preview shows a bounded sample of valid items.",
                                              total - result.sample_items.size()});
  }
  result.can_import = invalid == 0 && duplicates == 0;
  result.source_kind = kind;
  result.source_description = std::string(description);
  result.total_items = total;
  // Cannot go below zero, because each entry raises `invalid` at most once.
  result.valid_items = total - invalid;
  result.invalid_items = invalid;
  result.duplicate_key_count = duplicates;
  result.destination_keys = schema.to_payload();
  result.warnings = std::move(warnings);
  // The items go back only when all of them passed, so a caller cannot import part of a failed
  // source. The counts, issues and preview stay for display.
  if (!result.can_import) validated.items.clear();
  return validated;
}

// Lets validate_source read a list of entries. It holds only a reference, so the list must outlive
// it, and items are moved out of that list during the check. An entry without an object is
// reported as not being one.
struct EntrySource {
  std::vector<ParsedEntry>& entries;
  json::Object* object(std::size_t i) { return entries[i].object ? &*entries[i].object : nullptr; }
  const ImportSourcePosition& position(std::size_t i) const { return entries[i].source_position; }
};

// The elements of a parsed JSON array, checked where they stand.
struct ArraySource {
  json::Array& array;
  json::Object* object(std::size_t i) { return array[i].if_object(); }
  // An array element has no row, so only its index, counted from 0, is set.
  static ImportSourcePosition position(std::size_t i) {
    ImportSourcePosition position;
    position.item_index = i;
    return position;
  }
};

}  // namespace preflight_detail
}  // namespace

// Takes the entries by value because the check moves their objects out. No note is taken of typed
// values on this path.
ValidatedImport validate_entries(std::vector<ParsedEntry> entries, ImportSourceKind kind, std::string_view description,
                                 const DestinationKeySchema& schema, std::vector<ImportPreflightWarning> warnings) {
  pd::EntrySource source{entries};
  return pd::validate_source(source, entries.size(), kind, description, schema, std::move(warnings));
}

// Checks items that are already in hand, keeping the source position of each so that issues still
// point to where it was first read.
ValidatedImport validate_items(std::vector<NormalizedImportItem> items, ImportSourceKind kind,
                               std::string_view description, const DestinationKeySchema& schema,
                               std::vector<ImportPreflightWarning> warnings) {
  std::vector<ParsedEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) entries.push_back(ParsedEntry{item.source_position, std::move(item.item)});
  return validate_entries(std::move(entries), kind, description, schema, std::move(warnings));
}

std::expected<ValidatedImport, ImportError> validate_json_str(std::string_view text, ImportSourceKind kind,
                                                              std::string_view description,
                                                              const DestinationKeySchema& schema) {
  if (pd::blank(text))
    return std::unexpected(ImportError{"Import source is empty.", ImportPreflightIssueCode::empty_payload});
  json::ParseOptions options;
  // One member per name, the later value where the first stood.
  options.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  auto parsed = json::parse(text, options);
  // Has to be tried before the general parse error, which would otherwise hide the advice on how
  // to import such a source.
  if (!parsed && pd::json_lines_stop(text, parsed.error())) {
    return std::unexpected(ImportError{pd::json_lines_error(kind), ImportPreflightIssueCode::malformed_json});
  }
  if (!parsed) {
    return std::unexpected(ImportError{fmt::format("JSON could not be parsed: {}", parsed.error().to_string()),
                                       ImportPreflightIssueCode::malformed_json});
  }
  json::Array* array = parsed->if_array();
  // A single object is refused too; it has to stand in an array, even alone.
  if (!array) {
    return std::unexpected(
        ImportError{"JSON import input must be an array of objects.", ImportPreflightIssueCode::json_root_not_array});
  }
  if (array->empty()) {
    return std::unexpected(ImportError{"Import source contains no items.", ImportPreflightIssueCode::empty_payload});
  }
  // Checked where they stand: a second list of the items beside the parsed
  // array would cost a slot per item for the whole check.
  pd::ArraySource source{*array};
  // What a file or an object brings back is read as the user may not expect;
  // what is typed in the editor is written so on purpose.
  TypedValueReads typed;
  // `array` points into the parsed document and passing items are moved out of it, so it can be
  // checked only once. The document must live until this call returns and is released straight
  // after.
  auto validated = pd::validate_source(source, array->size(), kind, description, schema, {},
                                       kind == ImportSourceKind::editor ? nullptr : &typed);
  *parsed = json::Value();
  return validated;
}

std::expected<ValidatedImport, ImportError> validate_csv_bytes(std::string_view bytes, ImportSourceKind kind,
                                                               std::string_view description,
                                                               const DestinationKeySchema& schema) {
  if (bytes.empty())
    return std::unexpected(ImportError{"Import source is empty.", ImportPreflightIssueCode::empty_payload});
  // Left in place, the byte order mark would become part of the first header name, and a key
  // column of that name would not be found.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  csv_detail::CsvRecords records(bytes);
  std::vector<std::string> headers;
  // The first record that is not blank is the header row. Input with only a byte order mark or
  // blank lines has none and ends here.
  switch (records.next(headers)) {
    case csv_detail::CsvRecords::Next::error:
      return std::unexpected(ImportError{fmt::format("CSV headers could not be read: {}", records.error()),
                                         ImportPreflightIssueCode::csv_missing_headers});
    case csv_detail::CsvRecords::Next::end:
      return std::unexpected(
          ImportError{"CSV import input must include a header row.", ImportPreflightIssueCode::csv_missing_headers});
    case csv_detail::CsvRecords::Next::record:
      break;
  }
  // Each header becomes a member name of the row's object, so two equal headers would compete for
  // one place.
  if (const auto repeated = csv_detail::first_repeated(headers)) {
    return std::unexpected(ImportError{fmt::format("CSV header '{}' appears more than once.", headers[*repeated]),
                                       ImportPreflightIssueCode::duplicate_csv_header});
  }
  std::vector<ParsedEntry> entries;
  std::uint64_t omitted = 0;
  std::vector<std::string> fields;
  for (;;) {
    const auto next = records.next(fields);
    if (next == csv_detail::CsvRecords::Next::end) break;
    if (next == csv_detail::CsvRecords::Next::error) {
      return std::unexpected(ImportError{fmt::format("CSV row could not be read: {}", records.error()),
                                         ImportPreflightIssueCode::source_unreadable});
    }
    json::Object object;
    object.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      // A row shorter than the header is treated as if its missing cells were empty. With headers
      // id, name and age, the row "7" yields an object with only id and adds 2 to `omitted`. An
      // empty cell in a key column is therefore reported later as a missing key.
      if (i < fields.size() && !fields[i].empty()) {
        object.add(headers[i], json::Value(std::move(fields[i])));
      } else {
        ++omitted;
      }
    }
    ParsedEntry entry;
    const std::uint64_t index = entries.size();
    entry.source_position.item_index = index;
    // The header is row 1, so the entry with index 0 is row 2. Rows count records rather than
    // lines: blank lines and line breaks inside quotes do not add to them.
    entry.source_position.row = index + 2;
    entry.object = std::move(object);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    return std::unexpected(
        ImportError{"CSV import input contains no data rows.", ImportPreflightIssueCode::empty_payload});
  }
  std::vector<ImportPreflightWarning> warnings;
  // This count is in rows, while the one for omitted cells below is in cells. Key columns are
  // still normalised afterwards, so a cell holding 12 can serve as a number key.
  warnings.push_back({ImportPreflightWarningCode::csv_values_imported_as_strings,
                      "CSV values will be imported as strings.", entries.size()});
  if (omitted > 0) {
    warnings.push_back({ImportPreflightWarningCode::csv_empty_cells_omitted,
                        "Empty CSV cells will be omitted from imported items.", omitted});
  }
  return validate_entries(std::move(entries), kind, description, schema, std::move(warnings));
}

}  // namespace corvabel::import
