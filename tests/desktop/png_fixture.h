/*
 * Builds complete PNG files in memory for the picture tests. white_png deflates rows of white
 * 1-bit grey pixels through GIO's zlib compressor. chunk frames the header, the image data and the
 * end marker, each with a big-endian length and a CRC-32 from crc32.
 */
#pragma once

// Whole PNG files for the picture tests, built in memory.

#include <gio/gio.h>

#include <cstdint>
#include <string>

namespace velmora::desktop {

inline std::string be32(std::uint32_t v) {
  std::string out;
  // Most significant byte first, so 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // This is the reflected CRC-32 that PNG uses. The mask is all ones when the low bit is set,
    // which applies the polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

inline std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  // The length counts only the data, while the CRC covers type and data.
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A whole PNG of `side` x `side` white pixels in 1-bit grey: some 30 KB for 16000 x 16000, a
// gigabyte once decoded.
inline std::string white_png(std::uint32_t side) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  GOutputStream* out = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
  // A zero filter byte, then one bit per pixel rounded up: 16000 pixels give 2000 bytes.
  const std::string row = std::string(1, '\0') + std::string((side + 7) / 8, '\xFF');
  for (std::uint32_t y = 0; y < side; ++y) {
    g_output_stream_write_all(out, row.data(), row.size(), nullptr, nullptr, nullptr);
  }
  // Closing flushes the compressor's last output into memory before the data is copied out.
  g_output_stream_close(out, nullptr, nullptr);
  const std::string data(
      static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
      g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  g_object_unref(out);
  g_object_unref(memory);
  g_object_unref(compressor);
  // The five bytes after width and height are the IHDR bit depth, colour type, compression, filter
  // and interlace fields.
  const std::string header = be32(side) + be32(side) + std::string("\x01\0\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
         chunk("IEND", "");
}

}  // namespace velmora::desktop
