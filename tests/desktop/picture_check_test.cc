/*
 * Builds small headers of PNG, JPEG, GIF, WebP, AVIF, BMP and ICO files byte by byte and checks
 * the sides check_picture reads from them, the type it names and what it refuses. Each helper
 * returns a string that the next one wraps, so every box, chunk and segment length is computed
 * from the content it holds. The cases show that raster types are taken from the bytes whatever
 * the server declared, while SVG passes only under a declared SVG type. Files cut short, files of
 * no pixels and files over the byte or pixel limits are refused.
 */
#include "desktop/picture_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::desktop {
namespace {

// Headers as the formats write them; nothing after them is read.

std::string be(std::uint64_t value, int bytes) {
  // Big-endian, most significant byte first: be(13, 4) gives 00 00 00 0D, and bits above 8 × bytes
  // are dropped.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Little-endian, least significant byte first: le(300, 2) gives 2C 01.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The signature, then an IHDR chunk of length 13 holding width, height, bit depth 8, colour type 2
// and three zero method bytes, then four zero bytes in the CRC's place.
std::string png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(width, 4) + be(height, 4) +
         std::string("\x08\x02\0\0\0", 5) + be(0, 4);
}

// The 16-bit length counts its own two bytes, so 14 bytes of content get a length of 16.
std::string segment(std::uint8_t marker, const std::string& content) {
  return std::string("\xFF") + static_cast<char>(marker) + be(content.size() + 2, 2) + content;
}

// A JFIF header, tables, then the frame header `frame` (SOF0 baseline, SOF2 progressive, ...).
std::string jpeg(std::uint16_t width, std::uint16_t height, std::uint8_t frame = 0xC0) {
  // The frame header holds precision 8, the height before the width, and one component; FF DA
  // opens the scan with nothing after it. A height of 0 is the "size comes later" case, which is
  // refused.
  return std::string("\xFF\xD8") + segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)) +
         segment(0xDB, std::string(65, '\1')) + segment(0xC4, std::string(29, '\0')) +
         segment(frame, std::string("\x08") + be(height, 2) + be(width, 2) + "\x01\x01\x11\0") +
         std::string("\xFF\xDA", 2);
}

// A logical screen, then one frame: left, top, width, height (the whole screen by default).
std::string gif(std::uint16_t width, std::uint16_t height,
                std::optional<std::array<std::uint16_t, 4>> frame = std::nullopt) {
  // Flags 0x80 announce a global colour table whose size field is 0, meaning two entries of three
  // bytes each, hence the six zero bytes.
  std::string out = "GIF89a" + le(width, 2) + le(height, 2) + std::string("\x80\0\0", 3) +
                    std::string(6, '\0');             // a global colour table of two entries
  out += std::string("\x21\xF9\x04\x01\0\0\0\0", 8);  // graphic control extension
  // 0x2C opens the image descriptor; its four sides follow as 16-bit little-endian values.
  out += '\x2C';
  for (const std::uint16_t v : frame.value_or(std::array<std::uint16_t, 4>{0, 0, width, height})) {
    out += le(v, 2);
  }
  out += std::string("\0\x02\x02\x4C\x01\0\x3B", 7);  // flags, code size, data, trailer
  return out;
}

// The RIFF size counts "WEBP" (4 bytes), the chunk header (8) and the chunk's data.
std::string webp(const std::string& chunk, const std::string& data) {
  return "RIFF" + le(4 + 8 + data.size(), 4) + "WEBP" + chunk + le(data.size(), 4) + data;
}
std::string webp_lossy(std::uint16_t width, std::uint16_t height) {
  // A key-frame tag of three bytes and the start code 9D 01 2A, then the width and the height.
  return webp("VP8 ", std::string("\x30\x01\0\x9d\x01\x2a", 6) + le(width, 2) + le(height, 2));
}
std::string webp_lossless(std::uint32_t width, std::uint32_t height) {
  // After the 0x2F signature, width − 1 takes the low 14 bits and height − 1 the next 14: for 1024
  // × 768 that is 1023 | 767 << 14 (the shift binds before the |).
  return webp("VP8L", "\x2F" + le((width - 1) | (height - 1) << 14, 4) + std::string(1, '\0'));
}
std::string webp_extended(std::uint32_t width, std::uint32_t height) {
  // Four bytes of flags and reserved space, then the canvas width − 1 and height − 1 in 24 bits
  // each, so 20000 is written as 19999.
  return webp("VP8X", std::string(4, '\0') + le(width - 1, 3) + le(height - 1, 3));
}

// A 32-bit size that counts the box's own 8-byte header, then the four-letter type.
std::string box(const std::string& type, const std::string& content) {
  return be(content.size() + 8, 4) + type + content;
}
std::string avif(std::uint32_t width, std::uint32_t height) {
  // The ispe content and the meta box each begin with four zero bytes of version and flags.
  const std::string ispe = box("ispe", std::string(4, '\0') + be(width, 4) + be(height, 4));
  return box("ftyp", "avif" + be(0, 4) + "mif1avif") +
         box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) +
                         box("iprp", box("ipco", ispe))) +
         box("mdat", "....");
}

// A version byte and three flag bytes ahead of the content.
std::string full_box(const std::string& type, std::uint8_t version, const std::string& content) {
  return box(type, static_cast<char>(version) + std::string(3, '\0') + content);
}
std::string ispe(std::uint32_t width, std::uint32_t height) {
  return full_box("ispe", 0, be(width, 4) + be(height, 4));
}
// A grid's payload: one row of two tiles and the output size, 16 or 32 bits a side.
std::string grid_payload(std::uint32_t width, std::uint32_t height, bool wide = false) {
  // The version byte is 0 and the flags byte is 1 when sides take 32 bits; rows − 1 = 0 and
  // columns − 1 = 1 give one row of two tiles.
  const int side = wide ? 4 : 2;
  return std::string("\0", 1) + static_cast<char>(wide ? 1 : 0) + std::string("\0\x01", 2) +
         be(width, side) + be(height, side);
}
// Item 1, a grid whose extent (ispe) says `listed`, whose payload lies in the item data box
// (idat) or, `in_mdat`, in the file after the meta box; none when `located` is false.
std::string avif_grid(std::uint32_t listed, const std::string& payload, bool in_mdat = false,
                      bool located = true) {
  const std::string ftyp = box("ftyp", "avif" + be(0, 4) + "mif1avif");
  // One entry: an infe of version 2 with item ID 1, protection index 0, type "grid" and an empty
  // name.
  const std::string iinf =
      full_box("iinf", 0, be(1, 2) + full_box("infe", 2, be(1, 2) + be(0, 2) + "grid" + '\0'));
  // Two extents, listed × listed and half as wide; the cases expect the payload's output size to
  // count rather than either of them.
  const std::string iprp = box("iprp",
                               box("ipco", ispe(listed, listed) + ispe(listed / 2, listed)));
  const auto meta_with = [&](std::uint32_t offset) {
    // Version 1 locations: offsets and lengths of 4 bytes, the construction method per item.
    const std::string iloc = full_box("iloc", 1,
                                      std::string("\x44\0", 2) + be(1, 2) + be(1, 2) +
                                          be(in_mdat ? 0 : 1, 2) + be(0, 2) + be(1, 2) +
                                          be(offset, 4) + be(payload.size(), 4));
    return full_box("meta", 0,
                    box("hdlr", std::string(24, '\0')) + iinf + iprp + (located ? iloc : "") +
                        (in_mdat ? "" : box("idat", payload)));
  };
  // In idat, offset 0 is the start of the idat's data.
  if (!in_mdat) return ftyp + meta_with(0) + box("mdat", "....");
  // The offset must point past ftyp, meta and the 8-byte mdat header, at the payload itself.
  // meta_with(0) is the same size as meta_with(at) because the offset always takes four bytes, so
  // the size can be measured first.
  const std::size_t at = ftyp.size() + meta_with(0).size() + 8;
  return ftyp + meta_with(static_cast<std::uint32_t>(at)) + box("mdat", payload);
}
// A sequence: an image item of `item` a side and one track whose header (version 0 or 1) gives
// `track` a side in 16.16 fixed point, with an AV1 sample entry of `entry` a side.
std::string avif_sequence(std::uint32_t item, std::uint32_t track, std::uint16_t entry,
                          std::uint8_t tkhd_version = 0, bool with_tkhd = true) {
  // Version 0 has five 4-byte fields before the sizes; version 1 widens creation, modification and
  // duration to 8 bytes, giving 32. With the 4 bytes of version and flags and the 52 reserved,
  // layer, volume and matrix bytes, the sizes start 76 or 88 bytes into the content.
  const std::string times = tkhd_version == 1 ? std::string(32, '\0') : std::string(20, '\0');
  // In 16.16 fixed point, 640 becomes 0x02800000.
  const std::string tkhd = full_box("tkhd", tkhd_version,
                                    times + std::string(52, '\0') +
                                        be(std::uint64_t{track} << 16, 4) +
                                        be(std::uint64_t{track} << 16, 4));
  // 24 bytes of sample-entry and reserved fields come before the 16-bit width and height; the 50
  // after them complete a visual sample entry.
  const std::string av01 =
      box("av01", std::string(24, '\0') + be(entry, 2) + be(entry, 2) + std::string(50, '\0'));
  const std::string stbl = box("stbl", full_box("stsd", 0, be(1, 4) + av01));
  const std::string trak = box("trak", (with_tkhd ? tkhd : "") + box("mdia", box("minf", stbl)));
  // Major brand avis with msf1, avif and avis as compatible brands; the meta holds only the still
  // item's extent.
  return box("ftyp", "avis" + be(0, 4) + "msf1avifavis") +
         full_box("meta", 0,
                  box("hdlr", std::string(24, '\0')) + box("iprp", box("ipco", ispe(item, item)))) +
         box("moov", trak) + box("mdat", "....");
}

// A bitmap with the 40-byte header (sides signed: a negative height is drawn top down), or with
// the old 12-byte one.
std::string bmp(std::int32_t width, std::int32_t height) {
  // A 14-byte file header whose pixel data starts at 54 = 14 + 40, then the 40-byte header. The
  // height is cast to unsigned so that a negative height keeps its two's-complement bits. One
  // plane, 24 bits, then six zero fields.
  return "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) +
         le(static_cast<std::uint32_t>(width), 4) + le(static_cast<std::uint32_t>(height), 4) +
         le(1, 2) + le(24, 2) + std::string(24, '\0');
}
std::string bmp_core(std::uint16_t width, std::uint16_t height) {
  // The 12-byte header has 16-bit sides, so the pixel data starts at 26 = 14 + 12.
  return "BM" + le(0, 4) + le(0, 4) + le(26, 4) + le(12, 4) + le(width, 2) + le(height, 2) +
         le(1, 2) + le(24, 2);
}

// An icon directory of one image: a bitmap (its height counting the mask) or a PNG, listed with
// the sides the directory gives (0 for 256).
std::string ico(std::uint8_t listed_width, std::uint8_t listed_height, const std::string& image) {
  // Reserved 0, type 1 and one entry holding the listed sides, colour count and reserved byte,
  // planes 1, 32 bits, the image's size and its offset 22 = 6 header bytes + 16 entry bytes.
  return std::string("\0\0\1\0", 4) + le(1, 2) + static_cast<char>(listed_width) +
         static_cast<char>(listed_height) + std::string(2, '\0') + le(1, 2) + le(32, 2) +
         le(image.size(), 4) + le(22, 4) + image;
}
std::string dib(std::uint32_t width, std::uint32_t height) {
  // The height is doubled because an icon's bitmap counts its mask: dib(32, 32) writes 64, and the
  // check is expected to report 32.
  return le(40, 4) + le(width, 4) + le(height * 2, 4) + le(1, 2) + le(32, 2) +
         std::string(24, '\0');
}

// Refused cases leave width and height at 0. The SVG case does too, so a 0 × 0 SVG is expected
// despite its width attribute.
struct Case {
  const char* name;
  std::string bytes;
  const char* declared;
  std::optional<std::string> mime;  // none: refused
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

TEST(CheckPicture, MeasuresEachFormatFromItsHeaderAndRefusesWhatIsOverTheLimits) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="640"/>)";
  // The defaults are expected to admit 8000 × 5000 = 40,000,000 pixels and to refuse 8000 × 5001 =
  // 40,008,000. The declared type matters only for SVG, where it is matched regardless of case and
  // of parameters such as charset.
  const Case cases[] = {
      {"PNG", png(640, 320), "image/png", "image/png", 640, 320},
      {"PNG at the pixel limit", png(8000, 5000), "", "image/png", 8000, 5000},
      {"PNG past it", png(8000, 5001), "image/png", std::nullopt},
      {"PNG of 16000 x 16000", png(16000, 16000), "image/png", std::nullopt},
      {"PNG sent as another type", png(20, 10), "text/html", "image/png", 20, 10},
      {"JPEG", jpeg(1920, 1080), "image/jpeg", "image/jpeg", 1920, 1080},
      {"progressive JPEG", jpeg(1920, 1080, 0xC2), "image/jpeg", "image/jpeg", 1920, 1080},
      {"JPEG of 65535 x 65535", jpeg(65535, 65535), "image/jpeg", std::nullopt},
      {"JPEG whose size comes later", jpeg(640, 0), "image/jpeg", std::nullopt},
      {"GIF", gif(300, 200), "image/gif", "image/gif", 300, 200},
      {"GIF whose frame reaches past its screen",
       gif(10, 10, std::array<std::uint16_t, 4>{100, 100, 9000, 9000}), "image/gif", std::nullopt},
      {"WebP, lossy", webp_lossy(800, 600), "image/webp", "image/webp", 800, 600},
      {"WebP, lossless", webp_lossless(1024, 768), "image/webp", "image/webp", 1024, 768},
      {"WebP, extended", webp_extended(1200, 900), "image/webp", "image/webp", 1200, 900},
      {"WebP of 20000 x 20000", webp_extended(20000, 20000), "image/webp", std::nullopt},
      {"AVIF", avif(1600, 900), "image/avif", "image/avif", 1600, 900},
      {"AVIF of 16000 x 16000", avif(16000, 16000), "image/avif", std::nullopt},
      {"BMP", bmp(800, 600), "image/bmp", "image/bmp", 800, 600},
      {"BMP drawn top down", bmp(800, -600), "", "image/bmp", 800, 600},
      {"BMP with the old header", bmp_core(320, 200), "", "image/bmp", 320, 200},
      {"BMP of 20000 x 20000", bmp(20000, 20000), "image/bmp", std::nullopt},
      {"BMP of 20000 x 20000 top down", bmp(20000, -20000), "image/bmp", std::nullopt},
      {"BMP cut before its size", bmp(800, 600).substr(0, 20), "image/bmp", std::nullopt},
      {"ICO of a bitmap", ico(32, 32, dib(32, 32)), "image/x-icon", "image/x-icon", 32, 32},
      {"ICO listing 256", ico(0, 0, dib(256, 256)), "", "image/x-icon", 256, 256},
      {"ICO holding a PNG", ico(48, 48, png(48, 48)), "", "image/x-icon", 48, 48},
      {"ICO listing 16 but holding a PNG of 16000 x 16000", ico(16, 16, png(16000, 16000)), "",
       std::nullopt},
      {"ICO listing 16 but holding a bitmap of 9000 x 9000", ico(16, 16, dib(9000, 9000)), "",
       std::nullopt},
      {"ICO whose image runs past the end", ico(32, 32, dib(32, 32)).substr(0, 40), "",
       std::nullopt},
      {"SVG as the server declares it", svg, "Image/SVG+XML; charset=utf-8", "image/svg+xml"},
      {"SVG declared as something else", svg, "text/plain", std::nullopt},
      {"a web page", "<!doctype html><p>hi", "image/png", std::nullopt},
      {"nothing", "", "image/png", std::nullopt},
      {"PNG cut before its size", png(640, 320).substr(0, 20), "image/png", std::nullopt},
      {"JPEG cut inside a segment", jpeg(640, 320).substr(0, 30), "image/jpeg", std::nullopt},
      {"GIF cut before its screen", gif(300, 200).substr(0, 9), "image/gif", std::nullopt},
      {"WebP cut in its first chunk", webp_lossy(800, 600).substr(0, 24), "", std::nullopt},
      {"AVIF whose box runs past the end", avif(640, 320).substr(0, 60), "", std::nullopt},
      // A grid is built at its payload's output size, whatever its extent says.
      {"AVIF grid built larger than its extent", avif_grid(1000, grid_payload(2000, 1000)), "",
       "image/avif", 2000, 1000},
      {"AVIF grid of 16384 x 16384 listed as 1024", avif_grid(1024, grid_payload(16384, 16384)), "",
       std::nullopt},
      {"AVIF grid with 32-bit sides, in the file's data",
       avif_grid(1024, grid_payload(70000, 600, true), true), "", std::nullopt},
      {"AVIF grid with 32-bit sides within the limits",
       avif_grid(64, grid_payload(3000, 2000, true), true), "", "image/avif", 3000, 2000},
      {"AVIF grid whose payload is nowhere", avif_grid(64, grid_payload(64, 64), false, false), "",
       std::nullopt},
      {"AVIF grid whose payload is cut short", avif_grid(64, grid_payload(64, 64).substr(0, 5)), "",
       std::nullopt},
      // A sequence is built at its track's size.
      {"AVIF sequence", avif_sequence(640, 640, 640), "", "image/avif", 640, 640},
      {"AVIF sequence whose track is 16384 a side", avif_sequence(64, 16384, 64), "", std::nullopt},
      {"AVIF sequence whose track header is of version 1", avif_sequence(64, 16384, 64, 1), "",
       std::nullopt},
      {"AVIF sequence whose sample entry is 9000 a side", avif_sequence(64, 64, 9000), "",
       std::nullopt},
      {"AVIF sequence whose track has no header", avif_sequence(64, 64, 64, 0, false), "",
       std::nullopt},
      {"PNG of no pixels", png(0, 320), "image/png", std::nullopt},
  };
  const PictureLimits limits;
  for (const Case& c : cases) {
    // A mismatch reports the type found or the reason for the refusal.
    const auto info = check_picture(c.bytes, c.declared, limits);
    ASSERT_EQ(info.has_value(), c.mime.has_value())
        << c.name << ": " << (info ? std::string(info->mime) : info.error());
    if (!info) continue;
    EXPECT_EQ(info->mime, *c.mime) << c.name;
    EXPECT_EQ(info->width, c.width) << c.name;
    EXPECT_EQ(info->height, c.height) << c.name;
  }
}

TEST(CheckPicture, RefusesAFileOverTheSizeLimitWhateverItHolds) {
  // The byte limit holds whatever the content is: exactly 1000 bytes pass, 1001 are refused, even
  // spaces declared as SVG.
  const PictureLimits limits{.max_bytes = 1000, .max_pixels = 40'000'000};
  const std::string small = png(10, 10);
  // The small PNG is padded with zeros to exactly 1000 bytes.
  EXPECT_TRUE(check_picture(small + std::string(1000 - small.size(), '\0'), "", limits));
  EXPECT_FALSE(check_picture(small + std::string(1001 - small.size(), '\0'), "", limits));
  EXPECT_FALSE(check_picture(std::string(1001, ' '), "image/svg+xml", limits));
}

}  // namespace
}  // namespace velmora::desktop
