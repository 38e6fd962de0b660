/*
 * Carries out the client side of a SCRAM-SHA-256 login. The constructor builds the first message,
 * update answers the server's challenge with a proof of the password, and finish checks that the
 * server knows the password's keys too. They must run in that order, which updated_ enforces.
 * update leaves the salted password and the authentication message behind for finish, and secrets
 * are wiped once they have served.
 */
#include "scram.hpp"

#include "saslprep.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <optional>

namespace sqlwire::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four characters, with '=' for missing bytes: the single
// byte 41 gives "QQ==".
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of four, '=' may stand only in the last two
// places, and other characters outside the alphabet, spaces included, are refused.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;
    // The length of 64 leaves out the array's terminating zero, so a zero byte in the text is not
    // found.
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) return std::nullopt;
    // Old bits may be shifted out at the top, as just the lowest ones counted by bits are still
    // needed. "TWE=" collects 18 bits, yields "Ma" and drops the last two.
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

void hmac(const unsigned char* key, std::size_t key_len, std::string_view data, unsigned char out[32]) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
}

// Splits "a=...,b=..." attribute by attribute.
std::optional<std::string_view> attribute(std::string_view& rest, char name) {
  // rest moves on only when the name matches, so a caller can try another name on the same text.
  // With "r=abc,s=xyz", asking for 'r' returns "abc" and leaves "s=xyz".
  if (rest.size() < 2 || rest[0] != name || rest[1] != '=') return std::nullopt;
  const auto comma = rest.find(',');
  std::string_view value = rest.substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
  rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  return value;
}

std::string normalize(std::string_view password) { return saslprep_or_raw(password); }

}  // namespace

ScramSha256::ScramSha256(std::string_view password, std::string nonce)
    : password_(normalize(password)), nonce_(std::move(nonce)) {
  // 18 random bytes encode to 24 characters without padding. The alphabet has no comma, so the
  // nonce cannot split an attribute.
  if (nonce_.empty()) {
    unsigned char raw[18];
    RAND_bytes(raw, sizeof raw);
    nonce_ = base64(raw, sizeof raw);
  }
  // "n,," declares that no channel binding is used, and the user name is left empty.
  client_first_ = "n,,n=,r=" + nonce_;
}

// Covers exchanges that stop early; update and finish wipe some of these sooner.
ScramSha256::~ScramSha256() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(salted_password_.data(), salted_password_.size());
  OPENSSL_cleanse(client_final_.data(), client_final_.size());
}

std::expected<void, std::string> ScramSha256::update(std::string_view server_first) {
  // A second run would derive keys from the password wiped below. Messages rejected before the
  // derivation leave the password intact and updated_ unset.
  if (updated_) return std::unexpected("invalid SCRAM state");
  std::string_view rest = server_first;
  const auto nonce = attribute(rest, 'r');
  const auto salt_text = nonce ? attribute(rest, 's') : std::nullopt;
  const auto iterations_text = salt_text ? attribute(rest, 'i') : std::nullopt;
  if (!iterations_text) return std::unexpected("invalid message");
  // The server has to extend the client's nonce, so an equal one is refused as well.
  if (nonce->size() <= nonce_.size() || nonce->substr(0, nonce_.size()) != nonce_)
    return std::unexpected("invalid nonce");
  for (const char c : *nonce)
    if (c < 0x21 || c > 0x7e || c == ',') return std::unexpected("invalid nonce");
  const auto salt = unbase64(*salt_text);
  if (!salt) return std::unexpected("invalid encoding");
  unsigned iterations = 0;
  const auto [end, ec] =
      std::from_chars(iterations_text->data(), iterations_text->data() + iterations_text->size(), iterations);
  // The whole text must be a number, so "4096x" fails. The upper limit keeps the cast to int below
  // from overflowing.
  if (ec != std::errc() || end != iterations_text->data() + iterations_text->size() || iterations == 0 ||
      iterations > 0x7fffffff)
    return std::unexpected("invalid iteration count");

  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                    reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(salted_password_.size()),
                    salted_password_.data());
  OPENSSL_cleanse(password_.data(), password_.size());

  // "biws" is the base64 form of the "n,," that opened the first message.
  const std::string without_proof = "c=biws,r=" + std::string(*nonce);
  // Both sides sign this text, so the server's message goes in exactly as received. substr(3) cuts
  // off "n,,", which is not part of it.
  auth_message_ = client_first_.substr(3) + "," + std::string(server_first) + "," + without_proof;

  unsigned char client_key[32], stored_key[32], signature[32], proof[32];
  hmac(salted_password_.data(), salted_password_.size(), "Client Key", client_key);
  SHA256(client_key, sizeof client_key, stored_key);
  hmac(stored_key, sizeof stored_key, auth_message_, signature);
  // The server can compute the same signature from its stored key, undo the XOR and check the
  // client key it gets.
  for (std::size_t i = 0; i < 32; ++i) proof[i] = client_key[i] ^ signature[i];
  client_final_ = without_proof + ",p=" + base64(proof, sizeof proof);
  OPENSSL_cleanse(client_key, sizeof client_key);
  OPENSSL_cleanse(stored_key, sizeof stored_key);
  OPENSSL_cleanse(signature, sizeof signature);
  OPENSSL_cleanse(proof, sizeof proof);
  updated_ = true;
  return {};
}

std::expected<void, std::string> ScramSha256::finish(std::string_view server_final) {
  if (!updated_) return std::unexpected("invalid SCRAM state");
  std::string_view rest = server_final;
  // Tried first, because a refusal comes as "e=" in place of the verifier.
  if (auto error = attribute(rest, 'e')) return std::unexpected("SCRAM error: " + std::string(*error));
  const auto verifier = attribute(rest, 'v');
  if (!verifier) return std::unexpected("invalid message");
  const auto expected_signature = unbase64(*verifier);
  if (!expected_signature) return std::unexpected("invalid encoding");
  unsigned char server_key[32], signature[32];
  hmac(salted_password_.data(), salted_password_.size(), "Server Key", server_key);
  hmac(server_key, sizeof server_key, auth_message_, signature);
  // The size is compared first, since CRYPTO_memcmp reads 32 bytes from both sides; its running
  // time does not depend on where they differ.
  const bool match = expected_signature->size() == sizeof signature &&
                     CRYPTO_memcmp(expected_signature->data(), signature, sizeof signature) == 0;
  OPENSSL_cleanse(server_key, sizeof server_key);
  // Wiped whatever the outcome, so finish can give its verdict once per exchange.
  OPENSSL_cleanse(salted_password_.data(), salted_password_.size());
  if (!match) return std::unexpected("invalid server signature");
  return {};
}

}  // namespace sqlwire::detail
