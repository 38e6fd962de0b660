/*
 * Checks which entry a request path gets from a catalog of Brotli-compressed assets, and which
 * requests get nothing. The fixture gathers paths and compressed bodies, and catalog() builds
 * entries that point into those stored bodies. Add everything before calling catalog(): a later
 * add is not in its entries and can move the bytes they point at.
 */
#include "platform/webview/asset_catalog.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::webview {
namespace {

std::string compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize below then applies.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class AssetCatalogTest : public ::testing::Test {
 protected:
  void add(std::string path, const std::string& body) {
    paths_.push_back(std::move(path));
    blobs_.push_back(compress(body));
  }
  AssetCatalog catalog() {
    // Rebuilt from scratch, so a second call does not list each asset twice.
    entries_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(blobs_[i].data()), blobs_[i].size()});
    }
    return AssetCatalog(entries_);
  }

  std::vector<std::string> paths_;
  std::vector<std::string> blobs_;
  std::vector<EmbeddedAsset> entries_;
};

TEST_F(AssetCatalogTest, AnswersInLookupOrderWithThePageAsLastResort) {
  add("index.html", "<page>");
  add("assets/main-1a2b.js", std::string(100000, 'x') + "end");
  add("about.html", "<about>");
  add("guide/index.html", "<guide>");
  add("font file.woff2", "font");
  const AssetCatalog assets = catalog();

  struct Case {
    std::string_view request;
    std::string_view entry;
    std::string_view mime;
  };
  // An exact path wins, then the path with ".html", then its "index.html"; a path that matches
  // none of them, even a missing script, gets the root page as text/html.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/assets/main-1a2b.js", "assets/main-1a2b.js", "text/javascript"},
      {"/about", "about.html", "text/html"},
      {"/guide", "guide/index.html", "text/html"},
      {"/font%20file.woff2", "font file.woff2", "font/woff2"},
      {"/dsql/tab-7", "index.html", "text/html"},
      {"/assets/missing.js", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = assets.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.entry) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
  auto big = assets.serve("/assets/main-1a2b.js");
  ASSERT_TRUE(big);
  // 100000 repeated bytes plus "end" make 100003; the body is far larger than its compressed form,
  // and the suffix shows that its tail survived.
  EXPECT_EQ(big->body.size(), 100003u);
  EXPECT_TRUE(big->body.ends_with("end"));
}

TEST_F(AssetCatalogTest, RefusesBrokenInput) {
  add("index.html", "<page>");
  // Pushed by hand, since add() would store a complete stream. Both vectors must grow together
  // because catalog() pairs them by index.
  paths_.push_back("broken.js");
  blobs_.push_back(compress("some script").substr(0, 4));
  const AssetCatalog assets = catalog();
  // The entry exists but its stream is cut to 4 bytes, so the answer is nothing, not the root
  // page.
  EXPECT_FALSE(assets.serve("/broken.js"));
  // An escape with one digit or with non-hex digits is refused before the root page can stand in.
  EXPECT_FALSE(assets.serve("/bad%2"));
  EXPECT_FALSE(assets.serve("/bad%zz"));
  EXPECT_FALSE(AssetCatalog({}).serve("/"));
}

TEST(MimeTypeTest, ByExtension) {
  EXPECT_EQ(mime_type_for("a/b.css"), "text/css");
  EXPECT_EQ(mime_type_for("icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("data.arrow"), "application/octet-stream");
}

}  // namespace
}  // namespace platform::webview
