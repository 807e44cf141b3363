#pragma once

// SVG message pictures reach the web view only as a still raster. The SVG is drawn by
// velmora-svg-raster (svg_raster/main.cc), a process of its own bounded in memory and processor
// time and ended by the clock here, so nested entities, rasters held inside, filters, huge
// element counts or animation cost that process, never the web view or the program. The answer
// is a small SVG of the picture's own size holding nothing but that raster, so that the page
// lays the picture out as it would the original. Free of GTK and WebKit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {
class AbortState;
}

namespace velmora::desktop {

struct SvgRaster {
  // The drawing program (find_svg_raster_program); none: SVG pictures are not shown.
  std::optional<std::filesystem::path> program;
  // The widest the picture is shown, in CSS pixels, and device pixels per CSS pixel.
  double box_width = 680;
  double scale = 1;
  // The most pixels the raster may have.
  std::uint64_t max_pixels = 4'000'000;
  // How long the drawing may take, start to end.
  std::chrono::milliseconds time_limit{5'000};
};

// The SVG `svg` drawn as `raster` says: the small SVG that holds the raster, or why it is not
// shown. Waits for the drawing program; an abort ends it at once.
std::expected<std::string, std::string> draw_svg(std::string_view svg, const SvgRaster& raster,
                                                 const AbortState* abort = nullptr);

// A still picture larger than it is shown (`format`: png, jpeg, gif, bmp or ico) decoded by the
// same bounded program and scaled down to the width `raster` says: the small SVG of the
// picture's own size that holds the smaller raster (an animation shows its first frame), or why
// it is not shown.
std::expected<std::string, std::string> scale_picture(std::string_view bytes,
                                                      std::string_view format,
                                                      const SvgRaster& raster,
                                                      const AbortState* abort = nullptr);

}  // namespace velmora::desktop
