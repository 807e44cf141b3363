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

// An AVIF file is ISO media with an "avif" or "avis" brand.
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

constexpr const char* kUnmeasured = "the picture's size cannot be measured";

// Reads big-endian fields of [at, end) in turn; a read past the end fails.
class FieldReader {
 public:
  FieldReader(std::string_view b, std::size_t at, std::size_t end) : b_(b), at_(at), end_(end) {}

  // A field of 0, 1, 2, 4 or 8 bytes.
  std::optional<std::uint64_t> read(std::size_t bytes) {
    if (bytes > 8 || end_ - at_ < bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | byte_at(b_, at_ + i);
    at_ += bytes;
    return value;
  }
  bool skip(std::size_t bytes) {
    if (end_ - at_ < bytes) return false;
    at_ += bytes;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view b_;
  std::size_t at_;
  std::size_t end_;
};

std::optional<std::vector<Box>> boxes_of(std::string_view b, const Box* box, std::size_t skip = 0) {
  if (box == nullptr || box->end - box->content < skip) return std::nullopt;
  return boxes_in(b, box->content + skip, box->end);
}

// The ids of the items whose type is `type` (iinf: item info entries of version 2 or 3; the
// older ones carry no type).
std::optional<std::vector<std::uint32_t>> items_of_type(std::string_view b, const Box& iinf,
                                                        std::string_view type) {
  FieldReader head(b, iinf.content, iinf.end);
  const auto version = head.read(1);
  if (!version || !head.skip(3) || !head.read(*version == 0 ? 2 : 4)) return std::nullopt;
  const auto entries = boxes_in(b, head.at(), iinf.end);
  if (!entries) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const Box& infe : *entries) {
    if (infe.type != "infe") continue;
    FieldReader entry(b, infe.content, infe.end);
    const auto entry_version = entry.read(1);
    if (!entry_version || !entry.skip(3)) return std::nullopt;
    if (*entry_version < 2) continue;
    const auto id = entry.read(*entry_version == 2 ? 2 : 4);
    if (!id || !entry.skip(2)) return std::nullopt;  // and the protection index
    if (entry.at() + 4 > infe.end) return std::nullopt;
    if (b.substr(entry.at(), 4) == type) ids.push_back(static_cast<std::uint32_t>(*id));
  }
  return ids;
}

// The first `want` bytes of item `id`'s data as the item locations (iloc) place them, in the
// file or in the item data box (idat); none when the data lies elsewhere or is shorter.
std::optional<std::string> item_data(std::string_view b, const Box& iloc, const Box* idat,
                                     std::uint32_t id, std::size_t want) {
  FieldReader r(b, iloc.content, iloc.end);
  const auto version = r.read(1);
  if (!version || *version > 2 || !r.skip(3)) return std::nullopt;  // and the flags
  const auto sizes = r.read(1);
  const auto more_sizes = r.read(1);
  if (!sizes || !more_sizes) return std::nullopt;
  const std::size_t offset_size = *sizes >> 4;
  const std::size_t length_size = *sizes & 15;
  const std::size_t base_offset_size = *more_sizes >> 4;
  const std::size_t index_size = *version == 0 ? 0 : (*more_sizes & 15);
  const auto count = r.read(*version < 2 ? 2 : 4);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto item = r.read(*version < 2 ? 2 : 4);
    const auto method = *version == 0 ? std::optional<std::uint64_t>(0) : r.read(2);
    const auto reference = r.read(2);
    const auto base = r.read(base_offset_size);
    const auto extents = r.read(2);
    if (!item || !method || !reference || !base || !extents) return std::nullopt;
    std::string data;
    for (std::uint64_t e = 0; e < *extents; ++e) {
      const auto index = r.read(index_size);
      const auto offset = r.read(offset_size);
      const auto length = r.read(length_size);
      if (!index || !offset || !length) return std::nullopt;
      if (*item != id || data.size() >= want) continue;
      // Offsets count from the file's start or from the item data box's content.
      const bool in_idat = (*method & 15) == 1;
      if (*reference != 0 || (*method & 15) > 1 || (in_idat && idat == nullptr)) {
        return std::nullopt;
      }
      const std::size_t origin = in_idat ? idat->content : 0;
      const std::size_t limit = in_idat ? idat->end : b.size();
      const std::uint64_t from = *base + *offset;
      if (from < *base || from > limit - origin) return std::nullopt;
      const std::size_t at = origin + static_cast<std::size_t>(from);
      std::size_t take = limit - at;  // a length of 0: to the end of where it lies
      if (*length != 0 && *length < take) take = static_cast<std::size_t>(*length);
      data.append(b.substr(at, std::min(take, want - data.size())));
    }
    if (*item == id) {
      if (data.size() < want) return std::nullopt;
      return data;
    }
  }
  return std::nullopt;
}

// A grid's payload: version, flags, rows and columns less one, then the output size, in 16 or
// (flag 1) 32 bits a side. The decoder builds the output size, whatever the grid's extent says.
std::optional<Size> grid_output(std::string_view b, const Box& iloc, const Box* idat,
                                std::uint32_t id) {
  const auto head = item_data(b, iloc, idat, id, 4);
  if (!head) return std::nullopt;
  const std::size_t side = (static_cast<unsigned char>((*head)[1]) & 1) != 0 ? 4 : 2;
  const auto payload = item_data(b, iloc, idat, id, 4 + 2 * side);
  if (!payload) return std::nullopt;
  FieldReader r(*payload, 4, payload->size());
  const auto width = r.read(side);
  const auto height = r.read(side);
  if (!width || !height) return std::nullopt;
  return Size{*width, *height};
}

void take_larger(Size& size, Size other) {
  size.width = std::max(size.width, other.width);
  size.height = std::max(size.height, other.height);
}

// The images' sizes in meta: every image spatial extent (ispe: the whole grid and its tiles
// alike) and every grid's output size. A grid whose payload cannot be read is refused.
std::expected<void, std::string> measure_items(std::string_view b, const Box& meta, Size& size) {
  const auto in_meta = boxes_of(b, &meta, 4);  // after version and flags
  if (!in_meta) return std::unexpected(std::string(kCut));
  const Box* iprp = find_box(*in_meta, "iprp");
  const auto in_iprp = boxes_of(b, iprp);
  const auto properties = in_iprp ? boxes_of(b, find_box(*in_iprp, "ipco")) : std::nullopt;
  if (properties) {
    for (const Box& box : *properties) {
      if (box.type != "ispe") continue;
      if (box.end - box.content < 12) return std::unexpected(std::string(kCut));
      take_larger(size, Size{be32(b, box.content + 4), be32(b, box.content + 8)});
    }
  }
  const Box* iinf = find_box(*in_meta, "iinf");
  if (iinf == nullptr) return {};
  const auto grids = items_of_type(b, *iinf, "grid");
  if (!grids) return std::unexpected(std::string(kCut));
  const Box* iloc = find_box(*in_meta, "iloc");
  for (const std::uint32_t id : *grids) {
    const auto output = iloc ? grid_output(b, *iloc, find_box(*in_meta, "idat"), id) : std::nullopt;
    if (!output) return std::unexpected(std::string(kUnmeasured));
    take_larger(size, *output);
  }
  return {};
}

// The size of every track of a sequence: the track header's (16.16 fixed point, rounded up) and
// its sample entries' (16 bits a side). A track without a header is refused.
std::expected<void, std::string> measure_tracks(std::string_view b, const Box& moov, Size& size) {
  const auto tracks = boxes_of(b, &moov);
  if (!tracks) return std::unexpected(std::string(kCut));
  for (const Box& trak : *tracks) {
    if (trak.type != "trak") continue;
    const auto in_trak = boxes_of(b, &trak);
    const Box* tkhd = in_trak ? find_box(*in_trak, "tkhd") : nullptr;
    if (tkhd == nullptr || tkhd->end == tkhd->content) {
      return std::unexpected(std::string(kUnmeasured));
    }
    // Version 1 has 64-bit times and duration: 12 bytes more before the sizes.
    const std::size_t sizes_at = tkhd->content + (byte_at(b, tkhd->content) == 1 ? 88 : 76);
    if (sizes_at + 8 > tkhd->end) return std::unexpected(std::string(kCut));
    constexpr std::uint64_t kOne = 0x10000;
    take_larger(size, Size{(be32(b, sizes_at) + kOne - 1) / kOne,
                           (be32(b, sizes_at + 4) + kOne - 1) / kOne});
    const auto in_mdia = boxes_of(b, find_box(*in_trak, "mdia"));
    const auto in_minf = in_mdia ? boxes_of(b, find_box(*in_mdia, "minf")) : std::nullopt;
    const auto in_stbl = in_minf ? boxes_of(b, find_box(*in_minf, "stbl")) : std::nullopt;
    const auto entries = in_stbl ? boxes_of(b, find_box(*in_stbl, "stsd"), 8) : std::nullopt;
    if (!entries) return std::unexpected(std::string(kUnmeasured));
    for (const Box& entry : *entries) {
      // A visual sample entry: 24 bytes of reserved and predefined fields, then the sides.
      if (entry.end - entry.content < 28) continue;
      take_larger(size, Size{be16(b, entry.content + 24), be16(b, entry.content + 26)});
    }
  }
  return {};
}

// What the decoder builds: the largest of each side among the items' extents, the grids' output
// sizes and the tracks' sizes (a sequence is decoded from its track, not its items).
SizeRead avif_size(std::string_view b) {
  const auto top = boxes_in(b, 0, b.size());
  if (!top) return std::unexpected(std::string(kCut));
  const Box* meta = find_box(*top, "meta");
  const Box* moov = find_box(*top, "moov");
  if (meta == nullptr && moov == nullptr) return std::unexpected(std::string(kNoSize));
  Size size;
  if (meta != nullptr) {
    if (auto measured = measure_items(b, *meta, size); !measured) {
      return std::unexpected(std::move(measured.error()));
    }
  }
  if (moov != nullptr) {
    if (auto measured = measure_tracks(b, *moov, size); !measured) {
      return std::unexpected(std::move(measured.error()));
    }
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
