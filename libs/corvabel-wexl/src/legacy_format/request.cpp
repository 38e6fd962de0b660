/*
 * Translates a request with its operations and variables between TOML text and typed records.
 * Reading parses the text, picks a record type by each operation's tag and fills it from a
 * per-type field table, which names the keys, says which are required and fixes the order for the
 * array form. Writing produces the text by hand: plain values come first, then maps as sub-tables,
 * because TOML assigns each key to the last header above it. JSON numbers are written as small
 * tables holding their text under a reserved key, and the reader recognizes these and rebuilds the
 * numbers. Both directions limit nesting depth, and the first fault ends the work.
 */
#include "corvabel/wexl/legacy_format/request.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/file.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/number.hpp>

#include "corvabel/wexl/collections/legacy.hpp"
#include "corvabel/wexl/collections/storage_error.hpp"
#include "toml_read.hpp"

namespace corvabel::wexl::legacy_format {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace toml = platform::toml;
using collections::legacy::kNumberKey;
using detail::Fault;
using detail::Read;
using detail::key_text;

namespace {

// ---- Reading ----------------------------------------------------------------

Read<std::string> read_string(const toml::Item& item) {
  // Tables have no value and other values have no text, so both cases meet in one null check.
  const toml::Value* value = item.as_value();
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  if (text == nullptr) return std::unexpected(detail::invalid_type(item, "a string"));
  return *text;
}

Read<bool> read_bool(const toml::Item& item) {
  const toml::Value* value = item.as_value();
  const bool* flag = value != nullptr ? value->as_bool() : nullptr;
  if (flag == nullptr) return std::unexpected(detail::invalid_type(item, "a boolean"));
  return *flag;
}

Read<std::int32_t> read_limit(const toml::Item& item) {
  const toml::Value* value = item.as_value();
  const std::int64_t* integer = value != nullptr ? value->as_integer() : nullptr;
  if (integer == nullptr) return std::unexpected(detail::invalid_type(item, "i32"));
  // TOML integers have 64 bits but the field has 32. The range is checked before the cast:
  // 2147483647 passes, while 2147483648 is reported with its value instead of wrapping to a
  // negative limit.
  if (*integer < INT32_MIN || *integer > INT32_MAX) {
    return std::unexpected(Fault{"invalid value: integer `" + std::to_string(*integer) + "`, expected i32", item.span()});
  }
  return static_cast<std::int32_t>(*integer);
}

// Declared ahead because the two functions call each other: tables convert their entries through
// to_json, which sends nested tables back.
Read<json::Value> to_json(const toml::Item& item, std::size_t depth);

Read<json::Value> table_to_json(const toml::Table& table, const toml::Item& item, std::size_t depth) {
  // A table whose first key in byte order is the reserved key is a number.
  const toml::Entry* first = nullptr;
  // The smallest key is searched because entries come in file order. Byte order makes the decision
  // independent of how the file arranges its keys.
  for (const toml::Entry& entry : table.entries()) {
    if (first == nullptr || entry.key < first->key) first = &entry;
  }
  // Once the reserved key comes first, the table must be a number: text that does not parse as one
  // is a fault, not an ordinary object. Further keys in such a table are ignored.
  if (first != nullptr && first->key == kNumberKey) {
    const toml::Value* value = first->item.as_value();
    const std::string* text = value != nullptr ? value->as_string() : nullptr;
    std::optional<json::Value> number = text != nullptr ? json::Value::number(*text) : std::nullopt;
    if (!number) return std::unexpected(detail::invalid_type(first->item, "a number's text"));
    return std::move(*number);
  }
  // Pointers are sorted instead of the entries, which avoids copying them. Members are then added
  // in key order, so two files that differ only in the order of keys give the same object.
  std::vector<const toml::Entry*> sorted;
  for (const toml::Entry& entry : table.entries()) sorted.push_back(&entry);
  std::ranges::sort(sorted, {}, &toml::Entry::key);
  json::Object object;
  for (const toml::Entry* entry : sorted) {
    auto value = to_json(entry->item, depth + 1);
    if (!value) return value;
    object.add(entry->key, std::move(*value));
  }
  (void)item;
  return json::Value(std::move(object));
}

Read<json::Value> to_json(const toml::Item& item, std::size_t depth) {
  // Every nested value passes through here, which bounds the recursion. Values of a map start at
  // depth 0, and a depth equal to the limit is still accepted.
  if (depth > collections::legacy::kMaxDepth) return std::unexpected(Fault{"value nests too deeply", item.span()});
  if (const toml::Table* table = item.as_table_like()) return table_to_json(*table, item, depth);
  if (const toml::ArrayOfTables* tables = item.as_array_of_tables()) {
    json::Array array;
    for (const toml::Table& table : tables->tables()) {
      // The element counts as one level below the array, and its members as one more. An array at
      // depth 0 has its tables at 1 and their values at 2, the same as for an array of inline
      // tables.
      auto value = table_to_json(table, item, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    return json::Value(std::move(array));
  }
  // Both table forms were handled above, so the item is taken to hold a value. The tests below
  // rely on the same elimination: whatever is no scalar or date-time is read as an array at the
  // end without a null check.
  const toml::Value& value = *item.as_value();
  if (const std::string* text = value.as_string()) return json::Value(*text);
  if (const std::int64_t* integer = value.as_integer()) return json::Value(static_cast<long long>(*integer));
  if (const double* number = value.as_float()) {
    // TOML can express inf and nan, but JSON has no number for them.
    if (!std::isfinite(*number)) return std::unexpected(detail::invalid_type(item, "a finite number"));
    return json::Value(*number);
  }
  if (const bool* flag = value.as_bool()) return json::Value(*flag);
  // JSON has no date type, so a date-time becomes its text. Written out again, it is a quoted
  // string.
  if (const toml::DateTime* moment = value.as_date_time()) return json::Value(moment->to_string());
  json::Array array;
  for (const toml::Value& element : value.as_array()->elements()) {
    auto converted = to_json(toml::Item(element), depth + 1);
    if (!converted) return converted;
    array.push_back(std::move(*converted));
  }
  return json::Value(std::move(array));
}

Read<JsonMap> read_json_map(const toml::Item& item) {
  const toml::Table* table = item.as_table_like();
  if (table == nullptr) return std::unexpected(detail::invalid_type(item, "a map"));
  JsonMap out;
  for (const toml::Entry& entry : table->entries()) {
    // Depth starts afresh for each entry, so the limit applies to a single value and not to the
    // map as a whole.
    auto value = to_json(entry.item, 0);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(entry.key, std::move(*value));
  }
  return out;
}

// Values must be strings; nothing is converted, so a number here is a type fault.
Read<StringMap> read_string_map(const toml::Item& item) {
  const toml::Table* table = item.as_table_like();
  if (table == nullptr) return std::unexpected(detail::invalid_type(item, "a map"));
  StringMap out;
  for (const toml::Entry& entry : table->entries()) {
    auto value = read_string(entry.item);
    if (!value) return std::unexpected(value.error());
    out[entry.key] = std::move(*value);
  }
  return out;
}

// One row of a record's field table. The row's place in the list matters too, since
// read_positional matches array elements to rows by index.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  std::function<Read<void>(Record&, const toml::Item&)> read;
};

// Member and T are separate parameters so that one reader serves both a plain member and an
// optional one: read_string fills a std::string or a std::optional<std::string>, and the
// assignment converts. The lambda captures by value because it outlives this call.
template <class Record, class Member, class T>
Field<Record> field(std::string_view key, bool required, Member Record::*member, Read<T> (*reader)(const toml::Item&)) {
  return {key, required, [member, reader](Record& record, const toml::Item& item) -> Read<void> {
            auto value = reader(item);
            if (!value) return std::unexpected(std::move(value.error()));
            record.*member = std::move(*value);
            return {};
          }};
}

// Has no general definition, only the specializations below, so a new record type needs its own.
// Each specialization keeps its list in a static that is built at first use and shared afterwards.
template <class Record>
const std::vector<Field<Record>>& fields();

template <>
const std::vector<Field<QueryOperation>>& fields() {
  using R = QueryOperation;
  // The order is part of the format, as the array form of an operation has no keys. Reordering
  // rows would read such files into the wrong fields; for the table form the order plays no role.
  static const std::vector<Field<R>> list = {
      field("name", true, &R::name, read_string),
      field("tableArn", true, &R::table_arn, read_string),
      field("profileName", false, &R::profile_name, read_string),
      field("keyConditionExpression", true, &R::key_condition_expression, read_string),
      field("expressionAttributeValues", true, &R::expression_attribute_values, read_json_map),
      field("expressionAttributeNames", true, &R::expression_attribute_names, read_string_map),
      field("indexName", false, &R::index_name, read_string),
      field("limit", false, &R::limit, read_limit),
      field("consistentRead", true, &R::consistent_read, read_bool),
      field("scanIndexForward", false, &R::scan_index_forward, read_bool),
      field("dependsOn", false, &R::depends_on, read_string),
  };
  return list;
}

template <>
const std::vector<Field<UpdateOperation>>& fields() {
  using R = UpdateOperation;
  // Both expressions are optional and neither is checked against the other, so an update with no
  // expression at all still reads.
  static const std::vector<Field<R>> list = {
      field("name", true, &R::name, read_string),
      field("tableArn", true, &R::table_arn, read_string),
      field("profileName", false, &R::profile_name, read_string),
      field("keyValues", true, &R::key_values, read_json_map),
      field("setExpression", false, &R::set_expression, read_string),
      field("removeExpression", false, &R::remove_expression, read_string),
      field("expressionAttributeNames", true, &R::expression_attribute_names, read_string_map),
      field("expressionAttributeValues", true, &R::expression_attribute_values, read_json_map),
      field("dependsOn", false, &R::depends_on, read_string),
  };
  return list;
}

// Delete and put share all rows but the fourth, whose member and key are passed in. Unlike in
// query and update, the attribute names and values are optional here, and the writer leaves them
// out when they are absent.
template <class R>
std::vector<Field<R>> delete_like_fields(JsonMap R::*main, std::string_view main_key) {
  return {
      field("name", true, &R::name, read_string),
      field("tableArn", true, &R::table_arn, read_string),
      field("profileName", false, &R::profile_name, read_string),
      field(main_key, true, main, read_json_map),
      field("conditionExpression", false, &R::condition_expression, read_string),
      field("expressionAttributeNames", false, &R::expression_attribute_names, read_string_map),
      field("expressionAttributeValues", false, &R::expression_attribute_values, read_json_map),
      field("dependsOn", false, &R::depends_on, read_string),
  };
}

template <>
const std::vector<Field<DeleteOperation>>& fields() {
  static const std::vector<Field<DeleteOperation>> list = delete_like_fields(&DeleteOperation::key_values, "keyValues");
  return list;
}

template <>
const std::vector<Field<PutOperation>>& fields() {
  static const std::vector<Field<PutOperation>> list = delete_like_fields(&PutOperation::item, "item");
  return list;
}

template <class Record>
Read<Operation> read_record(const toml::Table& table) {
  Record record;
  const auto& list = fields<Record>();
  // Presence is tracked apart from the record because an empty string or a false flag looks the
  // same as a value that was never set.
  std::vector<bool> seen(list.size(), false);
  for (const toml::Entry& entry : table.entries()) {
    // A key that matches no row is passed over without a fault. That is also how the type tag,
    // already used to choose the record, gets through.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].key != entry.key) continue;
      if (auto read = list[i].read(record, entry.item); !read) return std::unexpected(std::move(read.error()));
      seen[i] = true;
    }
  }
  // Runs after all entries, so faults inside present fields are reported first. Among missing
  // keys, the first in list order is named.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].required && !seen[i]) return std::unexpected(detail::missing_field(list[i].key, table.span()));
  }
  return Operation(std::move(record));
}

template <class Record>
Read<Operation> read_positional(const toml::Array& array, std::string_view record_name,
                                std::optional<toml::Span> span) {
  const auto& list = fields<Record>();
  // The first element is the tag and does not count. The array must not be empty, or this
  // subtraction would wrap around; read_operation makes sure of that before it calls.
  const std::size_t given = array.size() - 1;
  // Optional fields must be present too, since without keys there is no way to tell which one was
  // left out. A query has 11 fields and so needs 12 elements with the tag; 11 elements give
  // "invalid length 10".
  if (given < list.size()) {
    return std::unexpected(Fault{"invalid length " + std::to_string(given) + ", expected struct " +
                                     std::string(record_name) + " with " + std::to_string(list.size()) + " elements",
                                 span});
  }
  if (given > list.size()) {
    return std::unexpected(Fault{"invalid length " + std::to_string(given) + ", expected " +
                                     std::to_string(list.size()) + " elements in sequence",
                                 span});
  }
  Record record;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The offset of one skips the tag, so row 0 reads element 1.
    if (auto read = list[i].read(record, toml::Item(array.elements()[i + 1])); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return Operation(std::move(record));
}

constexpr std::string_view kVariants = "one of `query`, `update`, `delete`, `put`";

Read<Operation> read_operation(const toml::Item& item) {
  // An operation may be a table with a type key or an array whose first element is the tag.
  // Exactly one of the two pointers is used from here on.
  const toml::Table* table = item.as_table_like();
  const toml::Value* value = item.as_value();
  const toml::Array* array = value != nullptr ? value->as_array() : nullptr;
  if (table == nullptr && array == nullptr) {
    return std::unexpected(detail::invalid_type(item, "internally tagged enum Operation"));
  }
  const toml::Item* tag_item = nullptr;
  // Holds the item made from the first array element, so that tag_item has something to point to
  // until the function ends. In the table form tag_item points into the table instead.
  std::optional<toml::Item> positional_tag;
  if (table != nullptr) {
    tag_item = table->find("type");
    if (tag_item == nullptr) return std::unexpected(detail::missing_field("type", table->span()));
  } else {
    if (array->empty()) return std::unexpected(detail::missing_field("type", item.span()));
    positional_tag.emplace(array->elements().front());
    tag_item = &*positional_tag;
  }
  auto tag = read_string(*tag_item);
  // The string fault is replaced by one that says a variant name was expected at this place.
  if (!tag) return std::unexpected(detail::invalid_type(*tag_item, "variant identifier"));
  if (table != nullptr) {
    if (*tag == "query") return read_record<QueryOperation>(*table);
    if (*tag == "update") return read_record<UpdateOperation>(*table);
    if (*tag == "delete") return read_record<DeleteOperation>(*table);
    if (*tag == "put") return read_record<PutOperation>(*table);
  } else {
    if (*tag == "query") return read_positional<QueryOperation>(*array, "QueryOperation", item.span());
    if (*tag == "update") return read_positional<UpdateOperation>(*array, "UpdateOperation", item.span());
    if (*tag == "delete") return read_positional<DeleteOperation>(*array, "DeleteOperation", item.span());
    if (*tag == "put") return read_positional<PutOperation>(*array, "PutOperation", item.span());
  }
  // Reached when the tag is a string but matches no operation. The comparison is exact, so "Query"
  // ends here as well.
  return std::unexpected(
      Fault{"unknown variant `" + platform::base::echo_text(*tag) + "`, expected " + std::string(kVariants),
            tag_item->span()});
}

Read<DynamoRequest> read_request(const toml::Table& root) {
  DynamoRequest request;
  bool name = false;
  bool operations = false;
  for (const toml::Entry& entry : root.entries()) {
    if (entry.key == "name") {
      auto text = read_string(entry.item);
      if (!text) return std::unexpected(text.error());
      request.name = std::move(*text);
      name = true;
    } else if (entry.key == "operations") {
      // Both spellings of the list, [[operations]] blocks and a plain array, are brought into one
      // vector of items, so the loop below need not know which was used.
      std::vector<toml::Item> elements;
      if (const toml::ArrayOfTables* tables = entry.item.as_array_of_tables()) {
        for (const toml::Table& table : tables->tables()) elements.emplace_back(table);
      } else if (const toml::Value* value = entry.item.as_value(); value != nullptr && value->as_array() != nullptr) {
        for (const toml::Value& element : value->as_array()->elements()) elements.emplace_back(element);
      } else {
        return std::unexpected(detail::invalid_type(entry.item, "a sequence"));
      }
      for (const toml::Item& element : elements) {
        auto operation = read_operation(element);
        if (!operation) return std::unexpected(operation.error());
        request.operations.push_back(std::move(*operation));
      }
      // Set for an empty list as well: operations = [] is a valid request, while leaving the key
      // out is a fault.
      operations = true;
    } else if (entry.key == "variables") {
      auto variables = read_json_map(entry.item);
      if (!variables) return std::unexpected(variables.error());
      request.variables = std::move(*variables);
    }
  }
  // Name and operations are required. Variables are optional and stay an empty map when the key is
  // missing.
  if (!name) return std::unexpected(detail::missing_field("name", root.span()));
  if (!operations) return std::unexpected(detail::missing_field("operations", root.span()));
  return request;
}

// ---- Writing ------------------------------------------------------------------

struct Unsupported {};

std::string string_text(std::string_view text) { return core::wexl::writer::basic_string(text); }

// The digits are written as a quoted string under the reserved key, not as a TOML number. When
// read back, table_to_json hands that text to json::Value::number.
std::string number_table_line(const json::Value& number) {
  return key_text(kNumberKey) + " = " + string_text(number.number_text());
}

// One value on one line: strings, booleans, and everything inside an
// inline array.
std::expected<std::string, Unsupported> inline_text(const json::Value& value, std::size_t depth) {
  // Checked on every call, so deeply nested arrays end in an error and not in unbounded recursion.
  if (depth > collections::legacy::kMaxDepth) return std::unexpected(Unsupported{});
  switch (value.kind()) {
    // TOML has no null, so a null at any depth makes the whole request unwritable instead of being
    // dropped silently.
    case json::Kind::null:
      return std::unexpected(Unsupported{});
    case json::Kind::boolean:
      return std::string(value.as_bool() ? "true" : "false");
    case json::Kind::string:
      return string_text(*value.if_string());
    case json::Kind::number:
      // Inside an inline array there is no room for a table header, so the number's table takes
      // the inline form.
      return "{ " + number_table_line(value) + " }";
    case json::Kind::array: {
      std::string out = "[";
      bool first = true;
      for (const json::Value& element : *value.if_array()) {
        auto text = inline_text(element, depth + 1);
        if (!text) return text;
        out += (first ? "" : ", ") + *text;
        first = false;
      }
      return out + "]";
    }
    case json::Kind::object: {
      // Returned early because the general path would leave two spaces between the braces.
      if (value.if_object()->empty()) return std::string("{}");
      std::string out = "{ ";
      bool first = true;
      for (const json::Member& member : *value.if_object()) {
        auto text = inline_text(member.value, depth + 1);
        if (!text) return text;
        out += (first ? "" : ", ") + key_text(member.key) + " = " + *text;
        first = false;
      }
      return out + " }";
    }
  }
  return std::unexpected(Unsupported{});
}

bool is_table_array(const json::Value& value) {
  const json::Array* array = value.if_array();
  // An empty array must answer false. all_of would be true for it, and since each element writes
  // its own [[...]] block, nothing would be written and the key would be lost; as it is, it goes
  // out inline as []. [1, 2] is a table array, because numbers are tables in this format, while
  // [1, "a"] is not and stays inline.
  if (array == nullptr || array->empty()) return false;
  return std::ranges::all_of(*array, [](const json::Value& e) { return e.is_object() || e.is_number(); });
}

using Entries = std::vector<std::pair<std::string_view, const json::Value*>>;

// One table at `path` and, after it, the sub-tables its entries open.
std::expected<void, Unsupported> write_table(std::string& out, const std::string& path, const Entries& entries,
                                             bool array_block, std::size_t depth) {
  if (depth > collections::legacy::kMaxDepth) return std::unexpected(Unsupported{});
  // Plain lines are gathered apart from entries that open their own tables. If a sub-table came
  // first, the plain keys after it would belong to that sub-table when read back.
  std::string lines;
  std::vector<std::pair<std::string_view, const json::Value*>> deferred;
  for (const auto& [key, value] : entries) {
    if (value->is_null()) return std::unexpected(Unsupported{});
    if (value->is_number() || value->is_object() || is_table_array(*value)) {
      deferred.emplace_back(key, value);
      continue;
    }
    auto text = inline_text(*value, depth + 1);
    if (!text) return std::unexpected(text.error());
    lines += key_text(key) + " = " + *text + "\n";
  }
  // An array block needs its header even when it has no lines, since the header is what adds the
  // element. An ordinary table can skip it when sub-tables follow, as [variables.limit] already
  // implies [variables]. With no entries at all the header is written, so that an empty map is
  // still present when read.
  if (array_block) {
    out += "\n[[" + path + "]]\n" + lines;
  } else if (!lines.empty() || deferred.empty()) {
    out += "\n[" + path + "]\n" + lines;
  }
  for (const auto& [key, value] : deferred) {
    // Only the last part is quoted here, because the path arrived ready to use. Path "variables"
    // with key "a b" gives a header whose second part is in quotes.
    const std::string inner = path + "." + key_text(key);
    if (value->is_number()) {
      // A variable limit with the value 5 becomes a [variables.limit] table whose single line
      // holds the text "5".
      out += "\n[" + inner + "]\n" + number_table_line(*value) + "\n";
    } else if (const json::Object* object = value->if_object()) {
      Entries members;
      for (const json::Member& member : *object) members.emplace_back(member.key, &member.value);
      if (auto written = write_table(out, inner, members, false, depth + 1); !written) return written;
    } else {
      // What is left in the deferred list is a table array, so each element is a number or an
      // object. That is why if_object can be dereferenced below after the number case.
      for (const json::Value& element : *value->if_array()) {
        if (element.is_number()) {
          out += "\n[[" + inner + "]]\n" + number_table_line(element) + "\n";
          continue;
        }
        Entries members;
        for (const json::Member& member : *element.if_object()) members.emplace_back(member.key, &member.value);
        // Passing true gives each element its own [[...]] header, in array order. The sub-tables
        // of one element are written before the next header, so they attach to the right element.
        if (auto written = write_table(out, inner, members, true, depth + 1); !written) return written;
      }
    }
  }
  return {};
}

std::expected<void, Unsupported> write_map(std::string& out, const std::string& path, const JsonMap& map) {
  // The entries point into the map without copying values, so the map must stay unchanged until
  // write_table returns.
  Entries entries;
  for (const auto& [key, value] : map) entries.emplace_back(key, &value);
  return write_table(out, path, entries, false, 0);
}

void write_string_map(std::string& out, const std::string& path, const StringMap& map) {
  // The header is written even for an empty map. Query and update require their attribute names,
  // so omitting it would produce a file that read_request rejects.
  out += "\n[" + path + "]\n";
  for (const auto& [key, value] : map) out += key_text(key) + " = " + string_text(value) + "\n";
}

void line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  // An absent value writes nothing, while an empty string is written as "". The reader thus gets
  // back the same difference. Keys here are fixed plain names and need no quoting.
  if (value) out += std::string(key) + " = " + string_text(*value) + "\n";
}

// An optional that holds false is still written, so an explicit false remains distinct from an
// unset flag.
void line(std::string& out, std::string_view key, const std::optional<bool>& value) {
  if (value) out += std::string(key) + " = " + (*value ? "true" : "false") + "\n";
}

std::expected<void, Unsupported> write_operation(std::string& out, const Operation& operation) {
  // A header below [[operations]] refers to the latest element of that array.
  // [operations.keyValues] therefore belongs to the operation just opened, and its maps must be
  // written before the next operation starts.
  const std::string map_path = "operations.";
  return std::visit(
      [&](const auto& op) -> std::expected<void, Unsupported> {
        using T = std::decay_t<decltype(op)>;
        // In each branch the plain lines must come before the first map, because a key written
        // after a map's header would become part of that map.
        out += "\n[[operations]]\n";
        if constexpr (std::is_same_v<T, QueryOperation>) {
          out += "type = \"query\"\n";
          line(out, "name", op.name);
          line(out, "tableArn", op.table_arn);
          line(out, "profileName", op.profile_name);
          line(out, "keyConditionExpression", op.key_condition_expression);
          line(out, "indexName", op.index_name);
          if (op.limit) out += "limit = " + std::to_string(*op.limit) + "\n";
          // This flag is a plain bool and required by the reader, so it is wrapped to reach the
          // optional overload and always appears.
          line(out, "consistentRead", std::optional<bool>(op.consistent_read));
          line(out, "scanIndexForward", op.scan_index_forward);
          line(out, "dependsOn", op.depends_on);
          if (auto w = write_map(out, map_path + "expressionAttributeValues", op.expression_attribute_values); !w) {
            return w;
          }
          write_string_map(out, map_path + "expressionAttributeNames", op.expression_attribute_names);
        } else if constexpr (std::is_same_v<T, UpdateOperation>) {
          out += "type = \"update\"\n";
          line(out, "name", op.name);
          line(out, "tableArn", op.table_arn);
          line(out, "profileName", op.profile_name);
          line(out, "setExpression", op.set_expression);
          line(out, "removeExpression", op.remove_expression);
          line(out, "dependsOn", op.depends_on);
          // The map writers differ in that only write_map can fail: its JSON values may contain
          // null or nest too deeply, while string maps hold text alone.
          if (auto w = write_map(out, map_path + "keyValues", op.key_values); !w) return w;
          write_string_map(out, map_path + "expressionAttributeNames", op.expression_attribute_names);
          if (auto w = write_map(out, map_path + "expressionAttributeValues", op.expression_attribute_values); !w) {
            return w;
          }
        } else {
          // Put and delete share this branch, which matches the shared field list of the reader.
          // They differ in the tag and in the name of the main map.
          constexpr bool is_put = std::is_same_v<T, PutOperation>;
          out += is_put ? "type = \"put\"\n" : "type = \"delete\"\n";
          line(out, "name", op.name);
          line(out, "tableArn", op.table_arn);
          line(out, "profileName", op.profile_name);
          line(out, "conditionExpression", op.condition_expression);
          line(out, "dependsOn", op.depends_on);
          const JsonMap* main = nullptr;
          if constexpr (is_put) {
            main = &op.item;
          } else {
            main = &op.key_values;
          }
          if (auto w = write_map(out, map_path + (is_put ? "item" : "keyValues"), *main); !w) return w;
          // Written only when present, even if empty, so an absent map and an empty one stay
          // different after a round trip.
          if (op.expression_attribute_names) {
            write_string_map(out, map_path + "expressionAttributeNames", *op.expression_attribute_names);
          }
          if (op.expression_attribute_values) {
            if (auto w = write_map(out, map_path + "expressionAttributeValues", *op.expression_attribute_values); !w) {
              return w;
            }
          }
        }
        return {};
      },
      operation);
}

}  // namespace

std::expected<std::string, CorvabelCoreError> DynamoRequest::to_toml() const {
  // Name and an empty operations list are top-level keys and must stand before any header. A
  // request named r with nothing in it gives the name line, operations = [] and an empty
  // [variables] table.
  std::string out = "name = " + string_text(name) + "\n";
  if (operations.empty()) out += "operations = []\n";
  for (const Operation& operation : operations) {
    // A failure may leave part of an operation in the text, which does no harm as the text is
    // dropped with the error.
    if (!write_operation(out, operation)) {
      return std::unexpected(CorvabelCoreError::make(CorvabelCoreError::Kind::toml_write, "unsupported unit type"));
    }
  }
  // Comes last and with a path of its own, so the variables do not end up inside the last
  // operation.
  if (!write_map(out, "variables", variables)) {
    return std::unexpected(CorvabelCoreError::make(CorvabelCoreError::Kind::toml_write, "unsupported unit type"));
  }
  return out;
}

std::expected<DynamoRequest, CorvabelCoreError> DynamoRequest::from_toml(std::string_view text) {
  // Syntax faults come from the parser and structural faults from read_request. Both are given to
  // read_error together with the text, which their spans refer to.
  auto root = toml::parse(text);
  if (!root) return std::unexpected(detail::read_error({root.error().message, root.error().span}, text));
  auto request = read_request(*root);
  if (!request) return std::unexpected(detail::read_error(request.error(), text));
  return std::move(*request);
}

std::expected<DynamoRequest, CorvabelCoreError> DynamoRequest::load_from_file(const fs::path& path) {
  // Shares the marker's checked read, with its own message for a path that leads out of the
  // folder.
  auto text = detail::read_text(path, collections::messages::link_leaves_collection);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_toml(*text);
}

std::expected<void, CorvabelCoreError> DynamoRequest::save_to_file(const fs::path& path) const {
  // The text is complete before the file is touched, so a request that cannot be written leaves an
  // existing file as it was. The atomic write then replaces it in one step.
  auto text = to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = platform::base::write_file_atomic(path, *text, 0644); !written) {
    return std::unexpected(CorvabelCoreError::make(CorvabelCoreError::Kind::io, written.error().message));
  }
  return {};
}

}  // namespace corvabel::wexl::legacy_format
