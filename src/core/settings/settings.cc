#include "core/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/files/plain_file.h"
#include "core/text/utf8.h"

namespace velmora {

std::string default_theme() { return std::string(page_options::kDefaultTheme); }
std::string default_sound_choice() { return std::string(page_options::kDefaultSoundChoice); }
std::string default_custom_color() { return "#c8102e"; }

Settings default_settings() {
  Settings s;
  s.server_url = std::string(DEFAULT_SERVER_URL);
  s.theme.clear();
  s.sound_choice.clear();
  s.bubble_enabled = false;
  return s;
}

LoadedSettings read_settings_file(const std::filesystem::path& path) {
  LoadedSettings out{default_settings(), SettingsFileState::kMissing};
  // A folder in its place is left as it is (a save then fails and says why). Anything else that
  // is not a file (a named pipe, a socket, a link to a device) holds no settings and is set aside
  // at the first save, like a damaged file.
  const FileKind kind = file_kind(path);
  if (kind == FileKind::kMissing || kind == FileKind::kFolder) return out;
  out.state = SettingsFileState::kDamaged;
  if (kind != FileKind::kRegular) return out;
  std::optional<std::string> bytes;
  try {
    bytes = read_regular_file(path, kMaxSettingsBytes);
  } catch (const std::exception&) {
    return out;
  }
  if (!bytes || bytes->size() > kMaxSettingsBytes) return out;
  if (!text::is_valid_utf8(*bytes)) return out;
  auto parsed = json::read_document<Settings>(*bytes);
  if (!parsed) return out;
  Settings s = std::move(*parsed);
  if (text::trim_unicode(s.server_url).empty()) s.server_url = std::string(DEFAULT_SERVER_URL);
  s.theme = normalize_theme(s.theme);
  s.sound_choice = normalize_sound_choice(s.sound_choice);
  s.custom_color = normalize_custom_color(s.custom_color);
  return {std::move(s), SettingsFileState::kLoaded};
}

Settings load_settings(const std::filesystem::path& path) {
  return read_settings_file(path).settings;
}

std::filesystem::path damaged_settings_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".bad";
  return out;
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

namespace {

constexpr std::size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

// ".NAME." : the start of the temporary files a save of NAME creates.
std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

// The file a save replaces: `path`, or for a symlink the end of its chain of links (which may not
// exist yet). A chain that does not end gives `path`: the rename then replaces the link itself.
std::filesystem::path final_target(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // what the kernel allows before ELOOP
  std::filesystem::path current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(current, ec);
    if (ec || !std::filesystem::is_symlink(status)) return current;
    const std::filesystem::path link = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return path;
}

}  // namespace

std::expected<void, std::string> keep_damaged_settings(const std::filesystem::path& path) {
  const std::filesystem::path kept = damaged_settings_path(path);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  // A link to something other than a file (a device, a named pipe) goes aside itself: its target
  // is never read, nor replaced.
  if (std::filesystem::is_symlink(status) && file_kind(path) == FileKind::kRegular) {
    // The link stays where it is; its target is about to be replaced, so keep a copy of it.
    std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    ::chmod(kept.c_str(), 0600);
    return {};
  }
  if (::rename(path.c_str(), kept.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::size_t remove_stale_settings_temps(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string prefix = temp_prefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, std::string> save_settings(const std::filesystem::path& link_path,
                                               const Settings& settings) {
  const std::string text = settings_to_text(settings);
  // A settings.json that is a symlink (kept with other dotfiles) stays one: its target is
  // replaced, atomically, in its own folder.
  const std::filesystem::path path = final_target(link_path);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = temp_prefix(path);
  name += "XXXXXX";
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

std::expected<void, std::string> overwrite_settings_in_place(const std::filesystem::path& link_path,
                                                             const Settings& settings) {
  std::string text = settings_to_text(settings);
  const std::filesystem::path path = final_target(link_path);
  Fd file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (text.size() > size) return std::unexpected(os_error_text(ENOSPC));
  // JSON white space after the record: the file keeps its length and its blocks.
  text.append(size - text.size(), ' ');
  if (auto w = write_all(file.fd, text); !w) return w;
  if (::fsync(file.fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::string normalize_server_url(std::string_view input) {
  std::string_view s = text::trim_unicode(input);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::string(DEFAULT_SERVER_URL);
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "http://" + std::string(s);
}

namespace {

// A listed choice as it is (exact, no trimming); anything else the list's default.
template <std::size_t N>
std::string listed_or(const std::array<std::string_view, N>& choices, std::string_view fallback,
                      std::string_view text) {
  return std::string(std::ranges::find(choices, text) != choices.end() ? text : fallback);
}

}  // namespace

std::string normalize_theme(std::string_view text) {
  return listed_or(page_options::kThemes, page_options::kDefaultTheme, text);
}

std::string normalize_sound_choice(std::string_view text) {
  return listed_or(page_options::kSoundChoices, page_options::kDefaultSoundChoice, text);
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
