#include <platform/json/writer.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <platform/json/detail/copy_short.hpp>
#include <platform/json/detail/plain_run.hpp>
#include "utf8_sequence.hpp"

namespace platform::json {
namespace {

// Writes a whole value straight into the output string's own storage, grown
// ahead of need: std::string::push_back is a call and a capacity check per
// byte, and a side buffer costs one more copy of every byte. The string is
// cut back to what was written by finish(). Offers the few std::string
// members the appenders below use.
class Direct {
 public:
  // `expected`: how many bytes the value is likely to take, when known.
  explicit Direct(std::string& out, std::size_t expected = 0) : out_(out), used_(out.size()) {
    hinted_ = expected > 4096;
    // With room for the sixteen-byte moves of the short-run writes past the
    // last byte: a compact text written back from its own tree is exactly as
    // long as the hint, and without that slack its last few names would grow
    // (and copy) the whole buffer once more.
    reserve(hinted_ ? expected + slack : 4096);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
  ~Direct() { finish(); }

  [[gnu::always_inline]] void push_back(char c) {
    if (p_ == end_) [[unlikely]]
      reserve(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t len) {
    if (static_cast<std::size_t>(end_ - p_) < len) [[unlikely]]
      reserve(len);
    detail::copy_short(p_, p, len);
    p_ += len;
  }
  Direct& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  // The `len` bytes at p in quotes, then `after` (nothing, or what follows a
  // member name): a string that needs no escape, with one check for room.
  [[gnu::always_inline]] void append_quoted_run(const char* p, std::size_t len, std::string_view after) {
    const std::size_t need = len + 2 + after.size();
    if (static_cast<std::size_t>(end_ - p_) < need) [[unlikely]]
      reserve(need);
    *p_++ = '"';
    detail::copy_short(p_, p, len);
    p_ += len;
    *p_++ = '"';
    for (char c : after) *p_++ = c;
  }
  // The same for a run shorter than sixteen bytes with sixteen readable
  // bytes at p, after a comma when `comma`: copied in one move, the bytes
  // past `len` written over next or cut off by finish().
  [[gnu::always_inline]] void append_quoted_short(const char* p, std::size_t len, std::string_view after,
                                                  bool comma = false) {
    const std::size_t need = 1 + 16 + 2 + after.size();
    if (static_cast<std::size_t>(end_ - p_) < need) [[unlikely]]
      reserve(need);
    *p_ = ',';
    p_ += comma ? 1 : 0;
    *p_++ = '"';
    std::memcpy(p_, p, 16);
    p_ += len;
    *p_++ = '"';
    for (char c : after) *p_++ = c;
  }
  // `len` bytes (fewer than sixteen) with sixteen readable bytes at p, the
  // same way.
  [[gnu::always_inline]] void append_short(const char* p, std::size_t len) {
    if (static_cast<std::size_t>(end_ - p_) < 16) [[unlikely]]
      reserve(16);
    std::memcpy(p_, p, 16);
    p_ += len;
  }
  // Gives the string its final length; called once the value is written.
  void finish() {
    if (p_ == nullptr) return;
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    p_ = end_ = nullptr;
    // A hint far above what was written leaves no large idle capacity behind.
    if (hinted_ && out_.capacity() > 65536 && out_.size() < out_.capacity() / 2) out_.shrink_to_fit();
  }

 private:
  // Room for at least `more` bytes past what is written.
  [[gnu::noinline]] void reserve(std::size_t more) {
    const std::size_t used = p_ == nullptr ? used_ : static_cast<std::size_t>(p_ - out_.data());
    const std::size_t written = used - used_;
    const std::size_t size = used + std::max(more, std::max<std::size_t>(written, 4096));
    // The bytes past `used` are written before anything reads them.
    out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  // The most any single write asks room for beyond what it keeps.
  static constexpr std::size_t slack = 64;

  std::string& out_;
  std::size_t used_;
  bool hinted_ = false;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Returns false when an invalid byte was replaced by U+FFFD.
template <class Out>
bool append_escaped_slow(Out& out, std::string_view s);

// A quoted string followed by `after` (nothing, or the colon after a member
// name). Most strings need no escape and are copied in one piece.
template <class Out>
bool append_escaped(Out& out, std::string_view s, std::string_view after = {}) {
  if constexpr (std::is_same_v<Out, Direct>) {
    if (detail::plain_run_end<true>(s.data(), s.data() + s.size()) == s.data() + s.size()) {
      out.append_quoted_run(s.data(), s.size(), after);
      return true;
    }
  } else if constexpr (std::is_same_v<Out, std::string>) {
    // The same for the member writer's own string: one check for room and
    // one copy instead of a call per quote.
    if (detail::plain_run_end<true>(s.data(), s.data() + s.size()) == s.data() + s.size()) {
      // The size the operation answers, not the one it is given: some
      // standard libraries hand it the grown capacity.
      const std::size_t at = out.size();
      const std::size_t size = at + s.size() + 2 + after.size();
      out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        p += at;
        *p++ = '"';
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        if (!after.empty()) std::memcpy(p, after.data(), after.size());
        return size;
      });
      return true;
    }
  }
  const bool clean = append_escaped_slow(out, s);
  out += after;
  return clean;
}

// A string of the tree: most names and values are shorter than sixteen
// bytes, and such a string always has sixteen readable bytes at data() (its
// own inline buffer, or a heap block of capacity + 1 bytes), so it is checked
// and copied with one load each, without a walk over its length. After a
// comma when `comma`.
template <class Out>
[[gnu::always_inline]] inline bool append_escaped_text(Out& out, const std::string& s, std::string_view after = {},
                                                       bool comma = false) {
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Out, Direct>) {
    if (s.size() < 16 && detail::strings_hold_sixteen) {
      const unsigned mask = detail::stop_mask16<true>(s.data()) & ((1u << s.size()) - 1);
      if (mask == 0) {
        out.append_quoted_short(s.data(), s.size(), after, comma);
        return true;
      }
    }
  }
#endif
  if (comma) out.push_back(',');
  return append_escaped(out, s, after);
}

template <class Out>
bool append_escaped_slow(Out& out, std::string_view s) {
  bool clean = true;
  out.push_back('"');
  std::size_t chunk = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    i = static_cast<std::size_t>(detail::plain_run_end<true>(s.data() + i, s.data() + n) - s.data());
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
      bool truncated = false;  // a cut-off sequence is replaced like any other
      const std::size_t len = detail::utf8_sequence(bytes + i, bytes + n, truncated);
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + chunk, i - chunk);
      out += "\xEF\xBF\xBD";
      clean = false;
      chunk = ++i;
      continue;
    }
    out.append(s.data() + chunk, i - chunk);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
    }
    chunk = ++i;
  }
  out.append(s.data() + chunk, n - chunk);
  out.push_back('"');
  return clean;
}

template <class Int>
void append_integer(std::string& out, Int n) {
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), res.ptr);
}

template <class Out>
void append_indent(Out& out, std::size_t depth) {
  static constexpr std::string_view spaces = "                                                                ";
  out.push_back('\n');
  std::size_t n = depth * 2;
  while (n > 0) {
    const std::size_t k = std::min(n, spaces.size());
    out.append(spaces.data(), k);
    n -= k;
  }
}

// How many elements or members ahead the writer asks for what they point to.
constexpr std::size_t prefetch_distance = 4;

// A scalar value; false (nothing written) for an array or object. Inlined
// into the loops over elements and members, so that the leaves of a tree,
// most of its values, are written without a call each.
[[gnu::always_inline]] inline bool append_scalar(Direct& out, const Value& v, bool& clean) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      return true;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return true;
    case Kind::number: {
      // The text is a string of the tree, with sixteen readable bytes at
      // its start (see append_escaped_text).
      const std::string_view text = v.number_text();
      if (text.size() < 16) {
        out.append_short(text.data(), text.size());
      } else {
        out += text;
      }
      return true;
    }
    case Kind::string:
      if (!append_escaped_text(out, v.as_string())) clean = false;
      return true;
    case Kind::array:
    case Kind::object:
      break;
  }
  return false;
}

// A whole value without the Writer's per-token bookkeeping: the subtree is
// self-contained, so only its depth matters for the pretty layout. (One copy
// per layout, so that the compact one, by far the commonest, tests nothing
// for the other.)
template <bool Pretty>
void append_value(Direct& out, const Value& v, std::size_t depth, bool& clean) {
  switch (v.kind()) {
    case Kind::null:
    case Kind::boolean:
    case Kind::number:
    case Kind::string:
      append_scalar(out, v, clean);
      return;
    case Kind::array: {
      const Array& array = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        // A large tree is not in the cache: what an element points to is
        // asked for a few elements ahead.
        if (i + prefetch_distance < array.size()) array[i + prefetch_distance].prefetch_block();
        if (i > 0) out.push_back(',');
        if constexpr (Pretty) append_indent(out, depth + 1);
        if (!append_scalar(out, array[i], clean)) append_value<Pretty>(out, array[i], depth + 1, clean);
      }
      if (Pretty && !array.empty()) append_indent(out, depth);
      out.push_back(']');
      return;
    }
    case Kind::object: {
      const Members& members = v.as_object().members();
      out.push_back('{');
      bool comma = false;
      const Member* ahead = members.data() + std::min(prefetch_distance, members.size());
      for (const Member& member : members) {
        if (ahead != members.data() + members.size()) (ahead++)->value.prefetch_block();
        if constexpr (Pretty) {
          if (comma) out.push_back(',');
          append_indent(out, depth + 1);
          if (!append_escaped_text(out, member.key, ": ")) clean = false;
        } else {
          // The comma goes with the name, in its one check for room.
          if (!append_escaped_text(out, member.key, ":", comma)) clean = false;
        }
        comma = true;
        if (!append_scalar(out, member.value, clean)) append_value<Pretty>(out, member.value, depth + 1, clean);
      }
      if (Pretty && !members.empty()) append_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

void Writer::newline_indent() { append_indent(out_, has_items_.size()); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back() != 0) out_.push_back(',');
  has_items_.back() = 1;
  if (layout_ == Layout::pretty) newline_indent();
}

Writer& Writer::key(std::string_view name) {
  if (!has_items_.empty()) {
    if (has_items_.back() != 0) out_.push_back(',');
    has_items_.back() = 1;
    if (layout_ == Layout::pretty) newline_indent();
  }
  if (!append_escaped(out_, name)) replaced_invalid_utf8_ = true;
  if (layout_ == Layout::pretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(0);
  return *this;
}

Writer& Writer::end_object() {
  const bool had_items = !has_items_.empty() && has_items_.back() != 0;
  if (!has_items_.empty()) has_items_.pop_back();
  if (layout_ == Layout::pretty && had_items) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  const bool had_items = !has_items_.empty() && has_items_.back() != 0;
  if (!has_items_.empty()) has_items_.pop_back();
  if (layout_ == Layout::pretty && had_items) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  if (!append_escaped(out_, s)) replaced_invalid_utf8_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::floating(double d) {
  before_value();
  if (std::isfinite(d)) {
    append_double(out_, d);
  } else {
    out_ += "null";
  }
  return *this;
}

Writer& Writer::number_text(std::string_view json_number) {
  assert(is_json_number(json_number));
  before_value();
  out_ += json_number;
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  bool clean = true;
  // A parsed value ends at its offset in the text: the text up to there is
  // about the size of the compact form of a whole parsed text, and a bound
  // for any part of it. Written in one reserved buffer, it is not copied
  // over as the output grows.
  constexpr std::size_t max_hint = std::size_t{16} << 20;
  Direct sink(out_, std::min(v.source_offset(), max_hint));
  if (layout_ == Layout::pretty) {
    append_value<true>(sink, v, has_items_.size(), clean);
  } else {
    append_value<false>(sink, v, has_items_.size(), clean);
  }
  sink.finish();
  if (!clean) replaced_invalid_utf8_ = true;
  return *this;
}

void write(std::string& out, const Value& v, Layout layout) {
  Writer w(out, layout);
  w.value(v);
}

std::string write(const Value& v, Layout layout) {
  std::string out;
  write(out, v, layout);
  return out;
}

void to_json(Writer& w, const Value& v) { w.value(v); }

void to_json(Writer& w, const Object& o) {
  w.begin_object();
  for (const Member& member : o) w.key(member.key).value(member.value);
  w.end_object();
}
void to_json(Writer& w, std::nullptr_t) { w.null(); }
void to_json(Writer& w, bool b) { w.boolean(b); }
void to_json(Writer& w, std::string_view s) { w.string(s); }
void to_json(Writer& w, const std::string& s) { w.string(s); }
void to_json(Writer& w, const char* s) { w.string(s); }
void to_json(Writer& w, int n) { w.integer(n); }
void to_json(Writer& w, long n) { w.integer(n); }
void to_json(Writer& w, long long n) { w.integer(n); }
void to_json(Writer& w, unsigned n) { w.unsigned_integer(n); }
void to_json(Writer& w, unsigned long n) { w.unsigned_integer(n); }
void to_json(Writer& w, unsigned long long n) { w.unsigned_integer(n); }
void to_json(Writer& w, double d) { w.floating(d); }

bool append_quoted(std::string& out, std::string_view text) { return append_escaped(out, text); }

}  // namespace platform::json
