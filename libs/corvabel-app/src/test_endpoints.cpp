/*
 * Reads a table of names and base addresses from an environment variable and answers look-ups by
 * name, accepting loopback hosts only. load_test_endpoints() checks the whole table before it
 * stores it in the process-wide one; test_endpoint() reads that under the same mutex and finds
 * nothing until a load has succeeded.
 */
#include "corvabel/app/test_endpoints.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <platform/json/parser.hpp>

namespace corvabel::app {
namespace test_endpoints_detail {

struct LoadedTable {
  std::mutex mutex;
  // Empty until the first successful load; std::less<> lets find() take a string_view without
  // building a string.
  std::optional<std::map<std::string, std::string, std::less<>>> entries;
};

LoadedTable& loaded_table() {
  static LoadedTable table;
  return table;
}

}  // namespace test_endpoints_detail

bool is_loopback_base_address(std::string_view address) noexcept {
  std::string_view rest;
  if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else {
    return false;
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // In "localhost@other" the host is "other", so an address with a user part is refused.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 host contains colons itself: "[::1]:8080" splits
  // into "[::1]" and ":8080".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    // `port` still has its colon, so a bare ":" is too short, and text right after "]" fails as
    // well.
    if (port.size() < 2 || port[0] != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::expected<void, std::string> load_test_endpoints() {
  const std::string variable(kTestEndpointsVariable);
  std::map<std::string, std::string, std::less<>> entries;
  if (const char* table = std::getenv(variable.c_str())) {
    auto parsed = platform::json::parse(table);
    if (!parsed || !parsed->is_object()) {
      return std::unexpected(variable + " must be a JSON object of names and base addresses");
    }
    for (const auto& member : parsed->as_object()) {
      // One bad entry rejects the whole table, and the one loaded before stays in force.
      if (!member.value.is_string() || !is_loopback_base_address(member.value.as_string())) {
        return std::unexpected(variable + ": the address of \"" + member.key +
                               "\" must be http or https on 127.0.0.1, localhost or [::1]");
      }
      entries[member.key] = member.value.as_string();
    }
  }
  auto& loaded = test_endpoints_detail::loaded_table();
  std::lock_guard guard(loaded.mutex);
  loaded.entries = std::move(entries);
  return {};
}

std::optional<std::string> test_endpoint(std::string_view name) {
  auto& loaded = test_endpoints_detail::loaded_table();
  std::lock_guard guard(loaded.mutex);
  if (!loaded.entries) return std::nullopt;
  const auto found = loaded.entries->find(name);
  if (found == loaded.entries->end()) return std::nullopt;
  // A copy, so it stays valid after the lock is released and the table replaced.
  return found->second;
}

}  // namespace corvabel::app
