// corvabel-ipc: the back end without a window, for scripts and end-to-end
// tests. It runs the start-up and the setup step (data directory from
// QOVA_APP_DATA_DIR), waits for the background start task, then invokes
// IPC commands:
//
//   corvabel-ipc invoke NAME ['JSON']
//     Prints the reply as one JSON line and exits 0, or prints the error
//     value (a JSON string or error object) as one JSON line and exits 1.
//     Arguments default to {}. Events are not printed.
//
//   corvabel-ipc
//     Reads one request a line from standard input,
//       {"cmd":"NAME","args":{...},"id":ANY}      ("args" and "id" optional)
//     and prints, as JSON lines in the order they happen,
//       every emitted event:  {"event":"NAME","payload":PAYLOAD}
//       every reply:          {"id":ID,"cmd":"NAME","ok":true,"reply":VALUE}
//                          or {"id":ID,"cmd":"NAME","ok":false,"error":VALUE}
//     ("id" echoes the request's, null without one). A line that is not such
//     a request (bad JSON, a key repeated anywhere in it, no "cmd") is
//     answered {"id":ID,"cmd":null,"ok":false,"error":"invalid request line: ..."}
//     with the id recovered when the line's top level can still be walked,
//     else null. A "cmd" longer than 200 characters is echoed cut, with "…".
//     Synchronous commands run
//     in request order, asynchronous ones concurrently, so replies may come
//     out of order: match them by "id". The end of input is the window
//     closing: snapshot queries still running are stopped (each answers
//     "Snapshot query was stopped: the application is closing"); it waits
//     for every reply, then exits 0.
//
//   corvabel-ipc --list-commands
//   corvabel-ipc --list-events
//     Print every command name of the dispatcher's table, or every event name
//     the back end emits, one a line in byte order, and exit 0 without any
//     start-up. The front end's contract is checked against these lists.
//
// As a test mode, updates come from the address CORVABEL_TEST_ENDPOINTS names
// "update", verified with CORVABEL_TEST_UPDATE_PUBKEY, replacing the file
// CORVABEL_TEST_UPDATE_TARGET (when set); the SSO portal and SSO OIDC clients
// use the addresses it names "sso" and "sso-oidc". The table is read once at
// start; an address off the loopback host stops the start.
//
// Standard output carries only these JSON lines; everything else the back end
// writes (start-up lines, stray prints) goes to standard error. A failed setup
// step prints "Failed to setup app: error encountered during setup hook: {}"
// on standard error and exits 101.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <corvabel/app/test_endpoints.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>
#include <platform/base/open_files.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/app/event_sink.hpp"
#include "corvabel/app/log/logger.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/host/aws_config_watcher.hpp"
#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/service/app_update_service.hpp"
#include "corvabel_lib/setup/setup.hpp"

namespace {

namespace json = platform::json;
using corvabel_lib::ipc::CommandReply;

constexpr int kSetupFailedStatus = 101;

// One output line in three parts written one after the other, so that a
// reply or event text of many megabytes is handed over as it is, never
// copied into a line of its own.
struct Line {
  std::string head;
  std::string body;
  std::string_view tail;
};

// Writes whole lines from its own thread, so nobody who emits an event ever
// waits for the reader of standard output.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out), thread_([this] { run(); }) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { close(); }

  void push(std::string line) { push(Line{std::move(line), {}, {}}); }

  void push(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // Writes what is queued and stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::deque<Line> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !lines_.empty(); });
        if (lines_.empty()) return;
        batch.swap(lines_);
      }
      // Each line is dropped once written: a big one does not wait for the
      // rest of its batch.
      for (; !batch.empty(); batch.pop_front()) {
        Line& line = batch.front();
        write_text(line.head);
        write_releasing(line.body);
        write_text(line.tail);
        std::fputc('\n', out_);
      }
      std::fflush(out_);
    }
  }

  // An empty part may have no storage at all (a line without tail), and
  // fwrite must not be handed a null pointer, whatever the size.
  void write_text(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out_);
  }

  // Writes `body`, which is dropped afterwards. A text of many megabytes (a
  // state or reply of a hundred thousand tables) leaves slice by slice, and
  // the pages of each slice written are handed back at once rather than
  // when the whole has gone: the reader takes it at its own pace, and the
  // back end meanwhile builds the next one. Only pages wholly inside the
  // text are handed back (the allocator's own words around it stay); the
  // text reads as zeros there afterwards, which nobody reads.
  void write_releasing(std::string& body) {
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    if (body.size() < 4 * kSlice) {
      write_text(body);
      return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(body.data());
    std::uintptr_t released = (start + page - 1) / page * page;  // the first page wholly inside
    for (std::size_t at = 0; at < body.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, body.size() - at);
      if (std::fwrite(body.data() + at, 1, n, out_) != n) return;
      const std::uintptr_t written_end = (start + at + n) / page * page;
      if (written_end > released) {
        (void)::madvise(reinterpret_cast<void*>(released), written_end - released, MADV_DONTNEED);
        released = written_end;
      }
    }
  }

  std::FILE* out_;
  std::mutex mutex_;  // guards lines_ and closed_
  std::condition_variable wake_;
  std::deque<Line> lines_;
  bool closed_ = false;
  std::thread thread_;
};

class PrintingSink final : public corvabel::app::EventSink {
 public:
  explicit PrintingSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    std::string head = "{\"event\":";
    head += json::to_json_text(name);
    head += ",\"payload\":";
    if (payload_json.empty()) payload_json = "null";
    writer_->push(Line{std::move(head), std::move(payload_json), "}"});
    return {};
  }

 private:
  std::shared_ptr<LineWriter> writer_;
};

class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

Line reply_line(const json::Value& id, std::string_view command, CommandReply reply) {
  std::string head = "{\"id\":";
  head += json::write(id);
  head += ",\"cmd\":";
  head += json::to_json_text(platform::base::echo_text(command));
  head += reply.ok ? ",\"ok\":true,\"reply\":" : ",\"ok\":false,\"error\":";
  return Line{std::move(head), std::move(reply.json), "}"};
}

// Counts replies not yet printed.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    changed_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Calls `on_line` with each line of `fd` (without its end; a last line
// without one too). Read in large blocks: line-at-a-time stream reading
// synchronised with stdio is slow for big inputs.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  std::vector<char> block(std::size_t{1} << 16);
  std::string partial;  // a line begun in an earlier block
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(block.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
      if (partial.empty()) {
        on_line(chunk.substr(start, end - start));
      } else {
        partial.append(chunk.substr(start, end - start));
        on_line(std::string_view(partial));
        partial.clear();
      }
      start = end + 1;
    }
    partial.append(chunk.substr(start));
  }
  if (!partial.empty()) on_line(std::string_view(partial));
}

// The "id" of a request line that failed to parse, so that the caller can
// still match the refusal: found when the line is an object whose members
// up to the fault are well delimited and exactly one of them is an "id"
// holding JSON. Null otherwise. Values are skipped by their brackets and
// strings only; a value cut off by the end of the line is not trusted.
json::Value recover_id(std::string_view line) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  };
  // Past the closing quote of the string opening at `at`, or npos.
  const auto string_end = [&](std::size_t at) {
    for (std::size_t k = at + 1; k < line.size(); ++k) {
      if (line[k] == '\\') {
        ++k;
      } else if (line[k] == '"') {
        return k + 1;
      }
    }
    return npos;
  };
  // Past the value starting at `i`: at the ',' or '}' that ends it, or npos.
  const auto value_end = [&](std::size_t at) {
    std::size_t depth = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c == '"') {
        at = string_end(at);
        if (at == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return c == '}' ? at : npos;
        --depth;
      } else if (c == ',' && depth == 0) {
        return at;
      }
      ++at;
    }
    return npos;
  };

  const json::ParseOptions strict{.duplicate_keys = json::ParseOptions::DuplicateKeys::reject};
  std::optional<json::Value> id;
  std::size_t ids = 0;
  skip_space();
  if (i >= line.size() || line[i] != '{') return json::Value();
  ++i;
  for (;;) {
    skip_space();
    if (i >= line.size() || line[i] != '"') break;
    const std::size_t key_end = string_end(i);
    if (key_end == npos) break;
    auto key = json::parse(line.substr(i, key_end - i));
    i = key_end;
    skip_space();
    if (i >= line.size() || line[i] != ':') break;
    ++i;
    const std::size_t end = value_end(i);
    if (end == npos) break;
    if (key && key->is_string() && key->as_string() == "id") {
      ++ids;
      auto value = json::parse(line.substr(i, end - i), strict);
      if (value) id = std::move(*value);
    }
    i = end;
    if (line[i] == '}') break;
    ++i;
  }
  if (ids != 1 || !id) return json::Value();
  return std::move(*id);
}

void serve_lines(const corvabel_lib::host::AppHandle& app, corvabel_lib::ipc::Dispatcher& dispatcher,
                 const std::shared_ptr<LineWriter>& writer) {
  auto pending = std::make_shared<Pending>();
  // A repeated key would leave the command reading one of two values the
  // caller sent: such a line is refused.
  const json::ParseOptions strict{.duplicate_keys = json::ParseOptions::DuplicateKeys::reject};
  for_each_line(STDIN_FILENO, [&](std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto request = json::parse(text, strict);
    const json::Value* cmd = request ? request->find("cmd") : nullptr;
    json::Value* args = request ? request->find("args") : nullptr;
    json::Value id;
    if (!request) {
      id = recover_id(text);
    } else if (const json::Value* given = request->find("id")) {
      id = *given;
    }
    if (!request || cmd == nullptr || !cmd->is_string() ||
        (args != nullptr && !args->is_object() && !args->is_null())) {
      std::string reason =
          request ? std::string("expected {\"cmd\":\"NAME\",\"args\":{...}}") : request.error().to_string();
      writer->push("{\"id\":" + json::write(id) + ",\"cmd\":null,\"ok\":false,\"error\":" +
                   json::to_json_text("invalid request line: " + reason) + "}");
      return;
    }
    const std::string name = cmd->as_string();
    corvabel_lib::ipc::Invocation invocation;
    invocation.command = name;
    if (args != nullptr && args->is_object()) invocation.arguments = std::move(*args);
    invocation.reply = [writer, pending, id, name](CommandReply reply) {
      writer->push(reply_line(id, name, std::move(reply)));
      pending->done();
    };
    invocation.channel = [writer](std::uint64_t channel, std::string message) {
      writer->push("{\"channel\":" + std::to_string(channel) + ",\"message\":" + message + "}");
    };
    pending->add();
    if (!dispatcher.dispatch_command(std::move(invocation))) {
      writer->push(reply_line(id, name, CommandReply::failure(corvabel_lib::ipc::command_not_found(name))));
      pending->done();
    }
  });
  // Nothing more will come: what runs without end must not keep the replies waiting.
  corvabel_lib::setup::begin_exit(app);
  pending->wait_all();
}

// Every event the back end sends to the page. The front end's contract test
// also scans the back end's sources for emitted names missing here.
constexpr std::array kEmittedEvents = {
    corvabel_lib::host::kAppStateUpdated,
    corvabel_lib::host::aws_config_watcher::kAwsProfilesChanged,
    corvabel_lib::host::kAwsCallStarted,
    corvabel_lib::host::kAwsCallFinished,
    corvabel_lib::host::kAwsCallFailed,
    corvabel_lib::host::kExportJobUpdated,
    corvabel_lib::host::kExportJobFailed,
    corvabel_lib::host::kExportJobCancelled,
    corvabel_lib::host::kExportJobCompleted,
    corvabel_lib::host::kImportJobUpdated,
    corvabel_lib::host::kTruncateJobUpdated,
    corvabel_lib::host::kSnapshotRecordUpdated,
    corvabel_lib::host::kWexlCollectionsChanged,
    corvabel_lib::host::kWexlExecutionProgress,
    corvabel_lib::host::kDsqlSessionUpdated,
    corvabel_lib::host::kDsqlRunUpdated,
    std::string_view("backend-log"),      // the log view's entries
    std::string_view("log://log"),        // every log line, for the page's console
    std::string_view("menu_select_all"),  // the window's Edit menu
};

int print_sorted(std::vector<std::string_view> names) {
  std::ranges::sort(names);
  for (std::string_view name : names) {
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int list_commands() {
  std::vector<std::string_view> names;
  for (const corvabel_lib::ipc::CommandEntry& entry : corvabel_lib::commands::command_table())
    names.push_back(entry.name);
  return print_sorted(std::move(names));
}

int usage() {
  std::fputs("usage: corvabel-ipc [invoke NAME ['JSON'] | --list-commands | --list-events]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::base::tune_allocator();
  // A table's history holds every snapshot file open while it is read.
  platform::base::raise_open_file_limit();
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") return list_commands();
  if (argc == 2 && std::string_view(argv[1]) == "--list-events") {
    return print_sorted({kEmittedEvents.begin(), kEmittedEvents.end()});
  }
  const bool invoke = argc >= 2 && std::string_view(argv[1]) == "invoke";
  if ((argc >= 2 && !invoke) || (invoke && (argc < 3 || argc > 4))) return usage();

  // A test mode: the servers of the test endpoint table stand in for the real ones.
  if (auto loaded = corvabel::app::load_test_endpoints(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }

  // Standard output is kept for the JSON lines: whatever else writes to it
  // (the database's start-up lines, stray prints) lands on standard error.
  const int json_fd = ::dup(STDOUT_FILENO);
  std::FILE* json_out = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (json_out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("corvabel-ipc");
    return 1;
  }
  // A pipe's default 64 KiB would hand a state or reply of megabytes to its
  // reader in hundreds of wakeups, each text held meanwhile; a wider pipe
  // (where the system allows one) passes it in fewer. Not a pipe: unchanged.
  (void)::fcntl(json_fd, F_SETPIPE_SZ, 1 << 20);
  auto writer = std::make_shared<LineWriter>(json_out);

  const corvabel::app::ShellPaths shell = corvabel::app::ShellPaths::from_process_environment();
  corvabel::app::log::LoggerOptions log_options;
  if (auto log_dir = shell.app_log_dir()) log_options.directory = *log_dir;
  log_options.to_stdout = false;
  auto logger = std::make_shared<corvabel::app::log::Logger>(std::move(log_options));
  platform::base::log::install_sink(logger);

  platform::async::init_shared_runtime();
  std::shared_ptr<corvabel::app::EventSink> sink;
  if (invoke) {
    sink = std::make_shared<DiscardingSink>();
  } else {
    sink = std::make_shared<PrintingSink>(writer);
  }
  int status = 0;
  {
    corvabel_lib::host::AppHandle app(sink);
    // A test mode: updates come from the test endpoint table's server.
    app.manage(std::make_shared<corvabel_lib::service::app_update_service::UpdateSettings>(
        corvabel_lib::service::app_update_service::UpdateSettings::for_test_mode()));
    corvabel_lib::setup::register_managed_state(app);
    const auto stderr_line = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
    };
    auto setup = corvabel_lib::setup::setup_app(app, shell, {stderr_line, stderr_line});
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error().c_str());
      status = kSetupFailedStatus;
    } else {
      corvabel_lib::setup::wait_for_background_start(app);
      corvabel_lib::ipc::Dispatcher dispatcher(app, corvabel_lib::commands::command_table());
      if (invoke) {
        CommandReply reply = dispatcher.dispatch(argv[2], argc == 4 ? std::string_view(argv[3]) : "{}");
        status = reply.ok ? 0 : 1;
        writer->push(std::move(reply.json));
      } else {
        serve_lines(app, dispatcher, writer);
      }
      corvabel_lib::setup::shutdown_app(app);
    }
  }
  platform::async::shutdown_shared_runtime();
  writer->close();
  std::fclose(json_out);
  logger->flush();
  platform::base::log::install_sink(nullptr);
  return status;
}
