// Downloads the page starts: only a file the page itself made (an object URL
// of our own origin, as an <a download> of a Blob gives) is taken. WebKit
// writes it into a private folder of its own; once finished, the file and
// the name the page suggested go to the application (on_download), which
// saves it where it belongs. Every other download is cancelled before a byte
// is written.

#include "shell_impl.hpp"

#include <glib/gstdio.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::webview {

bool is_own_object_url(std::string_view uri) noexcept {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  const std::string_view rest = uri.substr(kBlob.size());
  return rest.starts_with(kOrigin) && rest.size() > kOrigin.size() + 1 && rest[kOrigin.size()] == '/';
}

namespace {

// One accepted download: its private folder and what the page named it.
struct StagedDownload {
  Shell::Impl* impl = nullptr;
  std::filesystem::path folder;
  std::string suggested_name;
  bool failed = false;

  ~StagedDownload() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

constexpr const char* kStagedKey = "corvabel-staged-download";

StagedDownload* staged_of(WebKitDownload* download) {
  return static_cast<StagedDownload*>(g_object_get_data(G_OBJECT(download), kStagedKey));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  StagedDownload* staged = staged_of(download);
  if (staged == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  staged->suggested_name = suggested != nullptr ? suggested : "";
  const std::filesystem::path target = staged->folder / "download";
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  if (StagedDownload* staged = staged_of(download)) staged->failed = true;
  if (error != nullptr && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    std::fprintf(stderr, "corvabel: a download failed: %s\n", error->message);
  }
}

void on_download_finished(WebKitDownload* download, gpointer) {
  StagedDownload* staged = staged_of(download);
  if (staged == nullptr) return;
  if (!staged->failed && staged->impl->options.on_download) {
    staged->impl->options.on_download(staged->suggested_name, staged->folder / "download");
  }
  // Drops the staged folder with everything in it.
  g_object_set_data(G_OBJECT(download), kStagedKey, nullptr);
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* raw_uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string_view uri(raw_uri != nullptr ? raw_uri : "");
  const bool from_our_view = impl->view != nullptr && webkit_download_get_web_view(download) == impl->view;
  if (!from_our_view || !is_own_object_url(uri) || !impl->options.on_download) {
    std::fprintf(stderr, "corvabel: refused a download that is not a file of the application's page\n");
    webkit_download_cancel(download);
    return;
  }
  gchar* folder = g_dir_make_tmp("corvabel-download-XXXXXX", nullptr);  // mode 0700
  if (folder == nullptr) {
    std::fprintf(stderr, "corvabel: a download could not be staged\n");
    webkit_download_cancel(download);
    return;
  }
  auto* staged = new StagedDownload{impl, std::filesystem::path(folder), {}, false};
  g_free(folder);
  g_object_set_data_full(G_OBJECT(download), kStagedKey, staged,
                         [](gpointer p) { delete static_cast<StagedDownload*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace platform::webview
