#pragma once

// The Athena metadata of the local store as the application state carries it.

#include <expected>
#include <string>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::athena_service {

// The active Athena records, each map keyed by record id.
struct AthenaMetadataMaps {
  corvabel::protocol::app::StringMap<corvabel::protocol::app::AthenaCatalog> catalogs;
  corvabel::protocol::app::StringMap<corvabel::protocol::app::AthenaDatabase> databases;
  corvabel::protocol::app::StringMap<corvabel::protocol::app::AthenaTable> tables;
  corvabel::protocol::app::StringMap<corvabel::protocol::app::AthenaWorkgroup> workgroups;
};

class AthenaService {
 public:
  // Under the shared store lock, the four active loads in the order
  // catalogues, databases, tables, workgroups. The first failure ends the
  // reload with its text ("Database error: {}", "JSON error: {}"); without a
  // store "Failed to get database state", with a poisoned lock "Failed to lock
  // database state".
  [[nodiscard]] static std::expected<AthenaMetadataMaps, std::string> load_metadata_from_db(const host::AppHandle& app);
};

}  // namespace corvabel_lib::service::athena_service
