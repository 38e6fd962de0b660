#pragma once

// What the page may learn of the system ("plugin:os|..."): the kind of
// system and machine, the kernel release and the user's language. Nothing
// that names the user or the machine.

#include <optional>
#include <string>
#include <string_view>

namespace platform::webview {

// "x86_64", "aarch64", "arm", "x86", "riscv64", ... from the machine name
// uname reports ("amd64" and "i686" are read as their family's name).
[[nodiscard]] std::string normalize_arch(std::string_view machine);

// A POSIX locale name ("en_US.UTF-8", "de_DE@euro") as a BCP 47 tag
// ("en-US", "de-DE"); nothing for "C", "POSIX" or an empty name.
[[nodiscard]] std::optional<std::string> bcp47_from_posix_locale(std::string_view name);

// The user's locale from LC_ALL, LC_MESSAGES, then LANG.
[[nodiscard]] std::optional<std::string> current_locale();

// The JSON answer of "plugin:os|<command>", or nothing when there is no
// such command.
[[nodiscard]] std::optional<std::string> os_command_reply(std::string_view command);

}  // namespace platform::webview
