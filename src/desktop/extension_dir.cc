#include "desktop/extension_dir.h"

#include <system_error>

namespace velmora::desktop {

std::optional<std::filesystem::path> find_web_extensions_dir(const std::filesystem::path& program) {
  const std::filesystem::path dir = program.parent_path();
  for (const std::filesystem::path& candidate :
       {dir / "web-extensions", dir.parent_path() / "lib" / "velmora" / "web-extensions"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
