#pragma once

// The front end as compiled into the program: one Brotli-compressed blob per
// file, looked up by request path and served decompressed.

#include <platform/webview/error.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::webview {

// One embedded file: its path inside the bundle without a leading "/"
// ("index.html", "assets/main-1a2b.js") and its Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The content type served for a file name, by its extension; unknown
// extensions are "application/octet-stream". Bare MIME types without
// parameters: the web view compares a style sheet's type exactly.
[[nodiscard]] std::string_view mime_type_for(std::string_view path) noexcept;

class AssetCatalog {
 public:
  struct Response {
    std::string path;  // the entry that answered
    std::string_view mime_type;
    std::string body;  // decompressed
  };

  // `entries` must outlive the catalog (it normally points at static data).
  explicit AssetCatalog(std::span<const EmbeddedAsset> entries) noexcept;

  // Answers a request path as a single-page application expects: the
  // percent-decoded path without its leading "/" ("" means "index.html"),
  // then that path + ".html", then path + "/index.html", otherwise the page
  // "index.html" itself so that every route reloads into the front end.
  // Fails on a malformed percent escape, a missing "index.html" or bytes that
  // do not decompress. Each request decompresses its entry afresh and hands
  // the body over: the web view keeps what it loaded, and a second copy held
  // here for the whole life of the process would only sit in memory (a page
  // load asks for a few files, decompressed in milliseconds).
  [[nodiscard]] std::expected<Response, Error> serve(std::string_view request_path) const;

  // The entry of exactly `path` (no fallback), or nullptr.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// Decompresses one Brotli stream (RFC 7932); fails on corrupt or truncated data.
[[nodiscard]] std::expected<std::string, Error> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace platform::webview
