/*
 * Builds HTTP requests for three AWS wire styles (JSON RPC, REST JSON and form-encoded query) and
 * turns JSON or XML error bodies into a ServiceError. The builders set neither host nor signature,
 * which the caller has to supply. Both parsers take the request id from the headers first and
 * return whatever they could read, so a malformed body yields a sparsely filled error rather than
 * a failure.
 */
#include "platform/aws/protocols.hpp"

#include <platform/json/stream_reader.hpp>
#include <pugixml.hpp>

#include "platform/aws/url.hpp"

namespace platform::aws {

HttpRequest json_rpc_request(std::string_view target_prefix, std::string_view operation, std::string body,
                             std::string_view json_version) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/";
  r.headers.set("Content-Type", "application/x-amz-json-" + std::string(json_version));
  r.headers.set("X-Amz-Target", std::string(target_prefix) + "." + std::string(operation));
  r.body = std::move(body);
  return r;
}

HttpRequest rest_json_request(std::string_view method, std::string path, const QueryParams& query, std::string body) {
  HttpRequest r;
  r.method = std::string(method);
  r.path = std::move(path);
  r.query = encode_query(query);
  // An empty body goes without a Content-Type.
  if (!body.empty()) r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpRequest query_request(std::string_view action, std::string_view version, const QueryParams& params) {
  // Action and Version lead, and the caller's parameters follow in their given order without a
  // check for duplicates.
  QueryParams all;
  all.reserve(params.size() + 2);
  all.emplace_back("Action", std::string(action));
  all.emplace_back("Version", std::string(version));
  all.insert(all.end(), params.begin(), params.end());
  HttpRequest r;
  r.method = "POST";
  r.path = "/";
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = encode_query(all);
  return r;
}

std::string sanitize_error_code(std::string_view type) {
  // The colon has to be cut first: "ns#FooException:x#1" becomes "ns#FooException" and then
  // "FooException", whereas starting with the last '#' would leave "1".
  if (auto colon = type.find(':'); colon != std::string_view::npos) type = type.substr(0, colon);
  if (auto hash = type.rfind('#'); hash != std::string_view::npos) type = type.substr(hash + 1);
  return std::string(type);
}

// A greedy label may span several path segments, so its slashes are kept as separators.
std::string encode_path_label(std::string_view label, bool greedy) { return percent_encode(label, greedy ? "/" : ""); }

ServiceError parse_json_error(const HttpResponse& response) {
  ServiceError error;
  if (auto id = response.aws_request_id()) error.extras["aws_request_id"] = *id;
  std::optional<std::string> type_field, code_field;
  json::StreamReader reader(response.body);
  if (reader.peek() == json::StreamReader::Kind::object && reader.begin_object()) {
    while (auto key = reader.next_key()) {
      std::string name(*key);
      // One of these names with a value that is not a string falls through to skip(), which keeps
      // the reader in step with the next key.
      if ((name == "__type" || name == "code" || name == "message" || name == "Message") &&
          reader.peek() == json::StreamReader::Kind::string) {
        auto value = reader.read_string();
        // Stops at broken input but keeps the fields read so far.
        if (!value) break;
        if (name == "__type")
          type_field = std::move(value);
        else if (name == "code")
          code_field = std::move(value);
        else if (!error.message)
          error.message = std::move(value);
      } else if (!reader.skip()) {
        break;
      }
    }
  }
  // The header wins over __type, and __type over code, whatever their order in the body.
  if (auto header = response.headers.get("X-Amzn-ErrorType"))
    error.code = sanitize_error_code(*header);
  else if (type_field)
    error.code = sanitize_error_code(*type_field);
  else if (code_field)
    error.code = sanitize_error_code(*code_field);
  return error;
}

ServiceError parse_query_error(const HttpResponse& response) {
  ServiceError error;
  if (auto id = response.aws_request_id()) error.extras["aws_request_id"] = *id;
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) return error;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node err = root.child("Error");
  // pugixml gives an empty node for a missing child, so the lookups can be chained without checks.
  // Error may sit under the root, inside Errors, or be the root itself.
  if (!err) err = root.child("Errors").child("Error");
  if (!err && std::string_view(root.name()) == "Error") err = root;
  if (err) {
    if (auto code = err.child("Code")) error.code = sanitize_error_code(code.text().get());
    if (auto message = err.child("Message")) error.message = message.text().get();
  }
  // An id from the headers takes precedence over one in the body.
  if (!error.extras.contains("aws_request_id")) {
    pugi::xml_node id = root.child("RequestId");
    if (!id) id = root.child("RequestID");
    if (id) error.extras["aws_request_id"] = id.text().get();
  }
  return error;
}

}  // namespace platform::aws
