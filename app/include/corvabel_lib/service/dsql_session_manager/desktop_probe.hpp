#pragma once

// The desktop side of the connection test.

#include <string>

#include <corvabel/dsql/control/endpoints.hpp>

namespace corvabel_lib::service::dsql_session_manager::desktop_probe {

// The management endpoint as the cluster stage shows it: the URL and where
// it came from ("default", "AWS_ENDPOINT_URL_DSQL" or the profile's
// services section), or why it could not be settled.
[[nodiscard]] std::string describe_endpoint(const corvabel::dsql::control::ControlEndpoint& endpoint);

}  // namespace corvabel_lib::service::dsql_session_manager::desktop_probe
