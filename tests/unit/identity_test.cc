// The program's identity comes from one place (CMake's project() and the generated header); the
// pages' package agrees with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "support/files.h"

namespace velmora {
namespace {

TEST(Identity, VersionPartsAndUserAgentFollowTheVersion) {
  EXPECT_EQ(std::string(kAppVersion), std::to_string(kAppVersionMajor) + "." +
                                          std::to_string(kAppVersionMinor) + "." +
                                          std::to_string(kAppVersionPatch));
  EXPECT_EQ(std::string(kUserAgent), std::string("velmora/") + kAppVersion);
}

TEST(Identity, PagesPackageCarriesTheProgramVersion) {
  const std::filesystem::path pages = std::filesystem::path(VELMORA_SOURCE_DIR) / "pages";
  const auto package = nlohmann::json::parse(testing::read_file(pages / "package.json"));
  EXPECT_EQ(package.at("version"), kAppVersion);
  // The lock file repeats it, at the top and for the root package.
  const auto lock = nlohmann::json::parse(testing::read_file(pages / "package-lock.json"));
  EXPECT_EQ(lock.at("version"), kAppVersion);
  EXPECT_EQ(lock.at("packages").at("").at("version"), kAppVersion);
}

}  // namespace
}  // namespace velmora
