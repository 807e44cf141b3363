// One running copy per settings folder: the lock between processes, its release when a holder
// dies, its keys, the door a later start knocks on, and the set-ups of an ordinary user that
// must not let a second copy run (a linked settings folder, a runtime folder it cannot write).

#include "app/single_copy.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = CopyClaim::Outcome;

// A child process that takes the lock (and opens the door) as a running copy does, reports on a
// pipe whether it got it, and then waits to be killed.
class HolderProcess {
 public:
  explicit HolderProcess(const CopyPlace& place) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto claim = claim_copy(place, 0ms);
      const char got = (claim && claim->outcome == Outcome::kRun) ? '1' : '0';
      (void)::write(fds[1], &got, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char got = '0';
    got_lock_ = ::read(fds[0], &got, 1) == 1 && got == '1';
    ::close(fds[0]);
  }
  ~HolderProcess() { kill(); }

  bool got_lock() const { return got_lock_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool got_lock_ = false;
};

// Whether another process, trying now, would get the lock.
bool free_for_another_process(const fs::path& lock_file) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = CopyLock::take(lock_file);
    ::_exit(!lock ? 2 : (*lock ? 0 : 1));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the lock could not be tried";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SingleCopyTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"velmora-single-copy"};
  fs::path settings_ = dir_ / "config/net.orbenic.news";
  fs::path runtime_ = dir_ / "runtime";

  void SetUp() override {
    fs::create_directories(settings_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  CopyPlace place(const fs::path& settings) {
    auto p = copy_place(settings, runtime_);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(CopyPlace{});
  }
};

TEST_F(SingleCopyTest, TheLockIsHeldAcrossProcessesUntilItsHolderDies) {
  const CopyPlace here = place(settings_);
  ASSERT_TRUE(free_for_another_process(here.lock_file));

  HolderProcess first(here);
  ASSERT_TRUE(first.got_lock());
  EXPECT_FALSE(free_for_another_process(here.lock_file));
  auto second = CopyLock::take(here.lock_file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "a second attempt in this process sees it held too";

  // A crashed copy (kill -9) never blocks the next start.
  first.kill();
  auto after = CopyLock::take(here.lock_file);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
}

TEST_F(SingleCopyTest, AReleasedLockIsFreeAgain) {
  const CopyPlace here = place(settings_);
  {
    auto lock = CopyLock::take(here.lock_file);
    ASSERT_TRUE(lock && *lock);
    EXPECT_FALSE(free_for_another_process(here.lock_file));
  }
  EXPECT_TRUE(free_for_another_process(here.lock_file));
}

// The programs a copy starts (web processes, the updater's restart) must not keep its lock.
TEST_F(SingleCopyTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  const CopyPlace here = place(settings_);
  auto lock = CopyLock::take(here.lock_file);
  ASSERT_TRUE(lock && *lock);
  // The pipe's write end closes at the helper's exec: from then on it holds only what it kept.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  lock->reset();
  EXPECT_TRUE(free_for_another_process(here.lock_file));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
}

TEST_F(SingleCopyTest, EachSettingsFolderHasItsOwnLock) {
  fs::create_directories(dir_ / "other/net.orbenic.news");
  fs::create_symlink(dir_ / "config", dir_ / "config-link");
  struct Case {
    const char* what;
    fs::path settings;
    bool same_lock;
  };
  const std::vector<Case> cases = {
      {"another folder", dir_ / "other/net.orbenic.news", false},
      {"the same folder", settings_, true},
      {"the same folder through a symlink", dir_ / "config-link/net.orbenic.news", true},
      {"the same folder spelt with ..", dir_ / "other/../config/net.orbenic.news", true},
      {"a folder not made yet", dir_ / "fresh/net.orbenic.news", false},
  };
  const CopyPlace here = place(settings_);
  HolderProcess holder(here);
  ASSERT_TRUE(holder.got_lock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CopyPlace there = place(c.settings);
    EXPECT_EQ(fs::equivalent(there.lock_file, here.lock_file), c.same_lock);
    EXPECT_EQ(free_for_another_process(there.lock_file), !c.same_lock);
  }
}

// Starts from environments with and without a runtime folder on one settings folder: the second
// finds the first's lock held and brings it forward through the door the first wrote down.
TEST_F(SingleCopyTest, OneLockPerSettingsFolderWhateverTheRuntimeFolder) {
  struct Case {
    const char* what;
    std::optional<fs::path> first_runtime;
    std::optional<fs::path> second_runtime;
  };
  const std::vector<Case> cases = {
      {"first with a runtime folder, then without", runtime_, std::nullopt},
      {"first without, then with", std::nullopt, runtime_},
      {"first with, then with another", runtime_, dir_ / "other-runtime"},
  };
  fs::create_directories(dir_ / "other-runtime");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = copy_place(settings_, c.first_runtime);
    auto second = copy_place(settings_, c.second_runtime);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->lock_file, second->lock_file);
    HolderProcess holder(*first);
    ASSERT_TRUE(holder.got_lock());
    auto claim = claim_copy(*second, 2000ms);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->outcome, Outcome::kOtherShown);
    EXPECT_FALSE(claim->lock);
  }
}

TEST_F(SingleCopyTest, TheFilesArePrivate) {
  struct Case {
    const char* what;
    std::optional<fs::path> runtime;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"the socket in the runtime folder", runtime_, runtime_ / "net.orbenic.news"},
      {"the socket in the settings folder when there is no runtime folder", std::nullopt,
       settings_},
      {"the socket in the settings folder when the runtime folder is missing", dir_ / "gone",
       settings_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = copy_place(settings_, c.runtime);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->lock_file.parent_path(), settings_);
    ASSERT_TRUE(p->socket_file);
    EXPECT_EQ(p->socket_file->parent_path(), c.folder);
    auto claim = claim_copy(*p, 0ms);
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_EQ(claim->outcome, Outcome::kRun);
    ASSERT_TRUE(claim->door) << claim->door_error;
    EXPECT_EQ(mode_of(settings_), 0700u);
    EXPECT_EQ(mode_of(c.folder), 0700u);
    EXPECT_EQ(mode_of(p->lock_file), 0600u);
  }
}

TEST_F(SingleCopyTest, ALaterStartKnocksOnTheRunningCopy) {
  const CopyPlace here = place(settings_);
  auto first = claim_copy(here, 0ms);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, Outcome::kRun);
  ASSERT_TRUE(first->door) << first->door_error;
  EXPECT_EQ(first->door->take_knocks(), 0);

  auto second = claim_copy(here, 2000ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, Outcome::kOtherShown);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(first->door->take_knocks(), 1);

  // An ending copy has closed its door but still holds the lock: a start waits, then gives up.
  first->door.reset();
  EXPECT_FALSE(fs::exists(*here.socket_file));
  const auto t0 = std::chrono::steady_clock::now();
  auto third = claim_copy(here, 200ms);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->outcome, Outcome::kOtherRunning);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // Once it has ended, the next start runs.
  first->lock.reset();
  auto fourth = claim_copy(here, 0ms);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(fourth->outcome, Outcome::kRun);
}

TEST_F(SingleCopyTest, TheSocketOfACrashedCopyIsReplaced) {
  const CopyPlace here = place(settings_);
  {
    HolderProcess crashed(here);
    ASSERT_TRUE(crashed.got_lock());
  }
  ASSERT_TRUE(fs::exists(*here.socket_file)) << "a killed copy leaves its socket file";
  EXPECT_FALSE(knock(*here.socket_file));

  auto next = claim_copy(here, 0ms);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->outcome, Outcome::kRun);
  ASSERT_TRUE(next->door) << next->door_error;
  EXPECT_TRUE(knock(*here.socket_file));
  EXPECT_EQ(next->door->take_knocks(), 1);
}

// Something other than a file where the lock goes (a named pipe, a link) is set aside; the lock
// is made anew and keeps a second copy out as ever.
TEST_F(SingleCopyTest, AnythingButAFileInTheLocksPlaceIsSetAside) {
  const CopyPlace here = place(settings_);
  const fs::path aside = fs::path(here.lock_file) += ".bad";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(here.lock_file.c_str(), 0600), 0); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", here.lock_file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(here.lock_file);
    fs::remove(aside);
    c.make();
    const fs::file_status spoiled = fs::symlink_status(here.lock_file);
    HolderProcess first(here);
    ASSERT_TRUE(first.got_lock());
    EXPECT_EQ(fs::symlink_status(aside).type(), spoiled.type());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(here.lock_file)));
    auto second = claim_copy(here, 2000ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->outcome, Outcome::kOtherShown);
  }
}

// A settings folder too deep for a socket address: the lock alone keeps the second copy out.
TEST_F(SingleCopyTest, WithoutASocketTheLockStillKeepsASecondCopyOut) {
  const fs::path deep = settings_ / std::string(120, 'd');
  auto p = copy_place(deep, std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->socket_file);

  auto first = claim_copy(*p, 0ms);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, Outcome::kRun);
  auto second = claim_copy(*p, 100ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, Outcome::kOtherRunning);
}

// Who a start runs as: this user, or "nobody" when the test runs as root, which passes every
// permission check an ordinary user meets.
struct OrdinaryUser {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  bool drops_root() const { return uid != ::geteuid(); }
};

OrdinaryUser ordinary_user() {
  OrdinaryUser as;
  if (::geteuid() == 0) {
    as.uid = 65534;
    as.gid = 65534;
  }
  return as;
}

void own_tree(const fs::path& root, const OrdinaryUser& as) {
  if (!as.drops_root()) return;
  ASSERT_EQ(::lchown(root.c_str(), as.uid, as.gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
  }
}

// A start of the program in a process of its own, run as the ordinary user: it claims the copy
// of `settings` and says how that went; one that runs stays until it is killed.
class Start {
 public:
  enum Said : char {
    kRuns = 'r',          // runs, with a door a later start can knock on
    kRunsDoorless = 'd',  // runs, but no later start can bring it forward
    kShown = 's',         // another copy runs and was asked to show itself
    kOtherRuns = 'o',     // another copy runs and could not be asked
    kRefused = 'e',       // no place for the lock: copy_place or claim_copy failed
    kNoUser = 'u',        // could not become the ordinary user
    kNothing = '?',
  };

  Start(const OrdinaryUser& as, const fs::path& settings, const std::optional<fs::path>& runtime) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      char said = kNoUser;
      std::optional<CopyClaim> held;  // kept until the process is killed
      if (!as.drops_root() ||
          (::setgroups(0, nullptr) == 0 && ::setresgid(as.gid, as.gid, as.gid) == 0 &&
           ::setresuid(as.uid, as.uid, as.uid) == 0)) {
        said = claim(settings, runtime, held);
      }
      (void)::write(fds[1], &said, 1);
      if (said != kRuns && said != kRunsDoorless) ::_exit(0);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char said = kNothing;
    if (::read(fds[0], &said, 1) != 1) said = kNothing;
    said_ = static_cast<Said>(said);
    ::close(fds[0]);
  }
  ~Start() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  Said said() const { return said_; }

 private:
  static char claim(const fs::path& settings, const std::optional<fs::path>& runtime,
                    std::optional<CopyClaim>& held) {
    auto place = copy_place(settings, runtime);
    if (!place) return kRefused;
    auto claimed = claim_copy(*place, 2000ms);
    if (!claimed) return kRefused;
    held = std::move(*claimed);
    switch (held->outcome) {
      case Outcome::kRun: return held->door ? kRuns : kRunsDoorless;
      case Outcome::kOtherShown: return kShown;
      case Outcome::kOtherRunning: return kOtherRuns;
    }
    return kNothing;
  }

  pid_t pid_ = -1;
  Said said_ = kNothing;
};

// Two starts on one settings folder, the first reaching it in a way that must not leave the
// second free to run beside it.
TEST(SingleCopyAsAnOrdinaryUser, OneCopyPerSettingsFolderWhateverThePathToIt) {
  const OrdinaryUser as = ordinary_user();
  testing::TempDir dir("velmora-one-copy");
  const fs::path settings = dir / "dotfiles/velmora";
  fs::create_directories(settings);
  fs::create_directories(dir / "config");
  const fs::path linked = dir / "config/net.orbenic.news";
  fs::create_symlink(settings, linked);
  fs::create_directories(dir / "runtime");
  own_tree(dir.root(), as);
  // A runtime folder that exists but is not this user's to write (root's, or made read-only).
  const fs::path closed_runtime = dir / "closed-runtime";
  fs::create_directories(closed_runtime);
  fs::permissions(closed_runtime, as.drops_root() ? fs::perms(0755) : fs::perms(0555));
  // Someone else's folder: the root folder is root's, and the ordinary user is not root.
  fs::create_symlink("/", dir / "config/elsewhere");

  struct Case {
    const char* what;
    fs::path first_settings;
    std::optional<fs::path> first_runtime;
    fs::path second_settings;
    std::optional<fs::path> second_runtime;
  };
  const std::vector<Case> cases = {
      {"the settings folder is a link, as dotfile managers make it", linked, dir / "runtime",
       settings, dir / "runtime"},
      {"then the link both times", linked, std::nullopt, linked, dir / "runtime"},
      {"the runtime folder cannot be written", settings, closed_runtime, settings, closed_runtime},
      {"then a start with a usable one", linked, closed_runtime, settings, dir / "runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start first(as, c.first_settings, c.first_runtime);
    ASSERT_EQ(first.said(), Start::kRuns);
    Start second(as, c.second_settings, c.second_runtime);
    EXPECT_EQ(second.said(), Start::kShown);
  }
  // The resolved folder must still be this user's.
  Start elsewhere(as, dir / "config/elsewhere", dir / "runtime");
  EXPECT_EQ(elsewhere.said(), Start::kRefused);
  fs::permissions(closed_runtime, fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora
