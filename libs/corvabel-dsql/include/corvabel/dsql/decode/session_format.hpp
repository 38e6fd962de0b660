#pragma once

#include <optional>
#include <string>

namespace corvabel::dsql::decode {

// The session parameters that shape date and time texts. Equal when all three
// parts are equal (absent equals only absent).
struct SessionFormat {
  std::optional<std::string> timezone;
  std::optional<std::string> datestyle;
  std::optional<std::string> intervalstyle;

  friend bool operator==(const SessionFormat&, const SessionFormat&) = default;
};

}  // namespace corvabel::dsql::decode
