// DPoP proofs and deterministic ECDSA, checked against Python's
// `cryptography` (OpenSSL underneath) and the RFC 6979 vectors.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include <platform/base/hash.hpp>
#include "corvabel/aws_auth/login/ecdsa.hpp"
#include "corvabel/aws_auth/login/protocol.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::login {
namespace {

std::string run_python(const testing::AwsHome& home, const std::string& script) {
  home.write("check.py", script);
  const std::string command = "python3 '" + (home.path() / "check.py").string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool have_cryptography() {
  return std::system("python3 -c 'from cryptography.hazmat.primitives.asymmetric import ec' >/dev/null 2>&1") == 0;
}

std::string hex(const std::array<std::uint8_t, 64>& bytes) { return platform::base::hex_encode(bytes); }

TEST(LoginEcdsaTest, Rfc6979P256Sha256Vectors) {
  const auto key = *platform::base::hex_decode("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const auto point = ecdsa::public_point(key);
  ASSERT_TRUE(point);
  EXPECT_EQ(hex(*point),
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const struct {
    const char* message;
    const char* rs;
  } cases[] = {
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& c : cases) {
    const auto digest = platform::base::sha256(c.message);
    const auto signature =
        ecdsa::sign_digest(key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex(*signature), c.rs) << c.message;
  }
  // Zero and the group order are not private keys.
  EXPECT_FALSE(ecdsa::public_point(std::string(32, '\0')));
  EXPECT_FALSE(ecdsa::public_point(
      *platform::base::hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")));
}

TEST(LoginDpopTest, ProofVerifiesAndMatchesDeterministicSigningOfCryptography) {
  if (!have_cryptography()) GTEST_SKIP() << "python3 cryptography is not installed";
  auto secrets = Secrets::create("eu-west-1", LoginAuthorizationMode::browser, "http://127.0.0.1:1/oauth/callback");
  ASSERT_TRUE(secrets);
  const auto first = dpop(*secrets);
  const auto second = dpop(*secrets);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->substr(0, first->find('.')), second->substr(0, second->find('.')));
  EXPECT_NE(*first, *second);
  const auto pem = ecdsa::private_key_pem(secrets->dpop_key().expose());
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *pem;

  testing::AwsHome home;
  home.write("proof", *first);
  home.write("key.pem", *pem);
  home.write("verifier", std::string(secrets->verifier().expose()));
  home.write("challenge", code_challenge(secrets->verifier().expose()));
  const std::string dir = home.path().string();
  const std::string script = R"(
import base64, hashlib, json, time
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature, decode_dss_signature
d = ')" + dir + R"('
def rd(n): return open(d + '/' + n).read()
def b64(t): return base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))
def enc(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
h, c, s = rd('proof').split('.')
header = json.loads(b64(h)); claims = json.loads(b64(c))
assert list(header) == ['typ', 'alg', 'jwk'], header
assert header['typ'] == 'dpop+jwt' and header['alg'] == 'ES256'
jwk = header['jwk']
assert list(jwk) == ['kty', 'crv', 'x', 'y'] and jwk['kty'] == 'EC' and jwk['crv'] == 'P-256', jwk
assert list(claims) == ['htm', 'htu', 'iat', 'jti'], claims
assert claims['htm'] == 'POST' and claims['htu'] == 'https://eu-west-1.signin.aws.amazon.com/v1/token'
assert abs(claims['iat'] - time.time()) < 120 and len(claims['jti']) == 36
pub = ec.EllipticCurvePublicNumbers(int.from_bytes(b64(jwk['x']), 'big'), int.from_bytes(b64(jwk['y']), 'big'),
                                    ec.SECP256R1()).public_key()
sig = b64(s); assert len(sig) == 64
der = encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big'))
pub.verify(der, (h + '.' + c).encode(), ec.ECDSA(hashes.SHA256()))
key = serialization.load_pem_private_key(rd('key.pem').encode(), None)
assert key.public_key().public_numbers() == pub.public_numbers()
ours = key.sign((h + '.' + c).encode(), ec.ECDSA(hashes.SHA256(), deterministic_signing=True))
r, s2 = decode_dss_signature(ours)
assert r.to_bytes(32, 'big') + s2.to_bytes(32, 'big') == sig
assert enc(hashlib.sha256(rd('verifier').encode()).digest()) == rd('challenge')
print('ok')
)";
  EXPECT_EQ(run_python(home, script), "ok\n");
}

}  // namespace
}  // namespace corvabel::aws_auth::login
