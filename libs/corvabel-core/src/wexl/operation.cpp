// Operations: accessors, the normalised name and the JSON forms.

#include "corvabel/core/wexl/operation.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include "corvabel/core/wexl/value/tagged_json_reader.hpp"
#include "unicode_white_space.hpp"

namespace corvabel::core::wexl {

namespace json = platform::json;

// The name is stored as an ordinary entry in fields, where name() looks it up; no other field is
// set.
Operation Operation::named(OperationKind kind, std::string_view name) {
  Operation operation;
  operation.kind = kind;
  operation.fields.emplace("name", value::Value::string(std::string(name)));
  return operation;
}

// A missing name and one that is not a string both read as the empty view.
std::string_view Operation::name() const noexcept { return string("name").value_or(std::string_view()); }

// The view points into the string held by fields, so it is valid only while that entry exists
// unchanged. A value of another kind is reported like a missing one, without conversion.
std::optional<std::string_view> Operation::string(std::string_view key) const noexcept {
  const auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  if (const std::string* text = found->second.if_string()) return std::string_view(*text);
  return std::nullopt;
}

bool Operation::enabled() const noexcept {
  const auto found = fields.find(std::string_view("enabled"));
  if (found == fields.end()) return true;
  const bool* flag = found->second.if_bool();
  // Only a boolean false disables the operation. A value of another kind, such as the text
  // "${flag}" before it is resolved, counts as enabled.
  return flag == nullptr || *flag;
}

std::vector<std::string_view> Operation::dependencies() const {
  std::vector<std::string_view> names;
  const auto found = fields.find(std::string_view("dependsOn"));
  if (found == fields.end()) return names;
  // A single string is read as a list of one. List members that are not strings are skipped, while
  // order and duplicates are kept. The views point into fields and must not outlive it.
  if (const std::string* one = found->second.if_string()) {
    names.emplace_back(*one);
  } else if (const value::List* list = found->second.if_list()) {
    for (const value::Value& member : *list) {
      if (const std::string* text = member.if_string()) names.emplace_back(*text);
    }
  }
  return names;
}

namespace detail {

// Full lower-casing of UTF-8 text in the root locale (final sigma applies,
// no Turkish or Lithuanian rules). Ill-formed bytes pass through unchanged.
std::string lower_case_root(std::string_view text) {
  // ASCII text (nearly every operation name) lower-cases in the root locale
  // by A-Z alone: no case map is opened for it.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the case map on every return path, and does not call the closer if
  // opening gave null.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing grows a text by at most a factor of three (U+0130 -> 3 bytes from 2).
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
    // The status must be reset first, because ICU functions do nothing when handed a failure.
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  // An exactly filled buffer leaves only a missing-terminator warning, which U_FAILURE does not
  // count as an error. On a real failure the text comes back in its original case.
  if (U_FAILURE(status)) return std::string(text);
  // Cuts the zero filling off: a text of 10 bytes starts with a buffer of 34.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Length of the UTF-8 character starting at `i` and its code point; a byte
// that starts no well-formed character is taken alone (it is no white space).
std::size_t decode_one(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 1;
  // A character cut off by the end of the text is taken as one byte, which also keeps the loop
  // below from reading past the end.
  if (i + length > text.size()) length = 1;
  for (std::size_t k = 1; k < length; ++k) {
    // Setting length to 1 also ends the loop, as k is then no longer below it.
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) length = 1;
  }
  if (length == 1) {
    // 0xfffd only stands in for the white-space test; the caller copies the original byte.
    cp = lead < 0x80 ? lead : 0xfffd;
    return 1;
  }
  // The lead byte gives its payload bits and each following byte adds six. For E3 80 80 the value
  // goes 0x3, 0xC0, 0x3000, the ideographic space.
  cp = length == 2 ? (lead & 0x1fu) : length == 3 ? (lead & 0x0fu) : (lead & 0x07u);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
  return length;
}

}  // namespace detail

// Lower-cases the name and turns each run of white space into one underscore: "My  Op" becomes
// "my_op". Runs at either end count too, so " a " gives "_a_", and underscores already present are
// kept.
std::string normalize_operation_name(std::string_view name) {
  // ASCII names (nearly all) lower-case by A-Z alone and their white space
  // is ASCII: one pass, byte by byte.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out;
    out.reserve(name.size());
    bool in_run = false;
    for (char c : name) {
      if (wexl::detail::is_unicode_white_space(static_cast<unsigned char>(c))) {
        if (!in_run) out.push_back('_');
        in_run = true;
      } else {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        in_run = false;
      }
    }
    return out;
  }
  const std::string lower = detail::lower_case_root(name);
  std::string out;
  out.reserve(lower.size());
  bool in_run = false;
  for (std::size_t i = 0; i < lower.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = detail::decode_one(lower, i, cp);
    if (wexl::detail::is_unicode_white_space(cp)) {
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      // Copies the character's bytes as they are, so cp is never encoded back.
      out.append(lower, i, length);
      in_run = false;
    }
    i += length;
  }
  return out;
}

void to_json(json::Writer& writer, const SourceSpan& span) {
  writer.begin_object()
      .member("start", span.start)
      .member("end", span.end)
      .member("line", span.line)
      .member("column", span.column)
      .end_object();
}

json::ReadResult from_json(const json::Value& tree, SourceSpan& out) {
  // Reading into a local leaves out untouched when a member is missing or wrong.
  SourceSpan span;
  auto read = json::Record("SourceSpan")
                  .required("start", span.start)
                  .required("end", span.end)
                  .required("line", span.line)
                  .required("column", span.column)
                  .read(tree);
  if (!read) return read;
  out = span;
  return {};
}

void to_json(json::Writer& writer, const Operation& operation) {
  writer.begin_object().member("kind", operation.kind).member("fields", operation.fields);
  // The span is written only when there is one, and the reader accepts its absence.
  if (operation.span) writer.member("span", *operation.span);
  writer.end_object();
}

json::ReadResult from_json(const json::Value& tree, Operation& out) {
  Operation operation;
  auto read = json::Record("Operation")
                  .required("kind", operation.kind)
                  .required("fields", operation.fields)
                  .defaulted("span", operation.span)
                  .read(tree);
  if (!read) return read;
  // out is replaced only after the whole record has been read, so a failed read leaves the
  // caller's operation as it was.
  out = std::move(operation);
  return {};
}

}  // namespace corvabel::core::wexl
