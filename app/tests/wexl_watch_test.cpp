// The collection watcher behind the request-document commands: which
// changes matter, and how folders are handed to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "corvabel_lib/commands/wexl.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvabel_lib::commands::wexl;

// Runs the path filter over a table of paths, then hands folders to watch_paths and inspects the
// state kept in the app. The second test's calls build on one another: the set checked after the
// refused path is the one the accepted call left.
TEST(WexlWatch, OnlyDocumentsMarkersEnvironmentsAndFoldersMatter) {
  struct Case {
    const char* path;
    bool matters;
  };
  // The match is exact in case and ending, so A.WEXL and Get.wexl.bak do not count. A .json file
  // counts through its environments folder, not through its own name, and a name that is not valid
  // UTF-8 still counts.
  for (const Case& c :
       {Case{"/b/c/Get.wexl", true}, Case{"/b/c/collection.toml", true}, Case{"/b/c", true},
        Case{"/b/c/.gitignore", true}, Case{"/b/c/.wexl-stage-1-2", true}, Case{"/b/c/environments/dev.json", true},
        Case{"/b/c/name.\xFF", true}, Case{"/b/c/data.json", false}, Case{"/b/c/notes.txt", false},
        Case{"/b/c/A.WEXL", false}, Case{"/b/c/Get.wexl.bak", false}, Case{"/b/environments.json", false}}) {
    EXPECT_EQ(matters_to_collections(c.path), c.matters) << c.path;
  }
}

TEST(WexlWatch, WatchesEachFolderOnceAndRefusesWhatCannotBeWatched) {
  TestDir dir;
  auto sink = std::make_shared<RecordingSink>();
  corvabel_lib::host::AppHandle app(sink);
  fs::create_directories(dir.path() / "base" / "c");
  fs::create_directory_symlink(dir.path() / "base", dir.path() / "alias");
  std::ofstream(dir.path() / "file") << "x";

  ASSERT_TRUE(watch_paths(app, {}));  // the watcher is made even for no folder
  auto state = app.try_state<WexlDesktopState>();
  ASSERT_TRUE(state && state->watcher);
  ASSERT_TRUE(watch_paths(
      app, {(dir.path() / "base").string(), (dir.path() / "alias").string(), (dir.path() / "missing").string()}));
  // base and its symlink alias resolve to one canonical path, and the missing folder is passed
  // over without an error, so three inputs leave one entry.
  EXPECT_EQ(state->watched_directories, (std::set<fs::path>{fs::canonical(dir.path() / "base")}));

  auto refused = watch_paths(app, {(dir.path() / "file").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unable to watch a WEXL collection directory");
  // A refused path leaves the earlier folder watched and adds nothing.
  EXPECT_EQ(state->watched_directories.size(), 1U);
}

}  // namespace
