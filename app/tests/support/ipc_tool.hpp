#pragma once

// Runs corvabel-ipc as a user would: only the given environment, a request
// text on standard input, standard output and standard error captured.

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvabel_test {

struct IpcToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The address a test server fixture wrote into the folder `state_dir_variable`
// names; none outside ctest.
inline std::optional<std::string> test_server_endpoint(const char* state_dir_variable) {
  const char* dir = std::getenv(state_dir_variable);
  if (!dir) return std::nullopt;
  std::ifstream in(std::string(dir) + "/endpoint");
  std::string url;
  if (!(in >> url)) return std::nullopt;
  return url;
}

// What a shell command prints on standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline IpcToolRun run_ipc_tool(const std::filesystem::path& scratch, const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& args, const std::string& input = "") {
  std::ofstream(scratch / "stdin") << input;
  std::string command = "env -i";
  for (const auto& [key, value] : env) command += " " + key + "=" + shell_quoted(value);
  command += " " + shell_quoted(CORVABEL_IPC_PATH);
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  command += " <" + shell_quoted((scratch / "stdin").string()) + " 2>" + shell_quoted((scratch / "stderr").string());
  IpcToolRun result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream err(scratch / "stderr");
  std::stringstream s;
  s << err.rdbuf();
  result.err = s.str();
  return result;
}

struct IpcFeedRun {
  int status = -1;
  std::vector<std::string> lines;
};

// corvabel-ipc fed by a shell script of steps through a pipe, as a user's
// pipe would feed it: request lines, and waits on what the tool has printed
// so far (each capped at 60 s, so a broken run ends instead of hanging).
class IpcFeed {
 public:
  explicit IpcFeed(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

  // A step sending one request line.
  std::string send(const std::string& line) {
    const std::filesystem::path path = scratch_ / ("line" + std::to_string(files_++));
    std::ofstream(path) << line << "\n";
    return "cat " + shell_quoted(path.string()) + "; ";
  }
  // A step waiting until the output holds `text`.
  [[nodiscard]] std::string wait_for(const std::string& text) const { return wait_until("-qF", text); }
  // A step waiting until the reply to request `id` is out.
  [[nodiscard]] std::string wait_for_reply(int id) const {
    return wait_until("-q", "^{\"id\":" + std::to_string(id) + ",");
  }
  [[nodiscard]] std::filesystem::path out_path() const { return scratch_ / "out.jsonl"; }

  // Runs the steps into corvabel-ipc under only `env`: its exit status and
  // its standard output, line by line.
  IpcFeedRun run(const std::vector<std::string>& steps, const std::map<std::string, std::string>& env) const {
    std::string command = "{ ";
    for (const auto& step : steps) command += step;
    command += "} | env -i";
    for (const auto& [key, value] : env) command += " " + key + "=" + shell_quoted(value);
    command += " " + shell_quoted(CORVABEL_IPC_PATH) + " >" + shell_quoted(out_path().string()) + " 2>/dev/null";
    const std::filesystem::path script = scratch_ / "run.sh";
    std::ofstream(script) << command << "\n";
    IpcFeedRun result;
    const int raw = std::system(("bash " + shell_quoted(script.string())).c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(out_path());
    for (std::string line; std::getline(in, line);) result.lines.push_back(std::move(line));
    return result;
  }

 private:
  [[nodiscard]] std::string wait_until(const char* grep_options, const std::string& pattern) const {
    return std::string("for _ in $(seq 3000); do grep ") + grep_options + " " + shell_quoted(pattern) + " " +
           shell_quoted(out_path().string()) + " 2>/dev/null && break; sleep 0.02; done; ";
  }

  std::filesystem::path scratch_;
  int files_ = 0;
};

}  // namespace corvabel_test

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace corvabel_test {

// corvabel-ipc reading requests line by line from the test, so that a
// request can wait for the answer to the one before it.
class IpcSession {
 public:
  // `stderr_path`: where the tool's standard error goes (else nowhere).
  explicit IpcSession(const std::map<std::string, std::string>& env, const std::string& stderr_path = "/dev/null") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = CORVABEL_IPC_PATH;
    char* argv[] = {path.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  IpcSession(const IpcSession&) = delete;
  IpcSession& operator=(const IpcSession&) = delete;
  ~IpcSession() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Sends one request and answers every line printed until its reply,
  // the reply last; empty when the tool stopped or 20 seconds passed.
  std::vector<std::string> call(int id, const std::string& command, const std::string& args = "{}") {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + command + "\",\"args\":" + args + "}\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const std::string reply_start = "{\"id\":" + std::to_string(id) + ",";
    std::vector<std::string> lines;
    for (;;) {
      std::string next = read_line();
      if (next.empty()) return {};
      lines.push_back(next);
      if (next.starts_with(reply_start)) return lines;
    }
  }

  // The tool's process id (-1 when it could not be started).
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Sends one request without waiting for anything.
  bool send(int id, const std::string& command, const std::string& args = "{}") {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + command + "\",\"args\":" + args + "}\n";
    return ::write(to_child_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // Every line printed until one containing `needle`, that one last; empty
  // when the tool stopped or `limit_ms` passed without such a line.
  std::vector<std::string> lines_until(const std::string& needle, int limit_ms = 20000) {
    std::vector<std::string> lines;
    for (;;) {
      std::string next = read_line(limit_ms);
      if (next.empty()) return {};
      lines.push_back(next);
      if (next.find(needle) != std::string::npos) return lines;
    }
  }

  // Closes the tool's standard input, as a window closing would end it; what
  // it still prints stays readable.
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // Waits up to `limit_ms` for the tool to end: its exit status, or -1 when
  // a signal ended it or it was still running (it is then killed, so that a
  // tool that would never end does not hold the test).
  int wait_exit(int limit_ms) {
    if (pid_ <= 0) return -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&p, 1, limit_ms) > 0;
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Closes the tool's standard input, as a window closing would end it, reads
  // what it still prints, and answers its exit status (-1 when a signal
  // ended it).
  int close_and_wait() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    char chunk[4096];
    while (from_child_ >= 0 && ::read(from_child_, chunk, sizeof chunk) > 0) {}
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string read_line(int limit_ms = 20000) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace corvabel_test
