#pragma once
// The failure of the older collection layer's files: the inner error's text
// alone, no code and no prefix.
#include <string>
#include <utility>

namespace corvabel::wexl::legacy_format {

struct CorvabelCoreError {
  enum class Kind { message, io, json, toml_write, toml_read };
  Kind kind = Kind::message;
  std::string text;

  [[nodiscard]] static CorvabelCoreError make(Kind kind, std::string text) { return {kind, std::move(text)}; }
  [[nodiscard]] const std::string& display() const noexcept { return text; }
  friend bool operator==(const CorvabelCoreError&, const CorvabelCoreError&) = default;
};

}  // namespace corvabel::wexl::legacy_format
