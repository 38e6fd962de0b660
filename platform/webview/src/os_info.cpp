// The answers of the OS information plug-in commands.

#include <platform/webview/os_info.hpp>

#include <sys/utsname.h>

#include <cstdlib>

#include <platform/webview/invocation.hpp>

namespace platform::webview {

std::string normalize_arch(std::string_view machine) {
  if (machine == "amd64" || machine == "x86_64") return "x86_64";
  if (machine == "arm64" || machine == "aarch64") return "aarch64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86")
    return "x86";
  if (machine.starts_with("arm")) return "arm";
  return std::string(machine);
}

std::optional<std::string> bcp47_from_posix_locale(std::string_view name) {
  const auto cut = name.find_first_of(".@");
  std::string_view base = name.substr(0, cut);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : base) {
    if (c == '_') {
      tag.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      tag.push_back(c);
    } else {
      return std::nullopt;  // not a locale name: tell nothing rather than echo it
    }
  }
  return tag;
}

std::optional<std::string> current_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return bcp47_from_posix_locale(value);
  }
  return std::nullopt;
}

std::optional<std::string> os_command_reply(std::string_view command) {
  if (command == "platform" || command == "os_type") return json_quote("linux");
  if (command == "family") return json_quote("unix");
  if (command == "exe_extension") return json_quote("");
  if (command == "arch" || command == "version") {
    utsname info{};
    if (::uname(&info) != 0) return json_quote(command == "arch" ? "unknown" : "");
    return json_quote(command == "arch" ? normalize_arch(info.machine) : std::string(info.release));
  }
  if (command == "locale") {
    const auto locale = current_locale();
    return locale ? json_quote(*locale) : std::string("null");
  }
  return std::nullopt;
}

}  // namespace platform::webview
