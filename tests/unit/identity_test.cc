// The program's identity comes from one place (CMake's project() and the generated header); the
// pages' package agrees with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/identity.h"

namespace velmora {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Identity, VersionPartsAndUserAgentFollowTheVersion) {
  EXPECT_EQ(std::string(kAppVersion), std::to_string(kAppVersionMajor) + "." +
                                          std::to_string(kAppVersionMinor) + "." +
                                          std::to_string(kAppVersionPatch));
  EXPECT_EQ(std::string(kUserAgent), std::string("velmora/") + kAppVersion);
}

TEST(Identity, PagesPackageCarriesTheProgramVersion) {
  const std::filesystem::path pages = std::filesystem::path(VELMORA_SOURCE_DIR) / "pages";
  const auto package = nlohmann::json::parse(read_file(pages / "package.json"));
  EXPECT_EQ(package.at("version"), kAppVersion);
  // The lock file repeats it, at the top and for the root package.
  const auto lock = nlohmann::json::parse(read_file(pages / "package-lock.json"));
  EXPECT_EQ(lock.at("version"), kAppVersion);
  EXPECT_EQ(lock.at("packages").at("").at("version"), kAppVersion);
}

}  // namespace
}  // namespace velmora
