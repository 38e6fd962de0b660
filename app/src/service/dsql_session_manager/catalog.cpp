#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"

#include <vector>

namespace corvabel_lib::service::dsql_session_manager::catalog {
namespace {

bool blank_at(std::string_view text, std::size_t at) {
  const char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && blank_at(text, at)) ++at;
  return at;
}

struct IndexToken {
  std::string text;
  bool quoted = false;
  [[nodiscard]] bool is(std::string_view word) const { return !quoted && text == word; }
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<IndexToken> index_tokens(std::string_view text) {
  std::vector<IndexToken> out;
  std::size_t at = 0;
  for (;;) {
    at = skip_blanks(text, at);
    if (at >= text.size()) break;
    const char c = text[at];
    if (c == '(' || c == '.' || c == ';') {
      out.push_back({std::string(1, c), false});
      ++at;
      continue;
    }
    auto read = leading_identifier(text.substr(at));
    if (!read) break;
    const bool quoted = c == '"';
    out.push_back({quoted ? read->first : ascii_lower(read->first), quoted});
    at = text.size() - read->second.size();
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> leading_identifier(std::string_view text) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') {
    std::string name;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        name.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        name.push_back('"');
        ++i;
      } else {
        return std::pair{std::move(name), text.substr(i + 1)};
      }
    }
    return std::nullopt;
  }
  const std::size_t start = at;
  // Every byte of a non-ASCII character counts as part of a letter.
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    const bool word =
        c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    if (!word) break;
    ++at;
  }
  if (at == start) return std::nullopt;
  return std::pair{std::string(text.substr(start, at - start)), text.substr(at)};
}

std::optional<std::pair<std::string, std::optional<std::string>>> created_index(std::string_view text) {
  const std::vector<IndexToken> tokens = index_tokens(text);
  std::size_t at = 0;
  auto take = [&](std::string_view word) {
    if (at < tokens.size() && tokens[at].is(word)) {
      ++at;
      return true;
    }
    return false;
  };
  if (!take("create")) return std::nullopt;
  (void)take("unique");
  if (!take("index") || !take("async")) return std::nullopt;
  if (at < tokens.size() && tokens[at].is("if")) {
    ++at;
    if (!take("not") || !take("exists")) return std::nullopt;
  }
  if (at >= tokens.size() || tokens[at].is("on")) return std::nullopt;
  std::string name = tokens[at++].text;
  if (!take("on")) return std::nullopt;
  (void)take("only");
  std::optional<std::string> schema;
  if (at + 1 < tokens.size() && tokens[at + 1].is(".")) schema = tokens[at].text;
  return std::pair{std::move(name), std::move(schema)};
}

}  // namespace corvabel_lib::service::dsql_session_manager::catalog
