/*
 * Tests the updater at two levels: pure functions for versions, addresses and endpoint templates,
 * then whole check, download and install runs against a local stub HTTP server. The fixture points
 * a config at that server and at a program file in the signer's folder, and a test scripts the
 * server's replies before asking for an update. The Update that a check yields goes on to
 * download_and_install, whose callbacks are counted. Failure cases then read the program file back
 * to prove that it kept its old contents.
 */
#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <platform/base/file.hpp>

#include "signing.hpp"
#include "support/update_stub_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = platform::updater;
using platform::updater::testing::UpdateStubServer;

// Each row is compared in one direction only, and the streamed pair names the failing row.
TEST(CompareVersions, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    // Empty when at least one side is not a valid version, which is distinct from 0 for equal
    // precedence.
    std::optional<int> order;
  };
  // Numeric parts compare as numbers, so 2.10.0 is above 2.9.0 and beta.10 above beta.2, where
  // text order would say the opposite. A pre-release sorts below its release, a word such as
  // "alpha" above a number, and build metadata counts for nothing. A leading "v" is accepted, but
  // a missing third part or a leading zero is not.
  const Case cases[] = {
      {"2.3.0", "2.2.0", 1},
      {"2.2.0", "2.2.0", 0},
      {"2.1.9", "2.2.0", -1},
      {"2.10.0", "2.9.0", 1},
      {"v2.3.0", "2.2.0", 1},
      {"2.3.0-beta.1", "2.3.0", -1},
      {"2.3.0-beta.2", "2.3.0-beta.10", -1},
      {"2.3.0-alpha", "2.3.0-1", 1},
      {"2.2.0+build.7", "2.2.0", 0},
      {"2.3", "2.2.0", std::nullopt},
      {"02.3.0", "2.2.0", std::nullopt},
      {"latest", "2.2.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UrlAllowed, HttpsEverywhereLoopbackHttpOnlyWhenAllowed) {
  EXPECT_TRUE(updater::url_allowed("https://updates.example.com/x", false));
  EXPECT_FALSE(updater::url_allowed("http://updates.example.com/x", false));
  // Without the flag even loopback must use HTTPS.
  EXPECT_FALSE(updater::url_allowed("http://127.0.0.1:1/x", false));
  EXPECT_TRUE(updater::url_allowed("http://127.0.0.1:1/x", true));
  EXPECT_TRUE(updater::url_allowed("http://localhost:1/x", true));
  EXPECT_TRUE(updater::url_allowed("http://127.45.6.7:1/x", true));
  EXPECT_TRUE(updater::url_allowed("http://[::1]:1/x", true));
  // Names are not addresses, whatever they start with.
  for (const char* url : {"http://127.example.invalid/x", "http://127.0.0.1.example.invalid/x",
                          "http://localhost.example.invalid/x", "http://128.0.0.1/x", "http://[::2]/x"}) {
    EXPECT_FALSE(updater::url_allowed(url, true)) << url;
  }
  EXPECT_FALSE(updater::url_allowed("http://updates.example.com/x", true));
  // The flag relaxes the rule for loopback HTTP alone, so other hosts and other schemes stay
  // refused.
  EXPECT_FALSE(updater::url_allowed("file:///etc/passwd", true));
}

TEST(FillEndpoint, FillsTheThreePlaceholders) {
  const std::string arch(updater::target_arch());
  // On a machine of any other architecture this test fails, so a new port has to extend the list.
  EXPECT_TRUE(arch == "x86_64" || arch == "aarch64");
  EXPECT_EQ(updater::fill_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?channel=stable", "2.2.0"),
            "https://u/linux/" + arch + "/2.2.0?channel=stable");
}

// GoogleTest builds a fresh fixture for each test, so scripted replies, keys and config changes do
// not carry over from one test to the next.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdateStubServer server;
  platform::updater::testing::Signer signer;
  updater::UpdaterConfig config;
  // The request target that the endpoint template expands to for version 2.2.0; it must be kept in
  // step with the endpoint and current_version set below.
  std::string check_target;

  void SetUp() override {
    config.endpoint = server.url() + "/{{target}}/{{arch}}/{{current_version}}?channel=stable";
    // Signatures made with the "main" key are therefore the ones this config accepts.
    config.public_key = signer.keygen("main");
    config.current_version = "2.2.0";
    // Sharing the signer's folder lets the tests scan that one folder for files left beside the
    // program.
    config.install_target = signer.dir() / "program";
    config.allow_loopback_http = true;
    check_target = "/linux/" + std::string(updater::target_arch()) + "/2.2.0?channel=stable";
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // a test reads them.
    std::ofstream(config.install_target) << "old program";
  }

  // Scripts both replies of one update: the description at the check address and the payload at
  // /download. The version and signature are pasted into the JSON unescaped, so they must hold no
  // quotes or backslashes.
  void offer(const std::string& version, const std::string& payload, const std::string& signature) {
    server.answer(check_target, {200, R"({"version":")" + version + R"(","url":")" + server.url() +
                                          R"(/download","signature":")" + signature + R"("})"});
    server.answer("/download", {200, payload, true, 3});
  }

  // Builds a new updater on every call, so a test can change config between two checks. A build
  // failure comes back as the same kind of error as a failed check; an empty optional means there
  // is nothing newer.
  std::expected<std::optional<updater::Update>, std::string> check() {
    auto built = updater::Updater::build(config);
    if (!built) return std::unexpected(built.error());
    return built->check();
  }
};

TEST_F(UpdaterTest, CheckAnswers) {
  server.answer(check_target, {204, ""});
  auto none = check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  // An equal or older version is an ordinary "no update", not an error.
  for (const char* version : {"2.2.0", "2.1.0"}) {
    offer(version, "x", "sig");
    auto older = check();
    ASSERT_TRUE(older) << older.error();
    EXPECT_FALSE(older->has_value()) << version;
  }

  // The signature is not a real one, yet the check succeeds: signatures matter only once the
  // payload is downloaded.
  offer("2.3.0", "x", "sig");
  auto newer = check();
  ASSERT_TRUE(newer && newer->has_value());
  EXPECT_EQ((*newer)->version, "2.3.0");
  EXPECT_EQ((*newer)->current_version, "2.2.0");
  EXPECT_EQ(server.targets().back(), check_target);

  server.answer(check_target, {500, "oops"});
  EXPECT_EQ(check().error(), "Update check failed with status: 500");
  server.answer(check_target, {200, R"({"version":"2.3.0"})"});
  EXPECT_EQ(check().error(), "Invalid update response: missing field `url`");
  // The endpoint is still plain HTTP on loopback, so withdrawing the permission is enough to make
  // the same check fail.
  config.allow_loopback_http = false;
  EXPECT_EQ(check().error(), "Update addresses must use HTTPS");
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedDownload) {
  const std::string payload(3000, 'n');
  offer("2.3.0", payload, signer.sign("main", payload));
  auto update = check();
  ASSERT_TRUE(update && update->has_value());
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  bool downloaded = false;
  auto installed = updater::download_and_install(
      **update,
      [&](std::size_t length, std::optional<std::uint64_t> content_length) {
        // Lengths are per chunk and have to be added up, while the announced total is simply
        // overwritten by each call.
        received += length;
        announced = content_length;
      },
      [&] { downloaded = true; });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(received, payload.size());
  EXPECT_EQ(announced, payload.size());
  EXPECT_EQ(platform::base::read_file(config.install_target).value(), payload);
  struct stat st {};
  ASSERT_EQ(::stat(config.install_target.c_str(), &st), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a stray one fails too. The
  // old file was created by a plain stream without execute permission, so 0755 must come from the
  // install.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, AFailedDownloadReportsNoProgress) {
  offer("2.3.0", "x", "sig");
  auto update = check();
  ASSERT_TRUE(update && update->has_value());
  // Replaces the payload after the check has succeeded. The error page has a body of 2000 bytes,
  // which would show up as chunks if it were reported as progress.
  server.answer("/download", {404, std::string(2000, 'e'), true, 2});
  std::size_t chunks = 0;
  bool downloaded = false;
  auto installed = updater::download_and_install(
      **update, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, [&] { downloaded = true; });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Download request failed with status: 404");
  EXPECT_EQ(chunks, 0U);
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(platform::base::read_file(config.install_target).value(), "old program");
}

TEST_F(UpdaterTest, AFailedVerificationLeavesTheProgramAsItWas) {
  const std::string payload = "new program";
  // Makes a second key pair while config keeps the public key of "main".
  signer.keygen("other");
  // The first signature comes from the right key but covers other bytes; the second covers the
  // right bytes but comes from a key that config does not hold.
  const std::pair<std::string, std::string> cases[] = {
      {"tampered", signer.sign("main", "another program")},
      {"another key", signer.sign("other", payload)},
  };
  for (const auto& [name, signature] : cases) {
    offer("2.3.0", payload, signature);
    auto update = check();
    ASSERT_TRUE(update && update->has_value()) << name;
    auto installed = updater::download_and_install(
        **update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    EXPECT_FALSE(installed) << name;
    EXPECT_EQ(platform::base::read_file(config.install_target).value(), "old program") << name;
  }
  // No temporary file named after the program may remain once both attempts have failed.
  for (const auto& entry : fs::directory_iterator(signer.dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".program")) << entry.path();
  }
}

TEST_F(UpdaterTest, AnOversizedDownloadIsRefusedByItsAnnouncedLengthBeforeItsBody) {
  // The payload is correctly signed, so the size is the only ground for refusal.
  const std::string payload(64 * 1024, 'n');
  offer("2.3.0", payload, signer.sign("main", payload));
  // 1,100 MiB announced; what follows is never read.
  server.answer("/download", {.status = 200, .body = payload, .announced_length = std::uint64_t{1100} << 20});
  // The announced length is 1100 * 2^20 = 1,153,433,600 bytes, against a body of only 65,536.
  auto update = check();
  ASSERT_TRUE(update && update->has_value());
  std::uint64_t received = 0;
  bool downloaded = false;
  auto installed = updater::download_and_install(
      **update, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; },
      [&] { downloaded = true; });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The update server's reply is too large");
  // Zero bytes reported shows that the refusal came before the first chunk, not after a running
  // total passed a limit.
  EXPECT_EQ(received, 0u);
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(platform::base::read_file(config.install_target).value(), "old program");
  for (const auto& entry : fs::directory_iterator(signer.dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".program") || name.starts_with(".update-download")) << entry.path();
  }
}

}  // namespace
