/*
 * Checks a release manifest for a newer version, then downloads, verifies and installs the release
 * it names. `check` fetches the manifest under a byte cap, compares its semantic version with the
 * running one and returns a FoundRelease. `download_and_install` takes that release and refuses it
 * early on its URL, version or keys. It then takes the install lock and streams the artefact into
 * a private staging file; the caller's abort, a byte cap or a deadline watched on its own thread
 * can each cut the transfer short. The file is mapped for the minisign check, and only a verified
 * artefact is unpacked, within limits derived from its size, and handed to install_tree; `tidy`
 * clears leftovers under the same lock.
 */
#include "app/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "app/update/minisign.h"
#include "core/http/http_client.h"
#include "core/runtime/task_runtime.h"
#include "core/settings/settings.h"
#include "core/text/ascii.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The release manifest on the service's default host, and the project's release key (the
// public-key file of keys/velmora-release.pub, wrapped in Base64).
constexpr const char* kDefaultEndpoint = "https://news.orbenic.net/releases/velmora/latest.json";
constexpr const char* kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjRDMjUwNEU4NjAyRkI3ClJXUzNMMkRvQkNWTUR5"
    "QUZHb0h6NjhsaGVPUUpHY1A0ZmpyYTR3UHp4L2pVQU1sVTV3bDlhQmIrCg==";

constexpr const char* kNotHttpsText = "更新地址必须使用 HTTPS";

constexpr auto iequals = text::equals_ignoring_ascii_case;

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars takes no sign and stops at the first non-digit, so "1a" fails on `end`; an empty
    // part (as in "127..0.1") fails as well.
    if (ec != std::errc() || end != part.data() + part.size() || part.empty() || value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Client options for one request to `url`: https with https redirects only, or plain http to a
// loopback address without redirects.
HttpClientOptions client_options(std::string_view url, std::chrono::milliseconds total,
                                 std::chrono::seconds stall) {
  HttpClientOptions options;
  options.total_timeout = total;
  options.stall_timeout = stall;
  // Only an https URL gets https_only and redirects; plain http reaches here only for loopback
  // hosts, and there no redirect may take it elsewhere.
  const bool https = url.size() >= 8 && iequals(url.substr(0, 8), "https://");
  options.https_only = https;
  options.follow_redirects = https;
  // A nonzero total shorter than the connect timeout lowers it, so a 5000 ms check cannot spend
  // longer connecting. The download passes a zero total, which leaves connect_timeout as
  // HttpClientOptions sets it.
  if (total.count() > 0 && total < options.connect_timeout) options.connect_timeout = total;
  return options;
}

// Only the first Content-Length header counts. A malformed or empty value gives none rather than
// falling through to a later header.
std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) return length;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string http_status_text(std::string_view what, long status) {
  return std::string(what) + "（HTTP " + std::to_string(status) + "）";
}

// The downloaded file: private, and gone once the install is over, whatever the outcome.
class DownloadFile {
 public:
  // mkostemp fills in the X's and creates the file exclusively, and fchmod forces 0600 whatever
  // the umask. If the chmod fails, the file is closed and unlinked so nothing is left in staging.
  static std::expected<DownloadFile, std::string> create(const fs::path& dir) {
    std::string path = (dir / "download-XXXXXX").string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("无法保存更新包：" + os_error_text(errno));
    if (::fchmod(fd, 0600) != 0) {
      // Saved first because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("无法保存更新包：" + os_error_text(err));
    }
    return DownloadFile(fd, std::move(path));
  }
  // The moved-from object gets -1, so only the new owner closes and unlinks the file.
  DownloadFile(DownloadFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }

  int fd() const { return fd_; }

  // Loops over partial writes and retries EINTR. A write of zero bytes counts as failure so the
  // loop cannot spin, and errno is left for the caller's message.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  DownloadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Aborts `target` once the deadline has passed; the deadline may move while it waits (it is set
// again once the download's size is known). The watch ends with the object.
class DownloadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The watcher thread starts last in the initializer list, once target_, at_ and the flags exist.
  DownloadDeadline(AbortState& target, Clock::time_point at)
      : target_(target), at_(at), watcher_([this] { watch(); }) {}
  DownloadDeadline(const DownloadDeadline&) = delete;
  DownloadDeadline& operator=(const DownloadDeadline&) = delete;
  // ended_ is set under the lock and then notified, so a waiting watcher wakes and leaves without
  // aborting; the join happens before any member is destroyed.
  ~DownloadDeadline() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }

  // The notify makes a waiting watcher recompute against the new time; a time already past aborts
  // at once.
  void move_to(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      at_ = at;
    }
    changed_.notify_all();
  }

  bool passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  // Each wake re-reads the clock, so spurious wakes and moved deadlines are both handled. passed_
  // is set under the lock, and abort runs after unlocking, so the target's wake callbacks never
  // run while mutex_ is held.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      if (Clock::now() >= at_) {
        passed_ = true;
        lock.unlock();
        target_.abort();
        return;
      }
      changed_.wait_until(lock, at_);
    }
  }

  AbortState& target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point at_;
  bool ended_ = false;
  bool passed_ = false;
  std::thread watcher_;  // last: it starts with everything above in place
};

// The file's bytes, mapped read-only for the signature check.
class Mapping {
 public:
  // ok_ stays false when fstat or mmap fails, leaving errno for the caller. An empty file is ok
  // with an empty span, since mmap refuses a zero length.
  explicit Mapping(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return;
    data_ = static_cast<const std::uint8_t*>(data);
    ok_ = true;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  bool ok() const { return ok_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

UpdaterSettings default_updater_settings() {
  return UpdaterSettings{.endpoint = kDefaultEndpoint, .public_key = kDefaultPublicKey};
}

// Whitespace is refused before parsing. Scheme and host come from curl's own parse and the host
// must be non-empty, so plain http to any host but a loopback one is refused.
bool is_allowed_update_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool allowed = false;
  const std::string text(url);
  if (text.find_first_of(" \t\r\n") == std::string::npos &&
      curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
        host[0] != '\0') {
      allowed = iequals(scheme, "https") || (iequals(scheme, "http") && is_loopback_host(host));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  // The request goes out with the text as given; its scheme must agree with the parse.
  return allowed &&
         (iequals(text.substr(0, 8), "https://") || iequals(text.substr(0, 7), "http://"));
}

std::expected<std::optional<FoundRelease>, std::string> Updater::check(
    std::chrono::milliseconds timeout, const AbortState* abort) {
  // The endpoint and the current version are checked before any request is made.
  const std::string& endpoint = options_.settings.endpoint;
  if (!is_allowed_update_url(endpoint)) return std::unexpected(std::string(kNotHttpsText));
  const auto current = parse_semver(options_.current_version);
  if (!current) return std::unexpected("无效的当前版本号：" + options_.current_version);

  HttpClient client(client_options(endpoint, timeout, std::chrono::seconds(0)));
  HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}};
  std::string body;
  bool too_large = false;
  HttpStreamHandlers handlers;
  // With the default 1 MiB cap, a chunk that would take the body past 1,048,576 bytes is refused
  // and ends the transfer, so nothing beyond the cap is ever held.
  handlers.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > options_.max_manifest_bytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto status = client.send_streaming(request, handlers, abort);
  // Looked at before the status, so the size refusal is reported rather than whatever error the
  // cut-short transfer gives.
  if (too_large) return std::unexpected(std::string("更新清单过大"));
  if (!status) return std::unexpected(status.error().text());
  if (*status < 200 || *status > 299) {
    return std::unexpected(http_status_text("无法获取更新清单", *status));
  }

  auto manifest = read_release_manifest(body);
  if (!manifest) return std::unexpected(manifest.error());
  // A release that is not newer is simply none, even when it has no entry for this platform; only
  // a newer one needs an entry.
  if (manifest->semver <= *current) return std::nullopt;
  if (!manifest->entry) {
    return std::unexpected("更新清单中没有 " + std::string(kUpdatePlatform) + " 的安装包");
  }
  // The manifest's download address must pass the same test as the endpoint.
  if (!is_allowed_update_url(manifest->entry->url)) {
    return std::unexpected(std::string(kNotHttpsText));
  }
  return FoundRelease{
      .version = manifest->version,
      .current_version = options_.current_version,
      .date = manifest->pub_date,
      .body = manifest->notes,
      .raw_json = std::move(body),
      .entry = std::move(*manifest->entry),
  };
}

std::expected<fs::path, std::string> Updater::download_and_install(
    const FoundRelease& release, const std::function<void(const DownloadEvent&)>& on_event,
    AbortState* abort) {
  const InstallLayout& layout = options_.layout;
  // Refused before anything is fetched: a copy that is not the user's own installation, a
  // download address that is not https, a version that is not newer, an unreadable key.
  const auto running = installed_version_of(layout, options_.running_program);
  // installed_version_of must find the running program inside the layout; otherwise this copy is
  // not one the updater installed.
  if (!running) {
    return std::unexpected(
        std::string("只有安装在用户目录中的 Velmora 才能自动更新，请下载新版本安装"));
  }
  if (!is_allowed_update_url(release.entry.url)) {
    return std::unexpected(std::string(kNotHttpsText));
  }
  const auto next = parse_semver(release.version);
  const auto current = parse_semver(options_.current_version);
  if (!next || !current || *next <= *current) {
    return std::unexpected("版本 " + release.version + " 不比当前版本新");
  }
  auto key = parse_wrapped_public_key(options_.settings.public_key);
  if (!key) return std::unexpected(key.error().text);
  auto signature = parse_wrapped_signature(release.entry.signature);
  if (!signature) return std::unexpected(signature.error().text);

  // The directories come first, then the lock, then the file. Locals are destroyed in reverse
  // order, so the file is closed and unlinked before the lock is released.
  if (auto prepared = prepare_install_dirs(layout); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto lock = InstallLock::acquire(layout);
  if (!lock) return std::unexpected(lock.error());
  auto file = DownloadFile::create(layout.staging());
  if (!file) return std::unexpected(file.error());

  // The download, streamed into the file.
  HttpClient client(client_options(release.entry.url, std::chrono::milliseconds(0),
                                   options_.stall_timeout));
  HttpRequest request;
  request.url = release.entry.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  std::optional<std::string> failure;
  // The transfer runs under an abort of its own, which the caller's abort and the deadline both
  // set. Until the size is known, the deadline is the floor.
  AbortState transfer;
  // add_wake answers an id for remove_wake; 0 is only a placeholder when the caller gave no abort.
  const std::size_t forward = abort != nullptr ? abort->add_wake([&transfer] { transfer.abort(); })
                                               : 0;
  const auto started = std::chrono::steady_clock::now();
  // Divides before multiplying so bytes * 1000 cannot overflow. For 1 MiB at 16384 bytes a second
  // this gives 64000 ms plus the floor; 20000 bytes gives 1000 + 3616 * 1000 / 16384 = 1220 ms
  // plus the floor.
  const auto time_for = [&](std::uint64_t bytes) {
    const std::uint64_t rate = std::max<std::uint64_t>(options_.min_download_rate, 1);
    return options_.download_time_floor +
           std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
  };
  std::chrono::milliseconds allowed = options_.download_time_floor;
  // The watcher runs for the whole transfer; on_head moves it once the size is known.
  std::optional<DownloadDeadline> deadline(std::in_place, transfer, started + allowed);
  HttpStreamHandlers handlers;
  // A non-2xx answer or an announced size over the cap is refused before any body byte is written.
  // With no announcement the deadline assumes the largest size: with the defaults, 512 MiB at 16
  // KiB a second takes 32768 s, plus 60 s.
  handlers.on_head = [&](long status, const HttpHeaders& headers) {
    if (status < 200 || status > 299) {
      failure = http_status_text("无法下载更新包", status);
      return false;
    }
    announced = content_length(headers);
    if (announced && *announced > options_.max_download_bytes) {
      failure = "更新包过大";
      return false;
    }
    allowed = time_for(announced.value_or(options_.max_download_bytes));
    deadline->move_to(started + allowed);
    on_event(DownloadEvent{
        .kind = DownloadEvent::Kind::kStarted, .content_length = announced, .chunk_length = 0});
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // The cap counts received bytes too, because the announcement may be missing or differ from
    // what arrives.
    if (received + chunk.size() > options_.max_download_bytes) {
      failure = "更新包过大";
      return false;
    }
    if (!file->write(chunk)) {
      failure = "无法保存更新包：" + os_error_text(errno);
      return false;
    }
    received += chunk.size();
    on_event(DownloadEvent{.kind = DownloadEvent::Kind::kProgress,
                           .content_length = std::nullopt,
                           .chunk_length = chunk.size()});
    return true;
  };
  auto status = client.send_streaming(request, handlers, &transfer);
  // Read before reset: reset joins the watcher, after which it can no longer abort.
  const bool late = deadline->passed();
  deadline.reset();
  // Removed before `transfer` goes out of scope, since the forwarding callback refers to it.
  if (abort != nullptr) abort->remove_wake(forward);
  // A refusal from a handler ends the transfer with an error of its own, so the handler's reason
  // is reported first.
  if (failure) return std::unexpected(*failure);
  // A transfer that ended by itself stands, even when the deadline passed as it ended.
  if (late && !status) {
    // For example, allowed = 124000 ms is reported as 124 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(allowed).count();
    return std::unexpected("更新包下载超时：未能在 " + std::to_string(seconds) +
                           " 秒内下载完成，请检查网络后重试");
  }
  if (!status) return std::unexpected(status.error().text());
  if (*status < 200 || *status > 299) {
    return std::unexpected(http_status_text("无法下载更新包", *status));
  }
  // A body shorter or longer than the announced length is refused even though its status was 2xx.
  if (announced && received != *announced) return std::unexpected(std::string("更新包下载不完整"));
  on_event(DownloadEvent{
      .kind = DownloadEvent::Kind::kFinished, .content_length = std::nullopt, .chunk_length = 0});

  // Nothing is unpacked before the signature, its key and its trusted comment all check out.
  {
    // The mapping lives only in this block, so it is unmapped before the file is unpacked.
    Mapping mapping(file->fd());
    if (!mapping.ok()) return std::unexpected("无法读取更新包：" + os_error_text(errno));
    if (auto verified = verify_minisign(*key, *signature, mapping.bytes()); !verified) {
      return std::unexpected(verified.error().text);
    }
  }
  // Ties the signature to this release's version, so an artefact validly signed for another
  // version is refused.
  if (!trusted_comment_names_version(signature->trusted_comment, release.version)) {
    return std::unexpected("更新包的签名不属于版本 " + release.version);
  }
  // A cancel that arrives after the download still stops the update before anything is unpacked.
  if (abort != nullptr && abort->aborted()) return std::unexpected(std::string("更新已取消"));

  // Measured against what was downloaded and verified: the manifest announces no size.
  const std::uint64_t ratio = std::max<std::uint64_t>(options_.unpack_ratio, 1);
  // Compares against max / ratio instead of multiplying, so received * ratio cannot overflow. With
  // the defaults, 50 MiB received gives 500 MiB, 200 MiB received exceeds 1 GiB / 10 and gives 1
  // GiB, and 10 KiB received gives 100 KiB, which is raised to the 1 MiB minimum.
  const std::uint64_t by_ratio = received > options_.max_unpacked_bytes / ratio
                                     ? options_.max_unpacked_bytes
                                     : received * ratio;
  const UnpackLimits limits{
      .max_total_bytes = std::min(std::max(by_ratio, options_.min_unpacked_bytes),
                                  options_.max_unpacked_bytes),
      .max_member_bytes = options_.max_unpacked_member_bytes,
      .max_members = options_.max_unpacked_members,
  };
  auto tree = unpack_release(layout, file->fd(), limits);
  if (!tree) return std::unexpected(tree.error());
  return install_tree(layout, *tree, release.version);
}

// Does nothing when the install root is not a folder or another process holds the lock. The
// running version, possibly none, tells tidy_install what is still in use.
void Updater::tidy() {
  const InstallLayout& layout = options_.layout;
  std::error_code ec;
  if (!fs::is_directory(layout.root, ec)) return;
  auto lock = InstallLock::acquire(layout);
  if (!lock) return;
  tidy_install(layout, installed_version_of(layout, options_.running_program));
}

}  // namespace velmora
