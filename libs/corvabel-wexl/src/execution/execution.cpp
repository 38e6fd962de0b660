/*
 * Turns a document of AWS operations into what can be shown and agreed to before it runs, and
 * hides secrets in texts, typed values and JSON. Preparing parses and checks the document, then
 * walks the operations in execution order to collect endpoint uses, DSQL targets, rounding
 * warnings and approvals. Lookups and comparisons there work on the real texts; redaction of the
 * collected uses, targets and approvals comes after them. Hiding rests on a single list of strings
 * taken from the secret inputs, which is expanded into searchable forms, longest first, and shared
 * by the separate walks over native values, JSON and free text.
 */
#include "corvabel/wexl/execution/execution.hpp"

#include <algorithm>
#include <expected>
#include <iterator>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include <platform/base/base64.hpp>
#include <platform/base/echoed_forms.hpp>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/document/rules.hpp>
#include <corvabel/core/wexl/dsql/cluster_arn.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/core/wexl/resolved/resolve_operation.hpp>
#include <corvabel/core/wexl/resolved/validate_static.hpp>
#include <corvabel/core/wexl/value/tagged_json_reader.hpp>

namespace corvabel::wexl::execution {

namespace json = platform::json;
namespace model = corvabel::core::wexl;
namespace expression = corvabel::core::wexl::expression;
namespace connection = aws_executor::connection;
using model::OperationKind;
using model::control::EndpointSource;
using protocol::wexl::WexlConnectionFields;
using protocol::wexl::WexlDsqlTarget;
using protocol::wexl::WexlFieldPreview;

namespace {

// The system's own words (kinds, states, times, tags): never changed.
constexpr std::string_view kUntouchedKeys[] = {"type",      "result",     "status",     "version",     "service",
                                               "startedAt", "skipReason", "finishedAt", "failureKind", "sourceService"};
// Error codes are free text too: a peer names its own code, and one that
// echoes the request puts it there.
constexpr std::string_view kFreeTextKeys[] = {"raw",     "hint",     "code",       "where",       "detail",
                                              "message", "warnings", "errorChain", "userMessage", "awsErrorCode"};
// Below it the keys and numbers are the data's and the peer's own.
constexpr std::string_view kDataKey = "details";

bool among(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Goes down through lists and the values of both kinds of map, so a string nested at any depth
// counts as a secret of its own. Map keys are not taken, and the set keeps a string that occurs
// twice only once.
void collect_strings(const Value& value, std::set<std::string>& out) {
  if (const std::string* text = value.if_string()) {
    out.insert(*text);
  } else if (const model::value::List* list = value.if_list()) {
    for (const Value& element : *list) collect_strings(element, out);
  } else if (const model::value::Map* map = value.if_map() ? value.if_map() : value.if_native_map()) {
    for (const auto& [key, element] : *map) collect_strings(element, out);
  } else if (const auto* members = value.if_string_set()) {
    out.insert(members->begin(), members->end());
  }
}

// The needle must not be empty: find would match it at the same place for ever and the loop would
// not end. The search goes on behind each match in the old text, so a marker just written is not
// searched again in the same pass. With needle "ab", "xabaab" becomes x, marker, a, marker.
void replace_all(std::string& text, std::string_view needle) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(kRedacted);
    from = at + needle.size();
  }
  // As the needle is not empty, `from` is still 0 only when nothing matched; the text then keeps
  // its own buffer.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The length in bytes of the Unicode white-space character at the start of
// `text`, 0 when there is none.
std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  // The range 9 to 13 is tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  // A position past the end reads as 0, which equals none of the bytes tested below, so a sequence
  // cut off at the end of the text is not taken for white space.
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  // The UTF-8 bytes of U+0085 and U+00A0. The tests below cover U+1680, then U+2000 to U+200A with
  // U+2028, U+2029 and U+202F, then U+205F, then U+3000.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// A closing quote or bracket ends the path as white space does, so a path quoted in a message
// keeps its closing mark and the words after it.
bool ends_s3_path(unsigned char c, std::string_view rest) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || white_space_length(rest) > 0;
}

std::string shorten_s3_paths(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("s3://", from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    std::size_t end = at + 5;
    while (end < text.size() && !ends_s3_path(static_cast<unsigned char>(text[end]), text.substr(end))) ++end;
    const std::string_view inner = text.substr(at + 5, end - at - 5);
    const std::size_t first = inner.find('/');
    const std::size_t last = inner.rfind('/');
    if (first == std::string_view::npos || first == last) {
      out.append(text.substr(at, end - at));
    } else {
      out.append("s3://").append(inner.substr(0, first)).append("/").append(kRedacted).append("/").append(
          inner.substr(last + 1));
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// The texts the substring rule looks for, built once per redaction: every
// form of every secret, then the extra texts, longest first; equal lengths
// keep that order.
class Needles {
 public:
  // Extra texts are searched as given, without the further forms a secret gets. Empty ones are
  // left out because replace_all cannot take an empty needle.
  Needles(const std::vector<std::string>& secrets, const std::vector<std::string>& extras) : secrets_(secrets) {
    all_ = secrets_.forms();
    for (const std::string& extra : extras) {
      if (!extra.empty()) all_.push_back(extra);
    }
    // Longest first matters when one text is part of another: hiding "ab" before "abcd" would
    // break up the longer one and leave "cd" to be seen.
    std::stable_sort(all_.begin(), all_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  // The forms without the extra texts, for typed values and for the JSON keys, numbers and texts
  // that are not free text.
  [[nodiscard]] const SecretForms& secrets() const noexcept { return secrets_; }
  // Free text: the secrets and the extra texts, then the S3 paths.
  std::string hide_free(std::string_view text) const {
    // Paths are shortened last, because a needle that spans several segments of a path can only be
    // found while the path is still whole.
    std::string out(text);
    for (const std::string& needle : all_) replace_all(out, needle);
    return shorten_s3_paths(out);
  }

 private:
  SecretForms secrets_;
  std::vector<std::string> all_;
};

// Compares whole texts, which is how an empty secret is matched; SecretForms leaves it out since a
// substring search would find it everywhere.
bool is_secret(std::string_view text, const std::vector<std::string>& secrets) {
  return std::find(secrets.begin(), secrets.end(), text) != secrets.end();
}

// The pointer leads into the given map, so it is good only while that map lives and keeps the
// entry. Null means the name is absent, not that its value is empty.
const Value* field(const FieldMap& fields, std::string_view name) {
  auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

// A map can be held in either of two kinds; readers that only look up members take both alike
// through this.
const model::value::Map* any_map(const Value& value) {
  return value.if_map() != nullptr ? value.if_map() : value.if_native_map();
}

// The field's resolved text: present, resolving, and a string.
std::optional<std::string> resolved_text(const FieldMap& fields, std::string_view name,
                                         const expression::Roots& context) {
  const Value* value = field(fields, name);
  if (value == nullptr) return std::nullopt;
  auto resolved = expression::resolve(*value, context);
  // An expression that cannot be resolved and a value that is no string look the same as an absent
  // field to the caller. Where the difference counts, as in endpoint_use, the caller asks
  // `contains` itself.
  if (!resolved || resolved->if_string() == nullptr) return std::nullopt;
  return *resolved->if_string();
}

// The enum's number is the index into the table of texts, so the table must follow the order of
// the enum.
std::string kind_text(OperationKind kind) {
  return std::string(model::operation_kind_texts()[static_cast<std::size_t>(kind)]);
}

}  // namespace

// ---- Secrets -----------------------------------------------------------------

std::vector<std::string> secret_values(const Inputs& inputs) {
  // The set removes duplicates across inputs and gives byte order. The stable sort by length below
  // keeps that order among equal lengths, so the same inputs give the same list each time.
  std::set<std::string> strings;
  for (const auto& [name, input] : inputs) {
    if (input.secret) collect_strings(input.value, strings);
  }
  std::vector<std::string> out(strings.begin(), strings.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

namespace {

// `key` itself when `taken` does not hold it yet, else the first of
// "key (2)", "key (3)", ... that it does not hold: two keys that hide to
// the same text both stay shown.
template <class Taken>
std::string unused_key(std::string key, const Taken& taken) {
  if (!taken(key)) return key;
  // Ends as long as `taken` refuses only finitely many keys, which holds for the keys of a map or
  // an object. Numbering starts at 2 because the plain key counts as the first.
  for (std::size_t n = 2;; ++n) {
    std::string numbered = fmt::format("{} ({})", key, n);
    if (!taken(numbered)) return numbered;
  }
}

// Declared ahead because the walk over values and the walk over maps call each other for nested
// maps.
void redact_map(model::value::Map& map, const std::vector<std::string>& secrets, const SecretForms& forms);

// The text as shown when a secret shows in it; none when it shows none
// (the common case, which copies nothing).
std::optional<std::string> shown_text(std::string_view text, const std::vector<std::string>& secrets,
                                      const SecretForms& forms) {
  // The comparison with the whole text has to come before the search: an empty text that equals an
  // empty secret has no form to be found by, and would come back as unchanged.
  if (is_secret(text, secrets)) return std::string(kRedacted);
  if (!forms.found_in(text)) return std::nullopt;
  std::string shown(text);
  forms.hide(shown);
  return shown;
}

// A whole text equal to a secret (the empty one included) becomes the
// marker; in any other text each occurrence of a secret does. True when
// the text changed.
bool hide_in_text(std::string& text, const std::vector<std::string>& secrets, const SecretForms& forms) {
  auto changed = shown_text(text, secrets, forms);
  if (!changed) return false;
  text = std::move(*changed);
  return true;
}

// A view of the same memory, without a copy; it must not outlive the bytes.
std::string_view bytes_text(const model::value::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes as shown when a secret shows in them or in their base64 text,
// which is how a binary is shown (a key kept as base64 text, sent as B,
// comes back as bytes whose base64 is the secret). A secret in the base64
// text cannot be cut out of the bytes: the whole value becomes the marker.
std::optional<model::value::Bytes> shown_bytes(const model::value::Bytes& bytes,
                                               const std::vector<std::string>& secrets, const SecretForms& forms) {
  const std::string_view raw = bytes_text(bytes);
  // A secret in the bytes themselves can be cut out of them, so the rest of the value stays. This
  // is tried first, before the encoded texts, where a match costs the whole value.
  if (auto changed = shown_text(raw, secrets, forms)) return model::value::Bytes(changed->begin(), changed->end());
  // Empty bytes encode to an empty text, and the call above has already compared the empty text
  // with the secrets.
  if (raw.empty()) return std::nullopt;
  // Both alphabets are tried, because base64url writes '-' and '_' where base64 writes '+' and
  // '/', so a secret kept in one may not be found in the other.
  for (const std::string& encoded : {platform::base::base64_encode(raw), platform::base::base64url_encode(raw)}) {
    if (is_secret(encoded, secrets) || forms.found_in(encoded))
      return model::value::Bytes(kRedacted.begin(), kRedacted.end());
  }
  return std::nullopt;
}

// Changes the value in place and may change its type: a number that shows a secret can no longer
// be a number once it holds the marker, so it becomes a string. Types without a branch here, such
// as booleans, stay as they are.
void redact_native_with(Value& value, const std::vector<std::string>& secrets, const SecretForms& forms) {
  const auto shown = [&](std::string_view text) { return shown_text(text, secrets, forms); };
  if (const std::string* text = value.if_string()) {
    if (auto changed = shown(*text)) value = Value::string(std::move(*changed));
  } else if (const std::string* digits = value.if_decimal()) {
    if (auto changed = shown(*digits)) value = Value::string(std::move(*changed));
  } else if (const std::int64_t* integer = value.if_integer()) {
    // An integer is searched by its decimal digits. With the secret "1234" the integer 1234
    // becomes the string marker, while an integer without a match keeps its type.
    if (auto changed = shown(std::to_string(*integer))) value = Value::string(std::move(*changed));
  } else if (const model::value::Bytes* bytes = value.if_binary()) {
    if (auto changed = shown_bytes(*bytes, secrets, forms)) value = Value::binary(std::move(*changed));
  } else if (model::value::List* list = value.if_list()) {
    for (Value& element : *list) redact_native_with(element, secrets, forms);
  } else if (model::value::Map* map = value.if_map() ? value.if_map() : value.if_native_map()) {
    redact_map(*map, secrets, forms);
  } else if (const auto* members = value.if_string_set() ? value.if_string_set() : value.if_number_set()) {
    // Looks before rebuilding, so that a number set without a secret stays a number set. A single
    // member that shows one turns the whole set into a string set, since the marker is no number.
    if (std::none_of(members->begin(), members->end(), [&](const std::string& m) { return shown(m).has_value(); }))
      return;
    std::vector<std::string> texts;
    texts.reserve(members->size());
    for (const std::string& member : *members) texts.push_back(shown(member).value_or(member));
    // `members` points into `value`, so the new list is complete before this assignment replaces
    // what it points to. The binary set below keeps to the same order.
    value = Value::string_set(std::move(texts));
  } else if (const auto* blobs = value.if_binary_set()) {
    // Each blob is looked at once and its result kept, because shown_bytes may encode it twice. An
    // empty optional stands for a blob that is taken over as it was.
    std::vector<std::optional<model::value::Bytes>> shown_blobs;
    shown_blobs.reserve(blobs->size());
    for (const model::value::Bytes& blob : *blobs) shown_blobs.push_back(shown_bytes(blob, secrets, forms));
    if (std::none_of(shown_blobs.begin(), shown_blobs.end(), [](const auto& b) { return b.has_value(); })) return;
    std::vector<model::value::Bytes> changed;
    changed.reserve(blobs->size());
    for (std::size_t i = 0; i < blobs->size(); ++i)
      changed.push_back(shown_blobs[i] ? std::move(*shown_blobs[i]) : (*blobs)[i]);
    value = Value::binary_set(std::move(changed));
  }
}

void redact_map(model::value::Map& map, const std::vector<std::string>& secrets, const SecretForms& forms) {
  std::vector<std::pair<std::string, Value>> renamed;
  for (auto entry = map.begin(); entry != map.end();) {
    // The element comes before its key: a renamed entry is moved out of the map with its element,
    // which must be redacted by then.
    redact_native_with(entry->second, secrets, forms);
    if (auto key = shown_text(entry->first, secrets, forms)) {
      // Renamed entries wait outside the map. Put back during the loop, they could be visited a
      // second time, or take a name that a later kept key has.
      renamed.emplace_back(std::move(*key), std::move(entry->second));
      entry = map.erase(entry);
    } else {
      ++entry;
    }
  }
  // After every kept key is in place, so that none of them is lost to a
  // renamed one.
  for (auto& [key, element] : renamed) {
    // `contains` sees the entries put back so far, so two keys that both become the marker end as
    // the marker and the marker followed by " (2)".
    map.emplace(unused_key(std::move(key), [&map](const std::string& k) { return map.contains(k); }),
                std::move(element));
  }
}

// Where the walk is: in free text, and below the details (keys and numbers
// redacted too).
struct Place {
  // Both flags are only ever turned on during the walk down, so they hold for everything below the
  // key that set them. Free text also loses the extra texts and the middle of S3 paths, which
  // other texts keep.
  bool free = false;
  bool data = false;
};

// Walks the JSON in place. The place is passed by value, so a flag set for one member reaches what
// is below it but not its siblings.
void sanitize_json_with(json::Value& value, const std::vector<std::string>& secrets, const Needles& needles,
                        Place place) {
  if (std::string* text = value.if_string()) {
    if (place.free)
      *text = needles.hide_free(*text);
    else
      hide_in_text(*text, secrets, needles.secrets());
  } else if (value.is_number()) {
    // Outside the details a number is one of the system's own, such as a count, and a match with a
    // secret there would be chance.
    if (!place.data) return;
    std::string text(value.number_text());
    // The number is searched as its text and becomes a JSON string when it shows a secret, as a
    // number cannot hold the marker.
    if (hide_in_text(text, secrets, needles.secrets())) value = json::Value(std::move(text));
  } else if (json::Array* array = value.if_array()) {
    for (json::Value& element : *array) sanitize_json_with(element, secrets, needles, place);
  } else if (json::Object* object = value.if_object()) {
    for (json::Member& member : *object) {
      // Copied before the key may be renamed, because the choices below go by the name as it was
      // written.
      const std::string key = member.key;
      if (place.data && hide_in_text(member.key, secrets, needles.secrets())) {
        // The member itself is left out of the comparison: its key has just been moved from, and
        // it is the one being named.
        member.key = unused_key(std::move(member.key), [object, &member](const std::string& k) {
          return std::any_of(object->begin(), object->end(),
                             [&](const json::Member& other) { return &other != &member && other.key == k; });
        });
      }
      // Progress holds tagged JSON. It is read into a typed value so that binaries and sets are
      // redacted by their type and the tags stay intact, then written back. What cannot be read
      // that way falls through to the ordinary walk.
      if (key == "progress") {
        if (auto typed = model::value::read_tagged_json(member.value)) {
          redact_native_with(*typed, secrets, needles.secrets());
          member.value = model::value::to_tagged_json(*typed);
          continue;
        }
      }
      if (among(key, kUntouchedKeys)) continue;
      // The flags of this place are carried on and the key can add to them, so a "message" inside
      // the details is both free text and data.
      sanitize_json_with(member.value, secrets, needles,
                         Place{place.free || among(key, kFreeTextKeys), place.data || key == kDataKey});
    }
  }
}

// The redaction of many texts and values by one list of secrets, whose
// needles are built once instead of once per text.
class Redactor {
 public:
  // Only a reference to the list is kept, so the list must outlive the redactor; a temporary
  // vector must not be passed. The needles hold their own copies.
  explicit Redactor(const std::vector<std::string>& secrets) : secrets_(secrets), needles_(secrets, {}) {}
  // Has an effect even without secrets, as S3 paths are shortened all the same.
  [[nodiscard]] std::string text(std::string_view text) const { return needles_.hide_free(text); }
  // Without secrets the value is not walked at all. Unlike `text`, this leaves S3 paths in the
  // value whole.
  void native(Value& value) const {
    if (!secrets_.empty()) redact_native_with(value, secrets_, needles_.secrets());
  }

 private:
  const std::vector<std::string>& secrets_;
  Needles needles_;
};

}  // namespace

SecretForms::SecretForms(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty form would be found in each text and would keep replace_all from ending.
    if (secret.empty()) continue;
    for (std::string& form : platform::base::redaction_forms(secret)) {
      // Different secrets can share a form; the first one is kept, so that no text is searched
      // twice for the same thing.
      if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
    }
  }
  // Secrets may contain each other, and `hide` replaces in this order, so the longer form has to
  // be hidden while it is still whole.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Only tests and copies nothing, so callers ask this before they make a copy to hide in.
bool SecretForms::found_in(std::string_view text) const {
  return std::any_of(forms_.begin(), forms_.end(),
                     [text](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

void SecretForms::hide(std::string& text) const {
  for (const std::string& form : forms_) replace_all(text, form);
}

// Builds the forms anew for each call. For many values with the same secrets, Redactor builds them
// once.
void redact_native(Value& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  const SecretForms forms(secrets);
  redact_native_with(value, secrets, forms);
}

// `free` says whether the top value itself counts as free text; `data` starts out false and is set
// on reaching the details. An empty list of secrets is no reason to return early, since the extra
// texts and S3 paths are still to be hidden.
void sanitize_json(json::Value& value, const std::vector<std::string>& secrets,
                   const std::vector<std::string>& extra_texts, bool free) {
  const Needles needles(secrets, extra_texts);
  sanitize_json_with(value, secrets, needles, Place{free, false});
}

std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
  return Needles(secrets, {}).hide_free(text);
}

// ---- Operations ----------------------------------------------------------------

bool classification(const Operation& operation) {
  // True for the kinds that write or delete, and for Athena and DSQL whatever their SQL says,
  // since that text is not read here. Three kinds depend on their fields. The default is false, so
  // a kind newly added to the enum counts as false until it is listed.
  switch (operation.kind) {
    case OperationKind::dynamodb_put:
    case OperationKind::dynamodb_update:
    case OperationKind::dynamodb_delete:
    case OperationKind::dynamodb_batch_write:
    case OperationKind::dynamodb_transact_write:
    case OperationKind::dynamodb_delete_table:
    case OperationKind::dynamodb_truncate:
    case OperationKind::athena_query:
    case OperationKind::dsql_query:
    case OperationKind::dsql_transaction:
      return true;
    case OperationKind::dynamodb_execute_statement: {
      auto statement = operation.string("statement");
      // Without a statement text nothing shows that it only reads, so the answer is the one for a
      // write.
      if (!statement) return true;
      // The first word, split at Unicode white space.
      std::string_view text = *statement;
      // For "  SELECT * FROM t" `start` stops at 2 and `end` at 8, the word is lowered to "select"
      // and the result is false. An empty or blank statement gives an empty word, which is not
      // "select", and so true.
      std::size_t start = 0;
      while (start < text.size() && white_space_length(text.substr(start)) > 0) {
        start += white_space_length(text.substr(start));
      }
      std::size_t end = start;
      while (end < text.size() && white_space_length(text.substr(end)) == 0) ++end;
      const std::string_view word = text.substr(start, end - start);
      std::string lowered;
      // Only the ASCII letters are lowered, which is enough for the one word compared and does not
      // depend on the locale.
      for (char c : word) lowered.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      return lowered != "select";
    }
    case OperationKind::dynamodb_update_time_to_live: {
      const Value* enabled = field(operation.fields, "ttlEnabled");
      // Only the boolean true counts. A missing field, false, or a text in its place gives false.
      return enabled != nullptr && enabled->if_bool() != nullptr && *enabled->if_bool();
    }
    case OperationKind::dynamodb_import: {
      auto mode = operation.string("conflictMode");
      // A missing mode and every mode other than "skip-existing" give true.
      return !(mode && *mode == "skip-existing");
    }
    default:
      return false;
  }
}

std::vector<std::string> sql_texts(const Operation& operation) {
  // Gives the SQL as written, with its expressions unresolved. Kinds without SQL give an empty
  // list.
  std::vector<std::string> out;
  if (operation.kind == OperationKind::athena_query || operation.kind == OperationKind::dsql_query) {
    if (auto sql = operation.string("sql")) out.emplace_back(*sql);
  } else if (operation.kind == OperationKind::dsql_transaction) {
    const Value* statements = field(operation.fields, "statements");
    if (statements != nullptr && statements->if_list() != nullptr) {
      // Statements that are no map or have no SQL text are passed over, so a position in the
      // result need not be the position of the statement.
      for (const Value& statement : *statements->if_list()) {
        const model::value::Map* map = any_map(statement);
        if (map == nullptr) continue;
        const Value* sql = field(*map, "sql");
        if (sql != nullptr && sql->if_string() != nullptr) out.push_back(*sql->if_string());
      }
    }
  }
  return out;
}

// Reads the written type without resolving expressions; a type given by an expression comes back
// as that text.
std::optional<std::string> target_kind(const Value& target) {
  const model::value::Map* map = any_map(target);
  if (map == nullptr) return std::nullopt;
  const Value* type = field(*map, "type");
  if (type == nullptr || type->if_string() == nullptr) return std::nullopt;
  return *type->if_string();
}

Diagnostic unsupported_export(const Operation& operation) {
  return Diagnostic(model::codes::unsupported_operation, "S3 export targets are not implemented.")
      .with_operation(std::string(operation.name()))
      .with_field("target.type");
}

// ---- Contexts, endpoint uses, previews ----------------------------------------

expression::Roots context(const Invocation& invocation) {
  expression::Roots roots;
  for (const auto& [name, input] : invocation.inputs) roots.emplace(name, input.value);
  return roots;
}

expression::Roots preparation_context(const Document& document, const Invocation& invocation) {
  // Variables replace inputs of the same name. Then the names of the operations are taken out:
  // their results do not exist yet, and an expression that means such a result must fail to
  // resolve instead of reading an input or variable that shares the name.
  expression::Roots roots = context(invocation);
  for (const auto& [name, value] : document.variables) roots.insert_or_assign(name, value);
  for (const Operation& operation : document.operations) {
    roots.erase(model::normalize_operation_name(operation.name()));
  }
  return roots;
}

std::optional<EndpointUse> endpoint_use(const Operation& operation, const FieldMap& fields, std::string_view role,
                                        std::string_view service, const expression::Roots& context,
                                        const ProfileEndpoints& endpoints) {
  // Tells a profile that is not written, which means "default", from one that is written but
  // cannot be resolved yet, which leaves `profile` empty.
  const bool has_profile = fields.contains("profileName");
  std::optional<std::string> profile = has_profile ? resolved_text(fields, "profileName", context)
                                                   : std::optional<std::string>("default");
  std::optional<std::string> region;
  // A region in the table ARN goes before the region field, which is read only when the ARN gives
  // none.
  if (auto arn = resolved_text(fields, "tableArn", context)) {
    std::string_view text = *arn;
    std::size_t piece = 0;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others. Counted from 0,
    // piece 3 is the region: in "arn:aws:dynamodb:eu-west-1:..." it starts at 17 and ends at the
    // colon at 26, which gives "eu-west-1". An empty piece leaves the region unset.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ':') {
        if (piece == 3 && i > start) region = std::string(text.substr(start, i - start));
        ++piece;
        start = i + 1;
      }
    }
  }
  if (!region) region = resolved_text(fields, "region", context);

  std::optional<std::string> endpoint;
  EndpointSource source = EndpointSource::saved_profile;
  // An endpoint written in the document wins over a saved one and is reported even when it cannot
  // be resolved yet; the use then has no endpoint but still names the document as its source.
  if (fields.contains("endpointUrl")) {
    endpoint = resolved_text(fields, "endpointUrl", context);
    source = EndpointSource::document_override;
  } else if (profile && endpoints.contains(*profile) && endpoints.find(*profile)->second) {
    endpoint = endpoints.find(*profile)->second;
  } else if (has_profile && !profile &&
             std::any_of(endpoints.begin(), endpoints.end(), [](const auto& entry) { return entry.second; })) {
    // The profile is known only during the run and at least one profile has a saved endpoint, so
    // one may come into play. The use is reported without an endpoint instead of being left out.
    endpoint = std::nullopt;
  } else {
    // No endpoint other than the service's usual one is in question, so there is nothing to
    // report.
    return std::nullopt;
  }
  return EndpointUse{std::string(operation.name()), kind_text(operation.kind), std::string(role), std::string(service),
                     std::move(profile), std::move(region), std::move(endpoint), source};
}

std::optional<EndpointUse> operation_endpoint_use(const Operation& operation, const FieldMap& fields,
                                                  const expression::Roots& context,
                                                  const ProfileEndpoints& endpoints) {
  // Kinds of neither service give none; prepare lists the DSQL ones among its targets instead.
  if (connection::is_dynamodb_kind(operation.kind)) {
    return endpoint_use(operation, fields, "operation", "dynamodb", context, endpoints);
  }
  if (connection::is_athena_kind(operation.kind)) {
    return endpoint_use(operation, fields, "operation", "athena", context, endpoints);
  }
  return std::nullopt;
}

std::optional<EndpointUse> import_source_endpoint_use(const Operation& operation, const FieldMap& fields,
                                                      const expression::Roots& context,
                                                      const ProfileEndpoints& endpoints) {
  const Value* written = field(fields, "source");
  if (written == nullptr) return std::nullopt;
  auto resolved = expression::resolve(*written, context);
  // The source may be a single expression for the whole map or a map with expressions inside. The
  // pointer leads into `resolved`, which therefore has to stay alive to the end.
  const model::value::Map* source = resolved ? any_map(*resolved) : nullptr;
  // When the whole does not resolve, perhaps because one member waits for the run, the written map
  // is used, so that its other members can still be resolved one by one.
  if (source == nullptr) source = any_map(*written);
  if (source == nullptr) return std::nullopt;
  const Value* type = field(*source, "type");
  if (type == nullptr) return std::nullopt;
  std::string service;
  auto type_value = expression::resolve(*type, context);
  if (!type_value) {
    // With the type unknown, only an endpoint written in the source itself makes the use worth
    // reporting, and the service is then described in words.
    if (!source->contains("endpointUrl")) return std::nullopt;
    service = "resolved during run";
  } else if (type_value->if_string() != nullptr && *type_value->if_string() == "dynamodb-table") {
    service = "dynamodb";
  } else if (type_value->if_string() != nullptr && *type_value->if_string() == "s3") {
    service = "s3";
  } else {
    return std::nullopt;
  }
  // A copy, because the profile may be added. A source without a profile of its own takes that of
  // the operation; no other field is passed down.
  FieldMap source_fields = *source;
  if (!source_fields.contains("profileName")) {
    if (const Value* profile = field(fields, "profileName")) source_fields.emplace("profileName", *profile);
  }
  return endpoint_use(operation, source_fields, "import source", service, context, endpoints);
}

void sanitize_endpoint_uses(std::vector<EndpointUse>& uses, const std::vector<std::string>& secrets) {
  // Endpoints that do not parse are dropped before anything is hidden, since a marker inside the
  // text could itself keep it from parsing. Uses whose endpoint is not known yet stay.
  std::erase_if(uses, [](const EndpointUse& use) {
    return use.endpoint.has_value() && !connection::parsed_endpoint(*use.endpoint).has_value();
  });
  const Redactor redactor(secrets);
  for (EndpointUse& use : uses) {
    if (use.profile) use.profile = redactor.text(*use.profile);
    if (use.region) use.region = redactor.text(*use.region);
    if (use.endpoint) use.endpoint = redactor.text(*use.endpoint);
  }
}

WexlFieldPreview connection_field_preview(const Value* value, const expression::Roots& context,
                                          const expression::RootSet& names, const Operation& operation,
                                          std::string_view field_name) {
  WexlFieldPreview preview;
  // Puts the field and the operation on the diagnostic, which the expression functions cannot name
  // as they are given only the value.
  auto invalid = [&](Diagnostic diagnostic) {
    preview.status = WexlFieldPreview::Status::invalid;
    preview.diagnostic =
        std::move(diagnostic).with_field(std::string(field_name)).with_operation(std::string(operation.name()));
    return preview;
  };
  if (value == nullptr) return preview;  // missing
  if (auto valid = expression::validate_static_expressions(*value, context, &names); !valid) {
    return invalid(std::move(valid.error()));
  }
  auto roots = expression::expression_roots(*value);
  if (!roots) return invalid(std::move(roots.error()));
  // One reference to an operation is enough to make the whole field pending. This has to be
  // decided before resolving: the roots hold no operation names, so `resolve` would fail and the
  // field would be shown as invalid instead of waiting.
  for (const std::string& root : *roots) {
    if (names.contains(root)) {
      preview.status = WexlFieldPreview::Status::pending;
      return preview;
    }
  }
  auto resolved = expression::resolve(*value, context);
  if (!resolved) return invalid(std::move(resolved.error()));
  preview.status = WexlFieldPreview::Status::resolved;
  preview.value = std::move(*resolved);
  return preview;
}

std::vector<WexlConnectionFields> preview_connection_fields(const Document& document, const Invocation& invocation) {
  // Gives one entry for each operation in document order, disabled ones included.
  const expression::Roots roots = preparation_context(document, invocation);
  expression::RootSet names;
  for (const Operation& operation : document.operations) names.insert(model::normalize_operation_name(operation.name()));
  const std::vector<std::string> secrets = secret_values(invocation.inputs);
  const Redactor redactor(secrets);
  // Only a resolved preview has a value to hide. Texts are treated as free text, so their S3 paths
  // are shortened too; other values go through the typed walk.
  auto redact = [&redactor](WexlFieldPreview& preview) {
    if (preview.status != WexlFieldPreview::Status::resolved || !preview.value) return;
    if (const std::string* text = preview.value->if_string()) {
      preview.value = Value::string(redactor.text(*text));
    } else {
      redactor.native(*preview.value);
    }
  };
  // Operation after operation names the same profile and table: a written
  // text's redacted preview is a function of the field and the text alone
  // (the roots, names and secrets stay as they are for the whole document),
  // so it is kept by those, with only the operation named anew.
  std::unordered_map<std::string, WexlFieldPreview> previews_of_texts;
  // One buffer for all lookups, so that a repeated text costs no new allocation for its key.
  std::string key;
  const auto preview_of = [&](const Operation& operation, std::string_view field_name) {
    const Value* value = model::resolved::effective_field(operation, document.defaults, field_name);
    const std::string* text = value == nullptr ? nullptr : value->if_string();
    // Missing fields and values that are no string have no text to be kept by, and are worked out
    // each time.
    if (text == nullptr) {
      WexlFieldPreview preview = connection_field_preview(value, roots, names, operation, field_name);
      redact(preview);
      return preview;
    }
    key.assign(field_name);
    // The zero byte divides the field name from the text, so that two different pairs cannot run
    // together into the same key.
    key += '\0';
    key += *text;
    auto known = previews_of_texts.find(key);
    if (known == previews_of_texts.end()) {
      WexlFieldPreview preview = connection_field_preview(value, roots, names, operation, field_name);
      redact(preview);
      return previews_of_texts.emplace(key, std::move(preview)).first->second;
    }
    // A copy, so that naming this operation does not alter the preview kept for the others.
    WexlFieldPreview preview = known->second;
    if (preview.diagnostic) preview.diagnostic->operation = std::string(operation.name());
    return preview;
  };
  std::vector<WexlConnectionFields> out;
  out.reserve(document.operations.size());
  for (std::size_t index = 0; index < document.operations.size(); ++index) {
    const Operation& operation = document.operations[index];
    WexlConnectionFields preview;
    // The place in the document, not in the execution order.
    preview.operation_index = index;
    preview.profile_name = preview_of(operation, "profileName");
    preview.table_arn = preview_of(operation, "tableArn");
    preview.cluster_arn = preview_of(operation, "clusterArn");
    preview.database_role = preview_of(operation, "databaseRole");
    out.push_back(std::move(preview));
  }
  return out;
}

// ---- Preparing -------------------------------------------------------------------

bool PreparedRequest::requires_acknowledgement() const {
  // An endpoint saved in a profile needs no consent, one written in the document does. Only the
  // source is looked at, so a document endpoint that is not resolved yet counts too.
  return !approvals.empty() || std::any_of(endpoint_uses.begin(), endpoint_uses.end(), [](const EndpointUse& use) {
           return use.source == EndpointSource::document_override;
         });
}

namespace {

model::document::DocumentPath document_path(const Invocation& invocation) {
  if (!invocation.path) return std::nullopt;
  return std::filesystem::path(*invocation.path);
}

}  // namespace

namespace {

// The checks after reading, on a document that document::parse gave (so the
// document rules found nothing), with runs of equal findings collapsed.
// The execution order it finds is left in `order` when one is given.
std::vector<Diagnostic> check_read_document(
    const Document& document, const Invocation& invocation,
    std::expected<std::vector<std::size_t>, std::vector<Diagnostic>>* order = nullptr) {
  const expression::Roots roots = context(invocation);
  // Holds either the order or the findings that prevented one. The static checks run in both cases
  // and get a null order in the second.
  auto found_order = model::document::execution_order(document);
  std::vector<Diagnostic> found =
      model::resolved::validate_static_operations(document, roots, found_order ? &*found_order : nullptr);
  auto connections = connection::validate_static_connections(document, roots, invocation.profile_endpoints);
  std::move(connections.begin(), connections.end(), std::back_inserter(found));
  // Copied and not moved, because the same findings are handed to the caller through `order` on
  // the next line.
  if (!found_order) std::copy(found_order.error().begin(), found_order.error().end(), std::back_inserter(found));
  if (order != nullptr) *order = std::move(found_order);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

std::expected<Document, std::vector<Diagnostic>> validate_invocation(const Invocation& invocation) {
  // Errors in reading are returned by themselves, as the later checks need a document to work on.
  auto document = model::document::parse(invocation.source, document_path(invocation));
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<Diagnostic> found = check_read_document(*document, invocation);
  if (!found.empty()) return std::unexpected(std::move(found));
  return std::move(*document);
}

namespace {

// The fields an operation's endpoint uses read (import sources included).
constexpr std::string_view kEndpointUseFields[] = {"endpointUrl", "profileName", "region", "source", "tableArn"};

// A cast to 'number' keeps a double, as templates always have: a text or
// decimal of more digits than a double holds is said, naming the field,
// instead of changing the number silently.
// The numbers each template text's casts round, in order, by text: the
// same texts come back in operation after operation, and the roots stay as
// they are for the whole preparation.
using RoundedByText = std::unordered_map<std::string, std::vector<std::string>>;

const std::vector<std::string>& rounded_numbers(std::string_view text, const expression::Roots& roots,
                                                RoundedByText& known) {
  // The reference returned stays good while more texts are added, because an unordered_map does
  // not move its elements when it grows.
  if (auto found = known.find(std::string(text)); found != known.end()) return found->second;
  std::vector<std::string> rounded;
  // A text that cannot be scanned gives an empty list, which is kept as well, so it is not scanned
  // again.
  if (auto tokens = expression::scan(text)) {
    for (const auto& token : *tokens) {
      const auto* found = std::get_if<expression::Expression>(&token);
      if (found == nullptr) continue;
      if (auto number = expression::number_cast_rounding(*found, roots)) rounded.push_back(std::move(*number));
    }
  }
  return known.emplace(std::string(text), std::move(rounded)).first->second;
}

void note_rounded_numbers(const Operation& operation, const FieldMap& defaults, const expression::Roots& roots,
                          RoundedByText& known, std::vector<Diagnostic>& warnings) {
  // The operation's fields merged with the defaults it does not set, in
  // the order of their names.
  std::vector<const std::pair<const std::string, Value>*> fields;
  // Holds pointers to the entries in place of copies; both maps must stay unchanged while they are
  // used.
  fields.reserve(operation.fields.size() + defaults.size());
  for (const auto& entry : operation.fields) fields.push_back(&entry);
  for (const auto& entry : defaults) {
    if (!operation.fields.contains(entry.first)) fields.push_back(&entry);
  }
  // Merging needs both halves sorted by name already, so it relies on the field maps being walked
  // in key order. Own fields b and d with defaults a and c start as b, d, a, c, split at 2, and
  // become a, b, c, d.
  std::inplace_merge(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(operation.fields.size()),
                     fields.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : fields) {
    const auto& [name, value] = *entry;
    if (expression::structural_field(name)) continue;
    (void)expression::visit_expressions(
        value, expression::field_shape(name), [&](std::string_view text) -> std::expected<void, Diagnostic> {
          // A cheap test that spares plain texts the lookup and the scan.
          if (!expression::may_hold_expression(text)) return {};
          // The numbers are shared between operations but the warnings are not: each operation and
          // field that holds the text gets its own.
          for (const std::string& rounded : rounded_numbers(text, roots, known)) {
            Diagnostic warning(kNumberRounded,
                               fmt::format("A cast to 'number' keeps only the digits of a double: the value is "
                                           "sent as {}. Cast to 'string' to keep every digit.",
                                           rounded));
            warnings.push_back(std::move(warning).with_operation(std::string(operation.name())).with_field(name));
          }
          return {};
        });
  }
}

}  // namespace

PreparedRequest prepare(Invocation invocation) { return prepare(std::move(invocation), std::nullopt); }

// A caller that has already parsed the source hands the document over in `read`. It is taken as it
// is, without parsing again, so it must come from this invocation's source.
PreparedRequest prepare(Invocation invocation, std::optional<Document> read) {
  PreparedRequest prepared;
  // The whole-document check of validate_invocation, keeping the document
  // when only the checks after reading found something: reading the same
  // text again would give the same document.
  if (read) {
    prepared.document = std::move(read);
  } else if (auto parsed = model::document::parse(invocation.source, document_path(invocation))) {
    prepared.document = std::move(*parsed);
  } else {
    prepared.diagnostics = std::move(parsed.error());
  }
  // The order of the document as checked: execution_order is a function
  // of the document alone.
  std::expected<std::vector<std::size_t>, std::vector<Diagnostic>> order;
  if (prepared.document) prepared.diagnostics = check_read_document(*prepared.document, invocation, &order);
  // Without a document only the diagnostics and the invocation are filled in. Findings of the
  // later checks do not stop here: what can be shown is still prepared beside them.
  if (!prepared.document) {
    prepared.invocation = std::move(invocation);
    return prepared;
  }
  // A reference into `prepared`, so the document must not be replaced from here on.
  const Document& document = *prepared.document;
  const expression::Roots roots = preparation_context(document, invocation);
  prepared.connection_fields = preview_connection_fields(document, invocation);
  // Without an execution order the previews above are all there is; endpoint uses, targets,
  // warnings and approvals stay empty.
  if (order) {
    std::set<std::string, std::less<>> skipped;
    // Network settings are looked up once per cluster ARN; a failure is none.
    std::map<std::string, std::optional<DsqlClusterNetwork>, std::less<>> networks;
    // An operation's endpoint use is a function of its service and the
    // texts of these fields (the roots and saved endpoints stay as they are),
    // and operations repeat the same profile and table: the use is kept by
    // those, with only the operation named anew.
    static constexpr std::string_view endpoint_fields[] = {"profileName", "tableArn", "region", "endpointUrl"};
    std::unordered_map<std::string, std::optional<EndpointUse>> endpoint_uses_of_texts;
    RoundedByText rounded_by_text;
    std::string endpoint_key;
    const auto remembered_endpoint_use = [&](const Operation& operation,
                                             const FieldMap& fields) -> std::optional<EndpointUse> {
      const auto compute = [&] {
        return operation_endpoint_use(operation, fields, roots, invocation.profile_endpoints);
      };
      // The first letter keeps the services apart: a DynamoDB and an Athena operation with the
      // same field texts must not share a use.
      endpoint_key.assign(1, connection::is_dynamodb_kind(operation.kind) ? 'd'
                             : connection::is_athena_kind(operation.kind) ? 'a'
                                                                           : 'o');
      for (const std::string_view name : endpoint_fields) {
        // A field that gives no key makes the use be computed afresh and not kept.
        if (!connection::append_text_key(endpoint_key, field(fields, name))) return compute();
      }
      auto known = endpoint_uses_of_texts.find(endpoint_key);
      // The absence of a use is kept too, so operations without a special endpoint are also worked
      // out only once.
      if (known == endpoint_uses_of_texts.end()) return endpoint_uses_of_texts.emplace(endpoint_key, compute()).first->second;
      std::optional<EndpointUse> use = known->second;
      if (use) {
        use->operation_name = std::string(operation.name());
        use->operation_kind = kind_text(operation.kind);
      }
      return use;
    };
    // Dependencies come before their dependents in this order, so one pass is enough to carry a
    // skip along a chain: with A disabled, B depending on A and C on B, B is entered in `skipped`
    // before C is looked at.
    for (std::size_t index : *order) {
      const Operation& operation = document.operations[index];
      const std::string name(operation.name());
      bool skip = !operation.enabled();
      for (std::string_view dependency : operation.dependencies()) {
        if (skipped.contains(dependency)) skip = true;
      }
      if (skip) {
        skipped.insert(name);
        continue;
      }
      if (connection::is_dsql_kind(operation.kind)) {
        const FieldMap effective = model::resolved::effective_fields(operation, document.defaults);
        WexlDsqlTarget target;
        // Each of these stays empty when it is missing or depends on a result of the run.
        target.profile = resolved_text(effective, "profileName", roots);
        target.cluster_arn = resolved_text(effective, "clusterArn", roots);
        target.database_role = resolved_text(effective, "databaseRole", roots);
        std::optional<DsqlClusterNetwork> network;
        if (target.cluster_arn) {
          // An ARN that does not parse leaves the region and the network unset, but the target is
          // still listed.
          if (auto arn = model::dsql::ClusterArn::parse(*target.cluster_arn)) {
            target.region = std::string(arn->region);
            auto known = networks.find(*target.cluster_arn);
            if (known == networks.end()) {
              std::optional<DsqlClusterNetwork> looked_up;
              if (invocation.network) looked_up = invocation.network->network_for(*target.cluster_arn);
              known = networks.emplace(*target.cluster_arn, std::move(looked_up)).first;
            }
            network = known->second;
          }
        }
        target.is_admin = target.database_role && *target.database_role == "admin";
        if (network) {
          target.route = network->route;
          target.tls_level = network->tls_level;
        }
        // Operations share an entry only when profile, cluster and role are all known. Two
        // unresolved fields are equal as empty optionals, yet may turn out different during the
        // run.
        auto same = std::find_if(prepared.dsql_targets.begin(), prepared.dsql_targets.end(), [&](const auto& t) {
          return target.profile && target.cluster_arn && target.database_role && t.profile == target.profile &&
                 t.cluster_arn == target.cluster_arn && t.database_role == target.database_role;
        });
        if (same != prepared.dsql_targets.end()) {
          same->operation_names.push_back(name);
        } else {
          target.operation_names.push_back(name);
          prepared.dsql_targets.push_back(std::move(target));
        }
      }
      // The fields merged with the defaults, of those the endpoint uses read
      // (rather than a copy of every field of every operation).
      FieldMap merged;
      // The operation's own field goes before the default of the same name.
      for (const std::string_view key : kEndpointUseFields) {
        const Value* value = field(operation.fields, key);
        if (value == nullptr) value = field(document.defaults, key);
        if (value != nullptr) merged.emplace(key, *value);
      }
      if (auto use = remembered_endpoint_use(operation, merged)) prepared.endpoint_uses.push_back(std::move(*use));
      note_rounded_numbers(operation, document.defaults, roots, rounded_by_text, prepared.warnings);
      if (operation.kind == OperationKind::dynamodb_import) {
        if (auto use = import_source_endpoint_use(operation, merged, roots, invocation.profile_endpoints)) {
          // Compared with all uses recorded so far, so that an equal one is not listed again.
          if (std::find(prepared.endpoint_uses.begin(), prepared.endpoint_uses.end(), *use) ==
              prepared.endpoint_uses.end()) {
            prepared.endpoint_uses.push_back(std::move(*use));
          }
        }
      }
      if (operation.kind == OperationKind::dynamodb_delete_table || operation.kind == OperationKind::dynamodb_truncate) {
        ApprovalOperation approval{name, kind_text(operation.kind), {}, std::nullopt};
        // Looks at the operation's own fields only, without the defaults.
        if (auto target = resolved_text(operation.fields, "tableArn", roots)) {
          approval.target = *target;
        } else {
          auto written = operation.string("tableArn");
          // The text as written, or "Table" when there is none, followed by the note that it is
          // settled during the run, so that the approval still has a target to show.
          approval.target = std::string(written ? *written : std::string_view("Table")) + " (resolved during run)";
        }
        if (const Value* guard = field(operation.fields, "guard")) {
          auto resolved = expression::resolve(*guard, roots);
          // A guard that cannot be resolved yet is shown as written, so its presence is not lost.
          approval.guard = resolved ? std::move(*resolved) : *guard;
        }
        prepared.approvals.push_back(std::move(approval));
      }
    }
  }
  // Hiding waits until here because the steps above parse ARNs, look up networks and compare
  // targets by their real texts; two different clusters could look the same once redacted. The
  // connection fields were already redacted when they were previewed.
  const std::vector<std::string> secrets = secret_values(invocation.inputs);
  const Redactor redactor(secrets);
  for (ApprovalOperation& approval : prepared.approvals) {
    approval.target = redactor.text(approval.target);
    if (approval.guard) redactor.native(*approval.guard);
  }
  for (EndpointUse& use : prepared.endpoint_uses) {
    if (use.profile) use.profile = redactor.text(*use.profile);
    if (use.region) use.region = redactor.text(*use.region);
    if (use.endpoint) use.endpoint = redactor.text(*use.endpoint);
  }
  for (WexlDsqlTarget& target : prepared.dsql_targets) {
    // Pointers to the optionals, so that the texts are changed in place and an empty one stays
    // empty.
    for (auto* text : {&target.profile, &target.cluster_arn, &target.region, &target.database_role}) {
      if (*text) *text = redactor.text(**text);
    }
  }
  // Moved only now, since the inputs, saved endpoints and network lookup are read up to this
  // point.
  prepared.invocation = std::move(invocation);
  return prepared;
}

}  // namespace corvabel::wexl::execution
