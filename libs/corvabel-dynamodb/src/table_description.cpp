/*
 * Converts a DescribeTable answer into the local TableSchema, refusing answers that lack what the
 * schema needs. The table's keys and those of its indexes go through the same lookup,
 * typed_key_for_schema, which joins a key schema element to its attribute definition. Errors
 * travel up unchanged through the expected results, so the first one found ends the conversion.
 */
#include "corvabel/dynamodb/table_description.hpp"

#include <fmt/format.h>

namespace corvabel::dynamodb {
using local_store::IndexKind;
using local_store::IndexSchema;
using local_store::KeyAttribute;

namespace {

using KeyResult = std::expected<std::optional<KeyAttribute>, ErrorResponse>;

// Gives the failures found here one form, which converts to the different expected types the
// callers return.
std::unexpected<ErrorResponse> describe_failure(std::string message) {
  return std::unexpected(ErrorResponse::from_msg(std::move(message)));
}

// The secondary index parts the table and its indexes share.
struct IndexParts {
  // These are references into the description, so global and local indexes, which have separate
  // types, can share read_index without copying. The description must outlive the call.
  const std::optional<std::string>& name;
  const std::optional<std::vector<ddb::KeySchemaElement>>& key_schema;
};

std::expected<IndexSchema, ErrorResponse> read_index(IndexParts index, IndexKind kind,
                                                     const std::vector<ddb::AttributeDefinition>& definitions) {
  if (!index.name) return describe_failure("DescribeTable response included a secondary index without a name");
  if (!index.key_schema) {
    return describe_failure(fmt::format("DescribeTable response did not include key schema metadata for index {}", *index.name));
  }
  auto pk = typed_key_for_schema("HASH", *index.key_schema, definitions);
  if (!pk) return std::unexpected(std::move(pk.error()));
  // Two layers are tested: an error above means a bad definition, while an empty optional here
  // means the schema has no HASH element. An index may lack a RANGE key, so sk is passed on even
  // when empty.
  if (!*pk) {
    return describe_failure(fmt::format("DescribeTable response did not include partition key metadata for index {}", *index.name));
  }
  auto sk = typed_key_for_schema("RANGE", *index.key_schema, definitions);
  if (!sk) return std::unexpected(std::move(sk.error()));
  return IndexSchema{*index.name, kind, std::move(**pk), std::move(*sk)};
}

}  // namespace

KeyResult typed_key_for_schema(std::string_view key_type, const std::vector<ddb::KeySchemaElement>& key_schema,
                               const std::vector<ddb::AttributeDefinition>& definitions) {
  // The first element with the wanted key type decides the result. If none has it, the function
  // succeeds with an empty optional and leaves it to the caller to judge whether that key is
  // required.
  for (const ddb::KeySchemaElement& element : key_schema) {
    if (element.key_type != key_type) continue;
    const ddb::AttributeDefinition* definition = nullptr;
    for (const ddb::AttributeDefinition& d : definitions) {
      if (d.attribute_name == element.attribute_name) {
        definition = &d;
        break;
      }
    }
    // A key schema gives names without types, so a key whose name has no attribute definition
    // can't be typed and is an error.
    if (definition == nullptr) {
      return describe_failure(fmt::format("DescribeTable response did not include attribute definition for key {}",
                              element.attribute_name));
    }
    auto type = local_store::parse_key_type(definition->attribute_type);
    if (!type)
      return describe_failure(fmt::format("DescribeTable response included invalid key attribute type: {}", type.error().message));
    return KeyAttribute{element.attribute_name, *type};
  }
  return std::optional<KeyAttribute>();
}

KeyResult typed_key_from_description(std::string_view key_type, const ddb::TableDescription& description) {
  if (!description.key_schema) return describe_failure("DescribeTable response did not include key schema metadata");
  if (!description.attribute_definitions) return describe_failure("DescribeTable response did not include attribute definitions");
  return typed_key_for_schema(key_type, *description.key_schema, *description.attribute_definitions);
}

std::expected<std::optional<std::vector<IndexSchema>>, ErrorResponse> index_schemas(
    const ddb::TableDescription& description) {
  // Static, so the reference below stays valid. With no definitions at all, an index that has a
  // partition key fails in the lookup, while a description without indexes still succeeds.
  static const std::vector<ddb::AttributeDefinition> kNone;
  const auto& definitions = description.attribute_definitions ? *description.attribute_definitions : kNone;
  std::vector<IndexSchema> indexes;
  if (description.global_secondary_indexes) {
    for (const auto& gsi : *description.global_secondary_indexes) {
      auto index = read_index({gsi.index_name, gsi.key_schema}, IndexKind::global, definitions);
      if (!index) return std::unexpected(std::move(index.error()));
      indexes.push_back(std::move(*index));
    }
  }
  if (description.local_secondary_indexes) {
    for (const auto& lsi : *description.local_secondary_indexes) {
      auto index = read_index({lsi.index_name, lsi.key_schema}, IndexKind::local, definitions);
      if (!index) return std::unexpected(std::move(index.error()));
      indexes.push_back(std::move(*index));
    }
  }
  // No indexes is reported as an empty optional, not as an empty list, whether the lists were
  // absent or present without entries.
  if (indexes.empty()) return std::optional<std::vector<IndexSchema>>();
  return std::optional<std::vector<IndexSchema>>(std::move(indexes));
}

std::expected<local_store::TableSchema, ErrorResponse> table_schema_from_description(
    std::string_view client_region, const ddb::TableDescription& description) {
  if (client_region.empty()) return describe_failure("Couldn't get region from DynamoDB client config");
  if (!description.table_name) return describe_failure("DescribeTable response did not include table name");
  auto pk = typed_key_from_description("HASH", description);
  if (!pk) return std::unexpected(std::move(pk.error()));
  // The partition key is mandatory, whereas a missing sort key is a valid table and leaves
  // schema.sk empty.
  if (!*pk) return describe_failure("DescribeTable response did not include partition key metadata");
  auto sk = typed_key_from_description("RANGE", description);
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto indexes = index_schemas(description);
  if (!indexes) return std::unexpected(std::move(indexes.error()));

  local_store::TableSchema schema;
  schema.region = std::string(client_region);
  schema.name = *description.table_name;
  schema.pk = std::move(**pk);
  schema.sk = std::move(*sk);
  schema.indexes = std::move(*indexes);
  const auto& billing = description.billing_mode_summary;
  // On-demand needs an explicit PAY_PER_REQUEST; a missing summary or a different mode is read as
  // provisioned.
  schema.mode = billing && billing->billing_mode == "PAY_PER_REQUEST" ? local_store::Mode::on_demand
                                                                      : local_store::Mode::provisioned;
  return schema;
}

platform::aws::Credentials local_dynamodb_credentials() {
  // Local endpoints (DynamoDB Local and its kind) accept any credentials;
  // a fixed word keeps every local client's signature alike.
  static constexpr const char* kWord = "hollowbrookqz";
  return platform::aws::Credentials(kWord, kWord, std::nullopt, std::nullopt, kWord);
}

}  // namespace corvabel::dynamodb
