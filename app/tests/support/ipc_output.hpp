#pragma once

// corvabel-ipc's standard output read back: each reply by its id (as JSON
// text), each event in the order printed. A line that is not JSON fails the
// test that reads it.

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_test {

struct IpcOutput {
  std::map<std::string, platform::json::Value> replies;
  std::vector<platform::json::Value> events;

  static IpcOutput read(const std::vector<std::string>& lines) {
    IpcOutput result;
    for (const std::string& line : lines) {
      auto parsed = platform::json::parse(line);
      if (!parsed) {
        ADD_FAILURE() << "not a JSON line: " << line;
        continue;
      }
      if (parsed->find("event") != nullptr) {
        result.events.push_back(std::move(*parsed));
      } else {
        const std::string id = platform::json::write((*parsed)["id"]);
        result.replies[id] = std::move(*parsed);
      }
    }
    return result;
  }
  static IpcOutput read_text(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return read(lines);
  }

  // The payloads of every `event`, in order.
  [[nodiscard]] std::vector<platform::json::Value> payloads(std::string_view event) const {
    std::vector<platform::json::Value> out;
    for (const auto& e : events) {
      if (e["event"].as_string() == event) out.push_back(e["payload"]);
    }
    return out;
  }
  // The call records of `event`, only those of `operation` when one is named.
  [[nodiscard]] std::vector<platform::json::Value> records(
      std::string_view event, std::optional<std::string_view> operation = std::nullopt) const {
    std::vector<platform::json::Value> out;
    for (const auto& payload : payloads(event)) {
      if (!operation || payload["record"]["operation"].as_string() == *operation) out.push_back(payload["record"]);
    }
    return out;
  }
};

}  // namespace corvabel_test
