#pragma once

// Where values the user marks as secret are kept: the desktop's Secret
// Service (the user's keyring), or, where none answers, a private file of the
// application. Callers hold a `SecretStore` and never know which one it is,
// except to tell the user (`kind`).
//
// A secret is named by its attributes (a small map of texts). Every call may
// block (a D-Bus round trip, a keyring unlock prompt): call it from a worker
// thread, never from the window's thread.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/base/secret_string.hpp>

namespace platform::secrets {

using Attributes = std::map<std::string, std::string, std::less<>>;

struct SecretError {
  std::string message;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

enum class StoreKind {
  secret_service,  // the desktop's keyring
  private_file,    // a 0600 file in the application's private data folder
  memory,          // the process only (tests)
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  [[nodiscard]] virtual StoreKind kind() const = 0;

  // The value of the secret whose attributes are exactly `attributes`, or
  // none when there is no such secret.
  [[nodiscard]] virtual SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) = 0;

  // Creates the secret named by `attributes`, or replaces its value.
  // `label` is what a keyring manager shows the user for it.
  [[nodiscard]] virtual SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                                 std::string_view value) = 0;

  // Removes every secret whose attributes include all of `match`.
  [[nodiscard]] virtual SecretResult<void> remove(const Attributes& match) = 0;

  // The attributes of every secret whose attributes include all of `match`.
  [[nodiscard]] virtual SecretResult<std::vector<Attributes>> search(const Attributes& match) = 0;
};

// True when `attributes` holds every entry of `match`.
[[nodiscard]] bool attributes_match(const Attributes& attributes, const Attributes& match);

}  // namespace platform::secrets
