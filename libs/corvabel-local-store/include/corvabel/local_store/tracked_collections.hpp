#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

// A folder of request collections the user asked to track.
struct TrackedCollection {
  std::int32_t id = 0;
  std::string path;
  std::string created_at;
  bool operator==(const TrackedCollection&) const = default;
};

class TrackedCollectionError : public StoreErrorBase {
 public:
  enum class Kind { database, already_tracked };

  // "Database error: {}".
  TrackedCollectionError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Path already tracked: {path}".
  static TrackedCollectionError already_tracked(std::string path) {
    return TrackedCollectionError(Kind::already_tracked, std::move(path));
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  TrackedCollectionError(Kind kind, std::string subject)
      : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// The tracked collection folders (`tracked_collections`). Paths are compared
// byte for byte: no normalisation.
class TrackedCollectionRepository {
 public:
  explicit TrackedCollectionRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // Records a folder with the caller's RFC 3339 time; a tracked path is refused.
  std::expected<TrackedCollection, TrackedCollectionError> add(std::string_view path, std::string_view created_at);
  // Every tracked folder, in the order they were added.
  std::expected<std::vector<TrackedCollection>, TrackedCollectionError> all();

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
