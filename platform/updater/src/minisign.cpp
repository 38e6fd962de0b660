/*
 * Verifies minisign signatures over update files with OpenSSL's Ed25519 and BLAKE2b. Both entry
 * points first pass their input through file_text, which takes a minisign file as plain text or
 * wrapped in base64, and then split it into lines. parse_minisign_public_key yields the key id and
 * raw key that verify_minisign needs. Verification makes two signature checks in turn, first over
 * the data and then over that signature joined with the trusted comment, and succeeds only when
 * both pass.
 */
#include "platform/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <memory>
#include <vector>

#include <platform/base/base64.hpp>

namespace platform::updater {
namespace minisign_detail {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: verify_minisign cuts off exactly this many characters,
// so the signed comment starts right after it.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive the result. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's text: `text` itself when it already starts like a minisign
// file, else its base64 decoding.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  auto decoded = platform::base::base64_decode(trimmed);
  if (!decoded) return std::unexpected("Invalid " + std::string(what) + " encoding");
  return std::move(*decoded);
}

bool ed25519_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 hashes the message itself.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch (0) and an OpenSSL error (another value) are both reported as
  // false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
                 nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return digest;
}

}  // namespace minisign_detail

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const std::string_view error = "Invalid update public key";
  std::string key_line(text);
  auto file = minisign_detail::file_text(text, "update public key");
  // A bare key line also gets through file_text, being base64 itself, but decodes to key bytes
  // rather than a comment. It therefore takes the else branch and is decoded again from `text`.
  if (file && file->starts_with(minisign_detail::kUntrusted)) {
    const auto lines = minisign_detail::lines_of(*file);
    if (lines.size() < 2) return std::unexpected(std::string(error));
    key_line = std::string(lines[1]);
  } else {
    key_line = std::string(minisign_detail::trim_line(text));
  }
  auto raw = platform::base::base64_decode(key_line);
  // 42 bytes are the algorithm "Ed" (2), the key id (8) and the key (32); the exact size keeps
  // both copies below in bounds.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return std::unexpected(std::string(error));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 const MinisignPublicKey& key) {
  const std::string invalid = "Invalid update signature";
  auto file = minisign_detail::file_text(signature, "update signature");
  if (!file) return std::unexpected(invalid);
  const auto lines = minisign_detail::lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(minisign_detail::kUntrusted) ||
      !lines[2].starts_with(minisign_detail::kTrusted)) {
    return std::unexpected(invalid);
  }
  auto sig_line = platform::base::base64_decode(lines[1]);
  auto global = platform::base::base64_decode(lines[3]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64); the second signature
  // stands alone, so it has 64.
  if (!sig_line || sig_line->size() != 74 || !global || global->size() != 64) return std::unexpected(invalid);
  const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(invalid);
  // Neither signature covers the id, so a match proves nothing yet; it only allows a clearer
  // error. Without the cast, a signed char holding 0xff would be -1 and differ from 255.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig_line->begin() + 2,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::unexpected(std::string("The update was signed with another key"));
  }
  const std::string_view sig = std::string_view(*sig_line).substr(10, 64);

  // Declared outside the branch because `message` views it until the check below.
  std::string prehashed;
  std::string_view message = data;
  // "ED" signs the 64-byte BLAKE2b-512 digest of the data, "Ed" the data itself.
  if (algorithm == "ED") {
    auto digest = minisign_detail::blake2b512(data);
    if (!digest) return std::unexpected(std::move(digest.error()));
    prehashed = std::move(*digest);
    message = prehashed;
  }
  if (!minisign_detail::ed25519_verify(key, message, sig)) {
    return std::unexpected(std::string("The update's signature does not match its contents"));
  }
  const std::string_view comment = lines[2].substr(minisign_detail::kTrusted.size());
  // The second signature covers the first one's 64 raw bytes followed by the comment without its
  // prefix, which ties the comment to this very signature.
  std::string signed_comment(sig);
  signed_comment.append(comment);
  if (!minisign_detail::ed25519_verify(key, signed_comment, *global)) {
    return std::unexpected(std::string("The update signature's trusted comment does not verify"));
  }
  return {};
}

}  // namespace platform::updater
