#include "desktop/extension_dir.h"

#include <system_error>

namespace velmora::desktop {

namespace {

// `name` beside the program in the build tree, else under lib/velmora in an install tree, when
// it is a folder (or else a file) there.
std::optional<std::filesystem::path> find_companion(const std::filesystem::path& program,
                                                    const char* name, bool folder) {
  const std::filesystem::path dir = program.parent_path();
  for (const std::filesystem::path& candidate :
       {dir / name, dir.parent_path() / "lib" / "velmora" / name}) {
    std::error_code ec;
    const bool found = folder ? std::filesystem::is_directory(candidate, ec)
                              : std::filesystem::is_regular_file(candidate, ec);
    if (found) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_web_extensions_dir(const std::filesystem::path& program) {
  return find_companion(program, "web-extensions", true);
}

std::optional<std::filesystem::path> find_svg_raster_program(const std::filesystem::path& program) {
  return find_companion(program, "velmora-svg-raster", false);
}

}  // namespace velmora::desktop
