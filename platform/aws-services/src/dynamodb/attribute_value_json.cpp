#include "platform/aws/dynamodb/attribute_value_json.hpp"

#include "platform/base/base64.hpp"

namespace platform::aws::dynamodb {

namespace {

void write_texts(json::Writer& out, const std::vector<std::string>& texts, bool base64, bool numbers) {
  out.begin_array();
  for (const auto& t : texts) {
    if (base64)
      out.string(base::base64_encode(t));
    else
      out.string(t);
  }
  (void)numbers;
  out.end_array();
}

bool read_texts(json::StreamReader& in, std::vector<std::string>& texts, bool base64) {
  if (!in.begin_array()) return false;
  while (in.next_element()) {
    auto text = in.read_string();
    if (!text) return false;
    if (base64) {
      auto bytes = base::base64_decode(*text);
      if (!bytes) return false;
      texts.push_back(std::move(*bytes));
    } else {
      texts.push_back(std::move(*text));
    }
  }
  return !in.failed();
}

}  // namespace

void write_attribute_value(json::Writer& out, const AttributeValue& value) {
  out.begin_object();
  switch (value.type()) {
    case AttributeType::S:
      out.key("S");
      out.string(*value.as_s());
      break;
    case AttributeType::N:
      out.key("N");
      out.string(*value.as_n());
      break;
    case AttributeType::B:
      out.key("B");
      out.string(base::base64_encode(*value.as_b()));
      break;
    case AttributeType::BOOL:
      out.key("BOOL");
      out.boolean(*value.as_bool());
      break;
    case AttributeType::NULL_:
      out.key("NULL");
      out.boolean(*value.as_null());
      break;
    case AttributeType::SS:
      out.key("SS");
      write_texts(out, *value.as_ss(), false, false);
      break;
    case AttributeType::NS:
      out.key("NS");
      write_texts(out, *value.as_ns(), false, true);
      break;
    case AttributeType::BS:
      out.key("BS");
      write_texts(out, *value.as_bs(), true, false);
      break;
    case AttributeType::L:
      out.key("L");
      out.begin_array();
      for (const auto& item : *value.as_l()) write_attribute_value(out, item);
      out.end_array();
      break;
    case AttributeType::M:
      out.key("M");
      write_attribute_map(out, *value.as_m());
      break;
    case AttributeType::unknown:
      out.key(value.as_unknown()->tag);
      out.raw(value.as_unknown()->raw_json);
      break;
  }
  out.end_object();
}

void write_attribute_map(json::Writer& out, const AttributeMap& map) {
  out.begin_object();
  for (const auto& [name, value] : map) {
    out.key(name);
    write_attribute_value(out, value);
  }
  out.end_object();
}

bool read_attribute_value(json::StreamReader& in, AttributeValue& value) {
  if (!in.begin_object()) return false;
  bool seen = false;
  while (auto key = in.next_key()) {
    if (seen) return false;  // exactly one member
    seen = true;
    std::string_view tag = *key;
    if (tag == "S") {
      auto s = in.read_string();
      if (!s) return false;
      value = AttributeValue::string(std::move(*s));
    } else if (tag == "N") {
      auto s = in.read_string();
      if (!s) return false;
      value = AttributeValue::number(std::move(*s));
    } else if (tag == "B") {
      auto s = in.read_string();
      if (!s) return false;
      auto bytes = base::base64_decode(*s);
      if (!bytes) return false;
      value = AttributeValue::binary(std::move(*bytes));
    } else if (tag == "BOOL") {
      auto b = in.read_bool();
      if (!b) return false;
      value = AttributeValue::boolean(*b);
    } else if (tag == "NULL") {
      auto b = in.read_bool();
      if (!b) return false;
      value = AttributeValue::null(*b);
    } else if (tag == "SS" || tag == "NS" || tag == "BS") {
      const bool is_bs = tag == "BS";
      const bool is_ns = tag == "NS";
      std::vector<std::string> texts;
      if (!read_texts(in, texts, is_bs)) return false;
      value = is_bs   ? AttributeValue::binary_set(std::move(texts))
              : is_ns ? AttributeValue::number_set(std::move(texts))
                      : AttributeValue::string_set(std::move(texts));
    } else if (tag == "L") {
      std::vector<AttributeValue> items;
      if (!in.begin_array()) return false;
      while (in.next_element()) {
        AttributeValue item;
        if (!read_attribute_value(in, item)) return false;
        items.push_back(std::move(item));
      }
      if (in.failed()) return false;
      value = AttributeValue::list(std::move(items));
    } else if (tag == "M") {
      AttributeMap members;
      if (!read_attribute_map(in, members)) return false;
      value = AttributeValue::map(std::move(members));
    } else {
      std::string name(tag);
      auto raw = in.read_raw();
      if (!raw) return false;
      value = AttributeValue::unknown(std::move(name), std::string(*raw));
    }
  }
  return seen && !in.failed();
}

bool read_attribute_map(json::StreamReader& in, AttributeMap& map) {
  if (!in.begin_object()) return false;
  while (auto key = in.next_key()) {
    // Read in place; a repeated name is read over the earlier value.
    auto [it, inserted] = map.try_emplace(std::string(*key));
    if (!read_attribute_value(in, it->second)) return false;
  }
  return !in.failed();
}

std::string attribute_map_to_json(const AttributeMap& map) {
  std::string text;
  json::Writer out(text);
  write_attribute_map(out, map);
  return text;
}

std::optional<AttributeMap> attribute_map_from_json(std::string_view text) {
  json::StreamReader in(text);
  AttributeMap map;
  if (!read_attribute_map(in, map) || !in.at_end()) return std::nullopt;
  return map;
}

}  // namespace platform::aws::dynamodb
