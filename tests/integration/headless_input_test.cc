// Malformed input lines to velmora-headless: each gets one {"error":...} line and the driver
// goes on; before, a member of the wrong type or a very deep line ended it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

// Result of one driver run. exit_code stays -1 only when the shell running the driver did not exit
// normally. A `timeout` that fires exits normally with status 124, which the exit-code check then
// catches.
struct DriverRun {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;
};

// Writes each input string as one line and runs the driver with HOME and both XDG folders pointed
// into the temporary home, so it reads and writes nothing of the real user. Standard error is
// discarded, and `timeout 60` bounds a hang.
DriverRun run_lines(const TempHome& home, const std::vector<std::string>& input) {
  const auto in = home.root() / "malformed-in.jsonl";
  const auto out = home.root() / "malformed-out.jsonl";
  std::string text;
  for (const auto& l : input) text += l + "\n";
  write_file(in, text);
  const std::string cmd = "HOME='" + home.home().string() + "' XDG_CONFIG_HOME='" +
                          (home.root() / "config").string() + "' XDG_DATA_HOME='" +
                          (home.root() / "data").string() + "' timeout 60 '" + VELMORA_HEADLESS +
                          "' < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  DriverRun r;
  // The status from std::system is a wait status, so the exit code has to be unpacked with the
  // wait macros.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a non-JSON line into a discarded value. That value has no
    // "shell" member, so it is still kept and counts toward the line total.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    // Shell operations of set-up are not answers to input lines.
    if (!parsed.contains("shell")) r.lines.push_back(std::move(parsed));
  }
  return r;
}

TEST(HeadlessInputTest, EveryMalformedLineGetsAnErrorAndTheDriverGoesOn) {
  // These lines nest 200 arrays inside "args" and 100000 at the top level, so the driver has to
  // refuse depth itself rather than recurse through it.
  const std::string deep_args = R"({"id":1,"cmd":"get_session","args":)" + std::string(200, '[') +
                                std::string(200, ']') + "}";
  const std::string very_deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> malformed = {
      R"({"cmd":5})",
      R"({"id":1,"cmd":["get_session"]})",
      R"({"id":1,"cmd":"get_session","window":7})",
      R"({"id":1,"cmd":null})",
      R"({"sim":5})",
      R"({"sim":["focus"]})",
      R"({"sim":"focus","window":false})",
      R"({"sim":"focus","value":"yes"})",
      R"({"sim":"menu","id":3})",
      R"({"sim":"tray_click","kind":2})",
      R"({"sim":"close_request","window":{}})",
      deep_args,
      very_deep,
      "{" + std::string(150, '[') + std::string(150, ']') + "}",
      R"({"id":1,"cmd":"get_session"} trailing)",
      "\xEF\xBB\xBF{\"id\":1}",
      R"([1,2])",
      R"("text")",
      R"({"id":1,"cmd":"get_session")",
      "{\"cmd\":\"get_\xFF\"}",
  };
  // A valid call goes last, so the test can see that the driver still answers after every
  // malformed line.
  std::vector<std::string> input = malformed;
  input.push_back(R"({"id":"last","cmd":"get_session"})");
  TempHome home;
  const DriverRun r = run_lines(home, input);
  EXPECT_EQ(r.exit_code, 0);
  // Exactly one answer per input line: no malformed line may produce two lines or none, and the
  // last line belongs to the valid call.
  ASSERT_EQ(r.lines.size(), malformed.size() + 1);
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    // The error has to be a string. The input and answer are cut to 80 and 200 characters to keep
    // failure output short.
    EXPECT_TRUE(r.lines[i].contains("error") && r.lines[i]["error"].is_string())
        << malformed[i].substr(0, 80) << " -> " << r.lines[i].dump().substr(0, 200);
  }
  EXPECT_EQ(r.lines.back()["id"], "last");
  // A fresh TempHome has no settings, so the session reports that nobody is signed in.
  EXPECT_EQ(r.lines.back()["ok"]["logged_in"], false);
}

}  // namespace
}  // namespace velmora::testing
