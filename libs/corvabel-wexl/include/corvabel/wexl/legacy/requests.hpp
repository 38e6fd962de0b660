/*
 * Declares edits on stored requests and collections at two levels. One level takes and returns
 * just the collection list; the functions ending in _in_state take and return the whole
 * application-state payload. Both take it by value and hand the new one back inside the result, so
 * the caller must store what it gets. Two converters stand between the request type of the files
 * and that of the protocol.
 */
#pragma once
// Request and collection edits: the disk first, then the payload's
// collections. A failure on disk leaves the payload as it was.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include <corvabel/protocol/app_state.hpp>
#include <corvabel/protocol/requests.hpp>

#include "corvabel/wexl/legacy/app_state.hpp"
#include "corvabel/wexl/legacy/collections.hpp"

namespace corvabel::wexl::legacy::requests {

namespace payload = corvabel::protocol::app;
using Collections = app_state::Collections;

// Field for field; nothing is lost either way.
[[nodiscard]] corvabel::protocol::requests::DynamoRequest to_payload(DynamoRequest request);
// Takes the request by value, so a caller done with its copy can move it in.
[[nodiscard]] DynamoRequest from_payload(corvabel::protocol::requests::DynamoRequest request);

// Hands back the protocol's request type, not the file layer's.
[[nodiscard]] AppResult<payload::DynamoRequest> load_request(const std::filesystem::path& folder,
                                                             std::string_view name);
// On failure the result holds the error and no collections, so a caller that may need the old list
// must keep a copy before moving it in.
[[nodiscard]] AppResult<Collections> save_request(Collections collections, std::string_view folder,
                                                  const payload::DynamoRequest& request);
[[nodiscard]] AppResult<Collections> rename_request(Collections collections, std::string_view folder,
                                                    std::string_view old_name, std::string_view new_name);
[[nodiscard]] AppResult<Collections> create_collection(Collections collections, std::string_view base,
                                                       std::string_view name);
// Takes no collections and returns none: a payload already in memory does not learn of the markers
// from this call.
[[nodiscard]] AppResult<std::size_t> migrate_collections(std::span<const std::filesystem::path> bases);

// The same contract one level up: a failure returns no state, so keep a copy if it is still
// needed.
[[nodiscard]] AppResult<payload::AppStatePayload> save_request_in_state(payload::AppStatePayload state,
                                                                        std::string_view folder,
                                                                        const payload::DynamoRequest& request);
[[nodiscard]] AppResult<payload::AppStatePayload> rename_request_in_state(payload::AppStatePayload state,
                                                                          std::string_view folder,
                                                                          std::string_view old_name,
                                                                          std::string_view new_name);
[[nodiscard]] AppResult<payload::AppStatePayload> create_collection_in_state(payload::AppStatePayload state,
                                                                             std::string_view base,
                                                                             std::string_view name);

}  // namespace corvabel::wexl::legacy::requests
