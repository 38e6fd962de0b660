/*
 * Keeps the secrets, the removals waiting for the keyring and a used flag in one private JSON
 * file, read and written as a whole. A read goes from FileLock through read_secrets and
 * contents_of to a Contents, which each method then filters. A modification goes through change,
 * which holds the exclusive lock from its read to its write, lets a callback edit the Contents,
 * checks the result and writes it back through file_of. Nothing is cached between calls, so each
 * one sees what the last write left.
 */
#include "platform/secrets/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <platform/base/file.hpp>
#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace platform::secrets {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace log = platform::base::log;

constexpr std::string_view kLogTarget = "platform::secrets::file_secret_store";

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

// A removal as the file records it: the attributes it removes, and (in the
// files of older versions) those it was to keep. Only one with nothing to
// keep can name exactly one secret.
struct RemovalRecord {
  Attributes match;
  std::vector<Attributes> kept;
};

json::ReadResult from_json(const json::Value& value, RemovalRecord& out) {
  return json::Record("Removal").required("match", out.match).defaulted("kept", out.kept).read(value);
}

void to_json(json::Writer& writer, const RemovalRecord& removal) {
  writer.begin_object().member("match", removal.match).member("kept", removal.kept).end_object();
}

struct SecretFile {
  // The one version read_secrets accepts, and the one each write puts down, since file_of leaves
  // this default in place.
  std::uint32_t version = 1;
  std::vector<StoredSecret> secrets;
  bool keyring_used = false;
  std::vector<RemovalRecord> removals;
};

json::ReadResult from_json(const json::Value& value, SecretFile& out) {
  return json::Record("SecretFile")
      .required("version", out.version)
      .defaulted("secrets", out.secrets)
      .defaulted("keyringUsed", out.keyring_used)
      .defaulted("removals", out.removals)
      .read(value);
}

// The last two members are written only when they say something; from_json defaults both, so a
// file without them reads back as false and empty. A member left out here must stay defaulted
// there.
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
  // Blocks until the lock is granted, with no time limit. The directory is made first, for reads
  // too, because the lock file is needed even while the secret file does not exist.
  static SecretResult<FileLock> take(const fs::path& file, bool exclusive) {
    if (auto made = base::create_private_directories(file.parent_path()); !made) {
      return std::unexpected(SecretError{made.error().message});
    }
    // The lock lies on a file of its own beside the data (secrets.json gives secrets.json.lock),
    // so a write that replaces the secret file leaves the locked one in place.
    const fs::path lock_path = file.string() + ".lock";
    // O_CLOEXEC closes the descriptor when a child process runs another program, which would
    // otherwise keep the lock. O_NOFOLLOW makes the open fail where the lock path is itself a
    // symbolic link.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(failure("cannot open", lock_path, errno));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure("cannot lock", lock_path, error));
    }
    return FileLock(fd);
  }
  // Leaves -1 behind, so that the destructor of the moved-from object does not close the
  // descriptor and drop the lock.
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
  // Refused before anything is edited: change stops on this error, so a file of another version is
  // not overwritten in this format.
  if (read->version != 1) {
    return std::unexpected(SecretError{"the secret file " + file.string() + " has an unknown version"});
  }
  return std::move(*read);
}

// The caller must hold the exclusive lock since its read, or a change made in between would be
// lost.
SecretResult<void> write_secrets(const fs::path& file, const SecretFile& secrets) {
  auto written = base::write_file_atomic(file, json::to_json_text(secrets), 0600);
  if (!written) return std::unexpected(SecretError{written.error().message});
  return {};
}

// The removals of `file` to believe: each naming exactly one secret (see
// FileSecretStore::names_one_secret), the oldest kMaxRemovals of them. How
// many others it recorded goes to `dropped`.
std::vector<Attributes> believed_removals(const FileSecretStore& store, std::vector<RemovalRecord>& records,
                                          std::size_t& dropped) {
  std::vector<Attributes> out;
  dropped = 0;
  for (RemovalRecord& record : records) {
    // The bound counts the removals accepted, not the records seen, so a refused record takes up
    // no place. Records are taken in file order, so those beyond the bound are the ones further
    // down.
    if (!record.kept.empty() || !store.names_one_secret(record.match) || out.size() >= FileSecretStore::kMaxRemovals) {
      ++dropped;
      continue;
    }
    out.push_back(std::move(record.match));
  }
  return out;
}

void log_dropped(const fs::path& file, std::size_t dropped) {
  log::warn(kLogTarget,
            "Dropped {} removal(s) recorded in the secret file {}: a removal must name exactly one secret, and at "
            "most {} wait",
            dropped, file.string(), FileSecretStore::kMaxRemovals);
}

// Moves the texts out of `file`, which is spent afterwards. A `dropped` above 0 tells the caller
// that the file holds records to be written out of it.
FileSecretStore::Contents contents_of(const FileSecretStore& store, SecretFile& file, std::size_t& dropped) {
  FileSecretStore::Contents contents;
  contents.entries.reserve(file.secrets.size());
  for (StoredSecret& secret : file.secrets) {
    contents.entries.push_back(
        {std::move(secret.attributes), std::move(secret.label), base::SecretString(std::move(secret.value))});
  }
  contents.removals = believed_removals(store, file.removals, dropped);
  contents.keyring_used = file.keyring_used;
  return contents;
}

// The inverse of contents_of, and `contents` is spent in turn. Each removal goes out with an empty
// `kept`, the only form believed_removals accepts at the next read.
SecretFile file_of(FileSecretStore::Contents& contents) {
  SecretFile file;
  file.secrets.reserve(contents.entries.size());
  for (FileSecretStore::Entry& entry : contents.entries) {
    file.secrets.push_back({std::move(entry.attributes), std::move(entry.label), std::string(entry.value.expose())});
  }
  for (Attributes& removal : contents.removals) file.removals.push_back({std::move(removal), {}});
  file.keyring_used = contents.keyring_used;
  return file;
}

}  // namespace

bool FileSecretStore::names_one_secret(const Attributes& removal) const {
  // As long as secret_attributes_ holds no name twice, equal sizes and every name found mean the
  // same set of names. With the names kind and id, {kind: a, id: 1} names one secret, {kind: a}
  // fails on its size and {kind: a, x: 1} on the missing id. Without any names configured nothing
  // qualifies.
  if (secret_attributes_.empty() || removal.size() != secret_attributes_.size()) return false;
  for (const std::string& name : secret_attributes_) {
    auto found = removal.find(name);
    if (found == removal.end()) return false;
    // What a keyring is asked for must be what it stores: text it cannot
    // carry (not UTF-8, or holding NUL, where a keyring cuts it) names
    // another secret there.
    if (!base::is_valid_utf8(found->second) || found->second.find('\0') != std::string::npos) return false;
  }
  return true;
}

// Gives a snapshot: the lock is released before the caller gets it, so an edit that depends on
// what was read belongs inside change, which reads again.
SecretResult<FileSecretStore::Contents> FileSecretStore::contents() {
  std::size_t dropped = 0;
  SecretResult<Contents> out;
  {
    // This block must end before change is called. change locks through a new descriptor, and
    // flock would make it wait forever for the shared lock still held here by the same thread.
    auto lock = FileLock::take(file_, false);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto file = read_secrets(file_);
    if (!file) return std::unexpected(std::move(file.error()));
    out = contents_of(*this, *file, dropped);
  }
  // What is not believed leaves the file, so that it is told once.
  if (dropped > 0) (void)change([](Contents&) { return false; });
  return out;
}

// The parameter hides the method's name, so `change(contents)` below runs the callback. It runs
// under the exclusive lock and must not call this store again, which would wait on that lock
// forever.
SecretResult<void> FileSecretStore::change(const std::function<bool(Contents&)>& change) {
  auto lock = FileLock::take(file_, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto file = read_secrets(file_);
  if (!file) return std::unexpected(std::move(file.error()));
  std::size_t dropped = 0;
  Contents contents = contents_of(*this, *file, dropped);
  if (dropped > 0) log_dropped(file_, dropped);
  // A value over the limit that an older version wrote stays as it is (it
  // is the user's); no change brings in another.
  std::vector<Entry> before;
  for (const Entry& entry : contents.entries) {
    // Copied before the callback runs, since that may alter or erase the entries.
    if (entry.value.size() > kMaxSecretValueBytes) before.push_back(entry);
  }
  // The callback answers whether it changed something. The file is left unwritten only when it did
  // not and no record was dropped; dropped records alone are enough reason to write.
  if (!change(contents) && dropped == 0) return {};
  // These checks see the edited copy. A refusal returns before the write, so the file keeps its
  // former state, without any of the callback's edits.
  if (contents.removals.size() > kMaxRemovals) {
    return std::unexpected(SecretError{"too many secret removals wait for the keyring (at most " +
                                       std::to_string(kMaxRemovals) + "): try again once it answers"});
  }
  for (const Attributes& removal : contents.removals) {
    if (!names_one_secret(removal)) return std::unexpected(SecretError{"a removal must name exactly one secret"});
  }
  for (const Entry& entry : contents.entries) {
    // 65536 bytes pass; with 65537 the entry must have been in the file before, under the same
    // attributes and with the same value.
    if (entry.value.size() <= kMaxSecretValueBytes) continue;
    const bool kept = std::ranges::any_of(before, [&](const Entry& old) {
      return old.attributes == entry.attributes && old.value == entry.value;
    });
    if (!kept) {
      return std::unexpected(
          SecretError{"a secret value may hold at most " + std::to_string(kMaxSecretValueBytes / 1024) + " KiB"});
    }
  }
  return write_secrets(file_, file_of(contents));
}

// Compares the whole map, unlike search and read_all, which also find entries carrying more
// attributes than asked for. Recorded removals are not consulted.
SecretResult<std::optional<base::SecretString>> FileSecretStore::lookup(const Attributes& attributes) {
  auto held = contents();
  if (!held) return std::unexpected(std::move(held.error()));
  for (Entry& entry : held->entries) {
    if (entry.attributes == attributes) return std::optional<base::SecretString>(std::move(entry.value));
  }
  return std::optional<base::SecretString>();
}

SecretResult<void> FileSecretStore::store(const Attributes& attributes, std::string_view label,
                                          std::string_view value) {
  NewSecret secret{attributes, std::string(label), base::SecretString(value)};
  BatchOutcome outcome = apply(SecretBatch{{}, {std::move(secret)}, std::nullopt, {}});
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

// The number erased becomes the callback's answer, so a match that finds nothing causes no write.
// The removals waiting for the keyring stay.
SecretResult<void> FileSecretStore::remove(const Attributes& match) {
  return change([&](Contents& held) {
    return std::erase_if(held.entries, [&](const Entry& entry) { return attributes_match(entry.attributes, match); }) >
           0;
  });
}

SecretResult<std::vector<Attributes>> FileSecretStore::search(const Attributes& match) {
  auto held = contents();
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<Attributes> out;
  for (Entry& entry : held->entries) {
    if (attributes_match(entry.attributes, match)) out.push_back(std::move(entry.attributes));
  }
  return out;
}

SecretResult<SecretsRead> FileSecretStore::read_all(const Attributes& match) {
  auto held = contents();
  if (!held) return std::unexpected(std::move(held.error()));
  SecretsRead read;
  for (Entry& entry : held->entries) {
    if (!attributes_match(entry.attributes, match)) continue;
    read.found.push_back({std::move(entry.attributes), std::optional<base::SecretString>(std::move(entry.value))});
  }
  return read;
}

// All or nothing: the whole batch is one edit and one write.
BatchOutcome FileSecretStore::apply(const SecretBatch& batch) {
  BatchOutcome outcome;
  if (auto refused = oversized_value(batch)) {
    outcome.error = std::move(refused);
    return outcome;
  }
  if (batch.sweep && batch.sweep->empty()) {
    outcome.error = SecretError{"a removal must name the secrets it removes"};
    return outcome;
  }
  auto changed = change([&](Contents& held) {
    for (const Attributes& removal : batch.removals) {
      std::erase_if(held.entries, [&](const Entry& entry) { return entry.attributes == removal; });
    }
    for (const NewSecret& secret : batch.stores) {
      auto found =
          std::ranges::find_if(held.entries, [&](const Entry& entry) { return entry.attributes == secret.attributes; });
      if (found == held.entries.end()) {
        held.entries.push_back({secret.attributes, secret.label, secret.value});
      } else {
        // Replaced where it stands, label included. Two stores of the same attributes in one batch
        // therefore leave one entry, with the later value.
        found->label = secret.label;
        found->value = secret.value;
      }
    }
    if (batch.sweep) {
      std::erase_if(held.entries, [&](const Entry& entry) {
        // With the sweep {kind: a}, {kind: a, id: 1} in `kept` and {kind: a, id: 2} stored here,
        // an entry {kind: a, id: 3} goes while those two and {kind: b, id: 3} stay.
        if (!attributes_match(entry.attributes, *batch.sweep)) return false;
        if (std::ranges::find(batch.kept, entry.attributes) != batch.kept.end()) return false;
        return std::ranges::none_of(batch.stores,
                                    [&](const NewSecret& secret) { return secret.attributes == entry.attributes; });
      });
    }
    return true;
  });
  if (!changed) {
    outcome.error = std::move(changed.error());
    return outcome;
  }
  // Filled in only after the write: a failed one reports 0, 0 and false, since no part of the
  // batch was accepted.
  outcome.removed = batch.removals.size();
  outcome.stored = batch.stores.size();
  outcome.swept = batch.sweep.has_value();
  return outcome;
}

SecretResult<std::vector<FileSecretStore::Entry>> FileSecretStore::entries() {
  auto held = contents();
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(held->entries);
}

SecretResult<bool> FileSecretStore::keyring_used() {
  auto held = contents();
  if (!held) return std::unexpected(std::move(held.error()));
  return held->keyring_used;
}

SecretResult<void> FileSecretStore::mark_keyring_used() {
  // exchange gives the former flag, so only the first marking writes the file.
  return change([](Contents& held) { return !std::exchange(held.keyring_used, true); });
}

}  // namespace platform::secrets
