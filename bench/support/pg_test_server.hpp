#pragma once

// A throw-away PostgreSQL server for a benchmark run, started with
// scripts/pg-test-server in a private temporary folder (never the build tree)
// and stopped, with its folder removed, when the object goes.
//
//   bench::PgTestServer server;
//   if (!server.started()) return 1;
//   const std::string& port = server.setting("PGPORT");
//   ...
//   return server.stop() ? 0 : 1;

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace bench {

class PgTestServer {
 public:
  PgTestServer() {
    std::string dir = (std::filesystem::temp_directory_path() / "corvabel-pg-bench.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    if (std::system((script() + " start " + dir_).c_str()) != 0) return;
    std::ifstream in(dir_ + "/connection.env");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) settings_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    started_ = !settings_.empty();
  }
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;
  ~PgTestServer() { stop(); }

  [[nodiscard]] bool started() const noexcept { return started_; }
  // The server's folder, for files a benchmark wants beside it.
  [[nodiscard]] const std::string& dir() const noexcept { return dir_; }
  [[nodiscard]] const std::map<std::string, std::string>& settings() const noexcept { return settings_; }
  // A value of connection.env (PGPORT, PG_SOCKET_DIR, PG_CA_FILE, ...); throws when absent.
  [[nodiscard]] const std::string& setting(const std::string& name) const { return settings_.at(name); }

  // Stops the server and removes its folder; true when the stop succeeded.
  bool stop() {
    if (dir_.empty()) return stopped_ok_;
    stopped_ok_ = std::system((script() + " stop " + dir_).c_str()) == 0;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    return stopped_ok_;
  }

 private:
  static std::string script() { return std::string(CORVABEL_SOURCE_DIR) + "/scripts/pg-test-server"; }

  std::string dir_;
  std::map<std::string, std::string> settings_;
  bool started_ = false;
  bool stopped_ok_ = false;
};

}  // namespace bench
