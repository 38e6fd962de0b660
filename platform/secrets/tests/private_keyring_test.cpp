// Against a Secret Service of each test's own, which the test locks, stops
// or leaves without a default keyring. libsecret keeps one session bus per
// process, so CTest runs each test in a process of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "platform/secrets/file_secret_store.hpp"
#include "platform/secrets/secret_service_store.hpp"
#include "platform/secrets/user_secret_store.hpp"
#include "private_keyring.hpp"
#include "secret_store_contract.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using secrets_test::key;
using secrets_test::PrivateKeyring;
using secrets_test::TestDir;
using secrets_test::text_of;
using secrets_test::value_of;

constexpr const char* kSchema = "org.corvabel.Test";

// Each call gives a separate store object over the same keyring, so one test can hold stores with
// different bounds. Call it once the environment names the private bus.
std::unique_ptr<secrets::SecretServiceStore> keyring_store(
    std::chrono::milliseconds timeout = secrets::SecretServiceStore::kDefaultTimeout) {
  return std::make_unique<secrets::SecretServiceStore>(kSchema, secrets_test::attribute_names(), timeout);
}

// The process's session bus becomes the keyring's (once per process).
bool use(const PrivateKeyring& keyring) {
  static bool used = false;
  // A keyring that did not start leaves the single turn unused. A second one that did start is
  // refused, as libsecret would still be talking to the first one's bus.
  if (!keyring.started() || used) return false;
  used = true;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  return true;
}

// A macro, because GTEST_SKIP and FAIL return from the function they stand in: inside a helper
// they would end the helper and let the test run on. A missing daemon skips the test, while an
// installed one that did not start fails it.
#define USE_PRIVATE_KEYRING(keyring)                                                                         \
  do {                                                                                                       \
    if (!(keyring).started()) {                                                                              \
      if (std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no keyring"; \
      FAIL() << "the private keyring did not start";                                                         \
    }                                                                                                        \
    if (!use(keyring)) GTEST_SKIP() << "one private keyring per process: run through ctest";                 \
  } while (false)

TEST(PrivateKeyringTest, ALockedKeyringIsNeverReadAsEmptyAndWorksOnceUnlocked) {
  PrivateKeyring keyring;
  USE_PRIVATE_KEYRING(keyring);
  auto store = keyring_store();
  ASSERT_TRUE(store->store(key("/c", "dev", "apiKey"), "apiKey", "RealApiKey-123").has_value());
  ASSERT_TRUE(keyring.lock());

  EXPECT_EQ(store->place(), secrets::StorePlace::keyring_locked);
  // Generic, since lookup gives a different result type from the others. An absent secret is a
  // successful lookup that holds nothing, so only the error tells "locked" from "not there".
  const auto locked = [](const auto& result) {
    return !result && result.error().failure == secrets::SecretFailure::locked;
  };
  EXPECT_TRUE(locked(store->lookup(key("/c", "dev", "apiKey"))));
  EXPECT_TRUE(locked(store->store(key("/c", "dev", "apiKey"), "apiKey", "other")));
  EXPECT_TRUE(locked(store->remove(key("/c", "dev", "apiKey"))));
  // Names are no secret: a locked keyring still lists them.
  auto listed = store->search({{"environment", "dev"}});
  ASSERT_TRUE(listed.has_value());
  // The search leaves out the variable and still finds the one secret stored above.
  EXPECT_EQ(listed->size(), 1U);
  // The service's prompt: nobody answers it here, and nothing waits for it.
  store->request_unlock();

  // Through the user's store too, and nothing goes to the file meanwhile.
  TestDir dir;
  // Gets a keyring store of its own, which leaves `store` as a direct view of the keyring beside
  // it.
  secrets::LayeredSecretStore user(keyring_store(), std::make_unique<secrets::FileSecretStore>(dir.path() / "s.json"));
  auto read = user.lookup(key("/c", "dev", "apiKey"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(secrets::unreadable_reason(read.error()), "the keyring is locked");
  EXPECT_FALSE(user.store(key("/c", "dev", "apiKey"), "apiKey", "Typed-While-Locked").has_value());
  // text_of gives an empty text for an absent file, so this holds whether or not the file was
  // created.
  EXPECT_EQ(text_of(dir.path() / "s.json").find("Typed-While-Locked"), std::string::npos);

  ASSERT_TRUE(keyring.unlock());
  // The same objects read again without being reopened, so the locked state was not kept. The
  // first value also shows that neither "other" nor "Typed-While-Locked" was written later.
  EXPECT_EQ(value_of(user, key("/c", "dev", "apiKey")), "RealApiKey-123");
  EXPECT_EQ(store->place(), secrets::StorePlace::keyring);
}

TEST(PrivateKeyringTest, AKeyringThatDoesNotAnswerHoldsNoCallPastItsBound) {
  PrivateKeyring keyring;
  USE_PRIVATE_KEYRING(keyring);
  auto store = keyring_store();
  ASSERT_TRUE(store->store(key("/c", "dev", "token"), "token", "v1").has_value());
  // SIGSTOP leaves the daemon alive and its bus name taken, so calls wait for a reply instead of
  // failing at once as they would with no service.
  ASSERT_TRUE(keyring.pause_daemon());

  auto quick = keyring_store(std::chrono::milliseconds(300));
  auto first = quick->lookup(key("/c", "dev", "token"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().failure, secrets::SecretFailure::not_answering);
  EXPECT_EQ(secrets::unreadable_reason(first.error()), "the keyring is not available");
  // That call is still unanswered: later ones fail at once instead of queueing behind it.
  auto second = quick->store(key("/c", "dev", "token"), "token", "v2");
  ASSERT_FALSE(second.has_value());
  // The message tells this refusal from a second wait that ran out; no time is measured here.
  EXPECT_EQ(second.error().message, "the keyring has not answered yet");
  EXPECT_EQ(quick->place(), secrets::StorePlace::keyring_not_answering);

  // Closing ends a call in flight, however long it may wait.
  auto patient = keyring_store(std::chrono::minutes(5));
  // Three layers: whether the lookup returned at all, whether it succeeded, and whether it found a
  // secret. The thread writes it and the test reads it only after join, so it needs no lock.
  std::optional<secrets::SecretResult<std::optional<platform::base::SecretString>>> pending;
  std::thread caller([&] { pending = patient->lookup(key("/c", "dev", "token")); });
  // Time for the thread to get inside lookup, so that close() meets a call already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  patient->close();
  // If close() did not end the call, this would wait for the rest of the five minutes.
  caller.join();
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(pending->has_value());
  EXPECT_EQ(pending->error().failure, secrets::SecretFailure::not_answering);

  // Answering again, it is read again.
  ASSERT_TRUE(keyring.resume_daemon());
  std::string value;
  // Failures straight after the resume are expected and simply tried again, with up to 100 pauses
  // of 100 ms, about 10 seconds besides the lookups themselves.
  for (int i = 0; i < 100 && value != "v1"; ++i) {
    auto found = store->lookup(key("/c", "dev", "token"));
    if (found && found->has_value()) value = std::string((*found)->expose());
    if (value != "v1") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(value, "v1");
}

TEST(PrivateKeyringTest, WithoutADefaultKeyringValuesGoToTheFileAndMoveOnceItIsSetUp) {
  PrivateKeyring keyring(PrivateKeyring::Setup::no_default_keyring);
  USE_PRIVATE_KEYRING(keyring);
  auto store = keyring_store();
  EXPECT_EQ(store->place(), secrets::StorePlace::no_default_keyring);
  // The bare keyring store refuses the value and creates no keyring by itself; the layered store
  // below accepts the same key.
  auto refused = store->store(key("/c", "dev", "token"), "token", "v");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, secrets::SecretFailure::no_default_collection);

  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  secrets::LayeredSecretStore user(keyring_store(), std::make_unique<secrets::FileSecretStore>(file));
  ASSERT_TRUE(user.store(key("/c", "dev", "token"), "token", "Saved-Before-Set-Up").has_value());
  EXPECT_EQ(user.place(), secrets::StorePlace::no_default_keyring);
  EXPECT_EQ(value_of(user, key("/c", "dev", "token")), "Saved-Before-Set-Up");
  EXPECT_NE(text_of(file).find("Saved-Before-Set-Up"), std::string::npos);

  ASSERT_TRUE(keyring.create_default_keyring());
  EXPECT_EQ(user.place(), secrets::StorePlace::keyring);
  // Nothing asks for the move. It has happened by the time `user` has answered these two calls.
  EXPECT_EQ(value_of(user, key("/c", "dev", "token")), "Saved-Before-Set-Up");
  // `store` knows nothing of the file, so finding the value here proves it is in the keyring, and
  // the next check that the file's copy is gone.
  EXPECT_EQ(value_of(*store, key("/c", "dev", "token")), "Saved-Before-Set-Up");
  EXPECT_EQ(text_of(file).find("Saved-Before-Set-Up"), std::string::npos);
}

// Removals the private file records are believed only where each names
// exactly one secret: none that names fewer attributes, or holds a NUL (at
// which a keyring cuts it, naming another secret), reaches the keyring.
TEST(PrivateKeyringTest, ARecordedRemovalReachesOnlyTheSecretItNames) {
  PrivateKeyring keyring;
  USE_PRIVATE_KEYRING(keyring);
  auto store = keyring_store();
  // Only the first of these is named by the last record below. The others differ from it in one
  // attribute each: the variable, the environment, the folder.
  for (const auto& [folder, environment, variable] : {std::tuple{"/c", "dev", "a"}, std::tuple{"/c", "dev", "b"},
                                                      std::tuple{"/c", "prod", "a"}, std::tuple{"/d", "dev", "a"}}) {
    ASSERT_TRUE(store->store(key(folder, environment, variable), variable, "KEPT").has_value());
  }
  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  std::ofstream(file) << R"({"version":1,"secrets":[],"removals":[)"
                      << R"({"match":{}},{"match":{"scope":"collection"}},)"
                      << R"({"match":{"scope":"collection","collection":"/c","environment":"dev\u0000x"}},)"
                      << R"({"match":{"scope":"collection","collection":"/c","environment":"prod\u0000x",)"
                      << R"("variable":"a"}},)"
                      << R"({"match":{"scope":"collection","collection":"/c","environment":"dev","variable":"a"}}]})";
  secrets::LayeredSecretStore user(keyring_store(),
                                   std::make_unique<secrets::FileSecretStore>(file, secrets_test::attribute_names()));
  // The first use of `user`. It asks for b, yet the recorded removal of a has been carried out by
  // the next line.
  EXPECT_EQ(value_of(user, key("/c", "dev", "b")), "KEPT");
  EXPECT_EQ(value_of(*store, key("/c", "dev", "a")), "<none>");
  EXPECT_EQ(value_of(*store, key("/c", "dev", "b")), "KEPT");
  EXPECT_EQ(value_of(*store, key("/c", "prod", "a")), "KEPT");
  EXPECT_EQ(value_of(*store, key("/d", "dev", "a")), "KEPT");
  // The refused records are dropped from the file together with the one carried out, so they are
  // not met again.
  EXPECT_EQ(text_of(file).find("removals"), std::string::npos);
}

// A keyring that answers only now and then (stopped seconds at a time)
// costs a batch no more than its bound as a whole, not a bound per call.
TEST(PrivateKeyringTest, AKeyringThatAnswersSlowlyCostsABatchItsBoundAsAWhole) {
  PrivateKeyring keyring;
  USE_PRIVATE_KEYRING(keyring);
  // Just above the 2.8 seconds of each stop below, so a single call can outlast a stop and be
  // answered. With a bound per call, 20 values at about 2.85 seconds each would take some 57
  // seconds.
  auto store = keyring_store(std::chrono::milliseconds(3000));
  // Stored while the daemon still runs freely, so the batch starts on a store that has already
  // worked.
  ASSERT_TRUE(store->store(key("/c", "dev", "warm"), "warm", "up").has_value());
  std::atomic<bool> stopping{false};
  // This thread only sends signals to the recorded process id and does not touch the helper's
  // D-Bus connection, so it can run beside the batch.
  std::thread stutter([&] {
    while (!stopping.load()) {
      keyring.pause_daemon();
      // Slept in slices of 100 ms, so that the join below does not wait out a whole stop.
      for (int i = 0; i < 28 && !stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      keyring.resume_daemon();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  secrets::SecretBatch batch;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "v" + std::to_string(i);
    batch.stores.push_back({key("/c", "dev", name), name, platform::base::SecretString(std::string_view("value"))});
  }
  const auto started = std::chrono::steady_clock::now();
  const secrets::BatchOutcome outcome = store->apply(batch);
  const auto took = std::chrono::steady_clock::now() - started;
  stopping.store(true);
  // Joined before the first ASSERT: one that returned early would destroy a running std::thread,
  // which terminates the process.
  stutter.join();
  keyring.resume_daemon();
  // A call per value would wait up to its bound each time (about a minute).
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->failure, secrets::SecretFailure::not_answering);
  // The batch may end partway, and the count says how many values were stored before the bound ran
  // out.
  EXPECT_LT(outcome.stored, batch.stores.size());
}

// The processes whose HOME is `home`.
std::vector<pid_t> processes_with_home(const std::string& home) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The environment a process was started with. It reads as empty where it may not be opened or
    // the process has just gone, and then matches nothing.
    const std::string environ = text_of(entry.path() / "environ");
    if (("\0" + environ + "\0").find(std::string("\0HOME=", 6) + home + '\0') != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

TEST(SecretServiceSessionTest, ItsProcessesUseItsOwnHomeAndStopEndsOnlyThem) {
  TestDir dir;
  const fs::path caller_home = dir.path() / "caller-home";
  const fs::path state = dir.path() / "state";
  fs::create_directories(caller_home);
  const std::string script = std::string(CORVABEL_SOURCE_DIR) + "/scripts/secret-service-session";
  // Assignments in front of a command hold for that command alone, so the test's own HOME stays as
  // it is.
  const std::string as_caller = "HOME='" + caller_home.string() + "' TMPDIR='" + dir.path().string() + "' ";
  ASSERT_EQ(std::system((as_caller + script + " start '" + state.string() + "' >/dev/null 2>&1").c_str()), 0);
  std::map<std::string, std::string> session = secrets_test::session_values(state);
  // A start that exits with 0 and yet names no bus is taken to mean the daemon is missing.
  if (!session.contains("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  const std::string home = session["SECRET_SERVICE_HOME"];
  ASSERT_FALSE(home.empty());

  // The keyring goes; its bus starts another one when next asked.
  ASSERT_EQ(::kill(std::stoi(session["KEYRING_PID"]), SIGKILL), 0);
  const std::string ask = "DBUS_SESSION_BUS_ADDRESS='" + session["DBUS_SESSION_BUS_ADDRESS"] +
                          "' dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                          "org.freedesktop.Secret.Service.ReadAlias string:default >/dev/null 2>&1";
  // (The bus may not have seen the keyring go yet: asked again until it answers.)
  bool answered = false;
  // Up to 50 tries 100 ms apart, about 5 seconds besides the commands.
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = std::system(ask.c_str()) == 0;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  // The folder was created empty for this test, so a .local in it could only come from the
  // session. An activated service gets its environment from the bus, which must therefore not
  // carry the caller's HOME.
  EXPECT_FALSE(fs::exists(caller_home / ".local")) << "the activated keyring wrote into the caller's home";
  EXPECT_TRUE(fs::exists(fs::path(session["SECRET_SERVICE_DIR"]) / "data" / "keyrings"));
  EXPECT_GE(processes_with_home(home).size(), 2U);  // the bus and the keyring it started

  // A process id the session recorded now names someone else's process.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child only replaces itself, or leaves by _exit, which runs none of the exit handlers
  // inherited from the test. The 30 seconds limit how long it stays if the test dies first.
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  {
    // Read in full before the stream below truncates the same file.
    std::string text = text_of(state / "session.env");
    text = std::regex_replace(text, std::regex("KEYRING_PID=[0-9]+"), "KEYRING_PID=" + std::to_string(other));
    std::ofstream(state / "session.env") << text;
    // Appended, so the session's real ids stay listed and stop must tell them from the foreign
    // one.
    std::ofstream(fs::path(session["SECRET_SERVICE_DIR"]) / "pids", std::ios::app) << other << "\n";
  }
  EXPECT_EQ(std::system((as_caller + script + " stop '" + state.string() + "' >/dev/null 2>&1").c_str()), 0);
  int status = 0;
  // With WNOHANG, 0 means the child is still running; had stop ended it, its id would come back.
  // It is then killed and reaped here.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "stop ended a process that was not its own";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
  // This covers the keyring the bus activated, which began after start had written session.env.
  EXPECT_EQ(processes_with_home(home), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(session["SECRET_SERVICE_DIR"]));
}

}  // namespace
