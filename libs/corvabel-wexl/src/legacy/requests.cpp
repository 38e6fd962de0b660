/*
 * Converts requests between the stored format and the protocol format, and carries out load, save,
 * rename and create on collections. One set of templates serves both directions, with the target
 * map types passed in as parameters. The changing operations work on storage first and touch the
 * in-memory collections only after that succeeded. The functions ending in _in_state wrap them for
 * a whole app state: they move the collections out, run the operation and move the result back in.
 */
#include "corvabel/wexl/legacy/requests.hpp"

#include <utility>
#include <variant>

namespace corvabel::wexl::legacy::requests {

namespace fs = std::filesystem;
namespace proto = corvabel::protocol::requests;
namespace stored = legacy_format;

namespace requests_detail {

// Between the two map types: the same keys and values, another comparator.
template <class To, class From>
To move_map(From&& from) {
  // Values are moved, but the key is passed as it is and so copied, because a map's keys cannot be
  // moved from. The target then orders the entries by its own comparator.
  To out;
  for (auto& [key, value] : from) out.emplace(key, std::move(value));
  return out;
}

// Chosen for optional maps because it is the more specialized overload. An absent map stays absent
// and does not turn into an empty one, a difference the stored format keeps for delete and put.
template <class To, class From>
std::optional<To> move_map(std::optional<From>&& from) {
  if (!from) return std::nullopt;
  return move_map<To>(std::move(*from));
}

// The four records have the same fields under the same names on both sides.
template <class Map, class TextMap, class To, class From>
To move_query(From&& f) {
  // The values are matched to the target's fields by position, not by name. Swapping two
  // neighbouring strings here, or reordering the fields of one side only, could still compile and
  // would put text into the wrong field.
  return To{std::move(f.name),
            std::move(f.table_arn),
            std::move(f.profile_name),
            std::move(f.key_condition_expression),
            move_map<Map>(std::move(f.expression_attribute_values)),
            move_map<TextMap>(std::move(f.expression_attribute_names)),
            std::move(f.index_name),
            f.limit,
            f.consistent_read,
            f.scan_index_forward,
            std::move(f.depends_on)};
}

// Initializes by position as move_query does, so the order below must stay that of the target
// record.
template <class Map, class TextMap, class To, class From>
To move_update(From&& f) {
  return To{std::move(f.name),
            std::move(f.table_arn),
            std::move(f.profile_name),
            move_map<Map>(std::move(f.key_values)),
            std::move(f.set_expression),
            std::move(f.remove_expression),
            move_map<TextMap>(std::move(f.expression_attribute_names)),
            move_map<Map>(std::move(f.expression_attribute_values)),
            std::move(f.depends_on)};
}

template <class Map, class TextMap, class To, class From>
To move_delete_or_put(From&& f) {
  // Delete and put differ only in the name of their fourth field: put has item, delete has
  // key_values. The map is picked by which name exists at compile time, and the rest is shared.
  // The two attribute maps are optional here and go through the optional overload.
  Map keys;
  if constexpr (requires { f.item; }) {
    keys = move_map<Map>(std::move(f.item));
  } else {
    keys = move_map<Map>(std::move(f.key_values));
  }
  return To{std::move(f.name),
            std::move(f.table_arn),
            std::move(f.profile_name),
            std::move(keys),
            std::move(f.condition_expression),
            move_map<TextMap>(std::move(f.expression_attribute_names)),
            move_map<Map>(std::move(f.expression_attribute_values)),
            std::move(f.depends_on)};
}

// The same alternative on the other side, told apart by its fields: the two
// variants list the four operations in the same order.
template <class Map, class TextMap, class To, class From>
To move_operation(From&& operation) {
  // The order of the tests matters: delete has no field tested for, so it is what remains after
  // query, update and put. The indices are the positions in the target variant: query 0, update 1,
  // delete 2, put 3. A new alternative without its own test would land in the delete branch.
  return std::visit(
      [](auto&& op) -> To {
        if constexpr (requires { op.key_condition_expression; }) {
          return move_query<Map, TextMap, std::variant_alternative_t<0, To>>(std::move(op));
        } else if constexpr (requires { op.set_expression; }) {
          return move_update<Map, TextMap, std::variant_alternative_t<1, To>>(std::move(op));
        } else if constexpr (requires { op.item; }) {
          return move_delete_or_put<Map, TextMap, std::variant_alternative_t<3, To>>(std::move(op));
        } else {
          return move_delete_or_put<Map, TextMap, std::variant_alternative_t<2, To>>(std::move(op));
        }
      },
      std::move(operation));
}

template <class To, class Map, class TextMap, class From>
To move_request(From&& request) {
  // Starts with an empty operation list, which the loop fills in the original order.
  To out{std::move(request.name), {}, move_map<Map>(std::move(request.variables))};
  out.operations.reserve(request.operations.size());
  using ToOperation = typename decltype(out.operations)::value_type;
  for (auto& operation : request.operations) {
    out.operations.push_back(move_operation<Map, TextMap, ToOperation>(std::move(operation)));
  }
  return out;
}

}  // namespace requests_detail

using namespace requests_detail;

proto::DynamoRequest to_payload(DynamoRequest request) {
  return move_request<proto::DynamoRequest, proto::JsonMap, proto::TextMap>(std::move(request));
}

DynamoRequest from_payload(proto::DynamoRequest request) {
  return move_request<DynamoRequest, stored::JsonMap, stored::StringMap>(std::move(request));
}

AppResult<payload::DynamoRequest> load_request(const fs::path& folder, std::string_view name) {
  auto request = load_request_from_collection(folder, name);
  if (!request) return std::unexpected(std::move(request.error()));
  return to_payload(std::move(*request));
}

AppResult<Collections> save_request(Collections collections, std::string_view folder,
                                    const payload::DynamoRequest& request) {
  // The const request is copied for the conversion, since the original is needed again below for
  // the in-memory update. When the write fails, the function returns before the collections are
  // changed.
  if (auto saved = save_request_to_collection(fs::path(std::string(folder)), from_payload(request)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return app_state::upsert_request_in_collections(std::move(collections), folder, request);
}

AppResult<Collections> rename_request(Collections collections, std::string_view folder, std::string_view old_name,
                                      std::string_view new_name) {
  // The storage call hands back the renamed request, and that result, converted, goes into the
  // in-memory collections under the old name's lookup. Memory thus follows what storage returned.
  auto renamed = rename_request_in_collection(fs::path(std::string(folder)), old_name, new_name);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return app_state::rename_request_in_collections(std::move(collections), folder, old_name,
                                                  to_payload(std::move(*renamed)));
}

AppResult<Collections> create_collection(Collections collections, std::string_view base, std::string_view name) {
  // The qualifier is needed: without it the name would resolve to the functions of this namespace,
  // which hide the storage function of the same name.
  auto created = legacy::create_collection(fs::path(std::string(base)), name);
  if (!created) return std::unexpected(std::move(created.error()));
  return app_state::upsert_collection_in_state(std::move(collections),
                                               app_state::request_collection_to_protocol(std::move(*created)));
}

AppResult<std::size_t> migrate_collections(std::span<const fs::path> bases) {
  return migrate_collections_to_markers(bases);
}

AppResult<payload::AppStatePayload> save_request_in_state(payload::AppStatePayload state, std::string_view folder,
                                                          const payload::DynamoRequest& request) {
  // The collections are moved out of the state for the call. On failure the whole state is dropped
  // with the error, so a caller that wants to go on must have passed a copy.
  auto collections = save_request(std::move(state.request_collections), folder, request);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

AppResult<payload::AppStatePayload> rename_request_in_state(payload::AppStatePayload state, std::string_view folder,
                                                            std::string_view old_name, std::string_view new_name) {
  // Same exchange as in save_request_in_state: the state is complete again only after the
  // assignment below.
  auto collections = rename_request(std::move(state.request_collections), folder, old_name, new_name);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

AppResult<payload::AppStatePayload> create_collection_in_state(payload::AppStatePayload state, std::string_view base,
                                                               std::string_view name) {
  // The new collection is stored on disk by the inner call before the state receives it.
  auto collections = create_collection(std::move(state.request_collections), base, name);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

}  // namespace corvabel::wexl::legacy::requests
