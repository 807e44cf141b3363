// The AVIF measure against the decoder the web engine links (libavif): for small pictures the
// encoder makes (one image, a grid, a sequence) and copies of them whose sizes were rewritten,
// the check never reports less than the decoder builds.

#include <avif/avif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/picture_check.h"

namespace velmora::desktop {
namespace {

struct Sides {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

avifImage* plain_image(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  avifImage* image = avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV420);
  avifImageAllocatePlanes(image, AVIF_PLANES_YUV);
  for (int plane = 0; plane < 3; ++plane) {
    const std::uint32_t rows = plane == 0 ? height : (height + 1) / 2;
    std::memset(image->yuvPlanes[plane], plane == 0 ? shade : 128,
                static_cast<std::size_t>(image->yuvRowBytes[plane]) * rows);
  }
  return image;
}

// The file the encoder writes for `add`, which adds images to it.
std::string encoded(const std::function<avifResult(avifEncoder*)>& add) {
  avifEncoder* encoder = avifEncoderCreate();
  encoder->speed = AVIF_SPEED_FASTEST;
  avifRWData output = AVIF_DATA_EMPTY;
  std::string bytes;
  if (add(encoder) == AVIF_RESULT_OK && avifEncoderFinish(encoder, &output) == AVIF_RESULT_OK) {
    bytes.assign(reinterpret_cast<const char*>(output.data), output.size);
  }
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  return bytes;
}

std::string single(std::uint32_t width, std::uint32_t height) {
  return encoded([&](avifEncoder* encoder) {
    avifImage* image = plain_image(width, height, 90);
    const avifResult result = avifEncoderAddImage(encoder, image, 1, AVIF_ADD_IMAGE_FLAG_SINGLE);
    avifImageDestroy(image);
    return result;
  });
}

// Two tiles of `tile` a side in a row.
std::string grid(std::uint32_t tile) {
  return encoded([&](avifEncoder* encoder) {
    avifImage* tiles[] = {plain_image(tile, tile, 60), plain_image(tile, tile, 200)};
    const avifResult result = avifEncoderAddImageGrid(encoder, 2, 1, tiles,
                                                      AVIF_ADD_IMAGE_FLAG_SINGLE);
    for (avifImage* image : tiles) avifImageDestroy(image);
    return result;
  });
}

std::string sequence(std::uint32_t width, std::uint32_t height) {
  return encoded([&](avifEncoder* encoder) {
    avifResult result = AVIF_RESULT_OK;
    for (const int shade : {40, 220, 120}) {
      avifImage* image = plain_image(width, height, static_cast<std::uint8_t>(shade));
      if (result == AVIF_RESULT_OK) {
        result = avifEncoderAddImage(encoder, image, 1, AVIF_ADD_IMAGE_FLAG_NONE);
      }
      avifImageDestroy(image);
    }
    return result;
  });
}

// The largest picture the decoder builds of `bytes`, frame by frame; none when it refuses it.
std::optional<Sides> decoded(const std::string& bytes) {
  avifDecoder* decoder = avifDecoderCreate();
  std::optional<Sides> built;
  if (avifDecoderSetIOMemory(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size()) == AVIF_RESULT_OK &&
      avifDecoderParse(decoder) == AVIF_RESULT_OK) {
    while (avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
      Sides sides = built.value_or(Sides{});
      sides.width = std::max(sides.width, decoder->image->width);
      sides.height = std::max(sides.height, decoder->image->height);
      built = sides;
    }
  }
  avifDecoderDestroy(decoder);
  return built;
}

void put_be(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) {
    bytes[at + static_cast<std::size_t>(size - 1 - i)] =
        static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Where each box of `type` starts its content, in the order they come (found by their type's
// bytes: the encoder's small files hold no such bytes in their data).
std::vector<std::size_t> contents_of(const std::string& bytes, std::string_view type) {
  std::vector<std::size_t> at;
  for (std::size_t p = bytes.find(type); p != std::string::npos; p = bytes.find(type, p + 1)) {
    at.push_back(p + 4);
  }
  return at;
}

// Rewrites: every image extent (ispe), every track header's size (16.16), every AV1 sample
// entry's size, and the grid's output size (the encoder's grid payload of two tiles in a row,
// 16 bits a side).
std::string with_extents(std::string bytes, Sides sides) {
  for (const std::size_t at : contents_of(bytes, "ispe")) {
    put_be(bytes, at + 4, sides.width, 4);
    put_be(bytes, at + 8, sides.height, 4);
  }
  return bytes;
}
std::string with_track(std::string bytes, Sides sides) {
  for (const std::size_t at : contents_of(bytes, "tkhd")) {
    const std::size_t sizes = at + (bytes[at] == 1 ? 88 : 76);
    put_be(bytes, sizes, std::uint64_t{sides.width} << 16, 4);
    put_be(bytes, sizes + 4, std::uint64_t{sides.height} << 16, 4);
  }
  return bytes;
}
std::string with_sample_entry(std::string bytes, Sides sides) {
  for (const std::size_t at : contents_of(bytes, "av01")) {
    put_be(bytes, at + 24, sides.width, 2);
    put_be(bytes, at + 26, sides.height, 2);
  }
  return bytes;
}
std::string with_grid_output(std::string bytes, std::uint32_t tile, Sides sides) {
  std::string payload(4, '\0');
  payload[3] = 1;
  payload += {static_cast<char>((tile * 2) >> 8), static_cast<char>((tile * 2) & 0xFF),
              static_cast<char>(tile >> 8), static_cast<char>(tile & 0xFF)};
  const std::size_t at = bytes.find(payload);
  if (at == std::string::npos) return {};
  put_be(bytes, at + 4, sides.width, 2);
  put_be(bytes, at + 6, sides.height, 2);
  return bytes;
}

TEST(CheckPictureAgainstTheDecoder, NeverReportsLessThanTheDecoderBuilds) {
  constexpr std::uint32_t kTile = 64;
  const std::string one = single(40, 24);
  const std::string tiles = grid(kTile);
  const std::string frames = sequence(48, 32);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(tiles.empty());
  ASSERT_FALSE(frames.empty());
  const PictureLimits unbounded{.max_bytes = 1 << 30, .max_pixels = ~std::uint64_t{0}};
  // What the encoder wrote is measured as the decoder builds it.
  for (const auto& [name, bytes] :
       {std::pair{"one image", one}, std::pair{"a grid", tiles}, std::pair{"a sequence", frames}}) {
    const auto by_decoder = decoded(bytes);
    const auto checked = check_picture(bytes, "", unbounded);
    ASSERT_TRUE(by_decoder) << name;
    ASSERT_TRUE(checked) << name << ": " << checked.error();
    EXPECT_EQ(checked->width, by_decoder->width) << name;
    EXPECT_EQ(checked->height, by_decoder->height) << name;
  }
  // Rewritten, it may be refused or measured larger, never smaller.
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one image whose extent is smaller", with_extents(one, {16, 16})},
      {"a grid whose extents are those of its tiles", with_extents(tiles, {kTile, kTile})},
      {"a grid whose extents are smaller still", with_extents(tiles, {8, 8})},
      {"a grid built narrower than its tiles", with_grid_output(tiles, kTile, {kTile + 1, 50})},
      {"a sequence whose track is larger", with_track(frames, {96, 64})},
      {"a sequence whose track is larger, its extent smaller",
       with_extents(with_track(frames, {200, 100}), {8, 8})},
      {"a sequence whose sample entry is larger", with_sample_entry(frames, {96, 64})},
      {"a sequence whose extent is larger", with_extents(frames, {96, 64})},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    const auto by_decoder = decoded(c.bytes);
    const auto checked = check_picture(c.bytes, "", unbounded);
    if (!by_decoder) continue;  // nothing built: whatever the check says is safe
    if (!checked) continue;     // refused: nothing reaches the decoder
    EXPECT_GE(checked->width, by_decoder->width) << c.name;
    EXPECT_GE(checked->height, by_decoder->height) << c.name;
  }
}

}  // namespace
}  // namespace velmora::desktop
