// Answers one request document a line for the TOML cross-check
// (canonical_crosscheck.py): the document's text arrives as hex; the answer
// is one JSON line, either
//   {"text": canonical text, "tree": our reader's root fields of that text
//    (tagged values), "stable": writing the re-read document gives the same
//    bytes}
// or {"diagnostics": [...]} when the document does not read or write.

#include <iostream>
#include <string>
#include <vector>

#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/writer.hpp"

using namespace corvabel::core::wexl;

namespace {

std::string canonical_probe_from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string canonical_probe_failure(const std::vector<Diagnostic>& diagnostics) {
  std::string out;
  platform::json::Writer writer(out);
  writer.begin_object().key("diagnostics").begin_array();
  for (const auto& diagnostic : diagnostics) to_json(writer, diagnostic);
  writer.end_array().end_object();
  return out;
}

std::string canonical_probe_answer(const std::string& source) {
  auto read = document::parse(source, std::nullopt);
  if (!read) return canonical_probe_failure(read.error());
  auto text = writer::write(*read);
  if (!text) return canonical_probe_failure(text.error());
  auto tree = document::parse_tree(*text, std::nullopt);
  if (!tree) return canonical_probe_failure(tree.error());
  auto reread = document::parse(*text, std::nullopt);
  if (!reread) return canonical_probe_failure(reread.error());
  auto again = writer::write(*reread);

  std::string out;
  platform::json::Writer writer(out);
  writer.begin_object().key("text").string(*text).key("tree").begin_object();
  for (const auto& [key, value] : tree->root_fields) {
    writer.key(key);
    value::write_tagged_json(writer, value);
  }
  writer.end_object().key("stable").boolean(again.has_value() && *again == *text).end_object();
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << canonical_probe_answer(canonical_probe_from_hex(line)) << '\n';
  return 0;
}
