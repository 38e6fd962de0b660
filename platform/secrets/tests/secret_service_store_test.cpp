// Against a real Secret Service: gnome-keyring on a private D-Bus session
// that the CTest fixture starts (scripts/secret-service-session) and names
// in session.env of CORVABEL_SECRET_SERVICE_STATE.

#include <stdlib.h>

#include <fstream>

#include "platform/secrets/secret_service_store.hpp"
#include "platform/secrets/user_secret_store.hpp"
#include "secret_store_contract.hpp"

namespace {

namespace secrets = platform::secrets;
using secrets_test::key;
using secrets_test::text_of;
using secrets_test::value_of;

constexpr const char* kSchema = "org.corvabel.Test";

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The address is read once for the suite and shared by its tests, and SetUp judges it before each
// of them, so every test reports for itself why it did not run.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* state = std::getenv("CORVABEL_SECRET_SERVICE_STATE");
    // A file that is not there gives no lines, and address_ stays empty.
    std::ifstream env(std::string(state != nullptr ? state : "") + "/session.env");
    for (std::string line; std::getline(env, line);) {
      if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        // Cut by the prefix's length, so further '=' signs in the address stay: "unix:path=/tmp/b"
        // comes through whole.
        address_ = line.substr(std::string_view("DBUS_SESSION_BUS_ADDRESS=").size());
      }
    }
    // Only this private bus is ever used: never the user's own keyring.
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  void SetUp() override {
    if (address_.empty()) {
      // Either macro here keeps the test body from running. A missing daemon skips, while an
      // installed one without an address is a failed setup.
      if (!on_path("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
      FAIL() << "no private Secret Service: run through ctest (fixture secret_service)";
    }
  }

  static std::string address_;
};

std::string SecretServiceStoreTest::address_;

TEST_F(SecretServiceStoreTest, RoundTripsSecretsThroughTheKeyring) {
  secrets::SecretServiceStore store(kSchema, secrets_test::attribute_names());
  ASSERT_EQ(store.place(), secrets::StorePlace::keyring);
  // An ASSERT that fails inside the helper returns only from the helper, so the lines below still
  // run.
  secrets_test::check_round_trip(
      store, [] { return std::make_unique<secrets::SecretServiceStore>(kSchema, secrets_test::attribute_names()); });
  // Every byte of a value comes back, a NUL among them.
  const std::string binary("a\0b", 3);
  ASSERT_TRUE(store.store(key("/u", "dev", "nul"), "nul", binary).has_value());
  EXPECT_EQ(value_of(store, key("/u", "dev", "nul")), binary);
  ASSERT_TRUE(store.remove(key("/u", "dev", "nul")).has_value());
}

TEST_F(SecretServiceStoreTest, TheUserStoreIsTheKeyringWhenOneAnswers) {
  secrets_test::TestDir dir;
  auto store = secrets::open_user_secret_store(kSchema, secrets_test::attribute_names(), dir.path() / "secrets.json");
  EXPECT_EQ(store->kind(), secrets::StoreKind::secret_service);
  EXPECT_EQ(store->place(), secrets::StorePlace::keyring);
  ASSERT_TRUE(store->store(key("/u", "dev", "token"), "token", "in the keyring").has_value());
  // A second store that bypasses the user store, so the value must really be in the keyring.
  secrets::SecretServiceStore keyring(kSchema, secrets_test::attribute_names());
  EXPECT_EQ(value_of(keyring, key("/u", "dev", "token")), "in the keyring");
  EXPECT_EQ(text_of(dir.path() / "secrets.json").find("in the keyring"), std::string::npos);
  // The suite shares one keyring, so the test takes its secret out again.
  ASSERT_TRUE(store->remove(key("/u", "dev", "token")).has_value());
}

}  // namespace
