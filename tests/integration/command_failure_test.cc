// A command body that throws is answered with an error text, whatever its kind, and logged;
// before, a task body's call stayed pending for ever and an inline body's exception unwound into
// the caller (a GTK callback on the desktop).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

CommandResult throws_bad_alloc(CommandContext&) { throw std::bad_alloc(); }
CommandResult throws_runtime_error(CommandContext&) { throw std::runtime_error("disk on fire"); }
CommandResult throws_an_int(CommandContext&) { throw 42; }

class CommandFailureTest : public AppTest {
 protected:
  // One call of `spec`, waited for; the body may throw.
  CommandResult run(const CommandSpec& spec) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = std::string(spec.name);
    c.respond = Responder([promise](CommandResult r) { promise->set_value(std::move(r)); });
    run_command(app, spec, std::move(c));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }
};

TEST_F(CommandFailureTest, EveryKindAnswersTheFailureAndLogsIt) {
  start();
  struct Case {
    CommandBody body;
    const char* what;
  };
  const Case bodies[] = {{throws_bad_alloc, "std::bad_alloc"},
                         {throws_runtime_error, "disk on fire"},
                         {throws_an_int, "unknown exception"}};
  const CommandKind kinds[] = {CommandKind::kDirect, CommandKind::kTask, CommandKind::kLocalTask,
                               CommandKind::kSettings};
  for (const CommandKind kind : kinds) {
    for (const Case& c : bodies) {
      // Specs outlive their tasks: run() waits for the answer, given after the body returned.
      static std::vector<std::unique_ptr<CommandSpec>> specs;
      specs.push_back(std::make_unique<CommandSpec>(CommandSpec{"boom", kind, c.body}));
      ::testing::internal::CaptureStderr();
      const CommandResult r = run(*specs.back());  // logged before it is answered
      const std::string log = ::testing::internal::GetCapturedStderr();
      const std::string text = "command `boom` failed: " + std::string(c.what);
      EXPECT_EQ(r, CommandResult(std::unexpected(text))) << static_cast<int>(kind);
      EXPECT_THAT(log, ::testing::HasSubstr(text));
    }
  }
  // The settings lock was never held by a throwing body, so it is still usable.
  EXPECT_FALSE(ok("get_session").empty());
}

TEST_F(CommandFailureTest, ASettingsCommandAfterAFailingOneStillRuns) {
  start();
  static const CommandSpec boom{"boom", CommandKind::kSettings, throws_runtime_error};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(boom));
  EXPECT_THAT(ok("set_theme", R"({"theme":"gold"})"), ::testing::HasSubstr(R"("theme":"gold")"));
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace velmora::testing
