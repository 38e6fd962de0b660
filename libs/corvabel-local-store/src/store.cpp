#include "corvabel/local_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "corvabel/local_store/migrations.hpp"
#include "platform/base/file.hpp"
#include "platform/base/utf.hpp"
#include "platform/sqlite/migration_runner.hpp"

namespace corvabel::local_store {

namespace {

namespace fs = std::filesystem;

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Removes the group and other bits of the folder `path` when it has any, and
// only when it belongs to us and is not a shared sticky folder like /tmp.
std::error_code tighten_folder(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_errno();
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0) return {};
  if (info.st_uid != ::geteuid() || (info.st_mode & S_ISVTX) != 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) return last_errno();
  return {};
}

// Checks an existing store file and removes its group and other bits. A
// symbolic link is refused rather than followed, so the file we tighten and
// open is the one at the path; a file of another owner is left as it is.
std::optional<DbError> tighten_existing_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return DbError::io(std::error_code(ELOOP, std::generic_category()),
                         "the store file is a symbolic link; it must be a regular file");
    }
    return DbError::io(last_errno());
  }
  struct stat info {};
  std::error_code failure;
  if (::fstat(fd, &info) != 0) {
    failure = last_errno();
  } else if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
             ::fchmod(fd, info.st_mode & 0700) != 0) {
    failure = last_errno();
  }
  ::close(fd);
  if (failure) return DbError::io(failure);
  return std::nullopt;
}

// The base layer's failure as the system error it carries.
std::error_code system_error_of(const platform::base::Error& error) {
  return std::error_code(error.os_error != 0 ? error.os_error : EIO, std::generic_category());
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

platform::sqlite::OpenOptions store_open_options(const StoreOptions& options) {
  return platform::sqlite::OpenOptions{
      .read_only = false,
      .create = true,
      .uri = true,
      .busy_timeout = options.busy_timeout,
      .enforce_foreign_keys = true,
      .secure_delete = true,
  };
}

std::expected<platform::sqlite::Connection, DbError> setup_db_at(const fs::path& path, const StoreOptions& options) {
  // 1. The folder chain.
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto created = platform::base::create_private_directories(folder); !created) {
      return std::unexpected(DbError::io(system_error_of(created.error())));
    }
    // The store holds values users mark secret: a folder others can list goes.
    if (auto ec = tighten_folder(folder)) return std::unexpected(DbError::io(ec));
  }

  // 2. The file itself, created only when missing (O_EXCL also refuses any
  // symbolic link, even a dangling one, so nothing is created through one).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool chmod_failed = ::fchmod(fd, 0600) != 0;
    const std::error_code chmod_error = chmod_failed ? last_errno() : std::error_code();
    ::close(fd);
    if (chmod_failed) return std::unexpected(DbError::io(chmod_error));
    print_line("database file created");
  } else if (errno == EEXIST) {
    print_line("Database file already exists");
    if (auto refused = tighten_existing_file(path)) return std::unexpected(std::move(*refused));
  } else {
    return std::unexpected(DbError::io(last_errno()));
  }

  // 3. The path as text; the file of step 2 stays when it is not UTF-8.
  const std::string& text = path.native();
  if (!platform::base::is_valid_utf8(text)) return std::unexpected(DbError::invalid_path());

  // 4 and 5. The path itself is the connection text.
  print_line("Database URL: " + text);
  auto connection = platform::sqlite::Connection::open(text, store_open_options(options));
  if (!connection) return std::unexpected(DbError::connection(std::move(connection.error())));

  // 6. Pending migrations; a failure closes the connection with it.
  auto applied = platform::sqlite::MigrationRunner(store_migrations()).run_pending(*connection);
  if (!applied) return std::unexpected(DbError::migration(std::move(applied.error())));

  // 7. Write-ahead logging: a commit is one synchronised append to the log
  // instead of a rollback journal created, synchronised and deleted around
  // the database's own synchronisation; discovery stores each listed scope
  // in its own transaction, thousands in one search. Every commit is still
  // synchronised before it returns (synchronous stays FULL; a region
  // discovery alone lets its scope commits skip it and syncs the log once
  // before it ends), and readers in
  // other processes see the last commit as before. Where the file system
  // cannot share the log's index the store keeps its rollback journal: the
  // mode is a speed-up, not a condition of opening.
  (void)connection->execute_batch("PRAGMA journal_mode = WAL");
  (void)connection->execute_batch("PRAGMA synchronous = FULL");

  return std::move(*connection);
}

}  // namespace corvabel::local_store
