/*
 * Serves AWS credentials from a sign-in cached on disk, renewing them over HTTP when they are near
 * expiry. login_credentials finds the cache file, reads it into a CachedLogin and returns its keys
 * at once while they are fresh. Otherwise it takes the lock for that file, reads again, and has
 * renew_login post the refresh token with a DPoP proof and write the new keys back into the same
 * document. A Renewal outcome then decides between new keys, a request to sign in again, and
 * falling back on old keys that have not yet expired. Buffers and JSON trees that hold keys are
 * wiped by scope guards, so the order in which locals are declared matters.
 */
#include "corvabel/aws_auth/login/provider.hpp"

#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <platform/async/mutex.hpp>
#include <platform/aws/curl_transport.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/protocols.hpp>
#include <platform/aws/url.hpp>
#include <platform/base/file.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/secret_string.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/aws_auth/login/cache.hpp"
#include "corvabel/aws_auth/login/ecdsa.hpp"
#include "corvabel/aws_auth/login/protocol.hpp"
#include "login_token_request.hpp"

namespace corvabel::aws_auth::login {

namespace login_provider_detail {

namespace aws = platform::aws;
namespace json = platform::json;
using platform::base::SecretString;

constexpr std::string_view kLogTarget = "corvabel_aws_auth::login::provider";

std::unexpected<std::shared_ptr<const aws::CredentialsError>> provider_failure(aws::ProviderFailureKind kind,
                                                                               std::string message) {
  return std::unexpected(std::make_shared<const aws::CredentialsError>(kind, std::move(message)));
}

// Used wherever a new sign-in is the remedy: no cache directory, no usable file, or a renewal
// refused for good. It reports not_loaded, whereas a renewal that merely failed is reported as
// provider_error.
std::unexpected<std::shared_ptr<const aws::CredentialsError>> sign_in_again(const std::string& profile) {
  return provider_failure(aws::ProviderFailureKind::not_loaded,
                          fmt::format("The AWS Login session of profile {} has expired or is missing; sign in again "
                                      "with AWS Login.",
                                      profile));
}

// Wipes every text of a parsed document (the cache file holds keys and
// tokens) before it is released.
void wipe_login_json(json::Value& value) noexcept {
  // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on memory that is
  // about to be freed. Only string values are overwritten; object keys, numbers, booleans and
  // nulls are left as they are.
  if (std::string* text = value.if_string()) {
    OPENSSL_cleanse(text->data(), text->size());
  } else if (json::Object* object = value.if_object()) {
    for (auto& member : *object) wipe_login_json(member.value);
  } else if (json::Array* array = value.if_array()) {
    for (auto& item : *array) wipe_login_json(item);
  }
}

// Holds a reference, so declare it right after the string it guards: locals are destroyed in
// reverse order, and the wipe then runs while the string is still alive. It overwrites what the
// string holds at that moment.
struct WipeLoginText {
  std::string& text;
  explicit WipeLoginText(std::string& t) noexcept : text(t) {}
  WipeLoginText(const WipeLoginText&) = delete;
  WipeLoginText& operator=(const WipeLoginText&) = delete;
  ~WipeLoginText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// One cache file as read: the whole document (written back with only the
// renewed members replaced) and the members the provider uses.
struct CachedLogin {
  // The pointers below point into the strings of this tree, so it must not be changed or replaced
  // once they are set. Copying is deleted because a copy's pointers would still refer to the
  // source's tree.
  json::Value document;
  // This pointer and the other pointers are null in a default-built object, but none is null in a
  // record returned by read_cached_login. The methods below and renew_login dereference them
  // without a check.
  const std::string* access_key_id = nullptr;
  const std::string* secret_access_key = nullptr;
  const std::string* session_token = nullptr;
  const std::string* account_id = nullptr;
  platform::base::UtcTime expires_at;
  const std::string* refresh_token = nullptr;
  const std::string* client_id = nullptr;
  const std::string* dpop_key = nullptr;

  CachedLogin() = default;
  CachedLogin(const CachedLogin&) = delete;
  CachedLogin& operator=(const CachedLogin&) = delete;
  ~CachedLogin() { wipe_login_json(document); }

  // Turns false one renewal margin before the real expiry, which leaves time to renew while the
  // old keys still work. If the margin were 5 minutes, keys expiring at 12:10 would be fresh at
  // 12:04:59 and no longer at 12:05:00, because the comparison is strict.
  [[nodiscard]] bool fresh(std::chrono::system_clock::time_point now) const {
    return expires_at - kLoginRenewalMargin > now;
  }
  [[nodiscard]] aws::Credentials credentials() const {
    return aws::Credentials(*access_key_id, *secret_access_key, *session_token,
                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires_at),
                            std::string(kLoginProviderName));
  }
};

// Gives the text of a member that occurs exactly once and is a non-empty string, otherwise null.
// The count check comes first, so find cannot miss on the next line, and a duplicated member is
// refused rather than one of the two being picked.
const std::string* login_text(const json::Object& object, std::string_view name) {
  if (object.count(name) != 1) return nullptr;
  const std::string* text = object.find(name)->if_string();
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Reads the cache file; none when it is missing or not a usable record
// (either way the user has to sign in again).
std::unique_ptr<CachedLogin> read_cached_login(const std::filesystem::path& path) {
  auto bytes = platform::base::read_file(path);
  if (!bytes) return nullptr;
  // Covers the raw file text on every return below; the parsed tree is wiped separately by the
  // CachedLogin destructor.
  const WipeLoginText wipe{*bytes};
  auto parsed = json::parse(*bytes);
  if (!parsed) return nullptr;
  auto cached = std::make_unique<CachedLogin>();
  // The tree must be in its final place before any pointer into it is taken. The record lives on
  // the heap, so handing the unique_ptr to the caller does not move the tree.
  cached->document = std::move(*parsed);
  const json::Object* root = cached->document.if_object();
  if (root == nullptr || root->count("accessToken") != 1) return nullptr;
  const json::Object* access = root->find("accessToken")->if_object();
  if (access == nullptr) return nullptr;
  cached->access_key_id = login_text(*access, "accessKeyId");
  cached->secret_access_key = login_text(*access, "secretAccessKey");
  cached->session_token = login_text(*access, "sessionToken");
  cached->account_id = login_text(*access, "accountId");
  const std::string* expires_at = login_text(*access, "expiresAt");
  cached->refresh_token = login_text(*root, "refreshToken");
  cached->client_id = login_text(*root, "clientId");
  cached->dpop_key = login_text(*root, "dpopKey");
  // One absent member rejects the whole file: the access members are needed to build credentials,
  // and the refresh token, client id and DPoP key are needed to renew them.
  if (cached->access_key_id == nullptr || cached->secret_access_key == nullptr || cached->session_token == nullptr ||
      cached->account_id == nullptr || expires_at == nullptr || cached->refresh_token == nullptr ||
      cached->client_id == nullptr || cached->dpop_key == nullptr) {
    return nullptr;
  }
  auto expiry = platform::base::parse_rfc3339(*expires_at);
  if (!expiry) return nullptr;
  cached->expires_at = *expiry;
  return cached;
}

// A process-wide lock per cache file, so one expiring session makes one
// renewal however many clients ask. Entries are never removed (one per
// signed-in identity).
std::shared_ptr<platform::async::Mutex> login_file_lock(const std::filesystem::path& path) {
  // Guards the map alone and is released on return, so it is not held while a caller waits for the
  // returned lock.
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<platform::async::Mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // Indexing inserts a null pointer for a path not seen before; the next line fills it, and later
  // calls with the same path text share that mutex.
  auto& entry = registry[path.string()];
  if (!entry) entry = std::make_shared<platform::async::Mutex>();
  return entry;
}

// The renewal reply: the token reply without "idToken".
struct RenewedLogin {
  SecretString access_key_id;
  SecretString secret_access_key;
  SecretString session_token;
  std::int64_t expires_in = 0;
  SecretString refresh_token;
};

// Returns nothing unless the reply is complete, so the caller never sees a partly filled
// RenewedLogin.
std::optional<RenewedLogin> read_renewal(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  // The returned RenewedLogin is built before this destructor runs, so its secrets are taken from
  // the tree while the texts are still intact.
  struct WipeTree {
    json::Value& value;
    ~WipeTree() { wipe_login_json(value); }
  } wipe{*parsed};
  const json::Object* root = parsed->if_object();
  if (root == nullptr || root->count("accessToken") != 1 || root->count("expiresIn") != 1) return std::nullopt;
  const json::Object* access = root->find("accessToken")->if_object();
  if (access == nullptr) return std::nullopt;
  const std::string* id = login_text(*access, "accessKeyId");
  const std::string* secret = login_text(*access, "secretAccessKey");
  const std::string* session = login_text(*access, "sessionToken");
  const std::string* refresh = login_text(*root, "refreshToken");
  const auto expires_in = root->find("expiresIn")->to_int64();
  // The lifetime must be between one second and one day: 1 and 86,400 are accepted, 0 and 86,401
  // are refused along with a value that is not an integer.
  if (id == nullptr || secret == nullptr || session == nullptr || refresh == nullptr || !expires_in ||
      *expires_in < 1 || *expires_in > 86'400) {
    return std::nullopt;
  }
  return RenewedLogin{SecretString(*id), SecretString(*secret), SecretString(*session), *expires_in,
                      SecretString(*refresh)};
}

// The error member of a refused renewal ("TOKEN_EXPIRED", ...), when the
// reply is an AccessDeniedException.
std::optional<std::string> access_denied_reason(const aws::HttpResponse& reply) {
  // An empty result covers another error type, a body that does not parse, and a missing or
  // non-text "error" member. The caller treats all of these as an ordinary failure, not as a
  // reason to sign in again.
  const auto error = aws::parse_json_error(reply);
  if (!error.is("AccessDeniedException")) return std::nullopt;
  auto parsed = json::parse(reply.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* reason = parsed->find("error");
  if (reason == nullptr || !reason->is_string()) return std::nullopt;
  return reason->as_string();
}

// The cache document with the renewed keys, expiry and refresh token; every
// other member stays as it was, in its place.
void write_renewed_document(std::string& out, const json::Object& root, const RenewedLogin& renewed,
                            std::string_view account_id, std::string_view expires_at) {
  json::Writer w(out);
  w.begin_object();
  // Members are copied in their old order, which keeps clientId and dpopKey for the next renewal.
  // The accessToken object is written anew, taking the account id from the old record because
  // RenewedLogin carries none.
  for (const auto& member : root) {
    if (member.key == "accessToken") {
      w.key("accessToken").begin_object();
      w.member("accessKeyId", renewed.access_key_id.expose())
          .member("secretAccessKey", renewed.secret_access_key.expose())
          .member("sessionToken", renewed.session_token.expose())
          .member("accountId", account_id)
          .member("expiresAt", expires_at)
          .end_object();
    } else if (member.key == "refreshToken") {
      w.member("refreshToken", renewed.refresh_token.expose());
    } else {
      w.key(member.key).value(member.value);
    }
  }
  w.end_object();
}

// The split decides what the caller may do next: sign_in_again ends in that error even if the old
// keys have time left, while failed lets them serve until they expire.
enum class RenewalOutcome { renewed, sign_in_again, failed };

// The credentials are set only with the outcome renewed. The detail explains the other two
// outcomes, and the caller logs and quotes it for failed.
struct Renewal {
  RenewalOutcome outcome = RenewalOutcome::failed;
  std::optional<aws::Credentials> credentials;
  std::string detail;
};

// The cached record is taken by reference and used after the co_await, so the caller must keep it
// alive until the task ends. The caller must also hold the lock for the file, since the refresh
// token is read from the record and its successor is written back here.
platform::async::Task<Renewal> renew_login(std::string profile, std::filesystem::path directory, std::string file_name,
                                           const CachedLogin& cached, std::string region) {
  // A key that cannot be read will not improve on a retry with the same file, hence a new sign-in
  // rather than a plain failure.
  auto scalar_text = ecdsa::private_scalar_from_pem(*cached.dpop_key);
  if (!scalar_text) co_return Renewal{RenewalOutcome::sign_in_again, std::nullopt, "the cached DPoP key is unusable"};
  const SecretString scalar(std::move(*scalar_text));
  // The same text is parsed for the request and signed into the proof, because a DPoP proof is
  // bound to the URL it is sent to.
  const std::string token_url = signin_endpoint(region) + "/v1/token";
  const auto url = aws::parse_url(token_url);
  if (!url) co_return Renewal{RenewalOutcome::failed, std::nullopt, "the sign-in endpoint is not a valid URL"};
  const auto iat =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A new UUID goes into each proof, since DPoP expects every proof to carry its own identifier.
  auto proof = dpop_proof(scalar.expose(), token_url, iat, platform::base::uuid_v4());
  if (!proof) co_return Renewal{RenewalOutcome::failed, std::nullopt, "no DPoP proof could be made"};

  // The lambda keeps the plain body short-lived: token_post copies it into the request, and the
  // guard wipes the local text as the lambda returns.
  aws::HttpRequest request = [&] {
    std::string body;
    const WipeLoginText wipe_body{body};
    json::Writer w(body);
    w.begin_object()
        .member("clientId", *cached.client_id)
        .member("refreshToken", *cached.refresh_token)
        .member("grantType", "refresh_token")
        .end_object();
    return token_request_detail::token_post(*url, *proof, body);
  }();
  // Must know the refresh token before sending, and must outlive the send, which uses it by
  // reference. It is used again below on the decoded error reason.
  aws::SecretScrubber scrubber;
  scrubber.add(*cached.refresh_token);
  auto sending = token_request_detail::send_token_post(std::move(request), scrubber);
  auto reply = co_await std::move(sending);
  if (!reply) co_return Renewal{RenewalOutcome::failed, std::nullopt, "the sign-in service could not be reached"};
  const WipeLoginText wipe_reply{reply->body};
  if (reply->status < 200 || reply->status > 299) {
    // The reply is scrubbed already; the member as decoded may not be.
    auto reason = access_denied_reason(*reply);
    // Scrubbed before it is compared or stored, because the reason can end up in the log and in
    // the error message.
    if (reason) *reason = platform::base::echo_text(scrubber.scrub(*reason));
    // Just these two reasons end the session. With any other, a 403 with reason X yields "the
    // sign-in service answered HTTP 403 (X)", and without a reason the parentheses are left out.
    if (reason && (*reason == "TOKEN_EXPIRED" || *reason == "USER_CREDENTIALS_CHANGED")) {
      co_return Renewal{RenewalOutcome::sign_in_again, std::nullopt, *reason};
    }
    co_return Renewal{RenewalOutcome::failed, std::nullopt,
                      fmt::format("the sign-in service answered HTTP {}{}", reply->status,
                                  reason ? fmt::format(" ({})", *reason) : std::string())};
  }
  auto renewed = read_renewal(reply->body);
  if (!renewed) co_return Renewal{RenewalOutcome::failed, std::nullopt, "the sign-in service sent an invalid reply"};

  // The lifetime counts from the moment the reply is handled, cut to whole seconds so that the
  // expiry is not placed too late. A reply handled at 12:00:00.7 with expiresIn 900 gives
  // 12:15:00.
  const auto now = std::chrono::system_clock::now();
  const platform::base::UtcTime expiry =
      std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(renewed->expires_in);
  const std::string expires_at = platform::base::format_rfc3339(expiry);
  const std::string& account_id = *cached.account_id;

  // The size estimate counts the PEM key twice because JSON writes each of its line breaks as two
  // characters.
  std::string bytes;
  // Reserved up front so the buffer holding keys never moves and leaves a copy behind.
  bytes.reserve(4096 + cached.dpop_key->size() * 2 + renewed->session_token.size() + renewed->refresh_token.size() +
                account_id.size() + 2 * reply->body.size());
  const WipeLoginText wipe_bytes{bytes};
  write_renewed_document(bytes, cached.document.as_object(), *renewed, account_id, expires_at);
  // A failed save is logged and the new credentials are still returned, so the current caller is
  // served either way.
  if (auto saved = cache::atomic_write_file(directory, file_name, bytes); !saved) {
    // The keys are good; only the next renewal may find the old refresh
    // token spent and ask for a new sign-in.
    platform::base::log::warn(kLogTarget, "The renewed AWS Login session of profile {} could not be saved: {}", profile,
                              saved.error().message);
  }
  co_return Renewal{
      RenewalOutcome::renewed,
      aws::Credentials(std::string(renewed->access_key_id.expose()), std::string(renewed->secret_access_key.expose()),
                       std::string(renewed->session_token.expose()),
                       std::chrono::time_point_cast<std::chrono::system_clock::duration>(expiry),
                       std::string(kLoginProviderName)),
      {}};
}

}  // namespace login_provider_detail

// Reads the file first without the lock, so callers with fresh keys do not wait for one another;
// only stale keys lead to the lock and a second read.
platform::async::Task<platform::aws::CredentialsResult> login_credentials(
    std::string profile, std::string login_session, std::string region,
    std::optional<std::filesystem::path> cache_directory) {
  namespace detail = login_provider_detail;
  auto directory = cache::directory(cache_directory);
  // An empty folder would mean the working directory: never read keys there.
  if (!directory || directory->empty()) co_return detail::sign_in_again(profile);
  const std::string name = cache::file_name(login_session);
  const std::filesystem::path path = *directory / name;

  auto cached = detail::read_cached_login(path);
  if (!cached) co_return detail::sign_in_again(profile);
  if (cached->fresh(std::chrono::system_clock::now())) co_return cached->credentials();

  // Declared before the guard so that the mutex outlives it. The guard is held to the end of the
  // coroutine, through the request and the write of the new file.
  const auto lock = detail::login_file_lock(path);
  auto guard = co_await lock->lock();
  // Another renewal may have finished while this one waited.
  cached = detail::read_cached_login(path);
  if (!cached) co_return detail::sign_in_again(profile);
  // Reads the clock again, as the wait for the lock may have lasted as long as another caller's
  // whole request.
  if (cached->fresh(std::chrono::system_clock::now())) co_return cached->credentials();

  auto renewal = co_await detail::renew_login(profile, *directory, name, *cached, region);
  switch (renewal.outcome) {
    case detail::RenewalOutcome::renewed:
      co_return std::move(*renewal.credentials);
    case detail::RenewalOutcome::sign_in_again:
      co_return detail::sign_in_again(profile);
    case detail::RenewalOutcome::failed:
      break;
  }
  // Each call made between the start of the renewal margin and the expiry tries to renew again, so
  // this warning can repeat while the old keys are still being served.
  platform::base::log::warn(detail::kLogTarget, "The AWS Login session of profile {} was not renewed: {}", profile,
                            renewal.detail);
  // Keys that have not expired yet still serve until they do.
  if (std::chrono::system_clock::now() < cached->expires_at) co_return cached->credentials();
  co_return detail::provider_failure(
      platform::aws::ProviderFailureKind::provider_error,
      fmt::format("The AWS Login session of profile {} could not be renewed: {}.", profile, renewal.detail));
}

LoginCredentialsProvider::LoginCredentialsProvider(std::string profile, std::string login_session, std::string region)
    : profile_(std::move(profile)), login_session_(std::move(login_session)), region_(std::move(region)) {}

// Keeps no credentials in the object: each call reads the cache file anew and so picks up a new
// sign-in. The strings are passed by value, so the task does not refer back to this provider.
platform::async::Task<platform::aws::CredentialsResult> LoginCredentialsProvider::provide_credentials() {
  return login_credentials(profile_, login_session_, region_);
}

// Shows the profile but not the login session or region. The doubled braces are fmt's escape for
// single ones, so profile dev prints as LoginCredentialsProvider { profile: "dev" }.
std::string LoginCredentialsProvider::debug_text() const {
  return fmt::format("LoginCredentialsProvider {{ profile: \"{}\" }}", profile_);
}

}  // namespace corvabel::aws_auth::login
