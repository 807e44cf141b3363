// libFuzzer target for the picture check: any bytes are measured without a crash, and an AVIF
// the check passes is never built larger by the decoder the web engine links (libavif).
// Built and run by scripts/fuzz.

#include <avif/avif.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/picture_check.h"

namespace {

// Pictures the check passes as larger are not decoded: the fuzzer's memory is bounded, and the
// decoder is held to a limit that still shows one built several times larger.
constexpr std::uint64_t kDecodedPixels = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const velmora::desktop::PictureLimits unbounded{.max_bytes = ~std::uint64_t{0},
                                                  .max_pixels = ~std::uint64_t{0}};
  const auto checked = velmora::desktop::check_picture(bytes, "image/avif", unbounded);
  if (!checked || checked->format != velmora::desktop::PictureFormat::kAvif) return 0;
  if (checked->width * checked->height > kDecodedPixels) return 0;
  avifDecoder* decoder = avifDecoderCreate();
  decoder->imageSizeLimit = 16 * kDecodedPixels;
  decoder->imageCountLimit = 16;
  if (avifDecoderSetIOMemory(decoder, data, size) == AVIF_RESULT_OK &&
      avifDecoderParse(decoder) == AVIF_RESULT_OK) {
    while (avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
      if (decoder->image->width > checked->width || decoder->image->height > checked->height) {
        std::fprintf(stderr, "picture_check_fuzz: measured %llu x %llu, built %u x %u\n",
                     static_cast<unsigned long long>(checked->width),
                     static_cast<unsigned long long>(checked->height), decoder->image->width,
                     decoder->image->height);
        std::abort();
      }
    }
  }
  avifDecoderDestroy(decoder);
  return 0;
}
