#pragma once
// The older collection marker, "collection.toml": version, type, the moment
// of creation and free metadata.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <platform/base/rfc3339.hpp>

#include "corvabel/wexl/legacy_format/error.hpp"

namespace corvabel::wexl::legacy_format {

struct CollectionMetadata {
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::map<std::string, std::string> tags;
  friend bool operator==(const CollectionMetadata&, const CollectionMetadata&) = default;
};

struct CollectionMarker {
  std::string version;
  std::string type;
  platform::base::UtcTime created;
  CollectionMetadata metadata;

  // Version "1.0", type "corvabel-collection", created now, no metadata.
  [[nodiscard]] static CollectionMarker make_new();
  // The file's text: the three keys, then the metadata table.
  [[nodiscard]] std::string to_toml() const;
  [[nodiscard]] static std::expected<CollectionMarker, CorvabelCoreError> from_toml(std::string_view text);
  // Replaces "collection.toml" in the folder whole (temporary file, fsync,
  // rename), so that a crash never leaves half a marker.
  [[nodiscard]] std::expected<void, CorvabelCoreError> save_to_directory(const std::filesystem::path& folder) const;
  [[nodiscard]] static std::expected<CollectionMarker, CorvabelCoreError> load_from_directory(
      const std::filesystem::path& folder);
  [[nodiscard]] static bool exists_in_directory(const std::filesystem::path& folder) noexcept;

  friend bool operator==(const CollectionMarker&, const CollectionMarker&) = default;
};

}  // namespace corvabel::wexl::legacy_format
