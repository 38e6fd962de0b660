#include "corvabel/protocol/app_update.hpp"

#include <gtest/gtest.h>

// In the payloads' own namespace, so the generic writer named here stays
// out of the other test files compiled beside this one.
namespace corvabel::protocol::app_update {
namespace {

using platform::json::to_json_text;

TEST(AppUpdatePayloads, KeysAndNulls) {
  EXPECT_EQ(to_json_text(UpdateMetadata{"2.3.0", "2.2.0"}), R"({"version":"2.3.0","currentVersion":"2.2.0"})");
  EXPECT_EQ(to_json_text(DownloadEvent(DownloadStartedPayload{42})),
            R"({"event":"started","data":{"contentLength":42}})");
  EXPECT_EQ(to_json_text(DownloadEvent(DownloadStartedPayload{})),
            R"({"event":"started","data":{"contentLength":null}})");
  EXPECT_EQ(to_json_text(DownloadEvent(DownloadProgressPayload{10, 42})),
            R"({"event":"progress","data":{"downloadedBytes":10,"totalBytes":42}})");
  EXPECT_EQ(to_json_text(DownloadEvent(DownloadFinished{})), R"({"event":"finished"})");
}

}  // namespace
}  // namespace corvabel::protocol::app_update
