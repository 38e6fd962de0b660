#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/secrets/file_secret_store.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/user_secret_store.hpp"
#include "secret_store_contract.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using secrets_test::key;
using secrets_test::TestDir;
using secrets_test::value_of;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileSecretStoreTest, KeepsSecretsInAPrivateFileOfAPrivateFolder) {
  TestDir dir;
  const fs::path file = dir.path() / "data" / "secrets.json";
  secrets::FileSecretStore store(file);
  secrets_test::check_round_trip(store, [&] { return std::make_unique<secrets::FileSecretStore>(file); });
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(text_of(file).find("first"), std::string::npos);  // a replaced value is gone from the file
}

TEST(FileSecretStoreTest, ChangesOfSeveralProcessesAreAllKept) {
  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      secrets::FileSecretStore store(file);
      for (int i = 0; i < kEach; ++i) {
        if (!store.store(key("/c", "dev", std::to_string(w) + "-" + std::to_string(i)), "l", "v")) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  secrets::FileSecretStore store(file);
  auto found = store.search({{"collection", "/c"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST(FileSecretStoreTest, AnUnreadableFileIsAnErrorNotAnEmptyStore) {
  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  std::ofstream(file) << "{\"version\":1,\"secrets\":[{\"attributes\":{},\"label\":\"x\",\"value\":\"kept-away\"";
  secrets::FileSecretStore store(file);
  auto looked = store.lookup(key("/c", "dev", "token"));
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().message.find("kept-away"), std::string::npos);
  // Nothing is written over it, so what it held is not lost.
  EXPECT_FALSE(store.store(key("/c", "dev", "token"), "l", "v").has_value());
  EXPECT_NE(text_of(file).find("kept-away"), std::string::npos);
}

TEST(LayeredSecretStoreTest, ReadsBothAndMovesWhatIsStoredToThePrimary) {
  auto primary = std::make_unique<secrets::MemorySecretStore>();
  auto secondary = std::make_unique<secrets::MemorySecretStore>();
  secrets::MemorySecretStore* keyring = primary.get();
  secrets::MemorySecretStore* file = secondary.get();
  ASSERT_TRUE(file->store(key("/c", "dev", "old"), "l", "from a headless session").has_value());
  secrets::LayeredSecretStore store(std::move(primary), std::move(secondary));
  EXPECT_EQ(store.kind(), secrets::StoreKind::memory);
  EXPECT_EQ(value_of(store, key("/c", "dev", "old")), "from a headless session");

  ASSERT_TRUE(store.store(key("/c", "dev", "old"), "l", "new").has_value());
  EXPECT_EQ(value_of(*keyring, key("/c", "dev", "old")), "new");
  EXPECT_EQ(value_of(*file, key("/c", "dev", "old")), "<none>");

  ASSERT_TRUE(file->store(key("/c", "dev", "other"), "l", "x").has_value());
  auto found = store.search({{"environment", "dev"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2U);
  ASSERT_TRUE(store.remove({{"environment", "dev"}}).has_value());
  EXPECT_TRUE(store.search({{"environment", "dev"}})->empty());

  // A failing primary is reported, never answered from the other store.
  ASSERT_TRUE(file->store(key("/c", "dev", "x"), "l", "x").has_value());
  keyring->fail_with("locked");
  auto failed = store.lookup(key("/c", "dev", "x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "locked");
}

TEST(UserSecretStoreTest, WithoutASessionBusTheSecretsGoToThePrivateFile) {
  TestDir dir;
  // No bus to reach: the address names a socket that does not exist.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto store = secrets::open_user_secret_store("org.corvabel.Test", secrets_test::attribute_names(),
                                               dir.path() / "data" / "secrets.json");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->kind(), secrets::StoreKind::private_file);
  ASSERT_TRUE(store->store(key("/c", "dev", "token"), "l", "v").has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "secrets.json"));
}

}  // namespace
