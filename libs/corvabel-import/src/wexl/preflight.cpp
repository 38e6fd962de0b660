// The preflight of request-document imports: typing and key checks of each
// item, the key index with its sorted runs on disk, and the spool.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include <corvabel/core/wexl/value/decimal.hpp>
#include <corvabel/dynamodb/wexl/native.hpp>
#include <platform/base/base64.hpp>
#include <platform/json/stream_reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/import/wexl.hpp"

namespace corvabel::import::wexl {

namespace ddb = platform::aws::dynamodb;
namespace base = platform::base;
namespace json = platform::json;

namespace {

// The read buffers have exactly this size. For writes it is only a threshold, tested after a whole
// line has been appended: 8,190 bytes held plus a line of 100 go out as one write of 8,290.
constexpr std::size_t preflight_io_buffer = 8192;
// Both limits count the bytes of the S text or of the raw B value, before any base64, and are
// inclusive: a partition key of 2048 bytes passes, one of 2049 fails.
constexpr std::size_t partition_key_limit = 2048;
constexpr std::size_t sort_key_limit = 1024;
// Carries no item number, because the runs hold keys alone and a merge cannot tell which items
// they came from.
constexpr std::string_view cross_chunk_duplicate = "duplicate-key: duplicate destination key across source chunks.";

// The code a stopped operation reads as, or none while it may go on.
std::optional<std::string> preflight_stop(const OperationControl* control) {
  // Without a control the operation cannot be stopped, so every check passes.
  if (control == nullptr) return std::nullopt;
  auto going_on = control->checkpoint();
  if (going_on) return std::nullopt;
  return std::string(going_on.error().code());
}

// A single write may take fewer bytes than it was given, so the loop goes on with the rest until
// nothing is left. On an error, part of the bytes may already be in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    // If 5,000 of 8,192 bytes were taken, the next write starts at the remaining 3,192.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A JSON string: most texts need no escape and are copied in one piece.
void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline is below 0x20 and so goes to the JSON writer. That matters beyond valid JSON: runs
    // and spool are split at raw newlines, and one inside a text would cut its line in two.
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  json::Writer writer(out);
  writer.string(text);
}

// One key is one line, such as ["a","b"], or ["a"] without a sort key. `RunLines::next` reads this
// form back, so the two must change together.
void append_key_line(std::string& out, const DestinationKey& key) {
  out.push_back('[');
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, key[i]);
  }
  out.append("]\n");
}

// Bytes are written as decimal numbers: 0x00 0xFF gives [0,255]. Without the cast to unsigned,
// 0xFF would come out as -1 where char is signed.
void append_byte_array(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
}

// Declared ahead because attributes and maps call each other: a map writes its attributes, and an
// attribute holding a map comes back here.
void append_spool_item(std::string& out, const ddb::AttributeMap& item, std::size_t depth);

// The tagged JSON of the attribute's request-document value, as the
// "nativeMap" of `native_item` writes it, without building that value.
void append_spool_attribute(std::string& out, const ddb::AttributeValue& attribute, std::size_t depth) {
  // Shared by string and number sets. Members of a number set are written as JSON strings too, so
  // their digits stay as they are.
  const auto texts = [&](std::string_view type, const std::vector<std::string>& members) {
    out.append(R"({"type":")").append(type).append(R"(","value":[)");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, members[i]);
    }
    out.append("]}");
  };
  if (const auto* s = attribute.as_s()) {
    out.append(R"({"type":"string","value":)");
    append_json_string(out, *s);
    out.push_back('}');
  } else if (const std::string* n = attribute.as_n()) {
    // The attribute's own text goes to the spool as a JSON string. The normalized form made in
    // `key_part` serves the key index only.
    out.append(R"({"type":"decimal","value":)");
    append_json_string(out, *n);
    out.push_back('}');
  } else if (const bool* flag = attribute.as_bool()) {
    out.append(*flag ? R"({"type":"bool","value":true})" : R"({"type":"bool","value":false})");
  } else if (const std::string* b = attribute.as_b()) {
    out.append(R"({"type":"binary","value":)");
    append_byte_array(out, *b);
    out.push_back('}');
  } else if (const auto* ss = attribute.as_ss()) {
    texts("stringSet", *ss);
  } else if (const auto* ns = attribute.as_ns()) {
    texts("numberSet", *ns);
  } else if (const auto* bs = attribute.as_bs()) {
    out.append(R"({"type":"binarySet","value":[)");
    for (std::size_t i = 0; i < bs->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_byte_array(out, (*bs)[i]);
    }
    // The depth test bounds the recursion. At max_depth neither lists nor maps are opened, so such
    // an attribute reaches the last branch and is written as null.
    out.append("]}");
  } else if (const auto* l = depth < dynamodb::wexl::native::max_depth ? attribute.as_l() : nullptr) {
    out.append(R"({"type":"list","value":[)");
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_spool_attribute(out, (*l)[i], depth + 1);
    }
    out.append("]}");
  } else if (const auto* m = depth < dynamodb::wexl::native::max_depth ? attribute.as_m() : nullptr) {
    // Only this step into the map adds to the depth; `append_spool_item` hands it on unchanged, so
    // one level of nesting counts once.
    append_spool_item(out, *m, depth + 1);
  } else {
    out.append(R"({"type":"null"})");
  }
}

void append_spool_item(std::string& out, const ddb::AttributeMap& item, std::size_t depth) {
  out.append(R"({"type":"nativeMap","value":{)");
  bool first = true;
  for (const auto& [name, attribute] : item) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_spool_attribute(out, attribute, depth);
  }
  out.append("}}");
}

// Reads the keys of one run back, a line at a time.
class RunLines {
 public:
  // Borrows the descriptor and reads from its current offset. The caller rewinds the run first and
  // keeps it open for as long as the reader is used.
  explicit RunLines(int fd) : fd_(fd) {}

  // The next key, none at the end of the run.
  std::expected<std::optional<DestinationKey>, std::string> next() {
    // Collects a line that spans several reads: one of 10,000 bytes, begun at the start of a full
    // buffer, takes 8,192 from it and 1,808 from the next.
    std::string line;
    while (true) {
      if (at_ == end_) {
        if (eof_) {
          // Text left over at the end of the file is still parsed as a last line, even without its
          // newline.
          if (line.empty()) return std::optional<DestinationKey>();
          break;
        }
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(base::os_error_text(errno));
        }
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
        // A read of zero bytes leaves at_ and end_ equal, so the next pass takes the end branch
        // above, as does each later call, without reading again.
        if (n == 0) eof_ = true;
        continue;
      }
      const char* start = buffer_.data() + at_;
      const void* newline = std::memchr(start, '\n', end_ - at_);
      if (newline == nullptr) {
        line.append(start, end_ - at_);
        at_ = end_;
        continue;
      }
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
      line.append(start, length);
      // Steps over the newline as well, which is not part of the line.
      at_ += length + 1;
      break;
    }
    // Run lines are ours: read with the pull reader, no document built.
    json::StreamReader reader(line);
    DestinationKey key;
    if (!reader.begin_array()) return std::unexpected(std::string("invalid key line: expected an array of strings"));
    while (reader.next_element()) {
      auto part = reader.read_string_view();
      if (!part) return std::unexpected(std::string("invalid key line: expected an array of strings"));
      // The part is copied into the key, which outlives both the line and the reader.
      key.emplace_back(*part);
    }
    // The loop also has to be told apart from one that ended on a broken element, and text after
    // the closing bracket is refused.
    if (reader.failed() || !reader.at_end()) {
      return std::unexpected(std::string("invalid key line: expected an array of strings"));
    }
    return std::optional<DestinationKey>(std::move(key));
  }

 private:
  int fd_;
  std::string buffer_ = std::string(preflight_io_buffer, '\0');
  // The unread bytes are those from at_ up to, but not including, end_. Both start at zero, which
  // makes the first call read.
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Writes keys to a run through an 8 KiB buffer.
class RunWriter {
 public:
  explicit RunWriter(KeyIndex::Run run) : run_(std::move(run)) {}

  // Keys are written in the order they are added. A run has to be ascending for `merge` to work,
  // so the caller must add them that way.
  std::expected<void, std::string> add(const DestinationKey& key) {
    append_key_line(buffer_, key);
    if (buffer_.size() >= preflight_io_buffer) return flush();
    return {};
  }
  // Must be called after the last key, since nothing else writes what is below the threshold. The
  // buffer is emptied even when the write fails, so a failed run cannot be resumed.
  std::expected<void, std::string> flush() {
    auto written = write_all(run_.get(), buffer_);
    buffer_.clear();
    return written;
  }
  // Hands the run over and ends the writer's use. Call `flush` first, or the buffered keys are
  // missing from the run.
  KeyIndex::Run take() { return std::move(run_); }

 private:
  KeyIndex::Run run_;
  std::string buffer_;
};

// `run` is the index of the reader the key came from, which is where `merge` fetches the
// replacement once this key is taken.
struct QueuedKey {
  DestinationKey key;
  std::size_t run = 0;
};

// Smallest key first, ties by the run's place in the list.
struct LaterKey {
  // std::priority_queue puts the greatest element on top, so the comparison is turned round: of
  // "a" and "b", "b" ranks lower and "a" is taken first.
  bool operator()(const QueuedKey& a, const QueuedKey& b) const {
    if (a.key != b.key) return b.key < a.key;
    return b.run < a.run;
  }
};

// The text of one key attribute, or the failure for item `n`.
std::expected<std::string, std::string> key_part(const ddb::AttributeMap& attributes,
                                                 const DestinationKeyAttribute& key, KeyRole role, std::uint64_t n) {
  const auto found = attributes.find(key.name);
  if (found == attributes.end()) {
    return std::unexpected(fmt::format("item {}: {}: '{}'", n,
                                       role == KeyRole::partition ? "missing-partition-key" : "missing-sort-key",
                                       key.name));
  }
  const ddb::AttributeValue& attribute = found->second;
  const std::size_t limit = role == KeyRole::partition ? partition_key_limit : sort_key_limit;
  const ddb::AttributeText* s = attribute.as_s();
  const std::string* b = attribute.as_b();
  // The size before the type: an oversized B for an S key is too large.
  if ((s != nullptr && s->size() > limit) || (b != nullptr && b->size() > limit)) {
    return std::unexpected(fmt::format("item {}: key-too-large: '{}' exceeds {} bytes.", n, key.name, limit));
  }
  const auto wrong_type = [&] { return std::unexpected(fmt::format("item {}: invalid-key-type: '{}'", n, key.name)); };
  switch (key.kind) {
    case DestinationKeyKind::s:
      // An empty text is refused with the same failure as a value of another type; the same goes
      // for empty binary keys below.
      if (s == nullptr || s->empty()) return wrong_type();
      return std::string(*s);
    case DestinationKeyKind::n: {
      const std::string* number = attribute.as_n();
      if (number == nullptr) return wrong_type();
      // Keys are compared as strings, so a number enters the index in normalized form and not as
      // it was spelled.
      auto canonical = core::wexl::value::normalized_decimal(*number);
      if (!canonical) return std::unexpected(std::string("Invalid DynamoDB number."));
      return std::move(*canonical);
    }
    case DestinationKeyKind::b:
      if (b == nullptr || b->empty()) return wrong_type();
      // Base64 turns raw bytes into plain ASCII that fits a JSON key line. The limit was tested on
      // the raw size, so a full 2,048-byte key becomes 2,732 characters here.
      return base::base64_encode(*b);
  }
  return wrong_type();
}

}  // namespace

// ---- KeyIndex ----------------------------------------------------------------------

bool KeyIndex::insert(DestinationKey key) { return pending_.insert(std::move(key)).second; }

std::vector<std::size_t> KeyIndex::level_sizes() const {
  std::vector<std::size_t> sizes;
  sizes.reserve(levels_.size());
  for (const auto& level : levels_) sizes.push_back(level.size());
  return sizes;
}

// Empties the levels and gives their runs to the caller. Keys still pending are not among them, so
// `spill` has to come first.
std::vector<KeyIndex::Run> KeyIndex::take_runs() {
  std::vector<Run> runs;
  for (auto& level : levels_) {
    for (Run& run : level) runs.push_back(std::move(run));
  }
  levels_.clear();
  return runs;
}

// Writes the pending keys as one sorted run on level 0, then merges each full level into a single
// run on the next. With a fan-in of 4, say, the fourth spill leaves one run on level 1, and the
// sixteenth leaves one on level 2. This keeps the number of open runs small.
std::expected<void, std::string> KeyIndex::spill(const OperationControl* control) {
  // No empty run is ever made, and `finish` can call this without checking for pending keys.
  if (pending_.empty()) return {};
  auto file = base::create_anonymous_file();
  if (!file) return std::unexpected(std::move(file.error()));
  RunWriter writer(std::move(*file));
  for (const DestinationKey& key : pending_) {
    if (auto added = writer.add(key); !added) return added;
  }
  if (auto flushed = writer.flush(); !flushed) return flushed;
  // Cleared only once the whole run is written; an earlier failure leaves the keys in memory.
  pending_.clear();
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(writer.take());
  // The walk stops at the first level that is not full, because a level above 0 gains a run only
  // from the merge below it. The size is read anew each time, so a level added in the body is
  // looked at too.
  for (std::size_t level = 0; level < levels_.size() && levels_[level].size() >= merge_fan_in; ++level) {
    // The runs leave the index before the merge. If that fails they are closed and their keys are
    // gone, so the index must not be used further.
    std::vector<Run> runs = std::move(levels_[level]);
    levels_[level].clear();
    auto merged = merge(std::move(runs), control);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (level + 1 == levels_.size()) levels_.emplace_back();
    levels_[level + 1].push_back(std::move(*merged));
  }
  return {};
}

// Merges sorted runs into one and fails on the first key that occurs twice. The queue holds at
// most one key of each run, so memory grows with the number of runs and not with their length.
std::expected<KeyIndex::Run, std::string> KeyIndex::merge(std::vector<Run> runs, const OperationControl* control) {
  std::vector<RunLines> readers;
  readers.reserve(runs.size());
  std::priority_queue<QueuedKey, std::vector<QueuedKey>, LaterKey> queue;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // A run just written has its offset at the end, where a read would find nothing.
    if (auto rewound = runs[i].rewind(); !rewound) return std::unexpected(std::move(rewound.error()));
    readers.emplace_back(runs[i].get());
    auto first = readers.back().next();
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first) queue.push(QueuedKey{std::move(**first), i});
  }
  auto file = base::create_anonymous_file();
  if (!file) return std::unexpected(std::move(file.error()));
  RunWriter writer(std::move(*file));
  std::optional<DestinationKey> previous;
  while (!queue.empty()) {
    if (auto stop = preflight_stop(control)) return std::unexpected(std::move(*stop));
    QueuedKey smallest = queue.top();
    queue.pop();
    // Keys come out in ascending order, so equal ones follow each other and one remembered key is
    // enough. Runs a, c and b, c give a, b, c, c, and the second c fails.
    if (previous && *previous == smallest.key) return std::unexpected(std::string(cross_chunk_duplicate));
    if (auto added = writer.add(smallest.key); !added) return std::unexpected(std::move(added.error()));
    auto following = readers[smallest.run].next();
    if (!following) return std::unexpected(std::move(following.error()));
    // The replacement comes from the run that gave the smallest key, so the queue again holds the
    // next key of each run that has one.
    if (*following) queue.push(QueuedKey{std::move(**following), smallest.run});
    previous = std::move(smallest.key);
  }
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  return writer.take();
}

// ---- Spool -------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> SpoolReader::next() {
  std::string line;
  // Set once a byte is seen in this call. At the end of the spool it tells an unfinished last
  // line, which is returned, from there being nothing more.
  bool any = false;
  while (true) {
    if (at_ == end_) {
      if (eof_) {
        if (!any) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      auto got = reader_.read(buffer_.data(), buffer_.size());
      if (!got) return std::unexpected(std::move(got.error()));
      at_ = 0;
      end_ = *got;
      if (*got == 0) eof_ = true;
      continue;
    }
    any = true;
    const char* start = buffer_.data() + at_;
    const void* newline = std::memchr(start, '\n', end_ - at_);
    if (newline == nullptr) {
      line.append(start, end_ - at_);
      at_ = end_;
      continue;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    line.append(start, length);
    at_ += length + 1;
    return std::optional<std::string>(std::move(line));
  }
}

// The reader owns a duplicate while the import keeps its own spool. The rewind is needed because
// writing left the offset behind the last item.
std::expected<SpoolReader, std::string> PreparedImport::items() const {
  auto second = spool_.duplicate();
  if (!second) return std::unexpected(std::move(second.error()));
  if (auto rewound = second->rewind(); !rewound) return std::unexpected(std::move(rewound.error()));
  return SpoolReader(std::move(*second));
}

// ---- Preflight ---------------------------------------------------------------------

std::expected<Preflight, std::string> Preflight::create(const DestinationKeySchema& key_schema,
                                                        const OperationControl* control) {
  auto spool = base::create_anonymous_file();
  if (!spool) return std::unexpected(std::move(spool.error()));
  return Preflight(std::move(*spool), key_schema, control);
}

std::expected<void, std::string> Preflight::flush_spool() {
  auto written = write_all(spool_.get(), spool_buffer_);
  spool_buffer_.clear();
  return written;
}

// Checks one item, records its key and appends it to the spool. A failed push does not raise
// total_, but the key may already be in the index, so pushing the same item again can fail as a
// duplicate.
std::expected<void, std::string> Preflight::push(const Value& item) {
  if (auto stop = preflight_stop(control_)) return std::unexpected(std::move(*stop));
  // Looks at the value as it was given, before the conversion to attributes.
  if (note_typed_values_) typed_values_.look_at(item);
  // Items are numbered from 1 in messages.
  const std::uint64_t n = total_ + 1;
  auto attributes = dynamodb::wexl::native::item(item);
  if (!attributes) {
    return std::unexpected(fmt::format("item {}: invalid-attribute-value: {}", n, attributes.error().error.message));
  }
  // Typing an item of a million attributes takes a good part of a second:
  // a stop that came meanwhile is seen before the rest of the work.
  if (auto stop = preflight_stop(control_)) return std::unexpected(std::move(*stop));
  DestinationKey key;
  key.reserve(key_schema_->sort_key ? 2 : 1);
  auto partition = key_part(*attributes, key_schema_->partition_key, KeyRole::partition, n);
  if (!partition) return std::unexpected(std::move(partition.error()));
  key.push_back(std::move(*partition));
  if (key_schema_->sort_key) {
    auto sort = key_part(*attributes, *key_schema_->sort_key, KeyRole::sort, n);
    if (!sort) return std::unexpected(std::move(sort.error()));
    key.push_back(std::move(*sort));
  }
  // Finds a repeat only among the keys added since the last spill. A repeat of a spilled key shows
  // up later, when a merge brings the two together.
  if (!keys_.insert(std::move(key))) return std::unexpected(fmt::format("item {}: duplicate-key", n));
  if (keys_.pending_size() >= KeyIndex::spill_limit) {
    if (auto spilled = keys_.spill(control_); !spilled) {
      // The number is that of the item whose push set off the spill; a duplicate found in the
      // merge may belong to earlier items.
      return std::unexpected(fmt::format("item {}: {}", n, spilled.error()));
    }
  }
  append_spool_item(spool_buffer_, *attributes, 0);
  // The newline ends the item for `SpoolReader::next`, which returns the line's text without it.
  spool_buffer_.push_back('\n');
  if (spool_buffer_.size() >= preflight_io_buffer) {
    if (auto flushed = flush_spool(); !flushed) return flushed;
  }
  ++total_;
  return {};
}

std::expected<PreparedImport, std::string> Preflight::finish() && {
  if (auto stop = preflight_stop(control_)) return std::unexpected(std::move(*stop));
  // The last keys, fewer than spill_limit, go to a run of their own, so that the merge below
  // covers the whole import.
  if (auto spilled = keys_.spill(control_); !spilled) return std::unexpected(std::move(spilled.error()));
  std::vector<KeyIndex::Run> runs = keys_.take_runs();
  // A lone run needs no merge: it came from one pending set, which refuses repeats, or from a
  // merge that checked for them. An import without items has no run at all.
  if (runs.size() >= 2) {
    // Only to find a repeated key: the merged run is closed at once.
    auto merged = KeyIndex::merge(std::move(runs), control_);
    if (!merged) return std::unexpected(std::move(merged.error()));
  }
  // Writes the items still buffered before the spool is moved into the result; otherwise they
  // would be lost.
  if (auto flushed = flush_spool(); !flushed) return std::unexpected(std::move(flushed.error()));
  // A plain export of binary values, sets or maps shaped like a typed value
  // comes back otherwise than it left: say which attributes.
  if (!typed_values_.empty()) warnings_.push_back(typed_values_.note());
  return PreparedImport(std::move(spool_), std::move(warnings_), total_);
}

// Gives the plain error texts of the preflight one common code; the particular reason, such as
// duplicate-key, stays in the message.
dynamodb::wexl::Failure preflight_failure(std::string message) {
  return dynamodb::wexl::error("WEXL_IMPORT_PREFLIGHT", std::move(message));
}

}  // namespace corvabel::import::wexl
