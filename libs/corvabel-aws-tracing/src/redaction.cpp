/*
 * Replaces sensitive values in a JSON tree with a fixed marker, judging each object member by its
 * key alone. redact_sensitive_json takes the tree by value, walks it in place and hands it back,
 * while is_sensitive_key makes the decision for each key. Keys are reduced to lower-case ASCII
 * letters and digits first, so different spellings of one name are treated alike.
 */
#include "corvabel/aws_tracing/redaction.hpp"

#include <array>
#include <string>
#include <utility>

namespace corvabel::aws_tracing {
namespace json = platform::json;
namespace {

// Matched anywhere inside the reduced key, so entries must be lower case without separators;
// "access_key" here could never match.
constexpr std::array<std::string_view, 15> kSensitiveWords = {"token",
                                                              "secret",
                                                              "credential",
                                                              "password",
                                                              "cookie",
                                                              "otp",
                                                              "accesskey",
                                                              "session",
                                                              "expressionattributevalues",
                                                              "authorizationcode",
                                                              "authorizationurl",
                                                              "callbackquery",
                                                              "codeverifier",
                                                              "privatekey",
                                                              "dpopkey"};
// These words are too common to search for inside other names, so the reduced key must equal one:
// "Item" matches, "itemCount" does not.
constexpr std::array<std::string_view, 5> kSensitiveKeys = {"variables", "state", "items", "code", "item"};

void redact_in_place(json::Value& value) {
  if (json::Object* object = value.if_object()) {
    for (json::Member& member : *object) {
      if (is_sensitive_key(member.key)) {
        // The whole value goes, nested objects and arrays included, so there is no need to descend
        // into it.
        member.value = json::Value(std::string(kRedacted));
      } else {
        redact_in_place(member.value);
      }
    }
  } else if (json::Array* array = value.if_array()) {
    // Elements have no key of their own; only members of objects inside them can be redacted.
    for (json::Value& element : *array) redact_in_place(element);
  }
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  std::string reduced;
  reduced.reserve(key.size());
  // "Secret-Access_Key" becomes "secretaccesskey". Characters other than ASCII letters and digits
  // are dropped, and the explicit ranges keep the result independent of the locale.
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      reduced.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      reduced.push_back(c);
    }
  }
  for (std::string_view word : kSensitiveWords) {
    if (reduced.find(word) != std::string::npos) return true;
  }
  for (std::string_view whole : kSensitiveKeys) {
    if (reduced == whole) return true;
  }
  return false;
}

json::Value redact_sensitive_json(json::Value value) {
  // Parsed values are bounded in depth by the parser, so the recursion is too.
  redact_in_place(value);
  return value;
}

}  // namespace corvabel::aws_tracing
