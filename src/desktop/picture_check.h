#pragma once

// What a picture file says of itself, read from its header before anything decodes it. A few
// kilobytes of PNG can declare 16000 x 16000 pixels, a gigabyte once decoded: message pictures
// are measured here and refused over the limits instead.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct PictureLimits {
  // A file larger than any picture a message needs.
  std::uint64_t max_bytes = std::uint64_t{16} << 20;
  // More than a large screen shows (8K is 33 megapixels); decoded, 160 MB.
  std::uint64_t max_pixels = 40'000'000;
};

enum class PictureFormat { kPng, kJpeg, kGif, kWebp, kAvif, kBmp, kIco, kSvg };

struct PictureInfo {
  PictureFormat format = PictureFormat::kPng;
  std::string_view mime;  // what the picture is served as
  // The largest area any frame, tile or icon covers; 0 x 0 for SVG, which has no pixels of its
  // own (it is drawn into a bounded raster, svg_picture.h).
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Reads the format and size of `bytes`, the whole file. PNG, JPEG, GIF, WebP, AVIF, BMP and ICO
// are known by their first bytes, whatever `declared_type` says; SVG only by a declared type of
// image/svg+xml, as browsers take it. Answers why the file is refused otherwise: an unknown
// format, a header cut short or without a size, or a file or a size over `limits`.
std::expected<PictureInfo, std::string> check_picture(std::string_view bytes,
                                                      std::string_view declared_type,
                                                      const PictureLimits& limits);

}  // namespace velmora::desktop
