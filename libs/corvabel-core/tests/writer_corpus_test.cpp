// Every document of the corpus folder (hand-written layouts: comments,
// dotted keys, inline and array forms, literal and multi-line strings,
// dates, sections in any order) read, written, read and written again:
// the second text has the same bytes, and the re-read document is the
// first one but for its source, its operations' spans and its version.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/writer.hpp"

using namespace corvabel::core::wexl;

namespace {

std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CORVABEL_WEXL_CORPUS_DIR)) {
    if (entry.path().extension() == ".wexl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string corpus_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What writing may change: where the text came from and the version line.
Document without_layout(Document document) {
  document.source.reset();
  document.version = minimum_version(document);
  for (auto& operation : document.operations) operation.span.reset();
  return document;
}

std::string first_problem(const std::vector<Diagnostic>& diagnostics) {
  return diagnostics.empty() ? std::string() : diagnostics[0].to_string() + " " + diagnostics[0].field.value_or("");
}

}  // namespace

TEST(WexlWriterCorpus, WriteReadWriteGivesTheSameBytesAndDocument) {
  const auto files = corpus_files();
  ASSERT_GE(files.size(), 9U) << CORVABEL_WEXL_CORPUS_DIR;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto first = document::parse(corpus_text(file), std::nullopt);
    ASSERT_TRUE(first.has_value()) << first_problem(first.error());
    auto text = writer::write(*first);
    ASSERT_TRUE(text.has_value()) << first_problem(text.error());

    auto second = document::parse(*text, std::nullopt);
    ASSERT_TRUE(second.has_value()) << first_problem(second.error()) << "\n" << *text;
    EXPECT_EQ(without_layout(*second), without_layout(*first)) << *text;
    auto again = writer::write(*second);
    ASSERT_TRUE(again.has_value()) << first_problem(again.error());
    EXPECT_EQ(*again, *text);
  }
}
