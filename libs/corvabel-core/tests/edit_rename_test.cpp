/*
 * Checks that renaming one operation by its index carries the new name through the rest of the
 * document. Two kinds of link are followed: dependsOn entries, which hold the operation's name,
 * and template roots such as ${load_user...}, which hold its normalized name. rename_operation
 * returns a changed copy or a list of diagnostics, and most tests start from the same small
 * document made by users_document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/core/wexl/edit/rename.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;

namespace {

// "Load User" is referred to by exact name, by a differently cased name, from inside a nested
// list, and through its root load_user in ordinary fields, an extension field and the defaults.
Document users_document() {
  Document document;
  document.version = "1.0";
  document.name = "Users";
  document.operations = {
      op(OperationKind::dynamodb_get,
         {{"name", S("Load User")}, {"tableName", S("users")}, {"key", M({{"id", S("1")}})}}),
      op(OperationKind::dynamodb_get,
         {{"name", S("Load Orders")},
          {"dependsOn", L({S("Load User"), S("Other"), S("load user"), L({S("Load User")})})},
          {"tableName", S("orders")},
          {"description", S("for ${load_user.item.id}")},
          {"x-note", S("${load_user.item.id}")},
          {"key", M({{"id", S("${load_user.item.id}")}})}}),
      op(OperationKind::dynamodb_get, {{"name", S("Other")}, {"tableName", S("t")}, {"key", M({{"id", S("2")}})}}),
  };
  document.defaults = {{"profileName", S("${load_user.item.profile}")}};
  return document;
}

}  // namespace

TEST(WexlRenameOperation, FollowsDependenciesAndRoots) {
  const Document original = users_document();
  auto renamed = edit::rename_operation(original, 0, "Fetch User");
  ASSERT_TRUE(renamed.has_value()) << renamed.error()[0].to_string();
  EXPECT_EQ(original, users_document());  // the given document is left alone

  const auto& fields = renamed->operations[1].fields;
  EXPECT_EQ(renamed->operations[0].name(), "Fetch User");
  // dependsOn is matched by exact text, at any list depth shown here: "load user" stays although
  // it normalizes to the same root.
  EXPECT_EQ(fields.at("dependsOn"), L({S("Fetch User"), S("Other"), S("load user"), L({S("Fetch User")})}));
  EXPECT_EQ(fields.at("description"), S("for ${fetch_user.item.id}"));
  EXPECT_EQ(fields.at("key"), M({{"id", S("${fetch_user.item.id}")}}));
  // Extension fields, those starting with "x-", keep their templates as written.
  EXPECT_EQ(fields.at("x-note"), S("${load_user.item.id}"));
  EXPECT_EQ(renamed->defaults.at("profileName"), S("${fetch_user.item.profile}"));
}

TEST(WexlRenameOperation, SameRootChangesOnlyNames) {
  // "LOAD USER" also normalizes to load_user, so templates need no change, but dependsOn still has
  // to take the new spelling.
  auto renamed = edit::rename_operation(users_document(), 0, "LOAD USER");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->operations[1].fields.at("description"), S("for ${load_user.item.id}"));
  EXPECT_EQ(renamed->operations[1].fields.at("dependsOn"),
            L({S("LOAD USER"), S("Other"), S("load user"), L({S("LOAD USER")})}));
}

TEST(WexlRenameOperation, Refusals) {
  Document document = users_document();
  document.variables = {{"fetch_user", I(1)}};
  // This is the fourth operation, so index 4 is the first one out of range. Its missing name reads
  // as "", which is why renaming another operation to "" is refused twice: as empty and as a
  // duplicate.
  document.operations.push_back(op(OperationKind::dynamodb_list_tables, {}));  // no name

  struct Case {
    std::uint64_t index;
    std::string name;
    std::vector<std::string> messages;
  };
  // A bad index ends the check at once, so the empty name given with index 4 is not reported as
  // well.
  const std::vector<Case> cases = {
      {4, "", {"Operation index does not exist"}},
      {0, "", {"Operation name must not be empty", "Operation names must be unique after normalization"}},
      {0, "other", {"Operation names must be unique after normalization"}},
      {0, "Fetch User", {"Operation result root collides with a document variable"}},
  };
  for (const auto& c : cases) {
    auto renamed = edit::rename_operation(document, c.index, c.name);
    // Must stop the test here, because error() may not be read on a success.
    ASSERT_FALSE(renamed.has_value()) << c.name;
    std::vector<std::string> messages;
    for (const auto& diagnostic : renamed.error()) {
      messages.push_back(diagnostic.message);
      EXPECT_FALSE(diagnostic.operation.has_value());
      // Faults of the new name point at the field "name"; a bad index points at no field.
      EXPECT_EQ(diagnostic.field, c.index < 4 ? std::optional<std::string>("name") : std::nullopt);
    }
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

// The hyphen survives normalization, giving the root fetch-user, which a template cannot hold. The
// failure is therefore reported where the root is used. "Load Orders" uses it in both
// "description" and "key", yet only the first is reported.
TEST(WexlRenameOperation, RootThatIsNoIdentifierFailsWhereUsed) {
  auto renamed = edit::rename_operation(users_document(), 0, "fetch-user");
  ASSERT_FALSE(renamed.has_value());
  ASSERT_EQ(renamed.error().size(), 2U);
  EXPECT_EQ(renamed.error()[0].operation, "Load Orders");
  EXPECT_EQ(renamed.error()[0].field, "description");
  EXPECT_EQ(renamed.error()[1].field, "defaults.profileName");
  EXPECT_FALSE(renamed.error()[1].operation.has_value());

  Document unused = users_document();
  // With the referring operation and the defaults gone, no template needs the new root, and the
  // same name is accepted.
  unused.operations.resize(1);
  unused.defaults.clear();
  auto plain = edit::rename_operation(unused, 0, "fetch-user");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->operations[0].name(), "fetch-user");
}

TEST(WexlRenameOperation, NonStringNameBecomesAString) {
  Document document = users_document();
  // The old name is an integer, so nothing can refer to it by name; the rename simply replaces it
  // with a string.
  document.operations[2].fields["name"] = I(7);
  auto renamed = edit::rename_operation(document, 2, "Seven");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->operations[2].fields.at("name"), S("Seven"));
}
