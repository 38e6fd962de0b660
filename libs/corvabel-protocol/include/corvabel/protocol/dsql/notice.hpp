#pragma once

// A notice the server sent while a DSQL statement ran.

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

// Always the four keys, null for an absent detail or hint.
void to_json(platform::json::Writer& w, const DsqlNotice& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlNotice& out);

}  // namespace corvabel::protocol::dsql
