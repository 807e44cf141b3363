// Holds the native side to contract/page_contract.json, the list the pages are held to as well:
// the command table has exactly its commands on their lanes, every command reads exactly the
// listed argument keys in order with their types, the normalisers keep the listed options, and
// the events sent are the listed ones, to their windows, with their payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "app/feed/cache_health.h"
#include "app/feed/stream.h"
#include "app_fixture.h"
#include "core/settings/settings.h"
#include "support/page_contract.h"
#include "support/settings.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

using nlohmann::ordered_json;

std::string lane_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::kDirect: return "direct";
    case CommandKind::kTask: return "task";
    case CommandKind::kLocalTask: return "local";
    case CommandKind::kSettings: return "settings";
  }
  return "?";
}

TEST(PageContract, CommandTableHasExactlyTheListedCommandsOnTheirLanes) {
  std::map<std::string, std::string> listed;
  for (const auto& command : page_contract().at("commands")) {
    const bool added = listed.emplace(command.at("name"), command.at("lane")).second;
    EXPECT_TRUE(added) << "listed twice: " << command.at("name");
  }
  std::map<std::string, std::string> table;
  for (const CommandSpec& spec : command_table()) {
    const bool added = table.emplace(std::string(spec.name), lane_name(spec.kind)).second;
    EXPECT_TRUE(added) << "in the table twice: " << spec.name;
  }
  EXPECT_EQ(table, listed);
}

TEST(PageContract, NormalisersKeepTheListedOptions) {
  const ordered_json& contract = page_contract();
  struct List {
    const char* key;
    std::string (*normalise)(std::string_view);
    std::string (*fallback)();
  };
  for (const List& list : {List{"themes", normalize_theme, default_theme},
                           List{"soundChoices", normalize_sound_choice, default_sound_choice}}) {
    const ordered_json& options = contract.at(list.key);
    const auto fallback = options.at("default").get<std::string>();
    for (const std::string& choice : contract_strings(options, "choices")) {
      EXPECT_EQ(list.normalise(choice), choice) << list.key;
      // Exact: another spelling of a choice is not that choice.
      EXPECT_EQ(list.normalise(" " + choice), fallback) << list.key;
    }
    EXPECT_EQ(list.normalise("purple"), fallback) << list.key;
    EXPECT_EQ(list.fallback(), fallback) << list.key;
  }
  EXPECT_EQ(Settings{}.cache_retention_days, contract.at("retentionDays").at("default"));
}

// A value each argument type accepts, and one it refuses that a reader of another type would
// take (a string where a number is read, a number where a string is read, and so on).
ordered_json accepted(const std::string& type) {
  const std::string base = type.ends_with('?') ? type.substr(0, type.size() - 1) : type;
  if (base == "string") return "a";
  if (base == "bool") return true;
  if (base == "i64[]" || base == "bytes") return ordered_json::array({1, 2});
  return 1;
}

ordered_json refused(const std::string& type) {
  const std::string base = type.ends_with('?') ? type.substr(0, type.size() - 1) : type;
  if (base == "string") return 7;
  if (base == "bool") return "true";
  if (base == "u32") return -1;
  if (base == "bytes") return ordered_json::array({256});
  return "7";  // i64, i64[]
}

class PageContractArgs : public AppTest {
 protected:
  // The error of calling `name` with `args`, or "answered" when the call succeeded.
  std::string refusal(const std::string& name, const ordered_json& args) {
    auto r = call(name, args.dump());
    return r ? std::string("answered") : r.error();
  }
};

// Each call below fails on an argument before the body does anything: the keys before the one
// under test hold accepted values and the keys after it refused ones.
TEST_F(PageContractArgs, CommandsReadTheListedKeysInOrderWithTheirTypes) {
  start();
  for (const auto& command : page_contract().at("commands")) {
    const std::string name = command.at("name");
    std::vector<std::pair<std::string, std::string>> args;
    for (const auto& [key, type] : command.at("args").items()) args.emplace_back(key, type);
    const auto read_key = [&](const std::string& key) {
      return "invalid args `" + key + "` for command `" + name + "`: ";
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& [key, type] = args[i];
      ordered_json call_args = ordered_json::object();
      for (std::size_t j = 0; j < args.size(); ++j) {
        call_args[args[j].first] = j < i ? accepted(args[j].second) : refused(args[j].second);
      }
      const std::string wrong = refusal(name, call_args);
      EXPECT_TRUE(wrong.starts_with(read_key(key))) << name << " " << key << ": " << wrong;

      // An optional key takes null, and the next key's refusal shows; a required one must be
      // there.
      const bool optional = type.ends_with('?');
      if (optional && i + 1 == args.size()) continue;  // null would let the body run
      if (optional) call_args[key] = nullptr;
      else call_args.erase(key);
      const std::string absent = refusal(name, call_args);
      if (optional) {
        EXPECT_TRUE(absent.starts_with(read_key(args[i + 1].first)))
            << name << " " << key << ": " << absent;
      } else {
        EXPECT_EQ(absent, read_key(key) + "command " + name + " missing required key " + key);
      }
    }
  }
}

// Every event the application sends, from a run that sends each of them: a stream that cannot
// connect, new, changed and recalled messages, the badge, a toast and its click, the tray's
// menu and a failed cache write. Each must be listed, go to every window or to a listed one,
// and carry the listed payload; and each listed event the application sends must have been
// seen. The events a facility sends are checked where it sends them (updater_test.cc,
// notification_text_test.cc).
TEST_F(PageContractArgs, SentEventsAreListedWithTheirWindowsAndPayloads) {
  write_settings(signed_in_settings("http://127.0.0.1:9", "tok", "alice"));
  start();
  app.stream_retry_delay = std::chrono::hours(1);
  ASSERT_EQ(ok("start_stream"), "null");
  ASSERT_TRUE(eventually([&] { return shell.events("news:stream").size() >= 2; }));
  ASSERT_EQ(ok("stop_stream"), "null");

  std::int64_t last_id = 0;
  for (const char* event :
       {R"({"id":5,"title":"t","type":"message","extra":[1]})",
        R"({"id":5,"title":"u","type":"update"})", R"({"id":5,"type":"recall"})"}) {
    handle_stream_event(app, nlohmann::json::parse(event), last_id);
  }
  ASSERT_EQ(ok("set_bubble_badge", R"({"count":3})"), "null");
  ok("set_bubble_enabled", R"({"enabled":true})");
  ASSERT_EQ(ok("show_bubble_toast", R"({"id":7,"title":"t","channel":null,"urgent":null})"),
            "true");
  ASSERT_EQ(ok("open_bubble_toast", R"({"id":7})"), "null");
  for (const char* item : {"account", "logout", "tray-sound", "tray-bubble", "tray-notify"}) {
    ASSERT_TRUE(shell.simulate_menu(item)) << item;
  }
  report_cache_write_failure(app, "disk I/O error");

  std::set<std::string> sent;
  for (const auto& line : shell.events()) {
    const std::string name = line.at("event");
    sent.insert(name);
    EXPECT_EQ(event_misfit(name, line.at("to"), line.at("payload")), "") << line.dump();
  }
  std::set<std::string> listed;
  for (const auto& event : page_contract().at("events")) {
    if (!event.contains("facility")) listed.insert(event.at("name").get<std::string>());
  }
  EXPECT_EQ(sent, listed);
}

}  // namespace
}  // namespace velmora::testing
