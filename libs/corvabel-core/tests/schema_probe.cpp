// schema-probe CASE_FILE: prints, as one JSON document {"verdicts": [[...]]},
// whether each instance of each {"definition", "resolved", "instances"}
// entry under "validations" passes our validator of that definition, for
// the differential test against Python's jsonschema and ajv
// (schema_differential.py).

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/validation.hpp"

using namespace corvabel::core::wexl;
namespace json = platform::json;

// Exit status is 2 for wrong usage or a case file that does not parse, 1 when the two validator
// entry points disagree, and 0 otherwise. The document is printed only after the last entry, so a
// failed run leaves standard output empty.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: schema-probe CASE_FILE\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto cases = json::parse(text);
  if (!cases) {
    std::cerr << cases.error().to_string() << "\n";
    return 2;
  }
  const auto& schemas = validation::Schemas::instance();
  json::Array verdicts;
  for (const json::Value& entry : (*cases)["validations"].as_array()) {
    const std::string& name = entry["definition"].as_string();
    const bool resolved = entry["resolved"].as_bool();
    // These definitions serve only the compile branch below; operation validators pick their set
    // from the flag itself.
    const json::Value& definitions = resolved ? schemas.resolved_definitions() : schemas.static_definitions();
    // An operation definition is named "op:" plus the kind's text, so "op:dynamodb.get" looks up
    // "dynamodb.get".
    const auto validator = name.starts_with("op:")
                               ? schemas.operation_validator(*operation_kind_from_str(name.substr(3)), resolved)
                               : validation::compile(name, definitions);
    json::Array row;
    for (const json::Value& instance : entry["instances"].as_array()) {
      bool valid = false;
      // The stored forms of these two go through the tree functions, so the verdict also covers
      // the step that turns findings into diagnostics.
      if (name == "requestDocument" && !resolved) {
        valid = validation::validate_request_tree(instance).empty();
      } else if (name == "collectionMarker" && !resolved) {
        valid = validation::validate_marker_tree(instance).empty();
      } else {
        valid = validator.validate(instance).empty();
      }
      // The compiled validator must agree with whichever path gave the verdict, so it is built
      // even when a tree function was used.
      if (valid != validator.is_valid(instance)) {
        std::cerr << "validate and is_valid disagree on " << json::write(instance) << "\n";
        return 1;
      }
      row.emplace_back(valid);
    }
    verdicts.emplace_back(std::move(row));
  }
  json::Object out;
  out.add("verdicts", std::move(verdicts));
  std::cout << json::write(json::Value(std::move(out)));
  return 0;
}
