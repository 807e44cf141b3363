// settings.json as found on disk: how it loaded, a damaged file (or no file at all) kept aside
// before it is replaced, stale temporary files of a crashed save, a settings.json that is a
// symlink.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/settings/settings.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class SettingsOnDiskTest : public ::testing::Test {
 protected:
  SettingsOnDiskTest() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~SettingsOnDiskTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / "settings.json"; }
  fs::path bad() const { return dir_ / "settings.json.bad"; }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static Settings signed_in() {
    Settings s;
    s.server_url = "https://news.example.org";
    s.token = "tok";
    s.username = "alice";
    s.theme = "ocean";
    s.channel_order = {3, 1};
    return s;
  }

  fs::path dir_;
};

TEST_F(SettingsOnDiskTest, TellsALoadedFileFromAMissingOrDamagedOne) {
  const std::string good = settings_to_text(signed_in());
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    SettingsFileState state;
  };
  const Case cases[] = {
      {"valid", good, SettingsFileState::kLoaded},
      {"missing", std::nullopt, SettingsFileState::kMissing},
      {"truncated", good.substr(0, good.size() / 2), SettingsFileState::kDamaged},
      {"empty", std::string(), SettingsFileState::kDamaged},
      {"mistyped", R"({"token":7})", SettingsFileState::kDamaged},
      {"foreign", R"(["not","settings",1,2,3,4,5,6,7,8,9,10,11])", SettingsFileState::kDamaged},
      {"not UTF-8", "{\"token\":\"\xFF\"}", SettingsFileState::kDamaged},
      {"over 1 MiB", "{\"token\":\"" + std::string(kMaxSettingsBytes, 'a') + "\"}",
       SettingsFileState::kDamaged},
      {"1 MiB of white space and a record",
       std::string(kMaxSettingsBytes - good.size(), ' ') + good, SettingsFileState::kLoaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path());
    if (c.bytes) write(path(), *c.bytes);
    const LoadedSettings loaded = read_settings_file(path());
    EXPECT_EQ(loaded.state, c.state);
    EXPECT_EQ(loaded.settings,
              c.state == SettingsFileState::kLoaded ? signed_in() : default_settings());
  }
  // A folder at the path is no file: nothing to keep.
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(read_settings_file(path()).state, SettingsFileState::kMissing);
}

// Nothing at the path can keep the program waiting: a named pipe (opening it for reading waits
// for a writer) or a link to a device is never read, counts as damaged, and goes aside itself at
// the first save, which then writes a file in its place.
TEST_F(SettingsOnDiskTest, AnythingButAFileIsSetAsideAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool link;
  };
  const Case cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link to a named pipe",
       [this](const fs::path& p) {
         ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir_ / "pipe", p);
       },
       true},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {path(), bad(), dir_ / "pipe"}) fs::remove(p);
    c.make(path());
    const LoadedSettings loaded = read_settings_file(path());
    EXPECT_EQ(loaded.state, SettingsFileState::kDamaged);
    EXPECT_EQ(loaded.settings, default_settings());
    ASSERT_TRUE(keep_damaged_settings(path()));
    EXPECT_EQ(fs::is_symlink(bad()), c.link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
    ASSERT_TRUE(save_settings(path(), signed_in()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_EQ(load_settings(path()), signed_in());
  }
}

TEST_F(SettingsOnDiskTest, ADamagedFileIsKeptAsBadReplacingAnOlderOne) {
  write(bad(), "older damage");
  write(path(), "{\"token\":\"tok\",");
  ASSERT_TRUE(keep_damaged_settings(path()));
  EXPECT_EQ(read(bad()), "{\"token\":\"tok\",");
  EXPECT_FALSE(fs::exists(path()));
  // Nothing to keep is no error.
  EXPECT_TRUE(keep_damaged_settings(path()));
  EXPECT_EQ(read(bad()), "{\"token\":\"tok\",");
}

TEST_F(SettingsOnDiskTest, ASymlinkedSettingsFileKeepsItsLinkAndHasItsTargetReplaced) {
  fs::create_directory(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "velmora.json";
  write(target, "damaged");
  fs::create_symlink("dotfiles/velmora.json", path());

  ASSERT_TRUE(keep_damaged_settings(path()));
  EXPECT_EQ(read(bad()), "damaged");
  EXPECT_FALSE(fs::is_symlink(bad()));

  ASSERT_TRUE(save_settings(path(), signed_in()));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(fs::read_symlink(path()), "dotfiles/velmora.json");
  EXPECT_EQ(read(target), settings_to_text(signed_in()));
  EXPECT_EQ(load_settings(path()), signed_in());
  // The temporary file was made beside the target and renamed over it: nothing is left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dotfiles"), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsOnDiskTest, StaleTemporaryFilesOfACrashedSaveAreRemoved) {
  write(path(), settings_to_text(signed_in()));
  const char* stale[] = {".settings.json.a1B2c3", ".settings.json.XXXXXX"};
  const char* kept[] = {"settings.json",     ".settings.json.bak", ".settings.json.a1B2c3d",
                        "settings.json.bad", ".other.json.a1B2c3", "x.settings.json.a1B2c3"};
  for (const char* name : stale) write(dir_ / name, "{\"token\":\"secret\"}");
  for (const char* name : kept) {
    if (!fs::exists(dir_ / name)) write(dir_ / name, "keep");
  }
  // A symlink of that name is not ours to follow or remove.
  fs::create_symlink("settings.json", dir_ / ".settings.json.zzzzzz");

  EXPECT_EQ(remove_stale_settings_temps(path()), std::size(stale));
  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".settings.json.zzzzzz"));
  EXPECT_EQ(load_settings(path()), signed_in());
}

}  // namespace
}  // namespace velmora
