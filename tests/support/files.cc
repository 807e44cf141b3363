/*
 * Reads and writes whole files in binary mode for tests; read_file gives an empty string for a
 * file it cannot open.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velmora::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // A failure to create the folder is ignored here; the open or write that follows then fails and
  // good() reports it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // close() flushes, so good() afterwards also catches a failed flush.
  out.close();
  return out.good();
}

}  // namespace velmora::testing
