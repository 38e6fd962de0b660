/*
 * Checks the JSON forms of the requests that save a connection or its network, and of the replies
 * that follow. Literal texts go through json::read_text, which yields either a value or an error,
 * and the tests look at the fields or at the error text. Replies go the other way, through
 * json::to_json_text, and are compared as whole strings, so a change of key name or key order
 * shows up here.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/connection.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

// The inner clusterArn is "x" while the outer one is "a", and the read still succeeds: reading
// does not compare the two.
TEST(DsqlConnectionPayloads, SaveRequestReadsNetworkInObjectOrArrayFormWithDefaults) {
  auto object = json::read_text<DsqlSaveConnectionRequest>(
      R"({"profileName":"p","clusterArn":"a","role":"admin","network":{"clusterArn":"x","route":"public"}})");
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  EXPECT_FALSE(object->id.has_value());
  EXPECT_EQ(object->title_colour, DsqlTitleColour::neutral);
  EXPECT_EQ(object->network.token_host, DsqlRouteTokenHost::service_host);
  EXPECT_EQ(object->network.tls_level, DsqlTlsLevel::verify_full);
  EXPECT_EQ(object->network.trust_mode, DsqlTrustMode::system);

  // In array form position alone picks the field, so the nine network elements must stay in the
  // record's key order. The null in fourth place leaves clusterVpcEndpoint empty, and "h" in fifth
  // place lands in vpc_endpoint_host.
  auto array = json::read_text<DsqlSaveConnectionRequest>(
      R"({"id":"i","profileName":"p","clusterArn":"a","role":"r","titleColour":"teal",)"
      R"("network":["x","privateLinkNoPrivateDns","svc",null,"h","dsqlHost","require","customCaOnly","ab"]})");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->id, "i");
  EXPECT_EQ(array->title_colour, DsqlTitleColour::teal);
  EXPECT_EQ(array->network.route, DsqlRouteKind::private_link_no_private_dns);
  EXPECT_EQ(array->network.vpc_endpoint_host, "h");
  EXPECT_EQ(array->network.tls_level, DsqlTlsLevel::require);
  EXPECT_EQ(array->network.custom_ca_sha256, "ab");
}

TEST(DsqlConnectionPayloads, ReadErrorsNameTheirRecords) {
  struct Case {
    std::string text;
    std::string name;
    bool (*read)(const std::string&, std::string&);
  };
  // The tag argument only carries the type. The unary plus turns the inner lambda, which captures
  // nothing, into a plain function pointer, so readers for different records fit in one Case
  // array.
  auto reader = [](auto tag) {
    using T = decltype(tag);
    return +[](const std::string& text, std::string& error) {
      auto r = json::read_text<T>(text);
      if (!r) error = r.error().to_string();
      return r.has_value();
    };
  };
  // A missing key is named by the key; a value of the wrong type by the record.
  const Case cases[] = {
      {R"({"profileName":"p","clusterArn":"a","role":"r"})", "`network`", reader(DsqlSaveConnectionRequest{})},
      {R"(7)", "struct DsqlSaveConnectionRequest", reader(DsqlSaveConnectionRequest{})},
      {R"({"profileName":"p","clusterArn":"a","role":"r","network":7})", "struct DsqlClusterNetwork",
       reader(DsqlSaveConnectionRequest{})},
      {R"({"profileName":"p","clusterArn":"a","role":"r","network":{"clusterArn":"a","route":"public","tlsLevel":null}})",
       "", reader(DsqlSaveConnectionRequest{})},
      {R"({"network":{"clusterArn":"a","route":"public","tlsLevel":null}})", "", reader(SaveNetworkRequest{})},
      {R"(7)", "struct SaveNetworkRequest", reader(SaveNetworkRequest{})},
      {R"(7)", "struct IdRequest", reader(IdRequest{})},
      {R"(7)", "struct ClusterArnRequest", reader(ClusterArnRequest{})},
      {R"(7)", "struct ImportCaRequest", reader(ImportCaRequest{})},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.read(c.text, error)) << c.text;
    // An empty name means that only the refusal matters. Those cases send tlsLevel as null: the
    // default stands in for a missing key, not for an explicit null.
    if (!c.name.empty()) {
      EXPECT_NE(error.find(c.name), std::string::npos) << c.text << " -> " << error;
    }
  }
}

TEST(DsqlConnectionPayloads, ResponsesWriteTheirKeysInOrder) {
  DsqlSaveConnectionResponse response{
      DsqlConnection{"id", "p", "arn", "admin", true, DsqlTitleColour::rose, std::nullopt},
      DsqlSaveConnectionOutcome::existing, false};
  EXPECT_EQ(json::to_json_text(response),
            R"({"connection":{"id":"id","profileName":"p","clusterArn":"arn","role":"admin","isAdmin":true,)"
            R"("titleColour":"rose","lastUsedAt":null},"outcome":"existing","identityChanged":false})");
  // An empty subject list is written as [], not as null.
  EXPECT_EQ(json::to_json_text(DsqlCaImport{"ff", 2, {}}), R"({"sha256":"ff","certificateCount":2,"subjects":[]})");
}

}  // namespace
}  // namespace corvabel::protocol::dsql
