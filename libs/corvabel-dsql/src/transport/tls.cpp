/*
 * Builds the OpenSSL client setup for DSQL connections, reads CA bundles and turns failed
 * handshakes into DsqlError values. build_tls_config makes the shared context from level, trust
 * mode and bundle, and new_tls_session makes a session from it for a name checked by server_name.
 * During verification a callback stores details of a refused certificate on the session, and
 * capture_handshake_error collects them before the session is freed. classify_handshake_error and
 * handshake_error then choose the kind and wording. OpenSSL's per-thread error queue is shared by
 * these steps, so it is cleared where old entries could be mistaken for new ones.
 */
#include "corvabel/dsql/transport/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "engine_text.hpp"
#include "key_material.hpp"

namespace corvabel::dsql::transport {
namespace tls_detail {

using protocol::dsql::DsqlTlsLevel;
using protocol::dsql::DsqlTrustMode;

// The text of the oldest queued OpenSSL error (and clears the queue).
std::string take_openssl_error_text() {
  // The oldest entry is usually the root cause, with later ones added by the callers further up in
  // OpenSSL. Because the queue is emptied, a second call for the same failure gives "unknown
  // error".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string(buf.data());
}

// Frees the context on each early return of build_tls_config. release() gives the pointer up and
// leaves null behind, so the context is not freed a second time once TlsConfig owns it.
struct CtxOwner {
  SSL_CTX* ctx = nullptr;
  ~CtxOwner() {
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* release() noexcept { return std::exchange(ctx, nullptr); }
};

struct BioOwner {
  BIO* bio;
  ~BioOwner() { BIO_free(bio); }
};

std::string name_text(const X509_NAME* name);

// The certificates' subjects, one-line RFC 2253 form, for advice: a few,
// each cut to a readable length, and how many more (a bundle may hold a
// whole trust store).
std::string subjects_of(const std::vector<std::vector<std::uint8_t>>& certs) {
  std::vector<std::string> subjects;
  for (const auto& der : certs) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A certificate that does not decode is skipped, since the list is only advice. The errors
    // this leaves in the queue are cleared after the loop.
    if (!cert) continue;
    std::string subject = name_text(X509_get_subject_name(cert));
    if (!subject.empty()) subjects.push_back(std::move(subject));
    X509_free(cert);
  }
  ERR_clear_error();
  std::string out;
  constexpr std::size_t kShown = 3;
  constexpr std::size_t kChars = 160;
  for (std::size_t i = 0; i < std::min(subjects.size(), kShown); ++i) {
    if (i > 0) out += "; ";
    out += engine_text::shown_name(subjects[i], kChars);
  }
  // With five subjects, the first three are shown and the remaining two are given as a count.
  if (subjects.size() > kShown) out += fmt::format(" and {} more", engine_text::grouped(subjects.size() - kShown));
  return out;
}

// What the verify callback keeps of a certificate refused for its names or
// dates, on the session it belongs to.
struct RefusedCertificate {
  // The X509_V_ERR code seen by the callback. add_refused_certificate compares it with the
  // session's final verify result before it uses the other fields.
  long error = 0;
  std::vector<std::string> names;
  std::string not_after;
  std::string not_before;
  std::string subject;  // when not the server's own certificate
};

// OpenSSL calls this for the index when a session is freed, which ties the record's life to the
// session. The pointer may be null when nothing was kept, and delete accepts that.
void free_refused_certificate(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<RefusedCertificate*>(ptr);
}

int refused_certificate_index() {
  // The static is set once, even when several threads arrive together, so sessions share one slot
  // number. A negative value means that OpenSSL gave no slot, and both users of the index check
  // for it.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_refused_certificate);
  return index;
}

std::string name_text(const X509_NAME* name) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio && X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The text belongs to the BIO, so it is copied before the BIO is freed. A failure leaves the
    // result empty.
    if (length > 0) out.assign(data, static_cast<std::size_t>(length));
  }
  if (bio) BIO_free(bio);
  return out;
}

// The DNS and IP names of the subject alternative names, else the common name.
std::vector<std::string> certificate_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      std::array<char, 64> text{};
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      // An address entry is raw bytes, 4 for IPv4 or 16 for IPv6. Other lengths are skipped,
      // because inet_ntop reads a fixed number of bytes for the family and would run past a
      // shorter value.
      if ((ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) &&
          inet_ntop(family, ASN1_STRING_get0_data(ip), text.data(), text.size()))
        out.emplace_back(text.data());
    }
  }
  if (names) GENERAL_NAMES_free(names);
  // The common name is used when no DNS or IP name was collected, which includes a certificate
  // whose alternative names are all of other types, such as e-mail addresses.
  if (out.empty()) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<std::size_t>(ASN1_STRING_length(cn)));
    }
  }
  return out;
}

std::string time_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  // std::tm counts years from 1900 and months from 0, so tm_year 130 and tm_mon 4 print as
  // 2030-05.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Leaves the check's verdict as it is; keeps the certificate's names and
// dates when it is refused for them.
int keep_refused_certificate(int ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for each certificate it checks, with ok 1 when the check passed. Each path
  // returns ok unchanged: returning 1 after a failure would accept the certificate.
  if (ok == 1) return ok;
  const int error = X509_STORE_CTX_get_error(store);
  if (error != X509_V_ERR_HOSTNAME_MISMATCH && error != X509_V_ERR_IP_ADDRESS_MISMATCH &&
      error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID)
    return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const int index = refused_certificate_index();
  // The first refusal is kept and later ones leave it alone; storing another would also leak the
  // first record. Without a session, a certificate or a slot there is nothing to store, and the
  // refusal still stands.
  if (!ssl || !cert || index < 0 || SSL_get_ex_data(ssl, index) != nullptr) return ok;
  auto* kept = new RefusedCertificate{
      error, certificate_names(cert), time_text(X509_get0_notAfter(cert)), time_text(X509_get0_notBefore(cert)), {}};
  // Depth 0 is the server's own certificate. Above that, the subject says which issuer in the
  // chain was refused.
  if (X509_STORE_CTX_get_error_depth(store) > 0) kept->subject = name_text(X509_get_subject_name(cert));
  // If the session did not take the record, its free callback will not run for it, so it is
  // deleted here.
  if (SSL_set_ex_data(ssl, index, kept) != 1) delete kept;
  return ok;
}

constexpr std::string_view kNeedsBundle = "This trust mode needs an imported CA bundle, and none is available.";

// Adds the bundle's certificates to `store`; the first one OpenSSL refuses
// gives the error text.
std::optional<std::string> add_bundle(X509_STORE* store, const std::vector<std::vector<std::uint8_t>>& certs) {
  for (const auto& der : certs) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return take_openssl_error_text();
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference after a successful add, so this one is released whether or
    // not the add worked.
    X509_free(cert);
    if (ok != 1) {
      // The same certificate twice in a bundle is harmless.
      if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return take_openssl_error_text();
    }
  }
  return std::nullopt;
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_numeric_last = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? name.size() - start : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_numeric_last = true;
    for (const char c : label) {
      if (!is_dns_label_char(c)) return false;
      if (c < '0' || c > '9') all_numeric_last = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name ending in an all-numeric label is a malformed address, not a name.
  return !all_numeric_last;
}

}  // namespace tls_detail

using namespace tls_detail;

// Drops this object's reference; OpenSSL keeps the context alive while sessions made from it still
// exist.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

std::string encrypt_only_verifier_debug() {
  // OpenSSL verifies handshake signatures with every algorithm its default
  // provider offers; the certificate itself is never judged.
  return "EncryptOnlyVerifier { algorithms: \"OpenSSL default provider\" }";
}

namespace {

bool is_certificate_label(std::string_view label) {
  return label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD || label == PEM_STRING_X509_TRUSTED;
}

// Hands each PEM section of `pem`, in order, to `section` as its label and
// its bytes (the decoder's copy wiped); an error `section` returns ends the
// read with it. Text that is not PEM is the bundle's error.
template <class Section>
std::expected<void, DsqlError> read_pem_sections(std::string_view pem, Section&& section) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected(DsqlError::internal("Out of memory reading the CA bundle."));
  const BioOwner owner{bio};
  // The loop judges the end of input by the last queued error, so entries from earlier calls must
  // be gone first.
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // OpenSSL reports the end of the input as a missing start line, so this is the normal way
      // out. Text without any PEM section also ends here, with success and no sections, which is
      // why both callers check for an empty result themselves.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return std::unexpected(
          DsqlError::config(fmt::format("The CA bundle is not valid PEM: {}", take_openssl_error_text())));
    }
    const std::string label(name);
    std::vector<std::uint8_t> der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The plain bytes now live in der, which passes to the callback; this copy may be a private
    // key, so it is overwritten before its memory is returned.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(data);
    if (auto read = section(label, std::move(der)); !read) return read;
  }
}

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, DsqlError> parse_ca_bundle(std::string_view pem) {
  std::vector<std::vector<std::uint8_t>> certs;
  // Sections with other labels are skipped without an error. The certificates are kept as
  // undecoded bytes, so a damaged one first shows up in add_bundle or subjects_of.
  auto read = read_pem_sections(pem, [&](const std::string& label, std::vector<std::uint8_t> der) {
    if (is_certificate_label(label)) certs.push_back(std::move(der));
    return std::expected<void, DsqlError>{};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (certs.empty()) return std::unexpected(DsqlError::config("The CA bundle contains no certificates."));
  return certs;
}

// Checks a file before import and returns freshly written PEM with the number of certificates. The
// whole text is searched for keys first, then each section is judged by its label and content. One
// bad section fails the whole import, so no partial result is returned.
std::expected<CaImportContents, DsqlError> read_ca_import(std::string_view pem) {
  const auto key_refusal = [] {
    return std::unexpected(
        DsqlError::config("The CA bundle contains a private key. Import a file that holds only the CA "
                          "certificates; nothing was stored."));
  };
  // Outside the sections too: a key's body without its armour is a key.
  if (key_material::holds_private_key(pem)) return key_refusal();
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return std::unexpected(DsqlError::internal("Out of memory reading the CA bundle."));
  const BioOwner owner{out};
  std::size_t count = 0;
  auto read = read_pem_sections(
      pem, [&](const std::string& label, std::vector<std::uint8_t> der) -> std::expected<void, DsqlError> {
        const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
        // "PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY", …, or a key
        // under another label.
        if (label.find("PRIVATE KEY") != std::string::npos ||
            (!is_certificate_label(label) && key_material::is_private_key_der(bytes))) {
          // The vector would release its memory without clearing it, so the key bytes are wiped
          // before the error is returned.
          OPENSSL_cleanse(der.data(), der.size());
          return key_refusal();
        }
        if (!is_certificate_label(label)) return {};
        // The whole section must be one certificate: trailing bytes are refused too.
        const unsigned char* p = der.data();
        // A trusted certificate carries extra trust settings after the certificate itself. The AUX
        // reader consumes them as well, so p reaches the end; the plain reader would stop earlier
        // and the section would count as having trailing data. PEM_write_bio_X509 below does not
        // write those settings.
        X509* cert = label == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size()))
                                                      : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        const bool parsed = cert != nullptr;
        const bool whole = parsed && p == der.data() + der.size();
        if (!whole) {
          X509_free(cert);
          const std::string text =
              parsed ? std::string("trailing data after the certificate") : take_openssl_error_text();
          return std::unexpected(
              DsqlError::config(fmt::format("The CA bundle contains an invalid certificate: {}", text)));
        }
        // Written from the parsed certificate: nothing of the file's own text is kept.
        const bool written = PEM_write_bio_X509(out, cert) == 1;
        X509_free(cert);
        if (!written) {
          return std::unexpected(
              DsqlError::internal(fmt::format("The CA bundle could not be written: {}", take_openssl_error_text())));
        }
        ++count;
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  if (count == 0) return std::unexpected(DsqlError::config("The CA bundle contains no certificates."));
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The buffer belongs to the BIO, so the string copies it before owner frees the BIO on return.
  return CaImportContents{std::string(data, static_cast<std::size_t>(std::max(length, 0L))), count};
}

std::expected<ServerName, DsqlError> server_name(std::string_view host) {
  const std::string copy(host);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1 || inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1)
    return ServerName{copy, true};
  if (valid_dns_name(copy)) return ServerName{copy, false};
  return std::unexpected(
      DsqlError::config(fmt::format("{} is not a valid TLS server name.", engine_text::quoted(host))));
}

std::expected<TlsSetup, DsqlError> build_tls_config(const TlsSettings& settings) {
  // take_openssl_error_text reports the oldest entry, so one left by earlier work on this thread
  // would otherwise be given as the reason for a failure here.
  ERR_clear_error();
  CtxOwner ctx{SSL_CTX_new(TLS_client_method())};
  if (!ctx.ctx || SSL_CTX_set_min_proto_version(ctx.ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(DsqlError::internal(
        fmt::format("The TLS provider does not support TLS 1.2 or 1.3: {}", take_openssl_error_text())));

  if (settings.level == DsqlTlsLevel::require) {
    // Encrypt only: the certificate is not judged, but OpenSSL still checks
    // the handshake signatures against the presented certificate's key.
    SSL_CTX_set_verify(ctx.ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.ctx, SSL_VERIFY_PEER, keep_refused_certificate);
    // Checked before any trust is loaded, so a missing bundle is an error and does not quietly
    // fall back to the system store.
    if (settings.trust != DsqlTrustMode::system && !settings.ca_bundle)
      return std::unexpected(DsqlError::config(std::string(kNeedsBundle)));
    if (settings.trust != DsqlTrustMode::custom_ca_only && SSL_CTX_set_default_verify_paths(ctx.ctx) != 1)
      return std::unexpected(DsqlError::internal(fmt::format(
          "The system trust store could not be loaded ({}). Import a CA bundle and use the \"Custom CA only\" trust "
          "mode.",
          take_openssl_error_text())));
    if (settings.trust != DsqlTrustMode::system) {
      auto certs = parse_ca_bundle(*settings.ca_bundle);
      if (!certs) return std::unexpected(std::move(certs.error()));
      // With custom_ca_only a new, empty store replaces the context's own, so the bundle is all
      // that is trusted. In the remaining mode the bundle is added to the store that already has
      // the system paths.
      if (settings.trust == DsqlTrustMode::custom_ca_only) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return std::unexpected(DsqlError::internal("Out of memory building the trust store."));
        SSL_CTX_set_cert_store(ctx.ctx, store);  // owned by the context from here
        if (auto failed = add_bundle(store, *certs))
          return std::unexpected(
              DsqlError::config(fmt::format("The CA bundle contains an invalid certificate: {}", *failed)));
      } else if (auto failed = add_bundle(SSL_CTX_get_cert_store(ctx.ctx), *certs)) {
        return std::unexpected(DsqlError::config(fmt::format("The CA bundle could not be used: {}", *failed)));
      }
    }
  }

  // ALPN's wire form puts a length byte before each name: 10, then the ten letters of
  // "postgresql", 11 bytes together.
  static constexpr std::array<unsigned char, 11> kAlpnWire{10, 'p', 'o', 's', 't', 'g', 'r', 'e', 's', 'q', 'l'};
  // This call returns 0 on success, the opposite of the other OpenSSL setters used here.
  if (SSL_CTX_set_alpn_protos(ctx.ctx, kAlpnWire.data(), kAlpnWire.size()) != 0)
    return std::unexpected(
        DsqlError::internal(fmt::format("The TLS provider refused ALPN: {}", take_openssl_error_text())));

  TlsSetup setup;
  setup.config = std::make_shared<const TlsConfig>(ctx.release());
  setup.trust = settings.trust;
  setup.level = settings.level;
  // The subjects are kept for handshake_error, which names them when a server's chain does not
  // lead to the bundle. A failure to read them leaves the list empty and does not fail the setup.
  if (settings.level != DsqlTlsLevel::require && settings.trust != DsqlTrustMode::system && settings.ca_bundle) {
    if (auto certs = parse_ca_bundle(*settings.ca_bundle)) setup.imported_ca_subjects = subjects_of(*certs);
  }
  return setup;
}

// Returns a session that the caller must free with SSL_free. The name is applied here, per
// session, which lets one shared context serve connections to different hosts.
std::expected<SSL*, DsqlError> new_tls_session(const TlsSetup& setup, const ServerName& name) {
  ERR_clear_error();
  SSL* ssl = SSL_new(setup.config->native());
  if (!ssl) return std::unexpected(DsqlError::internal(fmt::format("TLS session: {}", take_openssl_error_text())));
  bool ok = true;
  // The server name extension carries DNS names and not addresses, so for an IP nothing is sent.
  if (!name.is_ip) ok = SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1;
  // Only verify_full ties the certificate to the host. Other levels that verify check the chain
  // alone, so a valid certificate for another name passes there.
  if (ok && setup.level == protocol::dsql::DsqlTlsLevel::verify_full) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (name.is_ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) == 1;
    } else {
      // With this flag "*.example.com" can still match, but a wildcard that is part of a label,
      // such as "db*.example.com", cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, name.text.c_str()) == 1;
    }
  }
  if (!ok) {
    SSL_free(ssl);
    return std::unexpected(
        DsqlError::config(fmt::format("{} is not a valid TLS server name.", engine_text::quoted(name.text))));
  }
  return ssl;
}

// Call this on the handshake's thread, before other OpenSSL calls and before the session is freed,
// since it reads the thread's error queue and the session's verify result. The code is peeked
// first because taking the text empties the queue.
HandshakeError capture_handshake_error(SSL* ssl, std::string io_message) {
  HandshakeError e;
  e.io_message = std::move(io_message);
  e.library = ERR_peek_error();
  if (e.library != 0) e.library_message = take_openssl_error_text();
  if (ssl) {
    const long v = SSL_get_verify_result(ssl);
    // OpenSSL records a verify result even when verification is off, so with SSL_VERIFY_NONE it is
    // ignored; otherwise an unrelated failure would be reported as a certificate problem. Where it
    // counts, its text replaces the more general library message.
    if (v != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
      e.verify_result = v;
      e.library_message = X509_verify_cert_error_string(v);
    }
  }
  add_refused_certificate(ssl, e);
  return e;
}

void add_refused_certificate(SSL* ssl, HandshakeError& error) {
  if (!ssl || error.verify_result == 0) return;
  const int index = refused_certificate_index();
  const auto* kept = index < 0 ? nullptr : static_cast<const RefusedCertificate*>(SSL_get_ex_data(ssl, index));
  // The record is used only when it describes the error that ended the handshake. Otherwise the
  // names and dates of one problem could be shown next to the message of another.
  if (!kept || kept->error != error.verify_result) return;
  error.certificate_names = kept->names;
  error.certificate_not_after = kept->not_after;
  error.certificate_not_before = kept->not_before;
  error.certificate_subject = kept->subject;
}

TlsFailureKind classify_handshake_error(const HandshakeError& error) {
  if (!error.has_library_error()) return TlsFailureKind::Protocol;
  // The verify result is looked at before the ALPN flag and the library code, so a refused
  // certificate is reported as such whatever else went wrong. The alerts listed below let a
  // refusal sent by the server count as well.
  if (error.verify_result != 0) return TlsFailureKind::Certificate;
  if (error.alpn_mismatch) return TlsFailureKind::Alpn;
  if (ERR_GET_LIB(error.library) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(error.library)) {
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
      case SSL_R_NO_CERTIFICATES_RETURNED:
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      case SSL_R_TLSV1_UNRECOGNIZED_NAME:  // the server refused the name it was sent
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return TlsFailureKind::Certificate;
      case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
      case SSL_R_NO_APPLICATION_PROTOCOL:
        return TlsFailureKind::Alpn;
      default:
        break;
    }
  }
  return TlsFailureKind::Protocol;
}

DsqlError handshake_error(TlsFailureKind kind, std::string_view host, const HandshakeError& error,
                          const TlsSetup& setup) {
  std::string message = handshake_error_message(kind, host, error);
  // The chain ended at a certificate the bundle trusted alone does not hold.
  const bool unknown_issuer = error.verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                              error.verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                              error.verify_result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                              error.verify_result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              error.verify_result == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  // The imported subjects help only when the bundle is the sole source of trust and the chain's
  // issuer was not found in it. With system trust in use as well, the plain certificate error is
  // given.
  if (kind == TlsFailureKind::Certificate && unknown_issuer &&
      setup.trust == protocol::dsql::DsqlTrustMode::custom_ca_only && !setup.imported_ca_subjects.empty())
    return DsqlError::tls_not_signed_by_imported_ca(std::move(message), setup.imported_ca_subjects);
  // time_text does not return empty text, so a filled date means that the callback's record was
  // copied. The callback keeps just date, host name and IP mismatches, so the last branch below is
  // a name that did not match and reports the certificate's names beside the dialled host.
  if (kind == TlsFailureKind::Certificate && !error.certificate_not_after.empty()) {
    CertificateRefusal refusal;
    if (error.verify_result == X509_V_ERR_CERT_HAS_EXPIRED) {
      refusal.reason = CertificateRefusal::Reason::Expired;
      refusal.not_after = error.certificate_not_after;
      refusal.subject = error.certificate_subject;
    } else if (error.verify_result == X509_V_ERR_CERT_NOT_YET_VALID) {
      refusal.reason = CertificateRefusal::Reason::NotYetValid;
      refusal.not_before = error.certificate_not_before;
      refusal.subject = error.certificate_subject;
    } else {
      refusal.certificate_names = error.certificate_names;
      refusal.dialled = std::string(host);
    }
    return DsqlError::tls_certificate_refused(std::move(message), std::move(refusal));
  }
  return DsqlError::tls(kind, std::move(message));
}

std::string handshake_error_message(TlsFailureKind kind, std::string_view host, const HandshakeError& error) {
  // The I/O message is the fallback. A library message takes its place when there is one, and a
  // missing protocol choice without a library message gets its own fixed text.
  std::string_view detail = error.io_message;
  if (error.alpn_mismatch && error.library_message.empty())
    detail = "the server did not select the postgresql protocol";
  else if (error.has_library_error() && !error.library_message.empty())
    detail = error.library_message;
  switch (kind) {
    case TlsFailureKind::Certificate:
      return fmt::format("The server certificate did not verify as {}: {}", host, detail);
    case TlsFailureKind::Alpn:
      return fmt::format("The TLS handshake with {} failed ALPN negotiation (postgresql): {}", host, detail);
    case TlsFailureKind::Protocol:
      break;
  }
  return fmt::format("The TLS handshake with {} failed: {}", host, detail);
}

}  // namespace corvabel::dsql::transport
