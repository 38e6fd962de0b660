#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace platform::base {

// Text that must not outlive its use or leak into logs: keys, session
// tokens, passwords. Its bytes live in one heap block that is wiped
// (OPENSSL_cleanse) when the value is destroyed, cleared or assigned over;
// a move hands the block over without copying the bytes. Streaming it
// writes "[REDACTED]", and there is no implicit conversion to text: reading
// the content needs an explicit `expose()`.
class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view value);
  // Takes the content and wipes `value`'s buffer, so no stray copy remains.
  explicit SecretString(std::string&& value);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  [[nodiscard]] std::string_view expose() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Wipes and empties.
  void clear() noexcept;

  // Constant-time in the content (length still shows).
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Writes "[REDACTED]", never the content.
std::ostream& operator<<(std::ostream& out, const SecretString& secret);

}  // namespace platform::base
