/*
 * Serves the page's updater calls by handing network work to runtime tasks and keeping found
 * releases in a map keyed by rid. check runs the updater's check (after a one-time tidy) and
 * stores any release under a fresh rid. download_and_install looks that rid up and allows one
 * install at a time through installing_. It streams batched progress events to the calling window,
 * arranges the relaunch, answers, and then has the shell exit. release forgets an rid. mutex_
 * guards next_rid_ and releases_.
 */
#include "app/update/update_facility.h"

#include <unistd.h>

#include "app/update/relaunch.h"
#include "core/identity.h"
#include "core/json/writer.h"
#include "core/runtime/task_runtime.h"

namespace velmora {

namespace {

constexpr std::int64_t kDefaultCheckTimeoutMs = 15'000;

std::string release_json(std::uint64_t rid, const FoundRelease& release) {
  std::string out = "{\"rid\":";
  json::write_int(out, static_cast<std::int64_t>(rid));
  out += ",\"version\":";
  json::write_string(out, release.version);
  out += ",\"currentVersion\":";
  json::write_string(out, release.current_version);
  out += ",\"date\":";
  // An absent date or body becomes JSON null, so both keys are always present.
  if (release.date) json::write_string(out, *release.date);
  else json::write_null(out);
  out += ",\"body\":";
  if (release.body) json::write_string(out, *release.body);
  else json::write_null(out);
  // The manifest passed the strict reader: it is one JSON object, inserted as it came.
  out += ",\"rawJson\":";
  out += release.raw_json;
  out += '}';
  return out;
}

std::string progress_json(std::uint64_t rid, std::string_view event, std::string_view data) {
  std::string out = "{\"rid\":";
  json::write_int(out, static_cast<std::int64_t>(rid));
  out += ",\"event\":";
  json::write_string(out, event);
  out += ",\"data\":";
  // data is inserted raw, so it must be a complete JSON value; the callers here pass objects built
  // in this file.
  out += data;
  out += '}';
  return out;
}

std::string unknown_rid_text(std::uint64_t rid) {
  return "找不到这个更新（rid " + std::to_string(rid) + "）";
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure an empty path is returned instead of an error.
  return ec ? std::filesystem::path() : path;
}

}  // namespace

// updater_ is built from options_.updater. This works because options_ is declared before updater_
// and so is initialised first.
UpdateService::UpdateService(App& app, Options options)
    : app_(app), options_(std::move(options)), updater_(options_.updater) {}

UpdateService::Options UpdateService::for_app(UpdaterSettings settings) {
  Options options;
  options.updater.settings = std::move(settings);
  options.updater.current_version = kAppVersion;
  // The layout keeps its default when user_install_layout gives nothing.
  if (auto layout = user_install_layout()) options.updater.layout = std::move(*layout);
  options.updater.running_program = running_program();
  options.relaunch = relaunch_after_exit;
  return options;
}

void UpdateService::handle(std::string_view name, std::string_view args_json,
                           std::string_view window, Responder respond) {
  const Args args(name, args_json);
  if (name == kUpdaterCheck) {
    check(args, std::move(respond));
  } else if (name == kUpdaterDownloadAndInstall) {
    download_and_install(args, std::string(window), std::move(respond));
  } else if (name == kUpdaterRelease) {
    release(args, std::move(respond));
  } else {
    respond(std::unexpected("Command " + std::string(name) + " not found"));
  }
}

void UpdateService::check(const Args& args, Responder respond) {
  // A missing timeout falls back to 15 s; an error reading it is passed back as the answer.
  auto timeout = args.opt_i64("timeout");
  if (!timeout) {
    respond(std::unexpected(timeout.error()));
    return;
  }
  const std::int64_t ms = timeout->value_or(kDefaultCheckTimeoutMs);
  // Zero and negative time-outs are rejected, e.g. {"timeout": 0}.
  if (ms <= 0) {
    respond(std::unexpected("invalid args `timeout` for command `" + std::string(args.command()) +
                            "`: the time-out must be positive"));
    return;
  }
  // The task captures `this`, so the service must outlive any task it spawns.
  app_.runtime().spawn([this, ms, respond](TaskContext& task) {
    // What earlier runs left behind goes before the first check of this one.
    std::call_once(tidied_, [this] { updater_.tidy(); });
    auto found = updater_.check(std::chrono::milliseconds(ms), task.abort_state().get());
    if (!found) {
      respond(std::unexpected(std::move(found.error())));
      return;
    }
    // The outer expected carries failure; an empty inner optional means no release was found,
    // answered as null.
    if (!*found) {
      respond(json_null());
      return;
    }
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(mutex_);
      // rids start at 1 and each found release takes a new one, even for the same version. The
      // entry stays until release() erases it.
      rid = next_rid_++;
      releases_.emplace(rid, **found);
    }
    respond(JsonText{release_json(rid, **found)});
  });
}

void UpdateService::download_and_install(const Args& args, std::string window, Responder respond) {
  auto rid_read = args.i64("rid");
  if (!rid_read) {
    respond(std::unexpected(rid_read.error()));
    return;
  }
  // A negative rid becomes a huge unsigned value that matches no entry, so it gets the unknown-rid
  // answer.
  const auto rid = static_cast<std::uint64_t>(*rid_read);
  std::optional<FoundRelease> release;
  {
    std::lock_guard lock(mutex_);
    // A copy is taken under the lock, so a concurrent release() can erase the entry without
    // affecting this install.
    if (auto it = releases_.find(rid); it != releases_.end()) release = it->second;
  }
  if (!release) {
    respond(std::unexpected(unknown_rid_text(rid)));
    return;
  }
  // exchange returns the previous value, so a second call during an install is refused. The flag
  // is cleared only on failure; after success the program exits.
  if (installing_.exchange(true)) {
    respond(std::unexpected(std::string("正在安装更新")));
    return;
  }
  app_.runtime().spawn([this, rid, release = std::move(*release), window = std::move(window),
                        respond](TaskContext& task) {
    // "Progress" pieces are summed and sent at most every progress_interval, so a fast
    // download does not flood the page with events.
    using Clock = std::chrono::steady_clock;
    std::uint64_t pending = 0;
    // last_sent starts at the clock's epoch; "Started" sets it before any progress arrives.
    Clock::time_point last_sent{};
    auto send = [&](std::string_view event, std::string_view data) {
      app_.shell().emit(kUpdaterProgressEvent, progress_json(rid, event, data), window);
    };
    auto flush = [&] {
      if (pending == 0) return;
      std::string data = "{\"chunkLength\":";
      json::write_int(data, static_cast<std::int64_t>(pending));
      data += '}';
      send("Progress", data);
      pending = 0;
      last_sent = Clock::now();
    };
    auto on_event = [&](const DownloadEvent& event) {
      switch (event.kind) {
        case DownloadEvent::Kind::kStarted: {
          std::string data = "{";
          // An unknown length leaves the object empty: {}.
          if (event.content_length) {
            data += "\"contentLength\":";
            json::write_int(data, static_cast<std::int64_t>(*event.content_length));
          }
          data += '}';
          send("Started", data);
          last_sent = Clock::now();
          break;
        }
        case DownloadEvent::Kind::kProgress:
          pending += event.chunk_length;
          // E.g. with the 100 ms default and 16384-byte chunks every 10 ms, about ten chunks are
          // sent as one chunkLength of about 163840.
          if (Clock::now() - last_sent >= options_.progress_interval) flush();
          break;
        case DownloadEvent::Kind::kFinished:
          // Flushing first makes the sent chunk lengths add up to everything reported before
          // "Finished".
          flush();
          send("Finished", "{}");
          break;
      }
    };
    auto installed = updater_.download_and_install(release, on_event, task.abort_state().get());
    if (!installed) {
      // Clearing the flag lets the page try the install again.
      installing_ = false;
      respond(std::unexpected(std::move(installed.error())));
      return;
    }
    // The new version is in place. Its start is arranged before the answer, so that a page
    // told of success is never left waiting for a restart that cannot happen.
    if (auto relaunched = options_.relaunch(*installed); !relaunched) {
      installing_ = false;
      respond(std::unexpected("新版本已安装，但无法自动重新启动，请手动重新打开 Velmora（" +
                              relaunched.error() + "）"));
      return;
    }
    // Success is answered before the hold and the exit; the relaunched child waits for this
    // process to end before starting.
    respond(json_null());
    task.sleep_for(options_.exit_hold);
    app_.shell().exit(0);
  });
}

void UpdateService::release(const Args& args, Responder respond) {
  auto rid_read = args.i64("rid");
  if (!rid_read) {
    respond(std::unexpected(rid_read.error()));
    return;
  }
  const auto rid = static_cast<std::uint64_t>(*rid_read);
  std::lock_guard lock(mutex_);
  // An rid that is unknown or already released gets an error instead of null.
  if (releases_.erase(rid) == 0) {
    respond(std::unexpected(unknown_rid_text(rid)));
    return;
  }
  respond(json_null());
}

void handle_updater_call(App& app, std::string_view name, std::string_view args_json,
                         std::string_view window, Responder respond) {
  app.updates().handle(name, args_json, window, std::move(respond));
}

}  // namespace velmora
