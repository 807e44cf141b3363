/*
 * Checks the settings record end to end: its two sets of defaults, the exact text a save writes,
 * how a load treats valid, normalised and invalid files, and what a failing save leaves on disk.
 * File tests run in a fresh TempDir folder through SettingsFileTest. They write raw bytes and read
 * them back afterwards, which proves that a load never rewrites the file. Save tests also check
 * the folder listing, to show no temporary file survives, and the permission bits. The last tests
 * call the normalisers and the session and preference views directly, with no file involved.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/views.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Held as a std::string so it can be concatenated into the golden default text and compared with
// Settings fields.
const std::string kDefaultServer(DEFAULT_SERVER_URL);

// The record a valid file without any key gives.
Settings per_key_defaults() {
  Settings s;
  // Settings{} leaves server_url empty, as StartUpAndPerKeyDefaultsDiffer shows, so it is filled
  // in here. Theme red, sound system and bubble on already come from Settings{} itself.
  s.server_url = kDefaultServer;
  return s;
}

// Every field is set to a value that tests the writer. The token holds a quote and a backslash,
// the username is non-ASCII, and the role holds a tab and byte 0x01. Retention and one channel id
// are negative, and display_name is null while avatar_url is set.
Settings signed_in() {
  Settings s;
  s.server_url = "https://news.example.org";
  s.token = "tok\"en\\";
  s.username = "\u674E\u96F7";
  s.display_name = std::nullopt;
  s.avatar_url = "https://news.example.org/a.png";
  s.role = "ad\tmin\x01";
  s.cache_retention_days = -5;
  s.theme = "ocean";
  s.sound_choice = "girl";
  s.channel_order = {3, -1};
  s.custom_color = "#aabbcc";
  s.bubble_enabled = false;
  return s;
}

constexpr std::string_view kSignedInText = R"({
  "server_url": "https://news.example.org",
  "token": "tok\"en\\",
  "username": ")"
                                           "\u674E\u96F7"
                                           R"(",
  "display_name": null,
  "avatar_url": "https://news.example.org/a.png",
  "role": "ad\tmin\u0001",
  "cache_retention_days": -5,
  "theme": "ocean",
  "sound_choice": "girl",
  "channel_order": [
    3,
    -1
  ],
  "custom_color": "#aabbcc",
  "bubble_enabled": false
})";

// This is the golden text of default_settings(). Theme and sound_choice are written as empty
// strings, which a later load turns into red and system.
std::string default_settings_text() {
  return R"({
  "server_url": ")" +
         kDefaultServer + R"(",
  "token": "",
  "username": "",
  "display_name": null,
  "avatar_url": null,
  "role": "",
  "cache_retention_days": 30,
  "theme": "",
  "sound_choice": "",
  "channel_order": [],
  "custom_color": "#c8102e",
  "bubble_enabled": false
})";
}

// A fresh folder per test, removed afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  // A fatal failure inside this helper ends only the helper, not the calling test.
  void write_file(std::string_view bytes) { ASSERT_TRUE(testing::write_file(path_, bytes)); }
  std::string read_file() const { return testing::read_file(path_); }

  // The names are sorted so that comparisons with an expected list do not depend on directory
  // order. Tests use this to show that a save left no temporary file beside settings.json.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // tmp_ must stay declared first: members initialise in declaration order, and dir_ reads
  // tmp_.root().
  testing::TempDir tmp_{"velmora-settings"};
  const fs::path dir_ = tmp_.root();
  const fs::path path_ = dir_ / "settings.json";
};

TEST(SettingsDefaults, BuiltInServerIsHttpsWithoutTrailingSlash) {
  EXPECT_TRUE(DEFAULT_SERVER_URL.starts_with("https://"));
  EXPECT_GT(DEFAULT_SERVER_URL.size(), std::string_view("https://").size());
  EXPECT_FALSE(DEFAULT_SERVER_URL.ends_with("/"));
}

// default_settings() is what the program starts with when no file loads: server filled, theme and
// sound empty, bubble off. Settings{} is what a key missing from a valid file falls back to:
// server empty, theme red, sound system, bubble on.
TEST(SettingsDefaults, StartUpAndPerKeyDefaultsDiffer) {
  const Settings start = default_settings();
  EXPECT_EQ(start.server_url, kDefaultServer);
  EXPECT_EQ(start.token, "");
  EXPECT_EQ(start.username, "");
  EXPECT_EQ(start.display_name, std::nullopt);
  EXPECT_EQ(start.avatar_url, std::nullopt);
  EXPECT_EQ(start.role, "");
  EXPECT_EQ(start.cache_retention_days, 30);
  EXPECT_EQ(start.theme, "");
  EXPECT_EQ(start.sound_choice, "");
  EXPECT_TRUE(start.channel_order.empty());
  EXPECT_EQ(start.custom_color, "#c8102e");
  EXPECT_FALSE(start.bubble_enabled);

  const Settings key = Settings{};
  EXPECT_EQ(key.server_url, "");
  EXPECT_EQ(key.cache_retention_days, 30);
  EXPECT_EQ(key.theme, "red");
  EXPECT_EQ(key.sound_choice, "system");
  EXPECT_EQ(key.custom_color, "#c8102e");
  EXPECT_TRUE(key.bubble_enabled);
  EXPECT_EQ(default_theme(), "red");
  EXPECT_EQ(default_sound_choice(), "system");
  EXPECT_EQ(default_custom_color(), "#c8102e");
}

TEST(SettingsText, GoldenLayout) {
  EXPECT_EQ(settings_to_text(signed_in()), kSignedInText);
  EXPECT_EQ(settings_to_text(default_settings()), default_settings_text());
}

TEST_F(SettingsFileTest, SaveWritesTheGoldenBytes) {
  ASSERT_TRUE(save_settings(path_, signed_in()).has_value());
  EXPECT_EQ(read_file(), kSignedInText);
  ASSERT_TRUE(save_settings(path_, default_settings()).has_value());
  EXPECT_EQ(read_file(), default_settings_text());
  // After two saves only settings.json is left, so each save's temporary file was renamed over it.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, MissingFileGivesStartUpDefaultsAndWritesNothing) {
  EXPECT_EQ(load_settings(path_), default_settings());
  // Loading never creates the file.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(SettingsFileTest, AFolderInPlaceOfTheFileGivesStartUpDefaults) {
  fs::create_directory(path_);
  // A directory at the path is treated like no file, not like a damaged one.
  EXPECT_EQ(load_settings(path_), default_settings());
}

struct ValidCase {
  const char* name;
  std::string text;
  Settings expected;
};

// Each case starts from a keyless valid file's record, so it lists only the fields it changes.
Settings with(auto change) {
  Settings s = per_key_defaults();
  change(s);
  return s;
}

// An object sets fields by key, case-sensitively, so "Token" is skipped. An array sets them by
// position and needs 11 or 12 elements. On load, an unknown theme or sound, or a malformed colour,
// falls back to its per-key default. The server URL is kept exactly as written unless it is all
// blanks.
TEST_F(SettingsFileTest, ValidFiles) {
  const std::vector<ValidCase> cases = {
      {"empty object", "{}", per_key_defaults()},
      {"empty array", "[]", per_key_defaults()},
      {"white space around", " \r\n\t{}\n\t ", per_key_defaults()},
      {"golden text", std::string(kSignedInText), signed_in()},
      {"eleven-element array leaves the bubble on",
       R"(["https://s","tok","bob",null,"a.png","user",7,"gold","boy",[1,2],"#ABCDEF"])",
       with([](Settings& s) {
         // "#ABCDEF" loads lowered. bubble_enabled stays true because the array has no twelfth
         // element.
         s = Settings{"https://s", "tok",  "bob", std::nullopt, "a.png",   "user",
                      7,           "gold", "boy", {1, 2},       "#abcdef", true};
       })},
      {"twelve-element array",
       R"(["https://s","","",null,null,"",30,"red","system",[],"#c8102e",false])",
       with([](Settings& s) {
         s.server_url = "https://s";
         s.bubble_enabled = false;
       })},
      {"keys in any order", R"({"bubble_enabled":false,"token":"t","server_url":"https://s"})",
       with([](Settings& s) {
         s.bubble_enabled = false;
         s.token = "t";
         s.server_url = "https://s";
       })},
      {"theme with a capital letter", R"({"theme":"Dark"})", per_key_defaults()},
      {"theme with a blank", R"({"theme":" dark"})", per_key_defaults()},
      {"empty theme and sound", R"({"theme":"","sound_choice":""})", per_key_defaults()},
      {"ocean stays", R"({"theme":"ocean"})", with([](Settings& s) { s.theme = "ocean"; })},
      {"custom stays", R"({"theme":"custom"})", with([](Settings& s) { s.theme = "custom"; })},
      {"boy stays", R"({"sound_choice":"boy"})", with([](Settings& s) { s.sound_choice = "boy"; })},
      {"sound with a capital letter", R"({"sound_choice":"Girl"})", per_key_defaults()},
      {"colour trimmed and lowered", "{\"custom_color\":\" \\t#ABCdef\u3000\"}",
       with([](Settings& s) { s.custom_color = "#abcdef"; })},
      {"three-digit colour", R"({"custom_color":"#abc"})", per_key_defaults()},
      {"colour with a letter beyond f", R"({"custom_color":"#abcdeg"})", per_key_defaults()},
      {"colour without hash", R"({"custom_color":"c8102e0"})", per_key_defaults()},
      {"server of blanks", R"({"server_url":"   "})", per_key_defaults()},
      {"server of Unicode blanks", R"({"server_url":"\u3000\t\u00a0"})", per_key_defaults()},
      {"server with blanks at its ends kept", R"({"server_url":" https://x/ "})",
       with([](Settings& s) { s.server_url = " https://x/ "; })},
      {"server not normalised", R"({"server_url":"example.org"})",
       with([](Settings& s) { s.server_url = "example.org"; })},
      {"negative retention", R"({"cache_retention_days":-5})",
       with([](Settings& s) { s.cache_retention_days = -5; })},
      {"smallest retention", R"({"cache_retention_days":-9223372036854775808})",
       with([](Settings& s) {
         // The integer limits are accepted exactly: INT64_MIN here, while 9223372036854775808 is
         // rejected in the invalid cases.
         s.cache_retention_days = std::numeric_limits<std::int64_t>::min();
       })},
      {"null optionals", R"({"display_name":null,"avatar_url":null})", per_key_defaults()},
      {"empty optionals", R"({"display_name":"","avatar_url":""})", with([](Settings& s) {
         s.display_name = "";
         s.avatar_url = "";
       })},
      {"channel order kept as is", R"({"channel_order":[3,-1,3]})", with([](Settings& s) {
         s.channel_order = {3, -1, 3};
       })},
      {"unknown keys skipped with nested values",
       R"({"legacy":{"a":[1,{"b":null}]},"Token":"x","token":"t","zz":[]})",
       with([](Settings& s) { s.token = "t"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    EXPECT_EQ(load_settings(path_), c.expected);
    // Even a load that normalised values leaves the file's bytes untouched.
    EXPECT_EQ(read_file(), c.text);
  }
}

// Any of these makes the whole file invalid. The load then gives start-up defaults, not per-key
// defaults, and leaves the bytes on disk. Parsing is strict: no BOM, comments, trailing commas or
// duplicate keys, and UTF-8 is checked even in skipped values.
TEST_F(SettingsFileTest, InvalidFilesGiveStartUpDefaultsAndStayOnDisk) {
  // 100000 nested brackets sit under an unknown key. The load must reject them even though that
  // value would only be skipped.
  const std::string deep = R"({"token":"t","x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"blank", " \n"},
      {"null", "null"},
      {"number", "1"},
      {"string", R"("{}")"},
      {"text after the object", R"({"token":"t"} x)"},
      {"second object", "{}\n{}"},
      {"byte order mark", "\xEF\xBB\xBF{\"token\":\"t\"}"},
      {"line comment", "// settings\n{\"token\":\"t\"}"},
      {"block comment", R"({"token":"t", /* c */ "role":"r"})"},
      {"trailing comma", R"({"token":"t",})"},
      {"trailing comma in channel order", R"({"token":"t","channel_order":[1,]})"},
      {"duplicate key", R"({"token":"t","token":"t"})"},
      {"retention as fraction", R"({"token":"t","cache_retention_days":30.0})"},
      {"retention as string", R"({"token":"t","cache_retention_days":"30"})"},
      {"retention as exponent", R"({"token":"t","cache_retention_days":3e1})"},
      {"retention beyond the signed range",
       R"({"token":"t","cache_retention_days":9223372036854775808})"},
      {"retention null", R"({"token":"t","cache_retention_days":null})"},
      {"token null", R"({"token":null})"},
      {"server null", R"({"token":"t","server_url":null})"},
      {"theme null", R"({"token":"t","theme":null})"},
      {"display name as number", R"({"token":"t","display_name":5})"},
      {"bubble as string", R"({"token":"t","bubble_enabled":"true"})"},
      {"bubble as number", R"({"token":"t","bubble_enabled":1})"},
      {"channel order null", R"({"token":"t","channel_order":null})"},
      {"channel id quoted", R"({"token":"t","channel_order":["1"]})"},
      {"channel id fraction", R"({"token":"t","channel_order":[1.5]})"},
      {"channel order as object", R"({"token":"t","channel_order":{}})"},
      {"thirteen-element array",
       R"(["https://s","t","",null,null,"",30,"red","system",[],"#c8102e",true,1])"},
      {"array with a wrong type", R"(["https://s",5])"},
      {"not UTF-8 in a value", "{\"token\":\"t\",\"role\":\"\xFF\"}"},
      {"not UTF-8 in a skipped value", "{\"token\":\"t\",\"x\":\"\xC0\x80\"}"},
      {"lone surrogate escape", R"({"token":"t","role":"\udc00"})"},
      {"raw control character", "{\"token\":\"t\",\"role\":\"a\nb\"}"},
      {"deep nesting in a skipped value", deep},
      {"cut off", std::string(kSignedInText.substr(0, kSignedInText.size() / 2))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(text);
    EXPECT_EQ(load_settings(path_), default_settings());
    EXPECT_EQ(read_file(), text);
  }
}

// These values could be lost if save or load normalised them: blanks around the server URL, an
// empty display name as distinct from null, an empty channel order, and INT64_MAX retention.
TEST_F(SettingsFileTest, SavedRecordsLoadBack) {
  Settings blanks = signed_in();
  blanks.server_url = " https://x ";
  blanks.display_name = "";
  blanks.channel_order = {};
  blanks.cache_retention_days = std::numeric_limits<std::int64_t>::max();
  for (const Settings& s : {signed_in(), per_key_defaults(), blanks}) {
    ASSERT_TRUE(save_settings(path_, s).has_value());
    EXPECT_EQ(load_settings(path_), s);
  }
}

// A saved start-up record does not load back equal to itself. Its empty theme and sound come back
// as red and system.
TEST_F(SettingsFileTest, StartUpDefaultsAreNormalisedOnTheNextLoad) {
  ASSERT_TRUE(save_settings(path_, default_settings()).has_value());
  Settings expected = default_settings();
  expected.theme = "red";
  expected.sound_choice = "system";
  EXPECT_EQ(load_settings(path_), expected);
}

TEST_F(SettingsFileTest, SavedFileIsPrivateToTheUser) {
  ASSERT_TRUE(save_settings(path_, signed_in()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 07777 also checks that the setuid, setgid and sticky bits are clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An older file readable by others becomes private on the next save.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // The save sets mode 0600 even when the file it replaces was 0644.
  ASSERT_TRUE(save_settings(path_, default_settings()).has_value());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SettingsFileTest, SaveIntoAMissingFolderAnswersTheErrorText) {
  const fs::path gone = dir_ / "gone" / "settings.json";
  const auto result = save_settings(gone, signed_in());
  ASSERT_FALSE(result.has_value());
  // The error text takes the form "<system message> (os error <errno>)".
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  // The save creates no missing parent folder.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(SettingsFileTest, SaveOverAFolderFailsAndLeavesNoTemporaryFile) {
  fs::create_directory(path_);
  const auto result = save_settings(path_, signed_in());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(fs::is_directory(path_));
  // The folder at the path survives, and nothing else was created beside it.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(save_settings(path_, signed_in()).has_value());
  const std::string old = read_file();

  // Let the process write only a few bytes to any file, so the new content fails part-way.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that going past the size limit makes the write fail with an error
  // instead of killing the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 16 bytes is far shorter than any settings text, so writing the temporary file fails part-way.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = save_settings(path_, default_settings());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and handler are restored before any assertion, so a failure cannot leave them in
  // force for later tests.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(), old);
  EXPECT_EQ(load_settings(path_), signed_in());
  // The partly written temporary file was removed.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, SaveIntoAReadOnlyFolderLeavesTheOldFileWhole) {
  // The super-user bypasses folder permissions, so the save would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the super-user";
  ASSERT_TRUE(save_settings(path_, signed_in()).has_value());
  const std::string old = read_file();
  // Without write permission on the folder, no temporary file can be created beside settings.json.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = save_settings(path_, default_settings());
  // The permissions are restored before the assertions, so a failure still lets TempDir remove the
  // folder.
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(), old);
}

TEST(SettingsNormalisers, ServerUrl) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"example.org/", "http://example.org"},
      {"  example.org  ", "http://example.org"},
      {"\u3000example.org/\u3000", "http://example.org"},
      {"https://", "http://https:"},
      {"HTTPS://example.org", "http://HTTPS://example.org"},
      {"///", kDefaultServer},
      {"", kDefaultServer},
      {" \t\u3000 ", kDefaultServer},
      {" / ", kDefaultServer},
      {"https://example.org", "https://example.org"},
      {"http://example.org:8080///", "http://example.org:8080"},
      {"https://example.org/api/", "https://example.org/api"},
      {"example.org /", "http://example.org "},
      {"localhost:8000", "http://localhost:8000"},
      {"ftp://example.org", "http://ftp://example.org"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_server_url(in), out) << '"' << in << '"';
  }
}

// Only exact matches are kept: custom, ocean, gold, dark and red for themes, and girl, boy and
// system for sounds. Case and surrounding blanks are not forgiven, and every other value becomes
// red or system.
TEST(SettingsNormalisers, ThemeAndSound) {
  const std::vector<std::pair<std::string_view, std::string_view>> themes = {
      {"custom", "custom"}, {"ocean", "ocean"}, {"gold", "gold"}, {"dark", "dark"},
      {"red", "red"},       {"", "red"},        {"Dark", "red"},  {" dark", "red"},
      {"dark ", "red"},     {"blue", "red"},    {"OCEAN", "red"},
  };
  for (const auto& [in, out] : themes) {
    EXPECT_EQ(normalize_theme(in), out) << '"' << in << '"';
  }
  const std::vector<std::pair<std::string_view, std::string_view>> sounds = {
      {"girl", "girl"},   {"boy", "boy"},     {"system", "system"}, {"", "system"},
      {"Girl", "system"}, {" boy", "system"}, {"none", "system"},
  };
  for (const auto& [in, out] : sounds) {
    EXPECT_EQ(normalize_sound_choice(in), out) << '"' << in << '"';
  }
}

// Blanks are trimmed, including U+3000 and U+00A0. What remains must be '#' plus exactly six ASCII
// hex digits, which are lowered. Anything else, such as a fullwidth letter, gives #c8102e.
TEST(SettingsNormalisers, CustomColor) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"#c8102e", "#c8102e"},
      {"#ABCDEF", "#abcdef"},
      {"#0a9F3c", "#0a9f3c"},
      {"  #ABCDEF\t", "#abcdef"},
      {"\u3000#123456\u00A0", "#123456"},
      {"#abc", "#c8102e"},
      {"#abcdeg", "#c8102e"},
      {"#abcdef0", "#c8102e"},
      {"abcdef0", "#c8102e"},
      {"#ab cde", "#c8102e"},
      {"", "#c8102e"},
      {"##abcde", "#c8102e"},
      {"#\uFF21BCDE", "#c8102e"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_custom_color(in), out) << '"' << in << '"';
  }
}

TEST(SettingsViews, SessionView) {
  Settings s = signed_in();
  s.display_name = "Li";
  EXPECT_EQ(session_view(s), (SessionView{"https://news.example.org", true, "\u674E\u96F7", "Li",
                                          "https://news.example.org/a.png", "ad\tmin\x01"}));
  s.token = "   ";
  // logged_in is true for any non-empty token, even one of blanks only. The token itself is never
  // part of the view or its JSON.
  EXPECT_TRUE(session_view(s).logged_in);
  s.token = "";
  EXPECT_FALSE(session_view(s).logged_in);

  Settings out = default_settings();
  out.server_url = "http://example.org";
  EXPECT_EQ(write_session_view(session_view(out)),
            R"({"server_url":"http://example.org","logged_in":false,"username":"",)"
            R"("display_name":null,"avatar_url":null,"role":""})");
  EXPECT_EQ(write_session_view(session_view(signed_in())),
            R"({"server_url":"https://news.example.org","logged_in":true,"username":")"
            "\u674E\u96F7"
            R"(","display_name":null,"avatar_url":"https://news.example.org/a.png",)"
            R"("role":"ad\tmin\u0001"})");
}

TEST(SettingsViews, PreferencesAreNormalisedOnTheWayOut) {
  Settings s = default_settings();
  s.channel_order = {3, 1};
  s.custom_color = "#ABCDEF";
  // preferences_of normalises theme, sound and colour in the copy it returns, and leaves the
  // record unchanged.
  const Preferences p = preferences_of(s);
  EXPECT_EQ(p, (Preferences{"red", "system", {3, 1}, "#abcdef", false}));
  EXPECT_EQ(write_preferences(p), R"({"theme":"red","sound_choice":"system","channel_order":[3,1],)"
                                  R"("custom_color":"#abcdef","bubble_enabled":false})");
  // The record itself keeps what it holds.
  EXPECT_EQ(s.theme, "");
  EXPECT_EQ(s.custom_color, "#ABCDEF");

  s.theme = "gold";
  s.sound_choice = "boy";
  // "red" is no hex colour, so the preference falls back to #c8102e.
  s.custom_color = "red";
  s.bubble_enabled = true;
  EXPECT_EQ(write_preferences(preferences_of(s)),
            R"({"theme":"gold","sound_choice":"boy","channel_order":[3,1],)"
            R"("custom_color":"#c8102e","bubble_enabled":true})");
}

}  // namespace
}  // namespace velmora
