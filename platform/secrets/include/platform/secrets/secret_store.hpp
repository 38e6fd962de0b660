#pragma once

// Where values the user marks as secret are kept: the desktop's Secret
// Service (the user's keyring), or, where none answers, a private file of the
// application. Callers hold a `SecretStore` and never know which one it is,
// except to tell the user where values saved now are kept (`place`).
//
// A secret is named by its attributes (a small map of texts). Every call may
// block for a bounded time (a D-Bus round trip to a keyring that may not
// answer): call it from a worker thread, never from the window's thread nor
// the thread that answers commands.

#include <cstddef>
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

// Why a call failed, as far as the caller has to tell them apart.
enum class SecretFailure {
  failed,                 // anything else (an unreadable private file, a refused value)
  locked,                 // the keyring is locked: unlocking it (its own prompt) lets the call work
  not_answering,          // a Secret Service is there but did not answer in time, or the store is closing
  no_service,             // no Secret Service can be reached in this session at all
  no_default_collection,  // the Secret Service has no default keyring to save into
};

struct SecretError {
  std::string message;
  SecretFailure failure = SecretFailure::failed;
};

// Why a secret cannot be read, as the end of a sentence for the user:
// "the keyring is locked", "the keyring is not available", or the error's
// own message.
[[nodiscard]] std::string unreadable_reason(const SecretError& error);

template <class T>
using SecretResult = std::expected<T, SecretError>;

// The most a secret's value may hold: far beyond any real token, key or
// password (a long session token is a few kilobytes, a PEM private key a
// few more), and small enough that reading a store of them stays quick. A
// larger value is refused, and no store ever keeps one.
inline constexpr std::size_t kMaxSecretValueBytes = 64 * 1024;

// A secret to store.
struct NewSecret {
  Attributes attributes;
  std::string label;  // what a keyring manager shows the user for it
  base::SecretString value;
};

// One secret as a read of many found it: its value; none when the store
// knows it holds none any more (it was removed); an error when it holds one
// that cannot be read (a locked keyring).
struct FoundSecret {
  Attributes attributes;
  SecretResult<std::optional<base::SecretString>> value;
};

// What a read of many secrets gives: those it found, and, when part of the
// store could not be read at all, why: a secret not among `found` may then
// be there, unread.
struct SecretsRead {
  std::vector<FoundSecret> found;
  std::optional<SecretError> unread;
};

// Changes made as one call, bounded as a whole, in this order: each
// removal (of exactly the secret it names: every attribute equal, nothing
// more), each store, and the sweep: every secret whose attributes include
// all of `sweep` removed, except those named by `kept` or stored here. A
// sweep never has an empty match.
struct SecretBatch {
  std::vector<Attributes> removals;
  std::vector<NewSecret> stores;
  std::optional<Attributes> sweep;
  std::vector<Attributes> kept;
};

// How far a batch got: its first `removed` removals and first `stored`
// stores are made, and the sweep when `swept`; `error` says why it
// stopped short of the rest (none when it made everything).
struct BatchOutcome {
  std::size_t removed = 0;
  std::size_t stored = 0;
  bool swept = false;
  std::optional<SecretError> error;
};

enum class StoreKind {
  secret_service,  // the desktop's keyring
  private_file,    // a 0600 file in the application's private data folder
  memory,          // the process only (tests)
};

// Where values saved now are kept, for telling the user.
enum class StorePlace {
  keyring,                // the keyring, which answers and is unlocked
  keyring_locked,         // the keyring, which is locked: values can be neither read nor saved until it is unlocked
  keyring_not_answering,  // the keyring does not answer: values saved meanwhile go to the private file
  no_default_keyring,     // the Secret Service has no default keyring: values go to the private file
  private_file,           // no Secret Service in this session: the private file
  memory,                 // the process only (tests)
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  [[nodiscard]] virtual StoreKind kind() const = 0;

  // Where values saved now are kept. May ask the keyring (bounded, like
  // every call).
  [[nodiscard]] virtual StorePlace place() = 0;

  // Asks the user, through the Secret Service's own prompt, to make the
  // keyring usable (unlock it), without waiting for the answer: a later call
  // finds it unlocked. Nothing for stores without a lock.
  virtual void request_unlock() {}

  // Ends the calls in flight at once (they fail as `not_answering`) and
  // refuses later ones, so that nothing waits on the store any more (the
  // application is quitting). Nothing for stores that never wait.
  virtual void close() {}

  // The value of the secret whose attributes are exactly `attributes`, or
  // none when there is no such secret.
  [[nodiscard]] virtual SecretResult<std::optional<base::SecretString>> lookup(const Attributes& attributes) = 0;

  // Creates the secret named by `attributes`, or replaces its value.
  // `label` is what a keyring manager shows the user for it.
  [[nodiscard]] virtual SecretResult<void> store(const Attributes& attributes, std::string_view label,
                                                 std::string_view value) = 0;

  // Removes every secret whose attributes include all of `match`.
  [[nodiscard]] virtual SecretResult<void> remove(const Attributes& match) = 0;

  // Removes every secret whose attributes include all of `match`, except
  // those named exactly by one of `kept`.
  [[nodiscard]] virtual SecretResult<void> remove_all_but(const Attributes& match, const std::vector<Attributes>& kept);

  // The attributes of every secret whose attributes include all of `match`.
  [[nodiscard]] virtual SecretResult<std::vector<Attributes>> search(const Attributes& match) = 0;

  // Every secret whose attributes include all of `match`, with its value,
  // read at once (one bounded call where the store waits on a keyring).
  [[nodiscard]] virtual SecretResult<SecretsRead> read_all(const Attributes& match);

  // Makes `batch` (one bounded call where the store waits on a keyring);
  // it stops at the first change that fails.
  [[nodiscard]] virtual BatchOutcome apply(const SecretBatch& batch);
};

// The batch's values over kMaxSecretValueBytes refused: the error naming
// the first, or none.
[[nodiscard]] std::optional<SecretError> oversized_value(const SecretBatch& batch);

// Where values go after a keyring call failed with `error`.
[[nodiscard]] StorePlace place_after(const SecretError& error);

// True when `attributes` holds every entry of `match`.
[[nodiscard]] bool attributes_match(const Attributes& attributes, const Attributes& match);

}  // namespace platform::secrets
