#include "desktop/picture_check.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/text/ascii.h"

namespace velmora::desktop {

namespace {

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

using SizeRead = std::expected<Size, std::string>;

constexpr const char* kCut = "the picture's header is cut short or malformed";
constexpr const char* kNoSize = "the picture gives no size";

std::uint32_t byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return byte_at(b, at) << 8 | byte_at(b, at + 1);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}
std::uint64_t be64(std::string_view b, std::size_t at) {
  return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8;
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | byte_at(b, at + 2) << 16;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

SizeRead sized(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string(kNoSize));
  return Size{width, height};
}

// IHDR, the first chunk, holds the size.
SizeRead png_size(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::unexpected(std::string(kCut));
  return sized(be32(b, 16), be32(b, 20));
}

bool is_frame_header(std::uint32_t marker) {
  // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first frame header (SOFn) holds the size; segments before it are skipped by their length.
SizeRead jpeg_size(std::string_view b) {
  std::size_t p = 2;
  while (true) {
    if (p >= b.size() || byte_at(b, p) != 0xFF) return std::unexpected(std::string(kCut));
    while (p < b.size() && byte_at(b, p) == 0xFF) ++p;  // fill bytes
    if (p >= b.size()) return std::unexpected(std::string(kCut));
    const std::uint32_t marker = byte_at(b, p++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    // The end of the image, or its data, before any frame header.
    if (marker == 0xD9 || marker == 0xDA) return std::unexpected(std::string(kNoSize));
    if (p + 2 > b.size()) return std::unexpected(std::string(kCut));
    const std::uint32_t length = be16(b, p);
    if (length < 2) return std::unexpected(std::string(kCut));
    if (is_frame_header(marker)) {
      if (length < 7 || p + 7 > b.size()) return std::unexpected(std::string(kCut));
      return sized(be16(b, p + 5), be16(b, p + 3));
    }
    p += length;
  }
}

// Skips a run of GIF data sub-blocks (a length byte, that many bytes, until a zero length).
void skip_sub_blocks(std::string_view b, std::size_t& p) {
  while (p < b.size()) {
    const std::uint32_t length = byte_at(b, p++);
    if (length == 0) return;
    p += length;
  }
}

// The logical screen, and every frame's rectangle: a decoder makes room for a frame that reaches
// past the screen.
SizeRead gif_size(std::string_view b) {
  if (b.size() < 13) return std::unexpected(std::string(kCut));
  Size size{le16(b, 6), le16(b, 8)};
  std::size_t p = 13;
  const std::uint32_t flags = byte_at(b, 10);
  if ((flags & 0x80) != 0) p += std::size_t{3} << ((flags & 7) + 1);  // global colour table
  while (p < b.size()) {
    const std::uint32_t block = byte_at(b, p++);
    if (block == 0x21) {  // an extension: its label, then sub-blocks
      ++p;
      skip_sub_blocks(b, p);
    } else if (block == 0x2C) {  // a frame
      if (p + 9 > b.size()) break;
      size.width = std::max<std::uint64_t>(size.width, le16(b, p) + le16(b, p + 4));
      size.height = std::max<std::uint64_t>(size.height, le16(b, p + 2) + le16(b, p + 6));
      const std::uint32_t frame_flags = byte_at(b, p + 8);
      p += 9;
      if ((frame_flags & 0x80) != 0) p += std::size_t{3} << ((frame_flags & 7) + 1);
      ++p;  // the LZW code size
      skip_sub_blocks(b, p);
    } else {
      break;  // the trailer, or whatever a decoder stops at
    }
  }
  return sized(size.width, size.height);
}

// The first chunk: lossy (VP8), lossless (VP8L) or extended with the canvas size (VP8X).
SizeRead webp_size(std::string_view b) {
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 " && b.size() >= 30 && b.substr(23, 3) == "\x9d\x01\x2a") {
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L" && b.size() >= 25 && byte_at(b, 20) == 0x2F) {
    const std::uint32_t bits = le32(b, 21);
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X" && b.size() >= 30) {
    return sized(std::uint64_t{le24(b, 24)} + 1, std::uint64_t{le24(b, 27)} + 1);
  }
  return std::unexpected(std::string(kCut));
}

// One ISO media box inside [begin, end): its type and where its content lies.
struct Box {
  std::string_view type;
  std::size_t content = 0;
  std::size_t end = 0;
};

std::optional<Box> box_at(std::string_view b, std::size_t p, std::size_t end) {
  if (p + 8 > end) return std::nullopt;
  std::uint64_t size = be32(b, p);
  std::size_t header = 8;
  if (size == 1) {
    if (p + 16 > end) return std::nullopt;
    size = be64(b, p + 8);
    header = 16;
  } else if (size == 0) {
    size = end - p;  // to the end of what holds it
  }
  if (size < header || size > end - p) return std::nullopt;
  return Box{b.substr(p + 4, 4), p + header, p + static_cast<std::size_t>(size)};
}

// The boxes directly inside [begin, end); none when one of them runs past the end.
std::optional<std::vector<Box>> boxes_in(std::string_view b, std::size_t begin, std::size_t end) {
  std::vector<Box> boxes;
  for (std::size_t p = begin; p < end;) {
    auto box = box_at(b, p, end);
    if (!box) return std::nullopt;
    boxes.push_back(*box);
    p = box->end;
  }
  return boxes;
}

const Box* find_box(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// An AVIF file is ISO media with an "avif" or "avis" brand; the item properties (meta, iprp,
// ipco) hold an image spatial extent (ispe) for every image, the whole grid and its tiles alike.
// The largest of each side is taken.
bool has_avif_brand(std::string_view b) {
  auto ftyp = box_at(b, 0, b.size());
  if (!ftyp || ftyp->type != "ftyp" || ftyp->end - ftyp->content < 8) return false;
  for (std::size_t p = ftyp->content; p + 4 <= ftyp->end; p += 4) {
    if (p == ftyp->content + 4) continue;  // the minor version
    const std::string_view brand = b.substr(p, 4);
    if (brand == "avif" || brand == "avis") return true;
  }
  return false;
}

SizeRead avif_size(std::string_view b) {
  const auto top = boxes_in(b, 0, b.size());
  if (!top) return std::unexpected(std::string(kCut));
  const Box* meta = find_box(*top, "meta");
  if (meta == nullptr || meta->end - meta->content < 4) {
    return std::unexpected(std::string(kNoSize));
  }
  const auto in_meta = boxes_in(b, meta->content + 4, meta->end);  // after version and flags
  const Box* iprp = in_meta ? find_box(*in_meta, "iprp") : nullptr;
  const auto in_iprp = iprp ? boxes_in(b, iprp->content, iprp->end) : std::nullopt;
  const Box* ipco = in_iprp ? find_box(*in_iprp, "ipco") : nullptr;
  const auto properties = ipco ? boxes_in(b, ipco->content, ipco->end) : std::nullopt;
  if (!properties) return std::unexpected(std::string(kNoSize));
  Size size;
  for (const Box& box : *properties) {
    if (box.type != "ispe") continue;
    if (box.end - box.content < 12) return std::unexpected(std::string(kCut));
    size.width = std::max<std::uint64_t>(size.width, be32(b, box.content + 4));
    size.height = std::max<std::uint64_t>(size.height, be32(b, box.content + 8));
  }
  return sized(size.width, size.height);
}

std::uint64_t le32_size(std::string_view b, std::size_t at) {
  // A signed 32-bit side: negative heights are drawn top down, a negative side is as large.
  const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(b, at)));
  return static_cast<std::uint64_t>(value < 0 ? -value : value);
}

// The file header, then the bitmap header: its own size tells its kind (the old 12-byte core
// header has 16-bit sides).
SizeRead bmp_size(std::string_view b) {
  if (b.size() < 18) return std::unexpected(std::string(kCut));
  const std::uint32_t header = le32(b, 14);
  if (header == 12) {
    if (b.size() < 26) return std::unexpected(std::string(kCut));
    return sized(le16(b, 18), le16(b, 20));
  }
  if (header < 16 || b.size() < 26) return std::unexpected(std::string(kCut));
  return sized(le32_size(b, 18), le32_size(b, 22));
}

// A directory of images, each a PNG or a bitmap without its file header (whose height counts
// its mask too). The directory's own sizes stop at 256; the images' headers say what decodes, so
// every image is measured and the largest side of each kind taken.
SizeRead ico_size(std::string_view b) {
  if (b.size() < 6) return std::unexpected(std::string(kCut));
  const std::size_t count = le16(b, 4);
  if (count == 0) return std::unexpected(std::string(kNoSize));
  if (6 + count * 16 > b.size()) return std::unexpected(std::string(kCut));
  Size size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + i * 16;
    const std::size_t length = le32(b, entry + 8);
    const std::size_t offset = le32(b, entry + 12);
    if (offset > b.size() || length > b.size() - offset) return std::unexpected(std::string(kCut));
    const std::string_view image = b.substr(offset, length);
    Size one;
    if (image.starts_with("\x89PNG\r\n\x1a\n")) {
      const auto png = png_size(image);
      if (!png) return png;
      one = *png;
    } else {
      if (image.size() < 12) return std::unexpected(std::string(kCut));
      one = Size{le32_size(image, 4), le32_size(image, 8) / 2};
    }
    const std::uint32_t listed_width = byte_at(b, entry);
    const std::uint32_t listed_height = byte_at(b, entry + 1);
    size.width =
        std::max({size.width, one.width, std::uint64_t{listed_width ? listed_width : 256}});
    size.height =
        std::max({size.height, one.height, std::uint64_t{listed_height ? listed_height : 256}});
  }
  return sized(size.width, size.height);
}

// The type without parameters, in lower case.
std::string media_type(std::string_view declared) {
  declared = declared.substr(0, declared.find(';'));
  std::string out;
  for (const char c : declared) {
    if (c == ' ' || c == '\t') continue;
    out += text::ascii_lower(c);
  }
  return out;
}

struct Known {
  PictureFormat format;
  std::string_view mime;
  SizeRead size;
};

std::optional<Known> known_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n"))
    return Known{PictureFormat::kPng, "image/png", png_size(b)};
  if (b.starts_with("\xFF\xD8\xFF")) {
    return Known{PictureFormat::kJpeg, "image/jpeg", jpeg_size(b)};
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    return Known{PictureFormat::kGif, "image/gif", gif_size(b)};
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    return Known{PictureFormat::kWebp, "image/webp", webp_size(b)};
  }
  if (has_avif_brand(b)) return Known{PictureFormat::kAvif, "image/avif", avif_size(b)};
  if (b.starts_with("BM")) return Known{PictureFormat::kBmp, "image/bmp", bmp_size(b)};
  if (b.starts_with(std::string_view("\0\0\1\0", 4)) ||
      b.starts_with(std::string_view("\0\0\2\0", 4))) {
    return Known{PictureFormat::kIco, "image/x-icon", ico_size(b)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<PictureInfo, std::string> check_picture(std::string_view bytes,
                                                      std::string_view declared_type,
                                                      const PictureLimits& limits) {
  if (bytes.size() > limits.max_bytes) {
    return std::unexpected("the picture has " + std::to_string(bytes.size()) +
                           " bytes, more than " + std::to_string(limits.max_bytes));
  }
  if (auto known = known_format(bytes)) {
    if (!known->size) return std::unexpected(std::move(known->size.error()));
    const Size size = *known->size;
    if (size.width * size.height > limits.max_pixels) {
      return std::unexpected("the picture declares " + std::to_string(size.width) + " x " +
                             std::to_string(size.height) + " pixels, more than " +
                             std::to_string(limits.max_pixels));
    }
    return PictureInfo{known->format, known->mime, size.width, size.height};
  }
  if (media_type(declared_type) == "image/svg+xml") {
    return PictureInfo{PictureFormat::kSvg, "image/svg+xml", 0, 0};
  }
  return std::unexpected(std::string("not a picture of a known format"));
}

}  // namespace velmora::desktop
