// The updater against a local release server: checks, downloads with progress, verification,
// the atomic per-user install and its refusals, the page facilities and the restart.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/update/install.h"
#include "app/update/relaunch.h"
#include "app/update/update_facility.h"
#include "app/update/updater.h"
#include "core/runtime/task_runtime.h"
#include "service/test_service.h"
#include "shell/fake_shell.h"
#include "support/files.h"
#include "support/page_contract.h"
#include "support/release_kit.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::KeyPair;
using testing::TempDir;
using Json = nlohmann::json;

// Builds the install layout that the tests use, placed entirely under the test's temporary folder.
// The tree root, the program link, the desktop entry and the icon link mirror a per-user
// installation, so nothing outside the temporary folder is touched.
InstallLayout layout_in(const fs::path& base) {
  return InstallLayout{
      .root = base / "home/.local/lib/velmora",
      .bin_link = base / "home/.local/bin/velmora",
      .desktop_file = base / "data/applications/net.orbenic.news.desktop",
      .icon_link = base / "data/icons/hicolor/512x512/apps/net.orbenic.news.png",
  };
}

// Returns the entry names of `dir`, sorted so they can be compared with a literal list. The
// error_code form means a missing folder gives an empty list rather than throwing.
std::vector<std::string> names_in(const fs::path& dir) {
  // Only the file names are collected, without their paths, so results do not depend on where the
  // temporary folder lives.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A release server on 127.0.0.1: the manifest at /latest.json and the artefact at
// /release.tar.gz, sent in `pieces` parts.
class ReleaseServer {
 public:
  // The handlers read the shared settings under `mutex_`, so a test can change the manifest or the
  // artefact between requests while the server thread keeps running.
  ReleaseServer() {
    // Counts each request and answers with the current manifest and status after the configured
    // delay.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        ++manifest_requests_;
        // The delay is copied under the lock and slept outside it. While one request waits, the
        // setters and counters stay usable, and so do other requests.
        delay = manifest_delay_;
      }
      // The check time-out test sets 3 s here against a 300 ms client time-out, so this sleep is
      // what the client must give up on.
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mutex_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    // Serves the artefact through a content provider so the body is written in several pieces
    // rather than as one buffer.
    server_.Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++artefact_requests_;
      res.status = artefact_status_;
      // The body is copied into a shared_ptr that the provider lambda keeps alive. A later
      // set_artefact therefore cannot change a response already being sent.
      auto body = std::make_shared<std::string>(artefact_);
      // Piece size is size / pieces + 1. For example, 1000 bytes in 4 pieces gives 251, so the
      // reads are 251, 251, 251 and 247. The +1 keeps the count at `pieces` or fewer even when the
      // division truncates.
      const std::size_t piece = std::max<std::size_t>(1, body->size() / pieces_ + 1);
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body, piece, pace = pace_](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
                                 // httplib calls the provider again with a growing offset until
                                 // the whole declared length is written. The last piece takes only
                                 // what is left.
                                 const std::size_t n = std::min(piece, body->size() - offset);
                                 sink.write(body->data() + offset, n);
                                 // `pace` is captured by value, so the pause that was set when the
                                 // request arrived applies to the whole response.
                                 std::this_thread::sleep_for(pace);
                                 // The hold is only checked after the first piece has been written
                                 // and flushed by the pause. The client can then report that piece
                                 // before anything more is sent.
                                 if (offset == 0) wait_for_first_piece_read();
                                 return true;
                               });
    });
    // Binding to any port on the loopback address lets parallel test runs avoid clashes. `url()`
    // uses the chosen port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread. The constructor then waits until the
    // server reports running before any test request is made.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() must come first, because listen_after_bind only returns after it. Joining first would
  // hang.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The status is sent with the manifest text. Tests use it to produce HTTP failures such as 404.
  void set_manifest(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  // Sets the sleep applied to each later manifest request. A test that raises it resets it to zero
  // afterwards.
  void set_manifest_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    manifest_delay_ = delay;
  }
  // The artefact in `pieces` parts, each followed by a pause of `pace`.
  void set_artefact(std::string bytes, int status = 200, std::size_t pieces = 4,
                    std::chrono::milliseconds pace = 5ms) {
    std::lock_guard lock(mutex_);
    artefact_ = std::move(bytes);
    artefact_status_ = status;
    pieces_ = pieces;
    pace_ = pace;
  }
  // A loaded machine can read every paced piece in one go; a test that needs the body to come
  // in several reads holds the rest back until the client says it has read the first.
  void hold_rest_until_first_piece_read() {
    std::lock_guard lock(mutex_);
    hold_rest_ = true;
    first_piece_read_ = false;
  }
  // Called from the client side, typically on the first progress event, to release the rest of the
  // body.
  void first_piece_read() {
    {
      std::lock_guard lock(mutex_);
      first_piece_read_ = true;
    }
    // The notification is sent after the lock is released, so the woken provider does not block
    // again on the mutex.
    first_read_.notify_all();
  }
  // Lets a test prove that a refused endpoint never reached the server.
  int manifest_requests() {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
  }
  // A count of zero proves that refusals happened before any download.
  int artefact_requests() {
    std::lock_guard lock(mutex_);
    return artefact_requests_;
  }

 private:
  // Without a hold this returns at once. With one, it waits at most 10 s, so a client that never
  // reports still gets the rest of the body.
  void wait_for_first_piece_read() {
    std::unique_lock lock(mutex_);
    if (!hold_rest_) return;
    // The predicate guards against spurious wake-ups and against a report that came before the
    // wait began.
    first_read_.wait_for(lock, 10s, [this] { return first_piece_read_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards every field below that the handlers and the test thread share.
  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::chrono::milliseconds manifest_delay_{0};
  std::string artefact_;
  int artefact_status_ = 200;
  std::size_t pieces_ = 4;
  std::chrono::milliseconds pace_{5};
  bool hold_rest_ = false;
  bool first_piece_read_ = false;
  std::condition_variable first_read_;
  int manifest_requests_ = 0;
  int artefact_requests_ = 0;
};

// Builds a manifest with one linux-x86_64 entry. The notes and pub_date are fixed, and the tests
// compare against them as `body` and `date`.
std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& signature) {
  Json m = {{"version", version},
            {"notes", "- 更快的启动\n- 修复"},
            {"pub_date", "2025-03-01T08:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The key pairs are made once and shared by all tests in the suite. "ours" is the built-in key
  // and "theirs" is a foreign one used to provoke rejection.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir;
    ours_ = new KeyPair(testing::make_key_pair(keys_dir_->root(), "ours"));
    theirs_ = new KeyPair(testing::make_key_pair(keys_dir_->root(), "theirs"));
  }
  // Deletes in the reverse order of creation, so the key files are dropped before their folder.
  static void TearDownTestSuite() {
    delete theirs_;
    delete ours_;
    delete keys_dir_;
  }

  // Each test starts with 1.2.3 installed through install_from_tree, so "current" points at
  // versions/1.2.3 before any update.
  void SetUp() override {
    layout_ = layout_in(dir_.root());
    // The running version, installed as a user would.
    const fs::path tree = dir_.root() / "first";
    // The tree stays at dir_/first. AFirstInstallFromAnUnpackedReleaseCanBeRepeated installs from
    // it again.
    testing::make_tree(tree, "1.2.3");
    auto installed = install_from_tree(layout_, tree, "1.2.3");
    // ASSERT in SetUp stops the test if the starting installation fails, so later failures are not
    // misread.
    ASSERT_TRUE(installed) << installed.error();
  }

  // Default updater settings for these tests. Tests copy the result and change single fields to
  // trigger one refusal or limit at a time.
  Updater::Options options() {
    Updater::Options o;
    o.settings = UpdaterSettings{.endpoint = server_.url("/latest.json"),
                                 .public_key = ours_->wrapped()};
    o.current_version = "1.2.3";
    o.layout = layout_;
    // The running program lies inside the installed 1.2.3 tree. The updater uses this to accept a
    // per-user install and to keep that version when tidying.
    o.running_program = layout_.versions() / "1.2.3/bin/velmora";
    // The stall limit of 5 s is far longer than any pause the server makes, so only the deadline
    // test can end a download early.
    o.stall_timeout = 5s;
    return o;
  }

  // One artefact paired with the signature that the manifest will carry.
  struct Release {
    std::string artefact;
    std::string signature;  // Base64 of the .minisig text
  };

  // A release archive of `version` made from `tree_of` (a tree of that version by default),
  // signed by `key` with a trusted comment naming `named`.
  Release make_release(const std::string& version, const KeyPair& key, std::string named = {},
                       bool legacy = false,
                       const std::function<void(const fs::path& tree)>& change_tree = {}) {
    // An empty `named` means the trusted comment names the release's own version. Passing another
    // value yields a signature for a different version.
    if (named.empty()) named = version;
    // The shared counter gives each release and each signed file its own folder, so repeated calls
    // within one test never overwrite each other.
    const fs::path work = dir_.root() / ("release-" + std::to_string(++releases_));
    testing::make_tree(work / "tree", version);
    // Lets a test alter the tree, for example by removing the program or adding a link, before it
    // is archived.
    if (change_tree) change_tree(work / "tree");
    const fs::path archive = work / "velmora.tar.gz";
    testing::make_archive(work / "tree", "velmora-" + version + "-linux-x86_64", archive);
    // The trusted comment ends with "version:<named>". This is the part the updater matches
    // against the manifest version in the "names another version" case.
    return sign_bytes(testing::read_file(archive), key,
                      "timestamp:1\tfile:velmora.tar.gz\tversion:" + named, legacy);
  }

  // Signs arbitrary bytes, so a test can publish signed content that is not a valid release.
  Release sign_bytes(const std::string& bytes, const KeyPair& key, const std::string& comment,
                     bool legacy = false) {
    const fs::path file = dir_.root() / ("signed-" + std::to_string(++releases_));
    testing::write_file(file, bytes);
    // The signature text is Base64-encoded because the manifest carries it in that form.
    return Release{bytes, testing::base64(testing::sign_file(key, file, comment, legacy))};
  }

  // Replaces both the manifest and the artefact. The artefact always gets status 200 and the
  // default 5 ms pace, so tests that need another status or pace call set_artefact afterwards.
  void publish(const std::string& version, const Release& release, std::size_t pieces = 4) {
    server_.set_manifest(manifest_json(version, server_.url("/release.tar.gz"), release.signature));
    server_.set_artefact(release.artefact, 200, pieces);
  }

  // Checks and expects an offered release. On failure it records the failures and returns an empty
  // FoundRelease instead of dereferencing an empty result.
  FoundRelease found(Updater& updater) {
    auto checked = updater.check(5s);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error());
    EXPECT_TRUE(checked && *checked);
    return checked && *checked ? **checked : FoundRelease{};
  }

  // Returns the raw symlink target, such as "versions/1.2.3". On error it returns an empty string,
  // so comparisons fail instead of throwing.
  std::string current_target() {
    std::error_code ec;
    return fs::read_symlink(layout_.current(), ec).string();
  }

  // Members are destroyed in reverse order, so server_ stops before dir_ deletes the files it
  // serves from.
  TempDir dir_;
  InstallLayout layout_;
  ReleaseServer server_;
  // Numbers work folders; see make_release.
  int releases_ = 0;
  static inline TempDir* keys_dir_ = nullptr;
  static inline KeyPair* ours_ = nullptr;
  static inline KeyPair* theirs_ = nullptr;
};

// Every manifest points at the same 1.2.4 artefact. Only the announced version changes, so any
// difference in the result comes from comparing it with 1.2.3.
TEST_F(UpdaterTest, ChecksFindOnlyNewerReleases) {
  const Release release = make_release("1.2.4", *ours_);
  Updater updater(options());
  struct Case {
    const char* version;
    bool newer;
  };
  // A pre-release of the same version counts as older. Build metadata does not make a version
  // newer. A pre-release of a higher version (1.3.0-beta.1) does count as newer.
  for (const Case c : {Case{"1.2.3", false}, Case{"1.2.2", false}, Case{"0.99.0", false},
                       Case{"1.2.3-rc.1", false}, Case{"1.2.3+build.7", false}, Case{"1.2.4", true},
                       Case{"1.3.0-beta.1", true}, Case{"2.0.0", true}}) {
    publish(c.version, release);
    auto checked = updater.check(5s);
    ASSERT_TRUE(checked) << c.version << ": " << checked.error();
    // `checked` holds an optional release: empty means the check succeeded but found nothing
    // newer.
    EXPECT_EQ(checked->has_value(), c.newer) << c.version;
  }
  // After the loop the manifest is put back to 1.2.4 to check every field of a found release.
  publish("1.2.4", release);
  const FoundRelease r = found(updater);
  EXPECT_EQ(r.version, "1.2.4");
  EXPECT_EQ(r.current_version, "1.2.3");
  EXPECT_EQ(r.date, "2025-03-01T08:00:00Z");
  EXPECT_EQ(r.body, "- 更快的启动\n- 修复");
  // raw_json keeps the whole manifest text, so the page can read fields the updater itself does
  // not map.
  EXPECT_EQ(Json::parse(r.raw_json)["version"], "1.2.4");
  EXPECT_EQ(r.entry.url, server_.url("/release.tar.gz"));
}

// Each case changes only the manifest or its status. The same Updater is reused, so one failed
// check does not affect the next.
TEST_F(UpdaterTest, CheckFailuresNameTheCause) {
  Updater updater(options());
  // A real signature is used so the HTTPS case fails on the download URL and not on the signature.
  const std::string sig = make_release("1.2.4", *ours_).signature;
  struct Case {
    const char* name;
    std::string manifest;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not found", "", 404, "无法获取更新清单（HTTP 404）"},
      {"invalid manifest", R"({"version":"1.2.4"})", 200, "更新清单无效：缺少 platforms"},
      {"no entry for this platform",
       R"({"version":"1.2.4","platforms":{"windows-x86_64":{"url":"https://e.org/a","signature":"s"}}})",
       200, "更新清单中没有 linux-x86_64 的安装包"},
      {"plain http download", manifest_json("1.2.4", "http://example.org/v.tar.gz", sig), 200,
       "更新地址必须使用 HTTPS"},
      {"oversized manifest", std::string(2 << 20, ' ') + "{}", 200, "更新清单过大"},
  };
  // The errors are compared exactly, because they are the text the user sees.
  for (const Case& c : cases) {
    server_.set_manifest(c.manifest, c.status);
    auto checked = updater.check(5s);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
  // An endpoint that is neither https nor loopback is not even asked.
  const int asked = server_.manifest_requests();
  for (const char* endpoint :
       {"http://example.org/latest.json", "ftp://127.0.0.1/latest.json", "file:///etc/passwd",
        "http://127.0.0.1.example.org/x", "not a url"}) {
    // A new Updater is built per endpoint, because the endpoint comes from the options.
    Updater::Options o = options();
    o.settings.endpoint = endpoint;
    auto checked = Updater(o).check(5s);
    ASSERT_FALSE(checked) << endpoint;
    EXPECT_EQ(checked.error(), "更新地址必须使用 HTTPS") << endpoint;
  }
  EXPECT_EQ(server_.manifest_requests(), asked);
  // The time-out covers the whole request.
  server_.set_manifest(manifest_json("1.2.4", server_.url("/r"), sig));
  server_.set_manifest_delay(3s);
  const auto t0 = std::chrono::steady_clock::now();
  // The 3 s server delay against a 300 ms time-out must fail well within 2 s. This shows the
  // time-out bounds the whole request, not just the connection.
  auto slow = updater.check(300ms);
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Restores the delay, so requests made while the fixture is torn down are not slowed.
  server_.set_manifest_delay(0ms);
}

// Plain HTTP is accepted only for loopback hosts: the whole 127/8 range, localhost and [::1]. A
// host that only begins with a loopback address is still refused.
TEST(UpdateUrl, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://news.orbenic.net/releases/velmora/latest.json", true},
      {"HTTPS://news.orbenic.net/x", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:1/x", true},
      {"http://news.orbenic.net/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://127.1/x", true},  // the short form of 127.0.0.1
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},
      {"https://", false},
      {"https://host/a b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_update_url(c.url), c.allowed) << c.url;
}

// Follows one update from check to install and then through the first run of the new version,
// which tidies the old one away.
TEST_F(UpdaterTest, InstallsAVerifiedReleaseBesideTheRunningOne) {
  const Release release = make_release("1.2.4", *ours_);
  // Eight pieces give several progress events for the sums checked below.
  publish("1.2.4", release, 8);
  Updater updater(options());
  const FoundRelease r = found(updater);
  // A staging folder opened up since it was made is the user's alone again before a download.
  fs::permissions(layout_.staging(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);

  // Together with the callback below, this makes sure the body arrives in more than one read, even
  // on a loaded machine.
  server_.hold_rest_until_first_piece_read();
  std::vector<DownloadEvent> events;
  auto installed = updater.download_and_install(r, [&](const DownloadEvent& e) {
    events.push_back(e);
    // The first progress event releases the rest of the body. Later calls only notify again.
    if (e.kind == DownloadEvent::Kind::kProgress) server_.first_piece_read();
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, layout_.current() / "bin/velmora");

  // Started with the size, pieces adding up to it, then Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::kStarted);
  EXPECT_EQ(events.front().content_length, release.artefact.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::kFinished);
  std::uint64_t sum = 0;
  // Skips the first event (Started) and the last (Finished). Everything in between must be
  // Progress.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::kProgress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, release.artefact.size());
  // More than three events means at least two progress events, so the body really came in pieces.
  EXPECT_GT(events.size(), 3u);  // it came in pieces

  // "current" names the new version; the links go through it; the old one stays while it runs.
  EXPECT_EQ(current_target(), "versions/1.2.4");
  EXPECT_NE(testing::read_file(layout_.bin_link).find("echo 1.2.4"), std::string::npos);
  EXPECT_EQ(testing::read_file(layout_.icon_link), "png 1.2.4");
  // The desktop entry runs the program link, quoted, rather than a path inside one version. Later
  // updates therefore need not rewrite it.
  EXPECT_NE(
      testing::read_file(layout_.desktop_file).find("Exec=\"" + layout_.bin_link.string() + "\"\n"),
      std::string::npos);
  // 1.2.3 stays because running_program still points inside it.
  EXPECT_EQ(names_in(layout_.versions()), (std::vector<std::string>{"1.2.3", "1.2.4"}));
  EXPECT_TRUE(names_in(layout_.staging()).empty());
  EXPECT_EQ(fs::status(layout_.staging()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(layout_.versions() / "1.2.4/bin/velmora").permissions() &
                fs::perms::owner_exec,
            fs::perms::owner_exec);

  // The new version checks, finds nothing newer, and tidies the old one away.
  Updater::Options next = options();
  next.current_version = "1.2.4";
  next.running_program = layout_.bin_link;
  Updater updated(next);
  auto again = updated.check(5s);
  ASSERT_TRUE(again);
  // A successful check with no release: 1.2.4 is not newer than itself.
  EXPECT_FALSE(*again);
  // With 1.2.4 both current and running, tidy may remove 1.2.3.
  updated.tidy();
  EXPECT_EQ(names_in(layout_.versions()), (std::vector<std::string>{"1.2.4"}));
}

// Signed in the legacy form; the install must still verify and switch "current".
TEST_F(UpdaterTest, TheLegacySignatureFormInstallsToo) {
  publish("1.2.4", make_release("1.2.4", *ours_, {}, /*legacy=*/true));
  Updater updater(options());
  auto installed = updater.download_and_install(found(updater), [](const DownloadEvent&) {});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(current_target(), "versions/1.2.4");
}

// Each case must fail and leave everything as it was. Tampering is tried at every layer: bytes,
// key, trusted comment, signature text, HTTP, archive format and archive contents.
TEST_F(UpdaterTest, NothingUnverifiedIsUnpackedOrKept) {
  const Release good = make_release("1.2.4", *ours_);
  std::string flipped = good.artefact;
  // XOR with 0x20 flips one bit in the middle byte. The signature stays the same but no longer
  // matches.
  flipped[flipped.size() / 2] ^= 0x20;
  // The signature file with its trusted comment changed after signing.
  auto edited_comment = [&] {
    std::string text;
    {
      const fs::path f = dir_.root() / "edit.tar.gz";
      testing::write_file(f, good.artefact);
      text = testing::sign_file(*ours_, f, "version:1.2.4");
    }
    // The +1 moves past the newline, so start is the first character of the "trusted comment: "
    // line. Replacing up to the next newline swaps exactly that line.
    const auto start = text.find("\ntrusted comment: ") + 1;
    const auto end = text.find('\n', start);
    text.replace(start, end - start, "trusted comment: version:1.2.4 edited");
    return Release{good.artefact, testing::base64(text)};
  };
  // Adds or removes members by running a shell command inside the release tree before it is
  // archived.
  auto with_member = [&](const std::string& member_command) {
    return make_release("1.2.4", *ours_, {}, false, [&](const fs::path& tree) {
      testing::run_command("cd " + testing::shell_quote(tree.string()) + " && " + member_command);
    });
  };
  // An archive whose member climbs out of its folder, made by tar verbatim (-P).
  auto climbing = [&] {
    const fs::path work = dir_.root() / "climb";
    testing::make_tree(work / "tree", "1.2.4");
    testing::write_file(work / "tree/evil", "x");
    const fs::path archive = work / "a.tar.gz";
    testing::run_command("tar -czPf " + testing::shell_quote(archive.string()) + " -C " +
                         testing::shell_quote((work / "tree").string()) +
                         " --transform 's,^\\.,velmora,;s,^velmora/evil$,velmora/../../evil,' .");
    // The archive is signed with our key, so only the check of its contents can reject it.
    return sign_bytes(testing::read_file(archive), *ours_, "version:1.2.4");
  };

  struct Case {
    const char* name;
    Release release;
    int status;
    std::string error;
  };
  // Every case builds its release up front, so they all share the test's numbered work folders.
  const Case cases[] = {
      {"tampered file", Release{flipped, good.signature}, 200, "更新包签名校验失败"},
      {"another key", make_release("1.2.4", *theirs_), 200, "不是内置的更新公钥"},
      {"names another version", make_release("1.2.4", *ours_, "1.2.5"), 200,
       "更新包的签名不属于版本 1.2.4"},
      {"edited trusted comment", edited_comment(), 200, "更新包签名的可信注释校验失败"},
      {"not a signature", Release{good.artefact, testing::base64("hello")}, 200,
       "更新包签名格式无效"},
      {"server error", good, 500, "无法下载更新包（HTTP 500）"},
      {"signed, but not an archive", sign_bytes("just text", *ours_, "version:1.2.4"), 200,
       "更新包已损坏"},
      {"signed, member outside the folder", climbing(), 200, "更新包的内容无效"},
      {"signed, with a symbolic link", with_member("ln -s /etc/passwd bin/link"), 200,
       "更新包的内容无效"},
      {"signed, without the program", with_member("rm bin/velmora"), 200,
       "更新包中没有可运行的程序"},
  };
  // One updater serves all the cases, so each failure must leave no state that blocks the next
  // one.
  Updater updater(options());
  for (const Case& c : cases) {
    publish("1.2.4", c.release);
    // publish always serves status 200, so the case's status is set again here. This makes the 500
    // case fail on HTTP.
    server_.set_artefact(c.release.artefact, c.status);
    auto installed = updater.download_and_install(found(updater), [](const DownloadEvent&) {});
    ASSERT_FALSE(installed) << c.name;
    // find() rather than equality, because these errors may add detail after the stated text.
    EXPECT_NE(installed.error().find(c.error), std::string::npos)
        << c.name << ": " << installed.error();
    // Nothing changed, nothing left behind, nothing written outside.
    EXPECT_EQ(current_target(), "versions/1.2.3") << c.name;
    EXPECT_EQ(names_in(layout_.versions()), (std::vector<std::string>{"1.2.3"})) << c.name;
    EXPECT_TRUE(names_in(layout_.staging()).empty()) << c.name;
    // The climbing member would resolve outside the unpacking folder. These two paths check that
    // nothing was written above it.
    EXPECT_FALSE(fs::exists(dir_.root() / "home/.local/lib/evil")) << c.name;
    EXPECT_FALSE(fs::exists(layout_.root / "evil")) << c.name;
  }
  // The same release handle installs once the server offers the real thing.
  publish("1.2.4", good);
  auto installed = updater.download_and_install(found(updater), [](const DownloadEvent&) {});
  EXPECT_TRUE(installed) << installed.error();
}

// Every archive here is correctly signed. Only the updater's unpacking limits can stop it, and
// each case names the limit it expects to hit.
TEST_F(UpdaterTest, ASignedArchiveUnpacksNoFurtherThanItsLimits) {
  auto with_member = [&](const std::string& member_command) {
    return make_release("1.2.4", *ours_, {}, false, [&](const fs::path& tree) {
      testing::run_command("cd " + testing::shell_quote(tree.string()) + " && " + member_command);
    });
  };
  // A few hundred bytes whose sparse member's header gives 1 KiB while its one block lands at
  // 64 MiB: only counting where the bytes go finds it.
  auto understated = [&] {
    using testing::TarMember;
    const fs::path archive = dir_.root() / "understated.tar.gz";
    testing::make_tar_gz(
        {
            TarMember{.name = "velmora/", .type = '5', .mode = 0755, .data = {}},
            TarMember{.name = "velmora/bin/", .type = '5', .mode = 0755, .data = {}},
            TarMember{.name = "velmora/bin/velmora", .mode = 0755, .data = "#!/bin/sh\n"},
            TarMember{.name = "velmora/share.bin",
                      .type = 'S',
                      .data = std::string(512, 'x'),
                      .sparse_offset = std::uint64_t{64} << 20,
                      .real_size = 1024},
        },
        archive);
    return sign_bytes(testing::read_file(archive), *ours_, "version:1.2.4");
  };
  // A kilobyte or two of archive whose folder entries each name a path of 1,000 nested folders:
  // fifty of them made over 50,000 folders (some 200 MB of disk) when only files counted.
  auto nested_folders = [&] {
    using testing::TarMember;
    std::vector<TarMember> members = {
        TarMember{.name = "velmora/bin/velmora", .mode = 0755, .data = "#!/bin/sh\n"},
    };
    std::string deep;
    // Each path repeats "d/" 1000 times, so one folder entry names 1000 nested folders.
    for (int level = 0; level < 1000; ++level) deep += "d/";
    // Fifty such entries, each under its own p<i> folder, so no two share their nested folders.
    for (int i = 0; i < 50; ++i) {
      members.push_back(TarMember{.name = "velmora/p" + std::to_string(i) + "/" + deep,
                                  .type = '5',
                                  .mode = 0755,
                                  .data = {}});
    }
    const fs::path archive = dir_.root() / "nested.tar.gz";
    testing::make_tar_gz(members, archive);
    return sign_bytes(testing::read_file(archive), *ours_, "version:1.2.4");
  };
  // Two files, one of them 40 folders deep with no entry for any of its folders.
  auto deep_file = [&] {
    using testing::TarMember;
    std::string deep = "velmora/";
    // Forty "d/" levels. None of them has an entry of its own, so counting only listed members
    // would see just two files.
    for (int level = 0; level < 40; ++level) deep += "d/";
    const fs::path archive = dir_.root() / "deep.tar.gz";
    testing::make_tar_gz({TarMember{.name = "velmora/bin/velmora", .mode = 0755, .data = "#!\n"},
                          TarMember{.name = deep + "f", .mode = 0644, .data = "x"}},
                         archive);
    return sign_bytes(testing::read_file(archive), *ours_, "version:1.2.4");
  };
  // The expected errors are compared exactly, unlike in the tampering test.
  const std::string too_large = "更新包解包后的大小超出限制";
  const std::string member_too_large = "更新包中的文件超出大小限制";
  const std::string too_many = "更新包中的文件数量超出限制";

  struct Case {
    const char* name;
    Release release;
    std::function<void(Updater::Options&)> limit;
    std::string error;
  };
  // Leaves the options as options() sets them.
  const auto defaults = [](Updater::Options&) {};
  const Case cases[] = {
      // 16 MiB of zeros gzip to some 16 KiB: far past ten times the download.
      {"unpacks to far more than it downloads",
       with_member("dd if=/dev/zero of=zeros bs=1M count=16"), defaults, too_large},
      {"a header that understates its size", understated(), defaults, too_large},
      {"too many members", with_member("mkdir many && for i in $(seq 40); do : >many/$i; done"),
       [](Updater::Options& o) { o.max_unpacked_members = 32; }, too_many},
      // Random bytes do not compress: only the bound on one file applies.
      {"one member too large", with_member("dd if=/dev/urandom of=noise bs=100000 count=1"),
       [](Updater::Options& o) { o.max_unpacked_member_bytes = 64 << 10; }, member_too_large},
      {"past the absolute cap", with_member("dd if=/dev/urandom of=noise bs=100000 count=1"),
       [](Updater::Options& o) { o.max_unpacked_bytes = 64 << 10; }, too_large},
      {"folders nested deep", nested_folders(), defaults, too_large},
      {"folders only a path names count as entries", deep_file(),
       [](Updater::Options& o) { o.max_unpacked_members = 32; }, too_many},
  };
  for (const Case& c : cases) {
    publish("1.2.4", c.release);
    Updater::Options o = options();
    // Each case gets a fresh Updater with its own limit applied.
    c.limit(o);
    Updater updater(o);
    auto installed = updater.download_and_install(found(updater), [](const DownloadEvent&) {});
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(current_target(), "versions/1.2.3") << c.name;
    EXPECT_EQ(names_in(layout_.versions()), (std::vector<std::string>{"1.2.3"})) << c.name;
    EXPECT_TRUE(names_in(layout_.staging()).empty()) << c.name;
  }
  // Within the limits of the same options, a normal release installs.
  publish("1.2.4", make_release("1.2.4", *ours_));
  // The same tightened limits as the cases above, to show they still accept an ordinary release.
  Updater::Options o = options();
  o.max_unpacked_members = 32;
  o.max_unpacked_member_bytes = 64 << 10;
  Updater updater(o);
  auto installed = updater.download_and_install(found(updater), [](const DownloadEvent&) {});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(current_target(), "versions/1.2.4");
}

// A server that sends a few bytes now and then is never idle long enough for the stall limit:
// the download's deadline (its floor and its announced size at the least rate) ends it.
TEST_F(UpdaterTest, ADownloadEndsByItsDeadline) {
  const Release release = make_release("1.2.4", *ours_);
  struct Case {
    const char* name;
    std::uint64_t min_rate;  // bytes a second
    bool installs;
  };
  // Some 400 bytes in 40-byte pieces, 300 ms apart: about three seconds in all.
  const Case cases[] = {
      {"slower than the least rate", 1 << 20, false},
      {"its size at the least rate takes longer", 100, true},
  };
  for (const Case& c : cases) {
    publish("1.2.4", release, release.artefact.size() / 40 + 1);
    // publish set a 5 ms pace; this sets it again to 300 ms with the same piece count.
    server_.set_artefact(release.artefact, 200, release.artefact.size() / 40 + 1, 300ms);
    Updater::Options o = options();
    o.download_time_floor = 1s;
    o.min_download_rate = c.min_rate;
    Updater updater(o);
    const FoundRelease r = found(updater);
    const auto t0 = std::chrono::steady_clock::now();
    auto installed = updater.download_and_install(r, [](const DownloadEvent&) {});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(installed.has_value(), c.installs) << c.name;
    if (c.installs) {
      EXPECT_EQ(current_target(), "versions/1.2.4") << c.name;
      continue;
    }
    EXPECT_EQ(installed.error(), "更新包下载超时：未能在 1 秒内下载完成，请检查网络后重试")
        << c.name;
    // Ending at the 1 s deadline must be well under the 2.5 s bound, far short of the full 3 s
    // body.
    EXPECT_LT(took, 2500ms) << c.name;
    EXPECT_EQ(current_target(), "versions/1.2.3") << c.name;
    EXPECT_TRUE(names_in(layout_.staging()).empty()) << c.name;
  }
}

// Each case finds a real release, then spoils one option or field of it. The install must refuse
// before any artefact request is made.
TEST_F(UpdaterTest, RefusesBeforeDownloading) {
  publish("1.2.4", make_release("1.2.4", *ours_));
  struct Case {
    const char* name;
    std::function<void(Updater::Options&, FoundRelease&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"not a per-user installation",
       [](Updater::Options& o, FoundRelease&) { o.running_program = "/usr/bin/env"; },
       "只有安装在用户目录中的 Velmora 才能自动更新"},
      {"not newer", [](Updater::Options&, FoundRelease& r) { r.version = "1.2.3"; },
       "版本 1.2.3 不比当前版本新"},
      {"plain http elsewhere",
       [](Updater::Options&, FoundRelease& r) { r.entry.url = "http://example.org/r.tar.gz"; },
       "更新地址必须使用 HTTPS"},
      {"unreadable built-in key",
       [](Updater::Options& o, FoundRelease&) { o.settings.public_key = "AAAA"; },
       "更新公钥格式无效"},
  };
  for (const Case& c : cases) {
    Updater::Options o = options();
    // The check runs with the unchanged options, so the release is found. The change then applies
    // only to the install.
    Updater checker(o);
    FoundRelease r = found(checker);
    c.change(o, r);
    // A fresh Updater built from the changed options does the install.
    auto installed = Updater(o).download_and_install(r, [](const DownloadEvent&) {});
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos)
        << c.name << ": " << installed.error();
  }
  // Across all four cases the artefact was never requested.
  EXPECT_EQ(server_.artefact_requests(), 0);
  EXPECT_EQ(current_target(), "versions/1.2.3");
}

// Tidy empties staging and removes versions other than the current one and the running one. It
// does nothing while another process holds the install lock.
TEST_F(UpdaterTest, TidyingLeavesTheCurrentAndRunningVersions) {
  testing::write_file(layout_.staging() / "download-abc123", "partial");
  testing::write_file(layout_.staging() / "unpack-x/tree/bin/velmora", "half");
  testing::make_tree(layout_.versions() / "1.0.0", "1.0.0");
  testing::make_tree(layout_.versions() / "1.2.2", "1.2.2");
  Updater::Options o = options();
  // Running from 1.2.2 keeps it; 1.2.3 is kept as current; 1.0.0 is neither, so it goes.
  o.running_program = layout_.versions() / "1.2.2/bin/velmora";
  Updater(o).tidy();
  EXPECT_TRUE(names_in(layout_.staging()).empty());
  EXPECT_EQ(names_in(layout_.versions()), (std::vector<std::string>{"1.2.2", "1.2.3"}));
  // Another process installing holds the lock: nothing is touched.
  testing::write_file(layout_.staging() / "download-busy", "in progress");
  {
    // The lock is held by this process. The forked child must be refused it and so leave staging
    // alone.
    auto lock = InstallLock::acquire(layout_);
    ASSERT_TRUE(lock);
    const pid_t child = ::fork();
    if (child == 0) {
      // _exit skips the child's exit handlers and test teardown, which belong to the parent.
      Updater(o).tidy();
      ::_exit(0);
    }
    // Waiting for the child before the block ends means the lock is still held for the whole of
    // its tidy.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(names_in(layout_.staging()), (std::vector<std::string>{"download-busy"}));
}

TEST_F(UpdaterTest, AFirstInstallFromAnUnpackedReleaseCanBeRepeated) {
  const fs::path tree = dir_.root() / "first";  // the tree SetUp installed from, still there
  // Installing the version that is already current must succeed and leave the same state.
  auto again = install_from_tree(layout_, tree, "1.2.3");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(current_target(), "versions/1.2.3");
  EXPECT_TRUE(names_in(layout_.staging()).empty());
  EXPECT_TRUE(fs::exists(tree / "bin/velmora"));  // the user's folder is copied, not moved
  EXPECT_EQ(installed_version_of(layout_, layout_.bin_link), "1.2.3");
  // A program outside the install layout has no installed version.
  EXPECT_EQ(installed_version_of(layout_, tree / "bin/velmora"), std::nullopt);
}

// ---- the page facilities ----

class UpdateServiceTest : public UpdaterTest {
 protected:
  // Puts an UpdateService on the app. The relaunch is replaced by the test's callback, so no real
  // process starts.
  void make_service(std::function<std::expected<void, std::string>(const fs::path&)> relaunch) {
    UpdateService::Options o;
    o.updater = options();
    o.relaunch = std::move(relaunch);
    // With no interval between progress events, every chunk reaches the page and the sums below
    // can be exact.
    o.progress_interval = 0ms;
    // With no hold before exiting, the exit is requested at once and the polling below ends
    // quickly.
    o.exit_hold = 0ms;
    app_.set_updates(std::make_unique<UpdateService>(app_, std::move(o)));
  }

  // Stops the runtime's tasks before the fixture members they use are destroyed.
  void TearDown() override { runtime_.shutdown(10s); }

  // Turns the asynchronous responder into a blocking call. The shared promise outlives this
  // function if no answer comes in 30 s, in which case "no answer" is returned.
  CommandResult call(std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    handle_updater_call(app_, name, args, "main", Responder([promise](CommandResult r) {
                          promise->set_value(std::move(r));
                        }));
    if (future.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }

  FakeShell shell_;
  // Declared before app_ so the app can refer to both when it is constructed.
  TaskRuntime runtime_;
  App app_{shell_, runtime_};
};

// One whole page-driven update: check, progress events sent to the calling page, the install, then
// relaunch and exit.
TEST_F(UpdateServiceTest, ReportsProgressToTheCallingPageAndRestarts) {
  const Release release = make_release("1.2.4", *ours_);
  publish("1.2.4", release, 6);
  std::vector<fs::path> relaunched;
  make_service([&](const fs::path& program) -> std::expected<void, std::string> {
    relaunched.push_back(program);
    return {};
  });

  auto checked = call(kUpdaterCheck, R"({"timeout":15000})");
  ASSERT_TRUE(checked) << checked.error();
  const Json update = Json::parse(checked->text);
  // The first handle given out by this service is rid 1.
  EXPECT_EQ(update["rid"], 1);
  EXPECT_EQ(update["version"], "1.2.4");
  EXPECT_EQ(update["currentVersion"], "1.2.3");
  EXPECT_EQ(update["date"], "2025-03-01T08:00:00Z");
  EXPECT_EQ(update["body"], "- 更快的启动\n- 修复");
  EXPECT_EQ(update["rawJson"]["platforms"]["linux-x86_64"]["url"], server_.url("/release.tar.gz"));

  // The page refers to the found release by its handle, not by its contents.
  auto installed = call(kUpdaterDownloadAndInstall, R"({"rid":1})");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->text, "null");
  // The relaunch receives the program through "current", not a path inside one version.
  EXPECT_EQ(relaunched, (std::vector<fs::path>{layout_.current() / "bin/velmora"}));
  // The exit is asked for right after the answer.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!shell_.exit_code() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(shell_.exit_code(), 0);

  const auto events = shell_.events(kUpdaterProgressEvent);
  ASSERT_GE(events.size(), 3u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e["to"], "main");
    // event_misfit returns an empty string when the event matches the page contract.
    EXPECT_EQ(testing::event_misfit(kUpdaterProgressEvent, e["to"], e["payload"]), "") << e.dump();
    EXPECT_EQ(e["payload"]["rid"], 1);
    const std::string kind = e["payload"]["event"];
    if (i == 0) {
      EXPECT_EQ(kind, "Started");
      EXPECT_EQ(e["payload"]["data"]["contentLength"], release.artefact.size());
    } else if (i + 1 == events.size()) {
      EXPECT_EQ(kind, "Finished");
      EXPECT_EQ(e["payload"]["data"], Json::object());
    } else {
      EXPECT_EQ(kind, "Progress");
      sum += e["payload"]["data"]["chunkLength"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(sum, release.artefact.size());
}

// A failed download must not consume the handle: the same rid 1 installs on the second try.
TEST_F(UpdateServiceTest, AFailedInstallLeavesTheReleaseUsable) {
  const Release good = make_release("1.2.4", *ours_);
  publish("1.2.4", good);
  // publish serves 200, so the 503 is set afterwards.
  server_.set_artefact(good.artefact, 503);
  int relaunches = 0;
  make_service([&](const fs::path&) -> std::expected<void, std::string> {
    ++relaunches;
    return {};
  });
  ASSERT_TRUE(call(kUpdaterCheck, R"({"timeout":15000})"));
  auto refused = call(kUpdaterDownloadAndInstall, R"({"rid":1})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法下载更新包（HTTP 503）");
  EXPECT_EQ(relaunches, 0);
  // No relaunch and no exit after a failure, so the running version carries on.
  EXPECT_FALSE(shell_.exit_code());
  // Pressed again with the same release, once the server answers.
  server_.set_artefact(good.artefact, 200);
  auto installed = call(kUpdaterDownloadAndInstall, R"({"rid":1})");
  EXPECT_TRUE(installed) << installed.error();
  EXPECT_EQ(relaunches, 1);
}

TEST_F(UpdateServiceTest, AnInstallThatCannotRestartSaysSo) {
  publish("1.2.4", make_release("1.2.4", *ours_));
  // The restart fails after the install has already switched "current".
  make_service([](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("无法重新启动：Resource temporarily unavailable"));
  });
  ASSERT_TRUE(call(kUpdaterCheck, "{}"));
  auto installed = call(kUpdaterDownloadAndInstall, R"({"rid":1})");
  ASSERT_FALSE(installed);
  // The error must say the new version was installed even though the restart failed.
  EXPECT_NE(installed.error().find("新版本已安装"), std::string::npos) << installed.error();
  EXPECT_FALSE(shell_.exit_code());
  EXPECT_EQ(current_target(), "versions/1.2.4");
}

// Follows a handle's life: unknown before the check, bad arguments refused, released once, unknown
// afterwards. Handle numbers keep rising and are never reused.
TEST_F(UpdateServiceTest, HandlesAreCheckedAndReleased) {
  publish("1.2.4", make_release("1.2.4", *ours_));
  make_service([](const fs::path&) -> std::expected<void, std::string> { return {}; });
  struct Case {
    std::string_view name;
    std::string args;
    std::string answer;  // JSON text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {kUpdaterRelease, R"({"rid":1})", "找不到这个更新（rid 1）", false},
      {kUpdaterDownloadAndInstall, R"({"rid":7})", "找不到这个更新（rid 7）", false},
      {kUpdaterDownloadAndInstall, R"({"rid":"1"})",
       "invalid args `rid` for command `plugin:updater|download_and_install`: invalid type: "
       "string \"1\", expected i64",
       false},
      {kUpdaterCheck, R"({"timeout":0})",
       "invalid args `timeout` for command `plugin:updater|check`: the time-out must be positive",
       false},
      {kUpdaterCheck, R"({"timeout":15000})", "", true},
      {kUpdaterRelease, R"({"rid":1})", "null", true},
      {kUpdaterRelease, R"({"rid":1})", "找不到这个更新（rid 1）", false},
      {kUpdaterDownloadAndInstall, R"({"rid":1})", "找不到这个更新（rid 1）", false},
      {kUpdaterCheck, "{}", "", true},  // a new handle
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << " " << c.args << ": " << (r ? r->text : r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.answer) << c.name << " " << c.args;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(r->text, c.answer);
    }
  }
  // rid 3: releasing rid 1 did not make its number available again.
  auto second = call(kUpdaterCheck, "{}");
  ASSERT_TRUE(second);
  EXPECT_EQ(Json::parse(second->text)["rid"], 3);
  // No case reached a download.
  EXPECT_EQ(server_.artefact_requests(), 0);
}

// ---- the restart ----

TEST(Relaunch, StartsTheProgramOnlyAfterThisProcessHasEnded) {
  TempDir dir;
  const fs::path marker = dir.root() / "marker";
  const fs::path exiting = dir.root() / "exiting";
  const fs::path script = dir.root() / "program";
  // The program notes whether its predecessor was already gone, then lingers a little.
  testing::write_file(script, "#!/bin/sh\nif [ -e " + testing::shell_quote(exiting.string()) +
                                  " ]; then echo after; else echo before; fi > " +
                                  testing::shell_quote(marker.string()) + "\nsleep 2\n");
  fs::permissions(script, fs::perms::owner_all);
  // The child keeps the write end of the pipe, so EOF on the read end shows when every holder of
  // it has closed it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Exit code 3 reports that the relaunch could not be arranged.
    if (!relaunch_after_exit(script)) ::_exit(3);
    ::usleep(400'000);
    // The marker is written 400 ms later, just before exiting. A program started before the exit
    // would not see it.
    testing::write_file(exiting, "");
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // Status 0 means the relaunch was arranged and the child ran to its end.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The pipe closes when the child ends: the started program holds none of its descriptors.
  const auto t0 = std::chrono::steady_clock::now();
  char byte = 0;
  // read returns 0 only once no process holds the write end. A relaunched program holding it would
  // delay this by its 2 s sleep.
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ::close(pipe_fds[0]);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for the relaunched script to create the marker.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The shell creates the marker with its redirection before echo writes to it. This pause lets
  // the line land before it is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::read_file(marker), "after\n");
}

// The demo points the updater at the test service: its manifest is one the updater reads, and it
// offers a release no newer than the client it was built with, so 检查更新 answers "no newer
// release" there rather than a failure.
TEST(UpdaterAgainstTheTestService, FindsNoNewerReleaseThanItsOwn) {
  testing::ServiceOptions service_options;
  // The service offers 1.2.3, equal to the first running version and older than the second.
  service_options.release_version = "1.2.3";
  testing::TestService service(service_options);
  for (const char* running : {"1.2.3", "1.3.0"}) {
    // Only the endpoint and the version are set: a check needs no layout or running program.
    Updater::Options o;
    o.settings.endpoint = service.base_url() + "/releases/latest.json";
    o.current_version = running;
    Updater updater(o);
    auto checked = updater.check(5s);
    ASSERT_TRUE(checked) << running << ": " << checked.error();
    EXPECT_FALSE(checked->has_value()) << running;
  }
}

}  // namespace
}  // namespace velmora
