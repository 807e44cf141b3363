// What start-up and the commands do with files that an older version, a crash or the user left:
// a damaged settings.json is kept before it is replaced, stale temporary files go, folders and
// settings.json are made private, and a poster never writes through a hard link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FileSafetyTest : public AppTest {
 protected:
  fs::path bad() const { return home.config_dir() / "settings.json.bad"; }
};

// The token, server, theme and channel order of a settings.json that did not load are not lost:
// the first save keeps the file as settings.json.bad and says so once.
TEST_F(FileSafetyTest, ADamagedSettingsFileIsKeptBeforeTheFirstSave) {
  const std::string damaged =
      R"({"server_url":"https://news.example.org","token":"tok-1","username":"alice",)"
      R"("theme":"ocean","channel_order":[3,1],"bubble_enabled":"yes"})";
  write_file(home.settings_path(), damaged);
  ::testing::internal::CaptureStderr();
  start();
  EXPECT_EQ(read_file(home.settings_path()), damaged) << "set-up alone writes nothing";
  ok("set_theme", R"({"theme":"gold"})");
  ok("set_sound_choice", R"({"choice":"boy"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(bad()), damaged);
  EXPECT_EQ(load_settings(home.settings_path()).theme, "gold");
  EXPECT_EQ(mode_of(bad()), 0600u);
  // Said once, naming both files.
  const std::string line = "did not load; it is kept as " + bad().string();
  EXPECT_THAT(log, ::testing::HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(FileSafetyTest, AValidSettingsFileIsNotKept) {
  write_settings(default_settings());
  start();
  ok("set_theme", R"({"theme":"gold"})");
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(FileSafetyTest, StartUpRemovesTemporaryFilesOfACrashedSave) {
  const fs::path stale = home.config_dir() / ".settings.json.Ab12Cd";
  write_file(stale, R"({"token":"secret"})");
  start();
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(FileSafetyTest, StartUpMakesExistingFoldersAndSettingsPrivate) {
  write_settings(default_settings());
  fs::create_directories(home.data_dir());
  ASSERT_EQ(::chmod(home.config_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.data_dir().c_str(), 0775), 0);
  ASSERT_EQ(::chmod(home.settings_path().c_str(), 0644), 0);
  start();
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.settings_path()), 0600u);
}

TEST_F(FileSafetyTest, APosterReplacesAHardLinkInsteadOfWritingThroughIt) {
  write_file(home.root() / "config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
  start();
  const fs::path folder = home.home() / "Pictures" / "Quillpost";
  fs::create_directories(folder);
  const fs::path victim = home.home() / "notes.txt";
  write_file(victim, "keep");
  fs::create_hard_link(victim, folder / "p.png");
  ok("save_share_image", R"({"bytes":[65,66],"filename":"p.png"})");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(folder / "p.png"), "AB");
  EXPECT_EQ(fs::hard_link_count(folder / "p.png"), 1u);
  EXPECT_EQ(mode_of(folder / "p.png"), 0644u);
  // Only the poster is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::testing
