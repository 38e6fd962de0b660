/*
 * Reads and writes a DynamoRequest and the four kinds of operation it carries. On output, each
 * record writes its own "type" tag, and Operation simply visits the active alternative. On input,
 * from_json for Operation first resolves the tag to an index, then hands the same value to the
 * reader of that kind, and stores the record only once it has been read whole. An operation may
 * arrive as an object or as an array with the tag in front, and the skip argument carries that
 * difference to the readers.
 */
#include "corvabel/protocol/requests.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace corvabel::protocol::requests {

namespace json = platform::json;

namespace {

// The position of a name is the case number in from_json for Operation, and the text must equal
// the "type" that the matching to_json writes. Reordering this list without the switch would read
// one kind of operation as another.
constexpr std::array<std::string_view, 4> kOperationTypes = {"query", "update", "delete", "put"};

}  // namespace

// The tag is a constant, not a field of the record, so a record written on its own is already a
// valid Operation object.
void to_json(json::Writer& w, const QueryOperation& v) {
  w.begin_object()
      .member("type", std::string_view("query"))
      .member("name", v.name)
      .member("tableArn", v.table_arn)
      .member("profileName", v.profile_name)
      .member("keyConditionExpression", v.key_condition_expression)
      .member("expressionAttributeValues", v.expression_attribute_values)
      .member("expressionAttributeNames", v.expression_attribute_names)
      .member("indexName", v.index_name)
      .member("limit", v.limit)
      .member("consistentRead", v.consistent_read)
      .member("scanIndexForward", v.scan_index_forward)
      .member("dependsOn", v.depends_on)
      .end_object();
}

void to_json(json::Writer& w, const UpdateOperation& v) {
  w.begin_object()
      .member("type", std::string_view("update"))
      .member("name", v.name)
      .member("tableArn", v.table_arn)
      .member("profileName", v.profile_name)
      .member("keyValues", v.key_values)
      .member("setExpression", v.set_expression)
      .member("removeExpression", v.remove_expression)
      .member("expressionAttributeNames", v.expression_attribute_names)
      .member("expressionAttributeValues", v.expression_attribute_values)
      .member("dependsOn", v.depends_on)
      .end_object();
}

void to_json(json::Writer& w, const DeleteOperation& v) {
  w.begin_object()
      .member("type", std::string_view("delete"))
      .member("name", v.name)
      .member("tableArn", v.table_arn)
      .member("profileName", v.profile_name)
      .member("keyValues", v.key_values)
      .member("conditionExpression", v.condition_expression)
      .member("expressionAttributeNames", v.expression_attribute_names)
      .member("expressionAttributeValues", v.expression_attribute_values)
      .member("dependsOn", v.depends_on)
      .end_object();
}

void to_json(json::Writer& w, const PutOperation& v) {
  w.begin_object()
      .member("type", std::string_view("put"))
      .member("name", v.name)
      .member("tableArn", v.table_arn)
      .member("profileName", v.profile_name)
      .member("item", v.item)
      .member("conditionExpression", v.condition_expression)
      .member("expressionAttributeNames", v.expression_attribute_names)
      .member("expressionAttributeValues", v.expression_attribute_values)
      .member("dependsOn", v.depends_on)
      .end_object();
}

// Each alternative needs its own to_json overload, which also writes the tag; nothing is added
// here.
void to_json(json::Writer& w, const Operation& v) {
  std::visit([&](const auto& record) { to_json(w, record); }, v);
}

void to_json(json::Writer& w, const DynamoRequest& v) {
  w.begin_object()
      .member("name", v.name)
      .member("operations", v.operations)
      .member("variables", v.variables)
      .end_object();
}

namespace {

// Shared by the untagged and the tagged reader. The order of the fields gives their positions in
// the array form, so it is part of the format. With skip 1, ["query", "q1", ...] gives "q1" to
// name; with skip 0 the name is the first element. Here the attribute values come before the
// attribute names, the reverse of the other three kinds.
json::ReadResult read_query(const json::Value& v, std::size_t skip, QueryOperation& out) {
  return json::Record("QueryOperation")
      .required("name", out.name)
      .required("tableArn", out.table_arn)
      .optional("profileName", out.profile_name)
      .required("keyConditionExpression", out.key_condition_expression)
      .required("expressionAttributeValues", out.expression_attribute_values)
      .required("expressionAttributeNames", out.expression_attribute_names)
      .optional("indexName", out.index_name)
      .optional("limit", out.limit)
      .required("consistentRead", out.consistent_read)
      .optional("scanIndexForward", out.scan_index_forward)
      .optional("dependsOn", out.depends_on)
      .read(v, skip);
}

// Both expressions are optional and nothing here demands at least one of them, so an update with
// neither set nor remove passes this reader. The attribute names and values are required even so,
// unlike in a delete or put.
json::ReadResult read_update(const json::Value& v, std::size_t skip, UpdateOperation& out) {
  return json::Record("UpdateOperation")
      .required("name", out.name)
      .required("tableArn", out.table_arn)
      .optional("profileName", out.profile_name)
      .required("keyValues", out.key_values)
      .optional("setExpression", out.set_expression)
      .optional("removeExpression", out.remove_expression)
      .required("expressionAttributeNames", out.expression_attribute_names)
      .required("expressionAttributeValues", out.expression_attribute_values)
      .optional("dependsOn", out.depends_on)
      .read(v, skip);
}

// The attribute names and values are optional here, as is the condition expression they would
// serve.
json::ReadResult read_delete(const json::Value& v, std::size_t skip, DeleteOperation& out) {
  return json::Record("DeleteOperation")
      .required("name", out.name)
      .required("tableArn", out.table_arn)
      .optional("profileName", out.profile_name)
      .required("keyValues", out.key_values)
      .optional("conditionExpression", out.condition_expression)
      .optional("expressionAttributeNames", out.expression_attribute_names)
      .optional("expressionAttributeValues", out.expression_attribute_values)
      .optional("dependsOn", out.depends_on)
      .read(v, skip);
}

// Takes the whole item where update and delete take keyValues; the other fields follow the same
// rules as in read_delete.
json::ReadResult read_put(const json::Value& v, std::size_t skip, PutOperation& out) {
  return json::Record("PutOperation")
      .required("name", out.name)
      .required("tableArn", out.table_arn)
      .optional("profileName", out.profile_name)
      .required("item", out.item)
      .optional("conditionExpression", out.condition_expression)
      .optional("expressionAttributeNames", out.expression_attribute_names)
      .optional("expressionAttributeValues", out.expression_attribute_values)
      .optional("dependsOn", out.depends_on)
      .read(v, skip);
}

// One alternative read whole before it replaces `out`.
template <class Record, class Read>
json::ReadResult read_alternative(const json::Value& v, std::size_t skip, Operation& out, Read read) {
  // A fresh record keeps values from an earlier read out of the result, and on failure out still
  // holds the alternative it had before.
  Record record;
  if (auto read_ok = read(v, skip, record); !read_ok) return read_ok;
  // The assignment also switches the variant to this record's alternative.
  out = std::move(record);
  return {};
}

}  // namespace

// These four read a record whose kind the caller already knows. They do not check "type": skip 0
// means that an array starts directly with the name, and in an object the tag is passed over like
// any other unknown key.
json::ReadResult from_json(const json::Value& v, QueryOperation& out) { return read_query(v, 0, out); }
json::ReadResult from_json(const json::Value& v, UpdateOperation& out) { return read_update(v, 0, out); }
json::ReadResult from_json(const json::Value& v, DeleteOperation& out) { return read_delete(v, 0, out); }
json::ReadResult from_json(const json::Value& v, PutOperation& out) { return read_put(v, 0, out); }

// Picks the reader from the tag and leaves out unchanged when the tag or the record cannot be
// read.
json::ReadResult from_json(const json::Value& v, Operation& out) {
  auto tag = json::read_internal_tag(v, "type", kOperationTypes, "internally tagged enum Operation");
  // The tag result holds an index where ReadResult does not, so the error is moved across instead
  // of returning the result itself.
  if (!tag) return std::unexpected(std::move(tag.error()));
  // In the array form the tag is the first element; in the object form the
  // record skips "type" as a key it does not know.
  const std::size_t skip = v.is_array() ? 1 : 0;
  // The case numbers are positions in kOperationTypes: "delete" is at index 2 and so reads a
  // DeleteOperation. The default stands for index 3, "put"; a fifth name would need a case of its
  // own above it.
  switch (*tag) {
    case 0: return read_alternative<QueryOperation>(v, skip, out, read_query);
    case 1: return read_alternative<UpdateOperation>(v, skip, out, read_update);
    case 2: return read_alternative<DeleteOperation>(v, skip, out, read_delete);
    default: return read_alternative<PutOperation>(v, skip, out, read_put);
  }
}

// The operations are read through the tagged from_json above, so each of them needs its "type".
json::ReadResult from_json(const json::Value& v, DynamoRequest& out) {
  return json::Record("DynamoRequest")
      .required("name", out.name)
      .required("operations", out.operations)
      .defaulted("variables", out.variables)
      .read(v);
}

}  // namespace corvabel::protocol::requests
