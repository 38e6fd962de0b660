// wexl-import: the reading side of request-document imports from the
// command line, for tests and measurements.
//
//   wexl-import preflight [--format F] --schema SCHEMA [--cancel-after-ms N] PATH
//
// SCHEMA is {"pk":[name,kind],"sk":[name,kind]|null}. Prints one line:
// {"total":N,"warnings":[codes],"items":[the first three spool lines]} or
// {"error":text}; the exit status is 0 or 1 accordingly (2 for bad usage).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <corvabel/import/wexl.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace {

namespace json = platform::json;
using corvabel::import::DestinationKeyAttribute;
using corvabel::import::DestinationKeySchema;
namespace wexl = corvabel::import::wexl;

int usage() {
  std::fputs("usage: wexl-import preflight [--format F] --schema SCHEMA [--cancel-after-ms N] PATH\n", stderr);
  return 2;
}

std::optional<DestinationKeyAttribute> key_attribute(const json::Value& pair) {
  const json::Array* parts = pair.if_array();
  if (parts == nullptr || parts->size() != 2 || !(*parts)[0].is_string() || !(*parts)[1].is_string()) {
    return std::nullopt;
  }
  auto kind = corvabel::import::from_dynamodb_kind((*parts)[1].as_string());
  if (!kind) return std::nullopt;
  return DestinationKeyAttribute{(*parts)[0].as_string(), *kind};
}

std::optional<DestinationKeySchema> read_schema(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto partition = key_attribute((*parsed)["pk"]);
  if (!partition) return std::nullopt;
  DestinationKeySchema schema{*partition, std::nullopt};
  const json::Value& sort = (*parsed)["sk"];
  if (!sort.is_null()) {
    schema.sort_key = key_attribute(sort);
    if (!schema.sort_key) return std::nullopt;
  }
  return schema;
}

void print_error(const std::string& text) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("error").string(text).end_object();
  std::puts(out.c_str());
}

// Cancels the operation after a delay unless the work ends first.
class DelayedCancel {
 public:
  DelayedCancel(const corvabel::core::wexl::control::OperationControl& control, std::chrono::milliseconds delay)
      : thread_([this, control, delay] {
          std::unique_lock lock(mutex_);
          if (!woken_.wait_for(lock, delay, [this] { return done_; })) control.cancel();
        }) {}
  ~DelayedCancel() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "preflight") return usage();
  std::optional<wexl::ImportFileFormat> format;
  std::optional<DestinationKeySchema> schema;
  std::optional<long> cancel_after_ms;
  std::optional<std::string> path;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--format" && has_value) {
      auto named = wexl::ImportFileFormat::from_name(argv[++i]);
      if (!named) {
        print_error(named.error());
        return 1;
      }
      format = *named;
    } else if (arg == "--schema" && has_value) {
      schema = read_schema(argv[++i]);
      if (!schema) return usage();
    } else if (arg == "--cancel-after-ms" && has_value) {
      cancel_after_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (!arg.starts_with("--") && !path) {
      path = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!schema || !path) return usage();

  corvabel::core::wexl::control::RunControl run;
  const corvabel::core::wexl::control::OperationControl control = run.start_operation(std::nullopt);
  std::optional<DelayedCancel> canceller;
  if (cancel_after_ms) canceller.emplace(control, std::chrono::milliseconds(*cancel_after_ms));
  auto prepared = wexl::prepare_file_control(*path, format, *schema, &control);
  canceller.reset();
  if (!prepared) {
    print_error(prepared.error());
    return 1;
  }

  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("total").unsigned_integer(prepared->total()).key("warnings").begin_array();
  for (const std::string& warning : prepared->warnings()) writer.string(warning);
  writer.end_array().key("items").begin_array();
  auto lines = prepared->items();
  if (!lines) {
    print_error(lines.error());
    return 1;
  }
  for (int shown = 0; shown < 3; ++shown) {
    auto line = lines->next();
    if (!line) {
      print_error(line.error());
      return 1;
    }
    if (!*line) break;
    auto item = json::parse(**line);
    if (!item) {
      print_error(item.error().to_string());
      return 1;
    }
    writer.value(*item);
  }
  writer.end_array().end_object();
  std::puts(out.c_str());
  return 0;
}
