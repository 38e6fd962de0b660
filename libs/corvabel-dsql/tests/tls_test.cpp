#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "corvabel/dsql/transport/tls.hpp"

namespace corvabel::dsql::transport {
namespace {

using protocol::dsql::DsqlTlsLevel;
using protocol::dsql::DsqlTrustMode;

// A certificate and its key, made in memory for the test.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

// Issues a certificate for `cn` with `san` (e.g. "DNS:a.example,IP:127.0.0.1"),
// signed by `issuer` (self-signed when null), valid from `not_before_days`
// to `not_after_days` relative to now.
void make_cert(TestCert& out, const char* cn, const char* san, const TestCert* issuer, long not_before_days = -1,
               long not_after_days = 30) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), not_after_days * 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(out.cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer) {
    add(NID_basic_constraints, "critical,CA:FALSE");
    if (san) add(NID_subject_alt_name, san);
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

struct Pki {
  TestCert ca, server, expired, other_ca;
  Pki() {
    make_cert(ca, "Test CA", nullptr, nullptr);
    make_cert(other_ca, "Other CA", nullptr, nullptr);
    make_cert(server, "db.example", "DNS:db.example,IP:127.0.0.1", &ca);
    make_cert(expired, "db.example", "DNS:db.example", &ca, -10, -1);
  }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

enum class ServerAlpn { Select, None, Refuse };

int select_postgresql(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
  static const unsigned char kWire[] = {10, 'p', 'o', 's', 't', 'g', 'r', 'e', 's', 'q', 'l'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kWire, sizeof kWire, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int refuse_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int, void*) {
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

struct Outcome {
  bool ok = false;
  std::string alpn;
  HandshakeError error;
};

// Runs a full handshake between the client configuration and an in-memory
// OpenSSL server presenting `cert`.
Outcome handshake(const TlsSetup& setup, const std::string& host, const TestCert& cert,
                  ServerAlpn alpn = ServerAlpn::Select) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, cert.cert);
  SSL_CTX_use_PrivateKey(sctx, cert.key);
  if (alpn == ServerAlpn::Select) SSL_CTX_set_alpn_select_cb(sctx, select_postgresql, nullptr);
  if (alpn == ServerAlpn::Refuse) SSL_CTX_set_alpn_select_cb(sctx, refuse_alpn, nullptr);
  SSL* server = SSL_new(sctx);
  auto name = server_name(host);
  EXPECT_TRUE(name);
  SSL* client = new_tls_session(setup, *name).value();
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(server, sbio, sbio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  Outcome out;
  for (int i = 0; i < 20; ++i) {
    const int c = SSL_do_handshake(client);
    if (c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) {
      out.error = capture_handshake_error(client, "handshake failed");
      break;
    }
    const int s = SSL_do_handshake(server);
    if (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ) ERR_clear_error();
    if (c == 1) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(client, &proto, &len);
      out.alpn.assign(reinterpret_cast<const char*>(proto), len);
      out.ok = true;
      break;
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(sctx);
  return out;
}

TlsSetup setup_for(DsqlTlsLevel level, DsqlTrustMode trust, std::optional<std::string> bundle) {
  auto s = build_tls_config({std::move(bundle), level, trust});
  EXPECT_TRUE(s) << s.error().display();
  return *s;
}

TEST(TlsConfig, CustomCaOnlyVerifiesChainAndHostAndAgreesAlpn) {
  auto setup = setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only, pki().ca.pem());
  auto ok = handshake(setup, "db.example", pki().server);
  EXPECT_TRUE(ok.ok) << ok.error.library_message;
  EXPECT_EQ(ok.alpn, "postgresql");
  EXPECT_TRUE(handshake(setup, "127.0.0.1", pki().server).ok);

  struct Case {
    const char* host;
    const TestCert* cert;
  };
  for (const Case& c : {Case{"other.example", &pki().server}, Case{"127.0.0.2", &pki().server},
                        Case{"db.example", &pki().expired}, Case{"db.example", &pki().ca}}) {
    auto bad = handshake(setup, c.host, *c.cert);
    EXPECT_FALSE(bad.ok) << c.host;
    EXPECT_EQ(classify_handshake_error(bad.error), TlsFailureKind::Certificate) << c.host;
    EXPECT_TRUE(handshake_error_message(TlsFailureKind::Certificate, c.host, bad.error)
                    .starts_with(std::string("The server certificate did not verify as ") + c.host + ": "));
  }
}

TEST(TlsConfig, OtherCaAndSystemTrustRefuseTheTestCa) {
  for (const auto& setup :
       {setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only, pki().other_ca.pem()),
        setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::system, std::nullopt),
        setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::system_and_custom_ca, pki().other_ca.pem())}) {
    auto bad = handshake(setup, "db.example", pki().server);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(classify_handshake_error(bad.error), TlsFailureKind::Certificate);
  }
  auto both = setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::system_and_custom_ca, pki().ca.pem());
  EXPECT_TRUE(handshake(both, "db.example", pki().server).ok);
}

TEST(TlsConfig, RequireAcceptsAnyCertificateWithoutABundle) {
  auto setup = setup_for(DsqlTlsLevel::require, DsqlTrustMode::custom_ca_only, std::nullopt);
  EXPECT_TRUE(handshake(setup, "not-the-name.example", pki().expired).ok);
  EXPECT_TRUE(handshake(setup, "10.1.2.3", pki().server).ok);
}

TEST(TlsConfig, AlpnRefusedAndAbsent) {
  auto setup = setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only, pki().ca.pem());
  auto refused = handshake(setup, "db.example", pki().server, ServerAlpn::Refuse);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(classify_handshake_error(refused.error), TlsFailureKind::Alpn);
  EXPECT_TRUE(handshake_error_message(TlsFailureKind::Alpn, "db.example", refused.error)
                  .starts_with("The TLS handshake with db.example failed ALPN negotiation (postgresql): "));
  // A server without ALPN completes the handshake with no protocol: the
  // stream turns that into an ALPN failure.
  auto none = handshake(setup, "db.example", pki().server, ServerAlpn::None);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.alpn, "");
  HandshakeError mismatch;
  mismatch.alpn_mismatch = true;
  EXPECT_EQ(classify_handshake_error(mismatch), TlsFailureKind::Alpn);
}

// A server certificate from `issuer` whose subject alternative names are
// exactly `names`, byte for byte (control characters and NUL included).
void make_cert_named(TestCert& out, const std::vector<std::string>& names, const TestCert& issuer, long not_before_days,
                     long not_after_days) {
  make_cert(out, "db.example", nullptr, &issuer, not_before_days, not_after_days);
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  for (const std::string& name : names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME* entry = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(sans, entry);
  }
  X509_add1_ext_i2d(out.cert, NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(sans);
  X509_sign(out.cert, issuer.key, EVP_sha256());
}

// What the user is told of a certificate from the trusted CA that is refused
// anyway: an import cannot help, so the advice names the cause.
std::string refusal_advice(const TlsSetup& setup, const TestCert& cert, const std::string& host = "db.example") {
  auto bad = handshake(setup, host, cert);
  EXPECT_FALSE(bad.ok);
  const DsqlError error = handshake_error(classify_handshake_error(bad.error), host, bad.error, setup);
  EXPECT_EQ(error.tls_kind(), TlsFailureKind::Certificate);
  return error.guidance({}).value_or("");
}

TEST(TlsConfig, ACertificateNotYetValidIsToldByItsStartDateNotByImportAdvice) {
  auto setup = setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only, pki().ca.pem());
  TestCert tomorrow;
  make_cert(tomorrow, "db.example", "DNS:db.example", &pki().ca, 1, 30);
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(tomorrow.cert), &tm), 1);
  char from[32];
  std::strftime(from, sizeof from, "%Y-%m-%d %H:%M:%S UTC", &tm);
  const std::string advice = refusal_advice(setup, tomorrow);
  EXPECT_NE(advice.find(std::string("The server's certificate is not valid until ") + from), std::string::npos)
      << advice;
  EXPECT_NE(advice.find("clock"), std::string::npos) << advice;
  EXPECT_EQ(advice.find("import"), std::string::npos) << advice;
  EXPECT_EQ(advice.find("Trusted certificates"), std::string::npos) << advice;
  // The expired one keeps its own advice.
  EXPECT_NE(refusal_advice(setup, pki().expired).find("expired on "), std::string::npos);
}

TEST(TlsConfig, ACertificatesNamesAreShownEscapedAFewAndCut) {
  auto setup = setup_for(DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only, pki().ca.pem());
  struct Case {
    std::vector<std::string> names;
    std::string shown;  // what the advice says the certificate is for
  };
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("n" + std::to_string(i));
  const std::string long_name = std::string(300, 'a') + ".example";
  const std::vector<Case> cases = {
      {{std::string("evil\x1b[2J.example"), "bell\a.example", std::string("nul\0x.example", 13),
        "two\nlines. Import the CA.example"},
       "evil\\u{1b}[2J.example, bell\\u{7}.example, nul\\0x.example, two\\nlines. Import the CA.example"},
      {many, "n0, n1, n2, n3, n4 and 9,995 more"},
      {{long_name}, std::string(80, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    TestCert cert;
    make_cert_named(cert, c.names, pki().ca, -1, 30);
    const std::string advice = refusal_advice(setup, cert);
    EXPECT_TRUE(advice.starts_with("The server's certificate is for " + c.shown + ", not for db.example, "))
        << advice.substr(0, 400);
    EXPECT_LT(advice.size(), 800u);
    EXPECT_TRUE(std::none_of(advice.begin(), advice.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    })) << advice.substr(0, 400);
  }
}

TEST(TlsConfig, NonLibraryFailureIsProtocol) {
  HandshakeError eof;
  eof.io_message = "the server closed the connection";
  EXPECT_EQ(classify_handshake_error(eof), TlsFailureKind::Protocol);
  EXPECT_EQ(handshake_error_message(TlsFailureKind::Protocol, "h.example", eof),
            "The TLS handshake with h.example failed: the server closed the connection");
}

TEST(TlsConfig, BundleRequirementsAndInvalidCertificates) {
  for (auto trust : {DsqlTrustMode::system_and_custom_ca, DsqlTrustMode::custom_ca_only}) {
    auto r = build_tls_config({std::nullopt, DsqlTlsLevel::verify_full, trust});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DsqlError::Kind::Config);
    EXPECT_EQ(r.error().text(), "This trust mode needs an imported CA bundle, and none is available.");
  }
  const std::string junk = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(parse_ca_bundle(junk));
  auto only = build_tls_config({junk, DsqlTlsLevel::verify_full, DsqlTrustMode::custom_ca_only});
  ASSERT_FALSE(only);
  EXPECT_TRUE(only.error().text().starts_with("The CA bundle contains an invalid certificate: "));
  auto both = build_tls_config({junk, DsqlTlsLevel::verify_full, DsqlTrustMode::system_and_custom_ca});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().text().starts_with("The CA bundle could not be used: "));
}

TEST(TlsConfig, ParseCaBundle) {
  const std::string cert = pki().ca.pem();
  const std::string key = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
  auto mixed = parse_ca_bundle(key + cert + pki().other_ca.pem());
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2U);
  const unsigned char* p = mixed->front().data();
  X509* first = d2i_X509(nullptr, &p, static_cast<long>(mixed->front().size()));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(X509_cmp(first, pki().ca.cert), 0);
  X509_free(first);

  auto keys = parse_ca_bundle(key);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "The CA bundle contains no certificates.");
  EXPECT_FALSE(parse_ca_bundle(""));
  auto truncated = parse_ca_bundle(cert.substr(0, cert.size() - 20));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().text().starts_with("The CA bundle is not valid PEM: ")) << truncated.error().text();
}

// `bytes` in base64, in lines of `width` characters.
std::string base64_lines(const std::string& bytes, std::size_t width = 64) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + "\n";
  return out;
}

template <class Write>
std::string der_of(Write write) {
  unsigned char* buffer = nullptr;
  const int n = write(&buffer);
  std::string out(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(buffer);
  return out;
}

// The DER body of each form a private key takes in files, with its name.
std::vector<std::pair<std::string, std::string>> private_key_bodies() {
  EVP_PKEY* ec = pki().ca.key;
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, key] : {std::pair{"EC", ec}, {"Ed25519", ed}, {"RSA", rsa}}) {
    out.emplace_back(std::string("PKCS#8 ") + name, der_of([&](unsigned char** b) {
                       PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
                       const int n = i2d_PKCS8_PRIV_KEY_INFO(info, b);
                       PKCS8_PRIV_KEY_INFO_free(info);
                       return n;
                     }));
  }
  out.emplace_back("SEC1 EC", der_of([&](unsigned char** b) { return i2d_PrivateKey(ec, b); }));
  out.emplace_back("PKCS#1 RSA", der_of([&](unsigned char** b) { return i2d_PrivateKey(rsa, b); }));
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "pw";
  i2d_PKCS8PrivateKey_bio(bio, ec, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  out.emplace_back("encrypted PKCS#8", std::string(data, static_cast<std::size_t>(n)));
  BIO_free(bio);
  PKCS12* store = PKCS12_create(pass, "ca", ec, pki().ca.cert, nullptr, 0, 0, 0, 0, 0);
  out.emplace_back("PKCS#12", der_of([&](unsigned char** b) { return i2d_PKCS12(store, b); }));
  PKCS12_free(store);
  out.emplace_back("OpenSSH",
                   std::string("openssh-key-v1\0", 15) + std::string("\0\0\0\4none", 8) + std::string(200, 'k'));
  EVP_PKEY_free(ed);
  EVP_PKEY_free(rsa);
  return out;
}

// What a CA import keeps of a file is its certificates, written again from
// their parsed form; text beside them and other sections go.
TEST(TlsConfig, ACaImportStoresItsCertificatesAlone) {
  const std::string ca = pki().ca.pem();
  const std::string other = pki().other_ca.pem();
  std::string crlf;
  for (const char c : ca) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  const std::string der_of_other = der_of([](unsigned char** b) { return i2d_X509(pki().other_ca.cert, b); });
  struct Case {
    const char* what;
    std::string file;
    std::string stored;
    std::size_t count;
  };
  const Case cases[] = {
      {"two certificates", ca + other, ca + other, 2},
      {"a comment between them", ca + "# a comment between sections\n" + other, ca + other, 2},
      {"a free-text line after", ca + "Issued by the platform team; ask them for a new one.\n", ca, 1},
      {"another section before", params + ca, ca, 1},
      {"CR LF line ends", crlf, ca, 1},
      {"base64 that is no key", ca + base64_lines(std::string(300, 'x')), ca, 1},
      {"a certificate's body without armour", base64_lines(der_of_other) + ca, ca, 1},
  };
  for (const Case& c : cases) {
    auto read = read_ca_import(c.file);
    ASSERT_TRUE(read) << c.what << ": " << read.error().text();
    EXPECT_EQ(read->bundle, c.stored) << c.what;
    EXPECT_EQ(read->certificate_count, c.count) << c.what;
    auto again = read_ca_import(read->bundle);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->bundle, read->bundle) << c.what;
  }

  const std::string junk = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto invalid = read_ca_import(ca + junk);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("The CA bundle contains an invalid certificate: "))
      << invalid.error().text();
  EXPECT_EQ(read_ca_import(params).error().text(), "The CA bundle contains no certificates.");
  EXPECT_EQ(read_ca_import("no certificates here\n").error().text(), "The CA bundle contains no certificates.");
  EXPECT_TRUE(
      read_ca_import(ca.substr(0, ca.size() - 20)).error().text().starts_with("The CA bundle is not valid PEM: "));
}

// A key in any form refuses the whole file: armoured of every kind, or its
// bare base64 body wherever and however it is laid out.
TEST(TlsConfig, ACaImportRefusesPrivateKeysInAnyForm) {
  const std::string ca = pki().ca.pem();
  const std::string key_refusal =
      "The CA bundle contains a private key. Import a file that holds only the CA certificates; nothing was stored.";
  const auto refused = [&](const std::string& file, const std::string& what) {
    auto read = read_ca_import(file);
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error().kind(), DsqlError::Kind::Config) << what;
    EXPECT_EQ(read.error().text(), key_refusal) << what;
  };
  for (const char* label :
       {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY"}) {
    const std::string key = std::string("-----BEGIN ") + label + "-----\naGVsbG8=\n-----END " + label + "-----\n";
    refused(key + ca, label);
    refused(ca + key, label);
  }
  const std::string armours[] = {
      "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"key\"\nAAAA\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQdGBF\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\n",
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 1\nAAAA\n",
      "-----BEGIN PRIVATE KEY\naGVsbG8=\n",
  };
  for (const std::string& armour : armours) refused(ca + armour, armour.substr(0, armour.find('\n')));

  for (const auto& [name, der] : private_key_bodies()) {
    ASSERT_FALSE(der.empty()) << name;
    const std::string body = base64_lines(der);
    const std::string one_line = base64_lines(der, der.size() * 2);
    std::string indented;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      indented += "    " + body.substr(at, end - at) + "\r\n";
      at = end + 1;
    }
    refused(ca + body, name + " after the certificate");
    refused(body + ca, name + " before the certificate");
    refused(ca + "Key\n" + body + pki().other_ca.pem(), name + " between two certificates, after a word");
    refused(ca + one_line, name + " on one line");
    refused(ca + indented, name + " indented");
    refused(ca + "key: " + one_line.substr(0, one_line.size() - 1) + " (keep safe)\n", name + " inside a line");
    refused(ca + "-----BEGIN KEY-----\n" + body + "-----END KEY-----\n", name + " under another label");
  }
}

TEST(TlsConfig, ServerNames) {
  EXPECT_EQ(server_name("10.0.0.1").value(), (ServerName{"10.0.0.1", true}));
  EXPECT_EQ(server_name("fd00::1").value(), (ServerName{"fd00::1", true}));
  EXPECT_EQ(server_name("abc.dsql.us-east-1.on.aws").value(), (ServerName{"abc.dsql.us-east-1.on.aws", false}));
  for (const char* bad : {"a host", "", "bad..name", "-x.example", "1.2.3.999"}) {
    auto r = server_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), DsqlError::Kind::Config);
  }
  EXPECT_EQ(server_name("a host").error().text(), "\"a host\" is not a valid TLS server name.");
}

}  // namespace
}  // namespace corvabel::dsql::transport
