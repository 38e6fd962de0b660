/*
 * Builds and reads the messages of an OAuth authorization-code login with PKCE and DPoP against
 * the AWS sign-in service. Secrets::create makes the per-flow values first; authorization_url then
 * sends the user out with the state and the hashed verifier. The reply comes back as a callback
 * target or as pasted text, and both end in parse_pairs, which yields the code only if the state
 * matches. token_request_body and dpop next supply the body and the signed proof for the token
 * request, and read_tokens checks its JSON reply. Buffers with secret bytes are wiped by scope
 * guards along the way.
 */
#include "corvabel/aws_auth/login/protocol.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/aws_auth/login/ecdsa.hpp>
#include <platform/base/base64.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/random.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_auth::login {

using platform::base::SecretString;

namespace login_protocol_detail {

// The order n of the P-256 group: a private key is a scalar in [1, n-1].
constexpr std::array<std::uint8_t, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Both numbers are big-endian, so the first byte that differs decides. A scalar starting FF FF FF
// FF 00 00 00 01 differs from n at index 7, where 01 is above 00, and is refused.
bool valid_p256_scalar(std::span<const std::byte, 32> scalar) noexcept {
  const bool zero = std::all_of(scalar.begin(), scalar.end(), [](std::byte b) { return b == std::byte{0}; });
  if (zero) {
    return false;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    const auto b = std::to_integer<std::uint8_t>(scalar[i]);
    if (b != kP256Order[i]) {
      return b < kP256Order[i];
    }
  }
  return false;  // equal to n
}

// Wipes a buffer of secret bytes when it goes out of scope.
struct WipeOnExit {
  // Only a view: the buffer must be declared before the guard, so that it is still alive when the
  // destructor wipes it.
  std::span<std::byte> bytes;
  explicit WipeOnExit(std::span<std::byte> b) noexcept : bytes(b) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Wipes the length the string has at scope exit, so text cut off earlier would not be covered.
struct WipeStringOnExit {
  std::string& text;
  explicit WipeStringOnExit(std::string& t) noexcept : text(t) {}
  WipeStringOnExit(const WipeStringOnExit&) = delete;
  WipeStringOnExit& operator=(const WipeStringOnExit&) = delete;
  ~WipeStringOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a malformed escape stays as
// it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so "%4" at the very end is copied unchanged. For "%2F"
    // the byte is 2 * 16 + 15 = 47, a slash.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white space character starting at `at`, or 0.
std::size_t space_at_start(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return unicode_space(b0) ? 1 : 0;
  // Two and three bytes are enough, as the highest character in unicode_space is U+3000; a
  // four-byte lead or a stray continuation byte gives 0. E2 80 83 decodes to (2 << 12) | (0 << 6)
  // | 3 = U+2003, a space of length 3.
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || text.size() < len) return 0;
  char32_t c = len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return unicode_space(c) ? len : 0;
}

// Tries tails of one, two and three bytes and takes one only if it is exactly one space character.
// For a text ending in E2 80 83, the tails 83 and 80 83 start with a continuation byte and fail,
// and the third matches.
std::size_t space_at_end(std::string_view text) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

// The result points into the caller's text and is empty if that holds nothing but white space.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
    // reach. Surrogates and values above U+10FFFF are not valid UTF-8 either.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace login_protocol_detail

namespace detail = login_protocol_detail;

std::string_view trim_white_space(std::string_view text) noexcept { return detail::trim_unicode_space(text); }

// signin_endpoint puts the region into a host name unescaped, so only lower-case letters, digits
// and hyphens pass. At least one hyphen is required, which also refuses the empty text; China and
// GovCloud regions are turned away by prefix.
bool supported_region(std::string_view region) noexcept {
  if (region.size() > 40 || region.find('-') == std::string_view::npos) return false;
  for (const char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !region.starts_with("cn-") && !region.starts_with("us-gov-");
}

std::string signin_endpoint(std::string_view region) {
  // A test endpoint replaces the whole base address, region included. Its trailing slashes go,
  // because callers append a path that starts with one.
  if (auto base = corvabel::app::test_endpoint("signin")) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    return std::move(*base);
  }
  std::string out = "https://";
  out.append(region);
  out.append(".signin.aws.amazon.com");
  return out;
}

// The authorization URL and the token request both take their id from here with the flow's mode,
// so the two agree.
std::string_view client_id(LoginAuthorizationMode mode) noexcept {
  return mode == LoginAuthorizationMode::code ? "arn:aws:signin:::devtools/cross-device"
                                              : "arn:aws:signin:::devtools/same-device";
}

std::expected<Secrets, LoginError> Secrets::create(std::string_view region, LoginAuthorizationMode mode,
                                                   std::string redirect_uri) {
  if (!supported_region(region)) return std::unexpected(LoginError::UnsupportedRegion);
  Secrets secrets;
  {
    // 48 bytes encode to 48 / 3 * 4 = 64 characters, within the 43 to 128 that PKCE allows for a
    // verifier. The guard wipes the raw bytes on the failure return too.
    std::array<std::byte, 48> raw{};
    const detail::WipeOnExit wipe{raw};
    // A random source that fails leaves no secure way to start a flow; the
    // nearest sentence tells the user nothing was sent.
    if (!platform::base::random_bytes(raw)) return std::unexpected(LoginError::ServiceUnreachable);
    std::string encoded =
        platform::base::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    secrets.verifier_ = SecretString(std::move(encoded));
  }
  secrets.state_ = platform::base::uuid_v4();
  {
    std::array<std::byte, 32> scalar{};
    const detail::WipeOnExit wipe{scalar};
    // Draws again instead of reducing modulo n, which keeps the valid scalars equally likely.
    // Nearly every draw passes, since n is close to 2^256.
    do {
      if (!platform::base::random_bytes(scalar)) return std::unexpected(LoginError::ServiceUnreachable);
    } while (!detail::valid_p256_scalar(scalar));
    secrets.dpop_key_ = SecretString(std::string_view(reinterpret_cast<const char*>(scalar.data()), scalar.size()));
  }
  secrets.token_url_ = signin_endpoint(region) + "/v1/token";
  secrets.mode_ = mode;
  secrets.redirect_uri_ = std::move(redirect_uri);
  return secrets;
}

// Only this hash travels in the authorization URL. The verifier itself follows in the token
// request, where the service can hash it and compare.
std::string code_challenge(std::string_view verifier) {
  const auto digest = platform::base::sha256(verifier);
  return platform::base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value matters for bytes from 0x80 up: a negative char shifted right would index
    // outside kHex. Byte 0xE9 gives 0xE9 >> 4 = 14 and 0xE9 & 0x0F = 9, so "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      // A literal plus sign takes the escape branch and becomes "%2B", so form_decode can tell it
      // from a blank.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string Secrets::authorization_url() const {
  std::string url = token_url_;
  constexpr std::string_view kToken = "/v1/token";
  constexpr std::string_view kAuthorize = "/v1/authorize";
  // The authorize address is derived from the token address, so both share one base. The search
  // goes on behind the inserted text and does not scan it again.
  for (auto at = url.find(kToken); at != std::string::npos; at = url.find(kToken, at + kAuthorize.size())) {
    url.replace(at, kToken.size(), kAuthorize);
  }
  const std::string challenge = code_challenge(verifier_.expose());
  const std::array<std::pair<std::string_view, std::string_view>, 7> pairs = {{
      {"response_type", "code"},
      {"client_id", client_id(mode_)},
      {"state", state_},
      {"code_challenge_method", "SHA-256"},
      {"scope", "openid"},
      {"redirect_uri", redirect_uri_},
      {"code_challenge", challenge},
  }};
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url.push_back(separator);
    url += form_encode(name);
    url.push_back('=');
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

// Walks the pairs once and judges them at the end, so their order does not matter. A second code
// or state is refused at once, since it would be unclear which one counts. Unknown names are
// skipped, and for error only its presence is used.
std::expected<SecretString, LoginError> parse_pairs(std::string_view query, std::string_view expected_state) {
  std::optional<SecretString> code;
  std::optional<std::string> state;
  bool error = false;
  std::string_view rest = query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string name = detail::form_decode(pair.substr(0, eq));
    // A pair without "=" is a name with an empty value, so a bare "code" is later refused as
    // incomplete.
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (name == "code") {
      if (code) return std::unexpected(LoginError::IncompleteCode);
      code.emplace(detail::form_decode(raw_value));
    } else if (name == "state") {
      if (state) return std::unexpected(LoginError::IncompleteCode);
      state = detail::form_decode(raw_value);
    } else if (name == "error") {
      error = true;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // The state is checked before error and code, so a reply that does not belong to this flow is a
  // mismatch and cannot pass as a denial. A missing state counts as a mismatch too.
  if (!state || *state != expected_state) return std::unexpected(LoginError::StateMismatch);
  if (error) return std::unexpected(LoginError::Denied);
  if (!code || code->empty()) return std::unexpected(LoginError::IncompleteCode);
  return std::move(*code);
}

std::expected<SecretString, LoginError> parse_callback(std::string_view target, std::string_view expected_state) {
  constexpr std::string_view kPath = "/oauth/callback";
  const auto question = target.find('?');
  // The first question mark must sit right behind the path, at index 15. "/oauth/callback/?code=a"
  // has it at 16 and is refused, as is a target without any, where find gives npos.
  if (question != kPath.size() || !target.starts_with(kPath)) return std::unexpected(LoginError::InvalidCallback);
  return parse_pairs(target.substr(question + 1), expected_state);
}

std::expected<SecretString, LoginError> parse_manual_code(std::string_view text, std::string_view expected_state) {
  // The size is limited before trimming and decoding, so an oversized paste costs no further work.
  if (text.size() > 65536) return std::unexpected(LoginError::IncompleteCode);
  auto decoded = platform::base::base64_decode(detail::trim_unicode_space(text));
  if (!decoded) return std::unexpected(LoginError::IncompleteCode);
  // The decoded text holds the code in the clear. parse_pairs returns its own copy, built before
  // this guard wipes the text.
  const detail::WipeStringOnExit wipe{*decoded};
  if (!detail::valid_utf8(*decoded)) return std::unexpected(LoginError::IncompleteCode);
  return parse_pairs(*decoded, expected_state);
}

namespace login_protocol_detail {

std::string b64url(std::span<const std::uint8_t> bytes) {
  return platform::base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace login_protocol_detail

// The point is 64 bytes, x first and then y, each 32 bytes and encoded separately. Only this
// public half goes into the key object.
std::expected<std::string, LoginError> dpop_jwk(std::string_view private_scalar) {
  const auto point = ecdsa::public_point(private_scalar);
  // A key that cannot be used means the request cannot be made at all.
  if (!point) return std::unexpected(LoginError::ServiceUnreachable);
  std::string out;
  platform::json::Writer w(out);
  w.begin_object()
      .member("kty", "EC")
      .member("crv", "P-256")
      .member("x", detail::b64url(std::span(point->data(), 32)))
      .member("y", detail::b64url(std::span(point->data() + 32, 32)))
      .end_object();
  return out;
}

// Builds a compact JWT, header.claims.signature, with the public key inside the header so that the
// receiver can check the signature. The method and URL in the claims bind the proof to one
// endpoint; iat and jti come from the caller.
std::expected<std::string, LoginError> dpop_proof(std::string_view private_scalar, std::string_view token_url,
                                                  std::int64_t iat, std::string_view jti) {
  auto jwk = dpop_jwk(private_scalar);
  if (!jwk) return std::unexpected(jwk.error());
  std::string header;
  platform::json::Writer hw(header);
  hw.begin_object().member("typ", "dpop+jwt").member("alg", "ES256").key("jwk").raw(*jwk).end_object();
  std::string claims;
  platform::json::Writer cw(claims);
  cw.begin_object().member("htm", "POST").member("htu", token_url);
  cw.key("iat").integer(iat);
  cw.member("jti", jti).end_object();
  std::string input = platform::base::base64url_encode(header);
  input.push_back('.');
  input += platform::base::base64url_encode(claims);
  // The signature covers the encoded header and claims with the dot between them, exactly as sent.
  // The second dot must therefore be added only after hashing.
  const auto digest = platform::base::sha256(input);
  const auto signature =
      ecdsa::sign_digest(private_scalar, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!signature) return std::unexpected(LoginError::ServiceUnreachable);
  input.push_back('.');
  input += detail::b64url(*signature);
  return input;
}

// Each call takes the current time and a new jti, so a proof is made per request and not kept for
// reuse.
std::expected<std::string, LoginError> dpop(const Secrets& secrets) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return dpop_proof(secrets.dpop_key().expose(), secrets.token_url(), static_cast<std::int64_t>(now),
                    platform::base::uuid_v4());
}

// Client id and redirect URI come from the same Secrets as the authorization URL, as OAuth expects
// them to match. The body carries both code and verifier, so it is handed out as a SecretString.
SecretString token_request_body(const Secrets& secrets, const SecretString& code) {
  std::string out;
  platform::json::Writer w(out);
  w.begin_object()
      .member("clientId", client_id(secrets.mode()))
      .member("grantType", "authorization_code")
      .member("code", code.expose())
      .member("codeVerifier", secrets.verifier().expose())
      .member("redirectUri", secrets.redirect_uri())
      .end_object();
  return SecretString(std::move(out));
}

namespace login_protocol_detail {

// Messages passed here name the member at fault but do not quote its value, which keeps tokens out
// of error texts.
platform::base::Error token_error(std::string message) {
  return platform::base::Error{platform::base::ErrorCode::invalid_input, std::move(message), 0};
}

// The one member `name` of `object`, of string kind.
std::expected<SecretString, platform::base::Error> take_string(platform::json::Object& object, std::string_view name) {
  // The count comes first: it refuses duplicates, where picking one would be arbitrary, and it
  // ensures that find below has a member to return.
  if (object.count(name) != 1)
    return std::unexpected(
        token_error(std::string("token reply: member ") + std::string(name) + " missing or repeated"));
  std::string* text = object.find(name)->if_string();
  if (text == nullptr) return std::unexpected(token_error("token reply: member " + std::string(name) + " not a text"));
  // The text is moved out of the tree, so the member should not be read again afterwards.
  return SecretString(std::move(*text));
}

// Wipes every text of a parsed reply before it is released.
void wipe_json(platform::json::Value& value) noexcept {
  // Goes down through objects and arrays to whatever depth the reply has. Member names and values
  // of other kinds, such as numbers, are left as they are.
  if (std::string* text = value.if_string()) {
    OPENSSL_cleanse(text->data(), text->size());
  } else if (platform::json::Object* object = value.if_object()) {
    for (auto& member : *object) wipe_json(member.value);
  } else if (platform::json::Array* array = value.if_array()) {
    for (auto& item : *array) wipe_json(item);
  }
}

struct WipeJsonOnExit {
  // The value must outlive the guard, so it is declared first.
  platform::json::Value& value;
  explicit WipeJsonOnExit(platform::json::Value& v) noexcept : value(v) {}
  WipeJsonOnExit(const WipeJsonOnExit&) = delete;
  WipeJsonOnExit& operator=(const WipeJsonOnExit&) = delete;
  ~WipeJsonOnExit() { wipe_json(value); }
};

}  // namespace login_protocol_detail

// Each expected member must occur exactly once and have the right kind; the first that does not
// ends the read with an error. Additional members are not looked at.
std::expected<Tokens, platform::base::Error> read_tokens(std::string_view body) {
  // The parser accepts JSON white space (blank, tab, line feed, carriage
  // return) after the value and nothing else.
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(detail::token_error("token reply: not JSON"));
  // Set up before the first member check, so that the early returns below also wipe what is left
  // in the tree.
  const detail::WipeJsonOnExit wipe{*parsed};
  platform::json::Object* root = parsed->if_object();
  if (root == nullptr) return std::unexpected(detail::token_error("token reply: not an object"));
  Tokens tokens;
  if (root->count("accessToken") != 1 || root->find("accessToken")->if_object() == nullptr) {
    return std::unexpected(detail::token_error("token reply: accessToken missing, repeated or not an object"));
  }
  platform::json::Object& access = *root->find("accessToken")->if_object();
  auto key_id = detail::take_string(access, "accessKeyId");
  if (!key_id) return std::unexpected(key_id.error());
  auto secret = detail::take_string(access, "secretAccessKey");
  if (!secret) return std::unexpected(secret.error());
  auto session = detail::take_string(access, "sessionToken");
  if (!session) return std::unexpected(session.error());
  auto type = detail::take_string(*root, "tokenType");
  if (!type) return std::unexpected(type.error());
  if (root->count("expiresIn") != 1)
    return std::unexpected(detail::token_error("token reply: expiresIn missing or repeated"));
  // A number that does not fit 64 bits is refused instead of being cut down.
  const auto expires = root->find("expiresIn")->to_int64();
  if (!expires) return std::unexpected(detail::token_error("token reply: expiresIn not a 64-bit integer"));
  auto refresh = detail::take_string(*root, "refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  auto id = detail::take_string(*root, "idToken");
  if (!id) return std::unexpected(id.error());
  // Filled only after all checks have passed, so a caller gets a complete set of tokens or an
  // error.
  tokens.access_token = AccessToken{std::move(*key_id), std::move(*secret), std::move(*session)};
  tokens.token_type = std::string(type->expose());
  tokens.expires_in = *expires;
  tokens.refresh_token = std::move(*refresh);
  tokens.id_token = std::move(*id);
  return tokens;
}

}  // namespace corvabel::aws_auth::login
