#pragma once

#include <memory>
#include <string>

namespace platform::aws {

// One error of a chain of causes. Every error has a display text and may
// name its source, the next error inwards. Concrete types (call failures,
// provider failures, service errors) can be tested with dynamic_cast, which
// is how callers classify a chain. Display and debug texts never carry
// credentials or tokens.
class ChainError {
 public:
  virtual ~ChainError() = default;
  virtual std::string display_text() const = 0;
  virtual const ChainError* source() const { return nullptr; }
};

using ChainErrorPtr = std::shared_ptr<const ChainError>;

// An error of no recognised type: a text and an optional source.
class GenericError final : public ChainError {
 public:
  explicit GenericError(std::string text, ChainErrorPtr source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  std::string display_text() const override { return text_; }
  const ChainError* source() const override { return source_.get(); }

 private:
  std::string text_;
  ChainErrorPtr source_;
};

}  // namespace platform::aws
