// json-schema-check SCHEMA_FILE: compiles the schema (format assertions on)
// and validates each JSON instance read from standard input, one a line,
// printing one line per instance:
//   {"valid":false,"findings":[{"instanceLocation":"","keywordLocation":"/type","keyword":"type"}]}
// Exit status 2 with the reason on standard error when the schema does not
// read or compile, or an input line is no JSON.
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
#include <platform/json_schema/validator.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace json = platform::json;
namespace json_schema = platform::json_schema;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: json-schema-check SCHEMA_FILE\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Later members win, as every JSON Schema implementation reads a repeated name.
  json::ParseOptions parse_options;
  parse_options.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  auto schema = json::parse(text, parse_options);
  if (!schema) {
    std::cerr << "schema is not JSON: " << schema.error().to_string() << "\n";
    return 2;
  }
  auto validator = json_schema::Validator::compile(*schema, {.format_assertions = true});
  if (!validator) {
    std::cerr << "schema does not compile: " << validator.error().message << "\n";
    return 2;
  }
  std::string line;
  std::size_t line_number = 0;
  while (std::getline(std::cin, line)) {
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto instance = json::parse(line, parse_options);
    if (!instance) {
      std::cerr << "line " << line_number << " is not JSON: " << instance.error().to_string() << "\n";
      return 2;
    }
    const auto findings = validator->validate(*instance);
    json::Array list;
    for (const auto& f : findings) {
      list.push_back(json::Object{
          {"instanceLocation", f.instance_location}, {"keywordLocation", f.keyword_location}, {"keyword", f.keyword}});
    }
    json::Object result{{"valid", findings.empty()}, {"findings", json::Value(std::move(list))}};
    std::cout << json::write(json::Value(std::move(result))) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
