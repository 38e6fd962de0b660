/*
 * Writes JSON text straight into one output string, token by token. Values and keys first pass
 * through before_value(), which places commas with the help of a stack holding one flag per open
 * container. Nesting is not checked, so callers must pair begin and end calls and write one value
 * after each key.
 */
#include "platform/aws/json_writer.hpp"

namespace platform::aws {

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending run of plain bytes in one go before the escape. Bytes from 0x80 up count
    // as plain, so UTF-8 passes through unchanged.
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

void JsonWriter::before_value() {
  // The key has already placed any comma, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_flags_.empty()) {
    // '1' means that nothing has been written in this container yet.
    if (first_flags_.back() == '0') out_.push_back(',');
    first_flags_.back() = '0';
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_flags_.push_back('1');
}
void JsonWriter::end_object() {
  out_.push_back('}');
  first_flags_.pop_back();
}
void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_flags_.push_back('1');
}
void JsonWriter::end_array() {
  out_.push_back(']');
  first_flags_.pop_back();
}
void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}
void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}
void JsonWriter::number_text(std::string_view text) {
  before_value();
  out_.append(text);
}
void JsonWriter::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}
void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace platform::aws
