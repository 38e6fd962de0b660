#pragma once

// The connect options shared by `dsql-probe connect` and `dsql-probe query`.

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "corvabel/dsql/session/connect.hpp"

namespace corvabel::dsql::probe {

// Option name (without "--") to value.
using ConnectArgs = std::map<std::string, std::string, std::less<>>;

// The connector's parameters from the options and the AWS_* variables; on
// failure the reason has been printed and the exit code is returned.
std::expected<session::ConnectParams, int> build_connect_params(const ConnectArgs& args, bool pin_formats);

}  // namespace corvabel::dsql::probe
