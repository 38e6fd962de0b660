#pragma once

// ECDSA on P-256 with deterministic nonces (RFC 6979, HMAC-DRBG over
// SHA-256), on OpenSSL's big-number and curve primitives: the OpenSSL 3.0
// signer has no deterministic mode, and DPoP proofs must not depend on the
// quality of a per-signature random nonce.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvabel::aws_auth::login::ecdsa {

// The affine coordinates x and y of the public point of the 32-byte
// big-endian private scalar, each 32 big-endian bytes; empty when the scalar
// is not in [1, n-1].
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> public_point(std::string_view private_scalar);

// r‖s (32 big-endian bytes each) of the signature of the 32-byte `digest`.
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> sign_digest(std::string_view private_scalar,
                                                                      std::string_view digest);

// The key as an unencrypted SEC1 ("EC PRIVATE KEY") PEM text, written by
// OpenSSL's encoder; empty on failure. The caller wipes the text.
[[nodiscard]] std::optional<std::string> private_key_pem(std::string_view private_scalar);

}  // namespace corvabel::aws_auth::login::ecdsa
