#pragma once

// A notice the server sent while a DSQL statement ran.

#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>

namespace corvabel::protocol::dsql {

struct DsqlNotice {
  std::string severity{};
  std::string message{};
  std::optional<std::string> detail{};
  std::optional<std::string> hint{};
  friend bool operator==(const DsqlNotice&, const DsqlNotice&) = default;
};

// The notices of a statement that were counted but not kept: `count` of
// them, coming after the first `after` notices kept (the ones kept after
// those are the statement's last).
struct DsqlOmittedNotices {
  std::uint64_t after = 0;
  std::uint64_t count = 0;
  friend bool operator==(const DsqlOmittedNotices&, const DsqlOmittedNotices&) = default;
};

// Always the four keys, null for an absent detail or hint.
void to_json(platform::json::Writer& w, const DsqlNotice& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlNotice& out);
// {"after": n, "count": n}
void to_json(platform::json::Writer& w, const DsqlOmittedNotices& v);

}  // namespace corvabel::protocol::dsql
