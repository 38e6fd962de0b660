// Reads TOML files and prints what the reader made of each as one JSON
// object a line, for the differential test against Python's tomllib:
//   {"ok":true,"tree":{...},"spans":[{"path":[...],"what":"value","start":0,"end":3},...]}
//   {"ok":false,"message":"...","start":4,"end":5,"rendered":"..."}
// Scalars are written as {"type":...,"value":"..."} so that no number is
// rounded on the way.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/toml/parser.hpp"

namespace toml = platform::toml;

namespace {

using PathSegment = std::variant<std::string, std::size_t>;

// Writes a JSON string literal. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text
// as it is.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where `char` is signed: 0xC3 would be negative there, compare below
        // 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Builds the tree and the list of ranges in one walk. `path` works as a stack of the keys and
// indexes leading to the current node; each push is undone after the child is written, so `span`
// can copy the path as it stands.
struct Dumper {
  std::string tree;
  std::string spans;
  std::vector<PathSegment> path;

  void span(const char* what, const std::optional<toml::Span>& range) {
    if (!range) {
      return;
    }
    // The text gathered so far doubles as the "first element" flag for the comma.
    if (!spans.empty()) {
      spans += ',';
    }
    spans += "{\"path\":[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i != 0) {
        spans += ',';
      }
      // Keys are written as strings and indexes as bare numbers, so a key "0" and element 0 stay
      // distinct.
      if (const auto* key = std::get_if<std::string>(&path[i])) {
        write_string(spans, *key);
      } else {
        spans += std::to_string(std::get<std::size_t>(path[i]));
      }
    }
    spans += fmt::format("],\"what\":\"{}\",\"start\":{},\"end\":{}}}", what, range->start, range->end);
  }

  // `type` goes out unescaped and must be a plain literal; only `text` is escaped.
  void scalar(const char* type, std::string_view text) {
    tree += fmt::format("{{\"type\":\"{}\",\"value\":", type);
    write_string(tree, text);
    tree += '}';
  }

  // `with_own_span` is false when the caller has already recorded this table's range, as `dump`
  // does for the root and `value` for inline tables. Passing true there would list the range
  // twice.
  void table(const toml::Table& table, bool with_own_span) {
    if (with_own_span) {
      span(table.is_inline() ? "value" : "table", table.span());
    }
    tree += '{';
    bool first = true;
    for (const toml::Entry& entry : table.entries()) {
      if (!first) {
        tree += ',';
      }
      first = false;
      write_string(tree, entry.key);
      tree += ':';
      // The path grows before both calls, so a key and its item share one path and differ in
      // "what". For `a = 1`, the path `["a"]` appears with "key" 0 to 1 and "value" 4 to 5.
      path.emplace_back(entry.key);
      span("key", entry.key_span);
      item(entry.item);
      path.pop_back();
    }
    tree += '}';
  }

  void item(const toml::Item& item) {
    switch (item.kind()) {
      case toml::ItemKind::none:
        tree += "null";
        return;
      case toml::ItemKind::value:
        value(*item.as_value());
        return;
      case toml::ItemKind::table:
        table(*item.as_table(), true);
        return;
      case toml::ItemKind::array_of_tables: {
        // Recorded before an index is pushed, so the path names the array itself; each table
        // inside then adds its position.
        span("array_of_tables", item.span());
        tree += '[';
        const auto& tables = item.as_array_of_tables()->tables();
        for (std::size_t i = 0; i < tables.size(); ++i) {
          if (i != 0) {
            tree += ',';
          }
          path.emplace_back(i);
          table(tables[i], true);
          path.pop_back();
        }
        tree += ']';
        return;
      }
    }
  }

  void value(const toml::Value& value) {
    // Inline tables are left to their own case below, where the label depends on how the table was
    // written.
    if (value.kind() != toml::ValueKind::inline_table) {
      span("value", value.span());
    }
    switch (value.kind()) {
      case toml::ValueKind::string:
        scalar("string", *value.as_string());
        return;
      case toml::ValueKind::integer:
        scalar("integer", std::to_string(*value.as_integer()));
        return;
      case toml::ValueKind::floating: {
        const double number = *value.as_float();
        // NaN and the infinities get fixed spellings, and the sign of a NaN is dropped.
        if (std::isnan(number)) {
          scalar("float", "nan");
        } else if (std::isinf(number)) {
          scalar("float", number < 0 ? "-inf" : "inf");
        } else {
          char buffer[64];
          // Without a precision, `to_chars` writes the shortest text that reads back as the same
          // double, so 0.1 stays "0.1". It adds no terminator, so the length comes from the
          // returned pointer.
          const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
          scalar("float", std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
        }
        return;
      }
      case toml::ValueKind::boolean:
        scalar("bool", *value.as_bool() ? "true" : "false");
        return;
      case toml::ValueKind::date_time: {
        const toml::DateTime& when = *value.as_date_time();
        const char* type = when.kind == toml::DateTime::Kind::offset_date_time  ? "datetime"
                           : when.kind == toml::DateTime::Kind::local_date_time ? "datetime-local"
                           : when.kind == toml::DateTime::Kind::local_date      ? "date-local"
                                                                                : "time-local";
        scalar(type, when.to_string());
        return;
      }
      case toml::ValueKind::array: {
        tree += '[';
        const auto& elements = value.as_array()->elements();
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i != 0) {
            tree += ',';
          }
          path.emplace_back(i);
          // `this->` is needed because the parameter `value` hides the method.
          this->value(elements[i]);
          path.pop_back();
        }
        tree += ']';
        return;
      }
      case toml::ValueKind::inline_table:
        // "a" of "{ a.b = 1 }" is no value of its own text: its range starts at a key.
        span(value.as_table()->is_dotted() ? "table" : "value", value.span());
        table(*value.as_table(), false);
        return;
    }
  }
};

}  // namespace

// Turns one document into one JSON object. A parse failure is a normal result here, with "start"
// and "end" left out if the error has no range.
std::string dump(const std::string& text) {
  const auto parsed = toml::parse(text);
  std::string out;
  if (!parsed) {
    out = "{\"ok\":false,\"message\":";
    write_string(out, parsed.error().message);
    if (parsed.error().span) {
      out += fmt::format(",\"start\":{},\"end\":{}", parsed.error().span->start, parsed.error().span->end);
    }
    out += ",\"rendered\":";
    write_string(out, toml::render_error(parsed.error(), text));
    out += '}';
    return out;
  }
  Dumper dumper;
  // The path is still empty, so the root's range is listed under `[]`.
  dumper.span("table", parsed->span());
  dumper.table(*parsed, false);
  // Doubled braces print as single ones. The tree and ranges are passed as arguments, so braces
  // inside them are not read as placeholders.
  return fmt::format("{{\"ok\":true,\"tree\":{},\"spans\":[{}]}}", dumper.tree, dumper.spans);
}

// Exit code 2 means wrong usage or a file that cannot be opened, and stops the run; lines already
// printed remain. A file that fails to parse still gives its line and does not change the exit
// code.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    // Binary mode keeps line endings as they are, so the ranges match byte offsets in the file.
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 2;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Line breaks inside strings were escaped, so the object stays on one line.
    std::cout << dump(text) << '\n';
  }
  return 0;
}
