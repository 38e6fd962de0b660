#pragma once

// Keys and signatures made by minisign_sign.py (Python's own Ed25519 and
// BLAKE2b), so the verifier is checked against an independent signer.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::updater::testing {

class Signer {
 public:
  Signer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvabel-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // The public key (base64 of the key file) of a new key pair `name`.
  std::string keygen(const std::string& name) {
    run("keygen '" + dir_.string() + "' " + name);
    return slurp(dir_ / (name + ".pub"));
  }

  // The base64 signature file of `data` by key `name`; `options` as the script takes them.
  std::string sign(const std::string& name, const std::string& data, const std::string& options = "") {
    std::ofstream(dir_ / "payload", std::ios::binary) << data;
    return run("sign '" + dir_.string() + "' " + name + " '" + (dir_ / "payload").string() + "' " + options);
  }

 private:
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string run(const std::string& args) {
    const std::string command = "python3 '" CORVABEL_SOURCE_DIR "/platform/updater/tests/minisign_sign.py' " + args;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace platform::updater::testing
