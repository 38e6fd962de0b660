#pragma once

// One request sent through a corvabel-ipc session and its reply read as the
// front end reads it, for tests that start and kill several processes.
//
//   auto session = corvabel_test::started_session(env, next_id++);
//   auto [ok, reply] = corvabel_test::request_reply(*session, next_id++, "wexl_discover", json::Value());

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "ipc_tool.hpp"
#include "json_fields.hpp"

namespace corvabel_test {

// A new session on `env`, returned once its start-up is done (it has
// answered request `id`).
inline std::unique_ptr<IpcSession> started_session(const std::map<std::string, std::string>& env, int id) {
  auto session = std::make_unique<IpcSession>(env);
  EXPECT_FALSE(session->call(id, "wexl_parse", R"({"request":{"source":""}})").empty());
  return session;
}

// {ok, the reply or the error}; {false, a text} when no readable reply came.
inline std::pair<bool, platform::json::Value> request_reply(IpcSession& session, int id, const std::string& command,
                                                            const platform::json::Value& request) {
  namespace json = platform::json;
  const auto lines = session.call(id, command, json::to_json_text(json::Object{{"request", request}}));
  if (lines.empty()) return {false, json::Value("no reply")};
  auto line = json::parse(lines.back());
  if (!line) return {false, json::Value(lines.back())};
  const bool ok = at(*line, "ok").as_bool();
  return {ok, at(*line, ok ? "reply" : "error")};
}

}  // namespace corvabel_test
