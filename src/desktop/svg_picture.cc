#include "desktop/svg_picture.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime/task_runtime.h"
#include "desktop/picture_check.h"

extern char** environ;

namespace velmora::desktop {

namespace {

// The most the drawing program may answer: the header line and a PNG of the largest raster.
constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;
constexpr std::size_t kMaxReason = 4096;

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

// What the drawing program said and wrote, once it has ended.
struct Run {
  std::string out;
  std::string err;
  int status = 0;
  std::optional<std::string> failure;  // ended by us, or never started
};

// A plain decimal number, as SVG and the drawing program read it (no exponent).
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out(text);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// The program's environment, with a little less room for what it does not need: glibc makes an
// arena of address space for each thread that allocates.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("MALLOC_ARENA_MAX=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("MALLOC_ARENA_MAX=2");
  return env;
}

// A write to a drawing program that has ended fails with EPIPE instead of ending this program:
// SIGPIPE is held back on this thread while the drawing runs, and one it raised is taken.
class HeldPipeSignal {
 public:
  HeldPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HeldPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldPipeSignal(const HeldPipeSignal&) = delete;
  HeldPipeSignal& operator=(const HeldPipeSignal&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

// Waits for the drawing program to end, until `deadline`; then ends it.
void reap(pid_t pid, int& status, Clock::time_point deadline) {
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs the drawing program with `input` on its standard input, collecting what it writes, and
// ends it (SIGKILL) past `limit`, on an abort or when it writes more than an answer holds.
Run run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                std::string_view input, std::chrono::milliseconds limit, const AbortState* abort) {
  const HeldPipeSignal held;
  Run run;
  Pipe in;
  Pipe out;
  Pipe err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    run.failure = "cannot start the SVG drawing: " + std::system_category().message(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  // Nothing of the program's own (its connections, its files) reaches the drawing.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(),
                                  envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.failure = "cannot start the SVG drawing: " + std::system_category().message(spawned);
    return run;
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  // Writes to a program that has ended fail instead of ending this one.
  fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + limit;
  std::size_t written = 0;
  std::array<char, 65536> buffer{};
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    if (abort != nullptr && abort->aborted()) {
      run.failure = "the picture is no longer wanted";
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.failure = "the SVG picture took too long to draw";
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {out_open ? out.read.get() : -1, POLLIN, 0};
    fds[count++] = {err_open ? err.read.get() : -1, POLLIN, 0};
    if (in.write.get() >= 0) fds[count++] = {in.write.get(), POLLOUT, 0};
    // Short waits, so that an abort is seen soon.
    const int ready = poll(fds.data(), count, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      run.failure = "cannot read the SVG drawing";
      break;
    }
    if (ready <= 0) continue;
    if (count == 3 && fds[2].revents != 0) {
      const ssize_t n = write(in.write.get(), input.data() + written,
                              std::min<std::size_t>(input.size() - written, buffer.size()));
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // it stopped reading
      if (written == input.size()) in.write.reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::string& into = i == 0 ? run.out : run.err;
        into.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (run.out.size() > kMaxAnswer) {
      run.failure = "the SVG drawing answered too much";
      break;
    }
    if (run.err.size() > kMaxReason) run.err.resize(kMaxReason);
  }
  if (run.failure) kill(pid, SIGKILL);
  reap(pid, run.status, run.failure ? Clock::now() + std::chrono::seconds(5) : deadline);
  if (!run.failure && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) {
    run.failure = "the SVG picture took too long to draw";
  }
  return run;
}

bool read_side(std::string_view text, double& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out) && out > 0;
}

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// The drawing's answer as the SVG the page gets: the picture's own size (or only its ratio),
// holding the raster and nothing else.
std::expected<std::string, std::string> wrap_raster(std::string_view answer,
                                                    const SvgRaster& raster) {
  // (No line at all is past the bound too.)
  const auto line_end = answer.find('\n');
  if (line_end > 200) {
    return std::unexpected(std::string("the SVG drawing answered no size"));
  }
  std::vector<std::string_view> fields;
  for (std::string_view rest = answer.substr(0, line_end); !rest.empty();) {
    const auto space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  const std::string_view png = answer.substr(line_end + 1);
  const auto info = check_picture(
      png, "", PictureLimits{.max_bytes = kMaxAnswer, .max_pixels = raster.max_pixels});
  double css_width = 0;
  double css_height = 0;
  const bool sized = fields.size() == 4 && fields[0] != "-" && fields[1] != "-";
  if (fields.size() != 4 || !info || info->format != PictureFormat::kPng ||
      (sized && (!read_side(fields[0], css_width) || !read_side(fields[1], css_height)))) {
    return std::unexpected(std::string("the SVG drawing answered no picture"));
  }
  const std::string raster_size = std::to_string(info->width) + " " + std::to_string(info->height);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"";
  if (sized) svg += " width=\"" + number(css_width) + "\" height=\"" + number(css_height) + "\"";
  svg += " viewBox=\"0 0 " + raster_size + "\"><image width=\"" + std::to_string(info->width) +
         "\" height=\"" + std::to_string(info->height) + "\" href=\"data:image/png;base64,";
  svg += base64(png);
  svg += "\"/></svg>";
  return svg;
}

}  // namespace

std::expected<std::string, std::string> draw_svg(std::string_view svg, const SvgRaster& raster,
                                                 const AbortState* abort) {
  if (!raster.program) return std::unexpected(std::string("SVG pictures cannot be drawn here"));
  const Run run = run_program(*raster.program,
                              {number(raster.box_width), number(raster.scale),
                               std::to_string(raster.max_pixels)},
                              svg, raster.time_limit, abort);
  if (run.failure) return std::unexpected(*run.failure);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGXCPU) {
      return std::unexpected(std::string("the SVG picture took too long to draw"));
    }
    const std::string reason = run.err.substr(0, run.err.find('\n'));
    return std::unexpected("the SVG picture cannot be drawn" +
                           (reason.empty() ? std::string() : ": " + reason));
  }
  return wrap_raster(run.out, raster);
}

std::expected<std::string, std::string> scale_picture(std::string_view bytes,
                                                      std::string_view format,
                                                      const SvgRaster& raster,
                                                      const AbortState* abort) {
  if (!raster.program) return std::unexpected(std::string("the picture cannot be scaled here"));
  const Run run = run_program(*raster.program,
                              {number(raster.box_width), number(raster.scale),
                               std::to_string(raster.max_pixels), std::string(format)},
                              bytes, raster.time_limit, abort);
  if (run.failure) return std::unexpected(*run.failure);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGXCPU) {
      return std::unexpected(std::string("the picture took too long to scale"));
    }
    const std::string reason = run.err.substr(0, run.err.find('\n'));
    return std::unexpected("the picture cannot be scaled" +
                           (reason.empty() ? std::string() : ": " + reason));
  }
  return wrap_raster(run.out, raster);
}

}  // namespace velmora::desktop
