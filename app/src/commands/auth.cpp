/*
 * Signs AWS profiles in through SSO or MFA and tells the front end whether their credentials work.
 * SSO runs in two steps: the start command registers a client and a device authorization and
 * returns their values, and the poll or complete command brings them back to trade for a token,
 * which goes into the token file. The MFA command trades a one-time code for session credentials
 * and files them in the MFA cache. The checks read those stores, renew an SSO token where needed
 * and try a real AWS call. Requests built here pass through recorded_call into the ledger.
 */
#include "corvabel_lib/commands/auth.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_auth/mfa_cache.hpp>
#include <corvabel/aws_auth/profile_credentials_provider.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_auth/sso.hpp>
#include <corvabel/aws_tracing/credential_payloads.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"

namespace corvabel_lib::commands::auth {
namespace auth_detail {

namespace aws = platform::aws;
namespace json = platform::json;
namespace log = platform::base::log;
namespace ledger = service::aws_call_ledger;
namespace sso = corvabel::aws_auth::sso;
namespace tracing = corvabel::aws_tracing;
using corvabel::aws_auth::AwsProfile;
using ipc::CommandReply;
using platform::async::Task;
using platform::base::SecretString;
using platform::base::UtcTime;

constexpr std::string_view kLogTarget = "corvabel_lib::commands::auth";
// 9999-12-31T23:59:59Z and 0000-01-01T00:00:00Z: the texts have four-digit years.
constexpr std::int64_t kLastSupportedSecond = 253402300799;
constexpr std::int64_t kFirstSupportedSecond = -62167219200;

// Writes a count of seconds since 1970 as UTC text, for example 86399 as 1970-01-01T23:59:59Z. It
// makes no range check of its own: registration_expires_at and rfc3339_utc_from_aws_time test
// their bounds before they call it, because a year past 9999 would take five digits.
std::string format_unix_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // Rounding down, not towards zero, keeps the time of day positive before 1970: -1 falls on day
  // -1, 1969-12-31, and leaves 86399 seconds, which is 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

UtcTime utc_now() { return std::chrono::system_clock::now(); }

// An id the caller gave is kept as it is, even an empty one, since only its absence is tested.
// Commands that make several AWS calls take the id once and pass it to each, so the ledger can tie
// the calls together.
std::string new_flow_id(std::optional<std::string> given) {
  return given ? std::move(*given) : "aws-flow-" + platform::base::uuid_v4();
}

// One AWS call, announced to the ledger before and closed after; a dropped
// task closes it as cancelled.
template <class T, class Summary>
Task<std::expected<T, aws::CallFailure>> recorded_call(host::AppHandle app, ledger::AwsCallContext context,
                                                       tracing::AwsErrorContext error_context,
                                                       Task<std::expected<T, aws::CallFailure>> call, Summary summary) {
  auto run = ledger::start_aws_call(app, std::move(context));
  // When the ledger refuses the entry, the guard holds nothing and take() gives nothing later: the
  // AWS call still runs and its reply still reaches the caller, only unrecorded.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto reply = co_await std::move(call);
  // Taking the entry out disarms the guard, so from here the call is closed by its own outcome and
  // not as cancelled.
  if (auto started = guard.take()) {
    if (reply) {
      // Only what the summary function picks out of the reply is recorded. Summaries must
      // therefore leave out tokens, secrets and keys; those in use here give flags, counts and
      // lifetimes.
      json::Value result = summary(*reply);
      (void)ledger::finish_aws_call(app, std::move(*started), std::move(result));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started), tracing::map_aws_sdk_error(error_context, reply.error()));
    }
  }
  co_return reply;
}

json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.add(std::string(key), value);
  return json::Value(std::move(o));
}

// Describes a call for map_aws_sdk_error, while call_context describes the same call for the
// ledger. The operation, service, profile and region given to both must agree, or the ledger would
// file a failure under another name than its call.
tracing::AwsErrorContext error_context(std::string operation, tracing::AwsService service, std::string profile,
                                       std::optional<std::string> region, std::optional<std::string> resource) {
  tracing::AwsErrorContext c;
  c.operation = std::move(operation);
  c.service = service;
  c.profile = std::move(profile);
  c.region = std::move(region);
  c.resource = std::move(resource);
  return c;
}

ledger::AwsCallContext call_context(std::string operation, tracing::AwsService service, const std::string& profile,
                                    std::optional<std::string> region, std::optional<std::string> resource,
                                    std::optional<std::string> flow_id, std::optional<std::string> tab_id) {
  return ledger::AwsCallContext(std::move(operation), service)
      .with_flow_id(std::move(flow_id))
      .with_tab_id(std::move(tab_id))
      .with_profile(profile)
      .with_region(std::move(region))
      .with_resource(std::move(resource));
}

// Does nothing when no hub is registered. An SSO sign-in passes true for all_profiles, since one
// token can serve many profiles; an MFA sign-in passes false and publishes each profile whose
// cache entry may have changed.
void publish_change(const host::AppHandle& app, std::string profile, bool all_profiles) {
  if (auto hub = host::credentials_change_hub(app)) {
    hub->publish(credentials::ProfileCredentialsChanged{std::move(profile), all_profiles});
  }
}

// ---- SSO -------------------------------------------------------------------

std::expected<AwsProfile, sso::SsoError> load_sso_config(std::string_view profile) {
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) return std::unexpected(sso::SsoError{sso::SsoErrorKind::config, manager.error().text()});
  // The root is the profile the credentials come from, which may be another than the one named, so
  // the SSO settings are read from it. Both look-ups report their failure as a config error, which
  // gives callers one error type.
  auto root = manager->creds_root(profile);
  if (!root) return std::unexpected(sso::SsoError{sso::SsoErrorKind::config, root.error().text()});
  return std::move(*root);
}

// What an SSO command works with: profile is the name the caller gave, used in log lines, ledger
// entries and change events, while root holds the settings used. The coroutines take this struct
// by value and hand out pointers to its manager, so it must stay in their frame until the tasks
// using those pointers have ended.
struct SsoArgs {
  std::string profile;
  AwsProfile root;
  sso::SsoLoginManager manager;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
};

// The prologue every SSO sign-in command shares: arguments, profile, clients.
std::expected<SsoArgs, std::string> sso_prologue(const ipc::CommandCall& call) {
  auto name = call.required<std::string>("profileName");
  if (!name) return std::unexpected(name.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) return std::unexpected(flow_id.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) return std::unexpected(tab_id.error());
  auto root = load_sso_config(*name);
  if (!root) return std::unexpected(root.error().message());
  auto manager = sso::SsoLoginManager::from_profile(*root);
  if (!manager) return std::unexpected(manager.error().message());
  return SsoArgs{*name, std::move(*root), std::move(*manager), std::move(*flow_id), std::move(*tab_id)};
}

json::Value create_token_summary(const aws::sso_oidc::CreateTokenResponse& r) {
  return object_of({{"expiresIn", json::Value(static_cast<std::int64_t>(r.expires_in))},
                    {"hasRefreshToken", json::Value(r.refresh_token.has_value())}});
}

Task<CommandReply> start_sso_login_with_manager(host::AppHandle app, SsoArgs args) {
  // Moves the id out of args, so later steps must use this local and not args.flow_id. Both calls
  // below carry it.
  const std::string flow_id = new_flow_id(std::move(args.flow_id));
  const auto region = args.root.sso_region;

  aws::sso_oidc::RegisterClientRequest register_request;
  register_request.client_name = "corvabel-app";
  register_request.client_type = "public";
  // The account scope is asked for only when the profile names an SSO session; in that form the
  // service can issue a refresh token. The later is_refreshable checks are given the same
  // condition.
  if (args.root.sso_session_name) register_request.scopes = std::vector<std::string>{"sso:account:access"};
  auto register_context = call_context("RegisterClient", tracing::AwsService::sso_oidc, args.profile, region,
                                       args.profile, flow_id, args.tab_id)
                              .with_request_summary(object_of({{"clientName", json::Value("corvabel-app")}}));
  auto register_call = args.manager.oidc().register_client(std::move(register_request));
  auto registered = co_await recorded_call(
      app, std::move(register_context),
      error_context("RegisterClient", tracing::AwsService::sso_oidc, args.profile, region, args.profile),
      std::move(register_call), [](const aws::sso_oidc::RegisterClientResponse& r) {
        return object_of({{"hasClientId", json::Value(r.client_id.has_value())},
                          {"hasClientSecret", json::Value(r.client_secret.has_value())}});
      });
  // A reply without an id or a secret is recorded as a finished call but still fails the command,
  // because the next request needs both.
  if (!registered) co_return CommandReply::failure(registered.error().display_text());
  if (!registered->client_id) co_return CommandReply::failure(std::string("No client ID"));
  if (!registered->client_secret) co_return CommandReply::failure(std::string("No client secret"));
  auto registration_end = registration_expires_at(registered->client_secret_expires_at);

  aws::sso_oidc::StartDeviceAuthorizationRequest device_request;
  device_request.client_id = *registered->client_id;
  device_request.client_secret = *registered->client_secret;
  device_request.start_url = args.manager.start_url();
  auto device_context = call_context("StartDeviceAuthorization", tracing::AwsService::sso_oidc, args.profile, region,
                                     args.profile, flow_id, args.tab_id)
                            .with_request_summary(object_of(
                                {{"hasClientId", json::Value(true)}, {"hasClientSecret", json::Value(true)}}));
  auto device_call = args.manager.oidc().start_device_authorization(std::move(device_request));
  auto device = co_await recorded_call(
      app, std::move(device_context),
      error_context("StartDeviceAuthorization", tracing::AwsService::sso_oidc, args.profile, region, args.profile),
      std::move(device_call), [](const aws::sso_oidc::StartDeviceAuthorizationResponse&) {
        return object_of({{"deviceAuthorizationStarted", json::Value(true)}});
      });
  if (!device) co_return CommandReply::failure(device.error().display_text());
  if (!device->verification_uri_complete) co_return CommandReply::failure(std::string("No verification URI"));
  if (!device->device_code) co_return CommandReply::failure(std::string("No device code"));

  // The client secret and device code go to the front end by design: it
  // hands them back to finish the sign-in, and nothing here keeps them.
  tracing::StartSsoLoginResponse reply;
  reply.client_id = *registered->client_id;
  reply.client_secret = std::string(registered->client_secret->expose());
  reply.verification_uri = *device->verification_uri_complete;
  reply.device_code = *device->device_code;
  reply.user_code = device->user_code;
  // The lifetime counts from the local clock after the reply has arrived: at 12:00:00 with 600
  // seconds the text ends in 12:10:00Z, and a lifetime of zero leaves it empty.
  reply.expires_at = device_authorization_expires_at(utc_now(), device->expires_in);
  reply.registration_expires_at = std::move(registration_end);
  co_return CommandReply::success(reply);
}

struct DeviceGrant {
  std::string client_id;
  SecretString client_secret;
  std::string device_code;
  std::optional<std::string> registration_expires_at;
};

// The outcome of one device-code token request.
struct SignedIn {
  sso::SsoSession session;
};
// Exactly one member is set on every path of exchange_sso_device_code: signed_in after the token
// was saved, failure when CreateToken itself failed, message when another step did. Callers test
// message, then signed_in, and then read failure without a test, so a new path must keep to this.
struct ExchangeOutcome {
  std::optional<SignedIn> signed_in{};
  std::optional<tracing::AwsError> failure{};
  std::optional<std::string> message{};
};

Task<ExchangeOutcome> exchange_sso_device_code(host::AppHandle app, SsoArgs args, DeviceGrant grant) {
  const auto region = args.root.sso_region;
  std::optional<UtcTime> registration_end;
  if (grant.registration_expires_at) {
    // Parsed before the token request: a malformed time ends the exchange while the device code is
    // still unspent.
    auto parsed = platform::base::parse_rfc3339(*grant.registration_expires_at);
    if (!parsed) co_return ExchangeOutcome{.message = "Invalid registrationExpiresAt"};
    registration_end = *parsed;
  }
  const std::string flow_id = new_flow_id(std::move(args.flow_id));
  aws::sso_oidc::CreateTokenRequest request;
  request.client_id = grant.client_id;
  request.client_secret = grant.client_secret;
  request.grant_type = "urn:ietf:params:oauth:grant-type:device_code";
  request.device_code = grant.device_code;
  auto errors = error_context("CreateToken", tracing::AwsService::sso_oidc, args.profile, region, args.profile);
  auto context = call_context("CreateToken", tracing::AwsService::sso_oidc, args.profile, region, args.profile, flow_id,
                              args.tab_id)
                     .with_request_summary(object_of({{"grantType", json::Value("device_code")}}));
  auto token_call = args.manager.oidc().create_token(std::move(request));
  auto reply = co_await recorded_call(app, std::move(context), errors, std::move(token_call), &create_token_summary);
  // A user who has not yet approved also ends up here, since the service answers a pending
  // authorization with an error. Such a poll therefore stands in the ledger as a failed call, and
  // poll_status_of sorts it out later.
  if (!reply) co_return ExchangeOutcome{.failure = tracing::map_aws_sdk_error(errors, reply.error())};
  // Kept although the manager cannot be built without a region.
  if (!region) co_return ExchangeOutcome{.message = "Configuration error: missing sso_region"};
  // The session gets the client id, its secret and the registration end beside the tokens, because
  // a later renewal has to name the same client again.
  auto session = sso::session_from_create_token_output(args.manager.start_url(), region, grant.client_id,
                                                       grant.client_secret, registration_end, *reply, utc_now());
  if (!session) co_return ExchangeOutcome{.message = session.error().message()};
  auto file = sso::TokenFile::for_profile(args.root);
  if (!file) co_return ExchangeOutcome{.message = file.error().message()};
  {
    // The lock covers only the write and is released at the end of this block, before the change
    // is published, so a listener can take it and read the new token. If the write fails, the
    // command reports that and no change is published.
    auto locked = co_await file->lock();
    if (auto written = locked.write(*session); !written) {
      co_return ExchangeOutcome{.message = written.error().message()};
    }
  }
  publish_change(app, args.profile, true);
  co_return ExchangeOutcome{.signed_in = SignedIn{std::move(*session)}};
}

std::expected<DeviceGrant, std::string> device_grant_args(const ipc::CommandCall& call) {
  auto client_id = call.required<std::string>("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  auto client_secret = call.required<std::string>("clientSecret");
  if (!client_secret) return std::unexpected(client_secret.error());
  auto device_code = call.required<std::string>("deviceCode");
  if (!device_code) return std::unexpected(device_code.error());
  auto registration = call.optional<std::string>("registrationExpiresAt");
  if (!registration) return std::unexpected(registration.error());
  return DeviceGrant{std::move(*client_id), SecretString(std::move(*client_secret)), std::move(*device_code),
                     std::move(*registration)};
}

// Sorts a failed token request by its error code. Pending and slow_down tell the front end to go
// on polling, the latter less often; denied and expired end this authorization; an error with
// another code, or none, is failed.
tracing::SsoLoginPollStatus poll_status_of(const tracing::AwsError& error) {
  const auto& code = error.aws_error_code;
  if (code == "AuthorizationPendingException") return tracing::SsoLoginPollStatus::pending;
  if (code == "SlowDownException") return tracing::SsoLoginPollStatus::slow_down;
  if (code == "AccessDeniedException") return tracing::SsoLoginPollStatus::denied;
  if (code == "ExpiredTokenException") return tracing::SsoLoginPollStatus::expired;
  return tracing::SsoLoginPollStatus::failed;
}

tracing::SsoSessionStatus bare_status(tracing::SsoSessionOutcome outcome) {
  tracing::SsoSessionStatus s;
  s.outcome = outcome;
  return s;
}

// Collects the pages into one list: 250 accounts in full pages arrive as 100, 100 and 50. The
// manager is only pointed to and must outlive the task. A failed page discards the accounts
// gathered so far, so the caller sees a complete list or an error.
Task<std::expected<std::vector<tracing::AccountInfo>, aws::CallFailure>> list_all_accounts(
    const sso::SsoLoginManager* manager, SecretString token) {
  std::vector<tracing::AccountInfo> all;
  std::optional<std::string> next;
  do {
    aws::sso::ListAccountsRequest request;
    request.access_token = token;
    request.max_results = 100;
    request.next_token = next;
    auto page_call = manager->sso().list_accounts(std::move(request));
    auto page = co_await std::move(page_call);
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto accounts = sso::accounts_from_list_accounts_output(*page);
    all.insert(all.end(), accounts.begin(), accounts.end());
    next = page->next_token;
  } while (next && !next->empty());
  co_return all;
}

// Wraps the renewal's token request so that it lands in the ledger. The returned function keeps
// its own copies of the texts and may run more than once, with one ledger entry a time; the
// manager is only pointed to and must live until the renewal has ended.
sso::CreateTokenCall recorded_create_token(host::AppHandle app, const sso::SsoLoginManager* manager,
                                           std::string profile, std::optional<std::string> region, std::string flow_id,
                                           std::optional<std::string> tab_id) {
  return [app, manager, profile, region, flow_id, tab_id](aws::sso_oidc::CreateTokenRequest request) {
    auto context = call_context("CreateToken", tracing::AwsService::sso_oidc, profile, region, profile, flow_id, tab_id)
                       .with_request_summary(object_of({{"grantType", json::Value("refresh_token")}}));
    return recorded_call(app, std::move(context),
                         error_context("CreateToken", tracing::AwsService::sso_oidc, profile, region, profile),
                         manager->oidc().create_token(std::move(request)), &create_token_summary);
  };
}

// Works from the stored session to a verdict: use, renew or give up on the token, then prove it
// with ListAccounts. Problems become an outcome in the status, not an error, and the caller sends
// it as a successful reply.
Task<tracing::SsoSessionStatus> check_sso_session_with_manager(host::AppHandle app, SsoArgs args,
                                                               sso::SsoSession read) {
  const std::string flow_id = new_flow_id(std::move(args.flow_id));
  const bool has_session_name = args.root.sso_session_name.has_value();
  const auto region = args.root.sso_region;
  // One reading of the clock serves both the refreshable test and the action, so a token that runs
  // out between them cannot be judged two ways.
  const UtcTime now = utc_now();
  const bool refreshable = sso::is_refreshable(has_session_name, read, now);

  tracing::SsoSessionStatus status;
  status.token_expires_at = rfc3339_utc(read.expires_at);
  sso::SsoSession use = read;
  // Two cases leave the token file alone: expired ends here without an AWS call, and use goes
  // straight to ListAccounts. Both refresh cases share one path.
  switch (read.action(refreshable, now)) {
    case corvabel::aws_auth::sso_cache::SsoTokenAction::expired:
      status.outcome = tracing::SsoSessionOutcome::sign_in_required;
      co_return status;
    case corvabel::aws_auth::sso_cache::SsoTokenAction::use:
      break;
    case corvabel::aws_auth::sso_cache::SsoTokenAction::refresh:
    case corvabel::aws_auth::sso_cache::SsoTokenAction::refresh_expired: {
      auto file = sso::TokenFile::for_profile(args.root);
      if (!file) {
        log::warn(kLogTarget, "Could not open the SSO token file for profile {}: {}", args.profile,
                  file.error().message());
        status.outcome = tracing::SsoSessionOutcome::unavailable;
        status.renewable = refreshable;
        co_return status;
      }
      const std::string profile = args.profile;
      // The function points at args.manager, which lives in this coroutine's frame; the renewal is
      // awaited below, before the coroutine can return.
      auto call = recorded_create_token(app, &args.manager, profile, region, flow_id, args.tab_id);
      auto warn = [profile](sso::RenewWarningKind kind, const std::string& detail) {
        switch (kind) {
          case sso::RenewWarningKind::read_failed:
            log::warn(kLogTarget, "Could not read the SSO token file for profile {}: {}", profile, detail);
            break;
          case sso::RenewWarningKind::no_token:
            log::warn(kLogTarget, "The renewal for profile {} gave no token: {}", profile, detail);
            break;
          case sso::RenewWarningKind::save_failed:
            log::warn(kLogTarget, "Could not save the renewed SSO token for profile {}: {}", profile, detail);
            break;
        }
      };
      // The renewal answers in one of three forms. Sign-in required and unavailable return from
      // here, each with the mapped AWS failure if there was one, and only the third hands over a
      // session to go on with. A further form would need its own branch, because the std::get
      // below throws on a mismatch.
      auto renewal = co_await sso::renew_token(*file, has_session_name, std::move(call), std::move(warn));
      auto errors = error_context("CreateToken", tracing::AwsService::sso_oidc, profile, region, profile);
      if (auto* required = std::get_if<sso::RenewSignInRequired>(&renewal)) {
        status.outcome = tracing::SsoSessionOutcome::sign_in_required;
        if (required->failure) status.failure = tracing::map_aws_sdk_error(errors, *required->failure);
        co_return status;
      }
      if (auto* unavailable = std::get_if<sso::RenewUnavailable>(&renewal)) {
        status.outcome = tracing::SsoSessionOutcome::unavailable;
        status.renewable = refreshable;
        if (unavailable->failure) status.failure = tracing::map_aws_sdk_error(errors, *unavailable->failure);
        co_return status;
      }
      use = std::move(std::get<sso::RenewUse>(renewal).session);
      break;
    }
  }

  // Worked out again with a fresh clock, because the renewal may have replaced the session and
  // taken time.
  status.renewable = sso::is_refreshable(has_session_name, use, utc_now());
  status.token_expires_at = rfc3339_utc(use.expires_at);
  auto errors = error_context("ListAccounts", tracing::AwsService::sso, args.profile, region, args.profile);
  auto context =
      call_context("ListAccounts", tracing::AwsService::sso, args.profile, region, args.profile, flow_id, args.tab_id);
  // All pages are fetched by one task, so the ledger shows a single ListAccounts entry however
  // many requests it took.
  auto listing = list_all_accounts(&args.manager, use.access_token);
  auto accounts = co_await recorded_call(
      app, std::move(context), errors, std::move(listing), [](const std::vector<tracing::AccountInfo>& list) {
        return object_of(
            {{"valid", json::Value(true)}, {"accountCount", json::Value(static_cast<std::int64_t>(list.size()))}});
      });
  if (accounts) {
    status.is_valid = true;
    status.outcome = tracing::SsoSessionOutcome::usable;
    status.accounts = std::move(*accounts);
    co_return status;
  }
  auto failure = tracing::map_aws_sdk_error(errors, accounts.error());
  // Only a refused token asks for a new sign-in. Another failure, such as a lost connection, says
  // nothing about the token, so it becomes unavailable and keeps the expiry and renewable set
  // above.
  status.outcome = failure.aws_error_code == "UnauthorizedException" ? tracing::SsoSessionOutcome::sign_in_required
                                                                     : tracing::SsoSessionOutcome::unavailable;
  status.failure = std::move(failure);
  co_return status;
}

// ---- Other profiles and MFA ------------------------------------------------

std::optional<std::string> expiry_text(const aws::Credentials& credentials) {
  if (!credentials.expiry()) return std::nullopt;
  return rfc3339_utc_from_system_time(*credentials.expiry());
}

tracing::NonSsoStatus failed_status(std::optional<std::string> mfa_serial, std::string error) {
  tracing::NonSsoStatus s;
  s.mfa_serial = std::move(mfa_serial);
  s.error = std::move(error);
  return s;
}

// Works on its own lower-cased copy, so the case of the message does not matter; the words are
// also found inside longer codes, such as AccessDenied in AccessDeniedException.
bool names_mfa_or_access(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return message.find("mfa") != std::string::npos || message.find("multi-factor") != std::string::npos ||
         message.find("accessdenied") != std::string::npos;
}

// Files STS session credentials in the MFA session cache; failures are ignored
// (later calls of the profile then meet an MFA cache miss).
void cache_sts_credentials(const std::string& profile, const aws::sts::TemporaryCredentials& temporary) {
  auto cache = corvabel::aws_auth::MfaCache::create();
  if (!cache) return;
  const auto& c = temporary.credentials;
  // Without an expiry the entry is filed as ending now. With one, the fraction is cut downwards,
  // 12:00:59.9 to 12:00:59, so the cache does not claim more time than STS gave.
  UtcTime expiration = std::chrono::floor<std::chrono::seconds>(utc_now());
  if (c.expiry()) expiration = std::chrono::floor<std::chrono::seconds>(UtcTime(*c.expiry()));
  (void)cache->store(profile, c.access_key_id(), c.secret_access_key(), c.session_token().value_or(""), expiration);
}

Task<tracing::NonSsoStatus> check_auth_status_for_app(host::AppHandle app, std::string profile,
                                                      std::optional<std::string> flow_id,
                                                      std::optional<std::string> tab_id,
                                                      std::optional<std::string> mfa_serial) {
  auto config = co_await corvabel::aws_auth::config_with_mfa_cache(profile, std::nullopt);
  std::optional<std::string> expires_at;
  // The credentials are resolved once, so their expiry is the one the call used.
  if (config.credentials) {
    // A failure here is left alone: the original provider stays in place, and the STS call below
    // then meets the problem and reports it as an AWS failure.
    auto provided_call = config.credentials->provide_credentials();
    auto provided = co_await std::move(provided_call);
    if (provided) {
      // Read before the next line moves the credentials into the fixed provider.
      expires_at = expiry_text(*provided);
      config.credentials = std::make_shared<aws::StaticCredentialsProvider>(std::move(*provided));
    }
  }
  aws::sts::StsClient sts(config);
  auto errors = error_context("GetCallerIdentity", tracing::AwsService::sts, profile, std::nullopt, std::nullopt);
  auto context = ledger::AwsCallContext("GetCallerIdentity", tracing::AwsService::sts)
                     .with_profile(profile)
                     .with_resource(profile)
                     .with_flow_id_or_generated(std::move(flow_id))
                     .with_tab_id(std::move(tab_id));
  // GetCallerIdentity needs no IAM permission, so it tests the credentials themselves and not what
  // they may do.
  auto identity_call = sts.get_caller_identity();
  auto identity = co_await recorded_call(app, std::move(context), errors, std::move(identity_call),
                                         [](const aws::sts::GetCallerIdentityResponse&) {
                                           return object_of({{"valid", json::Value(true)}});
                                         });
  tracing::NonSsoStatus status;
  status.mfa_serial = mfa_serial;
  if (identity) {
    status.is_valid = true;
    status.expires_at = std::move(expires_at);
    status.identity = tracing::CallerIdentity{identity->user_id, identity->account, identity->arn};
    co_return status;
  }
  auto failure = tracing::map_aws_sdk_error(errors, identity.error());
  // With an MFA serial, a message that speaks of MFA or AccessDenied becomes the fixed text
  // mfa_required; without one, the same message is passed on as it is. The full failure goes into
  // the status either way.
  status.error = mfa_serial && names_mfa_or_access(failure.message) ? std::string("mfa_required") : failure.message;
  status.failure = std::move(failure);
  co_return status;
}

json::Value has_credentials_summary(bool has) { return object_of({{"hasCredentials", json::Value(has)}}); }

// Gets a session for the root profile with the one-time code, then, if the named profile assumes a
// role, uses that session to get the role's credentials. root.mfa_serial must be set, as it is
// read here without a test; complete_mfa_login checks it first.
Task<tracing::NonSsoStatus> complete_mfa_login_for_app(host::AppHandle app, std::string profile, AwsProfile root,
                                                       AwsProfile own, std::string token_code, std::string flow_id,
                                                       std::optional<std::string> tab_id) {
  const std::string serial = *root.mfa_serial;
  // Loaded without the MFA cache: GetSessionToken has to be signed with long-term keys, and a
  // cached session from an earlier sign-in would be refused.
  aws::sts::StsClient base_sts(corvabel::aws_auth::load_shared_config(root.name, std::nullopt));
  aws::sts::GetSessionTokenRequest session_request;
  session_request.serial_number = serial;
  session_request.token_code = token_code;
  session_request.duration_seconds = 43200;
  auto session_context = ledger::AwsCallContext("GetSessionToken", tracing::AwsService::sts)
                             .with_profile(profile)
                             .with_resource(root.name)
                             .with_flow_id(flow_id)
                             .with_tab_id(tab_id)
                             .with_request_summary(object_of({{"hasTokenCode", json::Value(true)}}));
  auto session_call = base_sts.get_session_token(std::move(session_request));
  auto session = co_await recorded_call(
      app, std::move(session_context),
      error_context("GetSessionToken", tracing::AwsService::sts, profile, std::nullopt, root.name),
      std::move(session_call),
      [](const aws::sts::GetSessionTokenResponse& r) { return has_credentials_summary(r.credentials.has_value()); });
  if (!session) co_return failed_status(serial, session.error().display_text());

  std::optional<std::string> expires_at;
  if (session->credentials) {
    // Filed under the root's name before the role step, which loads the root's configuration
    // through this cache and so can sign with the new session.
    cache_sts_credentials(root.name, *session->credentials);
    expires_at = expiry_text(session->credentials->credentials);
  }

  // A role is assumed only when the named profile differs from the root and has a role_arn;
  // otherwise the root session is the final result.
  if (profile != root.name && own.role_arn) {
    auto config = co_await corvabel::aws_auth::config_with_mfa_cache(root.name, std::nullopt);
    aws::sts::StsClient role_sts(config);
    aws::sts::AssumeRoleRequest role_request;
    role_request.role_arn = *own.role_arn;
    // "{profile}_session", made acceptable to STS where the name is not.
    role_request.role_session_name = corvabel::aws_auth::role_session_name_for(profile + "_session");
    auto role_context = ledger::AwsCallContext("AssumeRole", tracing::AwsService::sts)
                            .with_profile(profile)
                            .with_resource(*own.role_arn)
                            .with_flow_id(flow_id)
                            .with_tab_id(tab_id)
                            .with_request_summary(object_of({{"roleArn", json::Value(*own.role_arn)}}));
    auto role_call = role_sts.assume_role(std::move(role_request));
    auto role = co_await recorded_call(
        app, std::move(role_context),
        error_context("AssumeRole", tracing::AwsService::sts, profile, std::nullopt, *own.role_arn),
        std::move(role_call),
        [](const aws::sts::AssumeRoleResponse& r) { return has_credentials_summary(r.credentials.has_value()); });
    if (!role) co_return failed_status(serial, "AssumeRole failed: " + role.error().display_text());
    if (role->credentials) {
      cache_sts_credentials(profile, *role->credentials);
      // The role's expiry replaces the session's, since the profile works with the role's
      // credentials. The role request sets no duration, so STS applies its default of one hour,
      // where the session asked for 43200 seconds, twelve hours.
      expires_at = expiry_text(role->credentials->credentials);
    }
  }

  // Sent after the cache step, so listeners look there for the new credentials. The root is
  // published too when it is another profile, because its entry may have changed as well; the test
  // avoids a second event for the same name.
  publish_change(app, profile, false);
  if (root.name != profile) publish_change(app, root.name, false);
  tracing::NonSsoStatus status;
  status.is_valid = true;
  status.mfa_serial = serial;
  status.expires_at = std::move(expires_at);
  co_return status;
}

}  // namespace auth_detail

using namespace auth_detail;

std::string rfc3339_utc(UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::none);
}

std::optional<std::string> registration_expires_at(std::int64_t unix_seconds) {
  // Zero or less stands for no known end and gives nothing, as does a time past year 9999: 1
  // becomes 1970-01-01T00:00:01Z, while 253402300800 comes back empty.
  if (unix_seconds <= 0 || unix_seconds > kLastSupportedSecond) return std::nullopt;
  return format_unix_seconds(unix_seconds);
}

std::optional<std::string> rfc3339_utc_from_aws_time(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kFirstSupportedSecond || seconds > kLastSupportedSecond) return std::nullopt;
  // Nearly two seconds' worth of nanoseconds is let through, because a leap second can be written
  // as second 59 with 1,000,000,000 or more. The nanoseconds only decide validity and do not show
  // in the text.
  if (nanos >= 2'000'000'000u) return std::nullopt;
  // The added 60 brings negative remainders into 0 to 59: -1 % 60 is -1 and becomes 59, the last
  // second of 1969. With 1,500,000,000 nanoseconds, second 59 passes and second 60 is rejected.
  const bool last_second_of_minute = ((seconds % 60) + 60) % 60 == 59;
  if (nanos >= 1'000'000'000u && !last_second_of_minute) return std::nullopt;
  return format_unix_seconds(seconds);
}

std::string rfc3339_utc_from_system_time(std::chrono::system_clock::time_point time) {
  return format_unix_seconds(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

std::optional<std::string> device_authorization_expires_at(UtcTime now, std::int32_t seconds) {
  if (seconds <= 0) return std::nullopt;
  return format_unix_seconds(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + seconds);
}

Task<CommandReply> start_sso_login(ipc::CommandCall call) {
  auto args = sso_prologue(call);
  if (!args) co_return CommandReply::failure(args.error());
  co_return co_await start_sso_login_with_manager(call.app(), std::move(*args));
}

// Makes one token request per call and leaves the repeating to the front end. A failed CreateToken
// call is a successful reply with a status and the error, while other problems fail the command.
Task<CommandReply> poll_sso_login(ipc::CommandCall call) {
  auto grant = device_grant_args(call);
  if (!grant) co_return CommandReply::failure(grant.error());
  auto args = sso_prologue(call);
  if (!args) co_return CommandReply::failure(args.error());
  auto outcome = co_await exchange_sso_device_code(call.app(), std::move(*args), std::move(*grant));
  if (outcome.message) co_return CommandReply::failure(*outcome.message);
  tracing::PollSsoLoginResponse reply;
  if (outcome.signed_in) {
    reply.status = tracing::SsoLoginPollStatus::signed_in;
  } else {
    reply.status = poll_status_of(*outcome.failure);
    reply.error = std::move(outcome.failure);
  }
  co_return CommandReply::success(reply);
}

// Runs the same exchange as poll_sso_login, but a failed token request fails the command here,
// even one that is only pending.
Task<CommandReply> complete_sso_login(ipc::CommandCall call) {
  auto grant = device_grant_args(call);
  if (!grant) co_return CommandReply::failure(grant.error());
  auto args = sso_prologue(call);
  if (!args) co_return CommandReply::failure(args.error());
  const bool has_session_name = args->root.sso_session_name.has_value();
  auto outcome = co_await exchange_sso_device_code(call.app(), std::move(*args), std::move(*grant));
  if (outcome.message) co_return CommandReply::failure(*outcome.message);
  if (!outcome.signed_in) co_return CommandReply::failure(outcome.failure->message);
  const auto& session = outcome.signed_in->session;
  tracing::CompleteSsoLoginResponse reply;
  reply.token_expires_at = rfc3339_utc(session.expires_at);
  reply.renewable = sso::is_refreshable(has_session_name, session, utc_now());
  co_return CommandReply::success(reply);
}

// Reads its arguments itself and not through sso_prologue: what the stored token alone can answer
// is settled before a login manager is built.
Task<CommandReply> check_sso_session(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) co_return CommandReply::failure(flow_id.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  auto root = load_sso_config(*name);
  if (!root) co_return CommandReply::failure(root.error().message());
  if (!root->sso_start_url) co_return CommandReply::success(bare_status(tracing::SsoSessionOutcome::sign_in_required));
  auto file = sso::TokenFile::for_profile(*root);
  // A failed open and a failed read end up in the same value, so one branch below logs either and
  // answers unavailable.
  std::expected<std::optional<sso::SsoSession>, sso::SsoError> read =
      file ? std::expected<std::optional<sso::SsoSession>, sso::SsoError>() : std::unexpected(file.error());
  if (file) read = co_await file->read();
  if (!read) {
    log::warn(kLogTarget, "Could not read the SSO token file for profile {}: {}", *name, read.error().message());
    co_return CommandReply::success(bare_status(tracing::SsoSessionOutcome::unavailable));
  }
  if (!*read) co_return CommandReply::success(bare_status(tracing::SsoSessionOutcome::sign_in_required));
  auto manager = sso::SsoLoginManager::from_profile(*root);
  if (!manager) co_return CommandReply::failure(manager.error().message());
  SsoArgs args{*name, std::move(*root), std::move(*manager), std::move(*flow_id), std::move(*tab_id)};
  auto status = co_await check_sso_session_with_manager(call.app(), std::move(args), std::move(**read));
  co_return CommandReply::success(status);
}

Task<CommandReply> check_auth_status(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) co_return CommandReply::failure(flow_id.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  auto endpoint = service::aws_profile_service::profile_endpoint_snapshot(call.app(), *name);
  if (!endpoint) co_return CommandReply::failure(endpoint.error());
  if (corvabel::aws_auth::is_local_endpoint(*endpoint)) {
    tracing::NonSsoStatus local;
    local.is_valid = true;
    co_return CommandReply::success(local);
  }
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) co_return CommandReply::failure(manager.error().text());
  // Looked up only for its error: a profile that cannot be found is reported with this text,
  // before its root is resolved.
  if (auto own = manager->get_profile(*name); !own) co_return CommandReply::failure(own.error().text());
  auto root = manager->creds_root(*name);
  if (!root) co_return CommandReply::failure(root.error().text());
  auto status =
      co_await check_auth_status_for_app(call.app(), *name, std::move(*flow_id), std::move(*tab_id), root->mfa_serial);
  co_return CommandReply::success(status);
}

Task<CommandReply> complete_mfa_login(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto token_code = call.required<std::string>("tokenCode");
  if (!token_code) co_return CommandReply::failure(token_code.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) co_return CommandReply::failure(flow_id.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  const std::string flow = new_flow_id(std::move(*flow_id));
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) co_return CommandReply::failure(manager.error().text());
  auto root = manager->creds_root(*name);
  if (!root) co_return CommandReply::failure(root.error().text());
  auto own = manager->get_profile(*name);
  if (!own) co_return CommandReply::failure(own.error().text());
  // complete_mfa_login_for_app reads the serial without a test, so a profile without one must stop
  // here. The answer is a successful reply holding an error text.
  if (!root->mfa_serial) {
    co_return CommandReply::success(failed_status(std::nullopt, "Profile has no mfa_serial configured"));
  }
  auto status = co_await complete_mfa_login_for_app(call.app(), *name, std::move(*root), std::move(*own),
                                                    std::move(*token_code), flow, std::move(*tab_id));
  co_return CommandReply::success(status);
}

}  // namespace corvabel_lib::commands::auth
