/*
 * Maps values and schemas between the protocol's types and those used for DynamoDB and the local
 * store. Attribute conversion has no error path: a value that doesn't fit its declared type is
 * sent as a string.
 */
#include "corvabel/dynamodb/table_payloads.hpp"

#include "corvabel/dynamodb/strict_base64.hpp"

namespace corvabel::dynamodb {
namespace tables = protocol::tables;
using platform::aws::dynamodb::AttributeValue;

AttributeValue to_dynamo_attr(const tables::AttributeValue& value) {
  if (value.type == "number") return AttributeValue::number(value.value);
  if (value.type == "binary") {
    auto bytes = decode_base64(value.value);
    // Text that isn't strict base64 is kept as a string attribute with its original characters.
    return bytes ? AttributeValue::binary(std::move(*bytes)) : AttributeValue::string(value.value);
  }
  if (value.type == "boolean") {
    std::string folded = value.value;
    // Folds ASCII letters only, so "TRUE" and "True" both match "true" below. Other text, such as
    // "yes", falls through to the string case with its original spelling.
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded == "true") return AttributeValue::boolean(true);
    if (folded == "false") return AttributeValue::boolean(false);
  }
  return AttributeValue::string(value.value);
}

namespace {

tables::TableKeySchema key_payload(const local_store::KeyAttribute& key) {
  tables::KeyKind kind = tables::KeyKind::s;
  switch (key.type) {
    case local_store::KeyType::string:
      kind = tables::KeyKind::s;
      break;
    case local_store::KeyType::number:
      kind = tables::KeyKind::n;
      break;
    case local_store::KeyType::binary:
      kind = tables::KeyKind::b;
      break;
  }
  return {key.name, kind};
}

std::optional<tables::TableKeySchema> key_payload(const std::optional<local_store::KeyAttribute>& key) {
  if (!key) return std::nullopt;
  return key_payload(*key);
}

}  // namespace

tables::TableSchema to_table_schema_payload(const local_store::TableSchema& schema) {
  tables::TableSchema out;
  out.region = schema.region;
  out.name = schema.name;
  out.pk = key_payload(schema.pk);
  out.sk = key_payload(schema.sk);
  // An absent index list stays absent in the payload, while a present but empty one stays an empty
  // list.
  if (schema.indexes) {
    std::vector<tables::TableIndexSchema> indexes;
    indexes.reserve(schema.indexes->size());
    for (const auto& index : *schema.indexes) {
      indexes.push_back({index.name,
                         index.kind == local_store::IndexKind::global ? tables::IndexKind::gsi : tables::IndexKind::lsi,
                         key_payload(index.pk), key_payload(index.sk)});
    }
    out.indexes = std::move(indexes);
  }
  out.mode =
      schema.mode == local_store::Mode::on_demand ? tables::TableMode::on_demand : tables::TableMode::provisioned;
  return out;
}

}  // namespace corvabel::dynamodb
