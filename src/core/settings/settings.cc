#include "core/settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/text/utf8.h"

namespace velmora {

std::string default_theme() { return "red"; }
std::string default_sound_choice() { return "system"; }
std::string default_custom_color() { return "#c8102e"; }

Settings default_settings() {
  Settings s;
  s.server_url = std::string(DEFAULT_SERVER_URL);
  s.theme.clear();
  s.sound_choice.clear();
  s.bubble_enabled = false;
  return s;
}

Settings load_settings(const std::filesystem::path& path) {
  std::string bytes;
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return default_settings();
    std::ifstream in(path, std::ios::binary);
    if (!in) return default_settings();
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return default_settings();
  } catch (const std::exception&) {
    return default_settings();
  }
  if (!text::is_valid_utf8(bytes)) return default_settings();
  auto parsed = json::read_document<Settings>(bytes);
  if (!parsed) return default_settings();
  Settings s = std::move(*parsed);
  if (text::trim_unicode(s.server_url).empty()) s.server_url = std::string(DEFAULT_SERVER_URL);
  s.theme = normalize_theme(s.theme);
  s.sound_choice = normalize_sound_choice(s.sound_choice);
  s.custom_color = normalize_custom_color(s.custom_color);
  return s;
}

std::string settings_to_text(const Settings& settings) {
  std::string out;
  json::write_record_pretty(out, settings, 0);
  return out;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                               const Settings& settings) {
  const std::string text = settings_to_text(settings);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmp = (dir / name).string();

  Fd file;
  file.fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  if (auto w = write_all(file.fd, text); !w) return fail(w.error());
  if (::fsync(file.fd) != 0) return fail(os_error_text(errno));
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return fail(os_error_text(errno));
  }
  file.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));

  // Make the rename itself durable; the new content is in place either way.
  Fd folder;
  folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

std::string normalize_server_url(std::string_view input) {
  std::string_view s = text::trim_unicode(input);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::string(DEFAULT_SERVER_URL);
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "http://" + std::string(s);
}

std::string normalize_theme(std::string_view text) {
  if (text == "custom" || text == "ocean" || text == "gold" || text == "dark") return std::string(text);
  return "red";
}

std::string normalize_sound_choice(std::string_view text) {
  if (text == "girl" || text == "boy") return std::string(text);
  return "system";
}

std::string normalize_custom_color(std::string_view input) {
  const std::string_view s = text::trim_unicode(input);
  if (s.size() == 7 && s[0] == '#') {
    std::string out(s);
    bool ok = true;
    for (std::size_t i = 1; i < 7 && ok; ++i) {
      char& c = out[i];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      else ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (ok) return out;
  }
  return default_custom_color();
}

}  // namespace velmora
