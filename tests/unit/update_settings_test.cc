// The built-in updater settings: the committed release key, an https endpoint.

#include <gtest/gtest.h>

#include "app/update/minisign.h"
#include "app/update/update_settings.h"
#include "support/files.h"
#include "support/release_kit.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The key file is read from the source tree, so the test fails if the built-in key and the
// committed file diverge.
TEST(BuiltInKey, IsTheProjectsPublicKeyFile) {
  const std::string file =
      testing::read_file(fs::path(VELMORA_SOURCE_DIR) / "keys/velmora-release.pub");
  ASSERT_FALSE(file.empty());
  const UpdaterSettings settings = default_updater_settings();
  EXPECT_EQ(settings.public_key, testing::base64(file));
  // Pins the encoded length and checks that the base64 text parses as a wrapped minisign public
  // key.
  EXPECT_EQ(settings.public_key.size(), 152u);
  EXPECT_TRUE(parse_wrapped_public_key(settings.public_key));
  EXPECT_TRUE(settings.endpoint.starts_with("https://"));
}

}  // namespace
}  // namespace velmora
