// Installs two trees as versions 1.0.0 and 2.0.0 in turn, for ever, until it is killed; writes
// one "." to its standard output after each install.
// Usage: install_crash_child BASE TREE_A TREE_B (the layout as install_crash_test makes it).

#include <cstdio>
#include <filesystem>

#include "app/update/install.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BASE TREE_A TREE_B\n", argv[0]);
    return 2;
  }
  const std::filesystem::path base = argv[1];
  const velmora::InstallLayout layout{
      .root = base / "lib/velmora",
      .bin_link = base / "bin/velmora",
      .desktop_file = base / "applications/net.orbenic.news.desktop",
      .icon_link = base / "icons/net.orbenic.news.png",
  };
  for (;;) {
    for (const auto& [tree, version] : {std::pair{argv[3], "2.0.0"}, std::pair{argv[2], "1.0.0"}}) {
      if (auto r = velmora::install_from_tree(layout, tree, version); !r) {
        std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
        return 1;
      }
      std::fputc('.', stdout);
      std::fflush(stdout);
    }
  }
}
