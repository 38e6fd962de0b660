/*
 * Turns a request path into a decompressed front-end file. The path is percent-decoded, matched
 * against the embedded entries through a chain of fallbacks, and the entry found is run through a
 * streaming Brotli decoder. The catalog holds only a view of the entries and changes nothing while
 * serving, so each request stands alone.
 */
#include "platform/webview/asset_catalog.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <utility>

namespace platform::webview {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Each extension includes its dot, so no entry shadows another: "a.mjs" does not end in ".js", nor
// "a.woff2" in ".woff". The match is case-sensitive, so "A.PNG" gets the fallback type.
constexpr std::array<MimeEntry, 16> kMimeTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain"},
}};

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once only, so "%2541" becomes "%41", and leaves "+" as it is.
std::expected<std::string, Error> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the escape starts at 1, and 1 + 2 is not
    // below the size 3, so it is malformed.
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(Error{"malformed percent escape in asset path"});
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) noexcept {
  for (const auto& entry : kMimeTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

AssetCatalog::AssetCatalog(std::span<const EmbeddedAsset> entries) noexcept : entries_(entries) {}

// A linear search in which the first of any duplicate paths wins; the pointer refers to the
// caller's entries, not to a copy.
const EmbeddedAsset* AssetCatalog::find(std::string_view path) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::expected<AssetCatalog::Response, Error> AssetCatalog::serve(std::string_view request_path) const {
  auto decoded = percent_decode(request_path);
  if (!decoded) return std::unexpected(decoded.error());
  // This view points into the decoded string, which therefore has to stay alive until the path is
  // copied.
  std::string_view wanted = *decoded;
  if (wanted.starts_with('/')) wanted.remove_prefix(1);
  const std::string path = wanted.empty() ? std::string("index.html") : std::string(wanted);

  const EmbeddedAsset* hit = find(path);
  if (hit == nullptr) hit = find(path + ".html");
  if (hit == nullptr) hit = find(path + "/index.html");
  // A missing file also ends here, so a request for an absent script is answered with the HTML
  // page, not an error.
  if (hit == nullptr) hit = find("index.html");
  if (hit == nullptr) return std::unexpected(Error{"the front end has no index.html"});

  auto body = brotli_decompress({hit->data, hit->size});
  if (!body) return std::unexpected(Error{"embedded asset " + std::string(hit->path) + ": " + body.error().message});
  // Path and type come from the entry that answered: "/about" served by "about.html" is
  // "text/html".
  return Response{std::string(hit->path), mime_type_for(hit->path), std::move(*body)};
}

std::expected<std::string, Error> brotli_decompress(std::span<const unsigned char> compressed) {
  // The deleter frees the decoder on every return path below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(Error{"out of memory"});

  std::string out;
  std::array<char, 64 * 1024> buffer{};
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = buffer.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is collected before the result is examined, because the final call can deliver bytes
    // along with success.
    out.append(buffer.data(), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::unexpected(Error{"trailing bytes after the compressed data"});
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was supplied at the start, so a request for more means that the stream was
    // cut short; empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(Error{"truncated compressed data"});
    return std::unexpected(Error{"corrupt compressed data"});
  }
}

}  // namespace platform::webview
