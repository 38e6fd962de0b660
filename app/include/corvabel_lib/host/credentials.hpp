#pragma once

// The registered credentials change hub of the running application.

#include <memory>

#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::host {

// The registered hub, made and registered on first use with the DynamoDB
// client-cache subscriber first in line; concurrent first uses all get the
// one hub that was registered.
[[nodiscard]] std::shared_ptr<credentials::CredentialsChangeHub> credentials_change_hub(const AppHandle& app);

}  // namespace corvabel_lib::host
