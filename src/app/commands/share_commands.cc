#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/commands/commands.h"
#include "app/paths.h"
#include "core/settings/settings.h"
#include "core/text/utf8.h"

namespace velmora {

namespace {

constexpr const char* kDefaultPosterName = "分享海报.png";

// Characters that cannot stand in a file name on any desktop the posters travel to become "_",
// and so do control characters; a blank name, "." or ".." gives the default name. The result
// never names anything outside the poster folder.
std::string clean_poster_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': out.push_back('_'); break;
      default: out.push_back(u < 0x20 || u == 0x7F ? '_' : c);
    }
  }
  const std::string_view trimmed = text::trim_unicode(out);
  if (trimmed.empty() || out == "." || out == "..") return kDefaultPosterName;
  return out;
}

CommandResult save_share_image(CommandContext& ctx) {
  VELMORA_ARG(bytes, ctx.args.bytes("bytes"));
  VELMORA_ARG(filename, ctx.args.string("filename"));

  std::filesystem::path base;
  if (auto pictures = pictures_dir()) {
    base = *pictures;
  } else if (auto home = home_dir()) {
    base = *home;
  } else {
    return std::unexpected(std::string("unknown path"));
  }
  const std::filesystem::path folder = base / "Quillpost";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  const std::filesystem::path target = folder / clean_poster_name(filename);
  // An existing symlink at the target is refused rather than followed or replaced.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(os_error_text(ELOOP));
  }
  // A new file renamed into place: a hard link at the target (to a file elsewhere) is replaced,
  // never written through.
  std::string temp = (folder / ".poster-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const auto fail = [&temp](std::string why) -> CommandResult {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  // mkostemp makes the file 0600; a poster is a picture to share, as any new file would be.
  if (::fchmod(fd, 0644) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return json_string(text::to_valid_utf8(target.string()));
}

}  // namespace

void register_share_commands(std::vector<CommandSpec>& t) {
  // A local task: reading a poster's bytes argument and writing the file take far longer than a
  // frame, so they must not run on the UI thread.
  t.push_back({"save_share_image", CommandKind::kLocalTask, save_share_image});
}

}  // namespace velmora
