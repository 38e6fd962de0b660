#include "platform/secrets/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <platform/base/file.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace platform::secrets {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

struct StoredSecret {
  Attributes attributes;
  std::string label;
  std::string value;
};

json::ReadResult from_json(const json::Value& value, StoredSecret& out) {
  return json::Record("StoredSecret")
      .required("attributes", out.attributes)
      .required("label", out.label)
      .required("value", out.value)
      .read(value);
}

void to_json(json::Writer& writer, const StoredSecret& secret) {
  writer.begin_object()
      .member("attributes", secret.attributes)
      .member("label", secret.label)
      .member("value", secret.value)
      .end_object();
}

using Removal = FileSecretStore::Removal;

}  // namespace

// Found by argument-dependent lookup, so in the namespace of Removal.
json::ReadResult from_json(const json::Value& value, FileSecretStore::Removal& out);
void to_json(json::Writer& writer, const FileSecretStore::Removal& removal);

json::ReadResult from_json(const json::Value& value, FileSecretStore::Removal& out) {
  return json::Record("Removal").required("match", out.match).defaulted("kept", out.kept).read(value);
}

void to_json(json::Writer& writer, const FileSecretStore::Removal& removal) {
  writer.begin_object().member("match", removal.match).member("kept", removal.kept).end_object();
}

namespace {

struct SecretFile {
  std::uint32_t version = 1;
  std::vector<StoredSecret> secrets;
  bool keyring_used = false;
  std::vector<Removal> removals;
};

json::ReadResult from_json(const json::Value& value, SecretFile& out) {
  return json::Record("SecretFile")
      .required("version", out.version)
      .defaulted("secrets", out.secrets)
      .defaulted("keyringUsed", out.keyring_used)
      .defaulted("removals", out.removals)
      .read(value);
}

void to_json(json::Writer& writer, const SecretFile& file) {
  writer.begin_object().member("version", file.version).member("secrets", file.secrets);
  if (file.keyring_used) writer.member("keyringUsed", true);
  if (!file.removals.empty()) writer.member("removals", file.removals);
  writer.end_object();
}

SecretError failure(std::string_view what, const fs::path& path, int error) {
  return SecretError{std::string(what) + " " + path.string() + ": " + std::strerror(error)};
}

// Holds the advisory lock of the store while it lives. Readers share it;
// a change holds it alone from its read to its write.
class FileLock {
 public:
  static SecretResult<FileLock> take(const fs::path& file, bool exclusive) {
    if (auto made = base::create_private_directories(file.parent_path()); !made) {
      return std::unexpected(SecretError{made.error().message});
    }
    const fs::path lock_path = file.string() + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(failure("cannot open", lock_path, errno));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure("cannot lock", lock_path, error));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The file's secrets; none when it does not exist yet.
SecretResult<SecretFile> read_secrets(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return SecretFile{};
  auto text = base::read_file(file);
  if (!text) return std::unexpected(SecretError{text.error().message});
  auto read = json::read_text<SecretFile>(*text);
  // Its content is never echoed: the message names the place only.
  if (!read)
    return std::unexpected(
        SecretError{"the secret file " + file.string() + " is unreadable: " + read.error().to_string()});
  if (read->version != 1) {
    return std::unexpected(SecretError{"the secret file " + file.string() + " has an unknown version"});
  }
  return std::move(*read);
}

SecretResult<void> write_secrets(const fs::path& file, const SecretFile& secrets) {
  auto written = base::write_file_atomic(file, json::to_json_text(secrets), 0600);
  if (!written) return std::unexpected(SecretError{written.error().message});
  return {};
}

// The file's secrets, read under the shared lock.
SecretResult<SecretFile> read_shared(const fs::path& file) {
  auto lock = FileLock::take(file, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return read_secrets(file);
}

// The file's secrets changed by `change` under the exclusive lock; written
// back when `change` says so.
template <class Change>
SecretResult<void> change_secrets(const fs::path& file, Change change) {
  auto lock = FileLock::take(file, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto secrets = read_secrets(file);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  if (!change(*secrets)) return {};
  return write_secrets(file, *secrets);
}

}  // namespace

SecretResult<std::optional<base::SecretString>> FileSecretStore::lookup(const Attributes& attributes) {
  auto secrets = read_shared(file_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  for (StoredSecret& secret : secrets->secrets) {
    if (secret.attributes == attributes) return std::optional<base::SecretString>(std::move(secret.value));
  }
  return std::optional<base::SecretString>();
}

SecretResult<void> FileSecretStore::store(const Attributes& attributes, std::string_view label,
                                          std::string_view value) {
  return change_secrets(file_, [&](SecretFile& secrets) {
    for (StoredSecret& secret : secrets.secrets) {
      if (secret.attributes != attributes) continue;
      if (secret.value == value && secret.label == label) return false;
      secret.label = std::string(label);
      secret.value = std::string(value);
      return true;
    }
    secrets.secrets.push_back({attributes, std::string(label), std::string(value)});
    return true;
  });
}

SecretResult<void> FileSecretStore::remove(const Attributes& match) {
  return change_secrets(file_, [&](SecretFile& secrets) {
    return std::erase_if(secrets.secrets,
                         [&](const StoredSecret& secret) { return attributes_match(secret.attributes, match); }) > 0;
  });
}

SecretResult<void> FileSecretStore::remove_if_unchanged(const Attributes& attributes, std::string_view value) {
  return change_secrets(file_, [&](SecretFile& secrets) {
    return std::erase_if(secrets.secrets, [&](const StoredSecret& secret) {
             return secret.attributes == attributes && secret.value == value;
           }) > 0;
  });
}

bool FileSecretStore::Removal::covers(const Attributes& attributes) const {
  return attributes_match(attributes, match) && std::ranges::find(kept, attributes) == kept.end();
}

SecretResult<void> FileSecretStore::remember_removal(const Removal& removal) {
  return change_secrets(file_, [&](SecretFile& secrets) {
    std::erase_if(secrets.secrets, [&](const StoredSecret& secret) { return removal.covers(secret.attributes); });
    // An earlier removal that this one makes whole is dropped: saves of one
    // environment while the keyring does not answer keep one record.
    std::erase_if(secrets.removals, [&](const Removal& earlier) {
      return earlier.match == removal.match && std::ranges::all_of(removal.kept, [&](const Attributes& k) {
               return std::ranges::find(earlier.kept, k) != earlier.kept.end();
             });
    });
    secrets.removals.push_back(removal);
    return true;
  });
}

SecretResult<std::vector<FileSecretStore::Removal>> FileSecretStore::removals() {
  auto secrets = read_shared(file_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return std::move(secrets->removals);
}

SecretResult<void> FileSecretStore::drop_removal(const Removal& removal) {
  return change_secrets(file_, [&](SecretFile& secrets) { return std::erase(secrets.removals, removal) > 0; });
}

SecretResult<void> FileSecretStore::mark_keyring_used() {
  return change_secrets(file_, [](SecretFile& secrets) { return !std::exchange(secrets.keyring_used, true); });
}

SecretResult<bool> FileSecretStore::keyring_used() {
  auto secrets = read_shared(file_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return secrets->keyring_used;
}

SecretResult<std::vector<FileSecretStore::Entry>> FileSecretStore::entries() {
  auto secrets = read_shared(file_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  std::vector<Entry> out;
  out.reserve(secrets->secrets.size());
  for (StoredSecret& secret : secrets->secrets) {
    out.push_back({std::move(secret.attributes), std::move(secret.label), base::SecretString(std::move(secret.value))});
  }
  return out;
}

SecretResult<std::vector<Attributes>> FileSecretStore::search(const Attributes& match) {
  auto secrets = read_shared(file_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  std::vector<Attributes> out;
  for (StoredSecret& secret : secrets->secrets) {
    if (attributes_match(secret.attributes, match)) out.push_back(std::move(secret.attributes));
  }
  return out;
}

}  // namespace platform::secrets
