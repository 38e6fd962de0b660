/*
 * Merges the AWS config and credentials files into one table per profile name and turns the tables
 * into profile records. Listings and lookups alike go through load_merged, so each call reads the
 * files afresh. load_profiles then builds the records, gives each the auth kind of the profile its
 * source_profile chain ends at, and sorts them; get_profile and creds_root search that list. A
 * file that does not exist counts as empty, while one that cannot be read or parsed fails the
 * whole call.
 */
#include "corvabel/aws_auth/aws_profile_manager.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <platform/base/file.hpp>
#include <platform/base/utf.hpp>

#include "corvabel/aws_auth/local_endpoint.hpp"

namespace corvabel::aws_auth {
namespace {

struct IniFile {
  IniDocument doc;
  std::string text;
};

// Absent (or metadata unreadable): nothing. Present but unreadable or
// malformed: a parse error naming the position only, as the files hold
// secret keys.
std::expected<std::optional<IniFile>, ProfileError> load_ini_if_present(const std::filesystem::path& path) {
  struct stat st {};
  // An empty path counts as no file, so AWS_CONFIG_FILE set to an empty value switches that file
  // off rather than bringing back the default under the home directory.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = platform::base::read_file(path);
  if (!text) return std::unexpected(ProfileError{ProfileErrorKind::parse, "the file could not be read", {}});
  auto doc = parse_ini(*text);
  if (!doc) return std::unexpected(ProfileError{ProfileErrorKind::parse, doc.error().text(), {}});
  return IniFile{std::move(*doc), std::move(*text)};
}

std::optional<std::string> get(const ProfileSettings& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

AwsProfile make_profile(const std::string& name, const ProfileSettings& table, const IniDocument* config) {
  AwsProfile p;
  p.name = name;
  p.sso_session_name = get(table, "sso_session");
  p.region = get(table, "region");
  p.role_arn = get(table, "role_arn");
  p.source_profile = get(table, "source_profile");
  p.mfa_serial = get(table, "mfa_serial");
  p.login_session = get(table, "login_session");
  p.endpoint_url = normalize_endpoint_url(get(table, "endpoint_url"));
  auto start_url = get(table, "sso_start_url");
  auto sso_region = get(table, "sso_region");
  // The profile's own keys win and the session fills only the gaps: with sso_region in the profile
  // and both keys in the section, only the start URL is taken from the section.
  if ((!start_url || !sso_region) && p.sso_session_name && config != nullptr) {
    if (const IniSection* session = config->first_section("sso-session " + *p.sso_session_name)) {
      if (!start_url) {
        if (const std::string* v = session->first_value("sso_start_url")) start_url = *v;
      }
      if (!sso_region) {
        if (const std::string* v = session->first_value("sso_region")) sso_region = *v;
      }
    }
  }
  // SSO needs both values. With just one of them, the type and the SSO fields below keep their
  // defaults.
  if (start_url && sso_region) {
    p.profile_type = AwsProfileType::sso;
    p.sso_start_url = std::move(start_url);
    p.sso_region = std::move(sso_region);
    p.sso_account_id = get(table, "sso_account_id");
    p.sso_role_name = get(table, "sso_role_name");
  }
  return p;
}

void assign_auth_kinds(std::vector<AwsProfile>& profiles) {
  std::map<std::string_view, const AwsProfile*> index;
  // The views and pointers refer into `profiles`, so the vector must not grow, shrink or be
  // reordered before this function is done with them.
  for (const auto& p : profiles) index.emplace(p.name, &p);
  std::vector<AuthKind> kinds;
  kinds.reserve(profiles.size());
  for (const auto& p : profiles) {
    // A local endpoint settles the kind before the chain is walked, even for a profile with SSO or
    // MFA settings.
    if (is_local_endpoint(p.endpoint_url)) {
      kinds.push_back(AuthKind::local);
      continue;
    }
    const AwsProfile* current = &p;
    std::set<std::string_view> visited{p.name};
    while (current->source_profile) {
      const auto it = index.find(*current->source_profile);
      // A missing source or a loop ends the walk quietly at the last profile reached, so one bad
      // chain does not spoil the listing; creds_root reports both as errors. With a → b → a, the
      // walk from a stops at b and takes b's kind.
      if (it == index.end() || !visited.insert(it->second->name).second) break;
      current = it->second;
    }
    kinds.push_back(auth_kind_of_root(*current));
  }
  for (std::size_t i = 0; i < profiles.size(); ++i) profiles[i].auth_kind = kinds[i];
}

// Full Unicode lower-casing (root locale), so "Élan" sorts beside "élan";
// text ICU cannot convert (not UTF-8) is compared as it is.
std::string unicode_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  // The first pass only measures: with no buffer ICU reports an overflow and still gives the
  // length, so that one status is not a failure here.
  u_strFromUTF8(nullptr, 0, &length16, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(s);
  std::u16string utf16(static_cast<std::size_t>(length16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), length16, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can grow the text (at most three units per unit).
  std::u16string lower(utf16.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                            static_cast<int32_t>(utf16.size()), "", &status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

std::string ProfileError::text() const {
  switch (kind) {
    case ProfileErrorKind::read:
      return fmt::format("Failed to read AWS config: {}", detail);
    case ProfileErrorKind::parse:
      return fmt::format("Failed to parse AWS config: {}", detail);
    case ProfileErrorKind::not_found:
      return fmt::format("Profile {} not found", platform::base::echo_text(detail));
    case ProfileErrorKind::invalid_profile:
      return fmt::format("Invalid profile {}: {}", platform::base::echo_text(detail), reason);
  }
  return detail;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into `buffer`, hence the copy into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::expected<AwsProfileManager, ProfileError> AwsProfileManager::create() {
  const auto home = home_directory();
  if (!home) return std::unexpected(ProfileError{ProfileErrorKind::read, "Home directory not found", {}});
  const char* config = std::getenv("AWS_CONFIG_FILE");
  const char* credentials = std::getenv("AWS_SHARED_CREDENTIALS_FILE");
  return AwsProfileManager(
      config != nullptr ? std::filesystem::path(config) : *home / ".aws" / "config",
      credentials != nullptr ? std::filesystem::path(credentials) : *home / ".aws" / "credentials");
}

AwsProfileManager::AwsProfileManager(std::filesystem::path config_path, std::filesystem::path credentials_path)
    : config_path_(std::move(config_path)), credentials_path_(std::move(credentials_path)) {}

std::expected<AwsProfileManager::Loaded, ProfileError> AwsProfileManager::load_merged() const {
  auto config = load_ini_if_present(config_path_);
  if (!config) return std::unexpected(config.error());
  auto credentials = load_ini_if_present(credentials_path_);
  if (!credentials) return std::unexpected(credentials.error());
  Loaded loaded;
  if (*config) {
    for (const IniSection& section : (*config)->doc.sections) {
      if (!section.name) continue;
      std::string name;
      if (*section.name == "default") {
        name = "default";
      } else if (section.name->size() >= 8 && section.name->starts_with("profile ")) {
        // The prefix is eight characters with its blank: "profile dev" becomes "dev". Other config
        // sections, such as "sso-session corp", are not profiles and are skipped.
        name = section.name->substr(8);
      } else {
        continue;
      }
      ProfileSettings table;
      for (const auto& [k, v] : section.pairs) table.insert_or_assign(k, v);
      // A config section repeated under the same name replaces the earlier table as a whole; a key
      // repeated within one section keeps its last value.
      loaded.profiles.insert_or_assign(std::move(name), std::move(table));
    }
    loaded.config_text = std::move((*config)->text);
    loaded.config = std::move((*config)->doc);
  }
  if (*credentials) {
    for (const IniSection& section : (*credentials)->doc.sections) {
      if (!section.name) continue;
      // Credentials section names are taken as they stand, with no prefix removed. The keys go
      // into the table the config file may have made: an equal key is overwritten and the others
      // stay, so a region from one file and keys from the other end up together.
      ProfileSettings& table = loaded.profiles[*section.name];
      for (const auto& [k, v] : section.pairs) table.insert_or_assign(k, v);
    }
  }
  return loaded;
}

std::expected<std::vector<AwsProfile>, ProfileError> AwsProfileManager::load_profiles() const {
  auto loaded = load_merged();
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<AwsProfile> profiles;
  profiles.reserve(loaded->profiles.size());
  const IniDocument* config = loaded->config ? &*loaded->config : nullptr;
  for (const auto& [name, table] : loaded->profiles) profiles.push_back(make_profile(name, table, config));
  assign_auth_kinds(profiles);
  // Ties in lower case are settled by the raw bytes, so "Dev" comes before "dev" and the order is
  // the same on each call.
  std::stable_sort(profiles.begin(), profiles.end(), [](const AwsProfile& a, const AwsProfile& b) {
    const std::string la = unicode_lower(a.name);
    const std::string lb = unicode_lower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return profiles;
}

std::expected<std::vector<AppAwsProfile>, ProfileError> AwsProfileManager::get_profiles() const {
  auto loaded = load_merged();
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<AppAwsProfile> out;
  out.reserve(loaded->profiles.size());
  for (const auto& [name, table] : loaded->profiles) {
    // Judged by the presence of a key alone: a profile that names an sso_session counts as "sso"
    // here even when that section is missing, whereas make_profile requires a start URL and a
    // region.
    const bool sso = table.contains("sso_start_url") || table.contains("sso_session");
    out.push_back(AppAwsProfile{name, normalize_endpoint_url(get(table, "endpoint_url")), sso ? "sso" : "standard"});
  }
  return out;
}

std::expected<AwsProfile, ProfileError> AwsProfileManager::get_profile(std::string_view name) const {
  auto profiles = load_profiles();
  if (!profiles) return std::unexpected(profiles.error());
  for (auto& p : *profiles) {
    if (p.name == name) return std::move(p);
  }
  return std::unexpected(ProfileError{ProfileErrorKind::not_found, std::string(name), {}});
}

std::expected<AwsProfile, ProfileError> AwsProfileManager::creds_root(std::string_view name) const {
  // One read of the files for the whole walk, not one per hop.
  auto profiles = load_profiles();
  if (!profiles) return std::unexpected(profiles.error());
  const auto find = [&](std::string_view wanted) -> std::expected<AwsProfile, ProfileError> {
    for (const auto& p : *profiles) {
      if (p.name == wanted) return p;
    }
    return std::unexpected(ProfileError{ProfileErrorKind::not_found, std::string(wanted), {}});
  };
  std::set<std::string> visited;
  auto current = find(name);
  while (current && current->source_profile) {
    // Marks each profile before leaving it. For a → b → a the third insert fails and the error
    // names a; without this check the walk would never end.
    if (!visited.insert(current->name).second) {
      return std::unexpected(
          ProfileError{ProfileErrorKind::invalid_profile, current->name, "source_profile cycle detected"});
    }
    // A missing source ends the loop with a not_found error that names the missing profile, not
    // the one asked for.
    current = find(*current->source_profile);
  }
  return current;
}

}  // namespace corvabel::aws_auth
