/*
 * Keeps secret bytes in a heap block of exactly their size and wipes that block before it is
 * freed. The destructor and both assignments give up a block through clear(), which relies on
 * size_ still matching data_. Comparison goes through constant_time_equal, and streaming prints a
 * fixed mark.
 */
#include "platform/base/secret_string.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <ostream>
#include <utility>

#include "platform/base/hash.hpp"

namespace platform::base {
namespace {

std::unique_ptr<char[]> copy_bytes(std::string_view value) {
  // Empty text is held as a null block with size 0.
  if (value.empty()) return nullptr;
  auto block = std::make_unique_for_overwrite<char[]>(value.size());
  std::memcpy(block.get(), value.data(), value.size());
  return block;
}

}  // namespace

SecretString::SecretString(std::string_view value) : data_(copy_bytes(value)), size_(value.size()) {}

SecretString::SecretString(std::string&& value) : data_(copy_bytes(value)), size_(value.size()) {
  // Wipe the whole buffer, not just the used part: it may hold older content.
  if (value.capacity() > 0) OPENSSL_cleanse(value.data(), value.capacity());
  value.clear();
}

SecretString::SecretString(const SecretString& other) : data_(copy_bytes(other.expose())), size_(other.size_) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Copying comes before clear(), so an allocation that throws leaves the old secret in place.
    auto copy = copy_bytes(other.expose());
    clear();
    data_ = std::move(copy);
    size_ = other.size_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() noexcept {
  // A plain memset just before a free may be optimised away; OPENSSL_cleanse is not. It needs
  // size_ before the reset below.
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return constant_time_equal(a.expose(), b.expose());
}

std::ostream& operator<<(std::ostream& out, const SecretString& /*secret*/) { return out << "[REDACTED]"; }

}  // namespace platform::base
