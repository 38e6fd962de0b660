#include "key_material.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvabel::dsql::transport::key_material {

namespace key_material_detail {

// The size of the DER SEQUENCE at the start of `der` (header and content),
// when it fits in `der`; nothing else looks like any key.
std::optional<std::size_t> sequence_size(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  std::size_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  if (length > der.size() - header) return std::nullopt;
  return header + length;
}

bool integer_is(const ASN1_TYPE* element, long value) {
  return element != nullptr && element->type == V_ASN1_INTEGER && ASN1_INTEGER_get(element->value.integer) == value;
}

bool all_integers(const STACK_OF(ASN1_TYPE) * elements, int count) {
  for (int i = 0; i < count; ++i) {
    if (sk_ASN1_TYPE_value(elements, i)->type != V_ASN1_INTEGER) return false;
  }
  return true;
}

// RSAPrivateKey (PKCS#1: a version and eight integers, more primes after),
// DSA (a version and five integers) and ECPrivateKey (SEC1: version 1 and the
// key as an octet string), by the shape of their elements.
bool is_traditional_key(const unsigned char* data, long size) {
  const unsigned char* p = data;
  STACK_OF(ASN1_TYPE)* elements = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, size);
  if (elements == nullptr) return false;
  const int count = sk_ASN1_TYPE_num(elements);
  const ASN1_TYPE* version = count > 0 ? sk_ASN1_TYPE_value(elements, 0) : nullptr;
  bool key = false;
  if (count >= 9 && all_integers(elements, 9) && (integer_is(version, 0) || integer_is(version, 1))) {
    key = true;
  } else if (count == 6 && all_integers(elements, 6) && integer_is(version, 0)) {
    key = true;
  } else if (count >= 2 && count <= 4 && integer_is(version, 1) &&
             sk_ASN1_TYPE_value(elements, 1)->type == V_ASN1_OCTET_STRING) {
    key = true;
  }
  sk_ASN1_TYPE_pop_free(elements, ASN1_TYPE_free);
  return key;
}

// An EncryptedPrivateKeyInfo: a password-based encryption algorithm and the
// encrypted key.
bool is_encrypted_key(const unsigned char* data, long size) {
  const unsigned char* p = data;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, size);
  if (sig == nullptr) return false;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(oid);
  const bool key = nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1;
  X509_SIG_free(sig);
  return key;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The bytes of base64 text up to its padding; bits left over are dropped.
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (!is_base64_char(c)) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

bool is_base64_line(std::string_view line) {
  if (line.empty()) return false;
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == '=') --end;
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (!is_base64_char(line[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// An armour line of a private key of any kind, in any letter case: PEM and
// OpenSSH ("-----BEGIN … PRIVATE KEY-----"), SSH2 ("---- BEGIN SSH2
// ENCRYPTED PRIVATE KEY ----"), PGP ("… PGP PRIVATE KEY BLOCK …"), and the
// first line of a PuTTY key file.
bool is_key_armour(std::string_view line) {
  std::string upper(line);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.starts_with("PUTTY-USER-KEY-FILE-")) return true;
  return upper.find("PRIVATE KEY") != std::string::npos &&
         (upper.find("BEGIN") != std::string::npos || upper.find("END") != std::string::npos);
}

// Words shorter than this are no key's base64 (the shortest, an Ed25519
// key in PKCS#8, takes 64 characters).
constexpr std::size_t kShortestKeyText = 16;

// Base64 text gathered from a file: a block is the lines of one body (lines
// of one width, the last one shorter or padded), a run every base64 line in
// a row. Each line is in one block and one run, so the text is decoded at
// most twice.
class Base64Scan {
 public:
  [[nodiscard]] bool found() const noexcept { return found_; }

  void line(std::string_view text) {
    run_ += text;
    if (!block_open_ || text.size() > width_) {
      end_block();
      width_ = text.size();
    }
    block_ += text;
    block_open_ = text.size() == width_ && text.back() != '=';
    if (!block_open_) end_block();
  }

  void end_run() {
    end_block();
    if (blocks_in_run_ > 1) test(run_);
    wipe(run_);
    blocks_in_run_ = 0;
  }

  void word(std::string_view text) {
    if (text.size() >= kShortestKeyText) test(text);
  }

 private:
  void end_block() {
    if (!block_.empty()) {
      test(block_);
      ++blocks_in_run_;
    }
    wipe(block_);
    block_open_ = false;
  }

  void test(std::string_view text) {
    if (found_) return;
    std::string bytes = decode(text);
    found_ = is_private_key_der(bytes);
    wipe(bytes);
  }

  static void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }

  std::string run_;
  std::string block_;
  std::size_t width_ = 0;
  std::size_t blocks_in_run_ = 0;
  bool block_open_ = false;
  bool found_ = false;
};

}  // namespace key_material_detail

using namespace key_material_detail;

bool is_private_key_der(std::string_view der) {
  static constexpr std::string_view kOpenSsh("openssh-key-v1\0", 15);
  if (der.starts_with(kOpenSsh)) return true;
  const auto size = sequence_size(der);
  if (!size) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const auto length = static_cast<long>(*size);
  bool key = false;
  {
    const unsigned char* p = data;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
      PKCS8_PRIV_KEY_INFO_free(info);
      key = true;
    }
  }
  if (!key) key = is_encrypted_key(data, length);
  if (!key) {
    const unsigned char* p = data;
    if (PKCS12* store = d2i_PKCS12(nullptr, &p, length)) {
      PKCS12_free(store);
      key = true;
    }
  }
  if (!key) key = is_traditional_key(data, length);
  ERR_clear_error();
  return key;
}

bool holds_private_key(std::string_view text) {
  Base64Scan scan;
  while (!text.empty() && !scan.found()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (is_key_armour(line)) return true;
    if (is_base64_line(line)) {
      scan.line(line);
      continue;
    }
    scan.end_run();
    // Words of a line that holds other text too ("key: MIGHAgEA…").
    for (std::size_t at = 0; at < line.size() && !scan.found();) {
      if (!is_base64_char(line[at])) {
        ++at;
        continue;
      }
      std::size_t stop = at;
      while (stop < line.size() && is_base64_char(line[stop])) ++stop;
      scan.word(line.substr(at, stop - at));
      at = stop;
    }
  }
  scan.end_run();
  return scan.found();
}

}  // namespace corvabel::dsql::transport::key_material
