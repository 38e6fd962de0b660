/*
 * Turns an in-memory document, or the fields of a marker, into canonical TOML text and parses that
 * text again before handing it out. Values pass from value maps to TOML tables through to_table,
 * and a KeyShape then goes down with each table to fix its key order and the shapes of its
 * children. table_body and section call each other to emit headers, while assignment, format_value
 * and inline_value render the key lines. Text is appended to one string, so call order is file
 * order, and TOML needs a table's plain keys written before its sub-table headers.
 */
#include "corvabel/core/wexl/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::writer {

namespace toml = platform::toml;

namespace {

using Keys = std::span<const std::string_view>;

// Position in a list is output order: dependsOn is written before enabled whatever order the
// fields arrived in. Moving a name here therefore changes the text of saved files.
constexpr std::array<std::string_view, 6> writer_head_keys = {"name",    "description", "dependsOn",
                                                              "enabled", "onError",     "timeoutMs"};
constexpr std::array<std::string_view, 4> writer_dynamodb_connection = {"profileName", "region", "endpointUrl",
                                                                        "tableArn"};
constexpr std::array<std::string_view, 3> writer_athena_connection = {"profileName", "region", "endpointUrl"};
constexpr std::array<std::string_view, 4> writer_dsql_connection = {"profileName", "region", "clusterArn",
                                                                    "databaseRole"};

// Each kind's own keys, in canonical order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& writer_own_keys() {
  // The first member of a row must equal to_string() of the kind exactly, because
  // writer_operation_keys joins the two by text. A kind without a matching row still works, but
  // its own fields then count as unknown and sort after "tags" by their bytes.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"dynamodb.get",
       {"keyValues", "projectionExpression", "expressionAttributeNames", "consistentRead", "returnConsumedCapacity"}},
      {"dynamodb.query",
       {"keyConditionExpression", "filterExpression", "projectionExpression", "expressionAttributeNames",
        "expressionAttributeValues", "indexName", "limit", "consistentRead", "scanIndexForward", "exclusiveStartKey",
        "maxPages", "maxItems", "returnConsumedCapacity"}},
      {"dynamodb.scan",
       {"filterExpression", "projectionExpression", "expressionAttributeNames", "expressionAttributeValues",
        "indexName", "limit", "consistentRead", "exclusiveStartKey", "maxPages", "maxItems", "returnConsumedCapacity",
        "segment", "totalSegments"}},
      {"dynamodb.put",
       {"item", "conditionExpression", "expressionAttributeNames", "expressionAttributeValues", "returnValues",
        "returnConsumedCapacity"}},
      {"dynamodb.update",
       {"keyValues", "updateExpression", "setExpression", "removeExpression", "addExpression", "deleteExpression",
        "conditionExpression", "expressionAttributeNames", "expressionAttributeValues", "returnValues",
        "returnConsumedCapacity"}},
      {"dynamodb.delete",
       {"keyValues", "conditionExpression", "expressionAttributeNames", "expressionAttributeValues", "returnValues",
        "returnConsumedCapacity"}},
      {"dynamodb.batchGet",
       {"keys", "projectionExpression", "expressionAttributeNames", "consistentRead", "returnConsumedCapacity"}},
      {"dynamodb.batchWrite", {"puts", "deletes", "returnConsumedCapacity"}},
      {"dynamodb.transactWrite", {"actions", "clientRequestToken", "returnConsumedCapacity"}},
      {"dynamodb.transactGet", {"gets", "returnConsumedCapacity"}},
      {"dynamodb.executeStatement", {"statement", "parameters", "consistentRead", "limit", "nextToken", "maxPages"}},
      {"dynamodb.describeTable", {}},
      {"dynamodb.listTables", {"limit", "maxPages"}},
      {"dynamodb.createTable",
       {"partitionKey", "sortKey", "billingMode", "provisionedThroughput", "globalSecondaryIndexes",
        "localSecondaryIndexes", "timeToLive", "tableClass", "deletionProtection", "resourceTags", "ifNotExists",
        "waitForActive"}},
      {"dynamodb.deleteTable", {"ifExists", "waitForDeletion", "guard"}},
      {"dynamodb.truncate",
       {"segments", "scanLimit", "concurrency", "filterExpression", "guard", "expressionAttributeNames",
        "expressionAttributeValues"}},
      {"dynamodb.updateTimeToLive", {"attribute", "ttlEnabled"}},
      {"dynamodb.import", {"source", "conflictMode", "chunkSize", "concurrency", "continueOnItemError"}},
      {"dynamodb.export",
       {"target", "segments", "scanLimit", "filterExpression", "projectionExpression", "snapshot",
        "expressionAttributeNames", "expressionAttributeValues"}},
      {"athena.query",
       {"sql", "catalog", "database", "workgroup", "outputLocation", "executionParameters", "clientRequestToken",
        "maxRows", "waitForCompletion", "pollIntervalMs"}},
      {"athena.listDatabases", {"catalog", "workgroup"}},
      {"athena.listTables", {"catalog", "database", "expression", "workgroup"}},
      {"athena.describeTable", {"catalog", "database", "tableName", "workgroup"}},
      {"dsql.query", {"sql", "parameters", "retryOnConflict", "maxRows"}},
      {"dsql.transaction", {"statements", "retryOnConflict", "maxRows"}},
      {"dsql.listSchemas", {}},
      {"dsql.listTables", {"schema", "expression"}},
      {"dsql.describeTable", {"schema", "tableName"}},
      {"dsql.waitForJob", {"jobId", "pollIntervalMs"}},
  };
  return table;
}

// The known keys of an operation of each kind, head, connection, own keys and "tags".
const std::vector<std::string_view>& writer_operation_keys(OperationKind kind) {
  // Built once, on the first call, and kept for the life of the program, so the returned
  // references stay valid. For dynamodb.get the head keys take ranks 0 to 5, the connection keys 6
  // to 9, the own keys 10 to 14 and "tags" 15.
  static const auto all = [] {
    std::array<std::vector<std::string_view>, operation_kind_count> keys;
    // Relies on the enumerators running from 0 to operation_kind_count - 1 without gaps, since the
    // number serves both as the kind and as the index.
    for (std::size_t i = 0; i < operation_kind_count; ++i) {
      const auto kind_i = static_cast<OperationKind>(i);
      auto& list = keys[i];
      const auto add = [&list](std::string_view key) {
        // A key that occurs in two of the joined lists keeps its first position, so each key has
        // one rank.
        if (std::ranges::find(list, key) == list.end()) list.push_back(key);
      };
      for (auto key : writer_head_keys) add(key);
      const std::string_view ns = operation_namespace(kind_i);
      if (ns == "dynamodb") {
        for (auto key : writer_dynamodb_connection) add(key);
      } else if (ns == "athena") {
        for (auto key : writer_athena_connection) add(key);
      } else {
        // This branch takes every namespace other than the two above, so a new namespace with
        // other connection keys needs its own branch.
        for (auto key : writer_dsql_connection) add(key);
      }
      for (const auto& [text, own] : writer_own_keys()) {
        if (text == to_string(kind_i)) {
          for (auto key : own) add(key);
        }
      }
      add("tags");
    }
    return keys;
  }();
  // The index is not range-checked, so kind must be one of the real enumerators.
  return all[static_cast<std::size_t>(kind)];
}

// KnownKeys is built from a span over these arrays and does not outlive them safely unless they
// have static storage, which namespace scope gives them.
constexpr std::array<std::string_view, 7> writer_defaults_keys = {
    "profileName", "region", "endpointUrl", "workgroup", "outputLocation", "clusterArn", "databaseRole"};
constexpr std::array<std::string_view, 3> writer_execution_keys = {"onError", "allowDestructive", "timeoutMs"};
// The tags DynamoDB uses to name an attribute's type. child_shape looks a lone key up in this list
// to recognise a tagged value.
constexpr std::array<std::string_view, 10> writer_typed_keys = {"S",  "N",  "B",  "BOOL", "NULL",
                                                                "SS", "NS", "BS", "L",    "M"};
constexpr std::array<std::string_view, 5> writer_marker_keys = {"version", "type", "created", "metadata", "x"};
constexpr std::array<std::string_view, 3> writer_metadata_keys = {"description", "author", "tags"};

// This list and those below it give the key order inside nested tables, and are reached by the
// parent's key through writer_child_keys.
constexpr std::array<std::string_view, 4> writer_gets_keys = {"keyValues", "projectionExpression",
                                                              "expressionAttributeNames", "tableArn"};
constexpr std::array<std::string_view, 2> writer_guard_keys = {"expectTableName", "expectItemCountAtMost"};
constexpr std::array<std::string_view, 7> writer_target_keys = {"type",   "path",        "bucket", "key",
                                                                "region", "profileName", "format"};
constexpr std::array<std::string_view, 14> writer_source_keys = {"type",
                                                                 "items",
                                                                 "path",
                                                                 "objectArn",
                                                                 "bucket",
                                                                 "key",
                                                                 "tableArn",
                                                                 "region",
                                                                 "profileName",
                                                                 "format",
                                                                 "filterExpression",
                                                                 "expressionAttributeNames",
                                                                 "expressionAttributeValues",
                                                                 "segments"};
constexpr std::array<std::string_view, 2> writer_key_schema_keys = {"name", "type"};
constexpr std::array<std::string_view, 13> writer_action_keys = {"action",
                                                                 "tableArn",
                                                                 "item",
                                                                 "keyValues",
                                                                 "updateExpression",
                                                                 "setExpression",
                                                                 "removeExpression",
                                                                 "addExpression",
                                                                 "deleteExpression",
                                                                 "conditionExpression",
                                                                 "expressionAttributeNames",
                                                                 "expressionAttributeValues",
                                                                 "returnValuesOnConditionCheckFailure"};
constexpr std::array<std::string_view, 1> writer_ttl_keys = {"attribute"};
constexpr std::array<std::string_view, 2> writer_statement_keys = {"sql", "parameters"};
constexpr std::array<std::string_view, 1> writer_projection_keys = {"include"};
constexpr std::array<std::string_view, 2> writer_throughput_keys = {"readCapacityUnits", "writeCapacityUnits"};
constexpr std::array<std::string_view, 3> writer_lsi_keys = {"name", "sortKey", "projection"};
constexpr std::array<std::string_view, 5> writer_gsi_keys = {"name", "partitionKey", "sortKey", "projection",
                                                             "provisionedThroughput"};

// The match is on the key alone, not on where it stands, so sortKey gets the same order under an
// operation and inside an index. A key not listed, such as keyValues or item, holds user-chosen
// names and yields nullopt, which child_shape turns into FreeKeys. For a key that holds an array,
// the list applies to the tables in the array.
std::optional<Keys> writer_child_keys(std::string_view key) {
  if (key == "gets") return Keys(writer_gets_keys);
  if (key == "guard") return Keys(writer_guard_keys);
  if (key == "target") return Keys(writer_target_keys);
  if (key == "source") return Keys(writer_source_keys);
  if (key == "partitionKey" || key == "sortKey") return Keys(writer_key_schema_keys);
  if (key == "actions") return Keys(writer_action_keys);
  if (key == "timeToLive") return Keys(writer_ttl_keys);
  if (key == "statements") return Keys(writer_statement_keys);
  if (key == "projection") return Keys(writer_projection_keys);
  if (key == "provisionedThroughput") return Keys(writer_throughput_keys);
  if (key == "localSecondaryIndexes") return Keys(writer_lsi_keys);
  if (key == "globalSecondaryIndexes") return Keys(writer_gsi_keys);
  return std::nullopt;
}

// Under these keys, assignment may write a string as a multi-line literal so that line breaks stay
// readable. Strings under other keys are always escaped onto one line.
constexpr std::array<std::string_view, 12> writer_expression_keys = {"sql",
                                                                     "statement",
                                                                     "expression",
                                                                     "setExpression",
                                                                     "addExpression",
                                                                     "filterExpression",
                                                                     "updateExpression",
                                                                     "removeExpression",
                                                                     "deleteExpression",
                                                                     "conditionExpression",
                                                                     "projectionExpression",
                                                                     "keyConditionExpression"};

// Counted in code points, with the indent included but not the comma that follows, so a wrapped
// entry of exactly 99 ends at column 100.
constexpr std::size_t writer_max_line = 99;

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. An "é"
// (C3 A9) counts as 1, since A9 & C0 is 80.
std::size_t writer_chars(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

bool writer_is_free(const KeyShape& shape) noexcept { return std::holds_alternative<FreeKeys>(shape); }

// The key's position among the shape's known keys; past every one when unknown.
std::size_t writer_rank(const KeyShape& shape, std::string_view key) {
  const auto position = [key](const auto& keys) {
    const auto found = std::ranges::find(keys, key);
    return found == keys.end() ? SIZE_MAX : static_cast<std::size_t>(found - keys.begin());
  };
  if (const auto* known = std::get_if<KnownKeys>(&shape)) return position(known->keys);
  if (const auto* operation = std::get_if<OperationFields>(&shape)) {
    return position(writer_operation_keys(operation->kind));
  }
  // With free keys every entry ties at rank 0, which leaves ordered() to sort purely by key bytes.
  return 0;
}

bool writer_is_table(const toml::Value& value) noexcept { return value.as_table() != nullptr; }

// Looks one level deep only: an array of arrays that hold tables gives false and is kept on one
// line by format_value.
bool writer_has_table_element(const toml::Value& value) {
  const toml::Array* array = value.as_array();
  return array != nullptr && std::ranges::any_of(array->elements(), writer_is_table);
}

// Only tab, line feed and characters at or above U+0020 outside U+007F-U+009F.
bool writer_fits_literal(std::string_view text) {
  // Text without a line break gains nothing from the long form, and three quotes in a row would
  // end the literal early. Literal strings have no escapes, so whatever cannot stand as it is, a
  // carriage return included, sends the text to basic_string instead.
  if (text.find('\n') == std::string_view::npos || text.find("'''") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t' || byte == '\n') continue;
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // C2 is tested together with the byte after it, because 80 to 9F also occur as continuation
      // bytes of ordinary characters, as in E2 80 93 for an en dash.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Gives one diagnostic for each refused key rather than stopping at the first, so a caller can
// show them together. refused is a plain function pointer, so only lambdas without captures fit.
std::vector<Diagnostic> writer_unknown_keys(const value::Map& map, bool (*refused)(std::string_view),
                                            std::string_view message) {
  std::vector<Diagnostic> diagnostics;
  for (const auto& [key, value] : map) {
    if (refused(key)) {
      diagnostics.push_back(Diagnostic(codes::unknown_key, message).with_field("").with_unknown_keys({key}));
    }
  }
  return diagnostics;
}

}  // namespace

// Stops at the first value that has no TOML form and adds that entry's key to the error, so the
// caller learns which field failed.
std::expected<toml::Table, Diagnostic> to_table(const value::Map& map) {
  toml::Table table;
  for (const auto& [key, value] : map) {
    auto converted = value::to_toml(value);
    if (!converted) return std::unexpected(std::move(converted.error()).with_field(key));
    table.insert(key, toml::Item(std::move(*converted)));
  }
  return table;
}

// The result points into the table passed in, which must outlive it and stay unchanged while the
// pointers are used.
std::vector<const toml::Entry*> ordered(const toml::Table& table, const KeyShape& shape) {
  std::vector<std::pair<std::size_t, const toml::Entry*>> ranked;
  ranked.reserve(table.size());
  for (const toml::Entry& entry : table.entries()) ranked.emplace_back(writer_rank(shape, entry.key), &entry);
  // Unknown keys share the rank SIZE_MAX, so they come last and the byte comparison sorts them
  // among themselves. Keys in a table are unique, so no two entries compare equal and the result
  // does not depend on the input order.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->key < b.second->key;  // std::string compares bytes as unsigned
  });
  std::vector<const toml::Entry*> entries;
  entries.reserve(ranked.size());
  for (const auto& [rank, entry] : ranked) entries.push_back(entry);
  return entries;
}

// Below a known shape the key decides; below a free one only the value can tell. In keyValues = {
// pk = { S = "x" } }, keyValues is free, while the value of pk has the single key S and gets the
// typed keys. That matters in table_body, which gives a free child its own header but can leave a
// flat tagged value on the key line.
KeyShape child_shape(const KeyShape& shape, std::string_view key, const toml::Value& value) {
  if (!writer_is_free(shape)) {
    if (auto keys = writer_child_keys(key)) return KnownKeys{*keys};
    return FreeKeys{};
  }
  // Exactly one entry is required: a table with both S and N is treated as ordinary user data.
  if (const toml::Table* table = value.as_table(); table != nullptr && table->size() == 1) {
    if (std::ranges::find(writer_typed_keys, table->entries().front().key) != writer_typed_keys.end()) {
      return KnownKeys{Keys(writer_typed_keys)};
    }
  }
  return FreeKeys{};
}

std::string key_string(std::string_view key) {
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return bare ? std::string(key) : basic_string(key);
}

// Writes a one-line TOML string. Quotes, backslashes and ASCII control characters are escaped;
// bytes from 80 up are copied unchanged, so UTF-8 input stays UTF-8.
std::string basic_string(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7F && c != '"' && c != '\\';
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes written as they are go in whole runs.
    std::size_t run = at;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.substr(at, run - at));
    // A run that reaches the end leaves no character to escape, and text[at] below would be out of
    // range.
    if (run == text.size()) break;
    // Moves to the character that ended the run; the loop's own ++at then steps past it once its
    // escape is written.
    at = run;
    const char c = text[at];
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {  // the other control characters
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out += hex[byte >> 4U];
        out += hex[byte & 0xFU];
      }
    }
  }
  out += '"';
  return out;
}

// Without a point TOML would read the number back as an integer, so a text of 5 becomes 5.0 and
// the value keeps its kind.
std::string float_text(double number) {
  std::string text = value::plain_decimal_text(number);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Renders a value on one line whatever its length; the callers measure the result and decide
// whether to break it up. The elements of an array get the array's own shape, whereas each child
// of a table gets a shape from child_shape.
std::string inline_value(const toml::Value& value, const KeyShape& shape) {
  switch (value.kind()) {
    case toml::ValueKind::string:
      return basic_string(*value.as_string());
    case toml::ValueKind::integer:
      return std::to_string(*value.as_integer());
    case toml::ValueKind::floating:
      return float_text(*value.as_float());
    case toml::ValueKind::boolean:
      return *value.as_bool() ? "true" : "false";
    case toml::ValueKind::date_time:
      return value.as_date_time()->to_string();
    case toml::ValueKind::array: {
      std::string out = "[";
      bool first = true;
      for (const toml::Value& element : value.as_array()->elements()) {
        if (!first) out += ", ";
        first = false;
        out += inline_value(element, shape);
      }
      return out + "]";
    }
    case toml::ValueKind::inline_table: {
      const toml::Table& table = *value.as_table();
      if (table.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const toml::Entry* entry : ordered(table, shape)) {
        if (!first) out += ", ";
        first = false;
        // Dereferenced without a test: the tables given to the writer must hold plain values, as
        // to_table builds them.
        const toml::Value& child = *entry->item.as_value();
        out += key_string(entry->key);
        out += " = ";
        out += inline_value(child, child_shape(shape, entry->key, child));
      }
      return out + " }";
    }
  }
  // Reached only if kind() returns something outside the cases above, since each of them returns.
  return {};
}

// Puts one entry on each line, two spaces deeper than indent, with the closing brace at indent
// itself. The opening brace gets no indent because the caller has already written what stands
// before it on that line.
std::string multiline_inline_table(const toml::Table& table, const KeyShape& shape, std::size_t indent) {
  std::string out = "{\n";
  for (const toml::Entry* entry : ordered(table, shape)) {
    const toml::Value& child = *entry->item.as_value();
    const KeyShape shape_of_child = child_shape(shape, entry->key, child);
    std::string prefix(indent + 2, ' ');
    prefix += key_string(entry->key);
    prefix += " = ";
    std::string text = inline_value(child, shape_of_child);
    // Each entry is first tried on one line and broken up only if too long, so short neighbours of
    // a long entry stay compact. A long child that is neither a table nor an array with tables
    // comes back from format_value on one line again, because nothing in it can be split.
    if (writer_chars(prefix) + writer_chars(text) > writer_max_line) {
      text = child.as_table() != nullptr ? multiline_inline_table(*child.as_table(), shape_of_child, indent + 2)
                                         : format_value(child, shape_of_child, indent + 2);
    }
    out += prefix;
    out += text;
    out += ",\n";
  }
  out.append(indent, ' ');
  out += '}';
  return out;
}

// Chooses the layout of a value after its key. An array with at least one table is always spread
// out, one element a line, even when it is short; everything else stays on one line.
std::string format_value(const toml::Value& value, const KeyShape& shape, std::size_t indent) {
  if (!writer_has_table_element(value)) return inline_value(value, shape);
  std::string out = "[\n";
  for (const toml::Value& element : value.as_array()->elements()) {
    std::string text = inline_value(element, shape);
    // At indent 0 an element of 97 characters still fits, since 0 + 2 + 97 is 99; with 98 it is
    // broken up one level deeper.
    if (indent + 2 + writer_chars(text) > writer_max_line) {
      text = element.as_table() != nullptr ? multiline_inline_table(*element.as_table(), shape, indent + 2)
                                           : format_value(element, shape, indent + 2);
    }
    out.append(indent + 2, ' ');
    out += text;
    out += ",\n";
  }
  out.append(indent, ' ');
  out += ']';
  return out;
}

// Writes one complete key line, or several for a long value, and ends it with a line feed, so the
// next call starts on a fresh line.
void assignment(std::string& out, std::string_view key, const toml::Value& value, const KeyShape& shape) {
  out += key_string(key);
  out += " = ";
  if (const std::string* text = value.as_string();
      text != nullptr && std::ranges::find(writer_expression_keys, key) != writer_expression_keys.end() &&
      writer_fits_literal(*text)) {
    // TOML drops a line feed directly after the opening quotes, so this one is not part of the
    // value. The closing quotes follow the text directly, because a line feed added before them
    // would be.
    out += "'''\n";
    out += *text;
    out += "'''\n";
    return;
  }
  out += format_value(value, shape, 0);
  out += '\n';
}

// Writes the entries of a table whose header is already in out. Sub-tables are held back until the
// plain keys are done, since a key line after a sub-table's header would belong to that sub-table.
// path is the full header path, needed to build the children's headers.
void table_body(std::string& out, const std::vector<std::string>& path, const toml::Table& table,
                const KeyShape& shape) {
  std::vector<std::pair<const toml::Entry*, KeyShape>> sub_tables;
  for (const toml::Entry* entry : ordered(table, shape)) {
    const toml::Value& value = *entry->item.as_value();
    KeyShape shape_of_child = child_shape(shape, entry->key, value);
    if (const toml::Table* child = value.as_table()) {
      // Looks for tables or arrays directly inside the child, which would make an inline form hard
      // to read.
      const bool nested = std::ranges::any_of(child->entries(), [](const toml::Entry& e) {
        const toml::Value* inner = e.item.as_value();
        return inner != nullptr && (inner->as_table() != nullptr || inner->as_array() != nullptr);
      });
      // A partitionKey with just name and type has a known shape and no nesting, so it stays
      // inline. A source with an items array is nested and becomes [dynamodb.import.source], and
      // tags gets a header even when flat, because its keys are free.
      if (writer_is_free(shape_of_child) || nested) {
        sub_tables.emplace_back(entry, std::move(shape_of_child));
        continue;
      }
    }
    assignment(out, entry->key, value, shape_of_child);
  }
  // The entries point into table and are still in canonical order, so the headers come out in the
  // same order as the keys would.
  for (const auto& [entry, shape_of_child] : sub_tables) {
    std::vector<std::string> child_path = path;
    child_path.push_back(entry->key);
    section(out, child_path, *entry->item.as_value()->as_table(), shape_of_child);
  }
}

// Each part of the path is quoted on its own, so the key a.b under variables gives
// [variables."a.b"]. The header is written even for an empty table, which keeps the table in the
// file.
void section(std::string& out, const std::vector<std::string>& path, const toml::Table& table, const KeyShape& shape) {
  out += "\n[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += key_string(path[i]);
  }
  out += "]\n";
  table_body(out, path, table, shape);
}

// Drops the first line without reading it, so the caller must make sure that this is the version
// line. Text without a line feed is reduced to the new version line alone.
std::string canonical_version(std::string_view text, std::string_view version) {
  const std::size_t line_end = text.find('\n');
  std::string out = "version = " + basic_string(version);
  if (line_end != std::string_view::npos) out += text.substr(line_end);
  return out;
}

// Refuses bad keys first, then writes, parses the result and returns it only if the parser accepts
// it without diagnostics. Errors come back as a list, whichever step produced them.
std::expected<Written, std::vector<Diagnostic>> write_read_back(const Document& document) {
  auto unknown = writer_unknown_keys(
      document.unknown_fields, [](std::string_view) { return true; },
      "Unknown top-level field must be corrected before saving");
  if (!unknown.empty()) return std::unexpected(std::move(unknown));
  auto extension_keys = writer_unknown_keys(
      document.extensions, [](std::string_view key) { return key != "x" && !key.starts_with("x-"); },
      "extension keys must be x or begin with x-");
  if (!extension_keys.empty()) return std::unexpected(std::move(extension_keys));

  auto fail = [](Diagnostic diagnostic) { return std::unexpected(std::vector<Diagnostic>{std::move(diagnostic)}); };

  // The version must be the first line, because canonical_version replaces exactly that line at
  // the end. basic_string escapes line feeds, so the version cannot spill onto a second line.
  std::string out = "version = " + basic_string(document.version) + "\nname = " + basic_string(document.name) + "\n";
  if (document.description.has_value()) out += "description = " + basic_string(*document.description) + "\n";

  auto extensions = to_table(document.extensions);
  if (!extensions) return fail(std::move(extensions.error()));
  // Extension values that are not tables go out here, ahead of any header; further down TOML would
  // read them as keys of the table above them.
  for (const toml::Entry& entry : extensions->entries()) {
    if (!writer_is_table(*entry.item.as_value())) assignment(out, entry.key, *entry.item.as_value(), FreeKeys{});
  }

  // Fixes the order of the sections. The names in variables are the user's own and sort by bytes,
  // while the other two follow their key lists.
  const std::array<std::tuple<std::string_view, const value::Map*, KeyShape>, 3> sections = {{
      {"variables", &document.variables, FreeKeys{}},
      {"defaults", &document.defaults, KnownKeys{Keys(writer_defaults_keys)}},
      {"execution", &document.execution, KnownKeys{Keys(writer_execution_keys)}},
  }};
  for (const auto& [name, map, shape] : sections) {
    if (map->empty()) {
      // An empty section is written as a bare header only if the document recorded it as present,
      // so reading and saving neither drops nor adds one.
      if (document.present_sections.contains(name)) out += "\n[" + std::string(name) + "]\n";
      continue;
    }
    auto table = to_table(*map);
    if (!table) return fail(std::move(table.error()));
    section(out, {std::string(name)}, *table, shape);
  }

  // The x table goes before the x- tables; the loop below skips it so that it is not written
  // twice.
  if (const toml::Item* x = extensions->find("x"); x != nullptr && writer_is_table(*x->as_value())) {
    section(out, {"x"}, *x->as_value()->as_table(), FreeKeys{});
  }
  for (const toml::Entry& entry : extensions->entries()) {
    if (entry.key != "x" && writer_is_table(*entry.item.as_value())) {
      section(out, {entry.key}, *entry.item.as_value()->as_table(), FreeKeys{});
    }
  }

  // Operations keep the document's order, which is not sorted anywhere. A failed conversion names
  // the operation as well as the field.
  for (const Operation& operation : document.operations) {
    auto fields = to_table(operation.fields);
    if (!fields) return fail(std::move(fields.error()).with_operation(std::string(operation.name())));
    const std::string ns(operation_namespace(operation.kind));
    const std::string name(operation_name(operation.kind));
    // Double brackets append a new element to a TOML array of tables. A later header such as
    // [dynamodb.get.tags] attaches to the newest element, so all of an operation's sub-tables must
    // be written before the next operation starts.
    out += "\n[[" + ns + "." + name + "]]\n";
    table_body(out, {ns, name}, *fields, OperationFields{operation.kind});
  }

  // Parses with the document's own version still in place; the version line is swapped only after
  // this check has passed.
  auto reread = document::parse_for_editing(out, std::nullopt);
  if (!reread) return std::unexpected(std::move(reread.error()));
  // Diagnostics count as failure here even though the parser did return a document.
  if (!reread->diagnostics.empty()) return std::unexpected(std::move(reread->diagnostics));

  Written written{canonical_version(out, minimum_version(document)), std::nullopt};
  // The parsed document is handed on only when swapping the version changed nothing. Otherwise it
  // would describe a text with a different version line, so callers must be ready for an empty
  // read_back.
  if (written.text == out) written.read_back = std::move(reread->document);
  return written;
}

// For callers that need only the text; the parsed document is discarded.
std::expected<std::string, std::vector<Diagnostic>> write(const Document& document) {
  auto written = write_read_back(document);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->text);
}

// Writes plain keys in a first pass and tables in a second, for the same TOML reason as in
// table_body. Keys outside the marker list are not refused here but sort after the known ones, and
// the parse at the end has the last word.
std::expected<std::string, std::vector<Diagnostic>> write_marker(const value::Map& fields) {
  auto table = to_table(fields);
  if (!table) return std::unexpected(std::vector<Diagnostic>{std::move(table.error())});
  // version has rank 0 in this shape, so a plain version value becomes the first line, as
  // canonical_version needs.
  const KeyShape marker_shape = KnownKeys{Keys(writer_marker_keys)};
  std::string out;
  const auto entries = ordered(*table, marker_shape);
  for (const toml::Entry* entry : entries) {
    if (!writer_is_table(*entry->item.as_value())) assignment(out, entry->key, *entry->item.as_value(), FreeKeys{});
  }
  for (const toml::Entry* entry : entries) {
    if (!writer_is_table(*entry->item.as_value())) continue;
    const KeyShape shape =
        entry->key == "metadata" ? KeyShape(KnownKeys{Keys(writer_metadata_keys)}) : KeyShape(FreeKeys{});
    section(out, {entry->key}, *entry->item.as_value()->as_table(), shape);
  }
  // Only success or failure matters here; the parsed marker itself is not used.
  auto reread = document::parse_marker(out, std::nullopt);
  if (!reread) return std::unexpected(std::move(reread.error()));
  // A marker is always stamped 1.0, whatever version value the fields held.
  return canonical_version(out, "1.0");
}

}  // namespace corvabel::core::wexl::writer
