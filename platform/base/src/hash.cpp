#include "platform/base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform::base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != N) std::abort();
  return out;
}

// SHA-256 is on every signing path (four HMACs and two hashes per AWS
// request or token). OpenSSL 3 looks an algorithm up in its provider tables
// on every one-shot call (HMAC(), EVP_sha256() in EVP_Digest); fetching it
// once and reusing one context per thread makes a hash about twice and an
// HMAC about five times cheaper.
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

EVP_MD_CTX* thread_sha256_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) std::abort();
  return ctx.get();
}

// SHA-256 over the concatenation of `first` and `second`.
void sha256_into(const void* first, std::size_t first_size, const void* second, std::size_t second_size,
                 std::uint8_t* out) {
  EVP_MD_CTX* ctx = thread_sha256_context();
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx, fetched_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, first, first_size) != 1 ||
      EVP_DigestUpdate(ctx, second, second_size) != 1 || EVP_DigestFinal_ex(ctx, out, &length) != 1 || length != 32)
    std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha1Digest sha1(std::string_view data) { return digest<20>(EVP_sha1(), data); }

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  sha256_into(data.data(), data.size(), nullptr, 0, out.data());
  return out;
}

// HMAC-SHA-256 (RFC 2104) over the thread's SHA-256 context.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    sha256_into(key.data(), key.size(), nullptr, 0, pad.data());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  Sha256Digest inner{};
  sha256_into(pad.data(), pad.size(), data.data(), data.size(), inner.data());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Sha256Digest out{};
  sha256_into(pad.data(), pad.size(), inner.data(), inner.size(), out.data());
  // The pad holds the key (a secret or a derived signing key).
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

std::string sha1_hex(std::string_view data) { return hex_encode(sha1(data)); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex_encode(hmac_sha256(key, data)); }

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::expected<std::string, Error> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(Error{ErrorCode::invalid_input, "invalid hex: odd length", 0});
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(Error{ErrorCode::invalid_input, "invalid hex: unexpected character", 0});
    }
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::base
