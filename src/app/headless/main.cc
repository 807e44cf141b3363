// velmora-headless: the real set-up and command dispatcher on a recording shell, driven by JSON
// lines. One call or simulation a line on stdin; answers, events and shell operations a line on
// stdout. See the README's developer section for the protocol.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_config.h"
#include "app/dispatch/dispatcher.h"
#include "app/setup.h"
#include "core/json/cursor.h"
#include "core/json/writer.h"
#include "shell/fake_shell.h"

namespace {

using nlohmann::ordered_json;
using velmora::CommandCall;
using velmora::CommandResult;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Tests may shorten the timers through the environment.
void apply_timer_overrides(velmora::App& app) {
  if (const char* ms = std::getenv("VELMORA_SPLASH_TIMEOUT_MS")) {
    app.splash_timeout = std::chrono::milliseconds(std::atoll(ms));
  }
  if (const char* ms = std::getenv("VELMORA_TOAST_TIMEOUT_MS")) {
    app.toast_timeout = std::chrono::milliseconds(std::atoll(ms));
  }
}

struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    --count;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count == 0; });
  }
};

// Answers a simulation line; false when the line names no known simulation.
bool simulate(velmora::FakeShell& shell, const ordered_json& line) {
  const std::string sim = line.value("sim", "");
  const std::string window = line.value("window", "main");
  if (sim == "focus") {
    (void)shell.simulate_focus(window, line.value("value", true));
  } else if (sim == "close_request") {
    (void)shell.simulate_close_request(window);
  } else if (sim == "minimize") {
    (void)shell.minimize(window);
  } else if (sim == "menu") {
    (void)shell.simulate_menu(line.value("id", ""));
  } else if (sim == "tray_click") {
    // "kind":"double" plays a double click; anything else a plain click.
    const bool twice = line.value("kind", "") == "double";
    (void)shell.simulate_tray_click(twice ? velmora::TrayEvent::Kind::kDoubleClick
                                          : velmora::TrayEvent::Kind::kClick);
  } else {
    return false;
  }
  return true;
}

// The deepest nesting of brackets outside strings, to tell a line too deep from one that is no
// JSON at all.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Answers one input line that is a JSON object: a simulation or a call.
void handle_line(velmora::App& app, velmora::FakeShell& shell, const ordered_json& line,
                 Outstanding& outstanding) {
  if (line.contains("sim")) {
    ordered_json ack = {{"sim", line["sim"]}, {"done", simulate(shell, line)}};
    print_line(dump(ack));
  } else {
    const ordered_json id = line.contains("id") ? line["id"] : ordered_json();
    CommandCall call;
    call.name = line.value("cmd", "");
    call.args = line.contains("args") ? dump(line["args"]) : "{}";
    call.window = line.value("window", "main");
    const std::string id_text = dump(id);
    outstanding.add();
    call.respond = velmora::Responder([id_text, &outstanding](CommandResult result) {
      std::string out = "{\"id\":" + id_text;
      if (result) {
        out += ",\"ok\":" + result->text + "}";
      } else {
        out += ",\"err\":";
        velmora::json::write_string(out, result.error());
        out += "}";
      }
      print_line(out);
      outstanding.done();
    });
    velmora::handle_page_call(app, std::move(call));
  }
}

}  // namespace

int main() {
  velmora::FakeShell shell;
  shell.pass_lines_on([](const std::string& line) { print_line(line); });
  int exit_code = 0;
  {
    velmora::TaskRuntime runtime;
    velmora::App app(shell, runtime);
    apply_timer_overrides(app);

    for (const auto& config : velmora::declared_windows()) (void)shell.create_window(config);
    if (auto setup = velmora::setup_app(app); !setup) {
      std::fprintf(stderr, "Velmora 启动失败：%s\n", setup.error().c_str());
      return 1;
    }

    Outstanding outstanding;
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The strict reader first: it bounds the nesting, which the document reader would follow
      // as deep as the line goes.
      if (velmora::json::Cursor cursor(text); !cursor.skip_value() || !cursor.at_end()) {
        print_line(nesting_depth(text) > velmora::json::Cursor::kMaxDepth
                       ? R"({"error":"input line nests deeper than 128 levels"})"
                       : R"({"error":"input line is not JSON"})");
        continue;
      }
      ordered_json line;
      try {
        line = ordered_json::parse(text);
      } catch (const ordered_json::exception&) {
        print_line(R"({"error":"input line is not JSON"})");
        continue;
      }
      if (!line.is_object()) {
        print_line(R"({"error":"input line is not a JSON object"})");
        continue;
      }
      // A member of the wrong type ("cmd": 5) makes the reads below throw before anything is
      // done for the line.
      try {
        handle_line(app, shell, line, outstanding);
      } catch (const ordered_json::exception& e) {
        print_line(dump({{"error",
                          std::string("input line has a member of the wrong type: ") + e.what()}}));
      }
      if (const auto code = shell.exit_code()) {
        exit_code = *code;
        break;
      }
    }
    outstanding.wait(std::chrono::seconds(30));
    runtime.shutdown(std::chrono::seconds(5));
  }
  std::fflush(stdout);
  return exit_code;
}
