/*
 * Checks the pieces a stored result's description is built from: the rules for ids and source
 * names, the JSON form of ResultMeta, the schema fingerprint and the private atomic file write.
 * The JSON tests start from sample_meta() or from text fragments and go through to_json() and
 * result_meta_from_json(). The file tests work in a temporary folder and count its entries, so a
 * leftover temporary file fails them. A staged file has to be committed to replace its target;
 * dropping it leaves the target as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "corvabel/sql_results/fs_util.hpp"
#include "corvabel/sql_results/writer/result_meta.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::arrow;
using writer::ResultMeta;

TEST(ResultIds, OnlyCanonicalLowerCaseUuidsPass) {
  // The form alone decides: the all-zero id passes although it carries no UUID version. Upper
  // case, braces, the urn prefix and missing hyphens are refused, so one id has one spelling and
  // one folder name.
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},           {"00000000-0000-0000-0000-000000000000", true},
      {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", false},          {"{1b4e28ba-2fa1-41d2-883f-0016d3cca427}", false},
      {"urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427", false}, {"1b4e28ba2fa141d2883f0016d3cca427", false},
      {"../../../../../../etc/passwd-000000000", false},        {"", false},
  };
  for (const auto& [id, ok] : cases) {
    auto r = fs_util::validate_result_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid SQL result id");
    }
  }
}

TEST(ResultSources, NamesAreShortLowerCaseWords) {
  // 64 characters pass and 65 do not. A dot or slash is refused, which keeps a source to a single
  // path component.
  const std::vector<std::pair<std::string, bool>> cases{
      {"dsql", true},      {std::string(64, 'a'), true},
      {"a_b-9", true},     {std::string(65, 'a'), false},
      {"", false},         {"Dsql", false},
      {"a.b", false},      {"a/b", false},
      {"\xc3\xa9", false},
  };
  for (const auto& [source, ok] : cases) {
    auto r = fs_util::validate_source(source);
    EXPECT_EQ(r.has_value(), ok) << source;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid SQL result source: " + source);
    }
  }
}

// Leaves row_count, batches, sorted_from and sort at their defaults, which the first expected JSON
// shows as 0, [] and two absent keys.
ResultMeta sample_meta() {
  ResultMeta m;
  m.id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  m.source = "dsql";
  m.schema_fingerprint = "00ff00ff00ff00ff";
  m.created_at = platform::base::UtcTime(1714571110s + 500ms);
  m.complete = true;
  return m;
}

TEST(ResultMetaJson, WritesKeysInOrderAndLeavesOutUnsetLineage) {
  auto m = sample_meta();
  EXPECT_EQ(writer::to_json(m),
            R"({"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","source":"dsql","rowCount":0,"batches":[],)"
            R"("schemaFingerprint":"00ff00ff00ff00ff","createdAt":"2024-05-01T13:45:10.500Z","complete":true})");
  // On a whole second the fraction is left out: "13:45:10Z" here, against "13:45:10.500Z" above.
  m.created_at = platform::base::UtcTime(1714571110s);
  m.row_count = 3;
  // The braces follow the JSON's order: row offset 0, 3 rows, byte offset 312, metadata length
  // 200, body length 128.
  m.batches = {{0, 3, 312, 200, 128}};
  m.sorted_from = "00000000-0000-0000-0000-000000000000";
  m.sort = {{1, true, false}};
  EXPECT_EQ(
      writer::to_json(m),
      R"({"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","source":"dsql","rowCount":3,)"
      R"("batches":[{"rowOffset":0,"rowCount":3,"byteOffset":312,"metadataLen":200,"bodyLen":128}],)"
      R"("schemaFingerprint":"00ff00ff00ff00ff","createdAt":"2024-05-01T13:45:10Z","complete":true,)"
      R"("sortedFrom":"00000000-0000-0000-0000-000000000000","sort":[{"columnIndex":1,"descending":true,"nullsFirst":false}]})");
  auto back = writer::result_meta_from_json(writer::to_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ResultMetaJson, ReadsLeniently_ButRefusesBrokenDescriptions) {
  // Stops inside the first batch object, so that a case can finish it with good or bad lengths;
  // the tail then adds the remaining top-level keys but leaves the outer brace open for extras.
  const std::string head =
      R"({"id":"x","source":"dsql","rowCount":1,"batches":[{"rowOffset":0,"rowCount":1,"byteOffset":8,)";
  const std::string tail = R"(,"schemaFingerprint":"f","createdAt":"2024-05-01T15:45:10+02:00","complete":true)";
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys and a null sortedFrom are accepted. Refused are a missing or repeated key, a
  // negative length, a string in place of a boolean and text after the closing brace. The metadata
  // length must fit 32 bits: 4294967295 passes, while 4294967296 is refused and not wrapped to 0.
  const std::vector<Case> cases{
      {head + R"("metadataLen":16,"bodyLen":0}])" + tail + "}", true},
      {head + R"("metadataLen":16,"bodyLen":0,"extra":[1]}])" + tail + R"(,"sortedFrom":null,"more":{"a":1}})", true},
      {head + R"("metadataLen":4294967295,"bodyLen":0}])" + tail + "}", true},
      {head + R"("metadataLen":4294967296,"bodyLen":0}])" + tail + "}", false},
      {head + R"("metadataLen":16,"bodyLen":-1}])" + tail + "}", false},
      {head + R"("metadataLen":16}])" + tail + "}", false},
      {head + R"("metadataLen":16,"bodyLen":0}])" + tail + R"(,"complete":true})", false},
      {head + R"("metadataLen":16,"bodyLen":0}],"createdAt":"2024-05-01T13:45:10Z","complete":true})", false},
      {head + R"("metadataLen":16,"bodyLen":0}])" + tail +
           R"(,"sort":[{"columnIndex":0,"descending":"yes","nullsFirst":true}]})",
       false},
      {head + R"("metadataLen":16,"bodyLen":0}])" + tail + "} x", false},
  };
  for (const auto& c : cases) {
    auto m = writer::result_meta_from_json(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : " : " + m.error());
  }
  // Reads the case with unknown keys again, by its index, so new cases must not be put before it.
  // The null sortedFrom counts as unset, and 15:45:10+02:00 comes back as the same instant in UTC,
  // 13:45:10Z.
  auto m = writer::result_meta_from_json(cases[1].text);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->sorted_from);
  EXPECT_TRUE(m->sort.empty());
  EXPECT_EQ(writer::format_created_at(m->created_at), "2024-05-01T13:45:10Z");
}

TEST(SchemaFingerprint, ChangesWithEveryPartOfAFieldOnly) {
  const auto base = *testing::rows_schema();
  const auto fp = writer::schema_fingerprint(base);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Five copies of the base, with one change each: a field's name, type, nullability and metadata,
  // and the metadata of the schema itself.
  std::vector<pa::Schema> variants(5, base);
  variants[0].fields[0].name = "m";
  variants[1].fields[0].type = pa::TypeId::Int32;
  variants[2].fields[0].nullable = false;
  variants[3].fields[1].metadata["k"] = "v";
  variants[4].metadata["k"] = "v";
  for (const auto& v : variants) EXPECT_NE(writer::schema_fingerprint(v), fp);
  // Empties field 0's metadata and puts one entry back by hand. The fingerprint must stay the
  // same, so this relies on rows_schema() giving that field exactly this entry.
  pa::Schema reordered = base;
  reordered.fields[0].metadata = {};
  reordered.fields[0].metadata.emplace("dsql.type", "int8");
  EXPECT_EQ(writer::schema_fingerprint(reordered), fp);
}

TEST(AtomicPrivateWrite, ReplacesWholeFilesWithMode0600) {
  testing::TempDir dir;
  const auto target = dir.path() / "meta.json";
  ASSERT_TRUE(fs_util::write_private_file_atomically(target, "old"));
  ::chmod(target.c_str(), 0644);
  // The target is now 0644, and the second write must still end at 0600: the mode may not be taken
  // over from the file being replaced.
  ASSERT_TRUE(fs_util::write_private_file_atomically(target, "new"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rename that fails (over a non-empty folder) leaves the folder and no temporary.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  auto failed = fs_util::write_private_file_atomically(blocked, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SqlResultError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two are meta.json and the blocked folder; a temporary left by the failed rename would make
  // three.
  EXPECT_EQ(entries, 2u);

  // A path ending in ".." names no file that could be replaced, so it is refused with a message of
  // its own.
  auto nameless = fs_util::write_private_file_atomically(dir.path() / "..", "x");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "I/O error: missing file name");
}

// The result's own sync runs between staging its meta file and putting it in
// place: a staged file dropped there (that sync failed) leaves the old file
// and no temporary; one committed replaces it.
TEST(AtomicPrivateWrite, StagedFileReplacesTheTargetOnlyOnCommit) {
  testing::TempDir dir;
  const auto target = dir.path() / "meta.json";
  ASSERT_TRUE(fs_util::write_private_file_atomically(target, "old"));
  // Opens the file afresh on each call, because a stream kept open across the rename would go on
  // reading the replaced file.
  const auto contents = [&] {
    std::ifstream in(target);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto entries = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  {
    // The inner block ends the life of the staged file without a commit, and its destructor has to
    // remove the temporary.
    auto staged = fs_util::StagedFile::write(target, "dropped");
    ASSERT_TRUE(staged);
    // The target and the temporary beside it. Staging in the same folder keeps both on one file
    // system, which an atomic rename needs.
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(contents(), "old");
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(contents(), "old");

  auto staged = fs_util::StagedFile::write(target, "new");
  ASSERT_TRUE(staged);
  auto moved = std::move(*staged);  // only the moved-to file owns the temporary
  ASSERT_TRUE(std::move(moved).commit());
  EXPECT_EQ(contents(), "new");
  // The commit renamed the temporary onto the target, so one entry is left.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace corvabel::sql_results
