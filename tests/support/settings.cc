/*
 * Builds a signed-in settings record and writes it through the program's own saver. Tests
 * therefore start from a file laid out as the program would write it.
 */
#include "support/settings.h"

#include <system_error>
#include <utility>

namespace velmora::testing {

Settings signed_in_settings(std::string server_url, std::string token, std::string username) {
  Settings s;
  s.server_url = std::move(server_url);
  s.token = std::move(token);
  s.username = std::move(username);
  return s;
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const Settings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A folder that cannot be made stops here with the error's message, and save_settings is never
  // tried.
  if (ec) return std::unexpected(ec.message());
  return save_settings(path, settings);
}

}  // namespace velmora::testing
