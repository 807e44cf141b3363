/*
 * Checks how find_web_extensions_dir and find_svg_raster_program locate things from a program
 * path, inside a scratch folder under the system temp directory. Each layout makes its folders and
 * asks for the extension folder. When a folder is expected, the test creates the raster program as
 * a plain file beside that folder and expects it to be found; otherwise it expects neither lookup
 * to find anything. The fixture wipes the scratch folder before and after each test. The program
 * file itself is never created; only its path is used.
 */
#include "desktop/extension_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class ExtensionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent runs of the suite, and
    // different tests in one run, never share a folder.
    root_ = fs::temp_directory_path() /
            ("velmora-extension-dir-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run that died before TearDown, so each
    // test starts from an empty folder.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

struct Layout {
  const char* name;
  std::vector<const char*> folders;  // made under the root
  const char* program;               // under the root
  // std::nullopt means the search must find nothing; in that case find_svg_raster_program must
  // also find nothing.
  std::optional<const char*> found;  // under the root
};

TEST_F(ExtensionDirTest, FindsTheFolderOfTheBuildTreeOrTheInstallTree) {
  const Layout layouts[] = {
      {"build tree", {"build/web-extensions"}, "build/velmora", "build/web-extensions"},
      {"install tree",
       {"tree/bin", "tree/lib/velmora/web-extensions"},
       "tree/bin/velmora",
       "tree/lib/velmora/web-extensions"},
      {"both: the one beside the program",
       {"t/bin/web-extensions", "t/lib/velmora/web-extensions"},
       "t/bin/velmora",
       "t/bin/web-extensions"},
      {"neither", {"bare/bin", "bare/lib/velmora"}, "bare/bin/velmora", std::nullopt},
  };
  for (const Layout& layout : layouts) {
    // All layouts share one root but each uses its own top folder (build, tree, t, bare), so
    // folders made for one layout cannot be seen by another.
    for (const char* folder : layout.folders) fs::create_directories(root_ / folder);
    // The lookup runs before the raster program file is created, so that file cannot affect this
    // result, which is checked only after the raster check.
    const auto found = find_web_extensions_dir(root_ / layout.program);
    // The drawing program sits where the extension's folder does, a file.
    if (layout.found) {
      // For "install tree" the file goes at tree/lib/velmora/velmora-svg-raster, beside the
      // web-extensions folder and not beside the program in tree/bin.
      const fs::path program = (root_ / *layout.found).parent_path() / "velmora-svg-raster";
      std::FILE* file = std::fopen(program.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
      EXPECT_EQ(find_svg_raster_program(root_ / layout.program), program) << layout.name;
    } else {
      EXPECT_FALSE(find_svg_raster_program(root_ / layout.program)) << layout.name;
    }
    if (layout.found) {
      ASSERT_TRUE(found.has_value()) << layout.name;
      EXPECT_EQ(*found, root_ / *layout.found) << layout.name;
    } else {
      EXPECT_FALSE(found.has_value()) << layout.name;
    }
  }
}

TEST_F(ExtensionDirTest, AFileOfTheFolderNameIsNotTheFolder) {
  fs::create_directories(root_ / "b");
  {
    // A regular file named web-extensions sits where the build-tree folder would be, so the lookup
    // must require a directory and not just an existing path.
    std::FILE* f = std::fopen((root_ / "b/web-extensions").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(find_web_extensions_dir(root_ / "b/velmora").has_value());
}

}  // namespace
}  // namespace velmora::desktop
