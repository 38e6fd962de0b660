#include "corvabel/app/test_endpoints.hpp"

#include <cstdlib>

#include <platform/json/parser.hpp>

namespace corvabel::app {

std::optional<std::string> test_endpoint(std::string_view name) {
  const char* table = std::getenv(std::string(kTestEndpointsVariable).c_str());
  if (table == nullptr) return std::nullopt;
  auto parsed = platform::json::parse(table);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const platform::json::Value* address = parsed->find(name);
  if (address == nullptr || !address->is_string()) return std::nullopt;
  return address->as_string();
}

}  // namespace corvabel::app
