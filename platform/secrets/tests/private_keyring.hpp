/*
 * Runs the session script through the shell, reads the name=value file it leaves behind, and talks
 * to the bus named there over a D-Bus connection of its own. The constructor reports nothing
 * itself, so a caller checks started() before anything else. The D-Bus requests go through one
 * helper that connects on first use and gives null for any failure, which the public methods turn
 * into false. The destructor stops the session and deletes its folder.
 */
#pragma once

// A Secret Service of one test's own (scripts/secret-service-session in a
// temporary folder), which the test may lock, stop and set up as a user
// would, without touching the keyring other tests share.

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace secrets_test {

// What scripts/secret-service-session wrote into `state`/session.env, by name;
// empty when it wrote nothing.
inline std::map<std::string, std::string> session_values(const std::filesystem::path& state) {
  std::map<std::string, std::string> values;
  std::ifstream env(state / "session.env");
  for (std::string line; std::getline(env, line);) {
    const auto eq = line.find('=');
    // Split at the first '=' only, since a bus address holds more of them: "A=unix:path=/tmp/b"
    // gives "A" and "unix:path=/tmp/b". Lines without '=' are passed over.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class PrivateKeyring {
 public:
  enum class Setup { login_keyring, no_default_keyring };

  explicit PrivateKeyring(Setup setup = Setup::login_keyring) {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string pattern =
        (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "corvabel-keyring-XXXXXX").string();
    // mkdtemp writes the chosen name into the pattern itself. On failure state_ stays empty, which
    // tells the destructor there is nothing to stop or delete.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // Set before the script runs, so that a start that fails halfway is still stopped and its
    // folder removed.
    state_ = pattern;
    const std::string option = setup == Setup::no_default_keyring ? " --no-default-keyring" : "";
    if (std::system((script() + " start " + state_.string() + option + " >/dev/null 2>&1").c_str()) != 0) return;
    values_ = session_values(state_);
  }
  // A copy would stop the same session and release the same connection twice.
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  ~PrivateKeyring() {
    if (bus_ != nullptr) g_object_unref(bus_);
    if (state_.empty()) return;
    (void)std::system((script() + " stop " + state_.string() + " >/dev/null 2>&1").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }

  [[nodiscard]] bool started() const { return values_.contains("DBUS_SESSION_BUS_ADDRESS"); }
  [[nodiscard]] std::string value(const std::string& key) const {
    auto found = values_.find(key);
    return found != values_.end() ? found->second : std::string();
  }
  [[nodiscard]] std::string address() const { return value("DBUS_SESSION_BUS_ADDRESS"); }
  // atoi gives 0 for an absent entry, and kill takes 0 as the caller's own process group, so the
  // two signals below belong after a check of started().
  [[nodiscard]] pid_t daemon() const { return static_cast<pid_t>(std::atoi(value("KEYRING_PID").c_str())); }

  // The daemon stops answering, and answers again.
  bool pause_daemon() const { return ::kill(daemon(), SIGSTOP) == 0; }
  bool resume_daemon() const { return ::kill(daemon(), SIGCONT) == 0; }

  bool lock() {
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new_parsed("(@ao [%o],)", kLogin));
    // True means only that the service replied; what the reply lists is not looked at.
    return done(reply);
  }

  // As the user would in the service's own prompt, with the session's password.
  bool unlock() {
    // password() runs first and opens its session on the same connection, to which the session
    // belongs.
    return done(call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", kLogin, password())));
  }

  // Sets up the default keyring, as the user would where the service
  // offers to create it.
  bool create_default_keyring() {
    GVariant* made =
        call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword",
             g_variant_new_parsed("({'org.freedesktop.Secret.Collection.Label': <'Login'>}, %@(oayays))", password()));
    if (made == nullptr) return false;
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    // "&o" only borrows the path from the reply, so it is copied before the reply is released.
    const std::string collection = path != nullptr ? path : "";
    g_variant_unref(made);
    return done(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                     g_variant_new("(so)", "default", collection.c_str())));
  }

 private:
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
  static constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  static std::string script() { return std::string(CORVABEL_SOURCE_DIR) + "/scripts/secret-service-session"; }

  static bool done(GVariant* reply) {
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Takes over the floating `arguments` whether or not the call is made, and returns a reply the
  // caller must release, or null.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments) {
    if (bus_ == nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    if (bus_ == nullptr) {
      // Without a bus nothing consumes the floating arguments, so they are sunk and freed here.
      g_variant_unref(g_variant_ref_sink(arguments));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return reply;
  }

  // The password as a plain-session secret of this connection.
  GVariant* password() {
    // A valid object path even when no session opens; GVariant accepts no empty string as one.
    std::string session = "/";
    if (GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
      const gchar* path = nullptr;
      g_variant_get(opened, "(v&o)", nullptr, &path);
      if (path != nullptr) session = path;
      g_variant_unref(opened);
    }
    const std::string secret = value("SECRET_SERVICE_PASSWORD");
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    // The parameters field, empty because a plain session encrypts nothing.
    GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    return g_variant_new("(o@ay@ays)", session.c_str(), none, bytes, "text/plain");
  }

  std::filesystem::path state_;
  std::map<std::string, std::string> values_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace secrets_test
