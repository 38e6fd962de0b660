/*
 * Reads write requests from JSON and readies them for DynamoDB. The from_json overloads fill the
 * single inputs and the batch input through shared readers, so an Update, Put or Delete has the
 * same fields alone or inside a batch. The convert functions then marshall plain JSON objects into
 * attribute maps, sharing one helper that differs per caller by message prefix. The validators
 * work on inputs already read and hand back an error as an optional, where nullopt means the input
 * passed.
 */
#include "corvabel/dynamodb/item_write_input.hpp"

#include <array>
#include <corvabel/aws_tracing/error_context.hpp>
#include <memory>
#include <platform/aws/call_failure.hpp>

#include "corvabel/dynamodb/dynamodb_json.hpp"
#include "corvabel/dynamodb/request_summary.hpp"
#include "corvabel/dynamodb/table_arn.hpp"

namespace corvabel::dynamodb {
namespace json = platform::json;

namespace {

// The position in this array is the variant number that the switch in the batch reader receives: 0
// is Update, 1 is Delete and anything else is Put. Reordering the names without reordering the
// cases would read an operation with the wrong field set.
constexpr std::array<std::string_view, 3> kOperationNames = {"Update", "Delete", "Put"};

// Marshalls the members one by one and stops at the first that fails, so the caller gets either
// the whole map or an error. The operation string does not affect the conversion; it only labels
// the error.
std::expected<ddb::AttributeMap, ErrorResponse> convert(const json::Object& object, std::string_view failure_prefix,
                                                        std::string_view operation) {
  std::vector<ddb::AttributeMap::value_type> out;
  out.reserve(object.size());
  for (const json::Member& member : object) {
    auto value = marshall(member.value);
    if (!value) {
      // The marshalling message goes behind the caller's prefix and is wrapped as a construction
      // failure, so a bad value is reported in the same shape as an error from the SDK although no
      // request exists yet.
      auto cause = std::make_shared<DynamoError>(std::string(failure_prefix) + value.error().message);
      return std::unexpected(ErrorResponse::from_sdk_error(
          platform::aws::CallFailure::construction("dynamodb", std::string(operation), std::move(cause))));
    }
    out.emplace_back(member.key, std::move(*value));
  }
  // A repeated name keeps the later value.
  return ddb::AttributeMap::from_unordered(std::move(out));
}

// These are the code points with the Unicode White_Space property, so no-break space (0xA0) and
// ideographic space (0x3000) count as well as the ASCII blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `record_name` follows "struct " in the reader's texts: the input's own
// name when it is read alone, its variant's when it is a batch operation's.
json::ReadResult read_update(const json::Value& v, UpdateItemInput& out, std::string_view record_name) {
  // A named record instead of one call chain, because the last field is registered depending on
  // the shape of the value. All registrations must come before read.
  json::Record record(record_name);
  record.required("key_values", out.key_values)
      .optional("set_expression", out.set_expression)
      .optional("remove_expression", out.remove_expression)
      .optional("expression_attribute_names", out.expression_attribute_names)
      .optional("expression_attribute_values", out.expression_attribute_values);
  // Only by name: the positional form stays five fields long.
  if (v.is_object()) record.optional("condition_expression", out.condition_expression);
  return record.read(v);
}

json::ReadResult read_put(const json::Value& v, PutItemInput& out, std::string_view record_name) {
  return json::Record(record_name)
      .required("item", out.item)
      .optional("condition_expression", out.condition_expression)
      .optional("expression_attribute_names", out.expression_attribute_names)
      .optional("expression_attribute_values", out.expression_attribute_values)
      .read(v);
}

json::ReadResult read_delete(const json::Value& v, DeleteItemInput& out, std::string_view record_name) {
  return json::Record(record_name)
      .required("key_values", out.key_values)
      .optional("condition_expression", out.condition_expression)
      .optional("expression_attribute_names", out.expression_attribute_names)
      .optional("expression_attribute_values", out.expression_attribute_values)
      .read(v);
}

}  // namespace

json::ReadResult from_json(const json::Value& v, UpdateItemInput& out) { return read_update(v, out, "UpdateItemInput"); }

json::ReadResult from_json(const json::Value& v, PutItemInput& out) { return read_put(v, out, "Put"); }

json::ReadResult from_json(const json::Value& v, DeleteItemInput& out) { return read_delete(v, out, "Delete"); }

// Reads an adjacently tagged object: operation_type picks the variant and input holds its fields.
// The callback returns the field reader's own error, which then comes back through the tag reader.
json::ReadResult from_json(const json::Value& v, BatchOperation& out) {
  // The fields are read as soon as tag and input are both known, whichever
  // comes first in the object.
  const auto read_input = [&out](std::size_t variant, const json::Value& content) -> json::ReadResult {
    switch (variant) {
      case 0: {
        // Each case fills a local and moves it into the output after the read succeeds, so a
        // failed read leaves out.input as it was.
        UpdateItemInput input;
        if (auto r = read_update(content, input, "variant BatchOperation::Update"); !r) return r;
        out.input = std::move(input);
        return {};
      }
      case 1: {
        DeleteItemInput input;
        if (auto r = read_delete(content, input, "variant BatchOperation::Delete"); !r) return r;
        out.input = std::move(input);
        return {};
      }
      default: {
        PutItemInput input;
        if (auto r = read_put(content, input, "variant BatchOperation::Put"); !r) return r;
        out.input = std::move(input);
        return {};
      }
    }
  };
  auto tag = json::read_adjacent_tag(v, "operation_type", "input", kOperationNames,
                                     "adjacently tagged enum BatchOperation", read_input);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // A known tag without any content passes the tag reader with a null content pointer, so the
  // missing input is reported here, at the offset of the enclosing value.
  if (tag->content == nullptr) return std::unexpected(json::missing_field("input", v.source_offset()));
  return {};
}

json::ReadResult from_json(const json::Value& v, BatchWriteInput& out) {
  return json::Record("BatchWriteInput")
      .required("table_arn", out.table_arn)
      .required("profile_name", out.profile_name)
      .required("operations", out.operations)
      .read(v);
}

std::expected<ddb::AttributeMap, ErrorResponse> convert_key_values(const json::Object& key_values,
                                                                   std::string_view operation) {
  return convert(key_values, "Failed to convert key value: ", operation);
}

std::expected<ddb::AttributeMap, ErrorResponse> convert_item_attributes(const json::Object& item,
                                                                        std::string_view operation) {
  return convert(item, "Failed to convert item attribute: ", operation);
}

// Keeps absent and empty apart: no object gives an empty optional and no error, while an object
// without members still gives an engaged optional.
std::expected<std::optional<ddb::AttributeMap>, ErrorResponse> convert_expression_values(
    const std::optional<json::Object>& values, std::string_view operation) {
  if (!values) return std::optional<ddb::AttributeMap>();
  auto converted = convert(*values, "Failed to convert expression attribute value: ", operation);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<ddb::AttributeMap>(std::move(*converted));
}

// Walks the text as UTF-8, one code point per round, and stops at the first that is not white
// space. Empty text counts as blank. The lead byte gives the sequence length, and its mask keeps
// the payload bits.
bool is_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0) {
      length = 4;
      c = lead & 0x07U;
    } else if (lead >= 0xE0) {
      length = 3;
      c = lead & 0x0FU;
    } else if (lead >= 0xC0) {
      length = 2;
      c = lead & 0x1FU;
    } else if (lead >= 0x80) {
      return false;  // a stray continuation byte is not white space
    }
    // A sequence cut off by the end of the text is not white space. This check must come before
    // the loop below, which reads up to length - 1 bytes past the lead.
    if (i + length > text.size()) return false;
    // Each continuation byte adds six bits. For E3 80 80 the lead leaves 3, then 3 << 6 is 0xC0
    // and 0xC0 << 6 is 0x3000, which is white space.
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

// One non-blank expression is enough. An expression that is present but blank counts the same as
// an absent one.
std::optional<ErrorResponse> validate_update_actions(const std::optional<std::string>& set_expression,
                                                     const std::optional<std::string>& remove_expression) {
  if (set_expression && !is_blank(*set_expression)) return std::nullopt;
  if (remove_expression && !is_blank(*remove_expression)) return std::nullopt;
  return ErrorResponse::from_msg("Either SET or REMOVE expression must be provided");
}

// Checks the updates in input order and returns the first failure; deletes and puts are passed
// over. The context comes from the batch input that holds the failing update, so its own profile,
// region and table are named.
std::optional<ErrorResponse> validate_batch_write_update_actions(const std::vector<BatchWriteInput>& inputs) {
  for (const BatchWriteInput& input : inputs) {
    for (const BatchOperation& operation : input.operations) {
      const auto* update = std::get_if<UpdateItemInput>(&operation.input);
      if (update == nullptr) continue;
      auto failure = validate_update_actions(update->set_expression, update->remove_expression);
      if (!failure) continue;
      // The failure is a bare message, so the call's context becomes its
      // AWS error record (kind unknown) and names service and operation.
      const auto context = aws_error_context("TransactWriteItems", input.profile_name,
                                             get_region_from_arn(input.table_arn), input.table_arn);
      return std::move(*failure).with_context(context);
    }
  }
  return std::nullopt;
}

}  // namespace corvabel::dynamodb
