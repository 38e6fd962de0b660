#pragma once
// The failure of the older collection layer and of the state edits built on
// it: the inner text alone, no code and no prefix. The commands answer with
// display() unchanged.
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "corvabel/wexl/legacy_format/error.hpp"

namespace corvabel::wexl::legacy {

struct CorvabelAppError {
  enum class Kind { message, core, io, json };
  Kind kind = Kind::message;
  std::string text;

  [[nodiscard]] static CorvabelAppError message(std::string text) { return {Kind::message, std::move(text)}; }
  [[nodiscard]] static CorvabelAppError core(const legacy_format::CorvabelCoreError& error) {
    return {Kind::core, error.display()};
  }
  [[nodiscard]] static CorvabelAppError json(std::string text) { return {Kind::json, std::move(text)}; }
  // "{system text} (os error {n})".
  [[nodiscard]] static CorvabelAppError io(int os_error);
  [[nodiscard]] static CorvabelAppError io(const std::error_code& error) { return io(error.value()); }

  [[nodiscard]] const std::string& display() const noexcept { return text; }
  friend bool operator==(const CorvabelAppError&, const CorvabelAppError&) = default;
};

template <class T>
using AppResult = std::expected<T, CorvabelAppError>;

}  // namespace corvabel::wexl::legacy
