/*
 * Handles P-256 keys given as a raw 32-byte private scalar: derives the public point, signs a
 * 32-byte digest, and writes the key as PEM. The three functions accept only a scalar from 1 to
 * n-1, where n is the order of the curve, and return an empty optional on bad input or a failed
 * OpenSSL call. The signing nonce comes from an HMAC chain over key and digest, as in RFC 6979, so
 * the same input gives the same signature. Points and signatures are two 32-byte big-endian
 * numbers, one after the other.
 */
#include "corvabel/aws_auth/login/ecdsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include <platform/base/hash.hpp>

namespace corvabel::aws_auth::login::ecdsa {

namespace login_ecdsa_detail {

struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
// Wipes the number before freeing it, since these hold the private scalar, the nonce and values
// worked out from them.
struct BnClearFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Takes the number from OpenSSL's secure heap if the process has set one up, and from ordinary
// memory otherwise. The result is null when allocation fails.
BnPtr secure_bn() { return BnPtr(BN_secure_new()); }

// Reads the bytes as a big-endian number. Null stands for a failed allocation or conversion, and
// callers must test for it.
BnPtr bn_from(std::string_view bytes) {
  BnPtr bn = secure_bn();
  if (bn && BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), bn.get()) ==
                nullptr) {
    bn.reset();
  }
  return bn;
}

// Pads with leading zeros to exactly 32 bytes. Without the padding, a number with a zero top byte
// would come out shorter and break the fixed layout. Returns false if the number does not fit.
bool write_32(const BIGNUM* bn, std::uint8_t* out) { return BN_bn2binpad(bn, out, 32) == 32; }

// The curve with its order; the scalar checked to lie in [1, n-1].
struct Curve {
  BnCtxPtr ctx{BN_CTX_secure_new()};
  GroupPtr group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  const BIGNUM* order = nullptr;

  // Must return true before `order` or `valid_scalar` is used, since `order` is null until then.
  // The order belongs to `group` and lives as long as it does.
  bool ready() {
    if (!ctx || !group) return false;
    order = EC_GROUP_get0_order(group.get());
    return order != nullptr;
  }
  // No test for a negative number is needed: the scalars passed in come from BN_bin2bn, which
  // yields none.
  [[nodiscard]] bool valid_scalar(const BIGNUM* d) const { return !BN_is_zero(d) && BN_cmp(d, order) < 0; }
};

// HMAC-SHA-256 over the concatenation of `parts`; K, V and the inputs are
// secrets, so the joined buffer is wiped.
platform::base::Sha256Digest hmac(const platform::base::Sha256Digest& key,
                                  std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const auto part : parts) joined.append(part);
  const auto out =
      platform::base::hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return out;
}

// Borrows the digest's bytes. A line such as `v = hmac(k, {view(v)})` works because the HMAC is
// finished before its result is assigned over `v`.
std::string_view view(const platform::base::Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace login_ecdsa_detail

namespace detail = login_ecdsa_detail;

std::optional<std::array<std::uint8_t, 64>> public_point(std::string_view private_scalar) {
  if (private_scalar.size() != 32) return std::nullopt;
  detail::Curve curve;
  if (!curve.ready()) return std::nullopt;
  const detail::BnPtr d = detail::bn_from(private_scalar);
  if (!d || !curve.valid_scalar(d.get())) return std::nullopt;
  // Asks OpenSSL for its constant-time paths, so that timing tells less about the scalar; it has
  // to be set before the number is used in arithmetic.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  const detail::PointPtr point(EC_POINT_new(curve.group.get()));
  const detail::BnPtr x(BN_new());
  const detail::BnPtr y(BN_new());
  // With the scalar in this position and no second point, the call multiplies the curve's
  // generator. The order of the tests matters, as each call needs the objects and results before
  // it.
  if (!point || !x || !y ||
      EC_POINT_mul(curve.group.get(), point.get(), d.get(), nullptr, nullptr, curve.ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(curve.group.get(), point.get(), x.get(), y.get(), curve.ctx.get()) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 64> out{};
  if (!detail::write_32(x.get(), out.data()) || !detail::write_32(y.get(), out.data() + 32)) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 64>> sign_digest(std::string_view private_scalar, std::string_view digest) {
  // The digest is signed as given and is not hashed here, so the caller must pass the 32 bytes of
  // a finished hash.
  if (private_scalar.size() != 32 || digest.size() != 32) return std::nullopt;
  detail::Curve curve;
  if (!curve.ready()) return std::nullopt;
  const detail::BnPtr d = detail::bn_from(private_scalar);
  if (!d || !curve.valid_scalar(d.get())) return std::nullopt;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  // e = bits2int(digest); qlen = hlen = 256, so no shift. bits2octets is e
  // reduced once mod n.
  const detail::BnPtr e = detail::bn_from(digest);
  const detail::BnPtr e_mod = detail::secure_bn();
  // The order lies a little below 2^256, so a digest can be equal to it or larger; then e_mod is e
  // - n. Because n is above 2^255, one subtraction is always enough.
  if (!e || !e_mod || BN_nnmod(e_mod.get(), e.get(), curve.order, curve.ctx.get()) != 1) return std::nullopt;
  std::array<std::uint8_t, 32> h_octets{};
  std::array<std::uint8_t, 32> x_octets{};
  if (!detail::write_32(e_mod.get(), h_octets.data()) || !detail::write_32(d.get(), x_octets.data())) {
    return std::nullopt;
  }
  const std::string_view xo(reinterpret_cast<const char*>(x_octets.data()), 32);
  const std::string_view ho(reinterpret_cast<const char*>(h_octets.data()), 32);

  platform::base::Sha256Digest v{};
  platform::base::Sha256Digest k{};
  v.fill(0x01);
  k.fill(0x00);
  // The explicit length 1 is needed: built from the literal alone, the view would stop at the zero
  // byte and be empty. The four steps must stay in this order, since each uses the K or V that the
  // step before it produced.
  k = detail::hmac(k, {detail::view(v), std::string_view("\x00", 1), xo, ho});
  v = detail::hmac(k, {detail::view(v)});
  k = detail::hmac(k, {detail::view(v), std::string_view("\x01", 1), xo, ho});
  v = detail::hmac(k, {detail::view(v)});

  std::optional<std::array<std::uint8_t, 64>> result;
  const detail::PointPtr point(EC_POINT_new(curve.group.get()));
  const detail::BnPtr nonce = detail::secure_bn();
  const detail::BnPtr r = detail::secure_bn();
  const detail::BnPtr s = detail::secure_bn();
  const detail::BnPtr k_inv = detail::secure_bn();
  const detail::BnPtr rd = detail::secure_bn();
  const detail::BnPtr x = detail::secure_bn();
  // A failed allocation skips the signing but still reaches the wiping at the end.
  if (point && nonce && r && s && k_inv && rd && x) {
    // A candidate is refused with probability about 2^-32; the bound only
    // guards against a broken primitive looping for ever.
    for (int attempt = 0; attempt < 64 && !result; ++attempt) {
      // One HMAC output has 256 bits, as many as the order, so a single block makes a whole
      // candidate.
      v = detail::hmac(k, {detail::view(v)});
      if (BN_bin2bn(v.data(), 32, nonce.get()) == nullptr) break;
      BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
      // Computes r = x(nonce * G) mod n, then s = k_inv * (e + r * d) mod n, with `rd` holding
      // first r * d and then the sum. In small numbers, with n = 7, nonce = 3, d = 5, e = 2 and r
      // = 4: r * d is 20, so 6; adding 2 gives 1; the inverse of 3 is 5, so s = 5. A zero r or s
      // makes no valid signature and sends the loop to the next candidate, as does a failed call.
      if (curve.valid_scalar(nonce.get()) &&
          EC_POINT_mul(curve.group.get(), point.get(), nonce.get(), nullptr, nullptr, curve.ctx.get()) == 1 &&
          EC_POINT_get_affine_coordinates(curve.group.get(), point.get(), x.get(), nullptr, curve.ctx.get()) == 1 &&
          BN_nnmod(r.get(), x.get(), curve.order, curve.ctx.get()) == 1 && !BN_is_zero(r.get()) &&
          BN_mod_inverse(k_inv.get(), nonce.get(), curve.order, curve.ctx.get()) != nullptr &&
          BN_mod_mul(rd.get(), r.get(), d.get(), curve.order, curve.ctx.get()) == 1 &&
          BN_mod_add(rd.get(), rd.get(), e_mod.get(), curve.order, curve.ctx.get()) == 1 &&
          BN_mod_mul(s.get(), k_inv.get(), rd.get(), curve.order, curve.ctx.get()) == 1 && !BN_is_zero(s.get())) {
        std::array<std::uint8_t, 64> out{};
        if (detail::write_32(r.get(), out.data()) && detail::write_32(s.get(), out.data() + 32)) result = out;
        break;
      }
      // Moves K and V on after a refused candidate. The key and the digest are not mixed in again,
      // only the single zero byte.
      k = detail::hmac(k, {detail::view(v), std::string_view("\x00", 1)});
      v = detail::hmac(k, {detail::view(v)});
    }
  }
  // These are plain arrays that no deleter wipes. There is no early return between the first
  // filling of `v` and `k` and this point; a new one would leave key material behind.
  OPENSSL_cleanse(v.data(), v.size());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(x_octets.data(), x_octets.size());
  OPENSSL_cleanse(h_octets.data(), h_octets.size());
  return result;
}

std::optional<std::string> private_key_pem(std::string_view private_scalar) {
  // This also checks the length and range of the scalar, which is why they are not tested again
  // below.
  const auto pub = public_point(private_scalar);
  if (!pub) return std::nullopt;
  std::array<unsigned char, 65> encoded_pub{};
  // 0x04 marks an uncompressed point: one marker byte and 64 bytes of coordinates make the 65.
  encoded_pub[0] = 0x04;
  std::memcpy(encoded_pub.data() + 1, pub->data(), 64);
  const detail::BnPtr d = detail::bn_from(private_scalar);
  if (!d) return std::nullopt;

  // The builder keeps only pointers to `d` and `encoded_pub` until OSSL_PARAM_BLD_to_param copies
  // the values, so both must live at least that long.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded_pub.data(),
                                       encoded_pub.size()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw_key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw_key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);
  // "type-specific" structure in PEM is the SEC1 ECPrivateKey form.
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                    "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  // With a null `data` the encoder allocates the buffer itself, and it is ours to free.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
    return std::nullopt;
  }
  std::string pem(reinterpret_cast<const char*>(data), length);
  // The buffer holds the private key in text form, so it is wiped as it is freed.
  OPENSSL_clear_free(data, length);
  return pem;
}

}  // namespace corvabel::aws_auth::login::ecdsa
