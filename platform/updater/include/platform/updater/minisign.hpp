#pragma once

// minisign signatures (Ed25519), checked with OpenSSL: the signature line's
// algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 hash; the key id
// must be the public key's; and the global signature over the signature and
// the trusted comment must verify too, so the comment cannot be swapped.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public key given as the base64 of the whole key file ("untrusted
// comment: ..." then the key line), or as the key line alone.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks `data` against a signature given as the base64 of the whole
// signature file, or as the file's text itself. The error names what failed,
// never the data.
[[nodiscard]] std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                               const MinisignPublicKey& key);

}  // namespace platform::updater
