/*
 * Tells which DynamoDB type an attribute value holds and gives the tag that names the type in
 * JSON.
 */
#include "platform/aws/dynamodb/attribute_value.hpp"

namespace platform::aws::dynamodb {

std::string_view attribute_type_tag(AttributeType type) {
  switch (type) {
    case AttributeType::S:
      return "S";
    case AttributeType::N:
      return "N";
    case AttributeType::B:
      return "B";
    case AttributeType::BOOL:
      return "BOOL";
    case AttributeType::NULL_:
      return "NULL";
    case AttributeType::SS:
      return "SS";
    case AttributeType::NS:
      return "NS";
    case AttributeType::BS:
      return "BS";
    case AttributeType::L:
      return "L";
    case AttributeType::M:
      return "M";
    // An unknown value has no fixed tag here, so the result is empty.
    case AttributeType::unknown:
      return "";
  }
  return "";
}

AttributeType AttributeValue::type() const {
  // Indexed by the position of the alternative held in value_, so the entries must stay in the
  // order of its alternatives: index 0 gives S, index 3 gives BOOL.
  static constexpr AttributeType kByIndex[] = {AttributeType::S,    AttributeType::N,      AttributeType::B,
                                               AttributeType::BOOL, AttributeType::NULL_,  AttributeType::SS,
                                               AttributeType::NS,   AttributeType::BS,     AttributeType::L,
                                               AttributeType::M,    AttributeType::unknown};
  return kByIndex[value_.index()];
}

}  // namespace platform::aws::dynamodb
