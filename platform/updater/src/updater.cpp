/*
 * Asks an update endpoint for a newer version, then downloads, verifies and installs it.
 * Updater::build refuses an unusable configuration; check() fetches a JSON reply and returns an
 * Update only when the offered version orders after the current one. download_and_install streams
 * the program into an unnamed file, maps it, checks its minisign signature and only then writes
 * the install target. Both requests go through http_get, with a Transfer that carries the limit
 * and destination in and brings the byte count and the cause of a failure out to the caller or to
 * http_get itself.
 */
#include "platform/updater/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <platform/base/file.hpp>
#include <platform/json/parser.hpp>

#include "platform/updater/minisign.hpp"

namespace platform::updater {
namespace updater_detail {

// The check's reply is small; a program file is bounded too, so a hostile
// server cannot fill memory.
constexpr std::size_t kMaxCheckReply = 1 << 20;
constexpr std::size_t kMaxDownload = std::size_t{1} << 30;

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, as an empty string matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A parsed version. The parts in `pre` are views into the parsed text, which must outlive this
// object; an empty `pre` means a full release.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view part) {
  return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros ("01", though not "0") and values beyond 64 bits, which from_chars reports
// through `ec`.
std::optional<std::uint64_t> number(std::string_view part) {
  if (!numeric(part) || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// "v1.2.3-beta.1+linux" gives 1, 2, 3 and the pre-release parts "beta" and "1". Build metadata
// after '+' is dropped and so never affects the order.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cut before looking for '-', since build metadata may hold a dash: "1.0.0+a-b" has no
  // pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::string_view pre;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  while (!pre.empty()) {
    const std::size_t dot = pre.find('.');
    const std::string_view part = pre.substr(0, dot);
    if (part.empty()) return std::nullopt;
    v.pre.push_back(part);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A dot with nothing behind it, as in "1.0.0-beta.", would otherwise end the loop as if it
    // were valid.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. The first differing part decides; when all shared parts are equal the
// shorter list comes first, so "beta" is before "beta.1".
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // A version without a pre-release comes after one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = numeric(a[i]), nb = numeric(b[i]);
    int c = 0;
    if (na && nb) {
      // Numbers are compared by length and then digit by digit, so none is too long to handle: "9"
      // is before "10" because it has fewer digits, where plain text order would put it after.
      c = a[i].size() != b[i].size() ? (a[i].size() < b[i].size() ? -1 : 1) : a[i].compare(b[i]);
    } else if (na != nb) {
      // A numeric part comes before one with other characters: "alpha.1" is before "alpha.beta".
      c = na ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Where a reply's body goes: into `body`, or, when `file` is open, straight
// into that file (a program download is never held in memory).
struct Transfer {
  std::string body;
  // Borrowed from the caller, who closes it; -1 selects `body`.
  int file = -1;
  // Bytes stored so far. It never exceeds `limit`, so the subtraction in on_body cannot wrap
  // around.
  std::size_t received = 0;
  // Must be set before http_get: with the default of 0, on_body refuses the first byte.
  std::size_t limit = 0;
  // This and `write_error` keep the reason why on_body stopped, since curl itself reports just a
  // failed write.
  bool too_large = false;
  int write_error = 0;
  // Set by http_get for on_body's queries; it dangles once http_get has returned.
  CURL* curl = nullptr;
  const OnChunk* on_chunk = nullptr;
};

// Returns 0 or the errno of the failure. A write may take only part of the data or be interrupted
// by a signal, so it goes on until nothing is left.
int write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

// curl's write callback, called for each piece of the body as it arrives. Returning anything other
// than `length` makes curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Also for a reply without a length, or one longer than it announced.
  if (length > transfer->limit - transfer->received) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  if (transfer->file >= 0) {
    if (const int error = write_all(transfer->file, data, length); error != 0) {
      transfer->write_error = error;
      return 0;
    }
  } else {
    transfer->body.append(data, length);
  }
  transfer->received += length;
  // Only the body of a success is the download: an error page (a 404 with
  // its HTML) is no progress of anything.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (transfer->on_chunk != nullptr && length > 0 && status == 200) {
    // curl leaves -1 here when the reply gave no length; the callback then gets an empty optional
    // and can report bytes but no total.
    curl_off_t announced = -1;
    std::optional<std::uint64_t> content_length;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      content_length = static_cast<std::uint64_t>(announced);
    }
    (*transfer->on_chunk)(length, content_length);
  }
  return length;
}

// GETs `url`; the status and the body, or the failure's text.
std::expected<long, std::string> http_get(const std::string& url, bool allow_loopback_http, Transfer& transfer,
                                          std::string_view accept) {
  // Runs once, on the first request, even with several threads calling; a failure is kept and
  // fails all later requests too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected(std::string("The HTTP client could not start"));
  // Checked here so that the endpoint and the download address named by the server's reply obey
  // the same rule.
  if (!url_allowed(url, allow_loopback_http)) {
    return std::unexpected(std::string("Update addresses must use HTTPS"));
  }
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("The HTTP client could not start"));
  transfer.curl = curl.get();
  const std::string accept_header = fmt::format("Accept: {}", accept);
  // curl keeps a pointer to this list rather than a copy, so it has to live until the transfer has
  // finished.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept_header.c_str()),
                                                                      &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Plain HTTP is enabled for the whole handle here; url_allowed above is what confines it to
  // loopback hosts.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  // A release host may redirect a download to its storage, over HTTPS only.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  // Applies even when the first address was loopback HTTP, so a redirect to another http address
  // fails.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for its timeouts, which could disturb other threads of the
  // program.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // Give up on a stalled transfer: under 1 byte/s for a minute.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "corvabel-updater");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // A reply announcing more than the limit is refused at its head, before
  // any of its body is read.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
  const CURLcode code = curl_easy_perform(curl.get());
  // Tested before the general error: a stop by on_body reaches us as a plain write error, and its
  // text would hide the real cause.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(std::string("The update server's reply is too large"));
  }
  if (transfer.write_error != 0) {
    return std::unexpected(fmt::format("Failed to save the download: {}",
                                       std::error_code(transfer.write_error, std::generic_category()).message()));
  }
  if (code != CURLE_OK) return std::unexpected(fmt::format("Update request failed: {}", curl_easy_strerror(code)));
  // An HTTP error such as 404 is no failure for curl, so it is returned as a status and the
  // callers must check it.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::expected<std::string, std::string> string_field(const platform::json::Value& reply, std::string_view key) {
  const platform::json::Value* value = reply.find(key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(fmt::format("Invalid update response: missing field `{}`", key));
  }
  return value->as_string();
}

// A mapping of a downloaded file, unmapped with the object.
class MappedBytes {
 public:
  // Takes over an existing mapping; a null address stands for an empty file and is never unmapped.
  MappedBytes(void* address, std::size_t size) noexcept : address_(address), size_(size) {}
  // The source is left with a null address, so only one of the two objects unmaps the pages.
  MappedBytes(MappedBytes&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  MappedBytes& operator=(MappedBytes&&) = delete;
  ~MappedBytes() {
    if (address_ != nullptr) ::munmap(address_, size_);
  }
  // The view is valid only as long as this object lives.
  std::string_view bytes() const noexcept {
    return address_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(address_), size_);
  }

 private:
  void* address_;
  std::size_t size_;
};

// The file a download is written into: without a name where the file system
// allows it (O_TMPFILE), else named only for the instant between its
// creation and its removal, so nothing is left behind however the download
// ends. Closed with the object.
class DownloadFile {
 public:
  static std::expected<DownloadFile, std::string> create(const std::filesystem::path& folder) {
    // A bare file name as install target has an empty parent path, which open would refuse.
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These are the errors by which a file system or kernel without O_TMPFILE shows itself;
    // others, such as a missing permission, are reported without a second attempt.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string name = (where / ".update-download-XXXXXX").string();
      // mkostemp writes the final name over the X's, so `name` must be modifiable, and the unlink
      // below then removes the right file.
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
      return std::unexpected(
          fmt::format("Failed to save the download: {}", std::error_code(errno, std::generic_category()).message()));
    }
    return DownloadFile(fd);
  }
  DownloadFile(DownloadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object keeps ownership: the descriptor must not be closed by the caller or used after the
  // object is gone.
  int fd() const noexcept { return fd_; }

  // The first `size` bytes written, read-only.
  std::expected<MappedBytes, std::string> map(std::size_t size) const {
    // mmap refuses a length of 0. An empty download becomes an empty view instead and still has to
    // pass the signature check.
    if (size == 0) return MappedBytes(nullptr, 0);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (address == MAP_FAILED) {
      return std::unexpected(
          fmt::format("Failed to read the download: {}", std::error_code(errno, std::generic_category()).message()));
    }
    return MappedBytes(address, size);
  }

 private:
  explicit DownloadFile(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// The configured target wins; otherwise the running program's own file is replaced. canonical
// resolves the /proc link to a real path, whose folder then also takes the download.
std::expected<std::filesystem::path, std::string> install_path(const UpdaterConfig& config) {
  if (!config.install_target.empty()) return config.install_target;
  std::error_code error;
  auto running = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected("The running program could not be found: " + error.message());
  return running;
}

}  // namespace updater_detail

std::string_view target_os() noexcept { return "linux"; }

std::string_view target_arch() noexcept {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The version is filled in last, so placeholder text inside it would not be expanded.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  updater_detail::replace_all(url, "{{target}}", target_os());
  updater_detail::replace_all(url, "{{arch}}", target_arch());
  updater_detail::replace_all(url, "{{current_version}}", current_version);
  return url;
}

// Returns -1, 0 or 1, or nothing when either text is not a valid version. The core is compared as
// numbers, so "1.10.0" comes after "1.9.0"; the pre-release counts only when the cores are equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = updater_detail::parse_semver(a);
  auto vb = updater_detail::parse_semver(b);
  if (!va || !vb) return std::nullopt;
  const auto core_a = std::tie(va->major, va->minor, va->patch);
  const auto core_b = std::tie(vb->major, vb->minor, vb->patch);
  if (core_a != core_b) return core_a < core_b ? -1 : 1;
  return updater_detail::compare_pre(va->pre, vb->pre);
}

namespace {

// Only a literal loopback address or "localhost" counts: a name such as
// "127.example.invalid" is whatever the resolver makes of it.
bool is_loopback_host(const std::string& host) {
  // curl returns an IPv6 host with its brackets, hence this spelling.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

// HTTPS is allowed to any host, HTTP only to a loopback host and only when the caller permits it.
// Text that curl cannot parse, or that lacks a scheme, is refused.
bool url_allowed(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    // The second call is skipped when the first fails; both pointers start as null, which
    // curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    return false;
  }
  const std::string s = scheme, h = host;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return true;
  if (s != "http" || !allow_loopback_http) return false;
  return is_loopback_host(h);
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return std::unexpected(std::string("No update endpoint is configured"));
  // Parsed here only to refuse it early, so that check() can blame an invalid comparison on the
  // server's version.
  if (!updater_detail::parse_semver(config.current_version)) {
    return std::unexpected("Invalid current version: " + config.current_version);
  }
  return Updater(std::move(config));
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  const std::string url = fill_endpoint(config_.endpoint, config_.current_version);
  updater_detail::Transfer transfer;
  transfer.limit = updater_detail::kMaxCheckReply;
  auto status = updater_detail::http_get(url, config_.allow_loopback_http, transfer, "application/json");
  if (!status) return std::unexpected(std::move(status.error()));
  // 204 is the server's way to say that there is no update; it is a success without a body to
  // parse.
  if (*status == 204) return std::optional<Update>{};
  if (*status != 200) return std::unexpected(fmt::format("Update check failed with status: {}", *status));
  auto reply = platform::json::parse(transfer.body);
  if (!reply || !reply->is_object()) return std::unexpected(std::string("Invalid update response: not a JSON object"));
  auto version = updater_detail::string_field(*reply, "version");
  auto download = updater_detail::string_field(*reply, "url");
  auto signature = updater_detail::string_field(*reply, "signature");
  if (!version) return std::unexpected(std::move(version.error()));
  if (!download) return std::unexpected(std::move(download.error()));
  if (!signature) return std::unexpected(std::move(signature.error()));
  const auto order = compare_versions(*version, config_.current_version);
  if (!order) return std::unexpected("Invalid update response: invalid version " + *version);
  // An equal or older version counts as no update, so the endpoint cannot cause a downgrade
  // through check().
  if (*order <= 0) return std::optional<Update>{};
  std::string offered = *version;
  if (offered.starts_with('v')) offered.erase(0, 1);
  // The configuration travels with the offer because download_and_install receives nothing but the
  // Update.
  return std::optional<Update>(
      Update{std::move(offered), config_.current_version, std::move(*download), std::move(*signature), config_});
}

std::expected<void, std::string> download_and_install(const Update& update, const OnChunk& on_chunk,
                                                      const OnDownloaded& on_downloaded) {
  // The key is read before anything is fetched: a build with a bad key
  // cannot install anything.
  auto key = parse_minisign_public_key(update.config.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto target = updater_detail::install_path(update.config);
  if (!target) return std::unexpected(std::move(target.error()));

  // The download goes into a file without a name beside the program (so on
  // its disk, and gone with a crash), never into memory.
  auto file = updater_detail::DownloadFile::create(target->parent_path());
  if (!file) return std::unexpected(std::move(file.error()));
  updater_detail::Transfer transfer;
  transfer.file = file->fd();
  transfer.limit = updater_detail::kMaxDownload;
  transfer.on_chunk = &on_chunk;
  auto status = updater_detail::http_get(update.download_url, update.config.allow_loopback_http, transfer,
                                         "application/octet-stream");
  if (!status) return std::unexpected(std::move(status.error()));
  // The body of an error page has been written to the file as well; returning here discards it
  // together with the file.
  if (*status != 200) return std::unexpected(fmt::format("Download request failed with status: {}", *status));
  // Reports the end of the transfer only: the signature check and the installation can still fail
  // after this call.
  on_downloaded();

  // The signature is checked over the file's pages as mapped, read from disk
  // as needed rather than copied.
  auto body = file->map(transfer.received);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto verified = verify_minisign(body->bytes(), update.signature, *key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // Must stay behind the verification. It writes from the same mapping that was just verified, so
  // `body` has to live until it returns; 0755 makes the new file executable.
  if (auto written = platform::base::write_file_atomic(*target, body->bytes(), 0755); !written) {
    return std::unexpected("Failed to install the update: " + written.error().message);
  }
  return {};
}

}  // namespace platform::updater
