#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::aws {

// Writes compact JSON text.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view value);
  // `text` must already be a JSON number.
  void number_text(std::string_view text);
  void number(std::int64_t value);
  void boolean(bool value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::string first_flags_;
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view value);

}  // namespace platform::aws
