// dsql-probe: drives pieces of the DSQL library for tests against
// independent tools.
//
//   dsql-probe wexl-rows < {"columns":[[name,typeOid,typmod]],"rows":[[text|null]]}
//     prints, per row, the row map's tagged JSON or {"error": its text}.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/writer.hpp"

namespace {

namespace json = platform::json;
using namespace corvabel::dsql::decode;

// Decodes the rows read from stdin and prints one line for each. The exit code is 2 for input that
// can't be used and 0 otherwise, even when rows failed to decode, so a caller must look for
// "error" in the lines.
int wexl_rows() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto doc = json::parse(input);
  if (!doc || !doc->find("columns") || !doc->find("rows")) {
    std::fprintf(stderr, "input must be {\"columns\": [...], \"rows\": [...]}\n");
    return 2;
  }
  std::vector<ColumnSpec> specs;
  for (const auto& c : (*doc)["columns"].as_array()) {
    // An OID that does not convert becomes 0 and a modifier becomes -1, meaning none.
    specs.push_back({c[0].as_string(), static_cast<std::uint32_t>(c[1].to_uint64().value_or(0)),
                     static_cast<std::int32_t>(c[2].to_int64().value_or(-1))});
  }
  // The domain map is empty, so a domain's OID in the input is not resolved to its base type.
  const value::WexlRowDecoder decoder(specs, DomainMap{});
  for (const auto& r : (*doc)["rows"].as_array()) {
    std::vector<std::optional<std::string>> row;
    for (const auto& cell : r.as_array()) {
      // JSON null stands for SQL NULL and stays distinct from an empty string.
      row.push_back(cell.is_null() ? std::nullopt : std::optional<std::string>(cell.as_string()));
    }
    auto map = decoder.decode_row_map(row);
    if (map) {
      std::printf("%s\n", corvabel::core::wexl::value::to_tagged_json_text(*map).c_str());
    } else {
      // A failed row is reported in its place and the loop goes on, so output lines match input
      // rows by position.
      std::string out;
      json::Writer w(out);
      w.begin_object().key("error").string(map.error().to_string()).end_object();
      std::printf("%s\n", out.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "wexl-rows") return wexl_rows();
  std::fprintf(stderr, "usage: dsql-probe wexl-rows < INPUT\n");
  return 2;
}
