#pragma once

// Where the program's companions are found: the web process extension
// (web_extension/release_memory.cc) and the SVG drawing program (svg_raster/main.cc).

#include <filesystem>
#include <optional>

namespace velmora::desktop {

// The folder of the web process extension for the program at `program`: web-extensions beside
// it in the build tree, lib/velmora/web-extensions in an install tree (bin/velmora). None when
// neither exists.
std::optional<std::filesystem::path> find_web_extensions_dir(const std::filesystem::path& program);

// The SVG drawing program velmora-svg-raster for the program at `program`, found in the same two
// places. None when neither holds it.
std::optional<std::filesystem::path> find_svg_raster_program(const std::filesystem::path& program);

}  // namespace velmora::desktop
